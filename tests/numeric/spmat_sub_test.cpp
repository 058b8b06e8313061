// Sparse sub-matrices, checked against a dense cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "numeric/spmat_sub.h"
#include "numeric_test_util.h"
#include "test_random.h"

using arma::fmat;
using arma::sp_fmat;
using arma::uvec;
using arma::uword;

namespace {

// Lower-triangle source with garbage above the diagonal, a stored zero, a
// stored NaN and writes still in the element cache.
sp_fmat symmetric_source(uword n, unsigned seed)
{
    // Tests two sparse cuts by comparing each result against a dense cut of the same matrix.
    // SpMat_squ_sub reads only the lower triangle of a symmetric source and mirrors it, which
    // sym_at reproduces. SpMat_gen_sub indexes the matrix as it stands. expect_matches also
    // requires that no zero is stored and that the stored count equals the number of non-zero
    // expected elements, with NaN counting as non-zero. The source must have at least six rows for
    // the fixed writes below.
    kvtest::set_seed(seed);
    // sprandn fills both triangles, so any result that depended on the upper triangle would
    // disagree with sym_at.
    sp_fmat M = arma::sprandn<sp_fmat>(n, n, 0.3);
    // NaN is placed in the lower triangle, so it reaches every square cut that includes rows n - 1
    // and 2.
    M(n - 1, 2) = NAN;
    M(5, 1) = 9.0f;
    return M;
}

// Element (p, q) of the symmetric matrix held by the lower triangle of D.
float sym_at(const fmat& D, uword p, uword q) { return D(std::max(p, q), std::min(p, q)); }

void expect_matches(const sp_fmat& S, const fmat& expected)
{
    ASSERT_EQ(S.n_rows, expected.n_rows);
    ASSERT_EQ(S.n_cols, expected.n_cols);
    // same_bits_or_nan is used so that NaN elements compare as equal.
    EXPECT_TRUE(numtest::same_bits_or_nan(fmat(S), expected));
    // only non-zero elements are stored
    uword nonzero = 0;
    // NaN != 0 is true, so a NaN counts as an element that must be stored.
    for (uword k = 0; k < expected.n_elem; ++k) nonzero += expected[k] != 0.0f;
    EXPECT_EQ(S.n_nonzero, nonzero);
    for (auto it = S.begin(); it != S.end(); ++it) EXPECT_NE(static_cast<float>(*it), 0.0f);
}

}  // namespace

TEST(SpMatSquSub, SquareAndRectangularAgainstDenseCut)
{
    const uword n = 40;
    sp_fmat M = symmetric_source(n, 1);
    // The zero on the diagonal must not be stored in any cut that includes row 3, such as the
    // repeats case.
    M(3, 3) = 0.0f;
    const fmat D(M);
    struct Case {
        std::string name;
        uvec rows;
        uvec cols;
    };
    const std::vector<Case> cases = {
        {"sorted", {0, 1, 2, 5, 10, 39}, {}},
        {"unsorted with repeats", {39, 5, 2, 5, 17, 1, 3, 2}, {}},
        {"all", arma::regspace<uvec>(0, n - 1), {}},
        {"one", {5}, {}},
        {"rectangular", {39, 5, 2, 5, 17}, {1, 2, 30, 1}},
        {"rectangular, rows equal to cols", {4, 8, 12}, {4, 8, 12}},
        {"rectangular, one column", {0, 1, 2, 3, 39}, {39}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty column list means the square cut, with columns equal to rows.
        const uvec& cols = c.cols.n_elem ? c.cols : c.rows;
        fmat expected(c.rows.n_elem, cols.n_elem);
        for (uword b = 0; b < cols.n_elem; ++b)
            for (uword a = 0; a < c.rows.n_elem; ++a) expected(a, b) = sym_at(D, c.rows[a], cols[b]);
        const sp_fmat S = SpMat_squ_sub(M, c.rows, c.cols);
        expect_matches(S, expected);
        if (c.cols.n_elem == 0) {
            // A square cut of a symmetric matrix must itself be symmetric, bit for bit.
            EXPECT_TRUE(numtest::same_bits_or_nan(fmat(S), fmat(fmat(S).t())));
        }
    }
    // the source is not changed
    EXPECT_TRUE(numtest::same_bits_or_nan(fmat(M), D));
}

TEST(SpMatSquSub, EmptyLists)
{
    const sp_fmat M = symmetric_source(10, 2);
    // No rows means a 0 x 0 result.
    const sp_fmat a = SpMat_squ_sub(M, uvec());
    EXPECT_EQ(a.n_rows, 0u);
    EXPECT_EQ(a.n_cols, 0u);
    // An empty row list does not copy the columns, so this gives 0 x 3.
    const sp_fmat b = SpMat_squ_sub(M, uvec(), uvec{1, 2, 3});
    EXPECT_EQ(b.n_rows, 0u);
    EXPECT_EQ(b.n_cols, 3u);
    // a cut with no element
    sp_fmat Z(10, 10);
    // A cut of an all-zero matrix keeps its shape but stores nothing.
    const sp_fmat c = SpMat_squ_sub(Z, uvec{1, 2});
    EXPECT_EQ(c.n_rows, 2u);
    EXPECT_EQ(c.n_nonzero, 0u);
}

TEST(SpMatGenSub, AllFourShapesAgainstDenseCut)
{
    const uword n = 30;
    sp_fmat M = symmetric_source(n, 3);
    // The extra five columns make the source non-square, which only the general cut accepts.
    M.resize(n, n + 5);
    M(2, n + 3) = 4.0f;
    const fmat D(M);
    struct Case {
        std::string name;
        uvec rows;
        uvec cols;
    };
    const std::vector<Case> cases = {
        {"both", {29, 3, 3, 0, 11}, {34, 1, 1, 0}},
        {"rows only", {29, 3, 3, 0, 2}, {}},
        {"cols only", {}, {33, 1, 2, 1}},
        {"neither", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the general cut, an empty list means every row or every column, so "neither" is the
        // whole matrix.
        const uvec rows = c.rows.n_elem ? c.rows : arma::regspace<uvec>(0, M.n_rows - 1);
        const uvec cols = c.cols.n_elem ? c.cols : arma::regspace<uvec>(0, M.n_cols - 1);
        fmat expected(rows.n_elem, cols.n_elem);
        for (uword b = 0; b < cols.n_elem; ++b)
            for (uword a = 0; a < rows.n_elem; ++a) expected(a, b) = D(rows[a], cols[b]);
        expect_matches(SpMat_gen_sub(M, c.rows, c.cols), expected);
    }
}

TEST(SpMatSubDeathTest, PositionOutsideTheMatrix)
{
    const sp_fmat M = symmetric_source(10, 4);
    // Index 10 lies outside a 10 x 10 matrix. The message must name the function.
    EXPECT_EXIT(SpMat_squ_sub(M, uvec{1, 10}), ::testing::ExitedWithCode(1), "Error: .*SpMat_squ_sub");
    EXPECT_EXIT(SpMat_squ_sub(M, uvec{1}, uvec{12}), ::testing::ExitedWithCode(1), "Error: .*SpMat_squ_sub");
    EXPECT_EXIT(SpMat_gen_sub(M, uvec{}, uvec{10}), ::testing::ExitedWithCode(1), "Error: .*SpMat_gen_sub");
}

// Many chunks of source columns shared among threads: the same result on one
// and on eight threads, equal to the dense cut.
TEST(SpMatSquSub, ManyColumnsOnOneAndEightThreads)
{
    const uword n = 700;
    const sp_fmat M = symmetric_source(n, 5);
    const fmat D(M);
    kvtest::set_seed(6);
    // 300 distinct rows out of 700, after which one repeat is forced.
    uvec rows = arma::randperm<uvec>(n, 300);
    rows(10) = rows(20);  // a repeat
    const uvec cols = arma::randperm<uvec>(n, 50);
    // The empty list runs the square cut, and cols runs the rectangular one.
    for (const uvec& c : {uvec(), cols}) {
        const uvec& cc = c.n_elem ? c : rows;
        fmat expected(rows.n_elem, cc.n_elem);
        for (uword b = 0; b < cc.n_elem; ++b)
            for (uword a = 0; a < rows.n_elem; ++a) expected(a, b) = sym_at(D, rows[a], cc[b]);
        sp_fmat one, eight;
        {
            numtest::ThreadCount t(1);
            one = SpMat_squ_sub(M, rows, c);
        }
        {
            numtest::ThreadCount t(8);
            eight = SpMat_squ_sub(M, rows, c);
        }
        expect_matches(eight, expected);
        // The results on one thread and on eight threads must be identical bit for bit.
        EXPECT_TRUE(numtest::same_bits_or_nan(fmat(one), fmat(eight)));
        fmat general(rows.n_elem, cc.n_elem);
        for (uword b = 0; b < cc.n_elem; ++b)
            for (uword a = 0; a < rows.n_elem; ++a) general(a, b) = D(rows[a], cc[b]);
        // This ThreadCount object lives to the end of the loop body, so the general cut runs on
        // eight threads.
        numtest::ThreadCount t(8);
        expect_matches(SpMat_gen_sub(M, rows, cc), general);
    }
}
