// The genotype workflows in process, each beside its floor in the same
// iteration on the same threads:
//   BM_make_xrm_add: "--make-xrm --add" (reading .fam/.bim, allele
//     frequencies, GA block by block, writing <out>.GA) on n = 5,000
//     individuals and m = 50,000 markers ("--step" 10,000), beside a bare
//     single-precision syrk of an n x m matrix; aim ratio <= 1.3.
//   BM_freq: "--freq" on n = 2,000 and m = 500,000, beside a plain read of
//     the .bed bytes (page cache warm); BM_getFreq: the frequency computation
//     alone on the attached .bed, beside the same read.
// The filesets are simulated once into a temporary directory (about 320 MB)
// and removed at exit. Whole-process times and peak memory: genotype_commands.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <armadillo>
#include <boost/filesystem.hpp>

#include "app/kavrin.h"
#include "genotype/genomic.h"
#include "bench_support.h"
#include "tools/bfile_sim.h"

namespace {

struct Workspace {
    kvbench::ScratchDir dir{"kavrin-geno"};
    // Simulates <dir>/<name> once.
    std::string fileset(const std::string& name, std::size_t n, std::size_t m) {
        const std::string prefix = dir.file(name);
        if (!boost::filesystem::exists(prefix + ".bed")) bfile_sim::write_fileset(prefix, n, m);
        return prefix;
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

double bare_syrk(const arma::Mat<float>& Z, arma::Mat<float>& C) {
    const char uplo = 'L', trans = 'N';
    const arma::blas_int n = static_cast<arma::blas_int>(Z.n_rows), k = static_cast<arma::blas_int>(Z.n_cols);
    const float one = 1.0f, zero = 0.0f;
    const double t0 = kvbench::now_seconds();
    arma::blas::syrk<float>(&uplo, &trans, &n, &k, &one, Z.memptr(), &n, &zero, C.memptr(), &n);
    const double t1 = kvbench::now_seconds();
    benchmark::DoNotOptimize(C.memptr());
    return t1 - t0;
}

double plain_read(const std::string& file) {
    static std::vector<char> buf(1 << 20);
    const double t0 = kvbench::now_seconds();
    const int fd = open(file.c_str(), O_RDONLY);
    for (ssize_t k; (k = read(fd, buf.data(), buf.size())) > 0;) benchmark::DoNotOptimize(buf.data());
    close(fd);
    return kvbench::now_seconds() - t0;
}

void BM_make_xrm_add(benchmark::State& state) {
    const std::size_t n = 5000, m = 50000;
    const std::string prefix = workspace().fileset("grm", n, m);
    arma::Mat<float> Z(n, m, arma::fill::randn), C(n, n);
    parameter p;
    p.do_make_xrm = true;
    p.add = true;
    p.bfile = prefix;
    p.step = 10000;
    p.out = prefix + "_out";
    kvbench::time_beside_floor(
        state, [&] { return bare_syrk(Z, C); },
        [&] {
            kavrin<float> run(p);
            run.make_xrm();
        });
}
BENCHMARK(BM_make_xrm_add)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_freq(benchmark::State& state) {
    const std::size_t n = 2000, m = 500000;
    const std::string prefix = workspace().fileset("freq", n, m);
    plain_read(prefix + ".bed");  // warm the page cache
    parameter p;
    p.do_freq = true;
    p.bfile = prefix;
    p.out = prefix + "_out";
    kvbench::time_beside_floor(
        state, [&] { return plain_read(prefix + ".bed"); },
        [&] {
            kavrin<float> run(p);
            run.cal_freq();
        });
}
BENCHMARK(BM_freq)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The frequency computation alone (getFreq on the attached .bed), same data.
void BM_getFreq(benchmark::State& state) {
    const std::size_t n = 2000, m = 500000;
    const std::string prefix = workspace().fileset("freq", n, m);
    BfileBackend backend;
    backend.set_backend(prefix, n, m);
    std::vector<bool> smask(n, true), mmask(m, true);
    arma::Row<float> freq;
    getFreq(backend, 10000, smask, mmask, freq);  // maps the pages once
    kvbench::time_beside_floor(
        state, [&] { return plain_read(prefix + ".bed"); },
        [&] { getFreq(backend, 10000, smask, mmask, freq); });
}
BENCHMARK(BM_getFreq)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
