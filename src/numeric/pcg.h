// Conjugate gradients for (A + lambda*I) x = b, A symmetric, started from
// x = 0, with no preconditioner. A is read only through the product A*p
// (both triangles must hold the symmetric values) and is never changed.
//
// maxit 0 means the order of the system. The loop ends as soon as the
// Euclidean norm of the residual is below tol. With verbose true one
// information record "Iter <i>th of <maxit> with tolerance <norm>" follows
// the loop (i is the 0-based iteration that met the tolerance, or maxit).
// A residual norm still above tol, or a step or residual that is not a
// finite number, ends the run with the not-invertible error record.
// A right-hand side of zeros gives x = 0 without iterating.
#pragma once

#include <armadillo>

#include "numeric/numeric_types.h"

arma::Col<float> _PCGv(const arma::Mat<float>& A, const arma::Col<float>& b, int maxit, float lambda, float tol,
                       bool verbose);
arma::Col<double> _PCGv(const arma::Mat<double>& A, const arma::Col<double>& b, int maxit, double lambda,
                        double tol, bool verbose);
arma::Col<float> _PCGv(const arma::SpMat<float>& A, const arma::Col<float>& b, int maxit, float lambda,
                       float tol, bool verbose);
arma::Col<double> _PCGv(const arma::SpMat<double>& A, const arma::Col<double>& b, int maxit, double lambda,
                        double tol, bool verbose);

// Column j of the result is the solution for column j of B, solved in
// column order with the same arguments.
arma::Mat<float> _PCGm(const arma::Mat<float>& A, const arma::Mat<float>& B, int maxit, float lambda, float tol,
                       bool verbose);
arma::Mat<double> _PCGm(const arma::Mat<double>& A, const arma::Mat<double>& B, int maxit, double lambda,
                        double tol, bool verbose);
arma::SpMat<float> _PCGm(const arma::SpMat<float>& A, const arma::Mat<float>& B, int maxit, float lambda,
                         float tol, bool verbose);
arma::SpMat<double> _PCGm(const arma::SpMat<double>& A, const arma::Mat<double>& B, int maxit, double lambda,
                          double tol, bool verbose);

template <typename T>
arma::Col<T> PCGv(const arma::Mat<T>& A, const arma::Col<T>& b, int maxit, kavrin_numeric::nondeduced_t<T> lambda,
                  kavrin_numeric::nondeduced_t<T> tol, bool verbose)
{
    return _PCGv(A, b, maxit, lambda, tol, verbose);
}

template <typename T>
arma::Col<T> PCGv(const arma::SpMat<T>& A, const arma::Col<T>& b, int maxit,
                  kavrin_numeric::nondeduced_t<T> lambda, kavrin_numeric::nondeduced_t<T> tol, bool verbose)
{
    return _PCGv(A, b, maxit, lambda, tol, verbose);
}

template <typename T>
arma::Mat<T> PCGm(const arma::Mat<T>& A, const arma::Mat<T>& B, int maxit, kavrin_numeric::nondeduced_t<T> lambda,
                  kavrin_numeric::nondeduced_t<T> tol, bool verbose)
{
    return _PCGm(A, B, maxit, lambda, tol, verbose);
}

template <typename T>
arma::SpMat<T> PCGm(const arma::SpMat<T>& A, const arma::Mat<T>& B, int maxit,
                    kavrin_numeric::nondeduced_t<T> lambda, kavrin_numeric::nondeduced_t<T> tol, bool verbose)
{
    return _PCGm(A, B, maxit, lambda, tol, verbose);
}
