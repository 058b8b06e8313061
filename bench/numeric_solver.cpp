// `solver` (in-place inverse with log-determinant) beside its floor: a bare
// LAPACK potrf + potri of the same matrix on the same threads. Both run in
// every iteration, in alternating order, on a fresh copy of the matrix; the
// counter `ratio` is the solver's total time over the floor's.

#include <benchmark/benchmark.h>

#include <armadillo>

#include "bench_support.h"
#include "numeric/lapack_api.h"
#include "numeric/solver.h"

namespace {

// Symmetric and diagonally dominant, hence positive definite.
template <typename T>
const arma::Mat<T>& spd_matrix(arma::uword n)
{
    static arma::Mat<T> A;
    if (A.n_rows != n) {
        arma::arma_rng::set_seed(1);
        A = arma::randu<arma::Mat<T>>(n, n);
        A = (A + A.t()) / T(2);
        A.diag() += static_cast<T>(n);
    }
    return A;
}

template <typename T>
double kernel_inverse(arma::Mat<T>& A)
{
    T logdet = 0;
    const double t0 = kvbench::now_seconds();
    solver(A, logdet, 0, true);
    const double t1 = kvbench::now_seconds();
    benchmark::DoNotOptimize(logdet);
    return t1 - t0;
}

template <typename T>
void BM_solver(benchmark::State& state)
{
    const arma::uword n = static_cast<arma::uword>(state.range(0));
    const arma::Mat<T>& A0 = spd_matrix<T>(n);
    arma::Mat<T> A(n, n);
    double kernel = 0, floor = 0;
    bool floor_first = true;
    for (auto _ : state) {
        double k = 0;
        if (floor_first) {
            A = A0;
            floor += kvbench::cholesky_seconds(A, true);
        }
        A = A0;
        k = kernel_inverse(A);
        if (!floor_first) {
            A = A0;
            floor += kvbench::cholesky_seconds(A, true);
        }
        floor_first = !floor_first;
        kernel += k;
        state.SetIterationTime(k);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor / it * 1e3;
    state.counters["ratio"] = kernel / floor;
}

}  // namespace

BENCHMARK_TEMPLATE(BM_solver, float)->Arg(2000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_TEMPLATE(BM_solver, double)->Arg(2000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
