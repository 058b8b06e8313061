/*
 * Provides the index arithmetic of the multi-trait layout and builds the stacked covariance matrix
 * V. mt_layout checks the trait count and lengths and gives each trait a block in vc; pair and
 * covc_at place trait pairs inside covariance groups. mt_build_V checks the components and matrix
 * orders against that layout, then zeroes V in parallel. It adds the diagonal trait blocks, then
 * builds each lower off-diagonal block and mirrors it upward. mt_group_matrix reads one group's
 * components back into a T x T matrix.
 */
#include "multi/mt_model.h"

#include <algorithm>

#include "logger.h"
#include "numeric/numeric.h"
#include "numeric/team.h"

namespace {

// Each matrix is added into an n x n block of V, so it must be square of order n, the number of
// records per trait.
void require_order(arma::uword rows, arma::uword cols, arma::uword n, const std::string& what) {
    if (rows != n || cols != n)
        log_error("the " + what + " (" + std::to_string(rows) + " x " + std::to_string(cols) +
                  ") does not fit the multi-trait model of " + std::to_string(n) + " records per trait.");
}

}  // namespace

// Pairs are numbered row by row through the strict upper triangle. Example, T = 4: (0,1) = 0,
// (0,3) = 2, (1,2) = 3, (2,3) = 5. The swap makes (j, i) give the same position as (i, j).
int MtLayout::pair(int i, int j) const {
    if (i > j) std::swap(i, j);
    return (2 * traits - 3 - i) * i / 2 + j - 1;
}

MtLayout mt_layout(int traits, arma::uword N, const std::vector<std::vector<arma::SpMat<float>>>& rand_mats_mt,
                   int R) {
    if (traits < 2) log_error("the multi-trait model needs at least two traits.");
    if (N % static_cast<arma::uword>(traits) != 0)
        log_error("the stacked response of " + std::to_string(N) + " records does not divide into " +
                  std::to_string(traits) + " traits.");
    if (rand_mats_mt.size() != static_cast<std::size_t>(traits))
        log_error("the environmental random effects are not given for every trait.");
    MtLayout L;
    L.traits = traits;
    L.n = N / static_cast<arma::uword>(traits);
    L.R = R;
    L.pairs = traits * (traits - 1) / 2;
    L.n_env.resize(traits);
    L.vc_start.resize(traits);
    int pos = 0;
    // Example: two traits, trait 0 with one environmental term and trait 1 with none, and R = 1.
    // The blocks of 3 and 2 give vc_start = {0, 3}, n_vc = 5, one pair and n_covc = 2.
    for (int t = 0; t < traits; ++t) {
        L.n_env[t] = static_cast<int>(rand_mats_mt[t].size());
        L.vc_start[t] = pos;
        pos += L.n_env[t] + R + 1;
    }
    L.n_vc = pos;
    L.n_covc = (R + 1) * L.pairs;
    return L;
}

std::vector<StTerm> mt_rel_terms(const std::vector<char>& xrm_types, const std::vector<DenXRM>& den_xrms,
                                 const std::vector<SpaXRM>& spa_xrms) {
    // st_terms gets an empty list of environmental matrices, leaving only the relationship terms.
    static const std::vector<arma::SpMat<float>> none;
    return st_terms(none, xrm_types, den_xrms, spa_xrms);
}

std::vector<std::string> mt_rel_names(const std::vector<char>& xrm_types, const std::vector<DenXRM>& den_xrms,
                                      const std::vector<SpaXRM>& spa_xrms) {
    static const std::vector<std::string> none;
    return st_term_names(none, xrm_types, den_xrms, spa_xrms);
}

template <typename T>
arma::Mat<T> mt_group_matrix(const arma::Col<T>& vc, const arma::Col<T>& covc, const MtLayout& L, int g) {
    // S is symmetric: each covariance is written to both (i, j) and (j, i).
    arma::Mat<T> S(L.traits, L.traits);
    for (int i = 0; i < L.traits; ++i) {
        S(i, i) = vc[L.vc_group(i, g)];
        for (int j = i + 1; j < L.traits; ++j) S(i, j) = S(j, i) = covc[L.covc_at(g, i, j)];
    }
    return S;
}

template <typename T>
void mt_build_V(arma::Mat<T>& V, const arma::Col<T>& vc, const arma::Col<T>& covc, const MtLayout& L,
                const std::vector<std::vector<arma::SpMat<float>>>& rand_mats_mt, const std::vector<StTerm>& rel) {
    const arma::uword n = L.n;
    const arma::uword N = n * static_cast<arma::uword>(L.traits);
    if (vc.n_elem != static_cast<arma::uword>(L.n_vc) || covc.n_elem != static_cast<arma::uword>(L.n_covc))
        log_error("the (co)variance components do not fit the multi-trait model.");
    if (rel.size() != static_cast<std::size_t>(L.R))
        log_error("the relationship terms do not fit the multi-trait model.");
    for (int t = 0; t < L.traits; ++t)
        for (const auto& Z : rand_mats_mt[t]) require_order(Z.n_rows, Z.n_cols, n, "environmental matrix");
    for (const StTerm& K : rel) {
        if (K.sp) require_order(K.sp->n_rows, K.sp->n_cols, n, "relationship matrix");
        if (K.den) require_order(K.den->n_rows, K.den->n_cols, n, "relationship matrix");
    }
    // A V of the right size is reused and overwritten, so one N x N buffer can serve repeated
    // calls. With n = 0, V stays 0 x 0.
    if (V.n_rows != N || V.n_cols != N) V.set_size(N, N);
    if (n == 0) return;
    // Zeroed column by column on all threads: for a fresh V this is also its
    // first touch, which costs more than the sums that follow.
    const long long cols = static_cast<long long>(N);
#pragma omp parallel for schedule(static) num_threads(kavrin_numeric::team_for(static_cast<double>(N) * static_cast<double>(N)))
    for (long long j = 0; j < cols; ++j) std::fill_n(V.colptr(static_cast<arma::uword>(j)), N, T(0));

    // block(a, b) is a view of V's n x n block for traits a (rows) and b (columns), so writes
    // through it change V.
    auto block = [&](int a, int b) { return V.submat(a * n, b * n, a * n + n - 1, b * n + n - 1); };
    auto add_term = [&](int a, int b, const StTerm& K, T c) {
        if (K.sp) {
            Mat_plus_equal<T>(block(a, b), *K.sp, c);
        } else {
            Mat_plus_equal<T>(block(a, b), *K.den, c);
        }
    };

    // Trait t's diagonal block gets its environmental and relationship matrices weighted by its
    // variances, plus the residual variance on the diagonal.
    for (int t = 0; t < L.traits; ++t) {
        for (int k = 0; k < L.n_env[t]; ++k) Mat_plus_equal<T>(block(t, t), rand_mats_mt[t][k], vc[L.vc_env(t, k)]);
        for (int r = 0; r < L.R; ++r) add_term(t, t, rel[r], vc[L.vc_rel(t, r)]);
        const T ve = vc[L.vc_res(t)];
        for (arma::uword m = 0; m < n; ++m) V(t * n + m, t * n + m) += ve;
    }
    for (int i = 0; i + 1 < L.traits; ++i) {
        for (int j = i + 1; j < L.traits; ++j) {
            // Only the lower block (j, i), j > i, is summed: relationship matrices weighted by the
            // pair's covariances, and the residual covariance on its diagonal.
            for (int r = 0; r < L.R; ++r) add_term(j, i, rel[r], covc[L.covc_at(r, i, j)]);
            const T ce = covc[L.covc_at(L.R, i, j)];
            for (arma::uword m = 0; m < n; ++m) V(j * n + m, i * n + m) += ce;
            // Every block is symmetric, so its mirror is a plain copy.
            block(i, j) = block(j, i);
        }
    }
}

template void mt_build_V<float>(arma::Mat<float>&, const arma::Col<float>&, const arma::Col<float>&,
                                const MtLayout&, const std::vector<std::vector<arma::SpMat<float>>>&,
                                const std::vector<StTerm>&);
template void mt_build_V<double>(arma::Mat<double>&, const arma::Col<double>&, const arma::Col<double>&,
                                 const MtLayout&, const std::vector<std::vector<arma::SpMat<float>>>&,
                                 const std::vector<StTerm>&);
template arma::Mat<float> mt_group_matrix<float>(const arma::Col<float>&, const arma::Col<float>&, const MtLayout&,
                                                  int);
template arma::Mat<double> mt_group_matrix<double>(const arma::Col<double>&, const arma::Col<double>&,
                                                   const MtLayout&, int);
