// The cut of a sparse relationship matrix that the loader runs on every
// sparse term: from the inverse of the additive relationship matrix of a
// simulated pedigree of 100,000 animals (ten generations, parents from the
// generation before; the lower triangle as read from its file, about
// 370,000 stored entries), `SpMat_squ_sub` cuts the square matrix over 50,000 model
// individuals in random order and the block of the other 50,000 (in file
// order) against them. Its floor: the batch (locations, values) constructor
// alone on the entries of the two results. Counters: floor_ms, ratio (cut
// time over floor time), source_entries and result_entries.

#include <benchmark/benchmark.h>

#include <armadillo>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "genotype/pedigree.h"
#include "numeric/spmat_sub.h"
#include "tools/pedigree_sim.h"
#include "xrm/xrm_files.h"

namespace {

constexpr std::size_t animals = 100000;
constexpr std::size_t model_n = 50000;

// The pedigree's inverse relationship matrix as the loader has it: written
// to its sparse file and read back (the lower triangle).
const arma::sp_fmat& source()
{
    static arma::sp_fmat L;
    if (L.n_nonzero == 0) {
        std::mt19937_64 eng(11);
        const pedigree_sim::Pedigree ped = pedigree_sim::random_generations(animals, eng);
        std::vector<int> sire(animals), dam(animals);
        for (std::size_t i = 0; i < animals; ++i) {
            sire[i] = static_cast<int>(ped.sire[i] + 1);  // 1-based, 0 unknown
            dam[i] = static_cast<int>(ped.dam[i] + 1);
        }
        arma::sp_fmat Ainv;
        makePAinv(sire, dam, Ainv);
        const kvbench::ScratchDir dir("kavrin-bench-cut");
        std::vector<std::string> ids(animals);
        for (std::size_t i = 0; i < animals; ++i) ids[i] = "I" + std::to_string(i);
        write_sparse_xrm(Ainv, ids, dir.file("Ainv"));
        L = read_sparse_xrm(dir.file("Ainv.sparse.bin"), animals);
    }
    return L;
}

// The entries of R in column order, as the batch constructor takes them.
void entries(const arma::sp_fmat& R, arma::umat& loc, arma::fvec& vals)
{
    loc.set_size(2, R.n_nonzero);
    vals.set_size(R.n_nonzero);
    arma::uword e = 0;
    for (arma::uword j = 0; j < R.n_cols; ++j)
        for (arma::uword k = R.col_ptrs[j]; k < R.col_ptrs[j + 1]; ++k, ++e) {
            loc(0, e) = R.row_indices[k];
            loc(1, e) = j;
            vals(e) = R.values[k];
        }
}

void BM_relationship_cut(benchmark::State& state)
{
    const arma::sp_fmat& L = source();
    arma::uvec model, extra;
    kvbench::model_and_extra(animals, model_n, 12, model, extra);
    const arma::sp_fmat S = SpMat_squ_sub(L, model), E = SpMat_squ_sub(L, extra, model);
    arma::umat s_loc, e_loc;
    arma::fvec s_val, e_val;
    entries(S, s_loc, s_val);
    entries(E, e_loc, e_val);
    kvbench::time_beside_floor(
        state,
        [&] {
            const double t0 = kvbench::now_seconds();
            const arma::sp_fmat FS(s_loc, s_val, S.n_rows, S.n_cols, true, false);
            const arma::sp_fmat FE(e_loc, e_val, E.n_rows, E.n_cols, true, false);
            const double t1 = kvbench::now_seconds();
            benchmark::DoNotOptimize(FS.n_nonzero + FE.n_nonzero);
            return t1 - t0;
        },
        [&] {
            const arma::sp_fmat xrm = SpMat_squ_sub(L, model);
            const arma::sp_fmat xrm_extra = SpMat_squ_sub(L, extra, model);
            benchmark::DoNotOptimize(xrm.n_nonzero + xrm_extra.n_nonzero);
        });
    state.counters["source_entries"] = static_cast<double>(L.n_nonzero);
    state.counters["result_entries"] = static_cast<double>(S.n_nonzero + E.n_nonzero);
}

}  // namespace

BENCHMARK(BM_relationship_cut)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
