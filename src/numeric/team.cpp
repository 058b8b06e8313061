/*
 * Sizes thread teams from an amount of work and sets OpenMP and, when it is linked, OpenBLAS to
 * one count. TeamLimit lowers that count for a scope and restores it.
 */
#include "numeric/team.h"

#include <omp.h>

#include <algorithm>

// Present when the program is linked with OpenBLAS (as the build requires).
extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace kavrin_numeric {

int team_for(double work, double grain)
{
    const int most = std::max(1, omp_get_max_threads());
    if (!(work > grain) || !(grain > 0)) return 1;
    const double threads = work / grain;
    // Truncates: work 100000 at grain 32768 gives 3.05, so 3 threads when at least 3 are allowed.
    // A NaN work or grain fails the tests above and gives 1.
    return threads >= most ? most : std::max(1, static_cast<int>(threads));
}

int team_for_order(std::size_t n)
{
    return team_for(static_cast<double>(n), static_cast<double>(order_grain));
}

void set_team_size(int count)
{
    count = std::max(1, count);
    omp_set_num_threads(count);
    if (openblas_set_num_threads) openblas_set_num_threads(count);
}

TeamLimit::TeamLimit(int count)
{
    if (omp_in_parallel()) return;
    const int current = omp_get_max_threads();
    count = std::max(1, count);
    if (count >= current) return;
    previous_ = current;
    set_team_size(count);
}

TeamLimit::~TeamLimit()
{
    if (previous_ > 0) set_team_size(previous_);
}

}  // namespace kavrin_numeric
