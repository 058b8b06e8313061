// Multi-trait Haseman-Elston regression against a plain pair-by-pair
// regression written here (same contiguous blocks, delete-one-block
// jackknife), and on a simulated pair of traits with a known genetic
// covariance.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <armadillo>

#include "multi/mt_he.h"
#include "mt_test_util.h"
#include "test_support.h"
#include "test_random.h"

namespace {

// Holds one test data set. y stacks n records per trait, with trait t in rows t*n to t*n+n-1. X,
// x_col_start, the relationship matrices and the per-trait environmental matrices all describe
// that same stacked layout.
struct HeData {
    int traits = 0;
    arma::uword n = 0;
    arma::mat X;
    arma::vec y;
    // Start column of each trait's fixed effects in X, followed by one entry past the last column;
    // make fills it as {0, 2, 4, ...}.
    std::vector<int> x_col_start;
    std::vector<DenXRM> den;
    std::vector<SpaXRM> spa;
    // One character per relationship term, 'd' for dense and 's' for sparse, in the order the
    // terms were pushed; its size is the R used by the tests.
    std::vector<char> types;
    std::vector<std::vector<arma::sp_fmat>> env;
    std::vector<std::vector<std::string>> env_names;
};

// Marks with 1 every pair of records whose (index + shift) % groups agree, diagonal included. With
// groups 4 and shift 1, records 3 and 7 share group 0. The matrix is built dense and then
// converted, so it costs O(n^2).
arma::sp_fmat incidence(arma::uword n, arma::uword groups, arma::uword shift) {
    arma::fmat Z(n, n, arma::fill::zeros);
    for (arma::uword i = 0; i < n; ++i)
        for (arma::uword j = 0; j < n; ++j)
            if ((i + shift) % groups == (j + shift) % groups) Z(i, j) = 1;
    return arma::sp_fmat(Z);
}

// Trait 0: environmental effects "herd" and "pen"; trait 1: "herd" (its
// own matrix, but the shared name takes trait 0's column); trait 2: none.
HeData make(int traits, arma::uword n, bool sparse_term, unsigned seed) {
    HeData d;
    d.traits = traits;
    d.n = n;
    kvtest::set_seed(seed);
    // M has n/2 + 2 columns, so for these sizes G = M M' / cols is positive semidefinite but rank
    // deficient.
    arma::mat M = kvtest::randn<arma::mat>(n, n / 2 + 2);
    DenXRM g;
    g.name = "G";
    g.xrm = arma::conv_to<arma::fmat>::from(M * M.t() / static_cast<double>(M.n_cols));
    d.den.push_back(g);
    d.types.push_back('d');
    if (sparse_term) {
        SpaXRM s;
        s.name = "S";
        // Band matrix linking i with i + 1 except when i % 3 == 2, which gives blocks of three
        // records: 0-1-2, 3-4-5 and so on.
        arma::fmat B(n, n, arma::fill::zeros);
        for (arma::uword i = 0; i < n; ++i) {
            B(i, i) = 1;
            if (i + 1 < n && i % 3 != 2) B(i, i + 1) = B(i + 1, i) = 0.5f;
        }
        s.xrm = arma::sp_fmat(B);
        d.spa.push_back(s);
        d.types.push_back('s');
    }
    // Every trait starts with no environmental effects; only traits 0 and 1 get some below.
    d.env.assign(traits, {});
    d.env_names.assign(traits, {});
    d.env[0] = {incidence(n, 4, 0), incidence(n, 3, 0)};
    d.env_names[0] = {"herd", "pen"};
    if (traits > 1) {
        d.env[1] = {incidence(n, 4, 1)};
        d.env_names[1] = {"herd"};
    }
    d.x_col_start = {0};
    // Block-diagonal design: trait t's intercept (column 2t) and covariate (column 2t+1) are
    // nonzero only in that trait's rows.
    d.X.zeros(n * traits, 2 * traits);
    for (int t = 0; t < traits; ++t) {
        d.X.submat(t * n, 2 * t, t * n + n - 1, 2 * t).ones();
        d.X.submat(t * n, 2 * t + 1, t * n + n - 1, 2 * t + 1) = kvtest::randn<arma::vec>(n);
        d.x_col_start.push_back(2 * t + 2);
    }
    // Unit noise plus fixed effects with random coefficients.
    d.y = kvtest::randn<arma::vec>(n * traits) + d.X * kvtest::randn<arma::vec>(2 * traits);
    // Some genetic signal shared between the traits.
    const arma::vec a = arma::chol(arma::mat(arma::conv_to<arma::mat>::from(g.xrm)) + 1e-6 * arma::eye(n, n), "lower") *
                        kvtest::randn<arma::vec>(n);
    // Traits get a scaled by 1, 1.5 and 2, so every pair of traits has a positive genetic
    // covariance.
    for (int t = 0; t < traits; ++t) d.y.subvec(t * n, t * n + n - 1) += (1.0 + 0.5 * t) * a;
    return d;
}

std::vector<StTerm> rel_of(const HeData& d) { return mt_rel_terms(d.types, d.den, d.spa); }

// StTerm points at either a dense or a sparse matrix; the sparse one is densified through fmat
// before widening to double.
arma::mat dense_of(const StTerm& t) {
    return t.den ? arma::conv_to<arma::mat>::from(*t.den) : arma::conv_to<arma::mat>::from(arma::fmat(*t.sp));
}

// Delete-one-block jackknife. Each column gets the mean of the B block estimates and SE =
// sqrt((B-1)/B * sum of squared deviations); with B = 100 the factor is 0.99. A NaN in any block
// makes that column's mean NaN.
void jk(const arma::mat& J, arma::vec& mean, arma::vec& se) {
    const double B = static_cast<double>(J.n_rows);
    mean = arma::mean(J, 0).t();
    se.set_size(J.n_cols);
    for (arma::uword c = 0; c < J.n_cols; ++c) {
        const arma::vec dev = J.col(c) - mean[c];
        se[c] = std::sqrt((B - 1) / B * arma::dot(dev, dev));
    }
}

TEST(MtHe, MatchesAnIndependentBlockedRegression) {
    struct Case {
        int traits;
        arma::uword n;
        bool sparse_term;
    };
    // n = 14 gives N = 91 pairs, fewer than 100, so each block holds one pair. n = 37 gives N =
    // 666 with s = 6, and n = 30 gives N = 435 with s = 4.
    for (const Case c : {Case{2, 14, false}, Case{2, 37, true}, Case{3, 30, true}}) {
        const HeData d = make(c.traits, c.n, c.sparse_term, 40 + static_cast<unsigned>(c.n));
        const int R = static_cast<int>(d.types.size());
        const MtLayout L = mt_layout(c.traits, d.y.n_elem, d.env, R);
        const std::vector<StTerm> rel = rel_of(d);
        // 100 is the block count, matching the min(100, N) used by the reference below.
        const MtHe<double> he = mt_he_reg<double>(d.y, d.X, d.x_col_start, L, d.env, d.env_names, rel, 100);

        // N counts unordered pairs i < j.
        const arma::uword n = c.n, N = n * (n - 1) / 2;
        arma::mat res(n, c.traits), z(n, c.traits);
        arma::vec v(c.traits);
        for (int t = 0; t < c.traits; ++t) {
            const arma::mat Xt = d.X.submat(t * n, 2 * t, t * n + n - 1, 2 * t + 1);
            const arma::vec yt = d.y.subvec(t * n, t * n + n - 1);
            // Each trait's residuals come from OLS on its own intercept and covariate. arma::var
            // divides by n - 1, and z holds the standardised residuals.
            res.col(t) = yt - Xt * arma::solve(Xt, yt);
            v[t] = arma::var(res.col(t));
            z.col(t) = (res.col(t) - arma::mean(res.col(t))) / std::sqrt(v[t]);
        }
        // Columns: herd (from trait 0), pen, the relationship terms, intercept.
        std::vector<arma::mat> cols = {dense_of(StTerm{&d.env[0][0]}), dense_of(StTerm{&d.env[0][1]})};
        // Relationship columns follow the two environmental ones, and the intercept comes last.
        for (const StTerm& t : rel) cols.push_back(dense_of(t));
        // E = 2 because only trait 0's herd and pen enter D.
        const arma::uword dV = cols.size() + 1, E = 2;
        arma::mat D(N, dV);
        arma::mat Yv(N, c.traits), Yc(N, L.pairs);
        arma::uword k = 0;
        // k runs over (0,1), (0,2), ..., (1,2), ...; this row order is what the contiguous blocks
        // slice.
        for (arma::uword i = 0; i < n; ++i)
            for (arma::uword j = i + 1; j < n; ++j, ++k) {
                for (arma::uword q = 0; q < cols.size(); ++q) D(k, q) = cols[q](i, j);
                D(k, dV - 1) = 1;
                for (int t = 0; t < c.traits; ++t) {
                    // Yv holds within-trait products and Yc cross-trait products, indexed by the
                    // layout's pair number.
                    Yv(k, t) = z(i, t) * z(j, t);
                    for (int u = t + 1; u < c.traits; ++u) Yc(k, L.pair(t, u)) = z(i, t) * z(j, u);
                }
            }
        // Blocks are s rows long, and the last block takes the remainder. For n = 37 the last
        // block runs from 594 to 665, which is 72 pairs.
        const arma::uword B = std::min<arma::uword>(100, N), s = N / B;
        arma::mat Jv(B, L.n_vc), Jc(B, L.n_covc);
        for (arma::uword b = 0; b < B; ++b) {
            const arma::uword first = b * s, last = (b + 1 == B) ? N - 1 : first + s - 1;
            std::vector<arma::uword> keep;
            for (arma::uword q = 0; q < N; ++q)
                if (q < first || q > last) keep.push_back(q);
            const arma::uvec kp(keep);
            // Covariances: relationship terms and intercept, slopes times
            // the product of the residual standard deviations.
            arma::uvec rc = arma::regspace<arma::uvec>(E, dV - 1);
            // Covariance regressions drop the environmental columns and keep the relationship
            // terms plus the intercept.
            const arma::mat Dc = D.submat(kp, rc);
            for (int t = 0; t < c.traits; ++t)
                for (int u = t + 1; u < c.traits; ++u) {
                    const arma::vec yc = Yc.col(L.pair(t, u));
                    // Solved through the normal equations with pinv, so a singular Dc'Dc still
                    // yields a coefficient vector.
                    const arma::vec coef = arma::pinv(Dc.t() * Dc) * (Dc.t() * arma::vec(yc.elem(kp)));
                    double sum = 0;
                    for (int r = 0; r < R; ++r) {
                        // Coefficient r belongs to relationship term r because Dc lists those
                        // columns first.
                        Jc(b, L.covc_at(r, t, u)) = coef[r] * std::sqrt(v[t] * v[u]);
                        sum += Jc(b, L.covc_at(r, t, u));
                    }
                    // Slot R holds the residual part: the full residual covariance (n - 1 divisor,
                    // like var) minus the relationship parts.
                    Jc(b, L.covc_at(R, t, u)) = arma::as_scalar(arma::cov(res.col(t), res.col(u))) - sum;
                }
            // Variances: the trait's own environmental columns, then the rest.
            for (int t = 0; t < c.traits; ++t) {
                std::vector<arma::uword> use;
                // Trait 0 uses herd and pen, trait 1 only herd (column 0), and trait 2 none.
                if (t == 0) use = {0, 1};
                if (t == 1) use = {0};
                for (arma::uword q = E; q < dV; ++q) use.push_back(q);
                const arma::mat Dt = D.submat(kp, arma::uvec(use));
                const arma::vec yv = Yv.col(t);
                arma::vec coef = arma::pinv(Dt.t() * Dt) * (Dt.t() * arma::vec(yv.elem(kp)));
                // Clamping to [0, 1] also touches the intercept, but the loop below never reads it
                // because q + 1 < use.size() stops before the last coefficient.
                coef = arma::clamp(coef, 0.0, 1.0);
                double sum = 0;
                for (arma::uword q = 0; q + 1 < use.size(); ++q) {
                    // Components are laid out from vc_start[t] in the same order as use:
                    // environmental terms first, then relationship terms.
                    Jv(b, L.vc_start[t] + q) = coef[q] * v[t];
                    sum += coef[q] * v[t];
                }
                // The residual variance is whatever the clamped components leave of v[t].
                Jv(b, L.vc_res(t)) = v[t] - sum;
            }
        }
        arma::mat Jr(B, L.n_covc), Jh(B, L.n_vc);
        // g runs through the R relationship terms and then the residual slot R. A block whose
        // variance was clamped to zero divides by zero here.
        for (int g = 0; g <= R; ++g)
            for (int t = 0; t < c.traits; ++t)
                for (int u = t + 1; u < c.traits; ++u)
                    Jr.col(L.covc_at(g, t, u)) =
                        Jc.col(L.covc_at(g, t, u)) / arma::sqrt(Jv.col(L.vc_group(t, g)) % Jv.col(L.vc_group(u, g)));
        for (int t = 0; t < c.traits; ++t)
            for (int q = L.vc_start[t]; q <= L.vc_res(t); ++q) Jh.col(q) = Jv.col(q) / v[t];

        struct Pair {
            const char* what;
            const arma::mat& J;
            const arma::vec& est;
            const arma::vec& se;
        };
        // The library's estimates must equal the jackknife block means, not a single full-data
        // fit, and its SEs must equal the jackknife SEs.
        for (const Pair& p : {Pair{"variances", Jv, he.vc, he.vc_SE}, Pair{"covariances", Jc, he.covc, he.covc_SE},
                              Pair{"correlations", Jr, he.r, he.r_SE}, Pair{"heritabilities", Jh, he.h2, he.h2_SE}}) {
            arma::vec mean, se;
            jk(p.J, mean, se);
            ASSERT_EQ(p.est.n_elem, mean.n_elem) << p.what;
            for (arma::uword q = 0; q < mean.n_elem; ++q) {
                // A block whose variance is held at zero has no correlation.
                if (std::isnan(mean[q]) || std::isinf(mean[q])) {
                    // For non-finite means only NaN-ness must agree; an infinite mean expects a
                    // non-NaN estimate.
                    EXPECT_EQ(std::isnan(p.est[q]), std::isnan(mean[q])) << p.what << " " << q;
                    continue;
                }
                EXPECT_NEAR(p.est[q], mean[q], 1e-7 * (1 + std::abs(mean[q]))) << p.what << " " << q << " n " << n;
                EXPECT_NEAR(p.se[q], se[q], 1e-7 * (1 + se[q])) << p.what << " " << q << " n " << n;
            }
        }
        // resid_var must match the per-trait OLS residual variance.
        for (int t = 0; t < c.traits; ++t) EXPECT_NEAR(he.resid_var[t], v[t], 1e-9 * v[t]);
    }
}

// Two traits, G = [2 1.2; 1.2 3] on a genomic-like matrix, R = [2 0.3; 0.3 2].
TEST(MtHe, RecoversAKnownGeneticCovarianceWithinItsStandardError) {
    const arma::uword n = 900, m = 600;
    // The library's generator may draw in parallel; a plain stream keeps the
    // data the same in every run.
    std::mt19937_64 gen(1);
    std::normal_distribution<double> normal;
    auto randn = [&](arma::uword r, arma::uword c) {
        arma::mat M(r, c);
        M.imbue([&] { return normal(gen); });
        return M;
    };
    arma::mat W = randn(n, m);
    const arma::mat K = W * W.t() / static_cast<double>(m);
    const arma::mat G{{2.0, 1.2}, {1.2, 3.0}}, Rm{{2.0, 0.3}, {0.3, 2.0}};
    // Since a = LK Z LG' with standard normal Z, a has covariance K ⊗ G, while e has covariance Rm
    // across traits and is independent across records.
    const arma::mat LK = W / std::sqrt(static_cast<double>(m));   // K = LK LK'
    const arma::mat LG = arma::chol(G, "lower"), LR = arma::chol(Rm, "lower");
    const arma::mat a = LK * randn(m, 2) * LG.t();
    const arma::mat e = randn(n, 2) * LR.t();
    HeData d;
    d.n = n;
    d.traits = 2;
    // Intercepts 5 and -1 are absorbed by one intercept column per trait, hence x_col_start = {0,
    // 1, 2}.
    d.y = arma::join_cols(arma::vec(5 + a.col(0) + e.col(0)), arma::vec(-1 + a.col(1) + e.col(1)));
    d.X.zeros(2 * n, 2);
    d.X.submat(0, 0, n - 1, 0).ones();
    d.X.submat(n, 1, 2 * n - 1, 1).ones();
    d.x_col_start = {0, 1, 2};
    DenXRM g;
    g.name = "G";
    g.xrm = arma::conv_to<arma::fmat>::from(K);
    d.den.push_back(g);
    d.types = {'d'};
    d.env.assign(2, {});
    d.env_names.assign(2, {});
    // One relationship term and no environmental effects.
    const MtLayout L = mt_layout(2, d.y.n_elem, d.env, 1);
    const MtHe<double> he = mt_he_reg<double>(d.y, d.X, d.x_col_start, L, d.env, d.env_names, rel_of(d), 100);

    const double cov = he.covc[L.covc_at(0, 0, 1)], se = he.covc_SE[L.covc_at(0, 0, 1)];
    EXPECT_GT(se, 0.0);
    EXPECT_LT(se, 0.4);
    EXPECT_LT(std::abs(cov - 1.2), se) << cov << " +- " << se;
    // The slope scaled by the residual covariance instead of the product of
    // the residual standard deviations would land far off.
    const double wrong = cov / std::sqrt(he.resid_var[0] * he.resid_var[1]) * he.resid_cov[0];
    EXPECT_GT(std::abs(wrong - 1.2), 3 * se) << wrong;
    for (int t = 0; t < 2; ++t)
        EXPECT_LT(std::abs(he.vc[L.vc_rel(t, 0)] - G(t, t)), 2 * he.vc_SE[L.vc_rel(t, 0)]) << t;
    // rg = 1.2 / sqrt(2 * 3), about 0.49.
    const double rg = 1.2 / std::sqrt(6.0);
    EXPECT_LT(std::abs(he.r[L.covc_at(0, 0, 1)] - rg), 2 * he.r_SE[L.covc_at(0, 0, 1)]);

    // Single precision and any number of threads agree.
    const MtHe<float> hf =
        mt_he_reg<float>(arma::conv_to<arma::fvec>::from(d.y), arma::conv_to<arma::fmat>::from(d.X), d.x_col_start, L,
                         d.env, d.env_names, rel_of(d), 100);
    // Single precision only needs to agree to 1e-3 relative on the estimate and 1% on its SE.
    EXPECT_NEAR(hf.covc[0], cov, 1e-3 * (1 + std::abs(cov)));
    EXPECT_NEAR(hf.covc_SE[0], se, 1e-2 * se);
    // The thread count is saved and restored so later tests run with the original setting; 1 and 8
    // threads must agree to 1e-10.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const MtHe<double> h1 = mt_he_reg<double>(d.y, d.X, d.x_col_start, L, d.env, d.env_names, rel_of(d), 100);
    omp_set_num_threads(8);
    const MtHe<double> h8 = mt_he_reg<double>(d.y, d.X, d.x_col_start, L, d.env, d.env_names, rel_of(d), 100);
    omp_set_num_threads(threads);
    EXPECT_LT(arma::abs(h1.vc - h8.vc).max(), 1e-10);
    EXPECT_LT(arma::abs(h1.covc - h8.covc).max(), 1e-10);
    EXPECT_LT(arma::abs(h1.covc_SE - h8.covc_SE).max(), 1e-10);
}

TEST(MtHeDeathTest, RefusesWhatItCanNotEstimate) {
    // Two traits with ten records each and one dense relationship term, so R = 1.
    HeData d = make(2, 10, false, 5);
    const MtLayout L = mt_layout(2, d.y.n_elem, d.env, 1);
    // Too few records per trait.
    {
        std::vector<std::vector<arma::sp_fmat>> none(2);
        // Four records over two traits gives 2 per trait, below the required 3.
        const MtLayout L2 = mt_layout(2, 4, none, 1);
        const arma::mat X2 = arma::ones<arma::mat>(4, 2);
        EXPECT_EXIT(mt_he_reg<double>(arma::vec{1, 2, 3, 4}, X2, {0, 1, 2}, L2, none, {{}, {}}, rel_of(d), 100),
                    ::testing::ExitedWithCode(1), "at least 3 records per trait, 2 given");
    }
    // No relationship term: no covariance to regress.
    const MtLayout L0 = mt_layout(2, d.y.n_elem, d.env, 0);
    // A layout with zero relationship terms and an empty term list.
    EXPECT_EXIT(mt_he_reg<double>(d.y, d.X, d.x_col_start, L0, d.env, d.env_names, {}, 100),
                ::testing::ExitedWithCode(1), "needs a relationship term");
    // A constant trait, and a trait its fixed effects explain in full.
    arma::vec y = d.y;
    // Rows 10 to 19 are the second trait, reported 1-based as trait 2; a constant leaves nothing
    // after its intercept.
    y.subvec(10, 19).fill(0.1);
    EXPECT_EXIT(mt_he_reg<double>(y, d.X, d.x_col_start, L, d.env, d.env_names, rel_of(d), 100),
                ::testing::ExitedWithCode(1), "variance of trait 2 left after the fixed effects is zero");
    y = d.y;
    // Trait 1 is an exact linear function of its own intercept and covariate; the float path must
    // detect this too.
    y.subvec(0, 9) = 2 - 3 * d.X.submat(0, 1, 9, 1);
    EXPECT_EXIT(mt_he_reg<float>(arma::conv_to<arma::fvec>::from(y), arma::conv_to<arma::fmat>::from(d.X),
                                 d.x_col_start, L, d.env, d.env_names, rel_of(d), 100),
                ::testing::ExitedWithCode(1), "variance of trait 1 left after the fixed effects is zero");
}

}  // namespace
