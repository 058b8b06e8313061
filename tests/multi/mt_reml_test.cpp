// The multi-trait estimation mathematics against the dense model of
// mt_dense.h: projection and log-likelihood, the AI score against finite
// differences, the AI matrix, the EM update, standard errors by the delta
// method, bending, the blocks of the estimation, starting values and
// precision.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <armadillo>

#include "mt_dense.h"
#include "mt_test_util.h"
#include "multi/mt_reml.h"
#include "numeric/numeric.h"
#include "test_support.h"
#include "test_random.h"

namespace {

// One simulated data set in both forms: the program's (float matrices,
// layout, terms) and the dense one.
struct Fixture {
    mtdense::Model dense;
    std::vector<std::vector<arma::sp_fmat>> env;
    std::vector<DenXRM> den;
    std::vector<SpaXRM> spa;
    std::vector<char> types;
    std::vector<StTerm> rel;
    MtLayout L;
    std::vector<int> x_col_start;

    MtModel model() const { return MtModel{L, env, rel}; }
};

// T traits over n records with a dense genomic-like term and (two_terms) a
// sparse group term shared by all traits; trait 1 has an environmental term
// of its own. Fixed effects differ by trait: trait 0 intercept + covariate,
// trait 1 intercept + a 3-level factor (rank deficient), others intercept.
Fixture make_fixture(int T, arma::uword n, unsigned seed, bool two_terms = true) {
    Fixture f;
    kvtest::set_seed(seed);
    mtdense::Model& m = f.dense;
    m.T = T;
    m.n = n;
    const arma::mat M = kvtest::randn<arma::mat>(n, 2 * n);
    const arma::fmat G = arma::conv_to<arma::fmat>::from(M * M.t() / (2.0 * n) + 0.1 * arma::eye(n, n));
    DenXRM d;
    d.name = "GA";
    d.xrm = G;
    f.den.push_back(d);
    f.types.push_back('d');
    m.K.push_back(arma::conv_to<arma::mat>::from(G));
    if (two_terms) {
        SpaXRM s;
        s.name = "LT";
        s.xrm = mtdense::group_incidence(n, 5);
        f.spa.push_back(s);
        f.types.push_back('s');
        m.K.push_back(arma::conv_to<arma::mat>::from(arma::fmat(s.xrm)));
    }
    f.env.assign(T, {});
    m.env.assign(T, {});
    if (T > 1) {
        f.env[1].push_back(mtdense::group_incidence(n, 4));
        m.env[1].push_back(arma::conv_to<arma::mat>::from(arma::fmat(f.env[1][0])));
    }
    f.rel = mt_rel_terms(f.types, f.den, f.spa);
    f.L = mt_layout(T, n * T, f.env, static_cast<int>(f.types.size()));

    // Fixed effects.
    std::vector<arma::mat> blocks(T);
    for (int t = 0; t < T; ++t) {
        if (t == 0) {
            blocks[t] = arma::join_rows(arma::ones<arma::vec>(n), kvtest::randn<arma::vec>(n));
        } else if (t == 1) {
            blocks[t].zeros(n, 4);
            blocks[t].col(0).ones();
            for (arma::uword i = 0; i < n; ++i) blocks[t](i, 1 + i % 3) = 1;
        } else {
            blocks[t] = arma::ones<arma::mat>(n, 1);
        }
    }
    f.x_col_start.assign(1, 0);
    for (int t = 0; t < T; ++t) f.x_col_start.push_back(f.x_col_start.back() + static_cast<int>(blocks[t].n_cols));
    m.X.zeros(n * T, f.x_col_start.back());
    for (int t = 0; t < T; ++t)
        m.X.submat(t * n, f.x_col_start[t], t * n + n - 1, f.x_col_start[t + 1] - 1) = blocks[t];

    // y from the model with correlated genetic and residual terms.
    arma::vec y = m.X * kvtest::randn<arma::vec>(m.X.n_cols) * 3.0;
    arma::mat Gt = 0.5 * arma::ones<arma::mat>(T, T) + 0.7 * arma::eye(T, T);
    arma::mat Rt = 0.3 * arma::ones<arma::mat>(T, T) + 0.9 * arma::eye(T, T);
    for (int r = 0; r < m.R(); ++r) {
        const arma::mat Z = kvtest::randn<arma::mat>(n, T);
        const arma::mat U = arma::chol(m.K[r] + 1e-9 * arma::eye(n, n), "lower") * Z * arma::chol(Gt);
        y += arma::vectorise(U);
    }
    y += arma::vectorise(kvtest::randn<arma::mat>(n, T) * arma::chol(Rt));
    if (T > 1) y.subvec(n, 2 * n - 1) += arma::chol(m.env[1][0] + 1e-9 * arma::eye(n, n), "lower") * kvtest::randn<arma::vec>(n);
    m.y = y;
    return f;
}

// A parameter point: variances 0.8 (relationship), 0.5 (environmental),
// 1.1 (residual); covariances 0.3 and 0.2 per group.
arma::vec theta_of(const Fixture& f) {
    const MtLayout& L = f.L;
    arma::vec th(L.n_vc + L.n_covc);
    for (int t = 0; t < L.traits; ++t) {
        for (int k = 0; k < L.n_env[t]; ++k) th[L.vc_env(t, k)] = 0.5;
        for (int r = 0; r < L.R; ++r) th[L.vc_rel(t, r)] = 0.8 + 0.1 * r;
        th[L.vc_res(t)] = 1.1;
    }
    for (int g = 0; g <= L.R; ++g)
        for (int i = 0; i < L.traits; ++i)
            for (int j = i + 1; j < L.traits; ++j) th[L.n_vc + L.covc_at(g, i, j)] = 0.3 - 0.1 * g + 0.02 * (i + j);
    return th;
}

struct State {
    arma::vec vc, covc;
    arma::mat P;
    arma::vec Py, beta, beta_SE;
    double logL = 0;
};

template <typename T>
void split(const arma::vec& th, const MtLayout& L, arma::Col<T>& vc, arma::Col<T>& covc) {
    vc = arma::conv_to<arma::Col<T>>::from(th.head(L.n_vc));
    covc = arma::conv_to<arma::Col<T>>::from(th.tail(L.n_covc));
}

State project(const Fixture& f, const arma::vec& th) {
    State s;
    split(th, f.L, s.vc, s.covc);
    mt_build_V<double>(s.P, s.vc, s.covc, f.L, f.env, f.rel);
    s.logL = st_projection<double>(s.P, f.dense.X, f.dense.y, s.Py, s.beta, s.beta_SE);
    return s;
}

arma::vec joined(const arma::vec& a, const arma::vec& b) { return arma::join_cols(a, b); }

TEST(MtReml, ProjectionAndLogLikelihoodMatchTheDenseModel) {
    for (int T : {2, 3}) {
        const Fixture f = make_fixture(T, 24, 3 + T);
        const arma::vec th = theta_of(f);
        const State s = project(f, th);
        const mtdense::Reml d = mtdense::reml(f.dense, th);
        EXPECT_NEAR(s.logL, d.logL, 1e-8 * std::abs(d.logL)) << T << " traits";
        EXPECT_LT(arma::abs(s.P - d.P).max(), 1e-9) << T << " traits";
        EXPECT_LT(arma::abs(s.Py - d.P * f.dense.y).max(), 1e-9) << T << " traits";
        // The dense model's V summed over its derivatives is the same V.
        const std::vector<arma::mat> dV = mtdense::derivatives(f.dense);
        const mtdense::Reml e = mtdense::reml(f.dense, th, &dV);
        EXPECT_NEAR(e.logL, d.logL, 1e-10 * std::abs(d.logL)) << T << " traits";
        EXPECT_LT(arma::abs(e.P - d.P).max(), 1e-10) << T << " traits";
    }
}

// The score of every variance and covariance equals the finite-difference
// gradient of the dense log-likelihood; the AI matrix is
// 0.5 y'P dV_k P dV_l P y. With two relationship terms and different fixed
// effects per trait, a covariance trace taken from one triangle of the
// off-diagonal block of P would miss here.
TEST(MtReml, AiScoreIsTheGradientAndAiMatrixTheAverageInformation) {
    for (int T : {2, 3}) {
        const Fixture f = make_fixture(T, 24, 10 + T);
        const arma::vec th = theta_of(f);
        const State st = project(f, th);
        const arma::vec &vc = st.vc, &covc = st.covc;
        (void)vc;
        (void)covc;
        const MtInfo<double> s = mt_information<double>(st.P, st.Py, f.model());
        const arma::vec g = mtdense::gradient(f.dense, th);
        ASSERT_EQ(s.score.n_elem, th.n_elem);
        for (arma::uword k = 0; k < th.n_elem; ++k)
            EXPECT_NEAR(s.score[k], g[k], 1e-5 * std::max(1.0, std::abs(g[k]))) << T << " traits, parameter " << k;

        const std::vector<arma::mat> dV = mtdense::derivatives(f.dense);
        const mtdense::Reml d = mtdense::reml(f.dense, th);
        const arma::vec Py = d.P * f.dense.y;
        arma::mat AI(th.n_elem, th.n_elem);
        for (arma::uword k = 0; k < th.n_elem; ++k)
            for (arma::uword l = 0; l < th.n_elem; ++l)
                AI(k, l) = 0.5 * arma::as_scalar(Py.t() * dV[k] * d.P * dV[l] * Py);
        EXPECT_LT(arma::abs(s.ai - AI).max(), 1e-8 * arma::abs(AI).max()) << T << " traits";
    }
}

// The standard errors of the variances, of h2 and of r are the delta-method
// ones from the inverse AI matrix at the estimates.
TEST(MtReml, RatiosAndDeltaMethodStandardErrors) {
    const Fixture f = make_fixture(3, 40, 21, false);
    const arma::vec th = theta_of(f);
    const State st = project(f, th);
    const MtInfo<double> info = mt_information<double>(st.P, st.Py, f.model());
    const arma::mat C = arma::inv(info.ai);
    MtEstimates<double> s;
    s.vc_new = st.vc;
    s.covc_new = st.covc;
    mt_ratios<double>(s, C, f.L);
    const arma::vec got = th;

    const MtLayout& L = f.L;
    // Numerical gradients of the ratios, then g' C g.
    auto delta_se = [&](auto fn) {
        arma::vec grad(got.n_elem);
        for (arma::uword k = 0; k < got.n_elem; ++k) {
            arma::vec a = got, b = got;
            a[k] += 1e-6;
            b[k] -= 1e-6;
            grad[k] = (fn(a) - fn(b)) / 2e-6;
        }
        return std::sqrt(arma::as_scalar(grad.t() * C * grad));
    };
    for (int t = 0; t < L.traits; ++t) {
        for (int p = L.vc_start[t]; p <= L.vc_res(t); ++p) {
            auto h2 = [&](const arma::vec& x) { return x[p] / arma::accu(x.subvec(L.vc_start[t], L.vc_res(t))); };
            EXPECT_NEAR(s.vc_SE[p], std::sqrt(C(p, p)), 1e-12);
            EXPECT_NEAR(s.h2[p], h2(got), 1e-12);
            EXPECT_NEAR(s.h2_SE[p], delta_se(h2), 1e-6) << "variance " << p;
        }
    }
    for (int g = 0; g <= L.R; ++g)
        for (int i = 0; i < L.traits; ++i)
            for (int j = i + 1; j < L.traits; ++j) {
                const int c = L.covc_at(g, i, j);
                auto r = [&](const arma::vec& x) {
                    return x[L.n_vc + c] / std::sqrt(x[L.vc_group(i, g)] * x[L.vc_group(j, g)]);
                };
                EXPECT_NEAR(s.covc_SE[c], std::sqrt(C(L.n_vc + c, L.n_vc + c)), 1e-12);
                EXPECT_NEAR(s.r[c], r(got), 1e-12);
                EXPECT_NEAR(s.r_SE[c], delta_se(r), 1e-6) << "covariance " << c;
            }
}

// The blocks of the estimation are the environmental variances one by one
// and the between-trait matrices of the groups.
TEST(MtReml, BlocksAreTheEnvironmentalVariancesAndTheGroupMatrices) {
    const Fixture f = make_fixture(3, 12, 23);
    const MtLayout& L = f.L;
    const arma::vec th = theta_of(f);
    const std::vector<PsdBlock> blocks = mt_blocks(L, arma::vec{1.0, 2.0, 3.0});
    ASSERT_EQ(blocks.size(), 1u + static_cast<std::size_t>(L.R) + 1u);   // trait 1 has one environmental term
    EXPECT_EQ(blocks[0].pos(0, 0), static_cast<arma::uword>(L.vc_env(1, 0)));
    EXPECT_EQ(blocks[0].unit[0], 2.0);
    std::vector<int> seen(th.n_elem, 0);
    for (const PsdBlock& b : blocks)
        for (arma::uword i = 0; i < b.pos.n_rows; ++i)
            for (arma::uword j = i; j < b.pos.n_rows; ++j) ++seen[b.pos(i, j)];
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; })) << "each parameter once";
    for (int g = 0; g <= L.R; ++g) {
        const PsdBlock& b = blocks[1 + g];
        EXPECT_TRUE(arma::approx_equal(b.unit, arma::vec{1.0, 2.0, 3.0}, "absdiff", 0));
        EXPECT_TRUE(arma::approx_equal(psd_block_matrix(th, b),
                                       mtfx::group_matrix(L, th.head(L.n_vc), th.tail(L.n_covc), g), "absdiff", 0));
    }
}

TEST(MtReml, EmStepMatchesTheDenseUpdate) {
    for (int T : {2, 3}) {
        const Fixture f = make_fixture(T, 24, 30 + T);
        const arma::vec th = theta_of(f);
        const State st = project(f, th);
        const arma::vec &vc = st.vc, &covc = st.covc;
        const MtEmStep<double> s =
            mt_em_step<double>(vc, covc, mt_information<double>(st.P, st.Py, f.model()).score, f.L);
        ASSERT_TRUE(s.bend.bent.empty());
        const arma::vec expect = mtdense::em_step(f.dense, th);
        EXPECT_LT(arma::abs(joined(s.vc_new, s.covc_new) - expect).max(), 1e-9) << T << " traits";
    }
}

// The EM step keeps the log-likelihood rising, and a covariance can leave
// zero and change its sign.
TEST(MtReml, EmStepsRaiseTheLikelihoodAndMoveCovariancesThroughZero) {
    const Fixture f = make_fixture(2, 30, 44);
    arma::vec th = theta_of(f);
    th.tail(f.L.n_covc).zeros();
    double last = mtdense::reml(f.dense, th).logL;
    for (int it = 0; it < 8; ++it) {
        const State st = project(f, th);
        const MtEmStep<double> s =
            mt_em_step<double>(st.vc, st.covc, mt_information<double>(st.P, st.Py, f.model()).score, f.L);
        const arma::vec next = joined(s.vc_new, s.covc_new);
        if (it == 0) {
            EXPECT_TRUE(arma::all(s.covc_new != 0.0)) << s.covc_new.t();
        }
        const double l = mtdense::reml(f.dense, next).logL;
        EXPECT_GE(l, last - 1e-9) << "iteration " << it;
        last = l;
        th = next;
    }
}

// With every covariance at zero V is block diagonal, so the EM step of each
// variance is the single-trait EM step of its own trait.
TEST(MtReml, EmStepWithoutCovariancesIsTheSingleTraitStep) {
    const Fixture f = make_fixture(2, 24, 41);
    arma::vec th = theta_of(f);
    th.tail(f.L.n_covc).zeros();
    const State st = project(f, th);
    const arma::vec &vc = st.vc, &covc = st.covc;
    const MtEmStep<double> s =
        mt_em_step<double>(vc, covc, mt_information<double>(st.P, st.Py, f.model()).score, f.L);
    const arma::uword n = f.dense.n;
    for (int t = 0; t < 2; ++t) {
        const arma::mat Xt = f.dense.X.submat(t * n, f.x_col_start[t], t * n + n - 1, f.x_col_start[t + 1] - 1);
        const arma::vec yt = f.dense.y.subvec(t * n, t * n + n - 1);
        const std::vector<StTerm> terms = st_terms(f.env[t], f.types, f.den, f.spa);
        const arma::vec vt = vc.subvec(f.L.vc_start[t], f.L.vc_res(t));
        arma::mat P(n, n);
        arma::vec Py, b, se;
        st_build_V<double>(P, vt, terms);
        st_projection<double>(P, Xt, yt, Py, b, se);
        const arma::vec single = st_em_step<double>(vt, st_information<double>(P, Py, terms).score, n);
        EXPECT_LT(arma::abs(s.vc_new.subvec(f.L.vc_start[t], f.L.vc_res(t)) - single).max(), 1e-10) << t;
    }
}

// ---- bending ---------------------------------------------------------------

// Two or three traits, no environmental terms, one relationship term: group 0
// is the term, group 1 the residual.
MtLayout bend_layout(int T, int R = 1) {
    std::vector<std::vector<arma::sp_fmat>> env(T);
    return mt_layout(T, 4 * T, env, R);
}

void put(const MtLayout& L, arma::vec& vc, arma::vec& covc, int g, const arma::mat& S) {
    for (int i = 0; i < L.traits; ++i) {
        vc[L.vc_group(i, g)] = S(i, i);
        for (int j = i + 1; j < L.traits; ++j) covc[L.covc_at(g, i, j)] = S(i, j);
    }
}

arma::mat with_eigenvalues(const arma::vec& l, unsigned seed) {
    kvtest::set_seed(seed);
    arma::mat Q, Rq;
    arma::qr(Q, Rq, kvtest::randn<arma::mat>(l.n_elem, l.n_elem));
    return Q * arma::diagmat(l) * Q.t();
}

TEST(MtBending, ExamplesAndUntouchedGroups) {
    // Variances 1 and 1 with covariance 2: eigenvalues -1 and 3 become 0 and
    // 2, so the matrix becomes [[1, 1], [1, 1]].
    {
        const MtLayout L = bend_layout(2);
        arma::vec vc(L.n_vc, arma::fill::ones), covc(L.n_covc);
        covc = {2.0, 0.25};
        const arma::vec res_before = {vc[L.vc_group(0, 1)], vc[L.vc_group(1, 1)], covc[1]};
        const MtBendReport rep = covc_adj<double>(vc, covc, L);
        EXPECT_EQ(rep.bent, std::vector<int>{0});
        EXPECT_TRUE(rep.floored.empty());
        EXPECT_NEAR(vc[L.vc_group(0, 0)], 1.0, 1e-12);
        EXPECT_NEAR(vc[L.vc_group(1, 0)], 1.0, 1e-12);
        EXPECT_NEAR(covc[0], 1.0, 1e-12);
        // The residual group was positive definite: bit for bit unchanged.
        EXPECT_EQ(vc[L.vc_group(0, 1)], res_before[0]);
        EXPECT_EQ(vc[L.vc_group(1, 1)], res_before[1]);
        EXPECT_EQ(covc[1], res_before[2]);
    }
    // Eigenvalues (-2, -1, 6): s = -3, p = 1, W = 901; the negative ones
    // become 1/901 and 4/901, then all are scaled to the old trace 3.
    {
        const MtLayout L = bend_layout(3);
        arma::vec vc(L.n_vc), covc(L.n_covc);
        const arma::mat S = with_eigenvalues({-2, -1, 6}, 4);
        put(L, vc, covc, 0, S);
        put(L, vc, covc, 1, arma::eye(3, 3));
        covc_adj<double>(vc, covc, L);
        const arma::vec l = arma::eig_sym(mt_group_matrix(vc, covc, L, 0));
        const double m1 = (6 + 5.0 / 901) / 3;
        const arma::vec expect = arma::vec{1.0 / 901, 4.0 / 901, 6.0} / m1;
        EXPECT_LT(arma::abs(l - expect).max(), 1e-12);
        EXPECT_NEAR(arma::accu(l), 3.0, 1e-12);
    }
    // Positive semi-definite groups, one with an eigenvalue of exactly zero,
    // stay bit for bit; of three groups only the indefinite one changes.
    {
        const MtLayout L = bend_layout(2, 2);
        arma::vec vc(L.n_vc), covc(L.n_covc);
        put(L, vc, covc, 0, arma::mat{{1, 1}, {1, 1}});
        put(L, vc, covc, 1, arma::mat{{1, 3}, {3, 2}});
        put(L, vc, covc, 2, arma::mat{{2, 0.5}, {0.5, 1}});
        const arma::vec vc0 = vc, covc0 = covc;
        const MtBendReport rep = covc_adj<double>(vc, covc, L);
        EXPECT_EQ(rep.bent, std::vector<int>{1});
        for (int g : {0, 2}) {
            for (int t = 0; t < 2; ++t) EXPECT_EQ(vc[L.vc_group(t, g)], vc0[L.vc_group(t, g)]);
            EXPECT_EQ(covc[L.covc_at(g, 0, 1)], covc0[L.covc_at(g, 0, 1)]);
        }
        const arma::vec l = arma::eig_sym(mt_group_matrix(vc, covc, L, 1));
        EXPECT_GT(l.min(), -1e-12);
        EXPECT_NEAR(arma::accu(l), 3.0, 1e-12);
    }
}

// When the mean eigenvalue before or after the replacement is not positive,
// the trace can not be kept by scaling: the bent eigenvalues are floored at
// a small positive value instead, and the group is reported.
TEST(MtBending, NonPositiveMeanFloorsInsteadOfRescaling) {
    const double floor = std::sqrt(std::numeric_limits<double>::epsilon());   // times the largest |eigenvalue|
    struct Case {
        const char* name;
        arma::vec eig, expect;   // expected eigenvalues in units of the largest |eigenvalue|
    };
    const std::vector<Case> cases = {
        {"-1 and 0: the mean after the replacement is zero", {-1, 0}, {floor, floor}},
        {"-1 and 1: the mean before is zero", {-1, 1}, {floor, 1}},
        {"-3 and 1: the mean before is negative", {-3, 1}, {floor, 1.0 / 3}},
        {"-2, -1, 0.5: bent values kept, not rescaled", {-2, -1, 0.5}, {1.0 / 901 / 2, 4.0 / 901 / 2, 0.25}},
    };
    for (const Case& c : cases) {
        const int T = static_cast<int>(c.eig.n_elem);
        const MtLayout L = bend_layout(T);
        arma::vec vc(L.n_vc), covc(L.n_covc);
        put(L, vc, covc, 0, with_eigenvalues(c.eig, 9));
        put(L, vc, covc, 1, arma::eye(T, T));
        const MtBendReport rep = covc_adj<double>(vc, covc, L);
        EXPECT_EQ(rep.floored, std::vector<int>{0}) << c.name;
        ASSERT_TRUE(vc.is_finite() && covc.is_finite()) << c.name;
        const double big = arma::abs(c.eig).max();
        const arma::vec l = arma::eig_sym(mt_group_matrix(vc, covc, L, 0)) / big;
        EXPECT_LT(arma::abs(l - c.expect).max(), 1e-12) << c.name;
        EXPECT_GT(l.min(), 0.0) << c.name;
    }
}

// ---- starting values, helpers ------------------------------------------------

TEST(MtStart, DefaultsFromSampleVariancesAndCovariances) {
    const Fixture f = make_fixture(3, 20, 50);
    const MtLayout& L = f.L;
    arma::vec vc, covc;
    mt_default_start<double>(f.dense.y, L, {"a", "b", "c"}, vc, covc);
    const arma::uword n = f.dense.n;
    for (int t = 0; t < 3; ++t) {
        const arma::vec yt = f.dense.y.subvec(t * n, t * n + n - 1);
        double m = 0;
        for (double v : yt) m += v;
        m /= n;
        double ss = 0;
        for (double v : yt) ss += (v - m) * (v - m);
        const int comps = L.n_env[t] + L.R + 1;
        for (int k = 0; k < comps; ++k) EXPECT_NEAR(vc[L.vc_start[t] + k], ss / (n - 1) / comps, 1e-10);
    }
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) {
            const arma::vec a = f.dense.y.subvec(i * n, i * n + n - 1), b = f.dense.y.subvec(j * n, j * n + n - 1);
            const double c = arma::dot(a - arma::mean(a), b - arma::mean(b)) / (n - 1);
            for (int g = 0; g <= L.R; ++g) EXPECT_NEAR(covc[L.covc_at(g, i, j)], c / (L.R + 1), 1e-10);
        }
}

TEST(MtStartDeathTest, BadInputEndsWithOneErrorRecord) {
    const Fixture f = make_fixture(2, 12, 51);
    arma::vec y = f.dense.y;
    y.subvec(12, 23).fill(4.0);   // trait 1 constant
    arma::vec vc, covc;
    EXPECT_EXIT(mt_default_start<double>(y, f.L, {"a", "b"}, vc, covc), ::testing::ExitedWithCode(1),
                kvtest::error_pattern("the records of trait [b] do not vary"));
    arma::vec bad(f.L.n_vc, arma::fill::ones), cv(f.L.n_covc, arma::fill::zeros);
    bad[2] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EXIT(mt_require_finite<double>(bad, cv, "iteration 3"), ::testing::ExitedWithCode(1),
                kvtest::error_pattern("the (co)variance components are not finite after iteration 3"));
    cv[0] = std::numeric_limits<double>::infinity();
    EXPECT_EXIT(mt_require_finite<double>(arma::vec(f.L.n_vc, arma::fill::ones), cv, "x"),
                ::testing::ExitedWithCode(1), "not finite");
    // Trait 1's factor with one level per record leaves no degree of freedom.
    arma::mat X = f.dense.X;
    const std::vector<int> xs = {0, 2, 2 + 12};
    X.resize(24, 14);
    X.cols(2, 13).zeros();
    for (arma::uword i = 0; i < 12; ++i) X(12 + i, 2 + i) = 1;
    EXPECT_EXIT(mt_require_residual_df<double>(X, xs, f.L), ::testing::ExitedWithCode(1),
                kvtest::error_pattern("no residual degrees of freedom: 12 records for 12 independent"));
}

// ---- precision and threads ---------------------------------------------------

TEST(MtReml, FloatFollowsDoubleAndThreadsDoNotChangeTheStep) {
    const Fixture f = make_fixture(3, 30, 60);
    const arma::vec th = theta_of(f);
    const State st = project(f, th);
    const arma::vec &vc = st.vc, &covc = st.covc;
    const MtInfo<double> s = mt_information<double>(st.P, st.Py, f.model());

    arma::fvec vcf, covcf;
    split(th, f.L, vcf, covcf);
    arma::fmat Pf;
    arma::fvec Pyf, bf, sef;
    mt_build_V<float>(Pf, vcf, covcf, f.L, f.env, f.rel);
    const float lf = st_projection<float>(Pf, arma::conv_to<arma::fmat>::from(f.dense.X),
                                          arma::conv_to<arma::fvec>::from(f.dense.y), Pyf, bf, sef);
    EXPECT_NEAR(lf, st.logL, 1e-4 * std::abs(st.logL));
    const MtInfo<float> sf = mt_information<float>(Pf, Pyf, f.model());
    const arma::vec a = arma::solve(s.ai, s.score);
    const arma::vec b = arma::conv_to<arma::vec>::from(arma::fvec(arma::solve(sf.ai, sf.score)));
    EXPECT_LT(arma::abs(a - b).max(), 1e-3 * arma::abs(th).max());
    const MtEmStep<float> ef = mt_em_step<float>(vcf, covcf, sf.score, f.L);
    const MtEmStep<double> ed = mt_em_step<double>(vc, covc, s.score, f.L);
    EXPECT_LT(arma::abs(arma::conv_to<arma::vec>::from(ef.vc_new) - ed.vc_new).max(), 1e-3 * arma::abs(ed.vc_new).max());

    const int old = omp_get_max_threads();
    std::vector<arma::vec> runs;
    for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        const State s2 = project(f, th);
        const MtInfo<double> a2 = mt_information<double>(s2.P, s2.Py, f.model());
        runs.push_back(arma::join_cols(arma::join_cols(a2.score, arma::vectorise(a2.ai)), arma::vec{s2.logL}));
    }
    omp_set_num_threads(old);
    EXPECT_LT(arma::abs(runs[0] - runs[1]).max(), 1e-10 * arma::abs(runs[0]).max());
}

}  // namespace
