/*
 * Checks read_phen_file, which splits a headed table on blanks, tabs and commas into header names
 * and columns of strings, with the first column as the ids. Records whose id is a missing code are
 * skipped, while missing codes in other cells stay as text. Every data line must have as many
 * fields as the header. Malformed files end with exit code 1 and one error record.
 */
#include <gtest/gtest.h>

#include "io/phenotype.h"
#include "io_test_util.h"

namespace {

// Missing codes are matched exactly, so "nA" below is an ordinary id.
const std::set<std::string> kMissing = {"NA", "Na", ".", "-", "NaN", "NAN", "nan", "na", "N/A", "n/a", "<NA>"};

using Columns = std::vector<std::vector<std::string>>;

TEST(PhenotypeTable, ReadsColumnsInFileOrder) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> header;
        Columns columns;
    };
    // Separators are not merged: two blanks give an empty cell, and a trailing separator in the
    // header adds an empty column name that the data must match. An empty file gives one empty
    // header name and one empty column. In "one column" the blank line yields the id "", which is
    // not a missing code.
    const std::vector<Case> cases = {
        {"tabs and commas", "id\ty,sex\nb2\t1.5,M\na1\t-2,F\n", {"id", "y", "sex"}, {{"b2", "a1"}, {"1.5", "-2"}, {"M", "F"}}},
        {"missing id skipped, missing cell kept", "id y\nNA 1\nx NA\nn/a 3\ny .\n", {"id", "y"}, {{"x", "y"}, {"NA", "."}}},
        {"lower-case 'nA' is no missing code", "id y\nnA 1\n", {"id", "y"}, {{"nA"}, {"1"}}},
        {"repeated id gives two records", "id y\nk 1\nk 2\n", {"id", "y"}, {{"k", "k"}, {"1", "2"}}},
        {"CRLF line ends", "id y z\r\nq 1 2\r\nr 3 4\r\n", {"id", "y", "z"}, {{"q", "r"}, {"1", "3"}, {"2", "4"}}},
        {"no final line feed", "id y\nq 1", {"id", "y"}, {{"q"}, {"1"}}},
        {"empty cell between two separators", "id y z\nq  2\n", {"id", "y", "z"}, {{"q"}, {""}, {"2"}}},
        {"header with trailing separator matched by the data", "id y \nq 1 \n", {"id", "y", ""}, {{"q"}, {"1"}, {""}}},
        {"header only", "id y\n", {"id", "y"}, {{}, {}}},
        {"empty file", "", {""}, {{}}},
        {"one column", "id\nq\n\n", {"id"}, {{"q", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const auto t = read_phen_file(iotest::fixture(dir, "p.txt", c.content), kMissing);
        EXPECT_EQ(t.header, c.header);
        EXPECT_EQ(t.columns, c.columns);
        // ids must equal the first column after the records with a missing id are removed.
        EXPECT_EQ(t.ids, c.columns[0]);
    }
}

TEST(PhenotypeTable, MalformedFilesEndWithOneErrorRecord) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: the file does not exist
        std::string message;  // "@" stands for the file's path
    };
    const std::vector<Case> cases = {
        {"missing file", nullptr, "can not open the file [@] to read."},
        {"too many fields", "id y\nq 1 2\n", "line 2 does not have 2 elements in phenotype file."},
        {"too few fields", "id y z\nq 1 2\nr 1\n", "line 3 does not have 3 elements in phenotype file."},
        {"blank line among data", "id y\nq 1\n\nr 2\n", "line 3 does not have 2 elements in phenotype file."},
        {"trailing separator", "id y\nq 1\t\n", "line 2 does not have 2 elements in phenotype file."},
        {"columns aligned with two blanks", "id y\nq  1\n", "line 2 does not have 2 elements in phenotype file."},
        {"CRLF with a short line", "id y z\r\nq 1\r\n", "line 2 does not have 3 elements in phenotype file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string path = c.content ? iotest::fixture(dir, "p.txt", c.content) : dir.file("absent.txt");
        EXPECT_EXIT(read_phen_file(path, kMissing), ::testing::ExitedWithCode(1),
                    iotest::error_re(iotest::with_path(c.message, path)));
    }
}

}  // namespace
