// The single-trait estimation mathematics against dense computations written
// here from the textbook formulas (explicit inverses, traces of products,
// finite differences of the REML log-likelihood).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <armadillo>

#include "single/st_reml.h"
#include "test_random.h"

namespace {

// A small mixed model: intercept + a 3-level factor (rank deficient X) + a
// covariate; a dense genomic-like term, a sparse group term.
struct Problem {
    arma::uword n = 0;
    arma::mat X;
    arma::vec y;
    arma::fmat G;        // dense term
    arma::sp_fmat Z;     // sparse term (group incidence product)
    // Sparse terms placed ahead of the coded terms; left empty when make_problem runs without the
    // sparse term.
    std::vector<arma::sp_fmat> rand;
    std::vector<DenXRM> den;
    std::vector<SpaXRM> spa;
    // One code per coded term, 'd' taking the next entry of den and 's' the next of spa.
    std::vector<char> types;
    std::vector<StTerm> terms;
};

// The intercept column equals the sum of the three level indicators, so X has five columns and
// rank 4.
Problem make_problem(arma::uword n, unsigned seed, bool with_sparse = true) {
    Problem p;
    p.n = n;
    kvtest::set_seed(seed);
    p.X.zeros(n, 5);
    p.X.col(0).ones();
    for (arma::uword i = 0; i < n; ++i) p.X(i, 1 + i % 3) = 1;
    p.X.col(4) = kvtest::randn<arma::vec>(n);
    arma::mat M = kvtest::randn<arma::mat>(n, 3 * n);
    // The 0.05 ridge keeps G positive definite whatever M is drawn.
    arma::mat Gd = M * M.t() / (3.0 * n) + 0.05 * arma::eye(n, n);
    p.G = arma::conv_to<arma::fmat>::from(Gd);
    arma::mat Zd(n, n, arma::fill::zeros);
    for (arma::uword i = 0; i < n; ++i)
        for (arma::uword j = 0; j < n; ++j)
            if ((i % 4) == (j % 4)) Zd(i, j) = 1;
    p.Z = arma::sp_fmat(arma::conv_to<arma::fmat>::from(Zd));
    // y from the model with s2 = (0.8 group, 1.5 genetic, 1.0 residual).
    arma::vec u_g = arma::chol(Gd + 1e-9 * arma::eye(n, n), "lower") * kvtest::randn<arma::vec>(n) * std::sqrt(1.5);
    arma::vec grp = kvtest::randn<arma::vec>(4) * std::sqrt(0.8);
    p.y = p.X * arma::vec{10, 1, -1, 0.5, 2} + u_g + kvtest::randn<arma::vec>(n);
    for (arma::uword i = 0; i < n; ++i) p.y[i] += grp[i % 4];
    if (with_sparse) p.rand.push_back(p.Z);
    DenXRM d;
    d.name = "GA";
    d.xrm = p.G;
    p.den.push_back(d);
    p.types = {'d'};
    // With the sparse term the components are [group, genetic, residual]; without it, [genetic,
    // residual].
    p.terms = st_terms(p.rand, p.types, p.den, p.spa);
    return p;
}

// One dense double matrix per term in term order, taken from whichever of den and sp the term
// points to.
std::vector<arma::mat> dense_Ks(const Problem& p) {
    std::vector<arma::mat> K;
    for (const auto& t : p.terms)
        K.push_back(t.den ? arma::conv_to<arma::mat>::from(*t.den) : arma::mat(arma::conv_to<arma::mat>::from(arma::fmat(*t.sp))));
    return K;
}

// V = Σ vc_k K_k + vc.back() I, with the residual variance always the last component.
arma::mat dense_V(const Problem& p, const arma::vec& vc) {
    const auto K = dense_Ks(p);
    arma::mat V = vc.back() * arma::eye(p.n, p.n);
    for (std::size_t k = 0; k < K.size(); ++k) V += vc[k] * K[k];
    return V;
}

// Independent REML quantities: P by explicit inverses; log det of X'V^-1X
// over its non-zero eigenvalues (X is rank deficient).
struct Dense {
    arma::mat P;
    arma::vec beta;
    double logL = 0;
};
// REML log-likelihood up to a constant: −½(log|V| + log|X'V⁻¹X| + y'Py), with P = V⁻¹ − V⁻¹X C⁺
// X'V⁻¹.
Dense dense_reml(const Problem& p, const arma::vec& vc) {
    Dense d;
    const arma::mat V = dense_V(p, vc);
    const arma::mat Vi = arma::inv_sympd(V);
    const arma::mat C = p.X.t() * Vi * p.X;
    arma::vec ev = arma::eig_sym(C);
    double ldC = 0;
    // The relative cut at 1e-10 of the largest eigenvalue drops the one null direction of C that
    // the rank-4 X leaves, so the log determinant stays finite.
    for (double e : ev)
        if (e > ev.max() * 1e-10) ldC += std::log(e);
    const arma::mat Ci = arma::pinv(C);
    d.P = Vi - Vi * p.X * Ci * p.X.t() * Vi;
    // Minimum-norm solution through the pseudo-inverse, so only X·beta can be compared with
    // another solver's beta.
    d.beta = Ci * p.X.t() * Vi * p.y;
    double ldV, sign;
    arma::log_det(ldV, sign, V);
    d.logL = -0.5 * (ldV + ldC + arma::as_scalar(p.y.t() * d.P * p.y));
    return d;
}

TEST(SingleReml, ProjectionMatchesDenseComputation) {
    for (bool with_sparse : {false, true}) {
        Problem p = make_problem(40, 11, with_sparse);
        arma::vec vc = with_sparse ? arma::vec{0.7, 1.3, 0.9} : arma::vec{1.3, 0.9};
        arma::mat P(p.n, p.n);
        // st_build_V fills P with V (checked next), and st_projection then overwrites the same
        // matrix with P, so the two calls must come in this order.
        st_build_V<double>(P, vc, p.terms);
        EXPECT_LT(arma::abs(P - dense_V(p, vc)).max(), 1e-6);
        arma::vec Py, beta, beta_SE;
        const double logL = st_projection<double>(P, p.X, p.y, Py, beta, beta_SE);
        const Dense d = dense_reml(p, vc);
        EXPECT_NEAR(logL, d.logL, 1e-7 * std::abs(d.logL));
        EXPECT_LT(arma::abs(P - d.P).max(), 1e-8);
        EXPECT_LT(arma::abs(Py - d.P * p.y).max(), 1e-8);
        // Estimable functions of beta agree (beta itself is minimum-norm).
        EXPECT_LT(arma::abs(p.X * beta - p.X * d.beta).max(), 1e-7);
        EXPECT_EQ(beta_SE.n_elem, 5u);

        // The solution without P gives the same beta and Py.
        arma::vec Py2, b2, se2;
        StSolveOptions opt;
        // The route without an explicit P must agree with it; the conjugate-gradient variant is
        // only checked to 1e-6, since it stops at the tolerance set just before.
        st_solve_given<double>(p.X, p.y, vc, p.terms, opt, Py2, b2, se2);
        EXPECT_LT(arma::abs(Py2 - Py).max(), 1e-8);
        EXPECT_LT(arma::abs(b2 - beta).max(), 1e-7);
        EXPECT_LT(arma::abs(se2 - beta_SE).max(), 1e-7);
        opt.pcg = true;
        opt.tol = 1e-10;
        st_solve_given<double>(p.X, p.y, vc, p.terms, opt, Py2, b2, se2);
        EXPECT_LT(arma::abs(Py2 - Py).max(), 1e-6);
    }
}

TEST(SingleReml, AiScoreIsTheGradientAndAiMatrixTheAverageInformation) {
    Problem p = make_problem(36, 5);
    const arma::vec vc{0.6, 1.2, 1.1};
    arma::mat P(p.n, p.n);
    st_build_V<double>(P, vc, p.terms);
    arma::vec Py, beta, se;
    st_projection<double>(P, p.X, p.y, Py, beta, se);
    const StInfo<double> s = st_information<double>(P, Py, p.terms);
    // Score against central differences of the independent log-likelihood.
    for (arma::uword k = 0; k < 3; ++k) {
        // A central difference has O(h²) error, far below the 1e-5 relative tolerance at h = 1e-5.
        const double h = 1e-5;
        arma::vec a = vc, b = vc;
        a[k] += h;
        b[k] -= h;
        const double g = (dense_reml(p, a).logL - dense_reml(p, b).logL) / (2 * h);
        EXPECT_NEAR(s.score[k], g, 1e-5 * std::max(1.0, std::abs(g))) << "component " << k;
    }
    // AI matrix 0.5 y'P K_k P K_l P y, dense.
    const auto K = dense_Ks(p);
    std::vector<arma::mat> Kall = K;
    // The residual term's matrix is the identity, appended last to match the order of vc.
    Kall.push_back(arma::eye(p.n, p.n));
    const Dense d = dense_reml(p, vc);
    arma::mat AI(3, 3);
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l)
            AI(k, l) = 0.5 * arma::as_scalar(p.y.t() * d.P * Kall[k] * d.P * Kall[l] * d.P * p.y);
    EXPECT_LT(arma::abs(s.ai - AI).max(), 1e-8 * arma::abs(AI).max());
    // SE and heritability with its delta-method SE, at these components and
    // at components with one of them held at zero (h2 0, a finite SE).
    const arma::mat AIinv = arma::inv(AI);
    // The second vector holds the first component at zero, so its h2 is exactly zero while its
    // delta-method SE must still be finite.
    for (const arma::vec& v : {vc, arma::vec{0.0, 1.2, 1.1}}) {
        arma::vec vse, h2, h2se;
        st_ratios<double>(v, AIinv, vse, h2, h2se);
        const double S = arma::accu(v);
        for (arma::uword k = 0; k < 3; ++k) {
            EXPECT_NEAR(vse[k], std::sqrt(AIinv(k, k)), 1e-12);
            EXPECT_NEAR(h2[k], v[k] / S, 1e-12);
            // Gradient of v_k/S: −v_k/S² in every entry, plus 1/S at entry k; for k = 0 at v = (0,
            // 1.2, 1.1), S = 2.3, it is (1/2.3, 0, 0).
            arma::vec grad = -v[k] / (S * S) * arma::ones<arma::vec>(3);
            grad[k] += 1.0 / S;
            const double var = arma::as_scalar(grad.t() * AIinv * grad);
            ASSERT_TRUE(std::isfinite(h2se[k])) << "component " << k;
            // The clamp at zero keeps a variance pushed slightly negative by rounding from
            // producing a NaN square root.
            EXPECT_NEAR(h2se[k], std::sqrt(std::max(var, 0.0)), 1e-9) << "component " << k;
        }
    }
}

TEST(SingleReml, EmStepMatchesTheDenseUpdate) {
    Problem p = make_problem(30, 8);
    const arma::vec vc{0.5, 2.0, 0.7};
    arma::mat P(p.n, p.n);
    st_build_V<double>(P, vc, p.terms);
    arma::vec Py, beta, se;
    st_projection<double>(P, p.X, p.y, Py, beta, se);
    const arma::vec got = st_em_step<double>(vc, st_information<double>(P, Py, p.terms).score, p.n);
    auto K = dense_Ks(p);
    K.push_back(arma::eye(p.n, p.n));
    const Dense d = dense_reml(p, vc);
    for (arma::uword k = 0; k < 3; ++k) {
        const double t = arma::trace(d.P * K[k]);
        const double q = arma::as_scalar(p.y.t() * d.P * K[k] * d.P * p.y);
        // The score is ½(q − t), so this is v + 2v²·score/n, and the v² factor keeps a zero
        // component at zero.
        EXPECT_NEAR(got[k], vc[k] + vc[k] * vc[k] * (q - t) / p.n, 1e-8) << k;
    }
    // The worked case: n = 10, v = 2, t = 3, q = 4 gives 2.4; a zero
    // component stays exactly zero.
    EXPECT_NEAR(st_em_step<double>(arma::vec{2.0}, arma::vec{0.5 * (4.0 - 3.0)}, 10)[0], 2.4, 1e-15);
    const arma::vec z{0.0, 2.0, 0.7};
    st_build_V<double>(P, z, p.terms);
    st_projection<double>(P, p.X, p.y, Py, beta, se);
    EXPECT_EQ(st_em_step<double>(z, st_information<double>(P, Py, p.terms).score, p.n)[0], 0.0);
}

TEST(SingleReml, FloatPrecisionFollowsDouble) {
    Problem p = make_problem(30, 9);
    const arma::vec vc{0.6, 1.2, 1.1};
    arma::mat P(p.n, p.n);
    arma::vec Py, beta, se;
    st_build_V<double>(P, vc, p.terms);
    const double l = st_projection<double>(P, p.X, p.y, Py, beta, se);
    const StInfo<double> s = st_information<double>(P, Py, p.terms);

    const arma::fmat Xf = arma::conv_to<arma::fmat>::from(p.X);
    const arma::fvec yf = arma::conv_to<arma::fvec>::from(p.y);
    const arma::fvec vcf = arma::conv_to<arma::fvec>::from(vc);
    arma::fmat Pf(p.n, p.n);
    arma::fvec Pyf, bf, sef;
    // Both precisions build V from the same float term matrices; only the components, X and y are
    // converted.
    st_build_V<float>(Pf, vcf, p.terms);
    const float lf = st_projection<float>(Pf, Xf, yf, Pyf, bf, sef);
    const StInfo<float> sf = st_information<float>(Pf, Pyf, p.terms);
    EXPECT_NEAR(lf, l, 1e-3 * std::abs(l));
    const arma::vec step = arma::solve(s.ai, s.score);
    // Precision is judged by the AI step, solve(AI, score), rather than by the raw matrices, whose
    // entries differ in scale.
    const arma::vec stepf = arma::conv_to<arma::vec>::from(arma::fvec(arma::solve(sf.ai, sf.score)));
    EXPECT_LT(arma::abs(stepf - step).max(), 2e-2);
}

// Sparse terms from rand come first, then the coded terms in the order of their codes, each code
// taking the next unused dense or sparse matrix.
TEST(SingleReml, TermWalkFollowsTheCodesAndRejectsOthers) {
    std::vector<arma::sp_fmat> rand(1, arma::sp_fmat(2, 2));
    std::vector<DenXRM> den(2);
    std::vector<SpaXRM> spa(1);
    den[0].name = "d0";
    den[1].name = "d1";
    spa[0].name = "s0";
    const std::vector<char> types{'d', 's', 'd'};
    const auto t = st_terms(rand, types, den, spa);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].sp, &rand[0]);
    EXPECT_EQ(t[1].den, &den[0].xrm);
    EXPECT_EQ(t[2].sp, &spa[0].xrm);
    EXPECT_EQ(t[3].den, &den[1].xrm);
    const auto names = st_term_names({"herd"}, types, den, spa);
    EXPECT_EQ(names, (std::vector<std::string>{"herd", "d0", "s0", "d1"}));
    EXPECT_EXIT(st_terms(rand, {'d', 'x'}, den, spa), ::testing::ExitedWithCode(1), "unknow type of xrm.");
    // A third 'd' with only two dense matrices fails with the same message as an unknown code.
    EXPECT_EXIT(st_terms(rand, {'d', 'd', 'd'}, den, spa), ::testing::ExitedWithCode(1), "unknow type of xrm.");
}

TEST(SingleReml, LinearModelUsesTheRankOfX) {
    Problem p = make_problem(25, 2);
    const StLm<double> lm = st_linear_model<double>(p.X, p.y);
    EXPECT_EQ(lm.rank, 4);   // intercept + 3 levels is one column too many
    // Independent: least squares on a full-rank reparameterisation.
    const arma::mat Xr = p.X.cols(arma::uvec{0, 1, 2, 4});
    const arma::vec b = arma::solve(Xr, p.y);
    const arma::vec e = p.y - Xr * b;
    // The residual variance divides by n − rank(X), here 25 − 4.
    const double ve = arma::dot(e, e) / (p.n - 4.0);
    EXPECT_NEAR(lm.ve, ve, 1e-10);
    EXPECT_LT(arma::abs(lm.resid - e).max(), 1e-9);
    EXPECT_LT(arma::abs(p.X * lm.beta - Xr * b).max(), 1e-9);
    // The log-likelihood is the mixed-model one at V = ve I (same X).
    Problem q = p;
    q.rand.clear();
    q.den.clear();
    q.types.clear();
    q.terms.clear();
    // With no terms left, vc holds only the residual variance, so V = ve I.
    EXPECT_NEAR(lm.LogL, dense_reml(q, arma::vec{ve}).logL, 1e-8 * std::abs(lm.LogL));
    // Too few records for the columns: an error, not a division by zero.
    arma::mat X2 = p.X.rows(0, 3);
    arma::vec y2 = p.y.subvec(0, 3);
    EXPECT_EXIT(st_linear_model<double>(X2, y2), ::testing::ExitedWithCode(1), "no residual degrees of freedom");
}

}  // namespace

namespace {

TEST(SingleReml, AiMatrixOfUnidentifiableComponentsIsFlaggedSingular) {
    // The same matrix twice: only the sum of the two components is identified.
    Problem p = make_problem(30, 12, false);
    DenXRM twin;
    twin.name = "twin";
    twin.xrm = p.G;
    p.den.push_back(twin);
    p.types = {'d', 'd'};
    // The terms are rebuilt because they point into den, which has just grown.
    p.terms = st_terms(p.rand, p.types, p.den, p.spa);
    const arma::vec vc{0.7, 0.8, 1.0};
    arma::mat P(p.n, p.n);
    arma::vec Py, beta, se;
    st_build_V<double>(P, vc, p.terms);
    st_projection<double>(P, p.X, p.y, Py, beta, se);
    const StInfo<double> s = st_information<double>(P, Py, p.terms);
    // With the same K twice, rows 0 and 1 of the AI matrix are equal, so its reciprocal condition
    // number is zero up to rounding.
    EXPECT_LT(std::abs(ai_rcond<double>(s.ai)), 1e-12);

    // Same seed with a single G: two identifiable components, and the AI matrix must stay well
    // away from singular.
    Problem q = make_problem(30, 12, false);
    const arma::vec v2{1.5, 1.0};
    arma::mat P2(q.n, q.n);
    st_build_V<double>(P2, v2, q.terms);
    st_projection<double>(P2, q.X, q.y, Py, beta, se);
    EXPECT_GT(ai_rcond<double>(st_information<double>(P2, Py, q.terms).ai), 1e-6);
}

}  // namespace
