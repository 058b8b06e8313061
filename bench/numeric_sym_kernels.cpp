// `Mat_plus_equal` and `Mat_dot` with a double matrix of order 10,000 and a
// float term (dense, or sparse with 1% of its entries stored) beside a plain
// parallel copy (the floor), timed in the same iterations on the same
// threads.
//
// Bytes a kernel must move (n = 10,000):
//   Mat_plus_equal dense:  read A's and B's lower triangles, write all of A
//                          = 4n^2 + 2n^2 + 8n^2 = 14 n^2
//   Mat_dot dense:         read A's and B's lower triangles = 6 n^2
// The dense kernels are compared with a copy of half that many bytes (the
// copy reads and writes them): fraction = copy time / kernel time.
//
// The sparse kernels touch scattered elements of A, each on its own 64-byte
// cache line, so they are counted in cache lines (m = stored entries on and
// below the diagonal; 12 bytes of value and row index per entry):
//   Mat_plus_equal sparse: A(i,j) line read and written, A(j,i) line read
//                          and written: 4 * 64 + 12 = 268 m
//   Mat_dot sparse:        A(i,j) line read: 64 + 12 = 76 m
// Those bytes would fit in the processor's cache, so a copy of the same
// bytes would not measure memory; they are compared with the memory
// bandwidth of the dense copy (700 MB) instead:
// fraction = (kernel bytes / kernel time) / (copy bytes moved / copy time).
// Counters: copy_ms (the floor's time), GBps (kernel bytes per second) and
// fraction (the share of the copy's memory bandwidth reached).

#include <benchmark/benchmark.h>

#include <armadillo>

#include "bench_support.h"
#include "numeric/sym_kernels.h"

namespace {

constexpr arma::uword order = 10000;

struct Data {
    arma::mat A;
    arma::fmat B;
    arma::sp_fmat S;
    arma::uword lower_entries = 0;
};

Data& data()
{
    static Data d;
    if (d.A.n_elem == 0) {
        arma::arma_rng::set_seed(2);
        d.A.set_size(order, order);
        d.B.set_size(order, order);
        const long long n = static_cast<long long>(order);
        // first touch by the threads that use the columns later
#pragma omp parallel for schedule(static)
        for (long long j = 0; j < n; ++j) {
            double* a = d.A.colptr(j);
            float* b = d.B.colptr(j);
            for (arma::uword i = 0; i < order; ++i) {
                a[i] = 1.0 / (1.0 + static_cast<double>((i * 7 + j * 13) % 101));
                b[i] = static_cast<float>((i * 3 + j * 5) % 17) * 0.01f;
            }
        }
        d.S = arma::sprandu<arma::sp_fmat>(order, order, 0.01);
        for (arma::uword j = 0; j < order; ++j)
            for (arma::uword k = d.S.col_ptrs[j]; k < d.S.col_ptrs[j + 1]; ++k)
                d.lower_entries += d.S.row_indices[k] >= j;
    }
    return d;
}

// Times the kernel and a copy of `copy_bytes` bytes in every iteration.
template <typename Kernel>
void run_against_copy(benchmark::State& state, double kernel_bytes, double copy_bytes, Kernel kernel)
{
    const std::size_t bytes = static_cast<std::size_t>(copy_bytes);
    kvbench::Buffer src(bytes), dst(bytes);
    double k = 0, c = 0;
    for (auto _ : state) {
        double t0 = kvbench::now_seconds();
        kernel();
        double t1 = kvbench::now_seconds();
        state.SetIterationTime(t1 - t0);
        k += t1 - t0;
        t0 = kvbench::now_seconds();
        kvbench::parallel_copy(dst.data(), src.data(), bytes);
        t1 = kvbench::now_seconds();
        benchmark::DoNotOptimize(dst.data());
        c += t1 - t0;
    }
    const double it = static_cast<double>(state.iterations());
    const double kernel_rate = kernel_bytes * it / k, copy_rate = 2 * copy_bytes * it / c;
    state.counters["copy_ms"] = c / it * 1e3;
    state.counters["GBps"] = kernel_rate / 1e9;
    state.counters["fraction"] = kernel_rate / copy_rate;
}

void BM_Mat_plus_equal_dense(benchmark::State& state)
{
    Data& d = data();
    const double n = static_cast<double>(order);
    run_against_copy(state, 14 * n * n, 7 * n * n, [&] { Mat_plus_equal(d.A, d.B, 1e-9); });
}

void BM_Mat_dot_dense(benchmark::State& state)
{
    Data& d = data();
    const double n = static_cast<double>(order);
    double sink = 0;
    run_against_copy(state, 6 * n * n, 3 * n * n, [&] { sink += Mat_dot(d.A, d.B); });
    benchmark::DoNotOptimize(sink);
}

void BM_Mat_plus_equal_sparse(benchmark::State& state)
{
    Data& d = data();
    const double m = static_cast<double>(d.lower_entries), n = static_cast<double>(order);
    state.counters["entries"] = m;
    run_against_copy(state, 268 * m, 7 * n * n, [&] { Mat_plus_equal(d.A, d.S, 1e-9); });
}

void BM_Mat_dot_sparse(benchmark::State& state)
{
    Data& d = data();
    const double m = static_cast<double>(d.lower_entries), n = static_cast<double>(order);
    state.counters["entries"] = m;
    double sink = 0;
    run_against_copy(state, 76 * m, 7 * n * n, [&] { sink += Mat_dot(d.A, d.S); });
    benchmark::DoNotOptimize(sink);
}

}  // namespace

BENCHMARK(BM_Mat_plus_equal_dense)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Mat_dot_dense)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Mat_plus_equal_sparse)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Mat_dot_sparse)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
