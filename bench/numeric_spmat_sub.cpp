// `SpMat_squ_sub` cutting k = 20,000 listed positions (in random order) from
// a symmetric 50,000 x 50,000 sparse matrix with 1% of its entries non-zero,
// held by its lower triangle (about 12.5 million stored entries), beside its
// floor: the batch (locations, values) constructor alone on the entries of
// the same result. Counters: floor_ms and ratio (cut time over floor time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <armadillo>
#include <numeric>
#include <random>
#include <vector>

#include "bench_support.h"
#include "numeric/spmat_sub.h"

namespace {

constexpr arma::uword order = 50000;
constexpr arma::uword kept = 20000;

// The lower triangle of a symmetric matrix whose off-diagonal entries are
// non-zero with probability 1%, plus its diagonal.
const arma::sp_fmat& source()
{
    static arma::sp_fmat M;
    if (M.n_nonzero == 0) {
        std::mt19937_64 rng(3);
        std::vector<arma::uword> rows, cols;
        std::vector<float> vals;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::geometric_distribution<arma::uword> gap(0.01);
        for (arma::uword c = 0; c < order; ++c) {
            rows.push_back(c);
            cols.push_back(c);
            vals.push_back(1.0f);
            for (arma::uword r = c + 1 + gap(rng); r < order; r += 1 + gap(rng)) {
                rows.push_back(r);
                cols.push_back(c);
                vals.push_back(static_cast<float>(unit(rng)) * 0.1f + 0.01f);
            }
        }
        arma::umat loc(2, vals.size());
        for (std::size_t e = 0; e < vals.size(); ++e) {
            loc(0, e) = rows[e];
            loc(1, e) = cols[e];
        }
        M = arma::sp_fmat(loc, arma::fvec(vals), order, order, true, false);
    }
    return M;
}

const arma::uvec& positions()
{
    static arma::uvec p;
    if (p.n_elem == 0) {
        std::vector<arma::uword> all(order);
        std::iota(all.begin(), all.end(), 0);
        std::mt19937_64 rng(4);
        std::shuffle(all.begin(), all.end(), rng);
        p = arma::uvec(std::vector<arma::uword>(all.begin(), all.begin() + kept));
    }
    return p;
}

void BM_SpMat_squ_sub(benchmark::State& state)
{
    const arma::sp_fmat& M = source();
    const arma::uvec& rows = positions();
    // the floor's input: the result's own entries, in column order
    const arma::sp_fmat R = SpMat_squ_sub(M, rows);
    arma::umat loc(2, R.n_nonzero);
    arma::fvec vals(R.n_nonzero);
    {
        arma::uword e = 0;
        for (arma::uword j = 0; j < R.n_cols; ++j)
            for (arma::uword k = R.col_ptrs[j]; k < R.col_ptrs[j + 1]; ++k, ++e) {
                loc(0, e) = R.row_indices[k];
                loc(1, e) = j;
                vals(e) = R.values[k];
            }
    }
    double cut = 0, floor = 0;
    for (auto _ : state) {
        double t0 = kvbench::now_seconds();
        arma::sp_fmat S = SpMat_squ_sub(M, rows);
        double t1 = kvbench::now_seconds();
        benchmark::DoNotOptimize(S.n_nonzero);
        state.SetIterationTime(t1 - t0);
        cut += t1 - t0;
        t0 = kvbench::now_seconds();
        arma::sp_fmat F(loc, vals, kept, kept, true, false);
        t1 = kvbench::now_seconds();
        benchmark::DoNotOptimize(F.n_nonzero);
        floor += t1 - t0;
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["source_entries"] = static_cast<double>(M.n_nonzero);
    state.counters["result_entries"] = static_cast<double>(R.n_nonzero);
    state.counters["floor_ms"] = floor / it * 1e3;
    state.counters["ratio"] = cut / floor;
}

}  // namespace

BENCHMARK(BM_SpMat_squ_sub)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
