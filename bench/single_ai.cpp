// One AI-REML iteration of the single-trait model (V from one dense float
// relationship term, inversion, P, Py, the score and average information,
// the AI step kept to non-negative variances) beside its floor: a bare
// LAPACK potrf + potri of an n x n double matrix on the same threads. Both run
// in every benchmark iteration; the counter `ratio` is the AI iteration's
// total time over the floor's, `potri_s` and `ai_s` the seconds of each.
// The steps of the iteration are reported as seconds per iteration too.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <armadillo>

#include "bench_support.h"
#include "single/st_reml.h"

namespace {

struct Model {
    arma::fmat K;
    arma::mat X;
    arma::vec y;
    std::vector<DenXRM> den;
    std::vector<StTerm> terms;
};

// A positive definite relationship-like matrix (exponential decay plus a
// diagonal), two-level factor plus a covariate, random y.
Model make_model(arma::uword n) {
    Model m;
    m.K = kvbench::decaying_relationship(n);
    arma::arma_rng::set_seed(7);
    m.X.zeros(n, 4);
    m.X.col(0).ones();
    for (arma::uword i = 0; i < n; ++i) m.X(i, 1 + i % 2) = 1;
    m.X.col(3) = arma::randn<arma::vec>(n);
    m.y = arma::randn<arma::vec>(n);
    m.den.resize(1);
    m.den[0].xrm = std::move(m.K);
    m.terms = st_terms({}, {'d'}, m.den, {});
    return m;
}

void BM_ai_iteration(benchmark::State& state) {
    const arma::uword n = static_cast<arma::uword>(state.range(0));
    Model m = make_model(n);
    const arma::vec vc{1.0, 1.5};
    const std::vector<PsdBlock> blocks = st_blocks(vc.n_elem, 2.5);
    arma::mat P(n, n);
    arma::mat A(n, n);
    double floor_s = 0, ai_s = 0, build_s = 0, proj_s = 0, step_s = 0;
    for (auto _ : state) {
        // Floor: potrf + potri of the same V.
        st_build_V<double>(A, vc, m.terms);
        floor_s += kvbench::cholesky_seconds(A, true);

        // One AI iteration: V, P and its products, the AI step.
        arma::vec Py, beta, se;
        const double t0 = kvbench::now_seconds();
        st_build_V<double>(P, vc, m.terms);
        const double t1 = kvbench::now_seconds();
        const double logl = st_projection<double>(P, m.X, m.y, Py, beta, se);
        const double t2 = kvbench::now_seconds();
        const StInfo<double> info = st_information<double>(P, Py, m.terms);
        const PsdStep s = psd_step(vc, info.score, info.ai, blocks);
        const double t3 = kvbench::now_seconds();
        benchmark::DoNotOptimize(logl);
        benchmark::DoNotOptimize(s.d.memptr());
        ai_s += t3 - t0;
        build_s += t1 - t0;
        proj_s += t2 - t1;
        step_s += t3 - t2;
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["potri_s"] = floor_s / it;
    state.counters["ai_s"] = ai_s / it;
    state.counters["ratio"] = ai_s / floor_s;
    state.counters["buildV_s"] = build_s / it;
    state.counters["invert_P_s"] = proj_s / it;
    state.counters["ai_step_s"] = step_s / it;
}

BENCHMARK(BM_ai_iteration)->Arg(5000)->Arg(10000)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
