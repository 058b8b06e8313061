/*
 * Tests TableSteam, which gathers streamed values into rows of text cells, one row per std::endl,
 * and renders them with str(). Numbers are formatted as they are streamed, using the precision of
 * their column. str() right-aligns each column to its widest cell and checks the precision list
 * first. Text that reads as a whole number is reformatted like a number. Failing cases run str()
 * under EXPECT_EXIT because a bad precision list ends the process with status 1.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/table_steam.h"
#include "test_support.h"

namespace {

// The cells of the single row of a table built from one cell.
std::string one_cell(std::uint64_t precision, double value) {
    TableSteam t;
    t.precisions = {precision};
    t << value << std::endl;
    // A row without cells yields the marker "(no cell)" instead of indexing into an empty row.
    return t.rows.at(0).empty() ? std::string("(no cell)") : t.rows[0][0];
}

std::string one_text_cell(std::uint64_t precision, const std::string& text) {
    TableSteam t;
    t.precisions = {precision};
    t << text << std::endl;
    return t.rows.at(0).empty() ? std::string("(no cell)") : t.rows[0][0];
}

TEST(TableSteam, RendersRightAlignedColumns) {
    TableSteam t;
    t.precisions = {4};
    t << " " << "Var" << "Var_SE" << std::endl;
    t << "e" << 1.23456 << 0.000012 << std::endl;
    // Each cell gets one leading blank and is padded to its column's widest cell. Column 1 is 6
    // wide ("1.2346"), so "Var" takes 1+3 blanks. Column 2 is 8 wide ("1.20e-05"), so "Var_SE"
    // takes 1+2.
    EXPECT_EQ(t.str(), "  " + std::string(4, ' ') + "Var" + std::string(3, ' ') + "Var_SE\n" +
                           " e 1.2346 1.20e-05\n");
    t.clear();
    EXPECT_EQ(t.str(), "");
    // clear also resets the precisions to the default {2}.
    EXPECT_EQ(t.precisions, std::vector<std::uint64_t>({2}));
}

TEST(TableSteam, NumberFormats) {
    struct Case {
        std::uint64_t precision;
        double value;
        std::string text;
    };
    // A magnitude below 10^-precision switches to scientific notation with two decimals, so at
    // precision 4, 0.00005 is scientific but 0.0001 stays fixed. Both 0 and -1e-20 print "<2e-16".
    const std::vector<Case> cases = {
        {4, 0.00005, "5.00e-05"},
        {4, 0.0001, "0.0001"},
        {2, 0.001, "1.00e-03"},
        {2, 0.0, "<2e-16"},
        {2, -1e-20, "<2e-16"},
        {2, -3.14159, "-3.14"},
        {0, 2.5, "2"},      // fixed notation, round half to even
        {0, 0.4, "4.00e-01"},  // below 10^-0 = 1
        {2, 123456.789, "123456.79"},
        {20, 0.5, "0.50000000000000000000"},
        {30, 0.25, "0.250000000000000000000000000000"},
        {2, std::numeric_limits<double>::quiet_NaN(), "nan"},
        {2, std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_cell(c.precision, c.value), c.text) << c.value;
    // 10^-400 underflows to 0, so 1e-10 stays in fixed notation with 400 decimals.
    const std::string wide = one_cell(400, 1e-10);
    EXPECT_EQ(wide.size(), 402u);
    EXPECT_EQ(wide.rfind("0.0000000001", 0), 0u);
    // Integers are numbers too.
    TableSteam t;
    t << 7 << 3u << static_cast<long long>(-2) << std::endl;
    // With no precisions set, the default of 2 applies, so int, unsigned and long long all get two
    // decimals.
    EXPECT_EQ(t.rows[0], std::vector<std::string>({"7.00", "3.00", "-2.00"}));
}

TEST(TableSteam, TextCellsThatReadAsNumbers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2021", "2021.00"}, {"0.5", "0.50"},   {"-3e-4", "-3.00e-04"}, {"12 ", "12 "}, {" 12", " 12"},
        {"nan", "nan"},      {"inf", "inf"},    {"1,5", "1,5"},       {"1e999", "1e999"}, {"Var_SE", "Var_SE"},
        {"0x10", "0x10"},    {"e", "e"},
    };
    // Surrounding blanks, a comma, hex, an out-of-range exponent or letters keep the text
    // verbatim. A plain decimal such as "2021" is reformatted.
    for (const auto& c : cases) EXPECT_EQ(one_text_cell(2, c.first), c.second) << c.first;
}

TEST(TableSteam, EmptyTextAddsNoCellAndShortRowsStayShort) {
    TableSteam t;
    // Empty text pushes no cell, so "b" lands in column 1.
    t << "a" << "" << "b" << std::endl;
    EXPECT_EQ(t.rows[0], std::vector<std::string>({"a", "b"}));
    t.clear();

    t.precisions = {0};
    t << "x" << "yy" << "z" << std::endl;
    t << "1" << "2" << "3" << "4" << "55555" << std::endl;
    // A single precision covers any number of columns. The shorter first row gets no trailing
    // padding for columns 3 and 4.
    EXPECT_EQ(t.str(), " x yy z\n 1  2 3 4 55555\n");
}

TEST(TableSteam, PrecisionPerColumn) {
    TableSteam t;
    t.precisions = {0, 1, 3};
    t << 1.0 << 1.0 << 1.0 << std::endl;
    EXPECT_EQ(t.rows[0], std::vector<std::string>({"1", "1.0", "1.000"}));
    EXPECT_EQ(t.str(), " 1 1.0 1.000\n");
}

TEST(TableSteam, ColumnsBeyondThePrecisionListAreFormattedThenRejected) {
    TableSteam t;
    t.precisions = {1, 3};
    t << 1.0 << 2.0 << 3.0 << 4.0 << std::endl;  // columns 2 and 3 take the last precision
    EXPECT_EQ(t.rows[0], std::vector<std::string>({"1.0", "2.000", "3.000", "4.000"}));
    // Streaming never fails. Only str() rejects two precisions for four columns, and likewise
    // three for five below.
    EXPECT_EXIT(t.str(), ::testing::ExitedWithCode(1), kvtest::error_pattern("wrong precisions size"));

    TableSteam five;
    five.precisions = {2, 2, 2};
    five << "a" << "b" << "c" << "d" << "e" << std::endl;
    EXPECT_EXIT(five.str(), ::testing::ExitedWithCode(1), kvtest::error_pattern("wrong precisions size"));
}

TEST(TableSteam, RenderingTwiceGivesTheSameText) {
    TableSteam t;
    t << "a" << 1 << std::endl;
    const std::string first = t.str();
    // str() reads the rows without consuming them.
    EXPECT_EQ(t.str(), first);
}

}  // namespace
