// A sparse matrix built from its compressed columns in place.
//
// The usual constructors take the columns from separate arrays (or from
// (location, value) pairs) and copy them into memory of their own. Where a
// caller can write the columns itself, this writes them straight into the
// matrix's arrays: on machines where the first touch of fresh memory is
// expensive (virtual machines), one copy of every element less.
#pragma once

#include <armadillo>

// An n_rows x n_cols single-precision sparse matrix with `nnz` stored
// elements, written by fill(col_ptrs, row_indices, values): col_ptrs takes
// n_cols + 1 entries (0 first, nnz last), row_indices and values nnz each,
// rows ascending within every column and no value equal to zero. The
// matrix's element cache is empty, so it is read as it was written.
template <typename Fill>
arma::SpMat<float> compressed_columns(arma::uword n_rows, arma::uword n_cols, arma::uword nnz, Fill&& fill)
{
    arma::SpMat<float> S(n_rows, n_cols);
    if (nnz == 0) return S;
    S.mem_resize(nnz);
    fill(arma::access::rwp(S.col_ptrs), arma::access::rwp(S.row_indices), arma::access::rwp(S.values));
    return S;
}
