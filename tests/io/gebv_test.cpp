/*
 * Checks read_gebv_file, which reads a header line and then rows of an id followed by breeding
 * values into an Armadillo matrix, and returns the row ids. Typed tests run each valid case in
 * float and in double. The matrix has one column per header field, the values fill all but the
 * last column, and the cases expect that last column to be zero. Malformed files must end the
 * process with exit code 1 and one error record that names the offending row and column.
 */
#include <gtest/gtest.h>

#include "io/gebv.h"
#include "io_test_util.h"

namespace {

template <typename T>
class GebvTable : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
// Every TYPED_TEST below runs once with float and once with double as TypeParam.
TYPED_TEST_SUITE(GebvTable, Precisions);

TYPED_TEST(GebvTable, ReadsValuesIntoAllButTheLastColumn) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> ids;
        std::vector<std::vector<double>> rows;  // expected matrix, by row
        arma::uword ncols;
    };
    // "12abc" reads as 12, so only a numeric prefix is needed. A header-only file still gives a
    // two-column matrix, with zero rows.
    const std::vector<Case> cases = {
        {"additive only", "id add\nb 1.5\na -2\n", {"b", "a"}, {{1.5, 0}, {-2, 0}}, 2},
        {"additive and dominance", "id a d\nq 1 2\nq 3 4\n", {"q", "q"}, {{1, 2, 0}, {3, 4, 0}}, 3},
        {"exponent and trailing letters", "id a\nq 1.5e3\nr 12abc\n", {"q", "r"}, {{1500, 0}, {12, 0}}, 2},
        {"CRLF", "id a d\r\nq 1 2\r\nr\t3,4\r\n", {"q", "r"}, {{1, 2, 0}, {3, 4, 0}}, 3},
        {"header only", "id a\n", {}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        arma::Mat<TypeParam> mat;
        const auto ids = read_gebv_file(iotest::fixture(dir, "g.txt", c.content), mat);
        EXPECT_EQ(ids, c.ids);
        ASSERT_EQ(mat.n_rows, c.rows.size());
        ASSERT_EQ(mat.n_cols, c.ncols);
        for (arma::uword r = 0; r < mat.n_rows; ++r)
            for (arma::uword k = 0; k < mat.n_cols; ++k) EXPECT_EQ(mat(r, k), static_cast<TypeParam>(c.rows[r][k]));
    }
}

TEST(GebvTableErrors, MalformedFilesEndWithOneErrorRecord) {
    struct Case {
        const char* name;
        const char* content;
        std::string message;
    };
    // Rows and columns are counted from 1, with the header as row 1 and the id as column 1. The
    // overflowing "1e999" is reported as non-digital, while "nan" and "-inf" parse and are then
    // rejected as non-finite.
    const std::vector<Case> cases = {
        {"missing file", nullptr, "can not open the file [@]."},
        {"empty file", "", "the gebv file [@] is empty, a header line is required."},
        {"short line", "id a d\nq 1 2\nr 1\n", "line 3 does not have 3 elements."},
        {"blank line", "id a\nq 1\n\n", "line 3 does not have 2 elements."},
        {"missing code", "id a d\nq 1 NA\n", "non-digital value: \"NA\" at 2th row 3th column."},
        {"empty cell", "id a d\nq  1\n", "non-digital value: \"\" at 2th row 2th column."},
        {"out of range", "id a\nq 1e999\n", "non-digital value: \"1e999\" at 2th row 2th column."},
        {"not a number", "id a d\nq 1 nan\n", "breeding values should be finite values: \"nan\" at 2th row 3th column."},
        {"infinite", "id a\nq 2\nr -inf\n", "breeding values should be finite values: \"-inf\" at 3th row 2th column."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        // For a missing file the path is built but nothing is written there.
        const std::string path = c.content ? iotest::fixture(dir, "g.txt", c.content) : dir.file("absent.txt");
        arma::Mat<double> mat;
        EXPECT_EXIT(read_gebv_file(path, mat), ::testing::ExitedWithCode(1),
                    iotest::error_re(iotest::with_path(c.message, path)));
    }
}

// A value inside double's range but beyond single precision would become
// infinite in the single-precision solve behind the SNP effects, in both
// precisions of the analysis.
TYPED_TEST(GebvTable, ValuesBeyondSinglePrecisionEndWithOneErrorRecord) {
    kvtest::TempDir dir;
    // 1e39 fits in a double but exceeds the largest finite float (about 3.4e38), so the double run
    // must reject it too.
    const std::string path = iotest::fixture(dir, "g.txt", "id a\nq 1e39\n");
    arma::Mat<TypeParam> mat;
    EXPECT_EXIT(read_gebv_file(path, mat), ::testing::ExitedWithCode(1),
                iotest::error_re("breeding values should be finite values: \"1e39\" at 2th row 2th column."));
}

}  // namespace
