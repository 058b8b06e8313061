// Helpers shared by the benchmark programs.
//
// bench_support.cpp also holds the programs' main: it sets the log to
// information records and above on standard error (so debug records of the
// kernels stay out of the measurements) and runs Google Benchmark.
#pragma once

#include <cstddef>
#include <vector>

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

}  // namespace kvbench
