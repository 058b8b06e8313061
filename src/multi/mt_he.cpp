/*
 * Estimates multi-trait variance and covariance components by Haseman-Elston regression with a
 * delete-one-block jackknife. mt_he_reg first removes each trait's fixed effects by least squares
 * and standardises the residuals. It then walks all record pairs block by block, keeping per-block
 * cross-products of the design (environmental, relationship and intercept columns) with the pair
 * products. Each delete-one-block estimate solves from the totals minus that block's share, so the
 * pairs are visited once, and the block estimates give the means and standard errors of the
 * components, h2 and r. he_reg_mt builds the layout from the model object and copies the results
 * into its members.
 */
#include "multi/mt_he.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/kavrin.h"
#include "logger.h"
#include "numeric/numeric.h"

namespace {

// Column means of J and their delete-one-block jackknife standard errors.
template <typename T>
void jackknife(const arma::Mat<T>& J, arma::Col<T>& mean, arma::Col<T>& se) {
    // Example: B = 4 blocks with estimates 1, 2, 3, 6 give mean 3 and squared deviations summing
    // to 14, so se = sqrt(3/4 * 14) ≈ 3.24. A single block gives se = 0.
    const T B = static_cast<T>(J.n_rows);
    mean = arma::mean(J, 0).t();
    se.set_size(J.n_cols);
    for (arma::uword c = 0; c < J.n_cols; ++c) {
        const arma::Col<T> dev = J.col(c) - mean[c];
        se[c] = std::sqrt((B - 1) / B * arma::dot(dev, dev));
    }
}

// A is taken by value, so whatever solver_svd writes into it replaces the copy and not the
// caller's matrix. The ld it fills is discarded.
template <typename T>
arma::Mat<T> pinv_of(arma::Mat<T> A) {
    T ld = 0;
    solver_svd<T>(A, ld);
    return A;
}

}  // namespace

template <typename T>
MtHe<T> mt_he_reg(const arma::Col<T>& y, const arma::Mat<T>& X, const std::vector<int>& x_col_start,
                  const MtLayout& L, const std::vector<std::vector<arma::SpMat<float>>>& rand_mats_mt,
                  const std::vector<std::vector<std::string>>& rand_names_mt, const std::vector<StTerm>& rel,
                  int blocks) {
    const arma::uword n = L.n;
    const int nt = L.traits, Q = L.pairs, R = L.R;
    if (n < 3)
        log_error("Haseman-Elston regression needs at least 3 records per trait, " + std::to_string(n) + " given.");
    if (R < 1)
        log_error("Haseman-Elston regression of several traits needs a relationship term ('--xrm', '--pedigree' or "
                  "'--bfile') to estimate the covariances between traits.");
    // y must hold exactly n records per trait stacked trait by trait, X one row per element of y,
    // and rel one entry per relationship term.
    if (y.n_elem != n * static_cast<arma::uword>(nt) || X.n_rows != y.n_elem ||
        x_col_start.size() != static_cast<std::size_t>(nt) + 1 || rel.size() != static_cast<std::size_t>(R))
        log_error("the data do not fit the multi-trait model.");

    MtHe<T> res;
    // Fixed-effect residuals of each trait, and their standardised values.
    arma::Mat<T> resid(n, nt), z(n, nt);
    res.resid_var.set_size(nt);
    for (int t = 0; t < nt; ++t) {
        const arma::Col<T> yt = y.subvec(t * n, t * n + n - 1);
        const arma::uword c0 = static_cast<arma::uword>(x_col_start[t]), c1 = static_cast<arma::uword>(x_col_start[t + 1]);
        arma::Col<T> rt = yt;
        // These are the residuals of an ordinary least-squares fit on the trait's own columns of
        // X. A trait without columns keeps its raw records.
        if (c1 > c0) {
            const arma::Mat<T> Xt = X.submat(t * n, c0, t * n + n - 1, c1 - 1);
            rt -= Xt * (pinv_of<T>(Xt.t() * Xt) * (Xt.t() * yt));
        }
        // Records all equal, or explained in full by the fixed effects (up to
        // rounding), leave nothing to standardise.
        const T v = arma::var(rt);
        const bool constant = arma::all(yt == yt[0]);
        // The threshold scales with the raw variance: in double precision sqrt(eps) is about
        // 1.5e-8, so with var(yt) = 4 the residual variance must exceed about 6e-8.
        if (constant || !std::isfinite(static_cast<double>(v)) ||
            !(v > std::sqrt(std::numeric_limits<T>::epsilon()) * arma::var(yt)))
            log_error("the phenotypic variance of trait " + std::to_string(t + 1) +
                      " left after the fixed effects is zero or not finite; Haseman-Elston regression is not possible.");
        resid.col(t) = rt;
        res.resid_var[t] = v;
        // z has unit variance (divisor n - 1), so the pair products are on a correlation scale.
        // The slopes are turned back into components by multiplying with v_t or sqrt(v_t v_u).
        z.col(t) = (rt - arma::mean(rt)) / std::sqrt(v);
    }
    res.resid_cov.set_size(Q);
    for (int t = 0; t + 1 < nt; ++t)
        for (int u = t + 1; u < nt; ++u)
            res.resid_cov[L.pair(t, u)] = arma::as_scalar(arma::cov(resid.col(t), resid.col(u)));

    // Design columns: the distinct environmental effects (each from the first
    // trait that has it), the relationship terms, the intercept.
    std::vector<std::string> env_names;
    std::vector<StTerm> design_terms;
    std::vector<std::vector<arma::uword>> env_cols(nt);
    // Environmental terms are matched by name, so a term shared by traits gets one design column.
    // Example: trait 0 with herd and pen and trait 1 with pen give env_names {herd, pen},
    // env_cols[0] = {0, 1} and env_cols[1] = {1}.
    for (int t = 0; t < nt; ++t)
        for (int k = 0; k < L.n_env[t]; ++k) {
            const std::string& name = rand_names_mt[t][k];
            const auto at = std::find(env_names.begin(), env_names.end(), name);
            if (at == env_names.end()) {
                env_names.push_back(name);
                StTerm s;
                s.sp = &rand_mats_mt[t][k];
                design_terms.push_back(s);
                env_cols[t].push_back(env_names.size() - 1);
            } else {
                env_cols[t].push_back(static_cast<arma::uword>(at - env_names.begin()));
            }
        }
    const arma::uword E = env_names.size();
    design_terms.insert(design_terms.end(), rel.begin(), rel.end());
    // The columns are E environmental, then R relationship, then the intercept in column dV - 1.
    const arma::uword dV = E + static_cast<arma::uword>(R) + 1;

    const StHeBlocks lay = st_he_blocks(n, blocks);
    const int B = lay.blocks;
    arma::Mat<T> dtd_tot(dV, dV, arma::fill::zeros), dty_tot(dV, nt, arma::fill::zeros),
        dtc_tot(dV, Q, arma::fill::zeros);
    std::vector<arma::Mat<T>> dtd_blk(B), dty_blk(B), dtc_blk(B);
    arma::Mat<float> D;
    arma::Mat<T> Yv, Yc;
    std::vector<unsigned long long> idx;
    const T* zp = z.memptr();
    // Each block keeps only its dV x dV, dV x T and dV x Q cross-products, so memory grows with
    // the block count rather than with the n(n-1)/2 pairs. The last block ends at the final pair.
    for (int b = 0; b < B; ++b) {
        const unsigned long long first = static_cast<unsigned long long>(b) * lay.size;
        const unsigned long long last = (b == B - 1) ? lay.pairs - 1 : first + lay.size - 1;
        const arma::uword len = static_cast<arma::uword>(last - first + 1);
        D.set_size(len, dV);
        D.col(dV - 1).fill(1.0f);
        Yv.set_size(len, nt);
        Yc.set_size(len, Q);
        idx.assign(len, 0);
        // p is the pair's position within the block and serves as the row of D, Yv and Yc. idx
        // records the pair as n*i + j for st_he_design.
        st_he_for_pairs(n, first, last, [&](unsigned long long p, unsigned long long i, unsigned long long j) {
            idx[p] = n * i + j;
            const arma::uword w = static_cast<arma::uword>(p);
            for (int t = 0; t < nt; ++t) Yv(w, t) = zp[t * n + i] * zp[t * n + j];
            // The lower-numbered individual carries the lower-numbered trait.
            for (int t = 0; t + 1 < nt; ++t)
                for (int u = t + 1; u < nt; ++u) Yc(w, L.pair(t, u)) = zp[t * n + i] * zp[u * n + j];
        });
        st_he_design(design_terms, n, idx, D);
        dtd_blk[b] = arma::conv_to<arma::Mat<T>>::from(arma::Mat<float>(D.t() * D));
        const arma::Mat<T> Dt = arma::conv_to<arma::Mat<T>>::from(D).t();
        dty_blk[b] = Dt * Yv;
        dtc_blk[b] = Dt * Yc;
        dtd_tot += dtd_blk[b];
        dty_tot += dty_blk[b];
        dtc_tot += dtc_blk[b];
    }

    res.Jv.zeros(B, L.n_vc);
    res.Jc.zeros(B, L.n_covc);
    const arma::uword g0 = E, g1 = dV - 1;   // relationship terms and intercept
    for (int b = 0; b < B; ++b) {
        // The totals minus block b are the normal equations of all pairs outside block b, which
        // gives the b-th estimate without another pass over the pairs.
        const arma::Mat<T> M = dtd_tot - dtd_blk[b];
        const arma::Mat<T> Ty = dty_tot - dty_blk[b];
        const arma::Mat<T> Tc = dtc_tot - dtc_blk[b];

        // Covariances are regressed on the relationship columns and the intercept only, because
        // environmental terms carry no between-trait covariance. Row R of C is the intercept and
        // is not used.
        const arma::Mat<T> C = pinv_of<T>(M.submat(g0, g0, g1, g1)) * Tc.rows(g0, g1);
        for (int t = 0; t + 1 < nt; ++t)
            for (int u = t + 1; u < nt; ++u) {
                const int q = L.pair(t, u);
                const T scale = std::sqrt(res.resid_var[t] * res.resid_var[u]);
                T sum = 0;
                for (int k = 0; k < R; ++k) {
                    const T c = C(k, q) * scale;
                    res.Jc(b, L.covc_at(k, t, u)) = c;
                    sum += c;
                }
                // The residual covariance is what the relationship covariances leave of the
                // residuals' covariance.
                res.Jc(b, L.covc_at(R, t, u)) = res.resid_cov[q] - sum;
            }

        for (int t = 0; t < nt; ++t) {
            arma::uvec cols(env_cols[t].size() + static_cast<arma::uword>(R) + 1);
            for (std::size_t k = 0; k < env_cols[t].size(); ++k) cols[k] = env_cols[t][k];
            for (arma::uword k = 0; k <= static_cast<arma::uword>(R); ++k) cols[env_cols[t].size() + k] = g0 + k;
            const arma::uvec tcol{static_cast<arma::uword>(t)};
            // Variance slopes use the trait's environmental columns, the relationship columns and
            // the intercept. Only the first n_env + R entries of beta are used; the last one is
            // the intercept.
            arma::Col<T> beta = pinv_of<T>(M.submat(cols, cols)) * Ty.submat(cols, tcol);
            beta = arma::clamp(beta, T(0), T(1));
            const T v = res.resid_var[t];
            T sum = 0;
            const int m = L.n_env[t] + R;
            for (int k = 0; k < m; ++k) {
                res.Jv(b, L.vc_start[t] + k) = beta[k] * v;
                sum += beta[k] * v;
            }
            res.Jv(b, L.vc_res(t)) = v - sum;
        }
    }
    jackknife<T>(res.Jv, res.vc, res.vc_SE);
    jackknife<T>(res.Jc, res.covc, res.covc_SE);

    // The ratios are formed within each block before the jackknife, so h2 and r get their own
    // means and errors rather than ratios of component means.
    arma::Mat<T> Jr(B, L.n_covc), Jh(B, L.n_vc);
    for (int g = 0; g <= R; ++g)
        for (int t = 0; t + 1 < nt; ++t)
            for (int u = t + 1; u < nt; ++u) {
                const int c = L.covc_at(g, t, u);
                // For group g, the pair's covariance is divided by the geometric mean of the two
                // traits' variances in the same group. g = R uses the residual variance and
                // covariance.
                Jr.col(c) = res.Jc.col(c) / arma::sqrt(res.Jv.col(L.vc_group(t, g)) % res.Jv.col(L.vc_group(u, g)));
            }
    // k runs to n_env + R inclusive, so the residual share is included and trait t's h2 entries
    // sum to 1 in every block.
    for (int t = 0; t < nt; ++t)
        for (int k = 0; k <= L.n_env[t] + R; ++k)
            Jh.col(L.vc_start[t] + k) = res.Jv.col(L.vc_start[t] + k) / res.resid_var[t];
    jackknife<T>(Jr, res.r, res.r_SE);
    jackknife<T>(Jh, res.h2, res.h2_SE);
    return res;
}

template <typename T>
void kavrin<T>::he_reg_mt(int n_blocks) {
    // The layout is built the same way as in the solution code. The estimates and errors then
    // replace vc_new, covc_new and the h2 and r members.
    const MtLayout L = mt_layout(static_cast<int>(param.pheno_pos.size()), y.n_elem, rand_mats_mt,
                                 static_cast<int>(xrm_types.size()));
    MtHe<T> he = mt_he_reg<T>(y, X, x_col_start, L, rand_mats_mt, rand_names_mt,
                              mt_rel_terms(xrm_types, den_xrms, spa_xrms), n_blocks);
    vc_new = he.vc;
    vc_SE = he.vc_SE;
    covc_new = he.covc;
    covc_SE = he.covc_SE;
    r = he.r;
    r_SE = he.r_SE;
    h2 = he.h2;
    h2_SE = he.h2_SE;
}

#define KV_MT_HE_INSTANTIATE(T)                                                                                      \
    template MtHe<T> mt_he_reg<T>(const arma::Col<T>&, const arma::Mat<T>&, const std::vector<int>&,                 \
                                  const MtLayout&, const std::vector<std::vector<arma::SpMat<float>>>&,              \
                                  const std::vector<std::vector<std::string>>&, const std::vector<StTerm>&, int);    \
    template void kavrin<T>::he_reg_mt(int);

KV_MT_HE_INSTANTIATE(float)
KV_MT_HE_INSTANTIATE(double)
