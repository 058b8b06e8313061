// Shared helpers of the test programs: scratch directories, fixture files
// and running the built program.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// A fresh empty directory under the system's temporary directory, removed
// when the object goes out of scope. Inside a test, the run of a death test
// gets the same directories as the test itself (created in the same order),
// so paths built before an EXPECT_EXIT match the ones the dying run uses.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Writes `content` to `path` byte for byte.
void write_file(const std::string& path, const std::string& content);
// The whole content of a file ("" when it does not exist).
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// A tab-separated result file: its header cells, and the numbers of every
// other line keyed by the line's first cell ("nan" read as NaN).
struct Table {
    std::vector<std::string> header;
    std::vector<std::string> keys;
    std::map<std::string, std::vector<double>> rows;
};
Table read_table(const std::string& file);

struct RunResult {
    int status = -1;      // exit status, or -1 when the process ended by a signal
    int signal = 0;       // the signal that ended it, 0 otherwise
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs the built kavrin with `args` in the working directory `cwd`.
RunResult run_kavrin(const std::vector<std::string>& args, const std::string& cwd);
// The same, with environment variables set (name, value) and others removed
// (`unset`) for that run only.
RunResult run_kavrin(const std::vector<std::string>& args, const std::string& cwd,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     const std::vector<std::string>& unset = {});
// The same with the program started through `program` (a link to the built
// kavrin, or a relative path from `cwd`), which is also its argument 0.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::vector<std::string>& unset = {});

// The "--threads" value of the estimation tests' runs: KAVRIN_TEST_THREADS
// when set ("all": every processor this process may run on, from its
// affinity mask, so fewer than the machine has under taskset or in a
// container limited to some processors; ctest runs those tests on one thread
// and on all), otherwise "2".
std::string test_threads();

// `text` with every character that is special in a POSIX extended regular
// expression escaped, for EXPECT_EXIT / EXPECT_DEATH patterns.
std::string regex_escape(const std::string& text);
// Pattern of the error record "Error: " + message as it reaches standard
// error (with its colour codes).
std::string error_pattern(const std::string& message);

// A run that ended on bad input: status 1, no signal, exactly one error
// record, and that record holding `message`. `what` names the case in
// failure messages.
void expect_one_error(const RunResult& res, const std::string& message, const std::string& what = "");

}  // namespace kvtest
