// Teams sized to the work: the thread counts they give and their limit on
// OpenMP and BLAS.
#include <omp.h>

#include <string>
#include <vector>

#include <armadillo>
#include <gtest/gtest.h>

#include "numeric/team.h"
#include "numeric_test_util.h"

extern "C" int openblas_get_num_threads(void);

namespace {

using kavrin_numeric::team_for;
using kavrin_numeric::team_for_order;
using kavrin_numeric::TeamLimit;

TEST(Team, OneThreadPerGrainWithinTheRunsCount)
{
    numtest::ThreadCount t(8);
    struct Case {
        double work, grain;
        int team;
    };
    const std::vector<Case> cases = {
        {0, 100, 1},      {-5, 100, 1},     {99, 100, 1},   {100, 100, 1},  {199, 100, 1},
        {200, 100, 2},    {799, 100, 7},    {800, 100, 8},  {1e12, 100, 8}, {100, 0, 1},
        {1e300, 1e-300, 8},
    };
    for (const auto& c : cases) EXPECT_EQ(team_for(c.work, c.grain), c.team) << c.work << " / " << c.grain;
    EXPECT_EQ(team_for_order(0), 1);
    EXPECT_EQ(team_for_order(2 * kavrin_numeric::order_grain - 1), 1);
    EXPECT_EQ(team_for_order(2 * kavrin_numeric::order_grain), 2);
    EXPECT_EQ(team_for_order(100000), 8);
    {
        numtest::ThreadCount three(3);
        EXPECT_EQ(team_for(1e12, 100), 3);
    }
    EXPECT_DOUBLE_EQ(kavrin_numeric::triangle_elements(4), 10.0);
}

// Each step of a limit's life, on the OpenMP and on the BLAS count.
bool limit_behaves()
{
    kavrin_numeric::set_team_size(4);
    bool ok = omp_get_max_threads() == 4 && openblas_get_num_threads() == 4;
    {
        const TeamLimit one(1);
        ok = ok && omp_get_max_threads() == 1 && openblas_get_num_threads() == 1;
        {
            const TeamLimit wider(3);  // never raises the count
            ok = ok && omp_get_max_threads() == 1;
        }
        int inside = -1;
#pragma omp parallel
        {
#pragma omp single
            inside = omp_get_num_threads();
        }
        ok = ok && inside == 1;
    }
    ok = ok && omp_get_max_threads() == 4 && openblas_get_num_threads() == 4;
    {
        const TeamLimit two(2);
        ok = ok && omp_get_max_threads() == 2;
#pragma omp parallel num_threads(2)
        {
            const TeamLimit nested(1);  // ignored inside a parallel region
        }
        ok = ok && omp_get_max_threads() == 2 && openblas_get_num_threads() == 2;
    }
    return ok && omp_get_max_threads() == 4 && openblas_get_num_threads() == 4;
}

TEST(Team, LimitHoldsOpenMpAndBlasAndIsUndone)
{
    // A fresh process, so that the BLAS count starts from the library's own.
    EXPECT_EXIT(std::exit(limit_behaves() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

}  // namespace
