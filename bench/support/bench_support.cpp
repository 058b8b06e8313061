/*
 * Shared support for the benchmark programs, plus their main. Buffer and parallel_copy split a
 * byte range into one contiguous slice per OpenMP thread by the same rule, so with an unchanged
 * thread count each thread copies into the pages it first wrote. cholesky_seconds times a bare
 * LAPACK factorization as a kernel's floor. decaying_relationship and model_and_extra build the
 * matrix and the index split that the benchmarks load. ScratchDir owns a temporary directory for
 * the length of a scope.
 */
#include "bench_support.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "logger.h"
#include "numeric/lapack_api.h"

namespace kvbench {

namespace {
// Ceiling division gives each thread an equal slice and the last one the remainder: 10 bytes on 4
// threads is 3, 3, 3, 1. With 5 bytes, per is 2 and thread 3 gets begin = end = 5, an empty slice.
// Must be called inside a parallel region.
void slice(std::size_t bytes, std::size_t& begin, std::size_t& end)
{
    const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
    const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
    const std::size_t per = (bytes + threads - 1) / threads;
    begin = std::min(bytes, t * per);
    end = std::min(bytes, begin + per);
}
}  // namespace

// aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes are rounded up to
// 128; size_ keeps the 100.
Buffer::Buffer(std::size_t bytes) : data_(static_cast<char*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64))), size_(bytes)
{
    if (!data_) throw std::bad_alloc();
#pragma omp parallel
    {
        std::size_t b = 0, e = 0;
        slice(bytes, b, e);
        // The empty-slice check skips threads that got no bytes.
        if (e > b) std::memset(data_ + b, 1, e - b);
    }
}

Buffer::~Buffer() { std::free(data_); }

void parallel_copy(char* dst, const char* src, std::size_t bytes)
{
#pragma omp parallel
    {
        std::size_t b = 0, e = 0;
        slice(bytes, b, e);
        // Uses the same slicing as the constructor, so each byte is written by the thread that
        // first touched it.
        if (e > b) std::memcpy(dst + b, src + b, e - b);
    }
}

double now_seconds()
{
    // The steady clock cannot jump back, so differences of two calls are valid durations.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <typename T>
double cholesky_seconds(arma::Mat<T>& A, bool inverse)
{
    const int n = static_cast<int>(A.n_rows);
    int info = 0;
    const double t0 = now_seconds();
    // Both calls overwrite A in place, so the caller must pass a fresh copy to each timed call.
    kavrin_lapack::potrf(n, A.memptr(), info);
    if (inverse) kavrin_lapack::potri(n, A.memptr(), info);
    const double t1 = now_seconds();
    benchmark::DoNotOptimize(A.memptr());
    return t1 - t0;
}
// The explicit instantiations let other files call the template for float and double with only its
// declaration.
template double cholesky_seconds<float>(arma::Mat<float>&, bool);
template double cholesky_seconds<double>(arma::Mat<double>&, bool);

arma::fmat decaying_relationship(arma::uword n)
{
    arma::fmat K(n, n);
#pragma omp parallel for schedule(static)
    // Columns are the outer loop because Armadillo stores by columns, so each thread fills whole
    // columns of its own. Diagonal: 0.5 + 0.5 = 1; at distance 40: 0.5 e^-1, about 0.18.
    for (long long j = 0; j < static_cast<long long>(n); ++j)
        for (arma::uword i = 0; i < n; ++i) {
            const double d = std::abs(static_cast<double>(i) - static_cast<double>(j));
            K(i, static_cast<arma::uword>(j)) = static_cast<float>(0.5 * std::exp(-d / 40.0) + (d == 0 ? 0.5 : 0.0));
        }
    return K;
}

// model_n must not exceed n. The same seed gives the same split.
void model_and_extra(arma::uword n, arma::uword model_n, unsigned seed, arma::uvec& model, arma::uvec& extra)
{
    std::vector<arma::uword> all(n);
    std::iota(all.begin(), all.end(), 0);
    std::mt19937_64 rng(seed);
    std::shuffle(all.begin(), all.end(), rng);
    model = arma::uvec(std::vector<arma::uword>(all.begin(), all.begin() + model_n));
    std::vector<arma::uword> rest(all.begin() + model_n, all.end());
    std::sort(rest.begin(), rest.end());
    // The extra positions are sorted ascending; the model positions keep their shuffled order.
    extra = arma::uvec(rest);
}

ScratchDir::ScratchDir(const std::string& stem)
    : path_((boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(stem + "-%%%%%%")).string())
{
    boost::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir()
{
    // The error code keeps remove_all from throwing out of the destructor.
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

}  // namespace kvbench

// The benchmark programs' entry: the log shows information records and above
// on standard error only, then Google Benchmark runs as usual.
int main(int argc, char** argv)
{
    init_logging("/dev/null", "0");
    benchmark::Initialize(&argc, argv);
    // Arguments Google Benchmark did not consume end the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
