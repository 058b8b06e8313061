// Loading a model subset from a dense relationship-matrix file through the
// memory mapping (`load_xrm_mapped`): k = 10,000 individuals in random model
// order out of a file of m = 20,000 (about 800 MB), page cache warm, beside
// its floor: a plain sequential read (one buffered stream, seek + read) of
// the same file rows the subset touches. Counters: floor_ms, ratio (load time
// over floor time), touched_MB (bytes of the touched rows), and touch_ms:
// allocating the result and writing every element once (on virtual machines
// the first touch of fresh memory can dominate the load).
//
// A second benchmark adds the other 10,000 individuals as the extra block,
// which touches every row of the file; its floor reads the whole file.

#include "xrm/xrm_load.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <armadillo>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr arma::uword file_n = 20000;
constexpr arma::uword model_n = 10000;

// The file is written once (which leaves it in the page cache) and removed
// when the program ends.
struct MatrixFile {
    std::string path;
    MatrixFile() {
        path = "/tmp/kavrin_bench_xrm_" + std::to_string(getpid()) + ".bin";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-0.1f, 0.1f);
        std::vector<float> row(file_n);
        for (arma::uword i = 0; i < file_n; ++i) {
            for (arma::uword j = 0; j < i; ++j) row[j] = u(rng);
            row[i] = 1.0f + u(rng);
            out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>((i + 1) * sizeof(float)));
        }
    }
    ~MatrixFile() { std::remove(path.c_str()); }
};

const MatrixFile& matrix_file() {
    static MatrixFile f;
    return f;
}

// Reads the file rows of the given positions in file order: the row of
// position p holds p + 1 floats at byte p (p + 1) / 2 * 4.
double sequential_rows(const std::string& path, arma::uvec rows, std::vector<float>& buf) {
    rows = arma::sort(rows);
    std::ifstream in(path, std::ios::binary);
    double sum = 0;
    for (arma::uword k = 0; k < rows.n_elem; ++k) {
        const arma::uword p = rows[k];
        in.seekg(static_cast<std::streamoff>(p * (p + 1) / 2 * sizeof(float)));
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>((p + 1) * sizeof(float)));
        sum += buf[p];
    }
    return sum;
}

void run(benchmark::State& state, bool with_extra) {
    const std::string& path = matrix_file().path;
    arma::uvec model, extra;
    kvbench::model_and_extra(file_n, model_n, 6, model, extra);
    if (!with_extra) extra.reset();
    const arma::uvec touched = with_extra ? arma::join_cols(model, extra) : model;
    double touched_bytes = 0;
    for (arma::uword k = 0; k < touched.n_elem; ++k) touched_bytes += (touched[k] + 1.0) * sizeof(float);
    std::vector<float> buf(file_n);
    sequential_rows(path, touched, buf);  // warm the page cache
    double load = 0, floor = 0, touch = 0;
    for (auto _ : state) {
        {
            const double t0 = kvbench::now_seconds();
            arma::Mat<float> T;
            T.set_size(model.n_elem, model.n_elem);
            T.fill(1.0f);
            arma::Mat<float> U;
            U.set_size(extra.n_elem, model.n_elem);
            U.fill(1.0f);
            benchmark::DoNotOptimize(T.memptr());
            benchmark::DoNotOptimize(U.memptr());
            touch += kvbench::now_seconds() - t0;
        }
        arma::Mat<float> X, E;
        double t0 = kvbench::now_seconds();
        load_xrm_mapped(path, static_cast<long long>(file_n), X, E, model, extra);
        double t1 = kvbench::now_seconds();
        benchmark::DoNotOptimize(X.memptr());
        state.SetIterationTime(t1 - t0);
        load += t1 - t0;
        t0 = kvbench::now_seconds();
        benchmark::DoNotOptimize(sequential_rows(path, touched, buf));
        t1 = kvbench::now_seconds();
        floor += t1 - t0;
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = floor / it * 1e3;
    state.counters["ratio"] = load / floor;
    state.counters["touch_ms"] = touch / it * 1e3;
    state.counters["touched_MB"] = touched_bytes / 1e6;
}

void BM_Load_XRM_model_subset(benchmark::State& state) { run(state, false); }
void BM_Load_XRM_model_and_extra(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_Load_XRM_model_subset)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Load_XRM_model_and_extra)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
