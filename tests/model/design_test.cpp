// Response vector, fixed-effect design and random-effect matrices built from
// small hand-written phenotype tables.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "model/design.h"

namespace {

// Columns of a table given as rows.
PhenTable by_columns(const std::vector<std::vector<std::string>>& rows) {
    // The column count comes from the first row, so every row must be as long as the first; an
    // empty list gives a table with no columns.
    PhenTable cols(rows.empty() ? 0 : rows[0].size());
    for (const auto& r : rows) {
        for (std::size_t c = 0; c < r.size(); ++c) cols[c].push_back(r[c]);
    }
    return cols;
}

// Builds the signed position lists used below. Going by the cases, a positive value is a table
// column index (0 is id), -1 opens an interaction, and -(c+2) names member column c; user '2:3'
// becomes -1, -3, -4, which is columns 1 and 2.
arma::Col<long long> pos(std::initializer_list<long long> v) { return arma::Col<long long>(std::vector<long long>(v)); }

// Positions index this header and the table columns directly, so "a" is 2, "b" is 3 and "w" is 4.
const std::vector<std::string> HEADER = {"id", "y", "a", "b", "w"};
// Five records: two factors a (x, y) and b (1, 2), covariate w.
const PhenTable TABLE = by_columns({
    {"i1", "1.0", "x", "1", "0.5"},
    {"i2", "2.0", "x", "2", "1.5"},
    {"i3", "3.0", "y", "1", "2.5"},
    {"i4", "4.0", "y", "2", "-1"},
    {"i5", "5.0", "x", "1", "0"},
});

}  // namespace

// A cell passes when it starts with a finite, normal number: trailing text and leading spaces are
// ignored and hex is read. 1e-300 is above the smallest normal double, about 2.2e-308, and passes,
// while 1e-310 is subnormal and fails, as do infinities, NaN and overflow.
TEST(ParseNumber, AcceptsLeadingNumbersAndRejectsNonFiniteOrSubnormal) {
    struct Case {
        std::string cell;
        bool ok;
        double value;
    };
    const std::vector<Case> cases = {
        {"12abc", true, 12},     {"0x10", true, 16},      {"3.5kg", true, 3.5}, {"0", true, 0},
        {"-2.25", true, -2.25},  {"1e-300", true, 1e-300}, {"  7", true, 7},
        {"inf", false, 0},       {"infinity", false, 0},  {"-Inf", false, 0},  {"1e999", false, 0},
        {"Nan", false, 0},       {"nan(1)", false, 0},    {"1e-310", false, 0}, {"1e-400", false, 0},
        {"kg", false, 0},        {"", false, 0},          {"NULL", false, 0},   {"N.A.", false, 0},
    };
    for (const auto& c : cases) {
        // Starting at -99 means a passing case must overwrite v.
        double v = -99;
        EXPECT_EQ(parse_number(c.cell, v), c.ok) << c.cell;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.cell;
        }
    }
}

TEST(SplitTerms, MainTermsAndInteractionsInListOrder) {
    // User '2:3,4' -> -1, -3, -4, 3: the interaction first, closed by the main term.
    auto terms = split_terms(pos({-1, -3, -4, 3}));
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_TRUE(terms[0].interaction);
    EXPECT_EQ(terms[0].cols, (std::vector<int>{1, 2}));
    // codes keeps the raw entries, including the -1 that opens the interaction.
    EXPECT_EQ(terms[0].codes, (std::vector<long long>{-1, -3, -4}));
    EXPECT_FALSE(terms[1].interaction);
    EXPECT_EQ(terms[1].cols, (std::vector<int>{3}));
    // Two interactions, the second closed by the end of the list.
    terms = split_terms(pos({-1, -3, -4, -1, -5, -6}));
    ASSERT_EQ(terms.size(), 2u);
    EXPECT_EQ(terms[1].cols, (std::vector<int>{3, 4}));
    // An empty position list yields no terms.
    EXPECT_TRUE(split_terms(pos({})).empty());
}

TEST(MakeY, StacksTraitsTraitMajorWithNamesAndIds) {
    const std::vector<std::string> header = {"id", "t1", "t2"};
    const PhenTable table = by_columns({
        {"a", "1", "10"},
        {"b", "3.5kg", "0x10"},
        {"c", "12abc", "-2"},
        {"d", "0", "1e-300"},
        {"e", "-7.25", "8"},
    });
    arma::vec y;
    std::vector<std::string> names = {"old"}, ids = {"old"};
    // The traits are stacked in list order, t2 then t1, each with all five records, giving 2 × 5 =
    // 10 values. names and ids start as {"old"} and must be replaced, not appended to.
    makeY(table, header, {2, 1}, y, names, ids);
    const arma::vec expected = {10, 16, -2, 1e-300, 8, 1, 3.5, 12, 0, -7.25};
    ASSERT_EQ(y.n_elem, 10u);
    EXPECT_TRUE(arma::all(y == expected));
    EXPECT_EQ(names, (std::vector<std::string>{"t2", "t1"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    arma::fvec yf;
    makeY(by_columns({{"a", "0.1"}}), {"id", "t"}, {1}, yf, names, ids);
    // The float output compares equal to 0.1 converted to float.
    EXPECT_EQ(yf(0), static_cast<float>(0.1));
}

TEST(MakeYDeath, NonNumericTraitCellsNameRecordAndColumn) {
    const std::vector<std::string> header = {"id", "t1", "t2"};
    // The reported cell is the first failing one, trait by trait.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"kg", "non-digital phenotype value: \"kg\" at 2th row 3th column\\."},
        {"inf", "non-digital phenotype value: \"inf\" at 2th row 3th column\\."},
        {"infinity", "non-digital phenotype value: \"infinity\" at 2th row 3th column\\."},
        {"1e999", "non-digital phenotype value: \"1e999\" at 2th row 3th column\\."},
        {"Nan", "non-digital phenotype value: \"Nan\" at 2th row 3th column\\."},
    };
    for (const auto& c : cases) {
        // Record "b" fails in t1 ("x") and in the tested t2 cell. t2 is listed first, so its cell
        // is the one reported: row 2 counts records from 1 with no header row, and column 3 is the
        // header index 2 plus one.
        const PhenTable table = by_columns({{"a", "1", "2"}, {"b", "x", c.first}});
        arma::vec y;
        std::vector<std::string> names, ids;
        EXPECT_EXIT(makeY(table, header, {2, 1}, y, names, ids), ::testing::ExitedWithCode(1), c.second);
    }
    // A value beyond the single-precision range is not a number in float.
    arma::fvec yf;
    std::vector<std::string> names, ids;
    // 1e300 is a finite double but overflows float, so the float version rejects it.
    EXPECT_EXIT(makeY(by_columns({{"a", "1e300"}}), {"id", "t"}, {1}, yf, names, ids), ::testing::ExitedWithCode(1),
                "non-digital phenotype value: \"1e300\" at 1th row 2th column\\.");
    // Positions are checked against the table before any cell is read.
    arma::vec y;
    EXPECT_EXIT(makeY(by_columns({{"a", "1"}}), {"id", "t"}, {2}, y, names, ids), ::testing::ExitedWithCode(1),
                "phenotype position is out of boundary\\.");
}

TEST(MakeX, DesignNamesColumnCountsAndDegreesOfFreedom) {
    struct Case {
        const char* what;
        arma::Col<long long> dcovar, qcovar;
        arma::mat X;
        std::vector<std::string> effects, levels;
        std::vector<int> ncols, df;
    };
    // For "a, b, a:b and w", X has mu, 2 levels of a, 2 of b, 4 combinations of a:b and w, so
    // ncols is {2, 2, 4, 1}. Each main factor has df 2 - 1 = 1. The interaction has df 4 - 1 - 1 -
    // 1 = 1 once both main terms are in the model, and 4 - 1 = 3 when it stands alone. In
    // "covariates only", qcovar 1 uses the y column as a covariate.
    const std::vector<Case> cases = {
        {"intercept only", pos({}), pos({}), arma::mat(5, 1, arma::fill::ones), {"mu"}, {"mu"}, {}, {}},
        {"a, b, a:b and w",
         pos({2, 3, -1, -4, -5}),
         pos({4}),
         {{1, 1, 0, 1, 0, 1, 0, 0, 0, 0.5},
          {1, 1, 0, 0, 1, 0, 1, 0, 0, 1.5},
          {1, 0, 1, 1, 0, 0, 0, 1, 0, 2.5},
          {1, 0, 1, 0, 1, 0, 0, 0, 1, -1},
          {1, 1, 0, 1, 0, 1, 0, 0, 0, 0}},
         {"mu", "a", "a", "b", "b", "a:b", "a:b", "a:b", "a:b", "w"},
         {"mu", "x", "y", "1", "2", "x:1", "x:2", "y:1", "y:2", "w"},
         {2, 2, 4, 1},
         {1, 1, 1, 1}},
        {"interaction alone",
         pos({-1, -4, -5}),
         pos({}),
         {{1, 1, 0, 0, 0}, {1, 0, 1, 0, 0}, {1, 0, 0, 1, 0}, {1, 0, 0, 0, 1}, {1, 1, 0, 0, 0}},
         {"mu", "a:b", "a:b", "a:b", "a:b"},
         {"mu", "x:1", "x:2", "y:1", "y:2"},
         {4},
         {3}},
        // The main term after the interaction still counts towards its df.
        {"interaction before main term",
         pos({-1, -4, -5, 2}),
         pos({}),
         {{1, 1, 0, 0, 0, 1, 0},
          {1, 0, 1, 0, 0, 1, 0},
          {1, 0, 0, 1, 0, 0, 1},
          {1, 0, 0, 0, 1, 0, 1},
          {1, 1, 0, 0, 0, 1, 0}},
         {"mu", "a:b", "a:b", "a:b", "a:b", "a", "a"},
         {"mu", "x:1", "x:2", "y:1", "y:2", "x", "y"},
         {4, 2},
         {2, 1}},
        {"covariates only", pos({}), pos({4, 1}),
         {{1, 0.5, 1}, {1, 1.5, 2}, {1, 2.5, 3}, {1, -1, 4}, {1, 0, 5}},
         {"mu", "w", "y"}, {"mu", "w", "y"}, {1, 1}, {1, 1}},
    };
    for (const auto& c : cases) {
        arma::mat X;
        std::vector<std::string> effects = {"stale"}, levels = {"stale"};
        std::vector<int> ncols = {7}, df = {7};  // appended to, never cleared
        makeX(TABLE, HEADER, c.dcovar, c.qcovar, X, effects, levels, ncols, df);
        ASSERT_EQ(X.n_rows, c.X.n_rows) << c.what;
        ASSERT_EQ(X.n_cols, c.X.n_cols) << c.what;
        // X is compared with a tolerance; effects, levels, ncols and df are compared exactly.
        EXPECT_TRUE(arma::approx_equal(X, c.X, "absdiff", 1e-12)) << c.what;
        EXPECT_EQ(effects, c.effects) << c.what;
        EXPECT_EQ(levels, c.levels) << c.what;
        std::vector<int> en = {7}, ed = {7};
        en.insert(en.end(), c.ncols.begin(), c.ncols.end());
        ed.insert(ed.end(), c.df.begin(), c.df.end());
        EXPECT_EQ(ncols, en) << c.what;
        EXPECT_EQ(df, ed) << c.what;
    }
}

TEST(MakeX, LevelsSortByteWiseAndFloatCovariatesRound) {
    const PhenTable table = by_columns({{"i1", "9", "0.1"}, {"i2", "10", "1"}, {"i3", "M", "2"}, {"i4", "10", "3"},
                                        {"i5", "9", "4"}});
    arma::fmat X;
    std::vector<std::string> effects, levels;
    std::vector<int> ncols, df;
    makeX(table, {"id", "g", "w"}, pos({1}), pos({2}), X, effects, levels, ncols, df);
    EXPECT_EQ(levels, (std::vector<std::string>{"mu", "10", "9", "M", "w"}));
    const arma::fmat expected = {{1, 0, 1, 0, 0.1f}, {1, 1, 0, 0, 1}, {1, 0, 0, 1, 2}, {1, 1, 0, 0, 3}, {1, 0, 1, 0, 4}};
    EXPECT_TRUE(arma::all(arma::vectorise(X == expected)));
}

TEST(MakeX, FullyCrossedInteractionHasProductDegreesOfFreedom) {
    // Factors of 3 and 4 levels, every combination twice: user '2,3,2:3'.
    std::vector<std::vector<std::string>> rows;
    // 2 × 3 × 4 = 24 records cover every p, q pair twice.
    for (int rep = 0; rep < 2; ++rep)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) rows.push_back({"r", "p" + std::to_string(i), "q" + std::to_string(j)});
    arma::mat X;
    std::vector<std::string> effects, levels;
    std::vector<int> ncols, df;
    makeX(by_columns(rows), {"id", "p", "q"}, pos({1, 2, -1, -3, -4}), pos({}), X, effects, levels, ncols, df);
    EXPECT_EQ(X.n_cols, 1u + 3 + 4 + 12);
    EXPECT_EQ(ncols, (std::vector<int>{3, 4, 12}));
    // Main df are 3 - 1 and 4 - 1; the interaction keeps 12 - 1 - 2 - 3 = 6 = 2 × 3.
    EXPECT_EQ(df, (std::vector<int>{2, 3, 6}));
    // Every record has exactly one level per term.
    EXPECT_TRUE(arma::all(arma::sum(X, 1) == 4.0));
}

TEST(MakeXDeath, ClassChecksConversionsAndPositions) {
    struct Case {
        PhenTable table;
        arma::Col<long long> dcovar, qcovar;
        std::string message;
    };
    const PhenTable constant = by_columns({{"i1", "1", "k", "1"}, {"i2", "2", "k", "2"}, {"i3", "3", "k", "3"}});
    const PhenTable distinct = by_columns({{"i1", "1", "a", "x"}, {"i2", "2", "b", "x"}, {"i3", "3", "c", "y"}});
    // In distinct, "a" has 3 classes for 3 records and fails the population-size check, while in
    // constant it has one class. With -1, -3, -5 the members are columns 1 and 3, so the name is
    // "y:b". In the fourth case b has 2 classes and passes, then y:b has 3 and fails. -12 names
    // column 10, past the 5-entry header, and qcovar 5 is also past its end.
    const std::vector<Case> cases = {
        {distinct, pos({2}), pos({}), "number of class of a should be less than population size\\."},
        {constant, pos({2}), pos({}), "number of class of a should be bigger than 1\\."},
        // Main terms are checked before interactions, wherever they stand.
        {distinct, pos({-1, -3, -5, 2}), pos({}), "number of class of a should be less than population size\\."},
        {distinct, pos({-1, -3, -5, 3}), pos({}), "number of class of y:b should be less than population size\\."},
        {TABLE, pos({}), pos({2}), "non-digital value of quantitative covariates: \"x\" at 1th row 3th column\\."},
        {by_columns({{"i1", "1", "2"}, {"i2", "2", "infinity"}}), pos({}), pos({2}),
         "non-digital value of quantitative covariates: \"infinity\" at 2th row 3th column\\."},
        {TABLE, pos({7}), pos({}), "fixed effect position is out of boundary\\."},
        {TABLE, pos({-1, -3, -12}), pos({}), "fixed effect position is out of boundary\\."},
        {TABLE, pos({}), pos({5}), "covariate position is out of boundary\\."},
        {TABLE, pos({}), pos({-1, -4}), "interaction is not supported for quantitative covariates\\."},
    };
    const std::vector<std::string> header = {"id", "y", "a", "b", "w"};
    for (const auto& c : cases) {
        arma::mat X;
        std::vector<std::string> effects, levels;
        std::vector<int> ncols, df;
        EXPECT_EXIT(makeX(c.table, header, c.dcovar, c.qcovar, X, effects, levels, ncols, df),
                    ::testing::ExitedWithCode(1), c.message);
    }
}

// For each term the matrix has a 1 at (i, j) exactly when records i and j share the level in every
// member column, and no other stored entries.
TEST(MakeR, IncidenceProductsMatchPairwiseLevelAgreement) {
    const std::vector<std::string> header = {"id", "h", "p", "q", "g"};
    const PhenTable table = by_columns({
        {"i1", "A", "1", "u", "a"},
        {"i2", "a", "1", "v", "b"},
        {"i3", "A", "2", "u", "a"},
        {"i4", "B", "2", "u", "c"},
        {"i5", "a", "1", "v", "a"},
    });
    struct Case {
        arma::Col<long long> pos;
        std::vector<std::string> names;
        std::vector<std::vector<int>> cols;  // member columns of each term
    };
    const std::vector<Case> cases = {
        {pos({4}), {"g"}, {{4}}},
        {pos({1}), {"h"}, {{1}}},  // 'A' and 'a' are different levels
        {pos({-1, -4, -5}), {"p:q"}, {{2, 3}}},
        {pos({2, -1, -4, -5}), {"p", "p:q"}, {{2}, {2, 3}}},
    };
    for (const auto& c : cases) {
        // mats starts with 5 entries and names with "stale"; after the call both hold exactly one
        // entry per term.
        std::vector<arma::SpMat<float>> mats(5, arma::SpMat<float>(2, 2));  // surplus entries go
        std::vector<std::string> names = {"stale"};
        makeR(table, header, c.pos, mats, names);
        ASSERT_EQ(mats.size(), c.cols.size());
        EXPECT_EQ(names, c.names);
        for (std::size_t t = 0; t < mats.size(); ++t) {
            arma::fmat expected(5, 5, arma::fill::zeros);
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 5; ++j) {
                    bool same = true;
                    for (int col : c.cols[t]) same = same && table[col][i] == table[col][j];
                    if (same) expected(i, j) = 1;
                }
            EXPECT_TRUE(arma::all(arma::vectorise(arma::fmat(mats[t]) == expected))) << names[t];
            EXPECT_EQ(mats[t].n_nonzero, static_cast<arma::uword>(arma::accu(expected))) << names[t];
        }
    }
    // The listed example: levels a, b, a, c.
    std::vector<arma::SpMat<float>> mats;
    std::vector<std::string> names;
    makeR(by_columns({{"1", "a"}, {"2", "b"}, {"3", "a"}, {"4", "c"}}), {"id", "herd"}, pos({1}), mats, names);
    // Records 0 and 2 share level a, so the stored entries are the four diagonal ones plus (0,2)
    // and (2,0), six in all.
    const arma::umat stored = {{0, 0}, {2, 0}, {1, 1}, {0, 2}, {2, 2}, {3, 3}};
    ASSERT_EQ(mats[0].n_nonzero, stored.n_rows);
    for (arma::uword k = 0; k < stored.n_rows; ++k) EXPECT_EQ(mats[0](stored(k, 0), stored(k, 1)), 1.0f);
    // An empty position list clears both outputs.
    makeR(table, header, pos({}), mats, names);
    EXPECT_TRUE(mats.empty());
    EXPECT_TRUE(names.empty());
}

TEST(MakeRDeath, ClassChecksAndPositions) {
    const std::vector<std::string> header = {"id", "h"};
    // One class is too few, and as many classes as records is too many. A single record with one
    // class already equals the population size and gets that message.
    const std::vector<std::pair<PhenTable, std::string>> cases = {
        {by_columns({{"1", "x"}, {"2", "x"}, {"3", "x"}, {"4", "x"}}), "number of class of h should be bigger than 1\\."},
        {by_columns({{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}),
         "number of class of h should be less than population size\\."},
        {by_columns({{"1", "a"}}), "number of class of h should be less than population size\\."},
    };
    for (const auto& c : cases) {
        std::vector<arma::SpMat<float>> mats;
        std::vector<std::string> names;
        EXPECT_EXIT(makeR(c.first, header, pos({1}), mats, names), ::testing::ExitedWithCode(1), c.second);
    }
    std::vector<arma::SpMat<float>> mats;
    std::vector<std::string> names;
    // -1, -3, -4 names columns 1 and 2, but the header has only indexes 0 and 1.
    EXPECT_EXIT(makeR(by_columns({{"1", "a"}, {"2", "b"}}), header, pos({-1, -3, -4}), mats, names),
                ::testing::ExitedWithCode(1), "random effect position is out of boundary\\.");
}
