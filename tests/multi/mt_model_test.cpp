// The multi-trait V against its definition written out with Kronecker
// products: V = sum_r G_r (x) K_r + R (x) I + the environmental terms of
// each trait on its own diagonal block.
#include <gtest/gtest.h>

#include <vector>

#include <armadillo>

#include "multi/mt_model.h"
#include "mt_test_util.h"
#include "test_support.h"
#include "test_random.h"

namespace {

using mtfx::group_matrix;

arma::fmat random_spd(arma::uword n, unsigned seed) {
    kvtest::set_seed(seed);
    arma::mat M = kvtest::randn<arma::mat>(n, 2 * n);
    return arma::conv_to<arma::fmat>::from(M * M.t() / (2.0 * n) + 0.1 * arma::eye(n, n));
}

// Sets Z(i, j) to 1 when i and j leave the same remainder modulo groups; for n = 7 and groups = 2,
// records 0, 2, 4, 6 form one block and 1, 3, 5 the other, and the diagonal is always 1.
arma::sp_fmat group_incidence(arma::uword n, arma::uword groups) {
    arma::fmat Z(n, n, arma::fill::zeros);
    for (arma::uword i = 0; i < n; ++i)
        for (arma::uword j = 0; j < n; ++j)
            if (i % groups == j % groups) Z(i, j) = 1;
    return arma::sp_fmat(Z);
}

// env_per_trait is indexed by trait, so it needs at least traits entries.
struct Case {
    const char* name;
    int traits;
    bool dense_term;
    bool sparse_term;
    std::vector<int> env_per_trait;  // environmental matrices of each trait
};

class MtBuildV : public ::testing::TestWithParam<Case> {};

TEST_P(MtBuildV, EqualsKroneckerDefinition) {
    const Case c = GetParam();
    const arma::uword n = 7;
    std::vector<DenXRM> den;
    std::vector<SpaXRM> spa;
    std::vector<char> types;
    if (c.dense_term) {
        DenXRM d;
        d.name = "GA";
        d.xrm = random_spd(n, 3);
        den.push_back(d);
        types.push_back('d');
    }
    if (c.sparse_term) {
        SpaXRM s;
        s.name = "PA";
        // The elementwise product with a random 0/1 mask drops about half the entries but leaves
        // the pattern unsymmetric; the next line copies the lower triangle over the upper one.
        s.xrm = arma::sp_fmat(random_spd(n, 5) % (kvtest::randu<arma::fmat>(n, n) > 0.5f));
        s.xrm = arma::sp_fmat(arma::symmatl(arma::fmat(s.xrm)));
        spa.push_back(s);
        types.push_back('s');
    }
    // The k-th environmental matrix of a trait groups records modulo 2 + k, so terms of one trait
    // differ from each other.
    std::vector<std::vector<arma::sp_fmat>> env(c.traits);
    for (int t = 0; t < c.traits; ++t)
        for (int k = 0; k < c.env_per_trait[t]; ++k) env[t].push_back(group_incidence(n, 2 + k));

    // Relationship terms are groups 0 to R - 1 of group_matrix, and the residual is group R.
    const int R = static_cast<int>(types.size());
    // mt_layout takes the total record count, n × traits, and must recover n per trait.
    const MtLayout L = mt_layout(c.traits, n * c.traits, env, R);
    ASSERT_EQ(L.n, n);
    const std::vector<StTerm> rel = mt_rel_terms(types, den, spa);

    // Variances fall in [0.5, 1.5) and covariances in [-0.5, 0.5), with either sign.
    kvtest::set_seed(11);
    arma::vec vc = 0.5 + kvtest::randu<arma::vec>(L.n_vc);
    arma::vec covc = kvtest::randu<arma::vec>(L.n_covc) - 0.5;

    arma::mat V;
    mt_build_V<double>(V, vc, covc, L, env, rel);

    arma::mat expected = arma::kron(group_matrix(L, vc, covc, R), arma::eye(n, n));
    for (int r = 0; r < R; ++r) {
        arma::mat K = rel[r].den ? arma::conv_to<arma::mat>::from(*rel[r].den)
                                 : arma::conv_to<arma::mat>::from(arma::fmat(*rel[r].sp));
        expected += arma::kron(group_matrix(L, vc, covc, r), K);
    }
    // An environmental term adds only to its trait's diagonal block; for t = 1 and n = 7 that is
    // rows and columns 7 to 13.
    for (int t = 0; t < c.traits; ++t)
        for (int k = 0; k < L.n_env[t]; ++k)
            expected.submat(t * n, t * n, t * n + n - 1, t * n + n - 1) +=
                vc[L.vc_env(t, k)] * arma::conv_to<arma::mat>::from(arma::fmat(env[t][k]));
    EXPECT_LT(arma::abs(V - expected).max(), 1e-6) << c.name;

    // Rebuilding in place gives the same matrix (no state left over).
    mt_build_V<double>(V, vc, covc, L, env, rel);
    EXPECT_LT(arma::abs(V - expected).max(), 1e-6) << c.name;

    // The float build is checked against the double reference with the looser 1e-4 tolerance that
    // single precision allows.
    arma::fmat Vf;
    mt_build_V<float>(Vf, arma::conv_to<arma::fvec>::from(vc), arma::conv_to<arma::fvec>::from(covc), L, env, rel);
    EXPECT_LT(arma::abs(arma::conv_to<arma::mat>::from(Vf) - expected).max(), 1e-4) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Layouts, MtBuildV,
                         ::testing::Values(Case{"two traits, dense term", 2, true, false, {0, 0}},
                                           Case{"two traits, residual only", 2, false, false, {1, 0}},
                                           Case{"three traits, dense and sparse", 3, true, true, {0, 2, 1}},
                                           Case{"four traits, sparse term", 4, false, true, {1, 1, 0, 0}}),
                         [](const auto& info) { return std::string("case") + std::to_string(info.index); });

// Trait 1 has two environmental terms and R = 1, so the traits have 2, 4 and 2 variances: starts
// 0, 2, 6 and 8 in all. Within a trait, environmental variances come first, then relationship,
// then residual, so vc_rel(1, 0) = 4 and vc_res(1) = 5. Covariances are 2 groups × 3 pairs = 6.
TEST(MtLayout, PositionsFollowTheComponentOrder) {
    std::vector<std::vector<arma::sp_fmat>> env(3);
    env[1].resize(2);
    const MtLayout L = mt_layout(3, 30, env, 1);
    EXPECT_EQ(L.n, 10u);
    EXPECT_EQ(L.vc_start, (std::vector<int>{0, 2, 6}));
    EXPECT_EQ(L.n_vc, 8);
    EXPECT_EQ(L.n_covc, 6);
    EXPECT_EQ(L.vc_rel(1, 0), 4);
    EXPECT_EQ(L.vc_res(1), 5);
    // Pairs (0,1), (0,2), (1,2); the residual group follows the term's.
    EXPECT_EQ(L.covc_at(0, 0, 2), 1);
    // The trait order of a pair does not matter: (2, 1) gives the same index as (1, 2).
    EXPECT_EQ(L.covc_at(0, 2, 1), 2);
    EXPECT_EQ(L.covc_at(1, 0, 1), 3);
    EXPECT_EQ(L.covc_at(1, 1, 2), 5);
}

// Seven records do not split evenly into two traits, and a single trait is refused. With R = 0 and
// no environmental terms, the layout has 2 variances and 1 covariance, so 3 variances do not fit.
TEST(MtLayoutDeathTest, RejectsModelsThatDoNotFit) {
    std::vector<std::vector<arma::sp_fmat>> env(2);
    EXPECT_EXIT(mt_layout(2, 7, env, 1), ::testing::ExitedWithCode(1), "does not divide into 2 traits");
    EXPECT_EXIT(mt_layout(1, 8, env, 1), ::testing::ExitedWithCode(1), "at least two traits");
    const MtLayout L = mt_layout(2, 8, env, 0);
    arma::mat V;
    EXPECT_EXIT(mt_build_V<double>(V, arma::vec(3, arma::fill::ones), arma::vec(1, arma::fill::ones), L, env, {}),
                ::testing::ExitedWithCode(1), "do not fit the multi-trait model");
}

}  // namespace
