/*
 * Checks read_id_file(path, header, ncols, column) on identifier lists. With ncols 1 and column 1,
 * only the first line's field count is checked, and each line then gives its first field. ncols 0
 * takes the last piece of every line. The header flag drops the first line, and malformed input
 * must exit with code 1 and one error record.
 */
#include <gtest/gtest.h>

#include "io/id_list.h"
#include "io_test_util.h"

namespace {

using Ids = std::vector<std::string>;

TEST(IdList, TakesOneIdentifierPerLine) {
    struct Case {
        const char* name;
        std::string content;
        bool header;
        int ncols;
        int column;
        Ids expected;
    };
    // A blank line keeps an empty id. A trailing blank on a later line ("a \r") is accepted,
    // although the same blank on the first line is an error below. With ncols 0 a trailing
    // separator leaves an empty last piece.
    const std::vector<Case> cases = {
        {"user list", "b\na\nb\n", false, 1, 1, {"b", "a", "b"}},
        {"user list, CRLF", "b\r\na \r\n", false, 1, 1, {"b", "a"}},
        {"user list, blank line", "b\n\nc", false, 1, 1, {"b", "", "c"}},
        {"user list, leading blank gives an empty first field", "b\n x\n", false, 1, 1, {"b", ""}},
        {"user list, later lines give their first field", "b\nx y\n", false, 1, 1, {"b", "x"}},
        {"a name on the first line is an identifier", "id\nq\n", false, 1, 1, {"id", "q"}},
        {"empty file", "", false, 1, 1, {}},
        {"header skipped", "id\nq\n", true, 1, 1, {"q"}},
        {"matrix ids: last piece", "f1 a\nf2,b\nc\n", false, 0, 0, {"a", "b", "c"}},
        {"matrix ids: trailing separator gives an empty id", "a \nb\t\n", false, 0, 0, {"", ""}},
        {"matrix ids: CRLF", "f a\r\n", false, 0, 0, {"a"}},
        {"second column", "a 1\nb 2\n", false, 2, 2, {"1", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        EXPECT_EQ(read_id_file(iotest::fixture(dir, "ids", c.content), c.header, c.ncols, c.column), c.expected);
    }
}

TEST(IdList, MalformedFilesEndWithOneErrorRecord) {
    struct Case {
        const char* name;
        const char* content;
        int ncols;
        int column;
        std::string message;
    };
    // "a b\nc" fails on its first line, whereas the accepted "b\nx y" only has its extra field on
    // a later line. Column 2 needs every line to reach two fields.
    const std::vector<Case> cases = {
        {"missing file", nullptr, 1, 1, "can not open the file [@] to read."},
        {"missing matrix id file", nullptr, 0, 0, "can not open the file [@] to read."},
        {"two columns in a user list", "a b\nc\n", 1, 1, "only 1 columns limited for file [@]."},
        {"trailing blank on the first line", "a \nc\n", 1, 1, "only 1 columns limited for file [@]."},
        {"line without the requested column", "a 1\nb\n", 2, 2, "line 2 does not have 2 columns in file [@]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string path = c.content ? iotest::fixture(dir, "ids", c.content) : dir.file("absent");
        EXPECT_EXIT(read_id_file(path, false, c.ncols, c.column), ::testing::ExitedWithCode(1),
                    iotest::error_re(iotest::with_path(c.message, path)));
    }
}

}  // namespace
