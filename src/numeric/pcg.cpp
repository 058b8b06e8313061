// Conjugate gradients, dense and sparse.

#include "numeric/pcg.h"

#include <cmath>
#include <iomanip>
#include <string>

#include "logger.h"
#include "numeric/solver.h"
#include "numeric/team.h"

using arma::uword;

namespace {

// Elements one product A p reads.
template <typename T>
double product_work(const arma::Mat<T>& A)
{
    // A dense product reads every element, so a 1000 x 1000 matrix counts 1e6 toward the team
    // size.
    return static_cast<double>(A.n_elem);
}
template <typename T>
double product_work(const arma::SpMat<T>& A)
{
    // A sparse product counts each stored value plus the column count, so a matrix with no stored
    // values still counts its order.
    return static_cast<double>(A.n_nonzero) + static_cast<double>(A.n_cols);
}

template <typename T, typename MatType>
arma::Col<T> cg_solve(const MatType& A, const arma::Col<T>& b, int maxit, T lambda, T tol, bool verbose)
{
    const uword n = b.n_elem;
    if (A.n_rows != n || A.n_cols != n)
        log_error("PCGv: the matrix (" + std::to_string(A.n_rows) + " x " + std::to_string(A.n_cols) +
                  ") does not match the right-hand side of " + std::to_string(n) + " values.");
    // n is a signed 32-bit count; the budget 0 means n.
    const int budget = (maxit == 0) ? static_cast<int>(n) : maxit;
    // Every iteration is one product and a few vector operations: the team
    // of one product.
    const kavrin_numeric::TeamLimit team(kavrin_numeric::team_for(product_work(A)));

    arma::Col<T> x(n, arma::fill::zeros);
    arma::Col<T> r = b;
    T rho = arma::dot(r, r);
    // The residual of x = 0: the norm reported when no iteration runs.
    T e = std::sqrt(rho);
    int i = 0;
    bool finite = std::isfinite(e);

    // Returning here also keeps the loop from its first alpha, which would be 0 / 0 with p = r =
    // 0.
    if (finite && rho == 0) {
        // A right-hand side of zeros has the solution zero.
        if (verbose)
            LOG_INFO << "Iter " << i << "th of " << budget << " with tolerance " << std::fixed
                     << std::setprecision(6) << e;
        return x;
    }

    arma::Col<T> p = r;
    arma::Col<T> q(n);
    while (finite && i < budget) {
        // q = (A + lambda I) p, built from one product and a scaled copy of p.
        q = A * p;
        q += lambda * p;
        const T alpha = rho / arma::dot(p, q);
        if (!std::isfinite(alpha)) {
            finite = false;
            break;
        }
        x += alpha * p;
        r -= alpha * q;
        const T rho1 = arma::dot(r, r);
        e = std::sqrt(rho1);
        if (!std::isfinite(e)) {
            finite = false;
            break;
        }
        // Breaking before ++i leaves i at the 0-based iteration that met tol; running out of
        // budget leaves i equal to budget.
        if (e < tol) break;
        // beta needs the previous rho, so rho is only replaced after p is updated.
        const T beta = rho1 / rho;
        p = r + beta * p;
        ++i;
        rho = rho1;
    }

    if (verbose)
        LOG_INFO << "Iter " << i << "th of " << budget << " with tolerance " << std::fixed << std::setprecision(6)
                 << e;
    // A negative maxit runs no iteration, so any b whose norm exceeds tol fails here.
    if (!finite || e > tol) log_error(not_invertible_message);
    return x;
}

// Solves each column of B as an independent system with the same settings; the check here covers
// rows only, and cg_solve rejects a non-square A. With verbose true one record is written per
// column.
template <typename T, typename MatType>
arma::Mat<T> cg_solve_columns(const MatType& A, const arma::Mat<T>& B, int maxit, T lambda, T tol, bool verbose)
{
    if (B.n_rows != A.n_rows)
        log_error("PCGm: the right-hand side has " + std::to_string(B.n_rows) + " rows for a matrix of order " +
                  std::to_string(A.n_rows) + ".");
    arma::Mat<T> X(A.n_rows, B.n_cols, arma::fill::zeros);
    arma::Col<T> col(B.n_rows);
    for (uword j = 0; j < B.n_cols; ++j) {
        col = B.col(j);
        X.col(j) = cg_solve<T>(A, col, maxit, lambda, tol, verbose);
    }
    return X;
}

}  // namespace

arma::Col<float> _PCGv(const arma::Mat<float>& A, const arma::Col<float>& b, int maxit, float lambda, float tol,
                       bool verbose)
{
    return cg_solve(A, b, maxit, lambda, tol, verbose);
}
arma::Col<double> _PCGv(const arma::Mat<double>& A, const arma::Col<double>& b, int maxit, double lambda,
                        double tol, bool verbose)
{
    return cg_solve(A, b, maxit, lambda, tol, verbose);
}
arma::Col<float> _PCGv(const arma::SpMat<float>& A, const arma::Col<float>& b, int maxit, float lambda, float tol,
                       bool verbose)
{
    return cg_solve(A, b, maxit, lambda, tol, verbose);
}
arma::Col<double> _PCGv(const arma::SpMat<double>& A, const arma::Col<double>& b, int maxit, double lambda,
                        double tol, bool verbose)
{
    return cg_solve(A, b, maxit, lambda, tol, verbose);
}

arma::Mat<float> _PCGm(const arma::Mat<float>& A, const arma::Mat<float>& B, int maxit, float lambda, float tol,
                       bool verbose)
{
    return cg_solve_columns(A, B, maxit, lambda, tol, verbose);
}
arma::Mat<double> _PCGm(const arma::Mat<double>& A, const arma::Mat<double>& B, int maxit, double lambda,
                        double tol, bool verbose)
{
    return cg_solve_columns(A, B, maxit, lambda, tol, verbose);
}
arma::SpMat<float> _PCGm(const arma::SpMat<float>& A, const arma::Mat<float>& B, int maxit, float lambda,
                         float tol, bool verbose)
{
    // The dense solution is converted to a sparse matrix, which stores only its nonzero values.
    return arma::SpMat<float>(cg_solve_columns(A, B, maxit, lambda, tol, verbose));
}
arma::SpMat<double> _PCGm(const arma::SpMat<double>& A, const arma::Mat<double>& B, int maxit, double lambda,
                          double tol, bool verbose)
{
    return arma::SpMat<double>(cg_solve_columns(A, B, maxit, lambda, tol, verbose));
}
