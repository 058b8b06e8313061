// Thread teams sized to the work of one parallel loop or one LAPACK call.
//
// Waking a thread costs tens of microseconds (far more on a virtual machine
// or when its processor is busy with another job), and a loop ends only when
// its slowest thread does. A loop or a factorisation over little work
// therefore runs on fewer threads than the run allows: one thread per grain
// of work, never more than the run's thread count. The results do not depend
// on the team size (every kernel splits its work so that each element is
// computed the same way on any number of threads).
#pragma once

#include <cstddef>

namespace kavrin_numeric {

// Elements of a streaming loop (copies, products, sums over contiguous
// memory) that are worth one thread: about 20-50 microseconds of work.
constexpr double loop_grain = 32768;

// Matrix order per thread of a dense factorisation or inverse: below about
// twice this order one thread is faster than several.
constexpr std::size_t order_grain = 160;

// Threads for a loop over `work` elements: one per `grain`, at least one, at
// most the current OpenMP thread count.
int team_for(double work, double grain = loop_grain);

// Elements of the lower triangle of a square matrix of order n, diagonal
// included: the work of a pass over one triangle.
inline double triangle_elements(std::size_t n)
{
    return 0.5 * static_cast<double>(n) * (static_cast<double>(n) + 1.0);
}

// Threads for a dense factorisation, inverse or solve of order n.
int team_for_order(std::size_t n);

// Sets the OpenMP thread count and the BLAS/LAPACK thread count together.
// The OpenMP build of OpenBLAS follows the OpenMP count at its next call,
// but stays at one thread once it has run on one; setting both keeps the
// two in step.
void set_team_size(int count);

// Runs the BLAS/LAPACK calls and the OpenMP loops of the enclosing block on
// at most `count` threads, and puts the previous count back at the end of
// the block. Does nothing inside a parallel region or when `count` is not
// below the current count.
class TeamLimit {
public:
    explicit TeamLimit(int count);
    ~TeamLimit();
    TeamLimit(const TeamLimit&) = delete;
    TeamLimit& operator=(const TeamLimit&) = delete;

private:
    int previous_ = 0;  // 0: nothing was changed
};

}  // namespace kavrin_numeric
