/*
 * Collects streamed strings into table cells. A string that parses wholly as a number is
 * reformatted with the precision of its column, and any manipulator such as std::endl closes the
 * pending row. str() right-aligns each column to its widest cell plus one space. clear() returns
 * to an empty table with the default precision list {2}.
 */
#include "app/table_steam.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "logger.h"

TableSteam& TableSteam::operator<<(const std::string& text) {
    std::istringstream in(text);
    double value = 0;
    in >> std::noskipws >> value;
    // The entire text must be a number: with noskipws, a leading space or a trailing "x" fails,
    // and the text is kept verbatim.
    if (!in.fail() && in.eof()) {
        read_number(value);
    } else {
        buffer << text;
    }
    // An empty string leaves the buffer empty and so adds no cell.
    push_to_buffer_l();
    return *this;
}

TableSteam& TableSteam::operator<<(std::ostream& (*)(std::ostream&)) {
    // Any manipulator closes the row, even an empty one; str() prints no newline for an empty row.
    rows.push_back(pending_row);
    pending_row.clear();
    buffer.str(std::string());
    buffer.clear();
    return *this;
}

void TableSteam::read_number(double x) {
    buffer << std::fixed;
    // Column of the cell being added; a column past a longer precision list
    // takes its last entry (str() rejects such a table afterwards).
    std::uint64_t p = 2;
    if (precisions.size() == 1) {
        p = precisions[0];
    } else if (!precisions.empty()) {
        p = precisions[std::min(pending_row.size(), precisions.size() - 1)];
    }
    // Any magnitude below 2e-16, zero included, prints as the text "<2e-16".
    if (std::fabs(x) < 2e-16) {
        buffer << "<2e-16";
        return;
    }
    // Values too small to show at precision p switch to scientific notation: with p = 2, 0.004
    // prints "4.00e-03" while 0.5 prints "0.50".
    if (std::fabs(x) < std::pow(10.0, -static_cast<double>(p))) {
        buffer << std::scientific << std::setprecision(2) << x;
    } else {
        buffer << std::setprecision(static_cast<int>(std::min<std::uint64_t>(p, 1000))) << x;
    }
}

void TableSteam::push_to_buffer_l() {
    std::string text = buffer.str();
    if (text.empty()) return;
    pending_row.push_back(std::move(text));
    buffer.str(std::string());
    buffer.clear();
}

std::string TableSteam::str() {
    if (rows.empty()) return std::string();
    std::size_t n = 0;
    for (const auto& row : rows) n = std::max(n, row.size());
    std::vector<std::size_t> width(n, 0);
    for (const auto& row : rows)
        for (std::size_t j = 0; j < row.size(); ++j) width[j] = std::max(width[j], row[j].size());
    // Precisions must have one shared entry or one entry per column of the widest row.
    if (precisions.size() != 1 && precisions.size() != n) log_error("wrong precisions size");

    buffer.str(std::string());
    buffer.clear();
    for (const auto& row : rows) {
        for (std::size_t j = 0; j < row.size(); ++j)
            buffer << std::right << std::setw(static_cast<int>(width[j] + 1)) << row[j];
        if (!row.empty()) buffer << '\n';
    }
    return buffer.str();
}

void TableSteam::clear() {
    buffer.str(std::string());
    buffer.clear();
    precisions = {2};
    rows.clear();
    pending_row.clear();
}
