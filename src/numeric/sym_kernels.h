// Mixed-precision kernels on symmetric matrices: a dense matrix A of the
// analysis precision T (float or double), or a rectangular window of one,
// combined with a single-precision matrix B, dense or sparse. Both read only
// the diagonal and lower triangles; elements of B are widened to T one at a
// time (B is never converted as a whole). Work is spread over the OpenMP
// threads; the results do not depend on the number of threads.
//
// A window (`arma::subview<T>`, e.g. `P.submat(r0, c0, r1, c1)`) is passed
// by value and writes go to its parent matrix.
#pragma once

#include <armadillo>

#include "numeric/numeric_types.h"

// For every column j < n (n = rows of A) and row i >= j:
//   A(i,j) = c*B(i,j) + A(i,j), then A(j,i) = A(i,j).
// The product is rounded to T before the sum. A sparse B contributes only
// its stored non-zero elements of the lower triangle; other positions of A
// are left as they were. B must have at least n rows and columns.
template <typename T>
void Mat_plus_equal(arma::Mat<T>& A, const arma::Mat<float>& B, kavrin_numeric::nondeduced_t<T> c);
template <typename T>
void Mat_plus_equal(arma::subview<T> A, const arma::Mat<float>& B, kavrin_numeric::nondeduced_t<T> c);
template <typename T>
void Mat_plus_equal(arma::Mat<T>& A, const arma::SpMat<float>& B, kavrin_numeric::nondeduced_t<T> c);
template <typename T>
void Mat_plus_equal(arma::subview<T> A, const arma::SpMat<float>& B, kavrin_numeric::nondeduced_t<T> c);

// Sum of A(i,i)*B(i,i) + 2 * sum over r > c of A(r,c)*B(r,c), taken over
// n = rows of B (A must have at least n rows and columns): tr(A*B) for
// symmetric A and B. Accumulates in T; n = 0 gives 0.
template <typename T, typename MatType>
T Mat_dot(const arma::Mat<T>& A, const MatType& B);
template <typename T, typename MatType>
T Mat_dot(arma::subview<T> A, const MatType& B);
