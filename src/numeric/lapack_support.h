// Shared checks of the LAPACK-based kernels.
#pragma once

#include <armadillo>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "logger.h"

namespace kavrin_numeric {

// The order of a square matrix as a LAPACK integer; a matrix that is not
// square or too large for the 32-bit interface ends the run.
template <typename T>
int lapack_order(const arma::Mat<T>& A, const char* kernel)
{
    if (A.n_rows != A.n_cols)
        log_error(std::string(kernel) + ": the matrix is not square (" + std::to_string(A.n_rows) + " x " +
                  std::to_string(A.n_cols) + ").");
    if (A.n_cols > static_cast<arma::uword>(INT_MAX))
        log_error(std::string(kernel) + ": the matrix is too large for the 32-bit LAPACK interface.");
    return static_cast<int>(A.n_cols);
}

// A workspace size returned by a LAPACK query, rounded up and never below
// `minimum`. A single-precision query can come back rounded down to the
// nearest float, so it is moved up by one unit in the last place first.
template <typename T>
int workspace_size(T query, long long minimum)
{
    double v = static_cast<double>(query);
    if (std::is_same<T, float>::value)
        v = static_cast<double>(std::nextafter(static_cast<float>(query), std::numeric_limits<float>::infinity()));
    v = std::ceil(v);
    if (!(v >= static_cast<double>(minimum))) v = static_cast<double>(minimum);
    if (v < 1.0) v = 1.0;
    if (v > static_cast<double>(INT_MAX)) v = static_cast<double>(INT_MAX);
    return static_cast<int>(v);
}

}  // namespace kavrin_numeric
