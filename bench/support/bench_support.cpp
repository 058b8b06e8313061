#include "bench_support.h"

#include <omp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include <benchmark/benchmark.h>

#include "logger.h"

namespace kvbench {

namespace {
void slice(std::size_t bytes, std::size_t& begin, std::size_t& end)
{
    const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
    const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
    const std::size_t per = (bytes + threads - 1) / threads;
    begin = std::min(bytes, t * per);
    end = std::min(bytes, begin + per);
}
}  // namespace

Buffer::Buffer(std::size_t bytes) : data_(static_cast<char*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64))), size_(bytes)
{
    if (!data_) throw std::bad_alloc();
#pragma omp parallel
    {
        std::size_t b = 0, e = 0;
        slice(bytes, b, e);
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
        if (e > b) std::memcpy(dst + b, src + b, e - b);
    }
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace kvbench

// The benchmark programs' entry: the log shows information records and above
// on standard error only, then Google Benchmark runs as usual.
int main(int argc, char** argv)
{
    init_logging("/dev/null", "0");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
