// Dense inversion with log-determinant, Cholesky solves and eigen-decomposition.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "numeric/solver.h"
#include "numeric_test_util.h"
#include "test_random.h"

using arma::mat;
using arma::uword;
using numtest::LogCapture;

namespace {

// Exercises a dense symmetric solver that tries Cholesky, then LU, then an SVD pseudo-inverse, and
// also tests a linear solver and a symmetric eigen-decomposition. The tests check which methods
// were tried by reading the "use ..." lines from the captured debug log. In quiet mode a failed
// attempt falls through to the next method. In strict mode, and for the linear solver, a matrix
// that cannot be inverted ends the process with code 1 and the message below. Each quiet case is
// run in double and, where float_too holds, again in single precision. The backslash escapes the
// dot because EXPECT_EXIT matches the message as a regular expression.
const char* const not_invertible = "matrix is not invertible, try to specify flag '--ridge-value' with a small "
                                   "value, eg: 0\\.001 or bigger";

// The methods announced in the debug log, in order, e.g. "chol lu svd".
std::string methods_used(const std::string& log)
{
    // Names are appended in the order the log announces them, joined by single spaces, so an empty
    // log gives an empty string.
    std::string out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Only a line exactly equal to "use chol", "use lu" or "use svd" counts; any other log
        // text is ignored.
        for (const char* m : {"chol", "lu", "svd"})
            if (line == std::string("use ") + m) out += (out.empty() ? "" : " ") + std::string(m);
    }
    return out;
}

// Block-diagonal matrix with an SPD block and a zero block: its
// pseudo-inverse is the inverse of the SPD block padded with zeros.
mat spd_plus_zero_block(uword spd, uword zero)
{
    // spd must be at least 1, since spd - 1 on an unsigned zero would wrap. The trailing zero rows
    // and columns make the matrix singular, so the solver must fall through to the SVD.
    mat A(spd + zero, spd + zero, arma::fill::zeros);
    A.submat(0, 0, spd - 1, spd - 1) = numtest::random_spd<double>(spd, 7);
    return A;
}

// One quiet-mode expectation: the input, the ridge, the expected inverse and log-determinant, and
// the methods the log must name.
struct InverseCase {
    std::string name;
    mat A;
    double ridge;
    mat inverse;      // expected result
    double logdet;    // expected log-determinant
    // Space-separated and in log order, in the same form that methods_used returns.
    std::string methods;
    bool float_too;   // the same outcome holds in single precision
};

std::vector<InverseCase> quiet_cases()
{
    // Seeds 3 and 7 fix the random matrices, so each expected value is reproducible.
    const mat spd = numtest::random_spd<double>(50, 3);
    const mat block = spd_plus_zero_block(5, 3);
    mat block_pinv(8, 8, arma::fill::zeros);
    // The expected pseudo-inverse inverts the SPD block and leaves the zero block at zero.
    block_pinv.submat(0, 0, 4, 4) = arma::inv(mat(block.submat(0, 0, 4, 4)));
    const mat indefinite = {{1, 2, 0}, {2, 1, 0}, {0, 0, 3}};
    const mat ones2(2, 2, arma::fill::ones);
    // Worked values: {{4,2},{2,3}} has determinant 8 and inverse {{3,-2},{-2,4}}/8. The all-ones
    // 2x2 keeps eigenvalue 2 and drops 0, giving ones/4 and log 2. The logdet is the log of the
    // absolute determinant, so -2 gives log 2 and the indefinite 3x3 (determinant -9) gives log 9.
    // With ridge 1, ones + I = {{2,1},{1,2}} has determinant 3. With ridge 0.5, {{1,2},{2,1}}
    // fails Cholesky and quiet LU inverts it without the ridge, determinant -3.
    return {
        {"spd 2x2", {{4, 2}, {2, 3}}, 0, {{0.375, -0.25}, {-0.25, 0.5}}, std::log(8.0), "chol", true},
        {"spd 50", spd, 0, arma::inv(spd), arma::log_det_sympd(spd), "chol", true},
        {"ones: singular, SVD keeps one value", ones2, 0, mat(2, 2, arma::fill::value(0.25)), std::log(2.0),
         "chol lu svd", true},
        {"negative 1x1", mat{-2.0}, 0, mat{-0.5}, std::log(2.0), "chol lu", true},
        {"indefinite 3x3", indefinite, 0, arma::inv(indefinite), std::log(9.0), "chol lu", true},
        {"small second pivot", arma::diagmat(arma::vec{1, 1e-9}), 0, arma::diagmat(arma::vec{1, 1e9}),
         std::log(1e-9), "chol lu", false},
        {"tiny 1x1 below 2^-52", mat{1e-17}, 0, mat{1e17}, std::log(1e-17), "chol lu", false},
        {"zero matrix", mat(3, 3, arma::fill::zeros), 0, mat(3, 3, arma::fill::zeros), 0.0, "chol lu svd", true},
        {"spd block and zero block", block, 0, block_pinv, arma::log_det_sympd(mat(block.submat(0, 0, 4, 4))),
         "chol lu svd", true},
        {"empty", mat(0, 0), 0, mat(0, 0), 0.0, "chol", true},
        {"ridge enters the Cholesky attempt only", ones2, 1.0, arma::inv(mat{{2, 1}, {1, 2}}), std::log(3.0), "chol",
         true},
        {"ridge skipped by the quiet LU attempt", mat{{1, 2}, {2, 1}}, 0.5, arma::inv(mat{{1, 2}, {2, 1}}),
         std::log(3.0), "chol lu", true},
    };
}

template <typename T>
void check_quiet_case(const InverseCase& c, double tol)
{
    // The double-precision case data is converted to T, so the float run starts from the rounded
    // input.
    arma::Mat<T> A = arma::conv_to<arma::Mat<T>>::from(c.A);
    // This sentinel shows whether the solver wrote logdet, for example in the empty case, which
    // must give 0.
    T logdet = -12345;
    std::string log;
    {
        LogCapture capture;
        // The last argument selects quiet mode, in which a failed method falls through to the next
        // one.
        solver(A, logdet, static_cast<T>(c.ridge), true);
        // The text is read before the capture goes out of scope at the closing brace.
        log = capture.text();
    }
    EXPECT_EQ(methods_used(log), c.methods);
    ASSERT_EQ(A.n_rows, c.inverse.n_rows);
    const mat got = arma::conv_to<mat>::from(A);
    // The tolerance is relative to the largest expected magnitude, but never finer than absolute.
    // For example, the 1e17 case is compared at tol * 1e17.
    const double scale = c.inverse.n_elem ? std::max(1.0, arma::abs(c.inverse).max()) : 1.0;
    // An empty expected inverse has no maximum, so the element check is skipped and only the row
    // count is compared.
    if (c.inverse.n_elem) {
        EXPECT_LE(arma::abs(got - c.inverse).max() / scale, tol);
    }
    EXPECT_NEAR(static_cast<double>(logdet), c.logdet, tol * std::max(1.0, std::abs(c.logdet)));
    // Every result, including pseudo-inverses, must come back symmetric to the same scaled
    // tolerance.
    EXPECT_TRUE(got.is_symmetric(tol * scale));
}

}  // namespace

// Double precision is held to 1e-10, relative to each case's scale.
TEST(Solver, QuietCasesDouble)
{
    for (const auto& c : quiet_cases()) {
        SCOPED_TRACE(c.name);
        check_quiet_case<double>(c, 1e-10);
    }
}

// Cases whose outcome depends on double-precision pivots, such as 1e-9 and 1e-17, are left out
// here.
TEST(Solver, QuietCasesFloat)
{
    for (const auto& c : quiet_cases()) {
        if (!c.float_too) continue;
        SCOPED_TRACE(c.name);
        check_quiet_case<float>(c, 2e-4);
    }
}

// A condition estimate between the double and the single-precision epsilon
// passes in double precision only.
TEST(Solver, ConditionTestUsesThePrecisionOfTheMatrix)
{
    // The condition ratio is 1e-8. This passes the test in double, where LU inverts it, but fails
    // in float, where the SVD drops the small value.
    const mat D = arma::diagmat(arma::vec{1, 1e-8});
    {
        arma::mat A = D;
        double logdet = 0;
        LogCapture capture;
        solver(A, logdet, 0.0, true);
        EXPECT_EQ(methods_used(capture.text()), "chol lu");
        EXPECT_NEAR(A(1, 1), 1e8, 1e-2);
        // The log-determinant is log(1 * 1e-8).
        EXPECT_NEAR(logdet, std::log(1e-8), 1e-12);
    }
    {
        arma::fmat A = arma::conv_to<arma::fmat>::from(D);
        float logdet = 0;
        LogCapture capture;
        solver(A, logdet, 0.0f, true);
        // In single precision, Cholesky and LU are both rejected and the SVD pseudo-inverse is
        // used.
        EXPECT_EQ(methods_used(capture.text()), "chol lu svd");
        // 1e-8 lies below 2^-26 times the largest singular value: dropped
        EXPECT_FLOAT_EQ(A(0, 0), 1.0f);
        EXPECT_EQ(A(1, 1), 0.0f);
        EXPECT_EQ(A(0, 1), 0.0f);
        // Only the singular value 1 is kept, and log 1 is 0.
        EXPECT_FLOAT_EQ(logdet, 0.0f);
    }
}

// In strict mode, the ridge is kept in every attempt that succeeds, including LU.
TEST(Solver, StrictModeWithRidge)
{
    struct Case {
        std::string name;
        mat A;
        double ridge;
        mat expected;
        double logdet;
        std::string methods;
    };
    const std::vector<Case> cases = {
        {"ones with ridge 0.001", mat(2, 2, arma::fill::ones), 0.001, arma::inv(mat{{1.001, 1}, {1, 1.001}}),
         std::log(1.001 * 1.001 - 1), "chol"},
        {"indefinite: LU with the ridge", mat{{1, 2}, {2, 1}}, 0.5, arma::inv(mat{{1.5, 2}, {2, 1.5}}),
         std::log(1.75), "chol lu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mat A = c.A;
        double logdet = 0;
        LogCapture capture;
        // false selects strict mode.
        solver(A, logdet, c.ridge, false);
        EXPECT_EQ(methods_used(capture.text()), c.methods);
        // The error bound is relative to the largest element of the expected inverse.
        EXPECT_LE(arma::abs(A - c.expected).max(), 1e-9 * arma::abs(c.expected).max());
        EXPECT_NEAR(logdet, c.logdet, 1e-9);
    }
}

// Singular, zero and NaN inputs must all end the run with exit code 1 and the ridge hint, in both
// precisions.
TEST(SolverDeathTest, StrictModeEndsTheRunWhenNotInvertible)
{
    const std::vector<std::pair<std::string, mat>> cases = {
        {"ones", mat(2, 2, arma::fill::ones)},
        {"zeros", mat(3, 3, arma::fill::zeros)},
        {"not a number", mat{{1, NAN}, {NAN, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Each statement runs in a child process, and the message is matched against its error
        // output.
        EXPECT_EXIT(
            {
                mat A = c.second;
                double logdet = 0;
                solver(A, logdet, 0.0, false);
            },
            ::testing::ExitedWithCode(1), not_invertible);
        EXPECT_EXIT(
            {
                arma::fmat A = arma::conv_to<arma::fmat>::from(c.second);
                float logdet = 0;
                solver(A, logdet, 0.0f, false);
            },
            ::testing::ExitedWithCode(1), not_invertible);
    }
}

// A matrix of NaNs is never handed back as an inverse.
TEST(SolverDeathTest, QuietModeNeverReturnsNotANumberAsSuccess)
{
    // Even in quiet mode, no method may accept NaNs, so the run ends with an error instead of
    // returning.
    EXPECT_EXIT(
        {
            mat A(3, 3, arma::fill::value(NAN));
            double logdet = 0;
            solver(A, logdet, 0.0, true);
        },
        ::testing::ExitedWithCode(1), "Error: .*");
}

// A failed attempt gives the matrix back exactly, so the next method sees
// the input as if the failed one had never run.
TEST(Solver, FailedAttemptsRestoreTheInput)
{
    // potrf succeeds, the last pivot fails the test; large enough for the
    // blocked factorisation paths
    mat late(300, 300, arma::fill::zeros);
    // The leading 299 block is SPD. Only the final diagonal pivot, 1e-10, fails the check after
    // the factorisation itself has succeeded.
    late.submat(0, 0, 298, 298) = numtest::random_spd<double>(299, 11);
    late(299, 299) = 1e-10;
    const std::vector<std::pair<std::string, mat>> chol_fails = {
        {"not positive definite", mat{{1, 2}, {2, 1}}},
        {"singular", mat(4, 4, arma::fill::ones)},
        {"late pivot", late},
    };
    for (const auto& c : chol_fails) {
        SCOPED_TRACE(c.first);
        mat A = c.second;
        double logdet = 0;
        EXPECT_FALSE(solver_chol(A, logdet, 0.0));
        // A tolerance of 0 demands a bit-for-bit return of the input.
        EXPECT_TRUE(arma::approx_equal(A, c.second, "absdiff", 0.0));
        // the ridge is taken off again
        A = c.second;
        if (c.first == "not positive definite") {
            // With ridge 1e-3, {{1.001,2},{2,1.001}} is still indefinite. The diagonal must come
            // back exactly without the ridge.
            EXPECT_FALSE(solver_chol(A, logdet, 1e-3));
            EXPECT_TRUE(arma::approx_equal(A, c.second, "absdiff", 0.0));
        }
        arma::fmat F = arma::conv_to<arma::fmat>::from(c.second);
        const arma::fmat F0 = F;
        float flogdet = 0;
        // The same restore rule holds for a single-precision matrix.
        EXPECT_FALSE(solver_chol(F, flogdet, 0.0f));
        EXPECT_TRUE(arma::approx_equal(F, F0, "absdiff", 0.0f));
    }
    // quiet LU failure
    for (const mat& M : {mat(4, 4, arma::fill::ones), mat(3, 3, arma::fill::zeros)}) {
        mat A = M;
        double logdet = 0;
        // On singular input, quiet LU reports failure and still leaves the matrix as it was.
        EXPECT_FALSE(solver_lu(A, logdet, 0.0, true));
        EXPECT_TRUE(arma::approx_equal(A, M, "absdiff", 0.0));
    }
    // the whole chain on the late-pivot matrix equals the LU inverse alone
    mat viaSolver = late, viaLu = late;
    double l1 = 0, l2 = 0;
    // If the Cholesky attempt left any trace, the inverse or logdet would differ from running LU
    // on the untouched matrix.
    solver(viaSolver, l1, 0.0, true);
    ASSERT_TRUE(solver_lu(viaLu, l2, 0.0, true));
    EXPECT_TRUE(arma::approx_equal(viaSolver, viaLu, "absdiff", 0.0));
    EXPECT_EQ(l1, l2);
    // For a block-diagonal matrix, the log-determinant is the block's log-determinant plus
    // log(1e-10).
    EXPECT_NEAR(l2, arma::log_det_sympd(mat(late.submat(0, 0, 298, 298))) + std::log(1e-10), 1e-8);
}

TEST(Solver, SvdPseudoInverse)
{
    // rank-two symmetric matrix of order six: the pseudo-inverse from the
    // eigen-decomposition, and the log of the product of the non-zero
    // eigenvalue magnitudes
    kvtest::set_seed(5);
    // Q has two orthonormal columns, so A0 has eigenvalues 3 and -0.5 and four zeros.
    const mat Q = arma::orth(kvtest::randn<mat>(6, 2));
    const mat A0 = Q * arma::diagmat(arma::vec{3.0, -0.5}) * Q.t();
    // The pseudo-inverse inverts only the two non-zero eigenvalues: 1/3 and -2.
    const mat expected = Q * arma::diagmat(arma::vec{1 / 3.0, -2.0}) * Q.t();
    mat A = A0;
    double logdet = 0;
    solver_svd(A, logdet);
    EXPECT_LE(arma::abs(A - expected).max(), 1e-10);
    // log(|3| * |-0.5|) = log 1.5.
    EXPECT_NEAR(logdet, std::log(1.5), 1e-10);

    // the same matrix held in single precision: rounding leaves its null
    // singular values near s(0) * eps, which must still count as zero
    arma::fmat Af = arma::conv_to<arma::fmat>::from(A0);
    float logdet_f = 0;
    solver_svd(Af, logdet_f);
    // In single precision, the four null directions must still be dropped; otherwise their
    // inverted tiny values would swamp the result.
    EXPECT_LE(arma::abs(arma::conv_to<mat>::from(Af) - expected).max(), 1e-4);
    EXPECT_NEAR(logdet_f, std::log(1.5), 1e-4);

    mat Z(0, 0);
    // An empty matrix stays empty and gets logdet 0.
    solver_svd(Z, logdet);
    EXPECT_EQ(Z.n_elem, 0u);
    EXPECT_EQ(logdet, 0.0);
}

// Orders below, at and above the size from which the inverse runs on
// several threads.
TEST(Solver, SameResultOnOneAndEightThreads)
{
    // Each order is checked for agreement between the two thread counts and with Armadillo's
    // inv_sympd.
    for (const arma::uword n : {arma::uword(250), arma::uword(400), arma::uword(1300)}) {
        const mat A0 = numtest::random_spd<double>(n, 21);
        mat one = A0, eight = A0;
        double l1 = 0, l8 = 0;
        {
            // The braces bound each ThreadCount object's lifetime, one per run.
            numtest::ThreadCount t(1);
            solver(one, l1, 0.0, true);
        }
        {
            numtest::ThreadCount t(8);
            solver(eight, l8, 0.0, true);
        }
        // A relative tolerance of 1e-12 allows for a different summation order across threads.
        EXPECT_LE(arma::abs(one - eight).max(), 1e-12 * arma::abs(one).max()) << n;
        EXPECT_NEAR(l1, l8, 1e-10 * std::abs(l1)) << n;
        EXPECT_LE(arma::abs(one - arma::inv_sympd(A0)).max(), 1e-10 * arma::abs(one).max()) << n;
    }
}

// ---- lin_solver ----------------------------------------------------------

TEST(LinSolver, SolvesAndRestores)
{
    const mat A0 = {{4, 2}, {2, 3}};
    {
        mat A = A0;
        // The fourth argument being true makes A come back as it was. Here x = {{3,-2},{-2,4}}/8 *
        // (1,1) = (0.125, 0.25).
        const arma::vec x = lin_solver(A, arma::vec{1, 1}, 0.0, true);
        EXPECT_NEAR(x(0), 0.125, 1e-15);
        EXPECT_NEAR(x(1), 0.25, 1e-15);
        EXPECT_TRUE(arma::approx_equal(A, A0, "absdiff", 0.0));
    }
    {
        mat A = A0;
        // With false, A keeps the Cholesky factor in its lower triangle: L = {{2,0},{1,√2}}. The
        // upper triangle keeps the original 2.
        lin_solver(A, arma::vec{1, 1}, 0.0, false);
        EXPECT_DOUBLE_EQ(A(0, 0), 2.0);
        EXPECT_DOUBLE_EQ(A(1, 1), std::sqrt(2.0));
        EXPECT_DOUBLE_EQ(A(1, 0), 1.0);
        EXPECT_DOUBLE_EQ(A(0, 1), 2.0);
    }
    {
        // the ridge is added for the solve and taken off again
        mat A(2, 2, arma::fill::ones);
        const arma::vec x = lin_solver(A, arma::vec{1, 2}, 1.0, true);
        // The expected x solves ones + I, which shows the ridge was used in the solve.
        EXPECT_LE(arma::norm(x - arma::solve(mat{{2, 1}, {1, 2}}, arma::vec{1, 2})), 1e-14);
        EXPECT_TRUE(arma::approx_equal(A, mat(2, 2, arma::fill::ones), "absdiff", 0.0));
    }
    {
        // only the lower triangle is read; restore rebuilds it from the upper
        mat A = {{4, 100}, {2, 3}};
        // The result equals the solve for {{4,2},{2,3}}, so the 100 in the upper triangle was not
        // read.
        const arma::vec x = lin_solver(A, arma::vec{1, 1}, 0.0, true);
        EXPECT_NEAR(x(0), 0.125, 1e-15);
        EXPECT_NEAR(x(1), 0.25, 1e-15);
        // The restore copies the upper triangle down, so the lower 2 becomes 100.
        EXPECT_EQ(A(1, 0), 100.0);
        EXPECT_EQ(A(0, 1), 100.0);
    }
}

TEST(LinSolver, MatrixRightHandSideBothPrecisions)
{
    const mat A0 = numtest::random_spd<double>(60, 9);
    kvtest::set_seed(10);
    const mat B = kvtest::randn<mat>(60, 3);
    // The reference adds the ridge explicitly to the diagonal.
    const mat expected = arma::solve(A0 + 0.5 * arma::eye(60, 60), B);
    mat A = A0;
    const mat X = lin_solver(A, B, 0.5, true);
    ASSERT_EQ(X.n_cols, 3u);
    EXPECT_LE(arma::abs(X - expected).max(), 1e-12);
    EXPECT_TRUE(arma::approx_equal(A, A0, "absdiff", 0.0));
    // each column alone gives the same column
    for (uword j = 0; j < 3; ++j) {
        // Solving column by column must agree with the matrix solve to within 1e-13.
        const arma::vec x = lin_solver(A, arma::vec(B.col(j)), 0.5, true);
        EXPECT_LE(arma::abs(x - X.col(j)).max(), 1e-13);
    }
    arma::fmat F = arma::conv_to<arma::fmat>::from(A0);
    // Single precision without restore: only the solution is checked.
    const arma::fmat XF = lin_solver(F, arma::conv_to<arma::fmat>::from(B), 0.5, false);
    EXPECT_LE(arma::abs(arma::conv_to<mat>::from(XF) - expected).max(), 1e-4);

    mat E(0, 0);
    // An empty system still returns as many columns as the right-hand side has.
    EXPECT_EQ(lin_solver(E, mat(0, 2), 0.0, true).n_cols, 2u);
}

TEST(LinSolverDeathTest, NotPositiveDefinite)
{
    // The singular, indefinite and negative cases: the linear solver has no LU or SVD fallback.
    const std::vector<mat> cases = {mat(2, 2, arma::fill::ones), mat{{1, 2}, {2, 1}},
                                    mat(1, 1, arma::fill::value(-1.0))};
    for (const mat& M : cases) {
        // The run ends whether or not A is to be restored.
        EXPECT_EXIT(
            {
                mat A = M;
                lin_solver(A, arma::vec(M.n_rows, arma::fill::ones), 0.0, true);
            },
            ::testing::ExitedWithCode(1), not_invertible);
        EXPECT_EXIT(
            {
                arma::fmat A = arma::conv_to<arma::fmat>::from(M);
                lin_solver(A, arma::fvec(M.n_rows, arma::fill::ones), 0.0f, false);
            },
            ::testing::ExitedWithCode(1), not_invertible);
    }
}

// ---- eigen_sym -----------------------------------------------------------

TEST(EigenSym, TwoByTwoClosedForm)
{
    arma::vec values;
    mat vectors;
    const mat A = {{2, 1}, {1, 2}};
    // Eigenvalues come back in ascending order.
    eigen_sym(values, vectors, A);
    ASSERT_EQ(values.n_elem, 2u);
    EXPECT_NEAR(values(0), 1.0, 1e-15);
    EXPECT_NEAR(values(1), 3.0, 1e-15);
    const double h = 1 / std::sqrt(2.0);
    // Eigenvectors are defined only up to sign, so the absolute value of the dot product is
    // compared.
    EXPECT_NEAR(std::abs(arma::dot(vectors.col(0), arma::vec{h, -h})), 1.0, 1e-15);
    EXPECT_NEAR(std::abs(arma::dot(vectors.col(1), arma::vec{h, h})), 1.0, 1e-15);
}

TEST(EigenSym, AgreesWithIndependentDecomposition)
{
    kvtest::set_seed(17);
    mat M = kvtest::randn<mat>(30, 30);
    const mat S = M + M.t();
    mat A = S;
    // Writing into the upper triangle changes nothing, since only the lower triangle of A is read.
    A(0, 5) = 1e6;  // the upper triangle is not read
    const arma::vec expected = arma::eig_sym(S);

    arma::vec values;
    mat vectors;
    eigen_sym(values, vectors, A);
    EXPECT_LE(arma::abs(values - expected).max(), 1e-10);
    // The residual S·V − V·diag(values) checks the eigen-equation column by column.
    EXPECT_LE(arma::abs(S * vectors - vectors * arma::diagmat(values)).max(), 1e-10);
    // The eigenvectors must be orthonormal.
    EXPECT_LE(arma::abs(vectors.t() * vectors - arma::eye(30, 30)).max(), 1e-12);

    // vectors may be the matrix itself
    mat same = S;
    // The output matrix may be the input itself.
    eigen_sym(values, same, same);
    EXPECT_LE(arma::abs(values - expected).max(), 1e-10);
    EXPECT_LE(arma::abs(S * same - same * arma::diagmat(values)).max(), 1e-10);

    arma::fvec fvalues;
    arma::fmat fvectors;
    eigen_sym(fvalues, fvectors, arma::conv_to<arma::fmat>::from(S));
    EXPECT_LE(arma::abs(arma::conv_to<arma::vec>::from(fvalues) - expected).max(), 1e-4);

    mat empty(0, 0);
    // An empty input gives no eigenvalues.
    eigen_sym(values, vectors, empty);
    EXPECT_EQ(values.n_elem, 0u);
}

TEST(EigenSymDeathTest, NotANumber)
{
    // NaN input makes the decomposition fail, and the run ends with code 1.
    EXPECT_EXIT(
        {
            arma::vec values;
            mat vectors;
            eigen_sym(values, vectors, mat(3, 3, arma::fill::value(NAN)));
        },
        ::testing::ExitedWithCode(1), "The algorithm failed to compute eigenvalues\\.");
}
