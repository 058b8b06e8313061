// The iterations of an estimation on synthetic log-likelihoods with known
// maxima (the callbacks stand in for V, P and the steps), and the starting
// values that need bending.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <armadillo>

#include "single/reml_search.h"
#include "single/st_reml.h"

namespace {

// A log-likelihood f with its exact gradient, and an "information" that the
// steps use (exact or not).
struct Synthetic {
    std::function<double(const arma::vec&)> f;
    std::function<arma::vec(const arma::vec&)> grad;
    std::function<arma::mat(const arma::vec&)> info;
    std::vector<double> evaluated;   // f of every point evaluated
    std::string log;
};

RemlResult<double> search(Synthetic& s, const arma::vec& start, const std::vector<std::string>& schedule,
                          const std::vector<PsdBlock>& blocks, arma::vec& Py, double tol = 1e-8) {
    arma::vec at = start, beta, beta_SE;
    double logL = 0;
    RemlCallbacks<double> cb;
    cb.evaluate = [&](const arma::vec& th, double& l) {
        at = th;
        l = logL = s.f(th);
        Py = th;   // stands for what the effects need of the point
        s.evaluated.push_back(l);
        return std::isfinite(l);
    };
    cb.information = [&](arma::vec& score, arma::mat& ai) {
        score = s.grad(at);
        ai = s.info(at);
    };
    cb.em_step = [&](const arma::vec& th, const arma::vec& score) { return arma::vec(th + 0.1 * score); };
    cb.record = [&](const std::string& entry, std::size_t k, double l, const arma::vec& next) {
        s.log += "[" + entry + "] " + std::to_string(k) + " " + std::to_string(l) + "\n";
        (void)next;
    };
    return reml_search<double>(start, schedule, blocks, tol, cb, RemlEffects<double>{Py, beta, beta_SE, logL});
}

std::vector<std::string> ai(int n) { return std::vector<std::string>(n, "AI"); }

// A concave quadratic whose unconstrained maximum has a negative component:
// the constrained maximum (found by enumeration in the psd_step test, here
// known: the others at the maximum of the quadratic with it held at zero) is
// reached within a few steps (from afar a variance loses at most nine tenths
// of its value in one step) and is reported as converged on the edge.
TEST(RemlSearch, QuadraticWithItsMaximumOnTheEdgeConverges) {
    const arma::mat H{{2.0, 0.5, 0.0}, {0.5, 1.0, 0.2}, {0.0, 0.2, 3.0}};
    const arma::vec c{-0.5, 2.0, 1.0};
    Synthetic s;
    s.f = [&](const arma::vec& x) { return -0.5 * arma::dot(x - c, H * (x - c)); };
    s.grad = [&](const arma::vec& x) { return arma::vec(-H * (x - c)); };
    s.info = [&](const arma::vec&) { return H; };
    arma::vec Py;
    const RemlResult<double> r = search(s, arma::vec{1.0, 1.0, 1.0}, ai(20), st_blocks(3, 1.0), Py);
    // With x0 = 0 the others solve H_FF x_F = H_FF c_F + H_F0 c_0.
    const arma::mat HF = H.submat(1, 1, 2, 2);
    const arma::vec xF = c.tail(2) + arma::solve(HF, arma::vec(H.submat(1, 0, 2, 0) * c[0]));
    EXPECT_TRUE(r.converged) << s.log;
    EXPECT_EQ(r.theta[0], 0.0);
    EXPECT_LT(arma::abs(r.theta.tail(2) - xF).max(), 1e-6);
    EXPECT_EQ(r.ranks, (std::vector<int>{0, 1, 1}));
    EXPECT_LE(s.evaluated.size(), 8u) << s.log;
    EXPECT_EQ(r.refused, 0);
}

// Steps from an information four times too small overshoot: points whose
// log-likelihood falls are refused, shorter steps follow, the values of the
// accepted points never fall, the reported point is the best one evaluated
// and what the effects need is that point's.
TEST(RemlSearch, FallingPointsAreRefusedAndTheBestIsReported) {
    Synthetic s;
    // f(v) = -n/2 (log v + S/v) for two independent variances, maxima at S.
    const arma::vec S{2.0, 0.5};
    const double n = 50;
    s.f = [&](const arma::vec& v) {
        if (arma::any(v <= 0)) return -arma::datum::inf;
        return -0.5 * n * arma::accu(arma::log(v) + S / v);
    };
    s.grad = [&](const arma::vec& v) { return arma::vec(-0.5 * n * (1 / v - S / (v % v))); };
    s.info = [&](const arma::vec& v) { return arma::mat(arma::diagmat(0.25 * 0.5 * n / (v % v))); };
    arma::vec Py;
    // From above the maxima the steps overshoot, below them but not below zero.
    const RemlResult<double> r = search(s, arma::vec{2.2, 0.6}, ai(40), st_blocks(2, 1.0), Py);
    EXPECT_GT(r.refused, 0) << s.log;
    EXPECT_TRUE(r.converged) << s.log;
    EXPECT_LT(arma::abs(r.theta - S).max(), 1e-3) << r.theta.t();
    double best = -arma::datum::inf;
    for (double l : s.evaluated) best = std::max(best, l);
    // (Converged, the estimates are the best point plus a last step below
    // the tolerance.)
    EXPECT_GE(s.f(r.theta), best - 1e-6);
    // The effects' values are those of an evaluated point near the estimates.
    EXPECT_LT(arma::abs(Py - r.theta).max(), 1e-3);
}

// A schedule that runs out: not converged, and still never worse than the
// best point evaluated; an EM schedule ends with the closing AI step.
TEST(RemlSearch, ScheduleThatRunsOutReportsTheBestPoint) {
    const arma::mat H{{4.0, 1.0}, {1.0, 2.0}};
    const arma::vec c{1.0, 3.0};
    Synthetic s;
    s.f = [&](const arma::vec& x) { return -0.5 * arma::dot(x - c, H * (x - c)); };
    s.grad = [&](const arma::vec& x) { return arma::vec(-H * (x - c)); };
    s.info = [&](const arma::vec&) { return H; };
    arma::vec Py;
    const RemlResult<double> em = search(s, arma::vec{0.2, 0.2}, std::vector<std::string>(3, "EM"), st_blocks(2, 1.0), Py);
    EXPECT_FALSE(em.converged);
    // Three small EM steps, then the Newton step from the best of them.
    EXPECT_LT(arma::abs(em.theta - c).max(), 1e-8) << em.theta.t();
}

TEST(RemlSearch, ChangeMeasureIsTheRelativeSquaredStep) {
    EXPECT_NEAR(reml_change<double>(arma::vec{1, 2, 0.5}, arma::vec{1.5, 2, 0.0}), (0.25 + 0.25) / (2.25 + 4),
                1e-15);
}

// Starting values: a block whose correlation matrix is singular or
// indefinite gets its covariances shrunk, the variances kept, until the
// smallest eigenvalue of the correlation matrix is REML_START_MIN_EIG;
// other blocks stay bit for bit.
TEST(RemlSearch, StartsThatNeedBendingBecomeWellConditioned) {
    PsdBlock two;
    two.pos = arma::umat{{0, 2}, {2, 1}};
    two.unit = arma::vec{1.0, 1.0};
    PsdBlock other;
    other.pos = arma::umat{{3, 5}, {5, 4}};
    other.unit = arma::vec{1.0, 1.0};
    const std::vector<PsdBlock> blocks = {two, other};
    struct Case {
        const char* name;
        double v1, v2, cov;
        bool bent;
    };
    for (const Case& c : {Case{"singular", 4.0, 1.0, 2.0, true}, Case{"indefinite", 4.0, 1.0, 3.0, true},
                          Case{"well inside", 4.0, 1.0, 1.0, false}, Case{"near singular", 9.0, 0.01, 0.29999, true}}) {
        arma::vec th{c.v1, c.v2, c.cov, 2.0, 3.0, 0.5};
        const arma::vec before = th;
        const std::vector<int> changed = reml_condition_start<double>(th, blocks);
        EXPECT_EQ(changed, c.bent ? std::vector<int>{0} : std::vector<int>{}) << c.name;
        EXPECT_EQ(th[0], c.v1) << c.name;
        EXPECT_EQ(th[1], c.v2) << c.name;
        EXPECT_TRUE(arma::approx_equal(th.tail(3), before.tail(3), "absdiff", 0)) << c.name;
        const double r = th[2] / std::sqrt(th[0] * th[1]);
        if (c.bent) {
            EXPECT_NEAR(1 - std::abs(r), REML_START_MIN_EIG, 1e-12) << c.name;
        } else {
            EXPECT_EQ(th[2], c.cov) << c.name;
        }
    }
}

}  // namespace
