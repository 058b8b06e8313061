// String, list, text-file and index helpers.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/utils.h"
#include "test_support.h"

namespace {

using Strings = std::vector<std::string>;
using kvtest::error_pattern;

// Tests the string, list, text-file and index helpers by exact outputs on small hand-made inputs,
// including empty inputs, repeats and separators at the ends. Error cases run as death tests that
// expect exit code 1 and the given message. File tests write into a TempDir scratch directory.
// values copies an Armadillo index column into a std::vector so that EXPECT_EQ can compare and
// print it.
std::vector<unsigned long long> values(const arma::Col<unsigned long long>& col) {
    return std::vector<unsigned long long>(col.begin(), col.end());
}

TEST(StringHelpers, SplitStringDropsEmptyFields) {
    struct Case {
        std::string text, separators;
        Strings fields;
    };
    // Each listed character is a separator, and empty fields are never returned. An empty
    // separator set leaves the text whole, spaces and tabs included.
    const std::vector<Case> cases = {
        {",a,,b,", ",", {"a", "b"}},
        {"a b,c", ",", {"a b", "c"}},
        {"a\rb", ",", {"a", "b"}},             // carriage return ends a field
        {"caf\xc3\xa9.GA", ",", {"caf", ".GA"}},  // so does a byte of 128 or above
        {"", ",", {}},
        {"a b\tc", "", {"a b\tc"}},
        {"a:b:c", ":", {"a", "b", "c"}},
        {"x\x01y", "\x01", {"x", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_string(c.text, c.separators), c.fields) << c.text;
}

TEST(StringHelpers, PiecesTrimAndFields) {
    // A trailing separator makes the last field empty, so this gives "" while the next call gives
    // "c". Passing true picks the first field instead of the last.
    EXPECT_EQ(split_first_last_string("a\tb,c ", false, "\t, "), "");
    EXPECT_EQ(split_first_last_string("a\tb,c", false, "\t, "), "c");
    EXPECT_EQ(split_first_last_string("a\tb,c", true, "\t, "), "a");
    EXPECT_EQ(split_first_last_string("", true, ","), "");
    EXPECT_EQ(split_first_last_string("", false, ","), "");

    // Only trailing spaces, tabs, carriage returns and line feeds are stripped; the leading spaces
    // stay.
    EXPECT_EQ(del_symb("  a b \t\r\n \r"), "  a b");
    EXPECT_EQ(del_symb(" \t\r\n"), "");
    EXPECT_EQ(del_symb(""), "");

    // Unlike split_string, empty fields are kept. Comma, space and tab each end one field, so "a,
    // \tb" gives two empty fields between a and b, while a carriage return stays as text.
    const std::vector<std::pair<std::string, Strings>> lines = {
        {"a  b", {"a", "", "b"}}, {"a,b,", {"a", "b", ""}}, {"", {""}},
        {",a", {"", "a"}},        {"a\r", {"a\r"}},         {"a, \tb", {"a", "", "", "b"}},
    };
    for (const auto& l : lines) EXPECT_EQ(split_fields(l.first), l.second) << l.first;

    EXPECT_EQ(split_first_string("ab,c", ","), "ab");
    EXPECT_EQ(split_first_string(",ab", ","), "");
    EXPECT_EQ(first_string("a.b.c", '.'), "a");
    EXPECT_EQ(last_string("a.b.c", '.'), "c");
    EXPECT_EQ(last_string("abc", '.'), "abc");
}

TEST(StringHelpers, EnclosedPieces) {
    // Pieces come from the innermost pairs: "((x))" yields x once, an empty pair yields one empty
    // string, and a close before any open yields nothing. Separator strings of one and three
    // characters are rejected.
    EXPECT_EQ(split_para("f(a)(b)", "()"), Strings({"a", "b"}));
    EXPECT_EQ(split_para("((x))", "()"), Strings({"x"}));
    EXPECT_EQ(split_para("()", "()"), Strings({""}));
    EXPECT_EQ(split_para(")a(", "()"), Strings({}));
    EXPECT_EXIT(split_para("(a)", "("), ::testing::ExitedWithCode(1), error_pattern("separator must be in pairs."));
    EXPECT_EXIT(split_para("(a)", "(()"), ::testing::ExitedWithCode(1), error_pattern("separator must be in pairs."));
}

TEST(ListHelpers, MatchingKeepsOrderAndRepeats) {
    const Strings ids = {"b", "a", "c", "a"};
    const Strings ref = {"a", "x", "a", "b"};
    // Each id maps to its first position in ref, so "a" gives 0 and never 2. Absent ids get
    // NOT_FOUND, the 64-bit value with only its top bit set.
    EXPECT_EQ(values(str_match(ids, ref)), std::vector<unsigned long long>({3, 0, NOT_FOUND, 0}));
    EXPECT_EQ(NOT_FOUND, 9223372036854775808ULL);
    EXPECT_EQ(values(str_match(ids, Strings{})), std::vector<unsigned long long>(4, NOT_FOUND));
    EXPECT_TRUE(str_match(Strings{}, ref).is_empty());

    // The single-string form returns every matching position, in order.
    EXPECT_EQ(values(str_match(std::string("a"), ref)), std::vector<unsigned long long>({0, 2}));
    EXPECT_TRUE(str_match(std::string("q"), ref).is_empty());

    // Both keep the left list's order and repeats, so both "a" entries of ids survive.
    EXPECT_EQ(keepCom(ids, ref), Strings({"b", "a", "a"}));
    EXPECT_EQ(keepDiff(ids, ref), Strings({"c"}));
    EXPECT_EQ(keepDiff(Strings{"c", "c", "a"}, ref), Strings({"c", "c"}));
    EXPECT_EQ(str_ifin(ids, ref), std::vector<bool>({true, true, false, true}));
    EXPECT_TRUE(hasCom(ids, ref));
    EXPECT_FALSE(hasCom(Strings{}, ref));
    EXPECT_FALSE(hasCom(ids, Strings{}));
    EXPECT_FALSE(hasCom(Strings{"A"}, Strings{"a"}));  // byte-wise, no case folding

    // A repeated key keeps its first index: "a" sits at 0 and 2 and maps to 0, and the three
    // distinct keys give size 3.
    const auto map = vec2map(ref);
    EXPECT_EQ(map.at("a"), 0);
    EXPECT_EQ(map.at("b"), 3);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(vecs2set({{"a", "b"}, {"b", "c"}}).size(), 3u);
}

TEST(ListHelpers, PrintVec) {
    // Each value gets five decimals and is followed by the separator, the last one too; NaN prints
    // as "nan".
    EXPECT_EQ(printVec(arma::Col<double>{1.5, -0.25}, "\t"), "1.50000\t-0.25000\t");
    EXPECT_EQ(printVec(arma::Col<float>{2.0f}, " "), "2.00000 ");
    EXPECT_EQ(printVec(arma::Col<double>(), " "), "");
    EXPECT_EQ(printVec(arma::Col<double>{arma::datum::nan}, ","), "nan,");
}

TEST(FileHelpers, LineAndFieldCounts) {
    kvtest::TempDir dir;
    struct Case {
        std::string content;
        int rows, cols;
    };
    // Rows are counted lines: a final line feed adds no row, but a blank line before it does, and
    // an empty file has 0 rows yet 1 column. Each tab or comma ends a field, so a doubled tab
    // gives 3 columns. CRLF endings add no field.
    const std::vector<Case> cases = {
        {"a b\n\nc d", 3, 2},
        {"a\n\n", 2, 1},
        {"", 0, 1},
        {"\n", 1, 1},
        {"a\t\tb\n", 1, 3},
        {"a,b,\n", 1, 3},
        {"a b\r\nc d\r\n", 2, 2},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string file = dir.file("f" + std::to_string(i));
        kvtest::write_file(file, cases[i].content);
        EXPECT_EQ(fileNrow(file), cases[i].rows) << i;
        EXPECT_EQ(fileNcol(file), cases[i].cols) << i;
    }
    const std::string missing = dir.file("missing.txt");
    EXPECT_EXIT(fileNrow(missing), ::testing::ExitedWithCode(1), error_pattern("can not open the file [" + missing + "].\n"));
    EXPECT_EXIT(fileNcol(missing), ::testing::ExitedWithCode(1), error_pattern("can not open the file [" + missing + "].\n"));
    // A directory path fails the same way as a missing file.
    EXPECT_EXIT(fileNrow(dir.path()), ::testing::ExitedWithCode(1), error_pattern("can not open the file [" + dir.path() + "]."));
}

TEST(FileHelpers, MatrixTextTable) {
    kvtest::TempDir dir;
    const std::string file = dir.file("m.txt");
    const arma::Mat<double> m = {{0.5, 1e6}, {-2, arma::datum::nan}};
    // The column names include the corner cell above the row names, one more than the matrix has
    // columns. Every field, the last too, is followed by a tab. Default stream formatting gives
    // 1e+06 and six significant digits.
    fileOut(m, file, Strings{"r1", "r2"}, Strings{"id", "c1", "c2"});
    EXPECT_EQ(kvtest::read_file(file), "id\tc1\tc2\t\nr1\t0.5\t1e+06\t\nr2\t-2\tnan\t\n");

    const arma::Mat<float> f(1, 1, arma::fill::value(1.0f / 3.0f));
    fileOut(f, file, Strings{}, Strings{});
    EXPECT_EQ(kvtest::read_file(file), "0.333333\t\n");

    // The column names are checked before anything is written, the row names
    // after the header line.
    EXPECT_EXIT(fileOut(m, file, Strings{"r1", "r2"}, Strings{"id", "c1"}), ::testing::ExitedWithCode(1),
                error_pattern("length of names for cols is incorrect."));
    // The earlier content is gone even though nothing was written.
    EXPECT_EQ(kvtest::read_file(file), "");
    EXPECT_EXIT(fileOut(m, file, Strings{"r1"}, Strings{"id", "c1", "c2"}), ::testing::ExitedWithCode(1),
                error_pattern("length of names for rows is incorrect."));
    EXPECT_EQ(kvtest::read_file(file), "id\tc1\tc2\t\n");
    const std::string bad = dir.file("no/such/dir/m.txt");
    EXPECT_EXIT(fileOut(m, bad, Strings{}, Strings{}), ::testing::ExitedWithCode(1),
                error_pattern("can not open the file [" + bad + "] to write."));
}

TEST(IndexHelpers, PackedTriangleAndFlags) {
    const std::vector<std::array<std::uint64_t, 3>> cases = {
        {0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {1, 1, 2}, {2, 0, 3}, {2, 2, 5}, {3, 1, 7},
    };
    for (const auto& c : cases) EXPECT_EQ(symxy2i(c[0], c[1]), c[2]) << c[0] << "," << c[1];
    // Independent count: walking the packed lower triangle row by row visits
    // every (i, j) with j <= i in storage order.
    std::uint64_t k = 0;
    for (std::uint64_t i = 0; i < 50; ++i)
        for (std::uint64_t j = 0; j <= i; ++j) ASSERT_EQ(symxy2i(i, j), k++);
    const std::uint64_t n = 100000;
    // With n = 100000 the last index, n(n+1)/2 - 1 = 5000049999, is above 32 bits, so the
    // arithmetic must be 64-bit.
    EXPECT_EQ(symxy2i(n - 1, n - 1), n * (n + 1) / 2 - 1);

    // Both return the positions of the true entries, one as a std::vector and one as an Armadillo
    // column.
    EXPECT_EQ(bool2index({false, true, false, true}), std::vector<std::uint64_t>({1, 3}));
    EXPECT_TRUE(bool2index({false, false}).empty());
    EXPECT_EQ(values(bool2vec({true, false, true})), std::vector<unsigned long long>({0, 2}));

    std::set<std::string> pool = {"a"};
    insert_vec(pool, {"b", "a", "c"});
    EXPECT_EQ(pool, std::set<std::string>({"a", "b", "c"}));
    // Erasing a value that is not in the set, like "z", is ignored.
    erase_vec(pool, {"z", "a"});
    EXPECT_EQ(pool, std::set<std::string>({"b", "c"}));
}

}  // namespace
