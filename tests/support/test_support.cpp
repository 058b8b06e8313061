#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "logger.h"

namespace kvtest {

TempDir::TempDir() {
    std::string tmpl = (boost::filesystem::temp_directory_path() / "kavrin-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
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

bool file_exists(const std::string& path) { return boost::filesystem::exists(path); }

RunResult run_kavrin(const std::vector<std::string>& args, const std::string& cwd) {
    const std::string out_file = cwd + "/.stdout.tmp";
    const std::string err_file = cwd + "/.stderr.tmp";
    RunResult res;
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen(err_file.c_str(), "w", stderr)) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(KAVRIN_BIN));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KAVRIN_BIN, argv.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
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
// test binary instead of forking a multithreaded process.
// Records go to standard error as in a run (the file sink writes nowhere), so
// death tests can match the "Error: " record.
class LoggingEnvironment : public ::testing::Environment {
public:
    void SetUp() override { init_logging("/dev/null", "0"); }
};

struct TestEnvironment {
    TestEnvironment() {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);
    }
} test_environment;
}  // namespace
