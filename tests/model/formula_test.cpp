// Formula lines of the fitted model, component counts and the checks of the
// numbers of prior values.
#include <gtest/gtest.h>

#include <functional>

#include "model/formula.h"

namespace {

// Same position encoding as the design tests: -1 opens an interaction and -(c+2) names member
// column c.
arma::Col<long long> pos(std::initializer_list<long long> v) { return arma::Col<long long>(std::vector<long long>(v)); }

// ANSI escape sequences for bold magenta, red, green and cyan, and the reset that ends each
// coloured tag.
const std::string M = "\033[1;35m", RD = "\033[1;31m", GN = "\033[1;32m", CY = "\033[1;36m", RS = "\033[0m";
// Builds the expected " + text(tag)" fragment with only the tag coloured.
std::string term(const std::string& text, const std::string& colour, const std::string& tag) {
    return " + " + text + "(" + colour + tag + RS + ")";
}

const std::vector<std::string> HEADER = {"id", "a", "b", "c", "d", "herd", "year", "loc"};

}  // namespace

TEST(FormulaLine, TermsTagsCountsAndRandomNames) {
    struct Case {
        const char* what;
        arma::Col<long long> dcovar, qcovar, rand, gxe;
        std::vector<std::string> prefixes, xrm_names;
        bool ped, geno, add, dom;
        std::string body;  // between "  yield = 1" and " + e"
        int n_comp, n_rel;
        std::vector<std::string> rand_names;
    };
    // Each random, G-by-E and relationship term adds one component to the residual's 1;
    // relationship terms also add to n_rel. A GxE term lists its columns and is closed by -1, and
    // its prefixes are closed by "0", so {"A", "B", "0"} gives "loc:A:B". Pedigree with genotypes
    // gives H terms, pedigree alone P, genotypes alone G, and neither gives none even with add or
    // dom set.
    const std::vector<Case> cases = {
        {"nothing", pos({}), pos({}), pos({}), pos({}), {}, {}, false, false, true, false, "", 1, 0, {}},
        {"interaction closed by a main term", pos({-1, -3, -4, 3}), pos({}), pos({}), pos({}), {}, {}, false, false,
         false, false, term("a:b", M, "F.ExE") + term("c", M, "F"), 1, 0, {}},
        {"two interactions", pos({-1, -3, -4, -1, -5, -6}), pos({}), pos({}), pos({}), {}, {}, false, false, false,
         false, term("a:b", M, "F.ExE") + term("c:d", M, "F.ExE"), 1, 0, {}},
        {"covariates", pos({}), pos({3, 1}), pos({}), pos({}), {}, {}, false, false, false, false,
         term("c", RD, "C") + term("a", RD, "C"), 1, 0, {}},
        {"random main term and interaction", pos({}), pos({}), pos({5, -1, -7, -8}), pos({}), {}, {}, false, false,
         false, false, term("herd", GN, "R") + term("herd:year", GN, "R.ExE"), 3, 0, {"herd", "herd:year"}},
        {"G by E, prefix as written", pos({}), pos({}), pos({}), pos({7, -1}), {"data/demo.GA", "0"}, {}, false,
         false, false, false, term("loc:data/demo.GA", GN, "R.GxE"), 2, 0, {}},
        {"G by E, two terms and two prefixes", pos({}), pos({}), pos({}), pos({7, -1, 5, 6, -1}),
         {"A", "B", "0", "y.GD", "0"}, {}, false, false, false, false,
         term("loc:A:B", GN, "R.GxE") + term("herd:year:y.GD", GN, "R.GxE"), 3, 0, {}},
        {"relationship terms", pos({}), pos({}), pos({}), pos({}), {}, {"A:D", "test.A"}, false, false, false, false,
         term("A:D", CY, "GR.GxG") + term("test.A", CY, "GR"), 3, 2, {}},
        {"single step, add and dom", pos({}), pos({}), pos({}), pos({}), {}, {}, true, true, true, true,
         term("HA", CY, "GR") + term("HD", CY, "GR"), 3, 2, {}},
        {"pedigree, dom only", pos({}), pos({}), pos({}), pos({}), {}, {}, true, false, false, true,
         term("PD", CY, "GR"), 2, 1, {}},
        {"genotypes, add only", pos({}), pos({}), pos({}), pos({}), {}, {}, false, true, true, false,
         term("GA", CY, "GR"), 2, 1, {}},
        {"neither pedigree nor genotypes", pos({}), pos({}), pos({}), pos({}), {}, {}, false, false, true, true, "", 1,
         0, {}},
        {"every kind, in order", pos({1}), pos({2}), pos({5}), pos({7, -1}), {"g.GA", "0"}, {"x.A"}, true, false,
         true, false,
         term("a", M, "F") + term("b", RD, "C") + term("herd", GN, "R") + term("loc:g.GA", GN, "R.GxE") +
             term("x.A", CY, "GR") + term("PA", CY, "GR"),
         5, 2, {"herd"}},
    };
    for (const auto& c : cases) {
        FormulaContext ctx;
        // ctx holds the header by pointer, so the header must outlive the call; HEADER is a
        // namespace-level constant.
        ctx.header = &HEADER;
        ctx.xrm_names = c.xrm_names;
        ctx.has_pedigree = c.ped;
        ctx.has_genotypes = c.geno;
        ctx.add = c.add;
        ctx.dom = c.dom;
        const FormulaLine line = formula_line("yield", c.dcovar, c.qcovar, c.rand, c.gxe, c.prefixes, ctx);
        EXPECT_EQ(line.text, "  yield = 1" + c.body + " + e") << c.what;
        EXPECT_EQ(line.n_comp, c.n_comp) << c.what;
        EXPECT_EQ(line.n_rel, c.n_rel) << c.what;
        EXPECT_EQ(line.rand_names, c.rand_names) << c.what;
    }
}

TEST(XrmTermNames, WalkTheTwoListsInModelOrder) {
    std::vector<SpaXRM> spa(2);
    std::vector<DenXRM> den(1);
    spa[0].name = "s0";
    spa[1].name = "s1";
    den[0].name = "d0";
    // Each 's' takes the next sparse entry and each 'd' the next dense one, each list with its own
    // index; any other letter ends the process.
    EXPECT_EQ(xrm_term_names({'s', 'd', 's'}, spa, den), (std::vector<std::string>{"s0", "d0", "s1"}));
    EXPECT_EXIT(xrm_term_names({'s', 'x'}, spa, den), ::testing::ExitedWithCode(1), "unknow type of xrm\\.");
}

TEST(ComponentCounts, CovarianceCountIsPairsTimesGroups) {
    // The count is the number of trait pairs times the groups: 2 traits give 1 × 1, 3 give 3 × 3,
    // 4 give 6 × 2 = 12.
    EXPECT_EQ(count_covc(2, 1), 1);
    EXPECT_EQ(count_covc(3, 3), 9);
    EXPECT_EQ(count_covc(4, 2), 12);
}

TEST(PriorCounts, MatchingOrAbsentPriorsPass) {
    // A prior count of 0 is accepted as no priors given.
    check_vc_prior_st(3, 0);
    check_vc_prior_st(3, 3);
    check_vc_prior_mt(2, "yield", 2);
    check_covc_priors({}, 3, 3);
    // An empty list passes; otherwise the third argument is the number of vectors expected and the
    // second the length of each, here 2 vectors of 3.
    check_covc_priors({arma::vec(3), arma::vec(3)}, 3, 2);
}

TEST(PriorCountsDeath, MessagesNameTheCountsAndTheGroup) {
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    // Too few values are reported with "only" and too many with "more than". Relationship matrices
    // are numbered from 1, and the last vector is the one for the residuals.
    const std::vector<Case> cases = {
        {[] { check_vc_prior_st(3, 2); },
         "there are 3 random effects, but only 2 variance components are provided\\."},
        {[] { check_vc_prior_st(3, 4); },
         "there are 3 random effects, but more than 4 variance components are provided\\."},
        {[] { check_vc_prior_mt(2, "yield", 0); },
         "there are 2 random effects for trait \\[yield\\], but only 0 variance components are provided\\."},
        {[] { check_vc_prior_mt(2, "yield", 5); },
         "there are 2 random effects for trait \\[yield\\], but more than 5 variance components are provided\\."},
        {[] { check_covc_priors({arma::vec(3), arma::vec(3)}, 3, 3); },
         "covariance components between traits should be provided for each relationship matrix, including "
         "residuals\\."},
        {[] { check_covc_priors({arma::vec(3), arma::vec(2), arma::vec(3)}, 3, 3); },
         "there are 3 covariance for the 2th relationship matrix, but only 2 are provided\\."},
        {[] { check_covc_priors({arma::vec(3), arma::vec(3), arma::vec(4)}, 3, 3); },
         "there are 3 covariance for the residuals, but more than 4 are provided\\."},
    };
    // Every message check uses a regular expression, so dots and brackets are escaped.
    for (const auto& c : cases) EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), c.message);
}
