/*
 * Implements the shared helpers declared in the header. They cover splitting by character class or
 * by separator, name lookups between string lists (the first occurrence wins in vec2map and so in
 * str_match), fixed-point printing, and counting the lines and fields of text files. fileOut
 * writes a matrix as a tab-separated table and finishes through close_result_file, which flushes
 * and turns any write failure into an error.
 */
#include "app/utils.h"

#include <fstream>
#include <iomanip>
#include <sstream>

#include <boost/filesystem.hpp>

#include "logger.h"

namespace {

// The 97 characters a field may hold: printable ASCII, tab and newline.
std::set<char> field_chars(const std::string& separators) {
    std::set<char> chars;
    // 32..126 are the 95 printable characters, and tab and newline make 97 before the separators
    // are removed. Any other byte, such as a carriage return or a byte above 126, therefore also
    // ends a field.
    for (int c = 32; c <= 126; ++c) chars.insert(static_cast<char>(c));
    chars.insert('\t');
    chars.insert('\n');
    for (char c : separators) chars.erase(c);
    return chars;
}

}  // namespace

// Fields are maximal runs of field characters, so runs of separators collapse and no empty field
// is produced. For example, "a,,b " with separators ", " gives {"a", "b"}, and text made only of
// separators gives an empty vector.
std::vector<std::string> split_string(std::string text, std::string separators) {
    const std::set<char> chars = field_chars(separators);
    std::vector<std::string> out;
    std::string field;
    for (char c : text) {
        if (chars.count(c)) {
            field.push_back(c);
        } else if (!field.empty()) {
            out.push_back(field);
            field.clear();
        }
    }
    if (!field.empty()) out.push_back(field);
    return out;
}

// Only the leading run of field characters is returned, so text that begins with a separator gives
// the empty string: " a b" with " " gives "".
std::string split_first_string(std::string text, std::string separators) {
    const std::set<char> chars = field_chars(separators);
    std::string field;
    for (char c : text) {
        if (!chars.count(c)) break;
        field.push_back(c);
    }
    return field;
}

// Here every separator is a boundary and empty pieces are kept. pieces starts with one empty
// entry, so front() and back() always exist. For "a/b/" with "/", the first piece is "a" and the
// last is "", and empty text gives "" either way.
std::string split_first_last_string(std::string text, bool first, std::string separators) {
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (separators.find(c) != std::string::npos) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return first ? pieces.front() : pieces.back();
}

// A carriage return is not a separator, so "a b\r" gives {"a", "b\r"}.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> pieces(1);
    for (char c : line) {
        if (c == '\t' || c == ' ' || c == ',') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return pieces;
}

// Only trailing blanks, tabs, newlines and carriage returns are removed; leading whitespace stays,
// and text made only of these gives the empty string.
std::string del_symb(std::string text) {
    const auto pos = text.find_last_not_of(" \t\n\r");
    if (pos == std::string::npos) return std::string();
    text.erase(pos + 1);
    return text;
}

// "ab:cd" with ':' gives "ab"; without the mark, the whole text comes back.
std::string first_string(std::string text, char mark) {
    const auto pos = text.find(mark);
    return pos == std::string::npos ? text : text.substr(0, pos);
}

// "a.b.c" with '.' gives "c"; without the mark, the whole text comes back.
std::string last_string(std::string text, char mark) {
    const auto pos = text.rfind(mark);
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

// pair holds the opening character and then the closing one. Each opening character restarts the
// piece, so "(a(b))" gives only {"b"}; a closing character with no open piece is ignored, and a
// piece still open at the end is dropped.
std::vector<std::string> split_para(std::string text, std::string pair) {
    if (pair.size() != 2) log_error("separator must be in pairs.");
    std::vector<std::string> out;
    bool open = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == pair[0]) {
            open = true;
            start = i;
        } else if (text[i] == pair[1] && open) {
            out.push_back(text.substr(start + 1, i - start - 1));
            open = false;
        }
    }
    return out;
}

std::map<std::string, int> vec2map(const std::vector<std::string>& list) {
    std::map<std::string, int> map;
    // emplace does not overwrite, so a duplicate keeps its first index: {"a", "b", "a"} maps a to
    // 0 and b to 1.
    for (std::size_t i = 0; i < list.size(); ++i) map.emplace(list[i], static_cast<int>(i));
    return map;
}

// list1 {"b", "x"} against list2 {"a", "b"} gives {1, NOT_FOUND}.
arma::Col<unsigned long long> str_match(const std::vector<std::string>& list1, const std::vector<std::string>& list2) {
    const auto map = vec2map(list2);
    arma::Col<unsigned long long> pos(list1.size());
    for (std::size_t k = 0; k < list1.size(); ++k) {
        const auto it = map.find(list1[k]);
        pos[k] = it == map.end() ? NOT_FOUND : static_cast<unsigned long long>(it->second);
    }
    return pos;
}

// Every index where list equals text, in increasing order; the column is empty when none does.
arma::Col<unsigned long long> str_match(std::string text, const std::vector<std::string>& list) {
    std::vector<unsigned long long> pos;
    for (std::size_t k = 0; k < list.size(); ++k)
        if (list[k] == text) pos.push_back(k);
    return arma::Col<unsigned long long>(pos);
}

// list1's order and list1's duplicates are kept; keepDiff keeps the complement the same way.
std::vector<std::string> keepCom(const std::vector<std::string>& list1, const std::vector<std::string>& list2) {
    const std::set<std::string> set(list2.begin(), list2.end());
    std::vector<std::string> out;
    for (const auto& s : list1)
        if (set.count(s)) out.push_back(s);
    return out;
}

std::vector<std::string> keepDiff(const std::vector<std::string>& list1, const std::vector<std::string>& list2) {
    const std::set<std::string> set(list2.begin(), list2.end());
    std::vector<std::string> out;
    for (const auto& s : list1)
        if (!set.count(s)) out.push_back(s);
    return out;
}

std::vector<bool> str_ifin(const std::vector<std::string>& list1, const std::vector<std::string>& list2) {
    const std::set<std::string> set(list2.begin(), list2.end());
    std::vector<bool> flags(list1.size(), false);
    for (std::size_t k = 0; k < list1.size(); ++k) flags[k] = set.count(list1[k]) > 0;
    return flags;
}

bool hasCom(std::vector<std::string> list1, std::vector<std::string> list2) {
    const std::set<std::string> set(list2.begin(), list2.end());
    for (const auto& s : list1)
        if (set.count(s)) return true;
    return false;
}

std::unordered_set<std::string> vecs2set(std::vector<std::vector<std::string>> lists) {
    std::unordered_set<std::string> set;
    for (const auto& list : lists) set.insert(list.begin(), list.end());
    return set;
}

// Each value is written with five decimals and followed by the separator, the last value included:
// {1.5, 2} with "," gives "1.50000,2.00000,".
template <typename T>
std::string printVec(const arma::Col<T>& values, std::string separator) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(5);
    for (arma::uword i = 0; i < values.n_elem; ++i) os << static_cast<double>(values[i]) << separator;
    return os.str();
}
template std::string printVec<float>(const arma::Col<float>&, std::string);
template std::string printVec<double>(const arma::Col<double>&, std::string);

std::string fixed_text(double v, int digits) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(digits) << v;
    return os.str();
}

namespace {

// Opens a text file for counting; a directory opens on Linux but can not
// be read, so it is refused like a missing file.
void open_to_count(std::ifstream& in, const std::string& file) {
    // With an error code, is_directory does not throw. A missing path reads as not a directory, so
    // the open then fails and the error names the file.
    boost::system::error_code ec;
    if (!boost::filesystem::is_directory(file, ec)) in.open(file);
    if (!in.is_open()) log_error("can not open the file [" + file + "].");
}

}  // namespace

// A last line without a newline still counts, and an empty file gives 0.
int fileNrow(std::string file) {
    std::ifstream in;
    open_to_count(in, file);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

// Only the first line is read. An empty file leaves line empty, which split_fields turns into one
// field, so the result is 1.
int fileNcol(std::string file) {
    std::ifstream in;
    open_to_count(in, file);
    std::string line;
    std::getline(in, line);
    return static_cast<int>(split_fields(line).size());
}

// col_names needs one entry more than the columns, the first one heading the row-name column.
// Every header entry and cell is followed by a tab, so each line ends in a tab. Cells are written
// as double with the stream's default precision.
template <typename M>
void fileOut(const M& mat, const std::string& file, const std::vector<std::string>& row_names,
             const std::vector<std::string>& col_names) {
    std::ofstream out(file, std::ios::out | std::ios::trunc);
    if (!out.is_open()) log_error("can not open the file [" + file + "] to write.");
    if (!col_names.empty()) {
        if (col_names.size() != mat.n_cols + 1) log_error("length of names for cols is incorrect.");
        for (const auto& name : col_names) out << name << '\t';
        out << std::endl;
    }
    if (!row_names.empty() && row_names.size() != mat.n_rows) log_error("length of names for rows is incorrect.");
    for (arma::uword i = 0; i < mat.n_rows; ++i) {
        if (!row_names.empty()) out << row_names[i] << '\t';
        for (arma::uword j = 0; j < mat.n_cols; ++j) out << static_cast<double>(mat.at(i, j)) << '\t';
        out << '\n';
    }
    close_result_file(out, file);
}
template void fileOut<arma::Mat<float>>(const arma::Mat<float>&, const std::string&, const std::vector<std::string>&,
                                        const std::vector<std::string>&);
template void fileOut<arma::Mat<double>>(const arma::Mat<double>&, const std::string&, const std::vector<std::string>&,
                                         const std::vector<std::string>&);

void insert_vec(std::set<std::string>& set, const std::vector<std::string>& list) {
    set.insert(list.begin(), list.end());
}

void erase_vec(std::set<std::string>& set, const std::vector<std::string>& list) {
    for (const auto& s : list) set.erase(s);
}

// {false, true, true} gives {1, 2}.
std::vector<std::uint64_t> bool2index(std::vector<bool> flags) {
    std::vector<std::uint64_t> pos;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) pos.push_back(i);
    return pos;
}

arma::Col<unsigned long long> bool2vec(std::vector<bool> flags) {
    const auto pos = bool2index(std::move(flags));
    arma::Col<unsigned long long> out(pos.size());
    for (std::size_t i = 0; i < pos.size(); ++i) out[i] = pos[i];
    return out;
}

std::ofstream open_result_file(const std::string& file) {
    std::ofstream out(file, std::ios::out | std::ios::trunc);
    if (!out.is_open()) log_error("can not open the file " + file + " to write.");
    return out;
}

// The fail state is read after the flush and again after close, since closing can fail too.
void close_result_file(std::ofstream& out, const std::string& file) {
    out.flush();
    const bool written = !out.fail();
    out.close();
    if (!written || out.fail()) log_error("failed to write the file [" + file + "].");
}
