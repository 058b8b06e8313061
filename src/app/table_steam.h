// Small aligned text tables for the log: result summaries are streamed in
// cell by cell and row by row, then rendered with right-aligned columns.
//
//   TableSteam table;
//   table.precisions = {4};
//   table << " " << "Var" << "Var_SE" << std::endl;
//   table << "e" << 1.23456 << 0.000012 << std::endl;
//   LOG_INFO << table.str();
//   table.clear();
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

class TableSteam {
public:
    std::stringstream buffer;                      // the cell being built; str() renders into it
    std::vector<std::string> pending_row;          // cells of the row being built
    std::vector<std::vector<std::string>> rows;    // finished rows (may differ in length)
    std::vector<std::uint64_t> precisions{2};      // decimals per column; one entry applies to all

    TableSteam() = default;
    ~TableSteam() = default;

    // A text cell; a text that reads completely as a decimal number becomes a
    // number cell. The empty text adds no cell.
    TableSteam& operator<<(const std::string& text);
    TableSteam& operator<<(const char* text) { return *this << std::string(text); }
    TableSteam& operator<<(char c) { return *this << std::string(1, c); }

    // A number cell (any integer or floating type, taken as a double).
    template <typename N, typename std::enable_if<std::is_arithmetic<N>::value, int>::type = 0>
    TableSteam& operator<<(N value) {
        read_number(static_cast<double>(value));
        push_to_buffer_l();
        return *this;
    }

    // std::endl ends the row (the manipulator itself is not applied).
    TableSteam& operator<<(std::ostream& (*manip)(std::ostream&));

    // Formats a number into the buffer with the precision of its column.
    void read_number(double x);
    // Moves the buffer's text, when there is any, into the pending row.
    void push_to_buffer_l();
    // The whole table with right-aligned columns, one line per row.
    std::string str();
    // Empties the table and resets the precisions to {2}.
    void clear();
};
