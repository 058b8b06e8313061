// Upper-tail probabilities through Boost.Math.

#include "numeric/distributions.h"

#include <cmath>
#include <limits>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>

namespace {
// Invalid arguments and any exception from Boost both return this NaN, so no call throws.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
}

double pf(double F, int df1, int df2)
{
    if (df1 <= 0 || df2 <= 0 || !std::isfinite(F)) return not_a_number;
    // The F distribution has no mass below zero, so the upper tail there is 1.
    if (F <= 0) return 1.0;
    try {
        const boost::math::fisher_f_distribution<double> dist(df1, df2);
        return 1.0 - boost::math::cdf(dist, F);
    } catch (...) {
        return not_a_number;
    }
}

double pt(double t, int df)
{
    if (df <= 0 || std::isnan(t)) return not_a_number;
    if (std::isinf(t)) return 0.0;
    if (t == 0) return 1.0;
    try {
        const boost::math::students_t_distribution<double> dist(df);
        // This is the upper tail at |t| doubled, so t = -2 and t = 2 give the same probability.
        return 2.0 * (1.0 - boost::math::cdf(dist, std::abs(t)));
    } catch (...) {
        return not_a_number;
    }
}

double pchi(double x)
{
    if (std::isnan(x)) return not_a_number;
    // The chi-square has no mass below zero, so the whole tail lies above any x <= 0.
    if (x <= 0) return 1.0;
    if (std::isinf(x)) return 0.0;
    try {
        const boost::math::chi_squared_distribution<double> dist(1.0);
        // The complement form gives the upper tail directly instead of subtracting the CDF from 1.
        return boost::math::cdf(boost::math::complement(dist, x));
    } catch (...) {
        return not_a_number;
    }
}
