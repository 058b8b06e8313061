// Helpers shared by the numerical-kernel tests.
#pragma once

#include <omp.h>

#include <armadillo>
#include <iostream>
#include <sstream>
#include <string>

#include "logger.h"
#include "test_random.h"

namespace numtest {

// Captures the log records written while it lives, at debug level.
class LogCapture {
public:
    LogCapture()
    {
        init_logging("/dev/null", "1");
        old_ = std::clog.rdbuf(buffer_.rdbuf());
    }
    ~LogCapture()
    {
        std::clog.rdbuf(old_);
        init_logging("/dev/null", "0");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// Runs with a given OpenMP thread count and puts the old count back.
class ThreadCount {
public:
    explicit ThreadCount(int n) : old_(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(old_); }

private:
    int old_;
};

// A random symmetric positive definite matrix of order n.
template <typename T>
arma::Mat<T> random_spd(arma::uword n, unsigned seed)
{
    kvtest::set_seed(seed);
    const arma::mat M = kvtest::randn<arma::mat>(n, n);
    arma::mat A = M * M.t() + static_cast<double>(n) * arma::eye<arma::mat>(n, n);
    return arma::conv_to<arma::Mat<T>>::from(A);
}

// Element-wise equality that also treats NaN as equal to NaN.
template <typename T>
bool same_bits_or_nan(const arma::Mat<T>& a, const arma::Mat<T>& b)
{
    if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return false;
    for (arma::uword k = 0; k < a.n_elem; ++k) {
        if (std::isnan(a[k]) && std::isnan(b[k])) continue;
        if (a[k] != b[k]) return false;
    }
    return true;
}

}  // namespace numtest
