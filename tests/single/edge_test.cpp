// "--single-trait" estimation on data whose REML maximum lies on the edge of
// the parameter space (a herd, a genetic, a genotype-by-environment or the
// residual variance at zero) and inside it, against the supremum of the
// dense log-likelihood over non-negative variances (../multi/edge_cases.h,
// with one trait).
#include "../multi/edge_cases.h"

namespace {

using edgefx::Scenario;

arma::mat one(double v) { return arma::mat(1, 1, arma::fill::value(v)); }

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> s = {
        {"a herd term of no variance beside the relationship matrix", one(1.0), one(1.0), 0.0},
        {"no genetic variance", one(0.0), one(1.5), 0.8},
        {"no residual variance", one(1.0), one(0.0), -1, true, 80, -1, true},
        {"a genotype-by-environment term of no variance", one(1.2), one(1.0), -1, true, 80, 0.0},
        {"inside the parameter space", one(1.5), one(1.0), 1.0, false, 120},
        {"a herd fitted as a fixed and as a random effect", one(1.0), one(1.0), 0.5, false, 80, -1, false, true},
    };
    return s;
}

struct SingleEdge : ::testing::TestWithParam<int> {};

TEST_P(SingleEdge, EveryMethodReachesTheSupremumOverNonNegativeVariances) {
    edgefx::check_scenario(scenarios()[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Cases, SingleEdge, ::testing::Range(0, static_cast<int>(scenarios().size())));

}  // namespace
