// The multi-trait solution with given components against two independent
// dense computations written here: generalised least squares with V from
// Kronecker products (V = sum_r G_r (x) K_r + R (x) I + environmental
// blocks) and BLUP from Cov(u, y) V^-1 (y - X b); and Henderson's
// mixed-model equations over all individuals, those without records included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <armadillo>

#include "multi/mt_model.h"
#include "multi/mt_solve.h"
#include "mt_test_util.h"
#include "test_support.h"
#include "test_random.h"

namespace {

using mtfx::group_matrix;


// Converts a single-precision matrix to double so that float-rounded inputs can be compared
// exactly with double-precision references.
arma::mat to_double(const arma::fmat& M) { return arma::conv_to<arma::mat>::from(M); }

// n records, `extra` individuals without records, a dense relationship
// matrix over all of them, a sparse one over the records, a herd incidence.
struct Fixture {
    // There are four herd levels. The fixture fills n, extra and traits before any matrix is
    // sized.
    arma::uword n = 0, extra = 0, groups = 4;
    std::vector<std::string> ids, extra_ids, pred_ids;
    // The matrix is rounded through fmat so that the dense reference uses the same values the
    // solver receives in the DenXRM float matrices.
    arma::mat A;        // (n + extra) square, float-rounded
    arma::fmat S;       // sparse-pattern relationship over the records
    arma::mat Zg;       // n x groups incidence
    int traits = 0;
    std::vector<DenXRM> den;
    std::vector<SpaXRM> spa;
    std::vector<char> types;
    std::vector<std::vector<arma::sp_fmat>> env;
    arma::mat X;
    arma::vec y;
    std::vector<int> x_col_start;
};

// The same seed and arguments give the same fixture. Cases with equal trait counts therefore share
// their data.
Fixture make_fixture(int traits, arma::uword n, arma::uword extra, bool sparse_term, bool env_term, unsigned seed) {
    Fixture f;
    f.traits = traits;
    f.n = n;
    f.extra = extra;
    kvtest::set_seed(seed);
    const arma::uword all = n + extra;
    arma::mat M = kvtest::randn<arma::mat>(all, 2 * all);
    f.A = to_double(arma::conv_to<arma::fmat>::from(M * M.t() / (2.0 * all) + 0.2 * arma::eye(all, all)));
    for (arma::uword i = 0; i < all; ++i) {
        // The index keeps counting across both lists, so with n = 23 the extras are X23 to X27.
        const std::string id = (i < n ? "R" : "X") + std::to_string(i);
        (i < n ? f.ids : f.extra_ids).push_back(id);
    }
    DenXRM d;
    d.name = "GA";
    // The dense term stores the record-by-record block. Rows n..all-1 against the record columns
    // hold the extras' relationships to the records, which is all the solver gets for predicting
    // them.
    d.xrm = arma::conv_to<arma::fmat>::from(f.A.submat(0, 0, n - 1, n - 1));
    if (extra > 0) {
        d.xrm_extra = arma::conv_to<arma::fmat>::from(f.A.submat(n, 0, all - 1, n - 1));
        d.extra_ids = f.extra_ids;
    }
    f.den.push_back(d);
    f.types.push_back('d');
    if (sparse_term) {
        arma::fmat B(n, n, arma::fill::zeros);
        for (arma::uword i = 0; i < n; ++i) {
            // The diagonal cycles 1.0, 1.1, 1.2, with 0.25 at distance two on both sides. Each
            // row's off-diagonal sum is at most 0.5, below its diagonal, so B is positive
            // definite.
            B(i, i) = 1.0f + 0.1f * static_cast<float>(i % 3);
            if (i + 2 < n) B(i, i + 2) = B(i + 2, i) = 0.25f;
        }
        f.S = B;
        SpaXRM s;
        s.name = "PA";
        s.xrm = arma::sp_fmat(B);
        f.spa.push_back(s);
        f.types.push_back('s');
    }
    f.Zg.zeros(n, f.groups);
    // Record i goes to herd (7·i) mod 4. For example, i = 1, 2, 3 go to herds 3, 2, 1. Since 7 and
    // 4 are coprime, every herd is used.
    for (arma::uword i = 0; i < n; ++i) f.Zg(i, (i * 7) % f.groups) = 1;
    f.env.assign(traits, {});
    // The only environmental term is on trait 0, given as the herd-sharing matrix Zg Zg^T. The
    // other traits get empty lists.
    if (env_term) f.env[0].push_back(arma::sp_fmat(arma::conv_to<arma::fmat>::from(f.Zg * f.Zg.t())));

    // Trait t: intercept, and for t < 2 a covariate of its own.
    std::vector<arma::mat> blocks;
    // These are the cumulative column offsets of each trait's block. For three traits they are {0,
    // 2, 4, 5}.
    f.x_col_start = {0};
    for (int t = 0; t < traits; ++t) {
        arma::mat Xt(n, t < 2 ? 2 : 1, arma::fill::ones);
        // Adding t shifts the covariate mean per trait.
        if (t < 2) Xt.col(1) = kvtest::randn<arma::vec>(n) + t;
        blocks.push_back(Xt);
        f.x_col_start.push_back(f.x_col_start.back() + static_cast<int>(Xt.n_cols));
    }
    // X is block diagonal. Trait t owns rows t·n to t·n+n-1 and columns x_col_start[t] up to
    // x_col_start[t+1]-1.
    f.X.zeros(n * traits, f.x_col_start.back());
    for (int t = 0; t < traits; ++t)
        f.X.submat(t * n, f.x_col_start[t], t * n + n - 1, f.x_col_start[t + 1] - 1) = blocks[t];
    f.y = 10 + 3 * kvtest::randn<arma::vec>(n * traits);
    // Predicted individuals: the records, the extras in reverse order, and
    // one individual no term knows.
    f.pred_ids = f.ids;
    // The post-decrement test runs k from extra-1 down to 0 and stops without underflowing the
    // unsigned counter.
    for (arma::uword k = extra; k-- > 0;) f.pred_ids.push_back(f.extra_ids[k]);
    // No term has this id, so every effect of its row is expected to be NaN.
    f.pred_ids.push_back("nobody");
    return f;
}

// Components with positive-definite between-trait matrices.
void components(const MtLayout& L, unsigned seed, arma::vec& vc, arma::vec& covc) {
    kvtest::set_seed(seed);
    vc.zeros(L.n_vc);
    covc.zeros(L.n_covc);
    // Groups 0 to L.R-1 are relationship terms and L.R is the residual. Each gets B B^T + 0.5 I,
    // which is positive definite whatever B is.
    for (int g = 0; g <= L.R; ++g) {
        arma::mat B = kvtest::randn<arma::mat>(L.traits, L.traits);
        arma::mat G = B * B.t() + 0.5 * arma::eye(L.traits, L.traits);
        for (int i = 0; i < L.traits; ++i) {
            // Only the diagonal and the upper triangle are stored. group_matrix mirrors the upper
            // triangle when reading them back.
            vc[L.vc_group(i, g)] = G(i, i);
            for (int j = i + 1; j < L.traits; ++j) covc[L.covc_at(g, i, j)] = G(i, j);
        }
    }
    // Environmental variances are 0.7, 0.8, and so on by term index.
    for (int t = 0; t < L.traits; ++t)
        for (int k = 0; k < L.n_env[t]; ++k) vc[L.vc_env(t, k)] = 0.7 + 0.1 * k;
}

struct Dense {
    arma::mat V;
    arma::vec beta, beta_SE, Py;
};

Dense dense_gls(const Fixture& f, const MtLayout& L, const arma::vec& vc, const arma::vec& covc) {
    const arma::uword n = f.n;
    Dense d;
    // V is trait-major, of size (traits·n) square. The residual group enters as R ⊗ I_n.
    d.V = arma::kron(group_matrix(L, vc, covc, L.R), arma::eye(n, n));
    // Group 0 is the dense term, restricted to the records only.
    d.V += arma::kron(group_matrix(L, vc, covc, 0), f.A.submat(0, 0, n - 1, n - 1));
    // Group 1 is a relationship term only when the sparse term was added. Otherwise index 1 is the
    // residual, already placed above.
    if (L.R > 1) d.V += arma::kron(group_matrix(L, vc, covc, 1), to_double(f.S));
    for (int t = 0; t < L.traits; ++t)
        for (int k = 0; k < L.n_env[t]; ++k)
            d.V.submat(t * n, t * n, t * n + n - 1, t * n + n - 1) += vc[L.vc_env(t, k)] * f.Zg * f.Zg.t();
    const arma::mat Vi = arma::inv_sympd(d.V);
    // C = (X^T V^-1 X)^-1 is the sampling covariance of the GLS estimate. Its diagonal gives
    // beta_SE.
    const arma::mat C = arma::inv_sympd(f.X.t() * Vi * f.X);
    d.beta = C * f.X.t() * Vi * f.y;
    d.beta_SE = arma::sqrt(C.diag());
    // Py = V^-1 (y - X b) equals P y and is the vector every BLUP below is built from.
    d.Py = Vi * (f.y - f.X * d.beta);
    return d;
}

struct Case {
    const char* name;
    int traits;
    bool sparse_term;
    bool env_term;
    bool pcg;
};

class MtSolve : public ::testing::TestWithParam<Case> {};

TEST_P(MtSolve, EqualsDenseGlsAndBlup) {
    const Case c = GetParam();
    const arma::uword n = 23, extra = 5;
    // The seed depends only on the trait count.
    const Fixture f = make_fixture(c.traits, n, extra, c.sparse_term, c.env_term, 101 + c.traits);
    const MtLayout L = mt_layout(c.traits, f.y.n_elem, f.env, static_cast<int>(f.types.size()));
    const std::vector<StTerm> rel = mt_rel_terms(f.types, f.den, f.spa);
    arma::vec vc, covc;
    components(L, 7, vc, covc);
    const Dense d = dense_gls(f, L, vc, covc);

    StSolveOptions opt;
    opt.pcg = c.pcg;
    // The tight tolerance lets the conjugate-gradient case meet the 1e-8 comparisons.
    opt.tol = 1e-12;
    arma::vec Py, beta, beta_SE;
    mt_solve_given<double>(f.X, f.y, vc, covc, L, f.env, rel, opt, Py, beta, beta_SE);
    EXPECT_LT(arma::abs(beta - d.beta).max(), 1e-8) << c.name;
    EXPECT_LT(arma::abs(beta_SE - d.beta_SE).max(), 1e-8) << c.name;
    EXPECT_LT(arma::abs(Py - d.Py).max(), 1e-8) << c.name;

    // BLUP of every individual, the extras included: Cov(u, y) V^-1 (y - X b).
    const arma::uword all = n + extra;
    arma::mat fitted = f.X * beta;
    for (int t = 0; t < c.traits; ++t) {
        // The columns are the trait's environmental terms, then one per relationship term in group
        // order, then the residual. Column ca is therefore the dense term.
        const arma::mat eff = mt_trait_effects<double>(t, L, f.pred_ids, vc, covc, f.env[t], rel, Py);
        ASSERT_EQ(eff.n_rows, f.pred_ids.size());
        ASSERT_EQ(eff.n_cols, static_cast<arma::uword>(L.n_env[t] + L.R + 1));
        arma::vec total = fitted.rows(t * n, t * n + n - 1);
        const arma::mat Ga = group_matrix(L, vc, covc, 0);
        arma::vec ua(all, arma::fill::zeros);
        for (int j = 0; j < c.traits; ++j)
            ua += Ga(t, j) * f.A.cols(0, n - 1) * d.Py.subvec(j * n, j * n + n - 1);
        const arma::uword ca = static_cast<arma::uword>(L.n_env[t]);
        for (arma::uword i = 0; i < n; ++i) EXPECT_NEAR(eff(i, ca), ua[i], 1e-8) << c.name << " trait " << t;
        for (arma::uword k = 0; k < extra; ++k)   // extras listed in reverse
            EXPECT_NEAR(eff(n + k, ca), ua[all - 1 - k], 1e-8) << c.name << " extra " << k;
        EXPECT_TRUE(std::isnan(eff(eff.n_rows - 1, ca))) << c.name;
        for (arma::uword col = 0; col < eff.n_cols; ++col) {
            if (col != ca) {
                // Extras and the unknown id have no environmental, sparse or residual values,
                // since those terms cover the records only.
                for (arma::uword i = n; i < eff.n_rows; ++i) EXPECT_TRUE(std::isnan(eff(i, col))) << c.name;
            }
            // All columns, the residual included, are summed over the record rows.
            total += eff.submat(0, col, n - 1, col);
        }
        // The sparse term's BLUP uses group 1 and S. It exists only over the records.
        if (L.R > 1) {
            const arma::mat Gs = group_matrix(L, vc, covc, 1);
            arma::vec us(n, arma::fill::zeros);
            for (int j = 0; j < c.traits; ++j) us += Gs(t, j) * to_double(f.S) * d.Py.subvec(j * n, j * n + n - 1);
            EXPECT_LT(arma::abs(eff.submat(0, ca + 1, n - 1, ca + 1) - us).max(), 1e-8) << c.name;
        }
        // X b + random effects + residual = y, record by record.
        EXPECT_LT(arma::abs(total - f.y.subvec(t * n, t * n + n - 1)).max(), 1e-8) << c.name << " trait " << t;
    }

    // Single precision agrees to single precision.
    arma::fvec Pyf, betaf, betaf_SE;
    // The looser tolerance matches single precision.
    opt.tol = 1e-5;
    mt_solve_given<float>(arma::conv_to<arma::fmat>::from(f.X), arma::conv_to<arma::fvec>::from(f.y),
                          arma::conv_to<arma::fvec>::from(vc), arma::conv_to<arma::fvec>::from(covc), L, f.env, rel,
                          opt, Pyf, betaf, betaf_SE);
    // The tolerance is relative to the largest reference magnitude, 2e-3 of it.
    EXPECT_LT(arma::abs(arma::conv_to<arma::vec>::from(betaf) - d.beta).max(), 2e-3 * arma::abs(d.beta).max())
        << c.name;
    EXPECT_LT(arma::abs(arma::conv_to<arma::vec>::from(Pyf) - d.Py).max(), 2e-3 * arma::abs(d.Py).max()) << c.name;
}

// Test names come from the index (case0 to case3), because the case names contain spaces and
// commas that GoogleTest does not accept.
INSTANTIATE_TEST_SUITE_P(Models, MtSolve,
                         ::testing::Values(Case{"two traits, dense term", 2, false, false, false},
                                           Case{"two traits, dense and sparse, herd", 2, true, true, false},
                                           Case{"three traits, dense and sparse, herd", 3, true, true, false},
                                           Case{"three traits, conjugate gradients", 3, true, true, true}),
                         [](const auto& info) { return std::string("case") + std::to_string(info.index); });

// Henderson's equations over the records and the individuals without
// records: y = X b + (I_T (x) S) a + Z u + e with Var(a) = G (x) A,
// Var(u) = s2 I (trait 0 only), Var(e) = R (x) I.
TEST(MtSolveHenderson, EffectsAndStandardErrorsMatchTheMixedModelEquations) {
    // The setup is two traits, the dense term only, and a herd effect on trait 0.
    const int T = 2;
    const arma::uword n = 19, extra = 4, all = n + extra;
    const Fixture f = make_fixture(T, n, extra, false, true, 55);
    // With one relationship term, group 0 is G and group 1 is the residual R.
    const MtLayout L = mt_layout(T, f.y.n_elem, f.env, 1);
    arma::vec vc, covc;
    components(L, 9, vc, covc);
    const arma::mat G = group_matrix(L, vc, covc, 0), R = group_matrix(L, vc, covc, 1);
    const double s2 = vc[L.vc_env(0, 0)];

    const arma::uword p = f.X.n_cols, g = f.groups;
    // S maps the n records onto the first n of all individuals. The extras have zero columns and
    // are reached only through A^-1.
    arma::mat S(n, all, arma::fill::zeros);
    S.cols(0, n - 1) = arma::eye(n, n);
    // W's columns are the p fixed effects, then T·all genetic effects (trait-major), then the g
    // herd levels.
    arma::mat W(T * n, p + T * all + g, arma::fill::zeros);
    W.cols(0, p - 1) = f.X;
    for (int t = 0; t < T; ++t) W.submat(t * n, p + t * all, t * n + n - 1, p + t * all + all - 1) = S;
    // Herd columns are filled in trait 0's rows only, because the environmental term exists for
    // trait 0 only.
    W.submat(0, p + T * all, n - 1, p + T * all + g - 1) = f.Zg;
    const arma::mat Ri = arma::kron(arma::inv_sympd(R), arma::eye(n, n));
    arma::mat lhs = W.t() * Ri * W;
    // The genetic block gets (G ⊗ A)^-1, computed as G^-1 ⊗ A^-1 since the inverse of a Kronecker
    // product is the product of the inverses.
    lhs.submat(p, p, p + T * all - 1, p + T * all - 1) += arma::kron(arma::inv_sympd(G), arma::inv_sympd(f.A));
    lhs.submat(p + T * all, p + T * all, p + T * all + g - 1, p + T * all + g - 1) += arma::eye(g, g) / s2;
    const arma::mat Ci = arma::inv(lhs);
    const arma::vec sol = Ci * (W.t() * Ri * f.y);
    // These residuals are the last column of each trait's effect matrix.
    const arma::vec resid = f.y - W * sol;

    arma::vec Py, beta, beta_SE;
    mt_solve_given<double>(f.X, f.y, vc, covc, L, f.env, mt_rel_terms(f.types, f.den, f.spa), StSolveOptions(), Py,
                           beta, beta_SE);
    EXPECT_LT(arma::abs(beta - sol.subvec(0, p - 1)).max(), 1e-8);
    EXPECT_LT(arma::abs(beta_SE - arma::sqrt(arma::vec(Ci.diag()).subvec(0, p - 1))).max(), 1e-8);
    for (int t = 0; t < T; ++t) {
        const arma::mat eff =
            mt_trait_effects<double>(t, L, f.pred_ids, vc, covc, f.env[t], mt_rel_terms(f.types, f.den, f.spa), Py);
        const arma::uword ca = static_cast<arma::uword>(L.n_env[t]);
        const arma::vec a = sol.subvec(p + t * all, p + t * all + all - 1);
        for (arma::uword i = 0; i < n; ++i) EXPECT_NEAR(eff(i, ca), a[i], 1e-8);
        // The extras are again listed in reverse order in pred_ids.
        for (arma::uword k = 0; k < extra; ++k) EXPECT_NEAR(eff(n + k, ca), a[all - 1 - k], 1e-8);
        if (t == 0) {
            // The per-record herd effect is Zg times the herd solutions. It is compared with
            // column 0, the trait's only environmental column.
            const arma::vec herd = f.Zg * sol.subvec(p + T * all, p + T * all + g - 1);
            EXPECT_LT(arma::abs(eff.submat(0, 0, n - 1, 0) - herd).max(), 1e-8);
        }
        EXPECT_LT(arma::abs(eff.submat(0, eff.n_cols - 1, n - 1, eff.n_cols - 1) - resid.subvec(t * n, t * n + n - 1))
                      .max(),
                  1e-8);
    }
}

// Two traits, six records and two extras. Only the second extra is asked for.
TEST(MtSolveEffects, ExtraIndividualMissingFromThePredictionListIsSkipped) {
    const Fixture f = make_fixture(2, 6, 2, false, false, 3);
    const MtLayout L = mt_layout(2, f.y.n_elem, f.env, 1);
    arma::vec vc, covc;
    components(L, 4, vc, covc);
    const std::vector<StTerm> rel = mt_rel_terms(f.types, f.den, f.spa);
    arma::vec Py, beta, beta_SE;
    mt_solve_given<double>(f.X, f.y, vc, covc, L, f.env, rel, StSolveOptions(), Py, beta, beta_SE);
    // Only the records and one of the two extras are to be predicted.
    std::vector<std::string> pred = f.ids;
    pred.push_back(f.extra_ids[1]);
    // Trait 1 has no environmental term, so column 0 is the dense relationship effect.
    const arma::mat eff = mt_trait_effects<double>(1, L, pred, vc, covc, f.env[1], rel, Py);
    ASSERT_EQ(eff.n_rows, pred.size());
    // The extra's row must still hold a finite BLUP even though the other extra is absent.
    EXPECT_TRUE(std::isfinite(eff(pred.size() - 1, 0)));
}

TEST(MtGiven, PriorsArrangedByTraitAndGroupWithTheirNames) {
    // Traits a, b, c; a herd effect on b; one relationship term K.
    std::vector<std::vector<arma::sp_fmat>> env(3);
    env[1].resize(1);
    const MtLayout L = mt_layout(3, 30, env, 1);
    // The per-trait variance priors follow the trait's own term order: a gives K and e, b gives
    // herd, K and e, and c gives K and e.
    const std::vector<arma::vec> vcp = {{1, 2}, {3, 4, 5}, {6, 7}};
    // There is one covariance list per group: K first, residual second. Each list covers the pairs
    // (a,b), (a,c) and (b,c).
    const std::vector<arma::vec> covp = {{0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}};
    const MtGiven g = mt_arrange_priors(vcp, covp, L, {"a", "b", "c"}, {{}, {"herd"}, {}}, {"K"});
    // The names are space-separated, with a trailing space.
    EXPECT_EQ(g.vc_names, "a_V(K) a_V(e) b_V(herd) b_V(K) b_V(e) c_V(K) c_V(e) ");
    EXPECT_EQ(g.covc_names, "a:b_COV(K) a:c_COV(K) b:c_COV(K) a:b_COV(e) a:c_COV(e) b:c_COV(e) ");
    EXPECT_TRUE(arma::approx_equal(g.vc, arma::vec{1, 2, 3, 4, 5, 6, 7}, "absdiff", 0));
    EXPECT_TRUE(arma::approx_equal(g.covc, arma::vec{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, "absdiff", 0));
    // The residual group of the pair (0, 2) and the term's pair (1, 2).
    EXPECT_DOUBLE_EQ(g.covc[L.covc_at(1, 0, 2)], 0.5);
    EXPECT_DOUBLE_EQ(g.covc[L.covc_at(0, 1, 2)], 0.3);
}

TEST(MtGivenDeathTest, BadPriorsEndWithOneErrorRecord) {
    std::vector<std::vector<arma::sp_fmat>> env(2);
    const MtLayout L = mt_layout(2, 20, env, 1);
    const std::vector<std::string> names = {"a", "b"};
    const std::vector<std::vector<std::string>> none(2);
    // Trait b is given one variance where its K and residual need two.
    EXPECT_EXIT(mt_arrange_priors({{1, 2}, {3}}, {{0.1}, {0.2}}, L, names, none, {"K"}), ::testing::ExitedWithCode(1),
                "variance components for trait \\[b\\], but 1 are provided");
    // Only one covariance group is given, but the term and the residual need two.
    EXPECT_EXIT(mt_arrange_priors({{1, 2}, {3, 4}}, {{0.1}}, L, names, none, {"K"}), ::testing::ExitedWithCode(1),
                "including residuals");
    // The residual group has two covariances, but two traits form only one pair.
    EXPECT_EXIT(mt_arrange_priors({{1, 2}, {3, 4}}, {{0.1}, {0.2, 0.3}}, L, names, none, {"K"}),
                ::testing::ExitedWithCode(1), "covariances for the residuals, but 2 are provided");

    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Each vector has one zero, negative, NaN or infinite entry. Every one must be rejected.
    for (const arma::vec& vc : {arma::vec{1, 2, 0, 4}, arma::vec{1, -2, 3, 4}, arma::vec{1, 2, nan, 4},
                                arma::vec{inf, 2, 3, 4}})
        EXPECT_EXIT(mt_check_given_variances(vc), ::testing::ExitedWithCode(1),
                    kvtest::error_pattern("unqualified prior variances assigned, please check."));

    // Relationship variances 1 and 4: a covariance of 2 is a correlation of
    // one (allowed), 2.5 is impossible; the residual group likewise.
    const arma::vec vc{1, 1, 4, 1};
    mt_check_given_covariances(vc, arma::vec{2.0, 0.0}, L, {"K"});
    // Correlations of -1 on K and +1 on the residual (variances 1 and 1) sit on the boundary and
    // are accepted.
    mt_check_given_covariances(vc, arma::vec{-2.0, 1.0}, L, {"K"});
    EXPECT_EXIT(mt_check_given_covariances(vc, arma::vec{2.5, 0.0}, L, {"K"}), ::testing::ExitedWithCode(1),
                "prior \\(co\\)variances of \\[K\\] do not form a positive semi-definite matrix");
    // A residual covariance of -1.5 exceeds sqrt(1·1).
    EXPECT_EXIT(mt_check_given_covariances(vc, arma::vec{0.0, -1.5}, L, {"K"}), ::testing::ExitedWithCode(1),
                "of the residuals do not form a positive semi-definite matrix");
    // A NaN covariance fails before any definiteness test.
    EXPECT_EXIT(mt_check_given_covariances(vc, arma::vec{nan, 0.0}, L, {"K"}), ::testing::ExitedWithCode(1),
                "unqualified prior covariances assigned");
}

}  // namespace
