// Single- and multi-trait model set-ups on small phenotype tables: record
// filter, y, X, random-effect matrices, registry, counts and the logged model.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/kavrin.h"
#include "model/design.h"
#include "model/setup.h"
#include "test_support.h"

namespace {

using Obj = kavrin<double>;

// Builds an Armadillo column of signed positions from a braced list; an empty list gives a column
// of length zero.
arma::Col<long long> pos(std::initializer_list<long long> v) { return arma::Col<long long>(std::vector<long long>(v)); }

PhenTable by_columns(const std::vector<std::vector<std::string>>& rows) {
    // Turns rows into columns; the first row sets the column count.
    PhenTable cols(rows[0].size());
    for (const auto& r : rows)
        for (std::size_t c = 0; c < r.size(); ++c) cols[c].push_back(r[c]);
    return cols;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character past each hit, so overlapping occurrences are counted.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// ANSI bold colour codes and the reset code, as the logged model formula wraps each term tag.
const std::string GN = "\033[1;32m", M = "\033[1;35m", RD = "\033[1;31m", CY = "\033[1;36m", RS = "\033[0m";
std::string term(const std::string& text, const std::string& colour, const std::string& tag) {
    // For example, term("w", RD, "C") gives " + w(" + RD + "C" + RS + ")".
    return " + " + text + "(" + colour + tag + RS + ")";
}

// One trait y; factor sex, covariate w, random herd and pen; 'note' unused.
std::unique_ptr<Obj> single_trait_object() {
    auto k = std::make_unique<Obj>(parameter{});
    // Columns by position: 0 id, 1 y, 2 sex, 3 herd, 4 w, 5 pen, 6 note.
    k->phen_header = {"id", "y", "sex", "herd", "w", "pen", "note"};
    k->phen_columns = by_columns({
        {"a1", "1.5", "M", "h1", "0.5", "p1", "x"},
        {"a2", "NA", "F", "h1", "1", "p2", "x"},    // missing trait
        {"a3", "2.5", "F", "h2", "2", "p1", "NA"},  // missing only in an unused column: kept
        {"a4", "3", "M", "h2", "1.5", "p1", "x"},
        {"a5", "4", "F", "h1", "3", "p2", "x"},     // not shared
        {"a6", "5", "M", "h2", ".", "p1", "x"},     // missing covariate
        {"a7", "6", "F", "h1", "1", "p2", "x"},
        {"a8", "7", "M", "h1", "2", "p2", "x"},
        {"a9", "8", "F", "h2", "4", "n/a", "x"},    // missing random-term cell
    });
    // One flag per record; only a5 is false.
    k->phen_shared = {true, true, true, true, false, true, true, true, true};
    // A single dense relationship named test.GA, which appears in the formula and in n_vc as one
    // more random term.
    k->xrm_types = {'d'};
    k->den_xrms.resize(1);
    k->den_xrms[0].name = "test.GA";
    return k;
}

// Two traits; a record with "NA" only in the second trait.
std::unique_ptr<Obj> multi_trait_object() {
    auto k = std::make_unique<Obj>(parameter{});
    // Columns by position: 0 id, 1 t1, 2 t2, 3 herd, 4 pen, 5 w.
    k->phen_header = {"id", "t1", "t2", "herd", "pen", "w"};
    k->phen_columns = by_columns({
        {"a1", "1", "10", "h1", "p1", "0.5"},
        {"a2", "2", "NA", "h1", "p2", "1"},
        {"a3", "3", "30", "h2", "p1", "2"},
        {"a4", "4", "40", "h2", "p2", "3"},
        {"a5", "5", "50", "h1", "p2", "4"},
    });
    // Every record is shared; a2 is still dropped for its missing t2.
    k->phen_shared.assign(5, true);
    // A single sparse relationship, x.A, which each trait gets in the expectations below.
    k->xrm_types = {'s'};
    k->spa_xrms.resize(1);
    k->spa_xrms[0].name = "x.A";
    return k;
}

struct MultiPositions {
    // Each per-trait list has one entry per trait: t1 has discrete herd and random herd; t2 has
    // covariate w, random herd and pen, and the gxe term pen with the trait's prefixes.
    std::vector<int> pheno = {1, 2};
    std::vector<arma::Col<long long>> qcovar = {pos({}), pos({5})};
    std::vector<arma::Col<long long>> dcovar = {pos({3}), pos({})};
    std::vector<arma::Col<long long>> rand = {pos({3}), pos({3, 4})};
    std::vector<arma::Col<long long>> gxe = {pos({}), pos({4, -1})};
};

// The multi-trait call takes covariates before discrete terms, while const_yxr_st takes discrete
// terms first.
void run_multi(Obj& k, const MultiPositions& p) { k.const_yxr_mt(p.pheno, p.qcovar, p.dcovar, p.rand, p.gxe); }

}  // namespace

TEST(SingleTraitSetup, BuildsTheModelOfTheCompleteSharedRecords) {
    kvtest::TempDir dir;
    auto k = single_trait_object();
    // Four priors, one for each of the n_vc = 4 components checked below.
    k->param.vc_prior = {1, 1, 1, 1};
    // Saving is on, so each random term is written under the run1 prefix.
    k->param.do_make_xrm = true;
    k->param.out = dir.file("run1");
    k->param.gxe_xrm = {};
    k->rand_registry["pen"] = {0, 7};  // an earlier entry is left alone

    testing::internal::CaptureStderr();
    // The discrete term is sex (2), the covariate is w (4), and the random list yields the terms
    // herd and herd:pen checked below.
    k->const_yxr_st({1}, pos({2}), pos({4}), pos({3, -1, -5, -7}), pos({}));
    const std::string log = testing::internal::GetCapturedStderr();

    // Dropped: a2 (y is NA), a5 (not shared), a6 (w is "."), a9 (pen is "n/a"); a3 stays because
    // its NA is only in the unused note column.
    EXPECT_EQ(k->model_ids, (std::vector<std::string>{"a1", "a3", "a4", "a7", "a8"}));
    EXPECT_TRUE(arma::all(k->y == arma::vec({1.5, 2.5, 3, 6, 7})));
    EXPECT_EQ(k->trait_names, (std::vector<std::string>{"y"}));
    ASSERT_EQ(k->phen_columns_kept.size(), 7u);
    EXPECT_EQ(k->phen_columns_kept[6], (std::vector<std::string>{"x", "NA", "x", "x", "x"}));

    // Columns are mu, sex F, sex M and w; a1 is M with w 0.5, giving {1, 0, 1, 0.5}.
    const arma::mat X = {{1, 0, 1, 0.5}, {1, 1, 0, 2}, {1, 0, 1, 1.5}, {1, 1, 0, 1}, {1, 0, 1, 2}};
    EXPECT_TRUE(arma::approx_equal(k->X, X, "absdiff", 1e-12));
    EXPECT_EQ(k->effect_names, (std::vector<std::string>{"mu", "sex", "sex", "w"}));
    EXPECT_EQ(k->level_names, (std::vector<std::string>{"mu", "F", "M", "w"}));
    // sex gives two indicator columns but one degree of freedom, since those columns sum to the mu
    // column; w gives one of each.
    EXPECT_EQ(k->term_ncols, (std::vector<std::vector<int>>{{2, 1}}));
    EXPECT_EQ(k->term_df, (std::vector<std::vector<int>>{{1, 1}}));

    EXPECT_EQ(k->rand_names, (std::vector<std::string>{"herd", "herd:pen"}));
    ASSERT_EQ(k->rand_mats.size(), 2u);
    // 1 where two kept records share herd: a1, a7 and a8 are h1; a3 and a4 are h2.
    const arma::fmat herd = {{1, 0, 0, 1, 1}, {0, 1, 1, 0, 0}, {0, 1, 1, 0, 0}, {1, 0, 0, 1, 1}, {1, 0, 0, 1, 1}};
    // Records must share both herd and pen: a1 alone is h1 with p1, a3 and a4 are h2 with p1, and
    // a7 and a8 are h1 with p2.
    const arma::fmat herd_pen = {{1, 0, 0, 0, 0}, {0, 1, 1, 0, 0}, {0, 1, 1, 0, 0}, {0, 0, 0, 1, 1}, {0, 0, 0, 1, 1}};
    EXPECT_TRUE(arma::all(arma::vectorise(arma::fmat(k->rand_mats[0]) == herd)));
    EXPECT_TRUE(arma::all(arma::vectorise(arma::fmat(k->rand_mats[1]) == herd_pen)));
    // Each registry entry matches the term's index in rand_mats, 0 for herd and 1 for herd:pen.
    EXPECT_EQ(k->rand_registry.at("herd"), (std::array<int, 2>{0, 0}));
    EXPECT_EQ(k->rand_registry.at("herd:pen"), (std::array<int, 2>{0, 1}));
    EXPECT_EQ(k->rand_registry.at("pen"), (std::array<int, 2>{0, 7}));

    // herd, herd:pen, test.GA and the residual.
    EXPECT_EQ(k->n_vc, 4);
    EXPECT_NE(log.find("5 shared individuals without missings will be used for analysis."), std::string::npos);
    EXPECT_NE(log.find("Single Trait Model Fitted:"), std::string::npos);
    // Tags: F for the discrete term, C for the covariate, R for a random term, R.ExE for the
    // herd:pen term and GR for the relationship file.
    const std::string formula = "  y = 1" + term("sex", M, "F") + term("w", RD, "C") + term("herd", GN, "R") +
                                term("herd:pen", GN, "R.ExE") + term("test.GA", CY, "GR") + " + e";
    EXPECT_NE(log.find(formula), std::string::npos) << log;

    // "--make-xrm": one sparse file per random term, named after it; the herd
    // matrix has 9 elements in its lower triangle (12 bytes each).
    EXPECT_EQ(kvtest::read_file(dir.file("run1.herd.sparse.bin")).size(), 9u * 12);
    // The id file lists model_ids in model order.
    EXPECT_EQ(kvtest::read_file(dir.file("run1.herd:pen.sparse.id")), "a1\na3\na4\na7\na8\n");
}

TEST(SingleTraitSetupDeath, PositionsFilterAndCountsInTheirOrder) {
    struct Case {
        std::vector<int> pheno;
        arma::Col<long long> dcovar, qcovar, rand, gxe;
        std::function<void(Obj&)> tweak;
        std::string message;
    };
    // Cases that need no change to the object.
    const auto none = [](Obj&) {};
    const std::vector<Case> cases = {
        {{7}, pos({}), pos({}), pos({}), pos({}), none, "phenotype position is out of boundary\\."},
        {{-1}, pos({}), pos({}), pos({}), pos({}), none, "phenotype position is out of boundary\\."},
        // Discrete terms are checked before covariates here.
        {{1}, pos({9}), pos({-1, -3}), pos({}), pos({}), none, "fixed effect position is out of boundary\\."},
        {{1}, pos({-1, -3, -10}), pos({}), pos({}), pos({}), none, "fixed effect position is out of boundary\\."},
        {{1}, pos({}), pos({-1, -3}), pos({}), pos({}), none,
         "interaction is not supported for quantitative covariates\\."},
        {{1}, pos({}), pos({7}), pos({}), pos({}), none, "covariate position is out of boundary\\."},
        {{1}, pos({}), pos({}), pos({-1, -3, -10}), pos({}), none, "random effect position is out of boundary\\."},
        {{1}, pos({}), pos({}), pos({}), pos({8, -1}), none, "environmental effect position is out of boundary\\."},
        {{1, 1}, pos({}), pos({}), pos({}), pos({}), none, "only one trait is allowed for single trait model\\."},
        {{1}, pos({}), pos({}), pos({}), pos({}), [](Obj& k) { k.phen_shared.assign(9, false); },
         "no effective records for the shared individuals\\."},
        {{1}, pos({}), pos({}), pos({3}), pos({}), [](Obj& k) { k.param.vc_prior = {1, 1}; },
         "there are 3 random effects, but only 2 variance components are provided\\."},
        {{1}, pos({}), pos({}), pos({}), pos({}), [](Obj& k) { k.phen_columns[1][0] = "NULL"; },
         "non-digital phenotype value: \"NULL\" at 1th row 2th column\\."},
        {{1}, pos({}), pos({}), pos({}), pos({}), [](Obj& k) { k.xrm_types = {'q'}; }, "unknow type of xrm\\."},
    };
    for (const auto& c : cases) {
        const auto run = [&c]() {
            auto k = single_trait_object();
            // The tweak runs on a fresh object before the call, in the child process.
            c.tweak(*k);
            k->const_yxr_st(c.pheno, c.dcovar, c.qcovar, c.rand, c.gxe);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), c.message);
    }
}

TEST(MultiTraitSetup, StacksTraitMajorWithBlockDesignAndSharedRandomTerms) {
    kvtest::TempDir dir;
    auto k = multi_trait_object();
    // One prefix list per trait; only t2's gxe positions, pen, use g.GA, giving pen:g.GA.
    k->param.gxe_xrm = {{"0"}, {"g.GA", "0"}};
    k->param.do_make_xrm = true;
    k->param.out = dir.file("run2");

    testing::internal::CaptureStderr();
    run_multi(*k, MultiPositions{});
    const std::string log = testing::internal::GetCapturedStderr();

    // a2 has t1 but not t2; a record must be complete in every trait to stay.
    EXPECT_EQ(k->model_ids, (std::vector<std::string>{"a1", "a3", "a4", "a5"}));
    // Stacked trait by trait: the four t1 values, then the four t2 values.
    EXPECT_TRUE(arma::all(k->y == arma::vec({1, 3, 4, 5, 10, 30, 40, 50})));
    EXPECT_EQ(k->trait_names, (std::vector<std::string>{"t1", "t2"}));
    // Column offsets of each trait's block, with the total at the end: t1 has mu, h1 and h2 (3
    // columns), and t2 has mu and w (2).
    EXPECT_EQ(k->x_col_start, (std::vector<int>{0, 3, 5}));
    // Block diagonal: the t1 rows are zero in the t2 columns and the t2 rows are zero in the t1
    // columns.
    const arma::mat X = {{1, 1, 0, 0, 0},   {1, 0, 1, 0, 0}, {1, 0, 1, 0, 0}, {1, 1, 0, 0, 0},
                         {0, 0, 0, 1, 0.5}, {0, 0, 0, 1, 2}, {0, 0, 0, 1, 3}, {0, 0, 0, 1, 4}};
    EXPECT_TRUE(arma::approx_equal(k->X, X, "absdiff", 1e-12));
    EXPECT_EQ(k->effect_names_mt, (std::vector<std::vector<std::string>>{{"mu", "herd", "herd"}, {"mu", "w"}}));
    EXPECT_EQ(k->level_names_mt, (std::vector<std::vector<std::string>>{{"mu", "h1", "h2"}, {"mu", "w"}}));
    EXPECT_EQ(k->term_ncols, (std::vector<std::vector<int>>{{2}, {1}}));
    EXPECT_EQ(k->term_df, (std::vector<std::vector<int>>{{1}, {1}}));
    // The single-trait fields stay empty in a multi-trait set-up.
    EXPECT_TRUE(k->effect_names.empty());
    EXPECT_TRUE(k->rand_mats.empty());

    EXPECT_EQ(k->rand_names_mt, (std::vector<std::vector<std::string>>{{"herd"}, {"herd", "pen"}}));
    const arma::fmat herd = {{1, 0, 0, 1}, {0, 1, 1, 0}, {0, 1, 1, 0}, {1, 0, 0, 1}};
    const arma::fmat pen = {{1, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 1}};
    ASSERT_EQ(k->rand_mats_mt.size(), 2u);
    ASSERT_EQ(k->rand_mats_mt[0].size(), 1u);
    ASSERT_EQ(k->rand_mats_mt[1].size(), 2u);
    EXPECT_TRUE(arma::all(arma::vectorise(arma::fmat(k->rand_mats_mt[0][0]) == herd)));
    EXPECT_TRUE(arma::all(arma::vectorise(arma::fmat(k->rand_mats_mt[1][0]) == herd)));
    EXPECT_TRUE(arma::all(arma::vectorise(arma::fmat(k->rand_mats_mt[1][1]) == pen)));
    // herd, used by both traits, has one entry, {0, 0}, matching rand_mats_mt[0][0]; pen's {1, 1}
    // matches rand_mats_mt[1][1].
    EXPECT_EQ(k->rand_registry.at("herd"), (std::array<int, 2>{0, 0}));
    EXPECT_EQ(k->rand_registry.at("pen"), (std::array<int, 2>{1, 1}));

    // t1: herd, x.A, e; t2: herd, pen, pen:g.GA, x.A, e. Covariance groups: x.A and e.
    EXPECT_EQ(k->n_vc, 3 + 5);
    // One covariance group for x.A and one for the residuals.
    EXPECT_EQ(k->n_covc, 2);
    EXPECT_NE(log.find("4 individuals will be used for analysis."), std::string::npos);
    EXPECT_NE(log.find("Multiple Traits Model Fitted:"), std::string::npos);
    EXPECT_NE(log.find("  t1 = 1" + term("herd", M, "F") + term("herd", GN, "R") + term("x.A", CY, "GR") + " + e"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("  t2 = 1" + term("w", RD, "C") + term("herd", GN, "R") + term("pen", GN, "R") +
                       term("pen:g.GA", GN, "R.GxE") + term("x.A", CY, "GR") + " + e"),
              std::string::npos)
        << log;
    // A term of several traits is written once.
    EXPECT_EQ(count_of(log, "has been saved"), 2u);
    // herd, shared by both traits, is saved once, and together with pen that makes the two saves
    // counted above.
    EXPECT_TRUE(kvtest::file_exists(dir.file("run2.herd.sparse.bin")));
    EXPECT_TRUE(kvtest::file_exists(dir.file("run2.pen.sparse.bin")));
}

TEST(MultiTraitSetup, AbsentPerTraitListsGiveNoTerms) {
    auto k = multi_trait_object();
    MultiPositions p;
    // Lists cleared to no entries at all, rather than one empty entry per trait, still give each
    // trait no such terms.
    p.qcovar.clear();
    p.rand.clear();
    p.gxe.clear();
    // t2 has discrete pen; the kept records are p1, p1, p2, p2, so its block is mu plus two
    // columns.
    p.dcovar = {pos({}), pos({4})};
    testing::internal::CaptureStderr();
    run_multi(*k, p);
    testing::internal::GetCapturedStderr();
    // t1 has only mu (1 column) and t2 has 3, so the offsets are 0, 1 and 4.
    EXPECT_EQ(k->x_col_start, (std::vector<int>{0, 1, 4}));
    EXPECT_EQ(k->rand_names_mt, (std::vector<std::vector<std::string>>{{}, {}}));
    // Each trait has x.A and the residual: 2 + 2.
    EXPECT_EQ(k->n_vc, 4);
}

TEST(MultiTraitSetupDeath, ChecksInTheirOrder) {
    struct Case {
        std::function<void(Obj&, MultiPositions&)> tweak;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](Obj&, MultiPositions& p) {
             p.pheno = {1};
             p.dcovar = {pos({99})};
         },
         "please provide at least two phenotypes\\."},
        // Covariates are checked before discrete terms here.
        {[](Obj&, MultiPositions& p) {
             // Both lists are bad; the covariate error wins.
             p.dcovar[0] = pos({99});
             p.qcovar[0] = pos({-1, -3});
         },
         "interaction is not supported for quantitative covariates\\."},
        {[](Obj&, MultiPositions& p) { p.pheno = {1, 6}; }, "phenotype position is out of boundary\\."},
        {[](Obj&, MultiPositions& p) { p.gxe[1] = pos({6, -1}); },
         "environmental effect position is out of boundary\\."},
        {[](Obj& k, MultiPositions&) { k.phen_columns[2] = {"NA", "NA", "NA", "NA", "NA"}; },
         "no effective records for the shared individuals\\."},
        {[](Obj& k, MultiPositions&) { k.param.vc_priors = {arma::vec(3), arma::vec(3)}; },
         "there are 4 random effects for trait \\[t2\\], but only 3 variance components are provided\\."},
        {[](Obj& k, MultiPositions&) { k.param.covc_priors = {arma::vec(1)}; },
         "covariance components between traits should be provided for each relationship matrix, including "
         "residuals\\."},
        {[](Obj& k, MultiPositions&) { k.param.covc_priors = {arma::vec(1), arma::vec(2)}; },
         "there are 1 covariance for the residuals, but more than 2 are provided\\."},
    };
    for (const auto& c : cases) {
        const auto run = [&c]() {
            auto k = multi_trait_object();
            MultiPositions p;
            // With no gxe positions, g.GA plays no part in these cases.
            p.gxe = {pos({}), pos({})};
            c.tweak(*k, p);
            run_multi(*k, p);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), c.message);
    }
}

TEST(RecordFilter, OnlyTheListedCodesInUsedColumnsDropARecord) {
    const Obj k{parameter{}};
    // Column 1 is used, column 2 is not.
    const std::vector<std::string> dropped = {"NA", "Na", ".", "-", "NaN", "NAN", "nan", "na", "N/A", "n/a", "<NA>"};
    const std::vector<std::string> kept_cells = {"NULL", "N.A.", "Nan", "nA", "", "inf", "0"};
    // Column 0 is an id prefixed by d or k, column 1 is the cell under test, and column 2 is
    // unused filler.
    PhenTable table(3);
    for (const auto& cell : dropped) {
        table[0].push_back("d" + cell);
        table[1].push_back(cell);
        // Records with a missing code get complete filler, so only column 1 can drop them.
        table[2].push_back("1");
    }
    for (const auto& cell : kept_cells) {
        table[0].push_back("k" + cell);
        table[1].push_back(cell);
        // Kept records carry "NA" in the unused column, which must not drop them.
        table[2].push_back("NA");
    }
    std::vector<bool> shared(table[0].size(), true);
    // This is the "0" record; it is complete but not shared, so it is dropped.
    shared.back() = false;  // a complete record without relationship information
    PhenTable kept;
    // Listing a column twice changes nothing.
    const std::size_t n = keep_records(table, {1, 1}, shared, k.missing_codes, kept);
    // The return value is the number of kept records: the seven kept cells less the unshared one.
    ASSERT_EQ(n, kept_cells.size() - 1);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[1], std::vector<std::string>(kept_cells.begin(), kept_cells.end() - 1));
    // Unused columns are carried through unchanged.
    EXPECT_EQ(kept[2], std::vector<std::string>(n, "NA"));
}
