// Tail probabilities against closed forms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "numeric/distributions.h"

TEST(Pf, ClosedForms)
{
    // Each case pairs a statistic F and the two degrees of freedom with the expected upper tail
    // P(F > f); with df1 = 2 the closed form above gives, for f = 3 and df2 = 2, (1 + 3)^-1 =
    // 0.25.
    struct Case {
        double F;
        int df1, df2;
        double expected;
    };
    // F(2, d2): P(F > f) = (1 + 2 f / d2)^(-d2 / 2)
    const std::vector<Case> cases = {
        {0.0, 3, 7, 1.0},
        {1.0, 1, 1, 0.5},
        {1.0, 2, 2, 0.5},
        {3.0, 2, 2, 0.25},
        {2.5, 2, 10, std::pow(1 + 2 * 2.5 / 10, -5.0)},
        {0.7, 2, 3, std::pow(1 + 2 * 0.7 / 3, -1.5)},
        // F(1, 1) is the square of a Cauchy variable: P = 1 - (2/pi) atan(sqrt f)
        {4.0, 1, 1, 1 - 2 / M_PI * std::atan(2.0)},
    };
    // The check uses an absolute tolerance of 1e-13, and the streamed F names the failing case.
    for (const auto& c : cases) EXPECT_NEAR(pf(c.F, c.df1, c.df2), c.expected, 1e-13) << c.F;
}

TEST(Pf, TinyTailsAndArgumentsOutsideTheDomain)
{
    // the lower tail is 1 in double: exactly 0, never between 0 and 2^-53
    EXPECT_EQ(pf(1e12, 3, 50), 0.0);
    // At these F the upper tail of F(4, 100) is tiny, so each result must be exactly zero or at
    // least 2^-53, which is about 1.1e-16.
    for (double F : {50.0, 100.0, 200.0, 400.0}) {
        const double p = pf(F, 4, 100);
        EXPECT_TRUE(p == 0.0 || p >= std::ldexp(1.0, -53)) << F;
    }
    const double inf = std::numeric_limits<double>::infinity();
    // A NaN or infinite statistic of either sign gives NaN; positive infinity also gives NaN here,
    // not zero.
    for (double F : {inf, -inf, std::nan("")}) EXPECT_TRUE(std::isnan(pf(F, 2, 3)));
    EXPECT_TRUE(std::isnan(pf(1.0, 0, 3)));
    EXPECT_TRUE(std::isnan(pf(1.0, 2, 0)));
    EXPECT_TRUE(std::isnan(pf(1.0, -1, 3)));
    // A statistic just below zero still gives the whole mass, 1.
    EXPECT_EQ(pf(-1e-17, 2, 3), 1.0);
}

TEST(Pt, ClosedForms)
{
    // df 1 (Cauchy): 1 - (2/pi) atan|t|; df 2: 1 - |t| / sqrt(t^2 + 2)
    for (double t : {0.3, 1.0, 2.0, 7.5}) {
        EXPECT_NEAR(pt(t, 1), 1 - 2 / M_PI * std::atan(t), 1e-13);
        EXPECT_NEAR(pt(-t, 2), 1 - t / std::sqrt(t * t + 2), 1e-13);
        // Both tails count, so the sign of t never changes the result.
        EXPECT_EQ(pt(t, 5), pt(-t, 5));
    }
    EXPECT_EQ(pt(0.0, 4), 1.0);
    EXPECT_EQ(pt(std::numeric_limits<double>::infinity(), 4), 0.0);
    EXPECT_TRUE(std::isnan(pt(std::nan(""), 4)));
    EXPECT_TRUE(std::isnan(pt(1.0, 0)));
}

TEST(Pchi, ClosedForm)
{
    // erfc(sqrt(x / 2)) is the upper tail of chi-square with one degree of freedom; the next line
    // confirms that 3.8414588 sits at 0.05.
    for (double x : {0.01, 1.0, 3.8414588, 10.0, 50.0}) EXPECT_NEAR(pchi(x), std::erfc(std::sqrt(x / 2)), 1e-14);
    EXPECT_NEAR(pchi(3.8414588), 0.05, 1e-8);
    EXPECT_EQ(pchi(0.0), 1.0);
    EXPECT_EQ(pchi(std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_TRUE(std::isnan(pchi(std::nan(""))));
}
