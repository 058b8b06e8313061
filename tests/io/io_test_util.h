// Helpers of the input-table tests: error-record patterns and fixtures.
#pragma once

#include <cstring>
#include <string>

#include "test_support.h"

namespace iotest {

// The pattern of exactly one error record with this text at the end of
// standard error (the text is matched literally).
inline std::string error_re(const std::string& text) {
    std::string re = "Error: \x1b\\[0m";
    for (char c : text) {
        if (c != '\0' && std::strchr(".[]()*+?{}|^$\\", c)) re += '\\';
        re += c;
    }
    return re + "\n$";
}

// A fixture file in `dir` with the given content; returns its path.
inline std::string fixture(const kvtest::TempDir& dir, const std::string& name, const std::string& content) {
    const std::string path = dir.file(name);
    kvtest::write_file(path, content);
    return path;
}

// `text` with every "@" replaced by `path`.
inline std::string with_path(std::string text, const std::string& path) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size()))
        text.replace(at, 1, path);
    return text;
}

}  // namespace iotest
