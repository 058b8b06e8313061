// Helpers shared by the benchmark programs.
//
// bench_support.cpp also holds the programs' main: it sets the log to
// information records and above on standard error (so debug records of the
// kernels stay out of the measurements) and runs Google Benchmark.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <armadillo>
#include <benchmark/benchmark.h>

namespace kvbench {

// A buffer of `bytes` bytes whose pages were first touched by the OpenMP
// threads that later work on them (static schedule, as in `parallel_copy`).
class Buffer {
public:
    explicit Buffer(std::size_t bytes);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    char* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    char* data_;
    std::size_t size_;
};

// Copies `bytes` bytes from src to dst with all OpenMP threads, each thread
// one contiguous slice: the memory-bandwidth floor of a kernel that moves
// 2 * bytes bytes (bytes read plus bytes written).
void parallel_copy(char* dst, const char* src, std::size_t bytes);

// Seconds of wall-clock time since an arbitrary origin.
double now_seconds();

// The iterations of a benchmark timed beside its floor: each iteration runs
// `floor` (which returns its own seconds), then `kernel`, timed here as the
// iteration's manual time; the counters `floor_ms` (per iteration) and
// `ratio` (kernel time over floor time) close the run.
template <typename Floor, typename Kernel>
void time_beside_floor(benchmark::State& state, Floor floor, Kernel kernel)
{
    double kernel_s = 0, floor_s = 0;
    for (auto _ : state) {
        floor_s += floor();
        const double t0 = now_seconds();
        kernel();
        const double k = now_seconds() - t0;
        kernel_s += k;
        state.SetIterationTime(k);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor_s / it * 1e3;
    state.counters["ratio"] = kernel_s / floor_s;
}

// The floor of a dense inversion or solve: seconds of a bare LAPACK potrf
// (and potri, when `inverse`) of the symmetric positive definite A, in place.
template <typename T>
double cholesky_seconds(arma::Mat<T>& A, bool inverse);

// A positive definite relationship-like matrix of order n: 0.5 exp(-|i-j|/40)
// plus 0.5 on the diagonal.
arma::fmat decaying_relationship(arma::uword n);

// The split of n file positions that the relationship-matrix loader cuts:
// `model_n` model positions in random order (drawn with `seed`) and the
// others, the individuals without records, ascending as in the file.
void model_and_extra(arma::uword n, arma::uword model_n, unsigned seed, arma::uvec& model, arma::uvec& extra);

// A fresh directory under the system's temporary directory ("<stem>-XXXXXX"),
// removed with everything in it when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& stem);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace kvbench
