// Sparse matrices written from their compressed columns in place must behave
// like any other: read, changed element by element, copied and combined.

#include "numeric/compressed_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using arma::fmat;
using arma::sp_fmat;
using arma::uword;

namespace {

// The compressed columns of D's non-zero elements, written through the
// helper.
sp_fmat from_dense(const fmat& D)
{
    std::vector<uword> colptr(D.n_cols + 1, 0), rows;
    std::vector<float> values;
    for (uword j = 0; j < D.n_cols; ++j) {
        for (uword i = 0; i < D.n_rows; ++i)
            if (D(i, j) != 0.0f) {
                rows.push_back(i);
                values.push_back(D(i, j));
            }
        colptr[j + 1] = rows.size();
    }
    return compressed_columns(D.n_rows, D.n_cols, rows.size(), [&](uword* cp, uword* ri, float* va) {
        std::copy(colptr.begin(), colptr.end(), cp);
        std::copy(rows.begin(), rows.end(), ri);
        std::copy(values.begin(), values.end(), va);
    });
}

}  // namespace

TEST(CompressedColumns, BehavesLikeAnyOtherSparseMatrix)
{
    // Empty columns first, in the middle and last; a column of one element.
    fmat D(5, 6, arma::fill::zeros);
    D(1, 1) = 2.5f;
    D(4, 1) = -1.0f;
    D(0, 3) = 7.0f;
    D(2, 4) = 0.5f;
    D(3, 4) = 3.0f;
    sp_fmat S = from_dense(D);
    ASSERT_EQ(S.n_rows, 5u);
    ASSERT_EQ(S.n_cols, 6u);
    EXPECT_EQ(S.n_nonzero, 5u);
    EXPECT_TRUE(arma::approx_equal(fmat(S), D, "absdiff", 0));
    std::vector<uword> where;
    for (auto it = S.begin(); it != S.end(); ++it) where.push_back(it.col() * 5 + it.row());
    EXPECT_EQ(where, (std::vector<uword>{6, 9, 15, 22, 23}));

    // Copies, products and transposes see the same matrix.
    const fmat D0 = D;
    const sp_fmat C = S;
    const fmat B = arma::linspace<fmat>(1, 6, 6) * arma::ones<fmat>(1, 2);
    EXPECT_TRUE(arma::approx_equal(fmat(C * B), D * B, "absdiff", 0));
    EXPECT_TRUE(arma::approx_equal(fmat(S.t()), fmat(D.t()), "absdiff", 0));
    EXPECT_TRUE(arma::approx_equal(fmat(S % C), D % D, "absdiff", 0));

    // Element writes: a new element, a changed one and a removed one.
    S(0, 0) = 4.0f;
    S(3, 4) = 6.0f;
    S(4, 1) = 0.0f;
    D(0, 0) = 4.0f;
    D(3, 4) = 6.0f;
    D(4, 1) = 0.0f;
    EXPECT_TRUE(arma::approx_equal(fmat(S), D, "absdiff", 0));
    EXPECT_EQ(S.n_nonzero, 5u);
    EXPECT_TRUE(arma::approx_equal(fmat(C), D0, "absdiff", 0));  // the copy keeps its elements

    // Nothing stored.
    const sp_fmat Z = from_dense(fmat(3, 2, arma::fill::zeros));
    EXPECT_EQ(Z.n_rows, 3u);
    EXPECT_EQ(Z.n_cols, 2u);
    EXPECT_EQ(Z.n_nonzero, 0u);
    EXPECT_TRUE(arma::approx_equal(fmat(Z + C.cols(0, 1).rows(0, 2)), fmat(C.cols(0, 1).rows(0, 2)), "absdiff", 0));
}
