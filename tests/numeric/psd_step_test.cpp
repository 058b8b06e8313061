// The Newton step kept inside positive semi-definite cones, against
// independent answers: the plain Newton step where it stays inside; the
// enumeration of active sets for non-negative variances; the optimality
// conditions of the semi-definite problem for a matrix block.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <armadillo>

#include "numeric/psd_step.h"
#include "test_random.h"

namespace {

arma::mat random_spd(arma::uword n, double ridge) {
    const arma::mat M = kvtest::randn<arma::mat>(n, n + 2);
    return M * M.t() + ridge * arma::eye(n, n);
}

std::vector<PsdBlock> scalar_blocks(arma::uword n) {
    std::vector<PsdBlock> b(n);
    for (arma::uword k = 0; k < n; ++k) {
        b[k].pos = arma::umat(1, 1);
        b[k].pos(0, 0) = k;
        b[k].unit = arma::vec{1.0};
    }
    return b;
}

// One k x k block over x[0 ..]: variances first, then the pairs (i < j) row by row.
PsdBlock matrix_block(arma::uword k) {
    PsdBlock b;
    b.pos.set_size(k, k);
    b.unit = arma::ones<arma::vec>(k);
    arma::uword p = k;
    for (arma::uword i = 0; i < k; ++i) {
        b.pos(i, i) = i;
        for (arma::uword j = i + 1; j < k; ++j) b.pos(i, j) = b.pos(j, i) = p++;
    }
    return b;
}

double model(const arma::vec& s, const arma::mat& H, const arma::vec& d) {
    return arma::dot(s, d) - 0.5 * arma::dot(d, H * d);
}

TEST(PsdStep, InsideTheConesItIsTheNewtonStep) {
    kvtest::set_seed(3);
    const arma::mat H = random_spd(4, 1.0);
    const arma::vec x{5, 6, 7, 8};
    const arma::vec s = H * arma::vec{0.5, -1.0, 0.3, -2.0};
    const PsdStep st = psd_step(x, s, H, scalar_blocks(4));
    EXPECT_FALSE(st.constrained);
    EXPECT_LT(arma::abs(st.d - arma::solve(H, s)).max(), 1e-10);
    EXPECT_NEAR(st.gain, model(s, H, st.d), 1e-10);
    // Damping: the step of H + lambda diag(H).
    arma::mat Hl = H;
    Hl.diag() *= 1.5;
    const PsdStep damped = psd_step(x, s, H, scalar_blocks(4), 0.5);
    EXPECT_LT(arma::abs(damped.d - arma::solve(Hl, s)).max(), 1e-10);
    EXPECT_LT(arma::norm(damped.d), arma::norm(st.d));
}

// Non-negative variances: the maximiser is the one point that satisfies the
// optimality conditions for some set S held at zero: the others solve the
// model's equations, stay non-negative, and the gradient of the model at
// the held ones points below zero.
TEST(PsdStep, NonNegativeVariancesMatchTheActiveSetEnumeration) {
    int constrained = 0;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        kvtest::set_seed(seed);
        const arma::uword n = 4;
        const arma::mat H = random_spd(n, 0.5);
        arma::vec x = kvtest::randu<arma::vec>(n);
        if (seed % 3 == 0) x[seed % n] = 0;   // a variance already at zero
        const arma::vec s = kvtest::randn<arma::vec>(n) * 4.0;
        const PsdStep st = psd_step(x, s, H, scalar_blocks(n));
        bool found = false;
        for (unsigned mask = 0; mask < (1u << n); ++mask) {
            std::vector<arma::uword> held, free;
            for (arma::uword k = 0; k < n; ++k) (mask >> k & 1u ? held : free).push_back(k);
            arma::vec d(n);
            const arma::uvec S(held), F(free);
            if (!held.empty()) d.elem(S) = -x.elem(S);
            if (!free.empty()) {
                arma::vec rhs = s.elem(F);
                if (!held.empty()) rhs -= H.submat(F, S) * d.elem(S);
                d.elem(F) = arma::solve(arma::mat(H.submat(F, F)), rhs);
            }
            const arma::vec g = s - H * d;
            bool ok = arma::all(x + d >= -1e-12);
            for (arma::uword k : held) ok = ok && g[k] <= 1e-12;
            if (!ok) continue;
            found = true;
            EXPECT_LT(arma::abs(st.d - d).max(), 1e-7 * (1 + arma::abs(d).max())) << "seed " << seed;
            EXPECT_NEAR(st.gain, model(s, H, d), 1e-8 * (1 + std::abs(model(s, H, d)))) << "seed " << seed;
            // Held variances land on exactly zero.
            for (arma::uword k : held) EXPECT_EQ(x[k] + st.d[k], 0.0) << "seed " << seed;
            if (!held.empty()) ++constrained;
            break;
        }
        EXPECT_TRUE(found) << "seed " << seed;
    }
    EXPECT_GT(constrained, 3) << "too few cases reached the edge";
}

// One 3 x 3 matrix block: at the maximiser d, M = M(x + d) is positive
// semi-definite and the model's gradient g, as the symmetric matrix G with
// <G, dM> = g'dd, is negative semi-definite with <G, M> = 0.
TEST(PsdStep, MatrixBlockSatisfiesTheSemiDefiniteOptimalityConditions) {
    const arma::uword k = 3, n = 6;
    const PsdBlock b = matrix_block(k);
    int edges = 0;
    for (unsigned seed = 1; seed <= 10; ++seed) {
        kvtest::set_seed(100 + seed);
        const arma::mat H = random_spd(n, 0.2);
        // x: a positive definite matrix; s: pushes towards an indefinite one.
        const arma::vec x{1.0, 1.2, 0.8, 0.3, -0.2, 0.1};
        const arma::vec s = kvtest::randn<arma::vec>(n) * 6.0;
        const PsdStep st = psd_step(x, s, H, {b});
        const arma::vec z = x + st.d;
        const arma::mat M = psd_block_matrix(z, b);
        const arma::vec g = s - H * st.d;
        arma::mat G(k, k);
        for (arma::uword i = 0; i < k; ++i)
            for (arma::uword j = 0; j < k; ++j) G(i, j) = i == j ? g[b.pos(i, i)] : 0.5 * g[b.pos(i, j)];
        const double scale = 1 + arma::abs(g).max() + arma::abs(s).max();
        EXPECT_GT(arma::eig_sym(M).min(), -1e-9) << "seed " << seed;
        if (!st.constrained) {
            EXPECT_LT(arma::abs(g).max(), 1e-8 * scale) << "seed " << seed;
            continue;
        }
        ++edges;
        EXPECT_LT(arma::eig_sym(G).max(), 1e-6 * scale) << "seed " << seed;
        EXPECT_LT(std::abs(arma::accu(G % M)), 1e-6 * scale) << "seed " << seed;
        EXPECT_LT(psd_ranks(z, {b})[0], 3) << "seed " << seed;
        // No feasible point nearby does better.
        for (int t = 0; t < 20; ++t) {
            const arma::vec y = z + kvtest::randn<arma::vec>(n) * 0.05;
            if (arma::eig_sym(psd_block_matrix(y, b)).min() < 0) continue;
            EXPECT_LE(model(s, H, y - x), st.gain + 1e-9) << "seed " << seed;
        }
    }
    EXPECT_GT(edges, 3) << "too few cases reached the edge";
}

// A parameter without information (a zero row of H and a zero score) does
// not move, nor does the rest of its block; the others take their step.
TEST(PsdStep, ParametersWithoutInformationStay) {
    kvtest::set_seed(9);
    arma::mat H = random_spd(3, 1.0);
    H.row(0).zeros();
    H.col(0).zeros();
    arma::vec s = kvtest::randn<arma::vec>(3);
    s[0] = 0;
    const arma::vec x{0.7, 4.0, 5.0};
    const PsdStep st = psd_step(x, s, H, scalar_blocks(3));
    EXPECT_EQ(st.d[0], 0.0);
    const arma::mat H2 = H.submat(1, 1, 2, 2);
    EXPECT_LT(arma::abs(st.d.tail(2) - arma::solve(H2, arma::vec(s.tail(2)))).max(), 1e-10);
}

TEST(PsdStep, CleaningSetsRoundingEigenvaluesToZeroAndLeavesTheRest) {
    const PsdBlock b = matrix_block(2);
    std::vector<PsdBlock> blocks = {b};
    // Variances 1 and 4 with correlation 1 - 1e-12, and -1e-13 on a scalar.
    PsdBlock sc;
    sc.pos = arma::umat(1, 1);
    sc.pos(0, 0) = 3;
    sc.unit = arma::vec{2.0};
    blocks.push_back(sc);
    const arma::vec x{1.0, 4.0, 2.0 * (1 - 1e-12), -1e-13};
    const arma::vec c = psd_clean(x, blocks);
    const arma::mat M = psd_block_matrix(c, b);
    EXPECT_NEAR(arma::det(M), 0.0, 1e-14);
    EXPECT_NEAR(M(0, 0), 1.0, 1e-9);
    EXPECT_EQ(c[3], 0.0);
    EXPECT_EQ(psd_ranks(c, blocks), (std::vector<int>{1, 0}));
    // A well-conditioned block comes back bit for bit.
    const arma::vec y{1.0, 4.0, 0.5, 3.0};
    const arma::vec cy = psd_clean(y, blocks);
    EXPECT_TRUE(arma::approx_equal(cy, y, "absdiff", 0));
    EXPECT_EQ(psd_ranks(y, blocks), (std::vector<int>{2, 1}));
}

}  // namespace
