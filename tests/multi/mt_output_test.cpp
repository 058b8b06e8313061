// Per-trait result files of the multi-trait analyses: layouts, the "nan"
// rules of the analysis of variance, a full disk, and trait names that
// can not become parts of file names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>

#include "multi/mt_output.h"
#include "test_support.h"

namespace {

using kvtest::read_file;
using kvtest::TempDir;

// Builds mu, twelve herd levels and one age level. Each level is written as effect_level, except
// mu and age, whose effect and level names are the same and appear only once. Numbers are expected
// in default ostream formatting.
TEST(MtOutput, BetaFileHasEveryCoefficientWithoutTrailingTabs) {
    TempDir dir;
    std::vector<std::string> eff = {"mu"}, lev = {"mu"};
    for (int k = 0; k < 13; ++k) {
        eff.push_back(k < 12 ? "herd" : "age");
        lev.push_back(k < 12 ? "H" + std::to_string(k) : "age");
    }
    arma::vec b(14), se(14);
    std::ostringstream want;
    want << "Levels\tEstimation\tSE\n";
    for (arma::uword i = 0; i < 14; ++i) {
        // Gives b from -1.25 in steps of 0.5 and SE from 0.01 to 0.14.
        b[i] = 0.5 * i - 1.25;
        se[i] = 0.01 * (i + 1);
        want << (i == 0 ? "mu" : (i < 13 ? "herd_H" + std::to_string(i - 1) : "age")) << "\t" << b[i] << "\t"
             << se[i] << "\n";
    }
    const std::string file = dir.file("o.y1.beta");
    mt_write_beta<double>(file, "y1", eff, lev, b, se);
    EXPECT_EQ(read_file(file), want.str());
    // Writing to the same path replaces the earlier content. 2.5 and 0.125 are exact in float, so
    // the text matches the double case.
    mt_write_beta<float>(file, "y1", {"mu"}, {"mu"}, arma::fvec{2.5f}, arma::fvec{0.125f});
    EXPECT_EQ(read_file(file), "Levels\tEstimation\tSE\nmu\t2.5\t0.125\n");
}

TEST(MtOutput, AnovaFileKeepsOneLinePerTermAndNanWhereFIsUndefined) {
    TempDir dir;
    // Trait block: mu, a factor of 3 levels, a factor of the same name with
    // 2 levels, a covariate.
    arma::mat X(8, 7, arma::fill::zeros);
    X.col(0).ones();
    for (arma::uword i = 0; i < 8; ++i) {
        X(i, 1 + i % 3) = 1;
        X(i, 4 + i % 2) = 1;
        X(i, 6) = 0.25 * i;
    }
    const arma::vec b{1.0, 0.3, -0.2, 0.4, 0.7, -0.1, 2.0};
    const std::vector<std::string> eff{"mu", "A", "A", "A", "A", "A", "w"};
    const std::string file = dir.file("o.y2.anova");
    struct Case {
        std::vector<int> df;
        double ve;
        const char* f_text[3];   // expected F cells: "nan" or "number"
    };
    // The cases are: all F defined; a term with 0 df gives nan only on its own row; ve = 0 makes
    // every F nan; and df adding up to 7 leaves 8 - 1 - 7 = 0 residual df, which also makes every
    // F nan.
    for (const Case& c : {Case{{2, 1, 1}, 0.5, {"number", "number", "number"}},
                          Case{{2, 0, 1}, 0.5, {"number", "nan", "number"}},
                          Case{{2, 1, 1}, 0.0, {"nan", "nan", "nan"}},
                          Case{{3, 2, 2}, 0.5, {"nan", "nan", "nan"}}}) {
        const std::vector<StAnovaRow> rows = st_anova<double>(X, b, eff, {3, 2, 1}, c.df, true, c.ve, arma::vec());
        mt_write_anova(file, rows);
        std::istringstream in(read_file(file));
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "Factors\tDf\tSumSq\tMeanSq\tF\tPr(>F)");
        const std::vector<std::string> names{"A", "A", "w"};
        const arma::uvec starts{1, 4, 6}, widths{3, 2, 1};
        for (int t = 0; t < 3; ++t) {
            ASSERT_TRUE(std::getline(in, line));
            std::istringstream f(line);
            std::string name, df, ss, ms, F, p;
            f >> name >> df >> ss >> ms >> F >> p;
            EXPECT_EQ(name, names[t]);
            EXPECT_EQ(df, std::to_string(c.df[t]));
            // The expected sum of squares is that of the term's own fitted values, centred on
            // their mean.
            const arma::vec fit = X.cols(starts[t], starts[t] + widths[t] - 1) *
                                  b.subvec(starts[t], starts[t] + widths[t] - 1);
            const arma::vec dv = fit - arma::mean(fit);
            EXPECT_NEAR(std::stod(ss), arma::dot(dv, dv), 1e-5 * (1 + arma::dot(dv, dv)));
            if (std::string(c.f_text[t]) == "nan") {
                EXPECT_EQ(F, "nan") << line;
                EXPECT_EQ(p, "nan") << line;
            } else {
                // F is checked as SumSq / Df / ve.
                EXPECT_NEAR(std::stod(F), arma::dot(dv, dv) / c.df[t] / c.ve, 1e-5 * std::stod(F)) << line;
                EXPECT_GE(std::stod(p), 0.0);
                EXPECT_LE(std::stod(p), 1.0);
            }
        }
        ASSERT_TRUE(std::getline(in, line));
        // The last row is the residual, named e: df = records - 1 - term df, SumSq = df × ve,
        // MeanSq = ve, and F and p are shown as ".".
        const int dfe = 8 - 1 - (c.df[0] + c.df[1] + c.df[2]);
        std::ostringstream e;
        e << "e\t" << dfe << "\t" << dfe * c.ve << "\t" << c.ve << "\t.\t.";
        EXPECT_EQ(line, e.str());
        EXPECT_FALSE(std::getline(in, line));
    }
}

TEST(MtOutputDeathTest, AFullDiskIsAnErrorRecord) {
    const std::vector<StAnovaRow> rows(2);
    // Opening /dev/full succeeds but writing to it fails, which tests the write error path. The
    // path in a missing directory tests the open error instead.
    EXPECT_EXIT(mt_write_beta<double>("/dev/full", "y", {"mu"}, {"mu"}, arma::vec{1.0}, arma::vec{0.1}),
                ::testing::ExitedWithCode(1), kvtest::error_pattern("failed to write the file [/dev/full]."));
    EXPECT_EXIT(mt_write_anova("/dev/full", rows), ::testing::ExitedWithCode(1),
                kvtest::error_pattern("failed to write the file [/dev/full]."));
    EXPECT_EXIT(mt_write_beta<double>("/nonexistent-dir/o.y.beta", "y", {"mu"}, {"mu"}, arma::vec{1.0},
                                      arma::vec{0.1}),
                ::testing::ExitedWithCode(1),
                kvtest::error_pattern("can not open the file /nonexistent-dir/o.y.beta to write."));
}

TEST(MtOutput, FileNamesAndTheirMessage) {
    EXPECT_EQ(mt_trait_file("out", "y1", "rand"), "out.y1.rand");
    // The file list is joined with ", " and closed with "].".
    EXPECT_EQ(mt_files_message("Random effects of all individuals are saved in files [", {"out.y1.rand", "out.y2.rand"}),
              "Random effects of all individuals are saved in files [out.y1.rand, out.y2.rand].");
    // Usable names pass; a position outside the header is left to the model.
    const std::vector<std::string> header{"id", "y1", "y.2", "weight_kg", "-"};
    // Positions are header column indices. Position 9 lies beyond the header and still passes.
    mt_check_traits({1, 2, 3, 4}, header);
    mt_check_traits({1, 9}, header);
}

TEST(MtOutputDeathTest, TraitsThatCanNotNameTheirFilesAreRefused) {
    struct Case {
        std::vector<std::string> header;
        std::vector<int> pos;
        const char* message;
    };
    // The messages are regular expressions, hence the escaped brackets. The cases cover a repeated
    // column, path separators, "..", an empty name and two traits with the same name.
    for (const Case& c : {Case{{"id", "a", "b"}, {1, 2, 1}, "column 2 is given more than once"},
                          Case{{"id", "a", "../x"}, {1, 2}, "name \\[../x\\] of the trait in column 3"},
                          Case{{"id", "a/b", "c"}, {1, 2}, "name \\[a/b\\] of the trait in column 2"},
                          Case{{"id", "a", ".."}, {2, 1}, "name \\[..\\] of the trait"},
                          Case{{"id", "", "c"}, {1, 2}, "name \\[\\] of the trait in column 2"},
                          Case{{"id", "w", "w"}, {1, 2}, "two traits are named \\[w\\]"}})
        EXPECT_EXIT(mt_check_traits(c.pos, c.header), ::testing::ExitedWithCode(1), c.message) << c.message;
}

}  // namespace
