// Mixed-precision kernels on symmetric matrices, checked against plain loops.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "numeric/sym_kernels.h"
#include "numeric_test_util.h"
#include "test_random.h"

using arma::fmat;
using arma::uword;

namespace {

// A matrix with unrelated upper and lower triangles.
template <typename T>
arma::Mat<T> random_general(uword rows, uword cols, unsigned seed)
{
    // Checks Mat_plus_equal and Mat_dot on matrices treated as symmetric through their lower
    // triangles, against plain loops. A is double or float, and B is a dense or sparse float
    // matrix. Mat_plus_equal must match plus_equal_by_loops bit for bit, including the mirroring
    // into A's upper triangle and, for sparse B, the skipping of zeros. Mat_dot is compared with a
    // long double sum over the lower triangle, with off-diagonal terms counted twice. Windows of
    // larger matrices, thread counts, NaN and empty input, and shape errors are covered too.
    kvtest::set_seed(seed);
    // Drawing in double and converting means that float and double matrices built with the same
    // seed hold the same values up to rounding.
    return arma::conv_to<arma::Mat<T>>::from(kvtest::randn<arma::mat>(rows, cols));
}

// Sparse float matrix with random entries on both sides of the diagonal,
// some stored zeros and a few positions written through the element cache.
arma::sp_fmat random_sparse(uword n, double density, unsigned seed)
{
    kvtest::set_seed(seed);
    arma::sp_fmat S = arma::sprandn<arma::sp_fmat>(n, n, density);
    // These writes land just below the diagonal, at (j+1, j) for j = 0, 3, 6, and so on.
    for (uword j = 0; j + 2 < n; j += 3) S(j + 1, j) = 0.5f + j;  // pending cache writes
    return S;
}

// A(i,j) = A(j,i) = c*B(i,j) + A(i,j) on the lower triangle, skipping
// zeros of a sparse B.
template <typename T, typename BType>
arma::Mat<T> plus_equal_by_loops(arma::Mat<T> A, const BType& B, T c, bool skip_zeros)
{
    const uword n = A.n_rows;
    for (uword j = 0; j < n; ++j)
        for (uword i = j; i < n; ++i) {
            // b is read as float, as B holds it, and only from the lower triangle.
            const float b = B(i, j);
            // A NaN is not skipped, because NaN == 0 is false.
            if (skip_zeros && b == 0.0f) continue;
            // Rounding the product first and then adding A(i,j) is the order the kernel is
            // expected to follow, since the comparison is exact.
            const T prod = static_cast<T>(b) * c;
            const T v = prod + A(i, j);
            A(i, j) = v;
            // The upper element is overwritten from the lower one, so A's original upper triangle
            // is lost.
            A(j, i) = v;
        }
    return A;
}

template <typename T, typename BType>
long double dot_by_loops(const arma::Mat<T>& A, const BType& B)
{
    long double s = 0;
    for (uword j = 0; j < B.n_rows; ++j)
        for (uword i = j; i < B.n_rows; ++i)
            s += (i == j ? 1.0L : 2.0L) * static_cast<long double>(A(i, j)) * static_cast<long double>(B(i, j));
    return s;
}

template <typename T>
void check_plus_equal_dense(uword n)
{
    SCOPED_TRACE("n = " + std::to_string(n));
    const arma::Mat<T> A0 = random_general<T>(n, n, 1 + n);
    const fmat B = random_general<float>(n, n, 2 + n);
    const T c = static_cast<T>(0.3);
    arma::Mat<T> A = A0;
    Mat_plus_equal(A, B, c);
    // The comparison is exact, so any change to the kernel's rounding order would fail here.
    EXPECT_TRUE(numtest::same_bits_or_nan(A, plus_equal_by_loops(A0, B, c, false)));
}

template <typename T>
void check_dot_dense(uword n, double rel)
{
    SCOPED_TRACE("n = " + std::to_string(n));
    const arma::Mat<T> A = random_general<T>(n, n, 3 + n);
    const fmat B = random_general<float>(n, n, 4 + n);
    const long double expected = dot_by_loops(A, B);
    const T got = Mat_dot(A, B);
    // The allowed error grows with the order: rel * (1 + n).
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), rel * (1.0 + n));
}

}  // namespace

// Orders around the strip (8) and tile (256) edges of the dense kernel.
TEST(MatPlusEqual, DenseMatchesLoopsExactly)
{
    // Order 0 checks that an empty matrix is accepted and left empty.
    for (uword n : {0u, 1u, 2u, 7u, 8u, 9u, 255u, 256u, 257u, 530u}) {
        check_plus_equal_dense<double>(n);
        check_plus_equal_dense<float>(n);
    }
}

TEST(MatPlusEqual, SparseTouchesOnlyStoredNonZeros)
{
    for (uword n : {1u, 7u, 150u}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        arma::sp_fmat B = random_sparse(n, 0.1, 5 + n);
        // For n = 1 this lands on the diagonal at (0, 0).
        B(n - 1, 0) = NAN;  // a stored NaN is used
        if (n > 2) B(2, 1) = 0.0f;
        const arma::mat A0 = random_general<double>(n, n, 6 + n);
        arma::mat A = A0;
        Mat_plus_equal(A, B, 1.5);
        EXPECT_TRUE(numtest::same_bits_or_nan(A, plus_equal_by_loops(A0, fmat(B), 1.5, true)));
        // The NaN must reach both the lower element and its mirror.
        EXPECT_TRUE(std::isnan(A(n - 1, 0)) && std::isnan(A(0, n - 1)));

        const arma::fmat F0 = arma::conv_to<fmat>::from(A0);
        fmat F = F0;
        // The same float B is used with a float A and c = 1.5f.
        Mat_plus_equal(F, B, 1.5f);
        EXPECT_TRUE(numtest::same_bits_or_nan(F, plus_equal_by_loops(F0, fmat(B), 1.5f, true)));
    }
}

TEST(MatPlusEqual, WindowOfALargerMatrix)
{
    // an off-diagonal block: its own lower triangle is mirrored into its own
    // upper triangle; the rest of the parent stays as it was
    const arma::mat P0 = random_general<double>(12, 12, 8);
    const fmat B = random_general<float>(5, 5, 9);
    arma::sp_fmat S(B);
    S(3, 1) = 0.0f;
    for (bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "dense");
        arma::mat P = P0;
        if (sparse)
            Mat_plus_equal(P.submat(6, 2, 10, 6), S, -2.0);
        else
            Mat_plus_equal(P.submat(6, 2, 10, 6), B, -2.0);
        arma::mat expected = P0;
        expected.submat(6, 2, 10, 6) =
            plus_equal_by_loops(arma::mat(P0.submat(6, 2, 10, 6)), sparse ? fmat(S) : B, -2.0, sparse);
        // Exact equality also shows that no element of the parent outside the block was touched.
        EXPECT_TRUE(arma::approx_equal(P, expected, "absdiff", 0.0));
    }
}

TEST(MatDot, DenseAgreesWithLoopsAndTrace)
{
    for (uword n : {0u, 1u, 2u, 5u, 97u, 300u}) {
        check_dot_dense<double>(n, 1e-12);
        check_dot_dense<float>(n, 1e-4);
    }
    // symmetric A and B: the trace of their product
    const arma::mat S = numtest::random_spd<double>(40, 10);
    const fmat G = arma::conv_to<fmat>::from(numtest::random_spd<double>(40, 11));
    // For symmetric S and G, the summed elementwise product equals trace(S·G). The tolerance
    // scales with the total magnitude of S.
    EXPECT_NEAR(Mat_dot(S, G), arma::trace(S * arma::conv_to<arma::mat>::from(G)), 1e-9 * arma::accu(arma::abs(S)));
}

TEST(MatDot, SparseAndWindows)
{
    const uword n = 120;
    arma::sp_fmat B = random_sparse(n, 0.05, 12);
    const arma::mat A = random_general<double>(n, n, 13);
    // The double result must agree with the long double loop to 1e-11; float A is allowed 1e-3.
    EXPECT_NEAR(Mat_dot(A, B), static_cast<double>(dot_by_loops(A, B)), 1e-11);
    const arma::fmat F = arma::conv_to<fmat>::from(A);
    EXPECT_NEAR(Mat_dot(F, B), static_cast<double>(dot_by_loops(F, B)), 1e-3);

    // a window of a larger matrix gives the same as a copy of the block
    const arma::mat P = random_general<double>(200, 200, 14);
    const arma::mat block = P.submat(50, 10, 50 + n - 1, 10 + n - 1);
    // A window must give exactly the same sum as a copy of its block, for both sparse and dense B.
    EXPECT_EQ(Mat_dot(P.submat(50, 10, 50 + n - 1, 10 + n - 1), B), Mat_dot(block, B));
    const fmat D(B);
    EXPECT_EQ(Mat_dot(P.submat(50, 10, 50 + n - 1, 10 + n - 1), D), Mat_dot(block, D));

    // a stored NaN spreads; an empty matrix gives 0
    B(7, 3) = NAN;
    // A single stored NaN in B makes the dot product NaN.
    EXPECT_TRUE(std::isnan(Mat_dot(A, B)));
    // Empty inputs give 0 in both precisions.
    EXPECT_EQ(Mat_dot(arma::mat(), arma::sp_fmat()), 0.0);
    EXPECT_EQ(Mat_dot(arma::fmat(), fmat()), 0.0f);
}

TEST(SymKernels, OneAndEightThreadsAgree)
{
    const uword n = 700;
    const arma::mat A0 = random_general<double>(n, n, 15);
    const fmat B = random_general<float>(n, n, 16);
    const arma::sp_fmat S = random_sparse(n, 0.02, 17);
    arma::mat one = A0, eight = A0;
    double d1 = 0, d8 = 0, s1 = 0, s8 = 0;
    {
        numtest::ThreadCount t(1);
        Mat_plus_equal(one, B, 0.7);
        Mat_plus_equal(one, S, -1.1);
        d1 = Mat_dot(one, B);
        s1 = Mat_dot(one, S);
    }
    {
        numtest::ThreadCount t(8);
        Mat_plus_equal(eight, B, 0.7);
        Mat_plus_equal(eight, S, -1.1);
        d8 = Mat_dot(eight, B);
        s8 = Mat_dot(eight, S);
    }
    // Updates must agree exactly across thread counts.
    EXPECT_TRUE(arma::approx_equal(one, eight, "absdiff", 0.0));
    // Dot products may be summed in a different order on more threads, so only a relative
    // tolerance applies.
    EXPECT_NEAR(d1, d8, 1e-12 * std::abs(d1));
    EXPECT_NEAR(s1, s8, 1e-12 * std::abs(s1));
}

TEST(SymKernelsDeathTest, ShapesThatDoNotAgree)
{
    // B must have the same shape as A; otherwise the run ends with a message naming the function.
    EXPECT_EXIT(
        {
            arma::mat A(4, 4, arma::fill::zeros);
            Mat_plus_equal(A, fmat(3, 3, arma::fill::ones), 1.0);
        },
        ::testing::ExitedWithCode(1), "Error: .*Mat_plus_equal");
    EXPECT_EXIT(Mat_dot(arma::mat(2, 2, arma::fill::ones), arma::sp_fmat(3, 3)), ::testing::ExitedWithCode(1),
                "Error: .*Mat_dot");
}
