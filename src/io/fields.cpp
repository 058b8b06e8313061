/*
 * Splits lines into fields and turns text into doubles through strtod, checking how much of the
 * text the number used.
 */
#include "io/fields.h"

#include <cerrno>
#include <cstdlib>

#include "app/utils.h"

std::vector<std::string> split_blank_runs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    // Each separator ends the current field and empty fields are skipped, so "a,,b " gives [a, b].
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

namespace {

// strtod on `text`; `end` receives the number of characters consumed (0 when
// no number starts there).
bool convert(const std::string& text, double& value, std::size_t& end) {
    const char* begin = text.c_str();
    char* stop = nullptr;
    // Cleared first so that an ERANGE left by an earlier call is not taken for this one.
    errno = 0;
    const double v = std::strtod(begin, &stop);
    end = static_cast<std::size_t>(stop - begin);
    if (end == 0 || errno == ERANGE) return false;
    value = v;
    return true;
}

}  // namespace

bool parse_leading_double(const std::string& text, double& value) {
    std::size_t end = 0;
    return convert(text, value, end);
}

bool parse_whole_double(const std::string& text, double& value) {
    const std::string trimmed = del_symb(text);
    std::size_t end = 0;
    if (!convert(trimmed, value, end)) return false;
    // The number must use all of the trimmed text: "1.5x" stops after three of four characters and
    // fails.
    return end == trimmed.size();
}
