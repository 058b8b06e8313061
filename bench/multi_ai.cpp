// One AI-REML iteration of the two-trait model (V of order N = 2n from one
// dense float relationship term with genetic and residual covariances,
// inversion, P, Py, the AI step over all variances and covariances) beside
// its floor: a bare LAPACK potrf + potri of an N x N double matrix on the
// same threads. Both run in every benchmark iteration; the counter `ratio`
// is the AI iteration's total time over the floor's, `potri_s` and `ai_s`
// the seconds of each, and `buildV_s`, `invert_P_s`, `ai_step_s` the seconds
// of the iteration's three parts.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <armadillo>

#include "bench_support.h"
#include "multi/mt_model.h"
#include "multi/mt_reml.h"

namespace {

struct TwoTraits {
    std::vector<DenXRM> den;
    std::vector<StTerm> rel;
    std::vector<std::vector<arma::SpMat<float>>> env;
    arma::mat X;
    arma::vec y;
};

// Relationships of animals in sib groups of 8 over a background that decays
// with the distance of their numbers; per trait an intercept, a three-level
// factor and a covariate.
TwoTraits make_data(arma::uword n) {
    TwoTraits m;
    m.den.resize(1);
    m.den[0].name = "A";
    arma::fmat& K = m.den[0].xrm;
    K.set_size(n, n);
#pragma omp parallel for schedule(static)
    for (long long jj = 0; jj < static_cast<long long>(n); ++jj) {
        const arma::uword j = static_cast<arma::uword>(jj);
        for (arma::uword i = 0; i < n; ++i) {
            const double dist = std::abs(static_cast<double>(i) - static_cast<double>(j));
            double v = 0.25 * std::exp(-dist / 100.0);
            if (i / 8 == j / 8) v += 0.25;
            if (i == j) v += 0.5;
            K(i, j) = static_cast<float>(v);
        }
    }
    m.rel = mt_rel_terms({'d'}, m.den, {});
    m.env.assign(2, {});
    arma::arma_rng::set_seed(11);
    m.X.zeros(2 * n, 10);
    for (arma::uword t = 0; t < 2; ++t) {
        const arma::uword c = 5 * t;
        for (arma::uword i = 0; i < n; ++i) {
            m.X(t * n + i, c) = 1;
            m.X(t * n + i, c + 1 + i % 3) = 1;
            m.X(t * n + i, c + 4) = 10 + 4 * arma::randu();
        }
    }
    m.y = m.X * arma::randn<arma::vec>(10) + 2 * arma::randn<arma::vec>(2 * n);
    return m;
}

void BM_ai_iteration_two_traits(benchmark::State& state) {
    const arma::uword n = static_cast<arma::uword>(state.range(0));
    const TwoTraits m = make_data(n);
    const MtLayout L = mt_layout(2, m.y.n_elem, m.env, 1);
    const MtModel M{L, m.env, m.rel};
    const arma::vec vc{1.2, 2.0, 0.9, 1.6}, covc{0.5, 0.4};
    const std::vector<PsdBlock> blocks = mt_blocks(L, arma::vec{3.2, 2.5});
    const arma::uword N = 2 * n;
    arma::mat P(N, N), A(N, N);
    double floor_s = 0, ai_s = 0, build_s = 0, proj_s = 0, step_s = 0;
    for (auto _ : state) {
        // Floor: potrf + potri of the same V.
        mt_build_V<double>(A, vc, covc, L, m.env, m.rel);
        floor_s += kvbench::cholesky_seconds(A, true);

        // One AI iteration: V, P and its products, the AI step.
        arma::vec Py, beta, se;
        const double t0 = kvbench::now_seconds();
        mt_build_V<double>(P, vc, covc, L, m.env, m.rel);
        const double t1 = kvbench::now_seconds();
        const double logl = st_projection<double>(P, m.X, m.y, Py, beta, se);
        const double t2 = kvbench::now_seconds();
        const MtInfo<double> info = mt_information<double>(P, Py, M);
        const PsdStep s = psd_step(arma::join_cols(vc, covc), info.score, info.ai, blocks);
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

BENCHMARK(BM_ai_iteration_two_traits)->Arg(2500)->Arg(5000)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
