// SNP effects and genomic mating in process, each beside one pass of
// decoding the same genotypes (the floor) in the same run:
//   BM_snp_projection: the block pass of the additive SNP effects (decode,
//     project the solution, divide) on n = 5,000 individuals and m = 50,000
//     markers ("--step" 10,000).
//   BM_snpeff_workflow: "--snp-effect" from breeding values of the 5,000
//     individuals through a dense "--xrm" matrix (reading the matrix, the
//     frequencies, the single-precision solve, the projection and the file).
//   BM_mating/threads:k: "--mating --add --dom" of 500 sires x 5,000 dams over
//     50,000 markers, at 1 thread and at all threads; counters pair-markers
//     per second, the growth of the resident memory during the call
//     (peak_MB) beside the memory of the pair scores (pairs_MB).
// The data are simulated once into a temporary directory (about 400 MB) and
// removed at exit.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include <armadillo>
#include <boost/filesystem.hpp>

#include "app/kavrin.h"
#include "bench_support.h"
#include "genotype/genomic.h"
#include "numeric/team.h"
#include "snp/snp_effects.h"
#include "tools/bfile_sim.h"

namespace {

constexpr std::size_t kMarkers = 50000;

struct Workspace {
    kvbench::ScratchDir dir{"kavrin-snp"};
    std::string file(const std::string& name) const { return dir.file(name); }

    // 5,000 individuals, their breeding values and a dense SPD matrix over them.
    std::string effects_data() {
        const std::string prefix = file("effects");
        if (boost::filesystem::exists(prefix + ".bed")) return prefix;
        const std::size_t n = 5000;
        bfile_sim::write_fileset(prefix, n, kMarkers, 3);
        std::mt19937_64 gen(1);
        std::normal_distribution<double> z;
        std::uniform_real_distribution<float> off(-1e-4f, 1e-4f);
        std::ofstream gebv(prefix + ".gebv"), id(prefix + "_xrm.id");
        std::ofstream bin(prefix + "_xrm.bin", std::ios::binary);
        gebv << "id value\n";
        std::vector<float> row;
        for (std::size_t i = 0; i < n; ++i) {
            gebv << "i" << i << " " << z(gen) << "\n";
            id << "i" << i << "\n";
            row.assign(i + 1, 0.0f);
            for (std::size_t j = 0; j < i; ++j) row[j] = off(gen);
            row[i] = 1.0f;  // diagonally dominant: positive definite
            bin.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(4 * row.size()));
        }
        return prefix;
    }

    // 5,500 individuals, every eleventh a sire, and SNP effects of every marker.
    std::string mating_data() {
        const std::string prefix = file("mating");
        if (boost::filesystem::exists(prefix + ".bed")) return prefix;
        const std::size_t n = 5500;
        bfile_sim::write_fileset(prefix, n, kMarkers, 5);
        std::ofstream fam(prefix + ".fam");
        for (std::size_t i = 0; i < n; ++i) fam << "f i" << i << " 0 0 " << (i % 11 == 0 ? 1 : 2) << " -9\n";
        std::mt19937_64 gen(2);
        std::normal_distribution<double> z;
        std::uniform_real_distribution<double> p(0.05, 0.95);
        std::ofstream score(prefix + ".snpeff");
        score << "id\ta1\ta2\tfreq_a1\tadd_a1\tdom_a1\n";
        for (std::size_t j = 0; j < kMarkers; ++j)
            score << "snp" << j << "\tA\tG\t" << p(gen) << "\t" << 0.01 * z(gen) << "\t" << 0.005 * z(gen) << "\n";
        return prefix;
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// One pass of decoding every marker for every individual, `step` at a time.
double decode_pass(const std::string& prefix, std::size_t n, std::uint64_t step) {
    BfileBackend backend;
    backend.set_backend(prefix, n, kMarkers);
    backend.set_encoding(ADD);
    const std::vector<bool> samples(n, true), markers(kMarkers, true);
    arma::Mat<float> B(n, step);
    MarkerBlocks blocks(markers, step);
    const double t0 = kvbench::now_seconds();
    while (blocks.next()) backend.get(B, blocks.start, 0, blocks.flags(), samples, true);
    benchmark::DoNotOptimize(B.memptr());
    return kvbench::now_seconds() - t0;
}

// Resident memory of this process in MB: "VmRSS" now, or "VmHWM", the peak
// since the last reset_peak().
double memory_mb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    return 0.0;
}
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void BM_snp_projection(benchmark::State& state) {
    const std::size_t n = 5000;
    const std::uint64_t step = 10000;
    const std::string prefix = workspace().effects_data();
    BfileBackend backend;
    backend.set_backend(prefix, n, kMarkers);
    const std::vector<bool> samples(n, true), markers(kMarkers, true);
    arma::Row<float> freq;
    {
        std::vector<bool> s = samples, mk = markers;
        getFreq(backend, step, s, mk, freq);
    }
    const arma::mat solution = arma::randn<arma::mat>(n, 1);
    decode_pass(prefix, n, step);  // warm the page cache
    SnpGenotypes geno{backend, markers, samples, true, step, freq, {}, {}};
    kvbench::time_beside_floor(
        state, [&] { return decode_pass(prefix, n, step); },
        [&] {
            const arma::mat effects = snp_effects_of(geno, ADD, solution, 1.0);
            benchmark::DoNotOptimize(effects.memptr());
        });
}
BENCHMARK(BM_snp_projection)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_snpeff_workflow(benchmark::State& state) {
    const std::size_t n = 5000;
    const std::string prefix = workspace().effects_data();
    decode_pass(prefix, n, 10000);
    parameter p;
    p.do_snp_effect = true;
    p.add = true;
    p.bfile = prefix;
    p.gebv = prefix + ".gebv";
    p.xrm_list = {prefix + "_xrm"};
    p.step = 10000;
    p.out = prefix + "_out";
    kvbench::time_beside_floor(
        state, [&] { return decode_pass(prefix, n, 10000); },
        [&] {
            kavrin<double> run(p);
            run.snpeff_cal();
        });
}
BENCHMARK(BM_snpeff_workflow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_mating(benchmark::State& state) {
    const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0)) : omp_get_num_procs();
    const std::size_t n = 5500, sires = 500, dams = 5000;
    const std::string prefix = workspace().mating_data();
    decode_pass(prefix, n, 10000);
    const int before = omp_get_max_threads();
    kavrin_numeric::set_team_size(threads);
    double kernel = 0, floor = 0, peak = 0;
    for (auto _ : state) {
        floor += decode_pass(prefix, n, 10000);
        parameter p;
        p.do_mating = true;
        p.add = true;
        p.dom = true;
        p.bfile = prefix;
        p.score = prefix + ".snpeff";
        p.step = 10000;
        p.out = prefix + "_out";
        reset_peak();
        const double base = memory_mb("VmRSS");
        const double t0 = kvbench::now_seconds();
        {
            kavrin<double> run(p);
            run.mating();
        }
        const double k = kvbench::now_seconds() - t0;
        peak = std::max(peak, memory_mb("VmHWM") - base);
        kernel += k;
        state.SetIterationTime(k);
    }
    kavrin_numeric::set_team_size(before);
    const double it = static_cast<double>(state.iterations());
    const double pair_markers = static_cast<double>(sires) * dams * kMarkers;
    state.counters["threads"] = threads;
    state.counters["pair_markers_per_s"] = pair_markers * it / kernel;
    state.counters["floor_ms"] = floor / it * 1e3;
    state.counters["peak_MB"] = peak;
    state.counters["pairs_MB"] = static_cast<double>(sires) * dams * sizeof(double) / (1 << 20);
}
BENCHMARK(BM_mating)->ArgName("threads")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
