#include "test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "logger.h"

extern char** environ;

namespace kvtest {

namespace {

// The directory of the n-th TempDir of the running test. A death test
// re-executes the test program, which runs the test again up to the death
// statement; naming the directories after the test process, the test and the
// creation order gives that run the same directories as the test itself, so
// fixture paths (and messages that name them) agree, and what the dying run
// writes is there for the test afterwards, as with a forked child.
std::string test_dir_path() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return std::string();
    static std::string current;
    static int counter = 0;
    const std::string key = std::string(info->test_suite_name()) + "." + info->name();
    if (key != current) {
        current = key;
        counter = 0;
    }
    std::string name;
    for (char c : key) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    const bool death_test_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const long owner = death_test_child ? static_cast<long>(getppid()) : static_cast<long>(getpid());
    return (boost::filesystem::temp_directory_path() /
            ("kavrin-test-" + std::to_string(owner) + "-" + name + "-" + std::to_string(counter++)))
        .string();
}

// Processors this process may run on (its affinity mask).
int available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace

TempDir::TempDir() {
    path_ = test_dir_path();
    if (path_.empty()) {
        std::string tmpl = (boost::filesystem::temp_directory_path() / "kavrin-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        return;
    }
    // Both runs start from an empty directory: the death-test run replays
    // the test's steps into the test's own directory while the test waits.
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
    boost::filesystem::create_directories(path_, ec);
    if (!boost::filesystem::is_directory(path_)) throw std::runtime_error("can not create " + path_);
}

TempDir::~TempDir() {
    // KAVRIN_TEST_KEEP=1 keeps the directories for a look at what a test wrote.
    const char* keep = std::getenv("KAVRIN_TEST_KEEP");
    if (keep && *keep && std::string(keep) != "0") return;
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
}

std::string test_threads() {
    const char* t = std::getenv("KAVRIN_TEST_THREADS");
    if (!t || !*t) return "2";
    if (std::string(t) == "all") return std::to_string(available_processors());
    return t;
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("can not write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Table read_table(const std::string& file) {
    Table t;
    std::istringstream in(read_file(file));
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream ls(line);
        while (std::getline(ls, cell, '\t')) cells.push_back(cell);
        if (first) {
            t.header = cells;
            first = false;
            continue;
        }
        std::vector<double> v;
        for (std::size_t k = 1; k < cells.size(); ++k) v.push_back(std::strtod(cells[k].c_str(), nullptr));
        t.keys.push_back(cells[0]);
        t.rows[cells[0]] = v;
    }
    return t;
}

std::string regex_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string(".[]{}()*+?^$|\\").find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string error_pattern(const std::string& message) { return regex_escape(KV_ERROR_TAG + message); }

void expect_one_error(const RunResult& res, const std::string& message, const std::string& what) {
    const std::string name = what.empty() ? message : what;
    std::size_t records = 0;
    for (std::size_t p = res.err.find("Error: "); p != std::string::npos; p = res.err.find("Error: ", p + 1)) ++records;
    EXPECT_EQ(res.status, 1) << name << "\n" << res.err;
    EXPECT_EQ(res.signal, 0) << name;
    EXPECT_EQ(records, 1u) << name << "\n" << res.err;
    EXPECT_NE(res.err.find(message), std::string::npos) << name << "\n" << res.err;
}

bool file_exists(const std::string& path) { return boost::filesystem::exists(path); }

RunResult run_kavrin(const std::vector<std::string>& args, const std::string& cwd) {
    return run_kavrin(args, cwd, {});
}

RunResult run_kavrin(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::pair<std::string, std::string>>& env, const std::vector<std::string>& unset) {
    return run_program(KAVRIN_BIN, args, cwd, env, unset);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset) {
    const std::string out_file = cwd + "/.stdout.tmp";
    const std::string err_file = cwd + "/.stderr.tmp";

    // Everything the child needs is built before fork: the test process may
    // run OpenMP threads, so the child only makes async-signal-safe calls.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        bool replaced = false;
        for (const auto& kv : env) replaced = replaced || var.rfind(kv.first + "=", 0) == 0;
        for (const auto& name : unset) replaced = replaced || var.rfind(name + "=", 0) == 0;
        if (!replaced) env_text.push_back(var);
    }
    for (const auto& kv : env) env_text.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& var : env_text) envp.push_back(const_cast<char*>(var.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    RunResult res;
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        const int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    if (WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) res.signal = WTERMSIG(wstatus);
    res.out = read_file(out_file);
    res.err = read_file(err_file);
    std::remove(out_file.c_str());
    std::remove(err_file.c_str());
    return res;
}

}  // namespace kvtest

namespace {
// Death tests fork; OpenMP and BLAS keep worker threads, so re-execute the
// test binary instead of forking a multithreaded process. The style is set
// here, before the first test runs: a setting made during static
// initialisation would be overwritten when the test library initialises its
// own flags.
// Records go to standard error as in a run (the file sink writes nowhere), so
// death tests can match the "Error: " record.
class TestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        init_logging("/dev/null", "0");
    }
};

// Registered once, during static initialisation (the registry itself is
// created on first use, so this is safe).
const bool test_environment_registered = (::testing::AddGlobalTestEnvironment(new TestEnvironment), true);
}  // namespace
