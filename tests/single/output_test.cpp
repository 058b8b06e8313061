// Result tables of the single-trait analysis: analysis of variance against
// sums of squares computed here, predicted effects of extra individuals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <armadillo>

#include "single/st_output.h"

namespace {

TEST(SingleOutput, AnovaRowsPerTermWithNanWhereFIsUndefined) {
    // X = [mu | factor A (3 levels) | factor A again (2 levels, same name) | covariate]
    arma::mat X(6, 7, arma::fill::zeros);
    X.col(0).ones();
    for (arma::uword i = 0; i < 6; ++i) {
        X(i, 1 + i % 3) = 1;
        X(i, 4 + i % 2) = 1;
        X(i, 6) = 0.5 * i;
    }
    const arma::vec beta{1.0, 0.3, -0.2, 0.4, 0.7, -0.1, 2.0};
    const std::vector<std::string> eff{"mu", "A", "A", "A", "A", "A", "w"};
    const arma::vec resid{0.1, -0.2, 0.3, -0.1, 0.0, 0.2};
    struct Case {
        std::vector<int> df;
        bool mixed;
        double ve;
    };
    for (const Case& c : {Case{{2, 1, 1}, true, 0.8}, Case{{2, 0, 1}, false, 0}, Case{{2, 1, 1}, false, 0}}) {
        const auto rows = st_anova<double>(X, beta, eff, {3, 2, 1}, c.df, c.mixed, c.ve, resid);
        ASSERT_EQ(rows.size(), 4u);
        // One name per term, even when two adjacent terms share it.
        EXPECT_EQ(rows[0].name, "A");
        EXPECT_EQ(rows[1].name, "A");
        EXPECT_EQ(rows[2].name, "w");
        EXPECT_EQ(rows[3].name, "e");
        const int dfe = 6 - 1 - (c.df[0] + c.df[1] + c.df[2]);
        EXPECT_EQ(rows[3].df, dfe);
        const arma::vec r = resid - arma::mean(resid);
        const double mse = c.mixed ? c.ve : arma::dot(r, r) / dfe;
        EXPECT_NEAR(rows[3].ms, mse, 1e-12);
        const arma::uvec starts{1, 4, 6}, widths{3, 2, 1};
        for (int t = 0; t < 3; ++t) {
            const arma::vec f = X.cols(starts[t], starts[t] + widths[t] - 1) *
                                beta.subvec(starts[t], starts[t] + widths[t] - 1);
            const arma::vec dv = f - arma::mean(f);
            EXPECT_NEAR(rows[t].ss, arma::dot(dv, dv), 1e-12) << t;
            if (c.df[t] < 1) {
                EXPECT_TRUE(std::isnan(rows[t].f));
                EXPECT_TRUE(std::isnan(rows[t].p));
                EXPECT_TRUE(std::isnan(rows[t].ms));
            } else {
                EXPECT_NEAR(rows[t].f, rows[t].ss / c.df[t] / mse, 1e-9);
                EXPECT_GE(rows[t].p, 0.0);
                EXPECT_LE(rows[t].p, 1.0);
            }
        }
    }
    // No residual degrees of freedom: F and p are NaN, never a crash.
    const auto rows = st_anova<double>(X, beta, eff, {3, 2, 1}, {2, 1, 2}, false, 0, resid);
    EXPECT_EQ(rows.back().df, 0);
    for (int t = 0; t < 3; ++t) EXPECT_TRUE(std::isnan(rows[t].p));
}

TEST(SingleOutput, EffectsOfExtraIndividualsComeFromTheirBlock) {
    // Two model records, a dense term with one extra individual, a sparse
    // term with none.
    std::vector<DenXRM> den(1);
    den[0].xrm = arma::fmat{{1.0f, 0.5f}, {0.5f, 1.0f}};
    den[0].xrm_extra = arma::fmat{{0.25f, 0.5f}};
    den[0].extra_ids = {"Z"};
    std::vector<SpaXRM> spa(1);
    spa[0].xrm = arma::sp_fmat(arma::fmat{{1.0f, 0.0f}, {0.0f, 1.0f}});
    const auto terms = st_terms({}, {'s', 'd'}, den, spa);
    const arma::vec vc{2.0, 3.0, 4.0}, Py{1.0, -1.0}, y{0, 0}, beta;
    const arma::mat X;
    const arma::mat eff = st_predict_effects<double>({"a", "b", "Y", "Z"}, 2, vc, terms, 0, Py, y, X, beta);
    ASSERT_EQ(eff.n_rows, 4u);
    EXPECT_DOUBLE_EQ(eff(0, 0), 2.0);
    EXPECT_DOUBLE_EQ(eff(1, 0), -2.0);
    EXPECT_DOUBLE_EQ(eff(0, 1), 3.0 * 0.5);
    EXPECT_DOUBLE_EQ(eff(1, 1), 3.0 * -0.5);
    EXPECT_DOUBLE_EQ(eff(3, 1), 3.0 * (0.25 - 0.5));
    EXPECT_DOUBLE_EQ(eff(0, 2), 4.0);
    for (arma::uword c = 0; c < 3; ++c) EXPECT_TRUE(std::isnan(eff(2, c)));   // "Y": in no term
    EXPECT_TRUE(std::isnan(eff(3, 0)));
    EXPECT_TRUE(std::isnan(eff(3, 2)));
}

// Result files that do not reach the disk end the run with one error
// record instead of passing for written results.
TEST(SingleOutputDeathTest, AFullDiskIsAnErrorRecord) {
    const arma::vec v{1.0, 2.0}, se{0.1, 0.2};
    const std::vector<std::string> names{"G", "e"}, levels{"mu", "M"};
    const std::vector<std::string> effects{"mu", "sex"};
    EXPECT_EXIT(st_write_vars<double>("/dev/full", names, v, se, v, se), ::testing::ExitedWithCode(1),
                "failed to write the file \\[/dev/full\\]");
    EXPECT_EXIT(st_write_beta<double>("/dev/full", effects, levels, v, se), ::testing::ExitedWithCode(1),
                "failed to write the file \\[/dev/full\\]");
    StAnovaRow row;
    row.name = "e";
    EXPECT_EXIT(st_write_anova("/dev/full", {row}), ::testing::ExitedWithCode(1),
                "failed to write the file \\[/dev/full\\]");
}

}  // namespace
