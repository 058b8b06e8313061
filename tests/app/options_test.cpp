// The options record: command-line parsing, the consistency checks and the
// column-position / G-by-E parsers.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "app/driver.h"
#include "app/parameter.h"
#include "check_cases.h"
#include "logger.h"
#include "test_support.h"

namespace {

using kvtest::error_pattern;
using Positions = std::vector<long long>;

std::vector<long long> values(const arma::Col<long long>& col) {
    return std::vector<long long>(col.begin(), col.end());
}

// Parses `args` (without the program name) into a fresh record, as the
// program does; parse errors propagate as CLI::ParseError.
parameter parse_args(const std::vector<std::string>& args) {
    // register_options binds each option to a field of p, so app.parse writes straight into the
    // record that is returned; only CLI::ParseError escapes, and a bad value never returns a
    // half-filled record.
    CLI::App app(APPDESC, "");
    parameter p;
    register_options(app, p);
    // CLI11's parse(argc, argv) skips argv[0] as the program name, so a name is put first; the
    // c_str pointers stay valid because args outlives the parse call.
    std::vector<const char*> argv = {"kavrin"};
    for (const auto& a : args) argv.push_back(a.c_str());
    app.parse(static_cast<int>(argv.size()), argv.data());
    return p;
}

// ---- command line ---------------------------------------------------------

TEST(CommandLine, DefaultsOfTheRecord) {
    // With no arguments every field holds the default that register_options gives it, the same
    // defaults the help text prints in HelpText.
    const parameter p = parse_args({});
    EXPECT_EQ(p.pheno_pos, std::vector<int>({2}));
    EXPECT_EQ(p.out, "kavrin");
    // Exact float equality holds because the default and the compared literal are the same float
    // constant, with no arithmetic in between.
    EXPECT_EQ(p.tol, 1e-8f);
    EXPECT_EQ(p.alpha, 0.05f);
    EXPECT_EQ(p.step, 10000);
    EXPECT_EQ(p.ai_maxit, 20);
    EXPECT_EQ(p.em_maxit, 20);
    EXPECT_EQ(p.threads, 0);
    EXPECT_TRUE(p.vc_method.empty());
    EXPECT_TRUE(p.vc_priors.empty());
}

TEST(CommandLine, ListOptionsTakeOneEntryPerArgument) {
    // After a list option each following word is one entry, and a comma inside a word does not
    // split it for --qcovar. For the priors, "1.5,2.5" becomes one column of two values, and "3 4"
    // becomes a second column split at the space.
    const parameter p = parse_args({"--pheno-pos", "2", "3", "--qcovar", "4,5", "0", "--vc-priors", "1.5,2.5", "3 4",
                                    "--covc-priors", "0.5", "--rand-gxe", "2:demo.GA"});
    EXPECT_EQ(p.pheno_pos, std::vector<int>({2, 3}));
    EXPECT_EQ(p.qcovar_txt, std::vector<std::string>({"4,5", "0"}));
    ASSERT_EQ(p.vc_priors.size(), 2u);
    EXPECT_EQ(p.vc_priors[0].n_elem, 2u);
    EXPECT_DOUBLE_EQ(p.vc_priors[0][0], 1.5);
    EXPECT_DOUBLE_EQ(p.vc_priors[0][1], 2.5);
    EXPECT_DOUBLE_EQ(p.vc_priors[1][1], 4.0);
    ASSERT_EQ(p.covc_priors.size(), 1u);
    EXPECT_EQ(p.rand_gxe_txt, std::vector<std::string>({"2:demo.GA"}));

    // The bracketed form "[2,3]" is split into two integers, while the bare "2,3" is rejected in
    // RejectedValues.
    EXPECT_EQ(parse_args({"--pheno-pos", "[2,3]"}).pheno_pos, std::vector<int>({2, 3}));
    EXPECT_EQ(parse_args({"--out=run1"}).out, "run1");
    // --bf2f90 and --debug are accepted here even though HelpText shows they are left out of the
    // help.
    const parameter hidden = parse_args({"--bf2f90", "--debug", "2"});
    EXPECT_TRUE(hidden.do_bf2f90);
    EXPECT_EQ(hidden.debug, 2);
}

TEST(CommandLine, RejectedValues) {
    kvtest::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string message_part;
    };
    // dir.path() is an existing directory, so --pheno rejects a directory as well as a missing
    // file. The priors cases show that each comma field must be a finite number, that an empty
    // text has no value, and that a text with more than one column is refused.
    const std::vector<Case> cases = {
        {{"--pheno-pos", "2,3"}, "Could not convert"},
        {{"--vc-method", "ai"}, "ai not in {AI,EM,EMAI,HE,HI}"},
        {{"--threads", "x"}, "--threads"},
        {{"--threads", "1.5"}, "--threads"},
        {{"--pheno", dir.path()}, "--pheno"},
        {{"--pheno", dir.file("missing.txt")}, "--pheno"},
        {{"--keep", dir.file("missing.txt")}, "--keep"},
        {{"--vc-priors", "abc"}, "prior value 'abc' is not a finite number"},
        {{"--vc-priors", "1,2e"}, "prior value '2e' is not a finite number"},
        {{"--vc-priors", "1,nan"}, "prior value 'nan' is not a finite number"},
        {{"--covc-priors", ""}, "no prior value"},
        {{"--vc-priors", "1,2;3,4"}, "does not form one column of values"},
        {{"--foo"}, "--foo"},
        {{"positional"}, "positional"},
        {{"--out"}, "--out"},
        {{"--single-trait", "--vc-priors"}, "--vc-priors"},
        {{"--config", dir.file("missing.ini")}, "missing.ini"},
    };
    for (const auto& c : cases) {
        // The first argument is enough to tell the cases apart when one of them fails.
        SCOPED_TRACE(c.args[0]);
        try {
            parse_args(c.args);
            // This is reached only when the parse returned instead of throwing.
            ADD_FAILURE() << "accepted";
        } catch (const CLI::ParseError& e) {
            // A nonzero exit code separates a real error from a help request, which CLI11 also
            // throws but with code 0 (see HelpText).
            EXPECT_NE(e.get_exit_code(), 0);
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
    // A prior text the checks accept reads as one column, also with semicolons.
    const parameter p = parse_args({"--vc-priors", "1;2", "--snp-weight", dir.file("missing.txt")});
    ASSERT_EQ(p.vc_priors.size(), 1u);
    EXPECT_EQ(p.vc_priors[0].n_elem, 2u);
}

TEST(CommandLine, IniFile) {
    kvtest::TempDir dir;
    const std::string ini = dir.file("run.ini");
    // The unknown key no-such-option is ignored. Quotes keep "4,5" as one entry while spaces
    // separate entries, matching the command-line form in ListOptionsTakeOneEntryPerArgument.
    kvtest::write_file(ini, "out=from_ini\nno-such-option=1\nthreads=3\npheno-pos=2 3\nqcovar=\"4,5\" 0\n"
                            "vc-priors=\"1 2\" \"3 4\"\nsingle-trait=true\n");
    const parameter p = parse_args({"--config", ini});
    EXPECT_EQ(p.out, "from_ini");
    EXPECT_EQ(p.threads, 3);
    EXPECT_TRUE(p.do_single_trait);
    EXPECT_EQ(p.pheno_pos, std::vector<int>({2, 3}));
    EXPECT_EQ(p.qcovar_txt, std::vector<std::string>({"4,5", "0"}));
    ASSERT_EQ(p.vc_priors.size(), 2u);
    EXPECT_DOUBLE_EQ(p.vc_priors[1][0], 3.0);
    // The command line wins over the file.
    EXPECT_EQ(parse_args({"--config", ini, "--out", "cli"}).out, "cli");
    // Position does not matter: a --threads given before --config still overrides the file's
    // threads=3.
    EXPECT_EQ(parse_args({"--threads", "1", "--config", ini}).threads, 1);

    // A config file that itself names a config is refused with a parse error.
    kvtest::write_file(ini, "config=other.ini\n");
    EXPECT_THROW(parse_args({"--config", ini}), CLI::ParseError);
}

TEST(CommandLine, HelpText) {
    // The help is built from the same registration as parse_args, so it shows exactly what the
    // parser accepts.
    CLI::App app(APPDESC, "");
    parameter p;
    register_options(app, p);
    const std::string help = app.help();
    // rfind(text, 0) == 0 checks that the help text starts with the banner.
    EXPECT_EQ(help.rfind(APPDESC, 0), 0u);
    // Defaults appear in the help as "name TYPE=default", and the numeric checks on --threads and
    // --step add ":NUMBER" to the type.
    for (const char* part : {"Options:", "Function:", "Option:", "--single-trait", "--float-prec", "--config",
                             "--tol FLOAT=1e-08", "--pheno-pos INT=[2]", "--out TEXT=kavrin", "--threads INT:NUMBER=0",
                             "--step INT:NUMBER=10000", "--alpha FLOAT=0.05"})
        EXPECT_NE(help.find(part), std::string::npos) << part;
    EXPECT_EQ(help.find("--bf2f90"), std::string::npos);
    EXPECT_EQ(help.find("--debug"), std::string::npos);
    // The Function group must be printed before the Option group.
    EXPECT_LT(help.find("Function:"), help.find("Option:"));

    try {
        // --help still wins after another flag; CLI11 reports it as a ParseError whose exit code
        // is 0.
        parse_args({"--single-trait", "--help"});
        ADD_FAILURE() << "help not requested";
    } catch (const CLI::ParseError& e) {
        EXPECT_EQ(e.get_exit_code(), 0);
    }
}

TEST(CommandLine, BannerLines) {
    std::vector<std::string> lines;
    std::string line;
    // The banner is split at each newline. A final line without a newline would remain in `line`,
    // which the next check forbids.
    for (char c : APPDESC) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    EXPECT_TRUE(line.empty());
    ASSERT_EQ(lines.size(), 6u);
    // The rule is 63 characters: '#', then 61 '=', then '#'.
    const std::string rule = "#" + std::string(61, '=') + "#";
    EXPECT_EQ(lines[0], rule);
    EXPECT_EQ(lines[1], "#                    Welcome to use KAVRIN                    #");
    EXPECT_EQ(lines[5], rule);
    for (const auto& l : lines) {
        // Every banner line has the rule's width and ends in '#', so the right border stays
        // aligned.
        EXPECT_EQ(l.size(), 63u) << l;
        EXPECT_EQ(l.back(), '#');
    }
    EXPECT_EQ(lines[2].rfind("# Version: ", 0), 0u);
}

// ---- checks ---------------------------------------------------------------

TEST(OptionChecks, EachRuleRejectsWithItsMessage) {
    // The fixtures give the check cases real files to point at, so each case fails on its own rule
    // rather than on a missing file.
    kvtest::TempDir dir;
    kvtest::make_check_fixtures(dir);
    for (const auto& c : kvtest::check_cases()) {
        // Relative file names in the case are prefixed with the fixture directory, because check()
        // runs in this process and not inside that directory.
        parameter p = parse_args(kvtest::expand_args(c.args, dir.path() + "/"));
        // check() runs in a death-test child. It must exit with status 1, and the case's message
        // must be the last line of its output, which is what the trailing "\n$" anchors.
        EXPECT_EXIT(p.check(), ::testing::ExitedWithCode(1), error_pattern(c.message) + "\n$")
            << "args: " << ::testing::PrintToString(c.args);
    }
}

TEST(OptionChecks, AcceptedCombinationsAndCompletedMembers) {
    kvtest::TempDir dir;
    kvtest::make_check_fixtures(dir);
    const std::string ph = dir.file("p.txt");
    struct Case {
        std::vector<std::string> args;
        std::function<void(const parameter&)> expect;
    };
    // Each case passes check(), and its lambda inspects the members that check() fills in from the
    // flags given.
    const std::vector<Case> cases = {
        {{"--single-trait", "--make-xrm", "--snp-effect", "--inbreeding", "--bf2f90", "--pheno", ph, "--bfile", "b",
          "--xrm", "a"},
         [](const parameter& p) {
             // In a single-trait run given none of --add or --dom, check() turns add on, and it
             // sets vc_method to "AI" when no method is given.
             EXPECT_TRUE(p.add);
             EXPECT_EQ(p.vc_method, "AI");
         }},
        {{"--single-trait", "--pheno", ph},
         [](const parameter& p) {
             // Without --xrm the matrix list stays empty, and the additive effect is still the one
             // chosen.
             EXPECT_TRUE(p.xrm_list.empty());
             EXPECT_TRUE(p.add);
             EXPECT_FALSE(p.dom);
         }},
        {{"--single-trait", "--pheno", ph, "--xrm", ",a,,b,"},
         [](const parameter& p) { EXPECT_EQ(p.xrm_list, std::vector<std::string>({"a", "b"})); }},
        {{"--freq", "--snp-effect", "--bfile", "b", "--gebv", dir.file("g.txt"), "--pcg"},
         [](const parameter& p) { EXPECT_EQ(p.vc_method, "AI"); }},
        {{"--freq", "--bf2f90", "--bfile", "b", "--dom"},
         [](const parameter& p) {
             // Asking for --dom alone turns the additive default off instead of adding to it.
             EXPECT_FALSE(p.add);
             EXPECT_TRUE(p.dom);
         }},
        {{"--mme", "--pheno", ph, "--vc-priors", "1,2"}, [](const parameter& p) { EXPECT_TRUE(p.vc_method.empty()); }},
        {{"--mme", "--pheno", ph, "--pheno-pos", "2", "3", "--vc-priors", "1", "2", "--covc-priors", "0.5"},
         [](const parameter& p) { EXPECT_TRUE(p.vc_method.empty()); }},
        {{"--make-xrm", "--pedigree", dir.file("ped.txt"), "--add-inv"},
         [](const parameter& p) {
             // --add-inv stands for the additive choice, so add stays off.
             EXPECT_FALSE(p.add);
             EXPECT_TRUE(p.add_inv);
         }},
        {{"--make-xrm", "--bfile", "b"}, [](const parameter& p) { EXPECT_TRUE(p.add); }},
        {{"--make-xrm", "--rand", "3", "--pheno", ph, "--inbreeding", "--pedigree", dir.file("ped.txt")}, [](const parameter& p) {
             // --rand, --pheno and --pedigree pass the check alongside --make-xrm, and the
             // additive default is still set.
             EXPECT_TRUE(p.add);
         }},
        {{"--multi-trait", "--pheno", ph, "--pheno-pos", "2", "3", "--bfile", "b", "--qcovar", "3", "0"},
         [](const parameter& p) { EXPECT_TRUE(p.add); }},
        {{"--single-trait", "--pheno", ph, "--vc-method", "HE", "--pcg"},
         [](const parameter& p) { EXPECT_EQ(p.vc_method, "HE"); }},
        {{"--trans-xrm", "--xrm", "a", "--triangle"}, [](const parameter& p) { EXPECT_EQ(p.xrm_list.size(), 1u); }},
        {{"--trans-xrm", "--xrm-txt", dir.file("x.txt"), "--xrm-id", dir.file("i.txt"), "--bf2f90"},
         [](const parameter& p) { EXPECT_TRUE(p.xrm_list.empty()); }},
        {{"--inbreeding", "--xrm", "a", "--bf2f90", "--threads", "0", "--step", "1", "--pcg-num", "0", "--ai-maxit",
          "0", "--ridge-value", "0", "--alpha", "0.999"},
         [](const parameter& p) { EXPECT_EQ(p.xrm_list, std::vector<std::string>({"a"})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        parameter p = parse_args(c.args);
        // check() must return for every accepted case, and only then are the completed members
        // inspected.
        p.check();
        c.expect(p);
    }
}

// ---- column positions and G-by-E lists ------------------------------------

TEST(ColumnPositions, RawLists) {
    // A comma separates positions. A colon-joined group becomes a 0 marker followed by its members
    // negated, for example "4,6:8" becomes {4, 0, -6, -8}. A trailing separator and characters
    // after the digits are dropped ("4x" reads 4), while a sign or leading space is accepted. The
    // largest int still parses.
    const std::vector<std::pair<std::string, Positions>> cases = {
        {"0", {0}},
        {"3", {3}},
        {"4,6:8", {4, 0, -6, -8}},
        {"2:3:5", {0, -2, -3, -5}},
        {"5,2:3,7", {5, 0, -2, -3, 7}},
        {"4,", {4}},
        {"4:", {0, -4}},
        {"+4", {4}},
        {"4x", {4}},
        {" 7", {7}},
        {"1", {1}},
        {"", {}},
        {"2147483647", {2147483647}},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.first);
    // All texts go to one call, which returns one list per text in the same order.
    const auto lists = parse_ivec(texts);
    ASSERT_EQ(lists.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(values(lists[i]), cases[i].second) << cases[i].first;
}

TEST(ColumnPositions, RejectedTexts) {
    // An empty field (from ",,", a leading comma or "::"), letters, or a value past 2147483647 is
    // not a number. A 0 or negative value inside a comma list is reported as negative, and inside
    // a colon group as unqualified, even though "0" alone is accepted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"4,,5", "non-digital value detected: \n$"},
        {",4", "non-digital value detected: \n$"},
        {"a", "non-digital value detected: a\n$"},
        {"3:x", "non-digital value detected: x\n$"},
        {"3::4", "non-digital value detected: \n$"},
        {"2147483648", "non-digital value detected: 2147483648\n$"},
        {"0,4", "negative input position detected\\.\n$"},
        {"-2", "negative input position detected\\.\n$"},
        {"3:0", "unqualified input position\\.\n$"},
        {"3:-1", "unqualified input position\\.\n$"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT(parse_ivec({"2", c.first}), ::testing::ExitedWithCode(1), "Error: .*" + c.second) << c.first;
}

TEST(ColumnPositions, GxeRawLists) {
    struct Case {
        std::string text;
        Positions positions;
        std::vector<std::string> prefixes;
    };
    // Each term "env:name" adds its position, then a 0 marker, to positions, and adds its names,
    // then "0", to prefixes. Traced cases: a number after the name is dropped ("2:demo.GA:3"), two
    // names may share one position, "2019.GA:2:x" yields positions 2019 and 2 with prefix x, and
    // an all-digit name too long for an int is kept as a name.
    const std::vector<Case> cases = {
        {"0", {0}, {"0"}},
        {"", {0}, {"0"}},  // an empty text means no term, as "0" does
        {"2:demo.GA", {2, 0}, {"demo.GA", "0"}},
        {"2:demo.GA,3:4:demo.GD", {2, 0, 3, 4, 0}, {"demo.GA", "0", "demo.GD", "0"}},
        {"2:demo.GA:3", {2, 0}, {"demo.GA", "0"}},
        {"2:a.GA:b.GD", {2, 0}, {"a.GA", "b.GD", "0"}},
        {"2019.GA:2:x", {2019, 2, 0}, {"x", "0"}},
        {"2:99999999999", {2, 0}, {"99999999999", "0"}},
    };
    // The vectors start with one entry each to show that parse_gxe appends to them and does not
    // replace them.
    std::vector<arma::Col<long long>> positions = {arma::Col<long long>{7}};
    std::vector<std::vector<std::string>> prefixes = {{"kept"}};
    std::vector<std::string> texts;
    for (const auto& c : cases) texts.push_back(c.text);
    parse_gxe(texts, positions, prefixes);
    // There is one new entry per text after the preserved first one.
    ASSERT_EQ(positions.size(), cases.size() + 1);
    ASSERT_EQ(prefixes.size(), cases.size() + 1);
    EXPECT_EQ(values(positions[0]), Positions({7}));  // entries already present stay
    EXPECT_EQ(prefixes[0], std::vector<std::string>({"kept"}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(values(positions[i + 1]), cases[i].positions) << cases[i].text;
        EXPECT_EQ(prefixes[i + 1], cases[i].prefixes) << cases[i].text;
    }
}

TEST(ColumnPositions, GxeRejectedTexts) {
    // A term with no colon is not an interaction; a leading non-number gives no environmental
    // position; a number alone after the colon gives no genetic name; and a 0 or negative position
    // is unqualified.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2", "not an interaction input for flag '--rand-gxe'\\."},
        {"2:demo.GA,3", "not an interaction input for flag '--rand-gxe'\\."},
        {"demo.GA:2", "no environmental effect detected\\."},
        {"99999999999:demo.GA", "no environmental effect detected\\."},
        {"2:3", "no genetic effect detected\\."},
        {"2019.GA:3", "no genetic effect detected\\."},
        {"0:demo.GA", "unqualified input position\\."},
        {"-1:demo.GA", "unqualified input position\\."},
    };
    for (const auto& c : cases) {
        // Fresh, empty output vectors are used in each case so that one case cannot affect the
        // next.
        std::vector<arma::Col<long long>> positions;
        std::vector<std::vector<std::string>> prefixes;
        EXPECT_EXIT(parse_gxe({c.first}, positions, prefixes), ::testing::ExitedWithCode(1), "Error: .*" + c.second)
            << c.first;
    }
}

TEST(ColumnPositions, PostprocessOneTrait) {
    // With one trait, postprocess lowers every stored position by one. The default pheno_pos {2}
    // becomes {1}, and raw {4, 0, -6, -8} becomes {3, -1, -7, -9}, so the 0 marker turns into -1
    // and a negated member moves one further from zero.
    parameter p;
    p.qcovar_txt = {"4,6:8"};
    p.dcovar_txt = {"0"};
    p.rand_txt = {"5,2:3,7"};
    p.rand_gxe_txt = {"2:demo.GA,3:4:demo.GD"};
    p.vc_priors = {arma::Col<double>{1.0, 2.0}};
    p.postprocess();
    EXPECT_EQ(p.pheno_pos, std::vector<int>({1}));
    EXPECT_EQ(values(p.qcovar_pos), Positions({3, -1, -7, -9}));
    ASSERT_EQ(p.qcovar_pos_mt.size(), 1u);
    EXPECT_EQ(values(p.qcovar_pos_mt[0]), Positions({3, -1, -7, -9}));
    ASSERT_EQ(p.dcovar_pos_mt.size(), 1u);
    // A "0" text gives an empty list, and with a single trait the per-trait list and the
    // single-trait copy both hold it.
    EXPECT_TRUE(p.dcovar_pos_mt[0].is_empty());
    EXPECT_TRUE(p.dcovar_pos.is_empty());
    // Raw {5, 0, -2, -3, 7} becomes {4, -1, -3, -4, 6}, and the G-by-E raw {2, 0, 3, 4, 0} becomes
    // {1, -1, 2, 3, -1}.
    EXPECT_EQ(values(p.rand_pos), Positions({4, -1, -3, -4, 6}));
    EXPECT_EQ(values(p.gxe_pos), Positions({1, -1, 2, 3, -1}));
    ASSERT_EQ(p.gxe_xrm.size(), 1u);
    EXPECT_EQ(p.gxe_xrm[0], std::vector<std::string>({"demo.GA", "0", "demo.GD", "0"}));
    // The only prior column is copied into vc_prior.
    EXPECT_EQ(p.vc_prior.n_elem, 2u);
    EXPECT_DOUBLE_EQ(p.vc_prior[1], 2.0);
}

TEST(ColumnPositions, PostprocessTwoTraitsAndEmptyTexts) {
    parameter p;
    // Trait columns {3, 5} are lowered to {2, 4}. Both "0" and the empty text leave an empty list,
    // and for G-by-E each of them records the single prefix "0".
    p.pheno_pos = {3, 5};
    p.qcovar_txt = {"3", "0"};
    p.rand_txt = {"", "4"};
    p.rand_gxe_txt = {"0", ""};
    p.vc_priors = {arma::Col<double>{1.0}, arma::Col<double>{2.0}};
    p.postprocess();
    EXPECT_EQ(p.pheno_pos, std::vector<int>({2, 4}));
    ASSERT_EQ(p.qcovar_pos_mt.size(), 2u);
    EXPECT_EQ(values(p.qcovar_pos_mt[0]), Positions({2}));
    EXPECT_TRUE(p.qcovar_pos_mt[1].is_empty());
    ASSERT_EQ(p.rand_pos_mt.size(), 2u);
    EXPECT_TRUE(p.rand_pos_mt[0].is_empty());
    EXPECT_EQ(values(p.rand_pos_mt[1]), Positions({3}));
    ASSERT_EQ(p.gxe_pos_mt.size(), 2u);
    EXPECT_TRUE(p.gxe_pos_mt[0].is_empty());
    EXPECT_TRUE(p.gxe_pos_mt[1].is_empty());
    EXPECT_EQ(p.gxe_xrm, std::vector<std::vector<std::string>>({{"0"}, {"0"}}));
    // Single-trait copies stay empty with two traits.
    EXPECT_TRUE(p.qcovar_pos.is_empty());
    EXPECT_TRUE(p.rand_pos.is_empty());
    EXPECT_TRUE(p.vc_prior.is_empty());
    // With no --dcovar texts at all, the per-trait list has no entries, unlike the one-trait test,
    // where "0" gave one empty entry.
    EXPECT_TRUE(p.dcovar_pos_mt.empty());
}

TEST(ColumnPositions, TraitColumnMustFollowTheIdentifiers) {
    // A trait column of 1 or less fails, for a second trait as well ({2, 1}), because column 1
    // holds the identifiers.
    for (const auto& pos : std::vector<std::vector<int>>{{1}, {0}, {-3}, {2, 1}}) {
        parameter p;
        p.pheno_pos = pos;
        EXPECT_EXIT(p.postprocess(), ::testing::ExitedWithCode(1),
                    error_pattern("the fist column of phenotype file shoud be the identity names of individuals."));
    }
    // The first failing text decides: "--qcovar" before "--dcovar".
    parameter p;
    p.qcovar_txt = {"x"};
    p.dcovar_txt = {"y"};
    // The message names x, so --qcovar is parsed and exits before --dcovar is read.
    EXPECT_EXIT(p.postprocess(), ::testing::ExitedWithCode(1), "non-digital value detected: x");
}

}  // namespace
