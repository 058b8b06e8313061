// "--multi-trait" estimation on data whose REML maximum lies on the edge of
// the parameter space (a residual variance at zero, a genetic correlation of
// minus one, a genetic matrix of rank one, a herd variance at zero beside
// default starting values that need bending) and inside it (edge_cases.h).
#include "edge_cases.h"

namespace {

using edgefx::Scenario;

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> s = {
        {"a residual variance at zero", arma::mat{{1.0, 0.0}, {0.0, 1.2}}, arma::mat{{1.0, 0.0}, {0.0, 0.0}}},
        {"a genetic correlation of minus one", arma::mat{{1.0, -1.0}, {-1.0, 1.0}},
         arma::mat{{1.0, 0.3}, {0.3, 1.0}}},
        {"three traits with a genetic matrix of rank one",
         arma::mat{{1.0, 0.8, -0.6}, {0.8, 0.64, -0.48}, {-0.6, -0.48, 0.36}}, 0.8 * arma::eye(3, 3)},
        {"three traits, a herd term of no variance and starts that need bending",
         arma::mat{{1.0, 0.95, 0.3}, {0.95, 1.0, 0.3}, {0.3, 0.3, 1.0}},
         arma::mat{{1.0, 0.9, 0.0}, {0.9, 1.0, 0.0}, {0.0, 0.0, 1.0}}, 0.0},
        {"inside the parameter space", arma::mat{{1.5, 0.4}, {0.4, 1.0}}, arma::mat{{1.0, 0.2}, {0.2, 1.2}}, 1.0,
         false, 120},
        {"three traits, a herd fitted as a fixed and as a random effect",
         arma::mat{{1.0, 0.5, 0.3}, {0.5, 1.0, 0.4}, {0.3, 0.4, 1.0}}, arma::eye(3, 3), 0.5, false, 80, -1, false,
         true},
    };
    return s;
}

struct MtEdge : ::testing::TestWithParam<int> {};

TEST_P(MtEdge, EveryMethodReachesTheSupremumOverPositiveSemiDefiniteMatrices) {
    const Scenario& sc = scenarios()[GetParam()];
    edgefx::check_scenario(sc, sc.herd == 0.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MtEdge, ::testing::Range(0, static_cast<int>(scenarios().size())));

}  // namespace
