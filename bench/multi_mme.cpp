// The multi-trait solution with given components ("--mme" with two traits:
// V of order N = 2n from one dense float relationship term, V^-1 X and
// V^-1 y by Cholesky, beta, its standard errors and Py) beside its floor: a
// bare LAPACK potrf of the same N x N double matrix on the same threads.
// Both run in every benchmark iteration; the counter `ratio` is the
// solution's time over the floor's; `buildV_s` is the part that assembles V.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <armadillo>

#include "bench_support.h"
#include "multi/mt_model.h"
#include "multi/mt_solve.h"

namespace {

struct Model {
    std::vector<DenXRM> den;
    std::vector<StTerm> rel;
    std::vector<std::vector<arma::SpMat<float>>> env;
    arma::mat X;
    arma::vec y;
};

// A positive definite relationship-like matrix (exponential decay plus a
// diagonal); per trait an intercept, a two-level factor and a covariate.
Model make_model(arma::uword n) {
    Model m;
    m.den.resize(1);
    m.den[0].xrm = kvbench::decaying_relationship(n);
    m.rel = mt_rel_terms({'d'}, m.den, {});
    m.env.assign(2, {});
    arma::arma_rng::set_seed(7);
    m.X.zeros(2 * n, 8);
    for (arma::uword t = 0; t < 2; ++t)
        for (arma::uword i = 0; i < n; ++i) {
            m.X(t * n + i, 4 * t) = 1;
            m.X(t * n + i, 4 * t + 1 + i % 2) = 1;
            m.X(t * n + i, 4 * t + 3) = arma::randn();
        }
    m.y = arma::randn<arma::vec>(2 * n);
    return m;
}

void BM_mme_two_traits(benchmark::State& state) {
    const arma::uword n = static_cast<arma::uword>(state.range(0));
    Model m = make_model(n);
    const MtLayout L = mt_layout(2, m.y.n_elem, m.env, 1);
    const arma::vec vc{1.0, 1.5, 0.8, 2.0}, covc{0.4, 0.3};
    arma::mat A;
    double floor_s = 0, solve_s = 0, build_s = 0;
    for (auto _ : state) {
        // Floor: potrf of the same V.
        double t0 = kvbench::now_seconds();
        mt_build_V<double>(A, vc, covc, L, m.env, m.rel);
        build_s += kvbench::now_seconds() - t0;
        floor_s += kvbench::cholesky_seconds(A, false);
        A.reset();

        arma::vec Py, beta, se;
        t0 = kvbench::now_seconds();
        mt_solve_given<double>(m.X, m.y, vc, covc, L, m.env, m.rel, StSolveOptions(), Py, beta, se);
        solve_s += kvbench::now_seconds() - t0;
        benchmark::DoNotOptimize(Py.memptr());
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["potrf_s"] = floor_s / it;
    state.counters["mme_s"] = solve_s / it;
    state.counters["buildV_s"] = build_s / it;
    state.counters["ratio"] = solve_s / floor_s;
}

BENCHMARK(BM_mme_two_traits)->Arg(2500)->Arg(5000)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
