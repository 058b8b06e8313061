/*
 * Turns given prior (co)variances into the layout's vc and covc vectors, checks them, and solves
 * the multi-trait model at those fixed values. mt_arrange_priors reads one vector per trait and
 * one per covariance group, and builds display names as it goes. The two checks test the variances
 * for positivity and each group's between-trait matrix for positive semi-definiteness.
 * mt_solve_given builds V and returns Py, beta and beta's SE, and mt_trait_effects turns that Py
 * into one trait's predicted effects. In y and Py, each trait's records are stacked one trait
 * after another.
 */
#include "multi/mt_solve.h"

#include <cmath>
#include <limits>

#include "app/utils.h"
#include "logger.h"
#include "numeric/numeric.h"

MtGiven mt_arrange_priors(const std::vector<arma::vec>& vc_priors, const std::vector<arma::vec>& covc_priors,
                          const MtLayout& L, const std::vector<std::string>& trait_names,
                          const std::vector<std::vector<std::string>>& rand_names_mt,
                          const std::vector<std::string>& rel_names) {
    // Both count checks come before the loops below, which index vc_priors by trait and
    // covc_priors by group.
    if (vc_priors.size() != static_cast<std::size_t>(L.traits))
        log_error("prior variance components should be provided for every trait.");
    if (covc_priors.size() != static_cast<std::size_t>(L.R + 1))
        log_error("covariance components between traits should be provided for each relationship matrix, including "
                  "residuals.");
    MtGiven g;
    g.vc.zeros(L.n_vc);
    g.covc.zeros(L.n_covc);
    for (int t = 0; t < L.traits; ++t) {
        // Each trait's vector lists its environmental variances, then one variance per
        // relationship term, then the residual, so the residual sits at want - 1.
        const arma::uword want = static_cast<arma::uword>(L.n_env[t] + L.R + 1);
        if (vc_priors[t].n_elem != want)
            log_error("there are " + std::to_string(want) + " variance components for trait [" + trait_names[t] +
                      "], but " + std::to_string(vc_priors[t].n_elem) + " are provided.");
        for (int k = 0; k < L.n_env[t]; ++k) {
            // Each name ends in a space, so the result is a space-separated list with a trailing
            // space.
            g.vc_names += trait_names[t] + "_V(" + rand_names_mt[t][k] + ") ";
            g.vc[L.vc_env(t, k)] = vc_priors[t][k];
        }
        for (int r = 0; r < L.R; ++r) {
            g.vc_names += trait_names[t] + "_V(" + rel_names[r] + ") ";
            g.vc[L.vc_rel(t, r)] = vc_priors[t][L.n_env[t] + r];
        }
        g.vc_names += trait_names[t] + "_V(e) ";
        g.vc[L.vc_res(t)] = vc_priors[t][want - 1];
    }
    for (int r = 0; r <= L.R; ++r) {
        if (covc_priors[r].n_elem != static_cast<arma::uword>(L.pairs))
            log_error("there are " + std::to_string(L.pairs) + " covariances for the " +
                      (r == L.R ? std::string("residuals") : "relationship matrix [" + rel_names[r] + "]") +
                      ", but " + std::to_string(covc_priors[r].n_elem) + " are provided.");
        const std::string term = r == L.R ? std::string("e") : rel_names[r];
        for (int i = 0; i + 1 < L.traits; ++i)
            for (int j = i + 1; j < L.traits; ++j) {
                // For example, traits milk and fat with one relationship term A give
                // "milk:fat_COV(A) milk:fat_COV(e) ".
                g.covc_names += trait_names[i] + ":" + trait_names[j] + "_COV(" + term + ") ";
                // The given vector is indexed by L.pair(i, j), while the value is stored at that
                // pair's place in group r.
                g.covc[L.covc_at(r, i, j)] = covc_priors[r][L.pair(i, j)];
            }
    }
    return g;
}

void mt_check_given_variances(const arma::vec& vc) {
    // !(v > 0) rejects zero, negative values and NaN, and isfinite rejects infinity.
    for (const double v : vc)
        if (!(v > 0) || !std::isfinite(v)) log_error("unqualified prior variances assigned, please check.");
}

void mt_check_given_covariances(const arma::vec& vc, const arma::vec& covc, const MtLayout& L,
                                const std::vector<std::string>& rel_names) {
    if (!covc.is_finite()) log_error("unqualified prior covariances assigned, please check.");
    for (int g = 0; g <= L.R; ++g) {
        const arma::mat S = mt_group_matrix<double>(vc, covc, L, g);
        arma::vec ev;
        arma::mat vectors;
        eigen_sym(ev, vectors, S);
        // Rounding of values given with a few decimals leaves a singular
        // matrix a hair below zero; that is still a valid matrix.
        if (ev.min() < -1e-10 * std::max(1.0, arma::abs(ev).max())) {
            const std::string which = g == L.R ? std::string("the residuals") : "[" + rel_names[g] + "]";
            log_error("the prior (co)variances of " + which +
                      " do not form a positive semi-definite matrix between traits (smallest eigenvalue " +
                      std::to_string(ev.min()) + "); no population has such (co)variances, please check.");
        }
    }
}

template <typename T>
void mt_solve_given(const arma::Mat<T>& X, const arma::Col<T>& y, const arma::Col<T>& vc, const arma::Col<T>& covc,
                    const MtLayout& L, const std::vector<std::vector<arma::SpMat<float>>>& rand_mats_mt,
                    const std::vector<StTerm>& rel, const StSolveOptions& opt, arma::Col<T>& Py,
                    arma::Col<T>& beta, arma::Col<T>& beta_SE) {
    const arma::uword N = y.n_elem;
    // y stacks the records of every trait, so X must have that many rows.
    if (X.n_rows != N) log_error("the fixed-effect design does not fit the multi-trait model.");
    LOG_INFO << "Construct V matrix with dimension of " << N << " x " << N << ".";
    arma::Mat<T> V;
    // V is dense, N x N with N = n * traits.
    mt_build_V<T>(V, vc, covc, L, rand_mats_mt, rel);
    st_solve_V<T>(V, X, y, opt, Py, beta, beta_SE);
}

template <typename T>
arma::Mat<T> mt_trait_effects(int t, const MtLayout& L, const std::vector<std::string>& pred_ids,
                              const arma::Col<T>& vc, const arma::Col<T>& covc,
                              const std::vector<arma::SpMat<float>>& env_t, const std::vector<StTerm>& rel,
                              const arma::Col<T>& Py) {
    const arma::uword n = L.n;
    const int E = L.n_env[t];
    // pred_ids may hold more ids than there are records; the extra rows can only get values from
    // the relationship terms' extra ids.
    if (Py.n_elem != n * static_cast<arma::uword>(L.traits) || pred_ids.size() < n)
        log_error("the solution does not fit the multi-trait model.");
    auto seg = [&](int j) { return Py.subvec(j * n, j * n + n - 1); };
    arma::Mat<T> eff(pred_ids.size(), static_cast<arma::uword>(E + L.R + 1));
    // Rows that are not filled below stay NaN.
    eff.fill(std::numeric_limits<T>::quiet_NaN());
    // With n equal to 0, seg would end its range at a wrapped index, so the all-NaN matrix is
    // returned before seg is used.
    if (n == 0) return eff;
    arma::Col<T> col, w;
    for (int k = 0; k < E; ++k) {
        StTerm Z;
        Z.sp = &env_t[k];
        const arma::Col<T> Pyt = seg(t);
        st_term_times<T>(Z, Pyt, col);
        // An environmental effect uses only trait t's own variance and segment, since
        // environmental terms have no between-trait covariance.
        eff.submat(0, k, n - 1, k) = vc[L.vc_env(t, k)] * col;
    }
    for (int r = 0; r < L.R; ++r) {
        // K_r sum_j G_r(t, j) Py_j: one product with K_r per trait.
        w.zeros(n);
        for (int j = 0; j < L.traits; ++j)
            w += (j == t ? vc[L.vc_rel(t, r)] : covc[L.covc_at(r, t, j)]) * seg(j);
        const arma::uword c = static_cast<arma::uword>(E + r);
        st_term_times<T>(rel[r], w, col);
        eff.submat(0, c, n - 1, c) = col;
        // An empty result means the term has no extra ids, and its column keeps only the first n
        // rows.
        st_extra_times<T>(rel[r], w, col);
        if (col.n_elem == 0) continue;
        const arma::Col<unsigned long long> pos = str_match(*rel[r].extra_ids, pred_ids);
        for (arma::uword i = 0; i < pos.n_elem; ++i)
            if (pos[i] != NOT_FOUND) eff(static_cast<arma::uword>(pos[i]), c) = col[i];
    }
    w.zeros(n);
    // The residual column is row t of the residual matrix applied to the stacked Py, with no K
    // applied.
    for (int j = 0; j < L.traits; ++j) w += (j == t ? vc[L.vc_res(t)] : covc[L.covc_at(L.R, t, j)]) * seg(j);
    eff.submat(0, eff.n_cols - 1, n - 1, eff.n_cols - 1) = w;
    return eff;
}

#define KV_MT_SOLVE_INSTANTIATE(T)                                                                                   \
    template void mt_solve_given<T>(const arma::Mat<T>&, const arma::Col<T>&, const arma::Col<T>&,                   \
                                    const arma::Col<T>&, const MtLayout&,                                            \
                                    const std::vector<std::vector<arma::SpMat<float>>>&, const std::vector<StTerm>&, \
                                    const StSolveOptions&, arma::Col<T>&, arma::Col<T>&, arma::Col<T>&);             \
    template arma::Mat<T> mt_trait_effects<T>(int, const MtLayout&, const std::vector<std::string>&,                 \
                                              const arma::Col<T>&, const arma::Col<T>&,                              \
                                              const std::vector<arma::SpMat<float>>&, const std::vector<StTerm>&,    \
                                              const arma::Col<T>&);

KV_MT_SOLVE_INSTANTIATE(float)
KV_MT_SOLVE_INSTANTIATE(double)
