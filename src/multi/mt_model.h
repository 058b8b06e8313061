// The multi-trait mixed model shared by estimation and solution:
//   y_t = X_t b_t + sum_k u_tk + sum_r g_tr + e_t   for traits t = 0 .. T-1,
// stacked trait by trait (row t*n + i is trait t, model individual i).
// Cov(g_tr, g_ur) = G_r(t, u) K_r for every relationship term r shared by
// all traits, Cov(e_t, e_u) = R(t, u) I; environmental terms u_tk belong
// to their trait alone (no covariances).
//
// Component layout:
//   vc   one block per trait: [its environmental terms, the R relationship
//        terms in xrm_types order, the residual];
//   covc R + 1 groups (relationship terms, then the residual), each listing
//        the trait pairs (i, j), i < j, i outer: (0,1), (0,2), ..., (T-2,T-1).
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "single/st_reml.h"

struct MtLayout {
    int traits = 0;               // T
    arma::uword n = 0;            // records per trait
    int R = 0;                    // relationship terms
    int pairs = 0;                // T (T - 1) / 2
    std::vector<int> n_env;       // environmental terms of each trait
    std::vector<int> vc_start;    // first position of each trait's block in vc
    int n_vc = 0;
    int n_covc = 0;

    // Position of the pair (i, j), i != j, inside a covariance group.
    int pair(int i, int j) const;
    // Positions in vc.
    int vc_env(int t, int k) const { return vc_start[t] + k; }
    int vc_rel(int t, int r) const { return vc_start[t] + n_env[t] + r; }
    int vc_res(int t) const { return vc_start[t] + n_env[t] + R; }
    // Variance of trait t in covariance group g (g = R is the residual).
    int vc_group(int t, int g) const { return vc_start[t] + n_env[t] + g; }
    // Positions in covc: group g (g = R is the residual), pair (i, j).
    int covc_at(int g, int i, int j) const { return g * pairs + pair(i, j); }
};

// The layout of `traits` traits over a stacked response of N = traits * n
// elements, with the environmental matrices of each trait and R
// relationship terms. N not divisible by the trait count, fewer than two
// traits or a list of environmental matrices per trait of another length
// is an error record.
MtLayout mt_layout(int traits, arma::uword N, const std::vector<std::vector<arma::SpMat<float>>>& rand_mats_mt,
                   int R);

// The relationship terms in xrm_types order (each with its extra block).
std::vector<StTerm> mt_rel_terms(const std::vector<char>& xrm_types, const std::vector<DenXRM>& den_xrms,
                                 const std::vector<SpaXRM>& spa_xrms);

// Names of the relationship terms in xrm_types order.
std::vector<std::string> mt_rel_names(const std::vector<char>& xrm_types, const std::vector<DenXRM>& den_xrms,
                                      const std::vector<SpaXRM>& spa_xrms);

// The T x T between-trait matrix of covariance group g (g = R: the
// residuals): the traits' variances of that group on the diagonal, the pair
// covariances off it.
template <typename T>
arma::Mat<T> mt_group_matrix(const arma::Col<T>& vc, const arma::Col<T>& covc, const MtLayout& L, int g);

// V of the multi-trait model from the variances vc and covariances covc,
// written into V (resized to N x N when it has another size, otherwise
// overwritten in place, so no second N x N matrix is ever made). Every
// relationship and environmental matrix is added block by block from its
// single-precision storage; each off-diagonal block is built once below
// the diagonal and copied to its mirror. Lengths of vc or covc that do not
// fit the layout, or matrices of another order than n, are error records.
template <typename T>
void mt_build_V(arma::Mat<T>& V, const arma::Col<T>& vc, const arma::Col<T>& covc, const MtLayout& L,
                const std::vector<std::vector<arma::SpMat<float>>>& rand_mats_mt, const std::vector<StTerm>& rel);
