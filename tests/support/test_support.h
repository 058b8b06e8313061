// Shared helpers of the test programs: scratch directories, fixture files
// and running the built program.
#pragma once

#include <string>
#include <vector>

namespace kvtest {

// A fresh empty directory under the system's temporary directory, removed
// when the object goes out of scope.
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

struct RunResult {
    int status = -1;      // exit status, or -1 when the process ended by a signal
    int signal = 0;       // the signal that ended it, 0 otherwise
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs the built kavrin with `args` in the working directory `cwd`.
RunResult run_kavrin(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace kvtest
