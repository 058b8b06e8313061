// Haseman-Elston regression against a plain pair-by-pair regression written
// here, with the same contiguous blocks and the delete-one-block jackknife.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <armadillo>

#include "single/st_reml.h"
#include "test_random.h"

namespace {

// Pairs are numbered row by row over the strict upper triangle, (0,1), (0,2), … (0,n−1), (1,2), …,
// and k follows that order, so st_he_pair must invert the enumeration exactly for every k below
// n(n−1)/2.
TEST(SingleHe, PairNumberingAndBlocks) {
    // Pair numbers against a row-by-row enumeration.
    for (unsigned long long n : {2ULL, 3ULL, 7ULL, 50ULL}) {
        unsigned long long k = 0;
        for (unsigned long long i = 0; i + 1 < n; ++i)
            for (unsigned long long j = i + 1; j < n; ++j, ++k) {
                unsigned long long a, b;
                st_he_pair(n, k, a, b);
                ASSERT_EQ(a, i) << n << " " << k;
                ASSERT_EQ(b, j) << n << " " << k;
            }
    }
    // Large n: the last pair and the first pair of a late row.
    unsigned long long a, b;
    const unsigned long long n = 200000;
    // For n = 200000 there are 200000·199999/2 = 19999900000 pairs, past the 32-bit range, so the
    // last index checks that the inversion stays exact in 64-bit arithmetic.
    st_he_pair(n, n * (n - 1) / 2 - 1, a, b);
    EXPECT_EQ(a, n - 2);
    EXPECT_EQ(b, n - 1);
    const unsigned long long i = 150000;
    // Rows before row i hold (n−1) + (n−2) + … + (n−i) = i(2n−1−i)/2 pairs, so this index is the
    // first pair of row i; for n = 4 and i = 1 it gives 3, after (0,1), (0,2), (0,3).
    st_he_pair(n, i * (2 * n - 1 - i) / 2, a, b);
    EXPECT_EQ(a, i);
    EXPECT_EQ(b, i + 1);

    struct Case {
        unsigned long long n;
        unsigned long long pairs;
        int blocks;
        unsigned long long size;
    };
    // The expected values follow blocks = min(100, pairs) and size = pairs / blocks: n = 100 gives
    // 4950 pairs in 100 blocks of 49, n = 18 gives 153 pairs in 100 blocks of 1, and n = 1 gives
    // no pairs and no blocks.
    for (const Case& c : {Case{3, 3, 3, 1}, Case{100, 4950, 100, 49}, Case{18, 153, 100, 1}, Case{2, 1, 1, 1},
                          Case{1, 0, 0, 0}}) {
        const StHeBlocks b = st_he_blocks(c.n, 100);
        EXPECT_EQ(b.pairs, c.pairs) << c.n;
        EXPECT_EQ(b.blocks, c.blocks) << c.n;
        EXPECT_EQ(b.size, c.size) << c.n;
    }
}

struct HeFixture {
    arma::uword n;
    arma::mat X;
    arma::vec y;
    arma::fmat G;
    arma::sp_fmat Z;
};

// Records share a group when their indices agree modulo 5, and Z is the 0/1 matrix of that
// sharing; y carries an intercept, a covariate slope, a genetic value drawn from G, a group effect
// and unit noise.
HeFixture make(arma::uword n, unsigned seed) {
    HeFixture f;
    f.n = n;
    kvtest::set_seed(seed);
    f.X.ones(n, 2);
    f.X.col(1) = kvtest::randn<arma::vec>(n);
    arma::mat M = kvtest::randn<arma::mat>(n, 2 * n);
    arma::mat Gd = M * M.t() / (2.0 * n);
    f.G = arma::conv_to<arma::fmat>::from(Gd);
    arma::mat Zd(n, n, arma::fill::zeros);
    for (arma::uword i = 0; i < n; ++i)
        for (arma::uword j = 0; j < n; ++j)
            if (i % 5 == j % 5) Zd(i, j) = 1;
    f.Z = arma::sp_fmat(arma::conv_to<arma::fmat>::from(Zd));
    // The 1e-8 ridge keeps the Cholesky factor defined should Gd be only semidefinite in floating
    // point.
    arma::vec g = arma::chol(Gd + 1e-8 * arma::eye(n, n), "lower") * kvtest::randn<arma::vec>(n);
    arma::vec h = kvtest::randn<arma::vec>(5) * 0.7;
    f.y = 3 + 0.5 * f.X.col(1) + g + kvtest::randn<arma::vec>(n);
    for (arma::uword i = 0; i < n; ++i) f.y[i] += h[i % 5];
    return f;
}

TEST(SingleHe, MatchesAnIndependentBlockedRegression) {
    for (arma::uword n : {3u, 18u, 61u}) {
        HeFixture f = make(n, 21 + static_cast<unsigned>(n));
        std::vector<arma::sp_fmat> rand{f.Z};
        std::vector<DenXRM> den(1);
        den[0].xrm = f.G;
        // No type codes reach the sparse list, so the terms are Z (from rand) then G, and the
        // components come back as [group, genetic, residual], the order of D's columns.
        const auto terms = st_terms(rand, {'d'}, den, {});
        const StHe<double> he = st_he_reg<double>(f.y, f.X, terms, 100);

        // Independent computation.
        const arma::vec res = f.y - f.X * arma::solve(f.X, f.y);
        const double Vp = arma::var(res);
        // Residuals standardised to mean 0 and variance 1, so each cross product r_i r_j has the
        // residual variance as its unit and the slopes are shares of Vp.
        const arma::vec r = (res - arma::mean(res)) / arma::stddev(res);
        const arma::uword N = n * (n - 1) / 2;
        arma::mat D(N, 3);
        arma::vec z(N);
        arma::uword k = 0;
        for (arma::uword i = 0; i < n; ++i)
            for (arma::uword j = i + 1; j < n; ++j, ++k) {
                D(k, 0) = f.Z(j, i);
                D(k, 1) = f.G(j, i);
                D(k, 2) = 1;
                z[k] = r[i] * r[j];
            }
        // The last block takes the remainder: for n = 18, N = 153, B = 100 and s = 1, blocks 0 to
        // 98 hold one pair each and block 99 holds pairs 99 to 152.
        const arma::uword B = std::min<arma::uword>(100, N), s = N / B;
        arma::mat J(B, 3);
        for (arma::uword b = 0; b < B; ++b) {
            const arma::uword first = b * s, last = (b + 1 == B) ? N - 1 : first + s - 1;
            arma::uvec keep;
            for (arma::uword q = 0; q < N; ++q)
                if (q < first || q > last) keep.resize(keep.n_elem + 1), keep[keep.n_elem - 1] = q;
            const arma::mat Dk = D.rows(keep);
            // The pseudo-inverse keeps the fit defined when the remaining rows cannot identify all
            // three columns; for n = 3 each block removes one of three pairs, leaving two rows for
            // three coefficients.
            arma::vec coef = arma::pinv(Dk.t() * Dk) * (Dk.t() * z.elem(keep));
            coef = arma::clamp(coef, 0.0, 1.0);
            J(b, 0) = coef[0] * Vp;
            J(b, 1) = coef[1] * Vp;
            J(b, 2) = Vp - J(b, 0) - J(b, 1);
        }
        const arma::vec mean = arma::mean(J, 0).t();
        for (arma::uword c = 0; c < 3; ++c) {
            const arma::vec dev = J.col(c) - mean[c];
            // Delete-one jackknife standard error, sqrt((B−1)/B · Σ(J_b − mean)²); the estimate
            // compared at the next line is the jackknife mean, not a fit to all pairs.
            const double se = std::sqrt((B - 1.0) / B * arma::dot(dev, dev));
            EXPECT_NEAR(he.vc[c], mean[c], 1e-4 * Vp) << "n " << n << " component " << c;
            EXPECT_NEAR(he.vc_SE[c], se, 1e-4 * Vp + 1e-3 * se) << "n " << n << " component " << c;
            EXPECT_NEAR(he.h2[c], mean[c] / Vp, 1e-4);
            EXPECT_NEAR(he.h2_SE[c], se / Vp, 1e-4 + 1e-3 * se / Vp);
        }
        EXPECT_NEAR(arma::accu(he.vc), Vp, 1e-6 * Vp);
    }
}

// The same matrix Z given once as a dense and once as a sparse coded term must give the same
// regression.
TEST(SingleHe, SparseAndDenseStorageAgree) {
    HeFixture f = make(40, 77);
    std::vector<DenXRM> den(1);
    den[0].xrm = arma::fmat(f.Z);
    std::vector<SpaXRM> spa(1);
    spa[0].xrm = f.Z;
    const StHe<double> a = st_he_reg<double>(f.y, f.X, st_terms({}, {'d'}, den, {}), 100);
    const StHe<double> b = st_he_reg<double>(f.y, f.X, st_terms({}, {'s'}, {}, spa), 100);
    EXPECT_LT(arma::abs(a.vc - b.vc).max(), 1e-9);
    EXPECT_LT(arma::abs(a.vc_SE - b.vc_SE).max(), 1e-9);
}

// Two records give a single pair, too few for a regression; a constant y leaves a zero residual,
// which cannot be standardised.
TEST(SingleHe, RefusesTooFewRecordsAndAConstantResidual) {
    arma::mat X = arma::ones<arma::mat>(2, 1);
    arma::vec y{1.0, 2.0};
    EXPECT_EXIT(st_he_reg<double>(y, X, {}, 100), ::testing::ExitedWithCode(1), "at least 3 records");
    arma::mat X3 = arma::ones<arma::mat>(4, 1);
    arma::vec y3{2.0, 2.0, 2.0, 2.0};
    EXPECT_EXIT(st_he_reg<double>(y3, X3, {}, 100), ::testing::ExitedWithCode(1), "zero or not finite");
}

}  // namespace
