// String, list, text-file and index helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <armadillo>

// Position written by str_match for an entry the second list does not hold.
constexpr unsigned long long NOT_FOUND = 1ULL << 63;

// ---- strings -------------------------------------------------------------
std::vector<std::string> split_string(std::string text, std::string separators);
std::string split_first_string(std::string text, std::string separators);
std::string split_first_last_string(std::string text, bool first, std::string separators);
std::string del_symb(std::string text);
std::string first_string(std::string text, char mark);
std::string last_string(std::string text, char mark);
std::vector<std::string> split_para(std::string text, std::string pair);
// Table-field split: every single tab, blank or comma is a boundary;
// adjacent separators enclose an empty field; an empty line is one field.
std::vector<std::string> split_fields(const std::string& line);

// ---- lists ---------------------------------------------------------------
std::map<std::string, int> vec2map(const std::vector<std::string>& list);
arma::Col<unsigned long long> str_match(const std::vector<std::string>& list1, const std::vector<std::string>& list2);
arma::Col<unsigned long long> str_match(std::string text, const std::vector<std::string>& list);
std::vector<std::string> keepCom(const std::vector<std::string>& list1, const std::vector<std::string>& list2);
std::vector<std::string> keepDiff(const std::vector<std::string>& list1, const std::vector<std::string>& list2);
std::vector<bool> str_ifin(const std::vector<std::string>& list1, const std::vector<std::string>& list2);
bool hasCom(std::vector<std::string> list1, std::vector<std::string> list2);
std::unordered_set<std::string> vecs2set(std::vector<std::vector<std::string>> lists);

template <typename T>
std::string printVec(const arma::Col<T>& values, std::string separator);
// v in fixed notation with the given number of decimals.
std::string fixed_text(double v, int digits);

// ---- text files ----------------------------------------------------------
// A result table opened for writing (truncated); failing to open it ends the
// run with "can not open the file <file> to write.".
std::ofstream open_result_file(const std::string& file);
// Closes a written file; a write that did not reach the disk (a full disk
// shows only when the buffer is flushed) ends the run with "failed to write
// the file [<file>]." instead of passing for a result.
void close_result_file(std::ofstream& out, const std::string& file);
int fileNrow(std::string file);
int fileNcol(std::string file);
template <typename M>
void fileOut(const M& mat, const std::string& file, const std::vector<std::string>& row_names,
             const std::vector<std::string>& col_names);

// ---- sets and indices ----------------------------------------------------
void insert_vec(std::set<std::string>& set, const std::vector<std::string>& list);
void erase_vec(std::set<std::string>& set, const std::vector<std::string>& list);
inline std::uint64_t symxy2i(std::uint64_t i, std::uint64_t j) {
    const std::uint64_t m = i > j ? i : j;
    const std::uint64_t k = i > j ? j : i;
    return m * (m + 1) / 2 + k;
}
std::vector<std::uint64_t> bool2index(std::vector<bool> flags);
arma::Col<unsigned long long> bool2vec(std::vector<bool> flags);
