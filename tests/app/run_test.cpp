// The built program run end to end: help, parse errors, the option checks,
// the log file and its start lines, the thread lines and the dispatch.
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "app/driver.h"
#include "check_cases.h"
#include "test_support.h"

namespace {

using kvtest::read_file;
using kvtest::run_kavrin;
using kvtest::TempDir;
using kvtest::write_file;

// This is a substring test used on logs and program output.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool ends_with(const std::string& text, const std::string& tail) {
    // The size guard keeps text.size() - tail.size() from wrapping around as an unsigned value
    // when the tail is longer than the text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> log_files(const TempDir& dir) {
    // Only the top level of dir is scanned. Callers compare the result with at most one name, so
    // the iterator's unspecified order does not matter.
    std::vector<std::string> names;
    for (const auto& e : boost::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".log") names.push_back(e.path().filename().string());
    return names;
}

// Runs the program in `dir` and returns the content of `log_name`, checking
// what every failed run shares: status 1, one error record at the end of the
// log, the start lines, and no escape bytes in the log.
std::string failed_run_log(const TempDir& dir, const std::vector<std::string>& args,
                           const std::string& log_name = "kavrin.log",
                           const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // The program runs with dir as its working directory, so relative file names and the log land
    // there.
    const auto res = run_kavrin(args, dir.path(), env);
    // Status 1 with signal 0 means the run ended through exit, not a crash.
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_EQ(res.signal, 0);
    const std::string log = read_file(dir.file(log_name));
    // The log begins with the banner, then the start lines checked next, even when the run fails
    // at parsing.
    EXPECT_EQ(log.rfind(APPDESC, 0), 0u) << log_name << ":\n" << log;
    for (const char* part : {"\nAnalysis started: ", "\nHostname: ", "\n\nCommands:\n"})
        EXPECT_TRUE(contains(log, part)) << part;
    // Colour codes must never reach the log. The same record on standard error carries the red
    // "Error: " checked below.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    const auto error_at = log.find("Error: ");
    // The first "Error: " must exist and no second one may follow it, so a failure is logged
    // exactly once.
    EXPECT_NE(error_at, std::string::npos);
    EXPECT_EQ(log.find("Error: ", error_at + 1), std::string::npos) << "more than one error record";
    EXPECT_TRUE(contains(res.err, "\x1b[1;31mError: \x1b[0m")) << res.err;
    return log;
}

TEST(Run, HelpGoesToStandardOutput) {
    // Help is given alone, in short form, and after another flag; each run exits 0 before any log
    // is opened.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--single-trait", "--help"}}) {
        TempDir dir;
        const auto res = run_kavrin(args, dir.path());
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.out.rfind(APPDESC, 0), 0u);
        EXPECT_TRUE(contains(res.out, "\nFunction:\n"));
        EXPECT_TRUE(contains(res.out, "\nOption:\n"));
        EXPECT_TRUE(contains(res.out, "--tol FLOAT=1e-08"));
        EXPECT_FALSE(contains(res.out, "--bf2f90"));
        // Help writes nothing to standard error.
        EXPECT_EQ(res.err, "");
        EXPECT_TRUE(log_files(dir).empty());
    }
}

TEST(Run, ParseErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string log_name;
        std::string error_line;  // a part of the error line
        bool out_note;
    };
    const std::vector<Case> cases = {
        {{"--foo"}, "kavrin.log", "Error: The following argument was not expected: --foo\n", true},
        {{"pos"}, "kavrin.log", "Error: The following argument was not expected: pos\n", true},
        {{"--out=named", "--foo"}, "named.log", "--foo", false},
        // An option given twice is an error of the command-line library; the log
        // takes the last value.
        {{"--out", "a", "--out", "b", "--threads", "x"}, "b.log", "--out", false},
        {{"--threads", "x", "--out", "b"}, "b.log", "--threads", false},
        {{"--out", "--threads", "1"}, "kavrin.log", "not expected: 1", true},
        {{"--debug=2", "--vc-method", "ai", "--out", "r"}, "r.log", "ai not in {AI,EM,EMAI,HE,HI}", false},
        {{"--config", "prefix.ini", "--foo"}, "from_ini.log", "--foo", false},
        {{"--config", "prefix.ini", "--out", "cli", "--foo"}, "cli.log", "--foo", false},
        {{"--config", "missing.ini"}, "kavrin.log", "missing.ini", true},
        {{"--single-trait", "--vc-priors", "1,2;3,4"}, "kavrin.log",
         "Error: --vc-priors: '1,2;3,4' does not form one column of values", true},
        {{"--single-trait", "--pheno", "no_such_file.txt"}, "kavrin.log", "no_such_file.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        TempDir dir;
        // Each fresh directory gets prefix.ini so the config cases can name it relatively.
        write_file(dir.file("prefix.ini"), "out=from_ini\n");
        const std::string log = failed_run_log(dir, c.args, c.log_name);
        // This takes the text from the single error record to the end of the log.
        const std::string last_line = log.substr(log.find("Error: "));
        EXPECT_TRUE(contains(last_line, c.error_line)) << last_line;
        EXPECT_EQ(contains(log, "Note: The '--out' option is not detected, use the default prefix 'kavrin'.\n"),
                  c.out_note);
        // The run leaves exactly one log, under the expected name.
        EXPECT_EQ(log_files(dir), std::vector<std::string>({c.log_name}));
    }
}

TEST(Run, EachOptionCheckEndsTheRun) {
    TempDir dir;
    kvtest::make_check_fixtures(dir);
    for (const auto& c : kvtest::check_cases()) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The case arguments are not prefixed, because the program runs inside the fixture
        // directory.
        const std::string log = failed_run_log(dir, kvtest::expand_args(c.args, ""));
        // The check message must be the last line of the log.
        EXPECT_TRUE(ends_with(log, "\nError: " + c.message + "\n")) << log.substr(log.rfind("Commands:"));
    }
}

TEST(Run, RunDriverErrors) {
    TempDir dir;
    kvtest::make_check_fixtures(dir);
    // Two-column lists: reading any of them would fail, so the exclusivity
    // errors below come before any list is read.
    write_file(dir.file("two.txt"), "a b\n");
    write_file(dir.file("empty.txt"), "");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--mating", "--bfile", "b", "--score", "s.txt", "--keep", "two.txt", "--remove", "two.txt"},
         "can not spercify '--keep' and '--remove' at a time."},
        {{"--mating", "--bfile", "b", "--score", "s.txt", "--extract", "two.txt", "--exclude", "two.txt"},
         "can not spercify '--extract' and '--exclude' at a time."},
        // An empty list to keep selects nobody: never read as "no selection".
        {{"--mating", "--bfile", "b", "--score", "s.txt", "--keep", "empty.txt"},
         "no individuals are listed in the file [empty.txt] given by '--keep'."},
        {{"--mating", "--bfile", "b", "--score", "s.txt", "--extract", "empty.txt"},
         "no markers are listed in the file [empty.txt] given by '--extract'."},
        {{"--mating", "--score", "s.txt", "--extract", "two.txt", "--exclude", "two.txt"},
         "'--bfile' should be specified for the genotype."},
        {{"--single-trait", "--pheno", "p.txt", "--pheno-pos", "1"},
         "the fist column of phenotype file shoud be the identity names of individuals."},
        {{"--multi-trait", "--pheno", "p.txt", "--pheno-pos", "2", "3", "--xrm", "a", "--qcovar", "3", "4,,5"},
         "non-digital value detected: "},
        {{"--single-trait", "--pheno", "p.txt", "--rand-gxe", "demo.GA:2"}, "no environmental effect detected."},
        // The driver reaches the workflows: their first reader fails.
        {{"--mating", "--bfile", "b", "--score", "s.txt"},
         "5 columns with the order of 'id a1 a2 freq_a1 add_a1' should be provided."},
        {{"--snp-effect", "--bfile", "b", "--gebv", "g.txt"}, "can not open the file [b.fam] to read."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const std::string log = failed_run_log(dir, c.args);
        EXPECT_TRUE(ends_with(log, "\nError: " + c.message + "\n")) << log.substr(log.rfind("Commands:"));
    }
    // Without "--bfile" the marker lists are neither read nor reported.
    const std::string log = failed_run_log(dir, {"--inbreeding", "--xrm", "a", "--extract", "two.txt"});
    // The thread line shows the run got past startup, and the error that follows still does not
    // name the unused list.
    EXPECT_TRUE(contains(log, "\nProgram will be running on up to "));
    EXPECT_FALSE(contains(log.substr(log.find("Error: ")), "two.txt"));
}

TEST(Run, ThreadLines) {
    const std::vector<std::string> base = {"--mating", "--bfile", "b", "--score", "s.txt"};
    // This is the processor count the program compares --threads against when it warns.
    const int procs = omp_get_num_procs();
    struct Case {
        std::vector<std::string> extra;
        std::string omp_env;
        int count;
        bool warning;
    };
    std::vector<Case> cases = {
        {{"--threads", "1"}, "2", 1, false},
        {{}, "1", 1, false},  // 0, the default: the OpenMP runtime's count
        {{"--threads", "100000"}, "1", procs, true},
    };
    // Cases that need two threads are added only on a machine that has two processors.
    if (procs >= 2) cases.push_back({{"--threads", "0"}, "2", 2, false});
    if (procs >= 2) cases.push_back({{"--threads", "2"}, "1", 2, false});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extra));
        TempDir dir;
        kvtest::make_check_fixtures(dir);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"--out", "t"});
        const std::string log = failed_run_log(dir, args, "t.log", {{"OMP_NUM_THREADS", c.omp_env}});
        // The count 1 takes the singular "thread.".
        const std::string line = "Program will be running on up to " + std::to_string(c.count) +
                                 (c.count > 1 ? " threads." : " thread.");
        // The thread line must be followed directly by the log-name line, a blank line and the
        // error, which fixes the order of the start lines.
        EXPECT_TRUE(contains(log, "\n" + line + "\nThe log will be recorded in file [t.log].\n\nError: ")) << log;
        EXPECT_EQ(contains(log, "#WARNING# '--threads' 100000 exceeds the " + std::to_string(procs) + " processors"),
                  c.warning);
    }
}

// How idle threads wait: the program's short spin count unless the
// environment chose a policy. The program restarts itself with its setting
// before the OpenMP runtime is loaded, so the runtime reports (through
// OMP_DISPLAY_ENV, once) the setting the log names, whatever path started
// the program; the restart keeps the arguments.
TEST(Run, WaitPolicy) {
    TempDir dir;
    kvtest::make_check_fixtures(dir);
    // A symlink and a relative path check that the restart finds the program whatever way it was
    // started.
    const std::string link = dir.file("kavrin-link");
    boost::filesystem::create_symlink(KAVRIN_BIN, link);
    // The relative path is taken from dir, because the program runs with dir as its working
    // directory.
    const std::string relative =
        boost::filesystem::relative(boost::filesystem::path(KAVRIN_BIN), boost::filesystem::path(dir.path())).string();
    struct Case {
        std::string program;
        std::vector<std::pair<std::string, std::string>> env;
        std::string policy;   // as the log names it
        std::string runtime;  // as the OpenMP runtime reports it
    };
    const std::string own = "GOMP_SPINCOUNT=10000 (the program's default)";
    // When the environment sets neither variable, the program's own spin count is named. A value
    // from the environment is kept and reported as such. The restart marker alone leaves the
    // runtime's default in place.
    const std::vector<Case> cases = {
        {KAVRIN_BIN, {}, own, "GOMP_SPINCOUNT = '10000'"},
        {link, {}, own, "GOMP_SPINCOUNT = '10000'"},
        {relative, {}, own, "GOMP_SPINCOUNT = '10000'"},
        {KAVRIN_BIN, {{"OMP_WAIT_POLICY", "active"}}, "OMP_WAIT_POLICY=active (from the environment)",
         "OMP_WAIT_POLICY = 'ACTIVE'"},
        {KAVRIN_BIN, {{"GOMP_SPINCOUNT", "2500"}}, "GOMP_SPINCOUNT=2500 (from the environment)",
         "GOMP_SPINCOUNT = '2500'"},
        {KAVRIN_BIN, {{"OMP_WAIT_POLICY", "passive"}, {"GOMP_SPINCOUNT", "0"}},
         "OMP_WAIT_POLICY=passive and GOMP_SPINCOUNT=0 (from the environment)", "GOMP_SPINCOUNT = '0'"},
        // A marker of a restart without the setting: no second restart.
        {KAVRIN_BIN, {{"KAVRIN_WAIT_POLICY", "restarted"}}, "the OpenMP runtime's default",
         "GOMP_SPINCOUNT = '300000'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.env));
        std::vector<std::pair<std::string, std::string>> env = c.env;
        // Two threads fix the thread line, and OMP_DISPLAY_ENV makes the runtime print its
        // settings on standard error.
        env.push_back({"OMP_NUM_THREADS", "2"});
        env.push_back({"OMP_DISPLAY_ENV", "verbose"});
        // The last list names variables the run must not inherit from this test, so only the
        // case's env decides the policy. DefaultThreadsAreTheFreeProcessors relies on the same
        // list.
        const auto res = kvtest::run_program(c.program, {"--mating", "--bfile", "b", "--score", "s.txt", "--out", "w"},
                                             dir.path(), env, {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KAVRIN_WAIT_POLICY"});
        EXPECT_EQ(res.status, 1) << res.err;
        const std::string log = read_file(dir.file("w.log"));
        // The echoed command starts with the program path exactly as it was given.
        EXPECT_TRUE(contains(log, "\nCommands:\n" + c.program + " \\\n  --mating")) << log;
        EXPECT_TRUE(contains(log, "\nThreads: 2, as given by OMP_NUM_THREADS; idle threads wait with " + c.policy +
                                      ".\nProgram will be running on up to 2 threads.\n"))
            << log;
        const std::regex display("DISPLAY ENVIRONMENT BEGIN");
        // The number of display blocks is counted as the distance between the first regex match
        // and the end iterator.
        const auto displays =
            std::distance(std::sregex_iterator(res.err.begin(), res.err.end(), display), std::sregex_iterator());
        EXPECT_EQ(displays, 1) << res.err;
        // The two-space indent and the trailing newline match the runtime's whole setting line,
        // not a longer value that starts the same way.
        EXPECT_TRUE(contains(res.err, "  " + c.runtime + "\n")) << res.err;
    }
}

// The test programs wait the way the program does: each restarts itself
// with the program's short spin count before the OpenMP runtime loads, and a
// setting in the caller's environment wins. Every test program beside this
// one is started (only to list its tests) and must report that setting.
TEST(Run, TestProgramsWaitLikeTheProgram) {
    TempDir dir;
    // /proc/self/exe gives this test program's path, and its directory holds the sibling test
    // programs.
    const auto self = boost::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> programs;
    for (const auto& e : boost::filesystem::directory_iterator(self.parent_path())) {
        const std::string name = e.path().filename().string();
        // Only extensionless, executable, regular files named test_ are counted, which skips
        // scripts and other build files.
        if (name.rfind("test_", 0) == 0 && e.path().extension().empty() && boost::filesystem::is_regular_file(e) &&
            access(e.path().c_str(), X_OK) == 0)
            programs.push_back(e.path().string());
    }
    // This program must be in the list, which shows the filter matches test programs at all.
    ASSERT_NE(std::find(programs.begin(), programs.end(), self.string()), programs.end());
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
        {{}, "GOMP_SPINCOUNT = '10000'"},
        {{{"GOMP_SPINCOUNT", "2500"}}, "GOMP_SPINCOUNT = '2500'"},
        {{{"OMP_WAIT_POLICY", "active"}}, "OMP_WAIT_POLICY = 'ACTIVE'"},
    };
    for (const auto& program : programs) {
        for (const auto& c : cases) {
            SCOPED_TRACE(program + " " + ::testing::PrintToString(c.first));
            auto env = c.first;
            env.push_back({"OMP_DISPLAY_ENV", "verbose"});
            // Listing with a filter that excludes everything starts the program and exits 0
            // without running any tests.
            const auto res = kvtest::run_program(program, {"--gtest_list_tests", "--gtest_filter=-*"}, dir.path(), env,
                                                 {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KAVRIN_WAIT_POLICY"});
            EXPECT_EQ(res.status, 0) << res.err;
            EXPECT_TRUE(contains(res.err, "  " + c.second + "\n")) << res.err;
        }
    }
}

// The estimation tests' "every processor" runs count the processors this
// process may run on, not those of the machine.
TEST(Run, TestThreadsAreTheProcessorsOfTheAffinityMask) {
    cpu_set_t before;
    // The current mask is saved so it can be restored, and its first allowed processor is the one
    // to pin to.
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // Any existing KAVRIN_TEST_THREADS is saved and put back at the end, so later tests see the
    // caller's setting.
    const char* given = std::getenv("KAVRIN_TEST_THREADS");
    const std::string saved = given ? given : "";
    setenv("KAVRIN_TEST_THREADS", "all", 1);
    // Pinned to one processor, "all" must count 1, which shows the mask is used and not the
    // machine's total.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const std::string pinned = kvtest::test_threads();
    // The mask is restored before the next count, which must then equal the processors in the
    // original mask.
    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
    const std::string all = kvtest::test_threads();
    unsetenv("KAVRIN_TEST_THREADS");
    // With the variable unset, the count falls back to "2".
    const std::string unset = kvtest::test_threads();
    if (given) setenv("KAVRIN_TEST_THREADS", saved.c_str(), 1);
    EXPECT_EQ(pinned, "1");
    EXPECT_EQ(all, std::to_string(CPU_COUNT(&before)));
    EXPECT_EQ(unset, "2");
}

// A default run (no '--threads', no OMP_NUM_THREADS) takes the processors
// that other work leaves free, at least one and at most all.
TEST(Run, DefaultThreadsAreTheFreeProcessors) {
    TempDir dir;
    kvtest::make_check_fixtures(dir);
    const auto res = kvtest::run_program(KAVRIN_BIN, {"--mating", "--bfile", "b", "--score", "s.txt", "--out", "d"},
                                         dir.path(), {}, {"OMP_NUM_THREADS"});
    EXPECT_EQ(res.status, 1) << res.err;
    const std::string log = read_file(dir.file("d.log"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex("\nThreads: ([0-9]+), the processors free of other work \\(([0-9]+) of ([0-9]+)\\); idle "
                           "threads wait with [^\n]*\\.\nProgram will be running on up to ([0-9]+) threads?\\.\n")))
        << log;
    const int count = std::stoi(m[1]), free = std::stoi(m[2]), online = std::stoi(m[3]);
    EXPECT_EQ(std::stoi(m[4]), count);
    EXPECT_LE(free, online);
    // The count is the free processors, capped at the OpenMP processor count and raised to at
    // least 1. For example, 0 free gives 1, and 12 free with 8 procs gives 8.
    EXPECT_EQ(count, std::max(1, std::min(free, omp_get_num_procs())));
}

TEST(Run, CommandEchoAndLogName) {
    TempDir dir;
    kvtest::make_check_fixtures(dir);
    // The earlier kavrin.log must survive runs that log under another name.
    write_file(dir.file("kavrin.log"), "an earlier run\n");
    write_file(dir.file("ini.ini"), "out=from_ini\ndebug=0\n");
    const std::string program = KAVRIN_BIN;
    struct Case {
        std::vector<std::string> args;
        std::string log_name;
        std::string echo;
        bool out_note;
    };
    // The echo puts the program and then each option with its value on its own line, joined by "
    // \\\n  ", and ends with " \n\n". "--out=eq" is echoed in the form it was typed.
    const std::vector<Case> cases = {
        {{"--mating", "--bfile", "b", "--score", "s.txt", "--out", "echo"}, "echo.log",
         program + " \\\n  --mating \\\n  --bfile b \\\n  --score s.txt \\\n  --out echo \n\n", false},
        {{"--mating", "--bfile", "b", "--score", "s.txt", "--out=eq"}, "eq.log",
         program + " \\\n  --mating \\\n  --bfile b \\\n  --score s.txt \\\n  --out=eq \n\n", false},
        {{"--config", "ini.ini", "--mating", "--bfile", "b", "--score", "s.txt"}, "from_ini.log",
         program + " \\\n  --config ini.ini \\\n  --mating \\\n  --bfile b \\\n  --score s.txt \n\n", false},
        {{"--config", "ini.ini", "--out", "cli", "--mating", "--bfile", "b", "--score", "s.txt"}, "cli.log",
         program + " \\\n  --config ini.ini \\\n  --out cli \\\n  --mating \\\n  --bfile b \\\n  --score s.txt \n\n",
         false},
        {{"--float-prec", "--mating", "--bfile", "b", "--score", "s.txt"}, "kavrin.log",
         program + " \\\n  --float-prec \\\n  --mating \\\n  --bfile b \\\n  --score s.txt \n\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const std::string log = failed_run_log(dir, c.args, c.log_name);
        EXPECT_TRUE(contains(log, "\nCommands:\n" + c.echo)) << log;
        EXPECT_EQ(contains(log, "Note: The '--out' option is not detected"), c.out_note);
        EXPECT_TRUE(contains(log, "The log will be recorded in file [" + c.log_name + "]."));
        // Only runs that log under another name must leave the earlier file untouched.
        if (c.log_name != "kavrin.log") {
            EXPECT_EQ(read_file(dir.file("kavrin.log")), "an earlier run\n");
        }
    }
}

TEST(Run, UnwritableOutputPrefixEndsTheRunAtOnce) {
    // The same conversion into a directory that does not exist: the log can
    // not be opened, so the run stops before any work with one error record.
    TempDir dir;
    write_file(dir.file("m.txt"), "1 0.5\n0.5 1\n");
    write_file(dir.file("m.id"), "a\nb\n");
    const auto res = run_kavrin(
        {"--trans-xrm", "--xrm-txt", "m.txt", "--xrm-id", "m.id", "--out", "missing/done"}, dir.path());
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.signal, 0);
    // On standard error the colour is reset before the message, which names the log path.
    EXPECT_TRUE(contains(res.err, "Error: \x1b[0mcan not open the file [missing/done.log] to write.\n")) << res.err;
    // No "Reading" line appears, so no input was read.
    EXPECT_FALSE(contains(res.err, "Reading")) << res.err;
    // The run does not create the missing directory.
    EXPECT_FALSE(boost::filesystem::exists(dir.file("missing")));
}

TEST(Run, SuccessfulRunEndLines) {
    // A small conversion of a text relationship matrix: the run ends normally.
    TempDir dir;
    // This is a two-by-two symmetric matrix with one identifier per row.
    write_file(dir.file("m.txt"), "1 0.5\n0.5 1\n");
    write_file(dir.file("m.id"), "a\nb\n");
    const auto res = run_kavrin({"--trans-xrm", "--xrm-txt", "m.txt", "--xrm-id", "m.id", "--out", "done"}, dir.path());
    EXPECT_EQ(res.status, 0) << res.err;
    const std::string log = read_file(dir.file("done.log"));
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find("Error: "), std::string::npos);
    // The log must end with a blank line, the finish time with a year, and the running time in
    // hours, minutes and seconds.
    EXPECT_TRUE(std::regex_search(log, std::regex("\n\nAnalysis finished: [A-Z][a-z]{2} [^\n]+[0-9]{4}\n"
                                                  "Total running time: [0-9]+h[0-9]+m[0-9]+s\n$")))
        << log;
    // On standard error the value is highlighted.
    EXPECT_TRUE(std::regex_search(res.err, std::regex("Total running time: \x1b\\[1;33m[0-9]+h[0-9]+m[0-9]+s\x1b\\[0m\n$")))
        << res.err;
}

}  // namespace
