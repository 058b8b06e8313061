// Dense symmetric inversion with log-determinant, direct Cholesky solves and
// the symmetric eigen-decomposition.
//
// Every kernel is a template over the element type T (float or double) that
// forwards to one overload per precision whose name begins with an
// underscore. Symmetric matrices hold both triangles; the kernels read the
// lower triangle and the diagonal, and LAPACK is always called on the lower
// triangle through its 32-bit integer interface.
//
// A system that can not be solved ends the run with the error record
// "matrix is not invertible, try to specify flag '--ridge-value' with a small
// value, eg: 0.001 or bigger" (see `not_invertible_message`).
#pragma once

#include <armadillo>

#include "numeric/numeric_types.h"

// The common text of every "can not be solved" error.
extern const char* const not_invertible_message;

// ---- inversion -----------------------------------------------------------

// Cholesky inverse of A + ridge*I. On success A holds the full symmetric
// inverse, logdet = sum log(L(j,j)^2), and true is returned. On failure
// (factorisation, pivot test, inversion, or a non-finite log-determinant) A
// holds exactly its input values again and false is returned. `factored`,
// when given, tells whether the factorisation itself succeeded, that is
// whether A + ridge*I is positive definite in working precision (the pivot
// test can still refuse it as too ill-conditioned).
bool _solver_chol(arma::Mat<float>& A, float& logdet, float ridge, bool* factored = nullptr);
bool _solver_chol(arma::Mat<double>& A, double& logdet, double ridge, bool* factored = nullptr);

// LU inverse guarded by a reciprocal condition estimate. Strict mode (quiet
// false) adds the ridge and ends the run when the matrix can not be
// inverted; quiet mode adds no ridge and, on failure, restores A (from its
// lower triangle) and returns false. logdet = sum log|U(j,j)|.
bool _solver_lu(arma::Mat<float>& A, float& logdet, float ridge, bool quiet);
bool _solver_lu(arma::Mat<double>& A, double& logdet, double ridge, bool quiet);

// Pseudo-inverse from a singular value decomposition: singular values at or
// below max(0, s_max * 2^-26) are dropped; logdet = sum of the logs of the
// kept values (0 when none is kept).
void _solver_svd(arma::Mat<float>& A, float& logdet);
void _solver_svd(arma::Mat<double>& A, double& logdet);

template <typename T>
bool solver_chol(arma::Mat<T>& A, T& logdet, kavrin_numeric::nondeduced_t<T> ridge, bool* factored = nullptr)
{
    return _solver_chol(A, logdet, ridge, factored);
}

template <typename T>
bool solver_lu(arma::Mat<T>& A, T& logdet, kavrin_numeric::nondeduced_t<T> ridge, bool quiet)
{
    return _solver_lu(A, logdet, ridge, quiet);
}

template <typename T>
void solver_svd(arma::Mat<T>& A, T& logdet)
{
    _solver_svd(A, logdet);
}

// Replaces the symmetric matrix A by its inverse (Cholesky, then LU, then
// the SVD pseudo-inverse) and sets logdet to the log-determinant of the
// matrix that was inverted. In strict mode (quiet false) it returns only
// after a Cholesky or LU inverse; otherwise the run ends with the
// not-invertible error. The ridge enters the Cholesky attempt always and the
// LU attempt in strict mode only. `positive_definite`, when given, tells
// whether the Cholesky factorisation of A + ridge*I succeeded.
template <typename T>
void solver(arma::Mat<T>& A, T& logdet, kavrin_numeric::nondeduced_t<T> ridge, bool quiet,
            bool* positive_definite = nullptr)
{
    if (solver_chol(A, logdet, ridge, positive_definite)) return;
    if (solver_lu(A, logdet, ridge, quiet)) return;
    solver_svd(A, logdet);
}

// ---- direct solves -------------------------------------------------------

// Solves (A + ridge*I) X = B by a Cholesky factorisation of A's lower
// triangle. With restore true A comes back with its input values (the
// strict lower triangle rebuilt from the strict upper one); with restore
// false A's lower triangle holds the factor L of A + ridge*I and its strict
// upper triangle its input values. The right-hand side is not changed.
arma::Col<float> _linear_solver(arma::Mat<float>& A, const arma::Col<float>& b, float ridge, bool restore);
arma::Col<double> _linear_solver(arma::Mat<double>& A, const arma::Col<double>& b, double ridge, bool restore);
arma::Mat<float> _linear_solver(arma::Mat<float>& A, const arma::Mat<float>& B, float ridge, bool restore);
arma::Mat<double> _linear_solver(arma::Mat<double>& A, const arma::Mat<double>& B, double ridge, bool restore);

template <typename T>
arma::Col<T> lin_solver(arma::Mat<T>& A, const arma::Col<T>& b, kavrin_numeric::nondeduced_t<T> ridge,
                        bool restore)
{
    return _linear_solver(A, b, ridge, restore);
}

template <typename T>
arma::Mat<T> lin_solver(arma::Mat<T>& A, const arma::Mat<T>& B, kavrin_numeric::nondeduced_t<T> ridge,
                        bool restore)
{
    return _linear_solver(A, B, ridge, restore);
}

// ---- eigen-decomposition -------------------------------------------------

// All eigenvalues (ascending) and orthonormal eigenvectors (as columns, in
// the same order) of the symmetric matrix A, read from its lower triangle.
// `vectors` may be the very object A, which is then overwritten.
void _eigen_sym(arma::Col<float>& values, arma::Mat<float>& vectors, const arma::Mat<float>& A);
void _eigen_sym(arma::Col<double>& values, arma::Mat<double>& vectors, const arma::Mat<double>& A);

template <typename T>
void eigen_sym(arma::Col<T>& values, arma::Mat<T>& vectors, const arma::Mat<T>& A)
{
    _eigen_sym(values, vectors, A);
}
