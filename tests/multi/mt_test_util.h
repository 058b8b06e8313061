// Helpers shared by the multi-trait tests.
#pragma once

#include <armadillo>

#include "multi/mt_model.h"

namespace mtfx {

// Between-trait matrix of group g (g = R the residual) from the component
// vectors, read position by position.
inline arma::mat group_matrix(const MtLayout& L, const arma::vec& vc, const arma::vec& covc, int g) {
    arma::mat S(L.traits, L.traits);
    for (int i = 0; i < L.traits; ++i) {
        S(i, i) = vc[L.vc_group(i, g)];
        for (int j = i + 1; j < L.traits; ++j) S(i, j) = S(j, i) = covc[L.covc_at(g, i, j)];
    }
    return S;
}

}  // namespace mtfx
