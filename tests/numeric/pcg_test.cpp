// Conjugate gradients.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "numeric/pcg.h"
#include "numeric_test_util.h"
#include "test_random.h"

using arma::mat;
using arma::uword;
using arma::vec;

namespace {
// This is a regular expression for EXPECT_EXIT, so the dot in "0.001" is escaped to match only
// itself.
const char* const not_invertible = "matrix is not invertible, try to specify flag '--ridge-value' with a small "
                                   "value, eg: 0\\.001 or bigger";
}

TEST(Pcg, AgreesWithDirectSolveAndLeavesTheMatrixAlone)
{
    const mat A0 = numtest::random_spd<double>(40, 2);
    kvtest::set_seed(3);
    const vec b = kvtest::randn<vec>(40);
    struct Case {
        double lambda;
        int maxit;
    };
    // Besides the three cases, the expected answer adds lambda to the diagonal, so PCGv must solve
    // (A + lambda I) x = b; maxit 0 and 200 must agree.
    for (const Case& c : {Case{0.0, 0}, Case{2.5, 0}, Case{0.0, 200}}) {
        SCOPED_TRACE(c.lambda);
        mat A = A0;
        const vec x = PCGv(A, b, c.maxit, c.lambda, 1e-10, false);
        const vec expected = arma::solve(A0 + c.lambda * arma::eye(40, 40), b);
        EXPECT_LE(arma::abs(x - expected).max(), 1e-9);
        // A is passed as a writable copy of A0 and must equal A0 exactly afterwards, with no ridge
        // left on its diagonal.
        EXPECT_TRUE(arma::approx_equal(A, A0, "absdiff", 0.0));
    }
    // single precision, option values given as float
    const arma::fmat F = arma::conv_to<arma::fmat>::from(A0);
    const arma::fvec fb = arma::conv_to<arma::fvec>::from(b);
    const float tol = 1e-4f, lambda = 0.0f;
    const arma::fvec fx = PCGv(F, fb, 0, lambda, tol, false);
    EXPECT_LE(arma::abs(arma::conv_to<vec>::from(fx) - arma::solve(A0, b)).max(), 1e-4);
    // a double system given float option values
    const vec xd = PCGv(A0, b, 0, lambda, tol, false);
    EXPECT_LE(arma::norm(A0 * xd - b), 1e-4);
}

TEST(Pcg, SparseMatchesDense)
{
    kvtest::set_seed(4);
    arma::sp_mat S = arma::sprandu<arma::sp_mat>(50, 50, 0.05);
    // S + S' makes the matrix symmetric, and adding 10 to the diagonal outweighs its sparse
    // entries in [0, 1].
    S = S + S.t();
    S.diag() += 10.0;
    const mat D(S);
    const vec b = kvtest::randn<vec>(50);
    const vec xs = PCGv(S, b, 0, 0.5, 1e-11, false);
    const vec xd = PCGv(D, b, 0, 0.5, 1e-11, false);
    EXPECT_LE(arma::abs(xs - xd).max(), 1e-9);
    const arma::sp_fmat SF = arma::conv_to<arma::sp_fmat>::from(S);
    const arma::fvec xf = PCGv(SF, arma::conv_to<arma::fvec>::from(b), 0, 0.5f, 1e-4f, false);
    EXPECT_LE(arma::abs(arma::conv_to<vec>::from(xf) - xd).max(), 1e-4);

    const mat B = kvtest::randn<mat>(50, 2);
    // PCGm on a sparse matrix returns a sparse solution, which must match the dense result column
    // by column.
    const arma::sp_mat XS = PCGm(S, B, 0, 0.5, 1e-11, false);
    const mat XD = PCGm(D, B, 0, 0.5, 1e-11, false);
    EXPECT_LE(arma::abs(mat(XS) - XD).max(), 1e-9);
}

TEST(Pcg, MatrixRightHandSide)
{
    const mat A = numtest::random_spd<double>(30, 6);
    kvtest::set_seed(7);
    const mat B = kvtest::randn<mat>(30, 3);
    std::string log;
    mat X;
    {
        // The capture is scoped so that its destructor puts std::clog back before the text is
        // checked.
        numtest::LogCapture capture;
        X = PCGm(A, B, 0, 0.0, 1e-10, true);
        log = capture.text();
    }
    EXPECT_LE(arma::abs(X - arma::solve(A, B)).max(), 1e-9);
    // one record per column
    const std::regex record("Iter [0-9]+th of 30 with tolerance [0-9]\\.[0-9]{6}\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), record), std::sregex_iterator()), 3);

    // A right-hand side with no columns yields a 30 x 0 result, not an error.
    const mat none = PCGm(A, mat(30, 0), 0, 0.0, 1e-10, true);
    EXPECT_EQ(none.n_rows, 30u);
    EXPECT_EQ(none.n_cols, 0u);
}

TEST(Pcg, Records)
{
    struct Case {
        std::string name;
        mat A;
        vec b;
        int maxit;
        std::string record;
    };
    // Each record gives the iteration at which the residual fell below the tolerance; a budget of
    // 0 shows as the order n.
    const std::vector<Case> cases = {
        // the identity converges in the first iteration
        {"first iteration", arma::eye(2, 2), vec{1, 2}, 0, "Iter 0th of 2 with tolerance 0.000000\n"},
        // a right-hand side of zeros needs no iteration
        {"zero right-hand side", arma::eye(3, 3), vec(3, arma::fill::zeros), 0,
         "Iter 0th of 3 with tolerance 0.000000\n"},
        // a diagonal matrix with two distinct values converges in two steps
        {"two steps", arma::diagmat(vec{1, 1, 2}), vec{1, 1, 1}, 5, "Iter 1th of 5 with tolerance 0.000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vec x;
        std::string log;
        {
            numtest::LogCapture capture;
            x = PCGv(c.A, c.b, c.maxit, 0.0, 1e-8, true);
            log = capture.text();
        }
        EXPECT_EQ(log, c.record);
        EXPECT_LE(arma::norm(c.A * x - c.b), 1e-8);
    }
    // no record without the verbose flag; empty system
    numtest::LogCapture capture;
    // An empty 0 x 0 system returns an empty vector, and without the verbose flag nothing reaches
    // the log.
    EXPECT_EQ(PCGv(mat(0, 0), vec(), 0, 0.0, 1e-8, false).n_elem, 0u);
    EXPECT_EQ(capture.text(), "");
}

TEST(PcgDeathTest, Failures)
{
    // A diagonal with four distinct values needs four steps, so a budget of 2 runs out; with a
    // negative budget the residual of x = 0 is norm(b) = 2.
    const mat D = arma::diagmat(vec{1, 2, 3, 4});
    const vec b(4, arma::fill::ones);
    // budget used up: the record shows the budget in both places
    EXPECT_EXIT(PCGv(D, b, 2, 0.0, 1e-8, true), ::testing::ExitedWithCode(1),
                "Iter 2th of 2 with tolerance [0-9]+\\.[0-9]{6}\n.*" + std::string(not_invertible));
    // a negative budget runs no iteration; the residual is that of x = 0
    EXPECT_EXIT(PCGv(D, b, -1, 0.0, 1e-8, true), ::testing::ExitedWithCode(1),
                "Iter 0th of -1 with tolerance 2\\.000000\n.*" + std::string(not_invertible));
    // zero curvature: the step is not a number
    EXPECT_EXIT(PCGv(mat(3, 3, arma::fill::zeros), vec(3, arma::fill::ones), 0, 0.0, 1e-8, false),
                ::testing::ExitedWithCode(1), not_invertible);
    // a right-hand side holding NaN
    EXPECT_EXIT(PCGv(D, vec{1, NAN, 1, 1}, 0, 0.0, 1e-8, false), ::testing::ExitedWithCode(1), not_invertible);
    // The same failure happens in single precision with a zero matrix.
    EXPECT_EXIT(PCGv(arma::fmat(2, 2, arma::fill::zeros), arma::fvec{1, 1}, 0, 0.0f, 1e-6f, false),
                ::testing::ExitedWithCode(1), not_invertible);
    // the sizes of the matrix and the right-hand side differ
    EXPECT_EXIT(PCGv(D, vec{1, 2}, 0, 0.0, 1e-8, false), ::testing::ExitedWithCode(1), "Error: .*PCGv");
}
