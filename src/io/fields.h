// Field splitting and number parsing shared by the table readers.
#pragma once

#include <string>
#include <vector>

// Splits a line on runs of blanks, tabs, commas and carriage returns: runs
// count as one boundary, leading and trailing runs give no empty field, and
// a line of separators only gives no field at all.
std::vector<std::string> split_blank_runs(const std::string& line);

// Reads the number at the start of `text` as the C library does (leading
// white space, sign, decimals, exponent, "inf" and "nan" accepted; text after
// the number ignored). False when no number starts there or the value lies
// outside the range of double.
bool parse_leading_double(const std::string& text, double& value);

// Like parse_leading_double, but `text`, once its trailing blanks, tabs and
// line ends are removed, must hold the number and nothing else.
bool parse_whole_double(const std::string& text, double& value);
