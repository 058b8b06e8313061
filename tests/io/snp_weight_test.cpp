/*
 * Checks read_weight_file, which fills a SnpWeights map from marker id to an additive and a
 * dominance weight, and that malformed files end the process with exit code 1 and a message in
 * which "[@]" stands for the file path. A file for one effect has two columns, and a file for both
 * has three. The weight of an effect that was not requested stays 0.
 */
#include <gtest/gtest.h>

#include "io/snp_weight.h"
#include "io_test_util.h"

namespace {

TEST(SnpWeights, ReadsTheWeightsOfTheRequestedEffects) {
    struct Case {
        const char* name;
        std::string content;
        bool add, dom;
        // SnpWeights is compared as a whole, so both the ids and the two weights of every marker
        // must match.
        SnpWeights expected;
    };
    // With only dom requested, the single weight goes into the second slot, giving {0, 2}. The
    // header "id w" allows the data line "s1 1 junk", while the header "id a d" fails with one
    // effect below, so the column limit is judged on the header line. A weight of 0 is accepted.
    const std::vector<Case> cases = {
        {"additive", "id w\ns2 0.5\ns1 0\n", true, false, {{"s1", {0.0f, 0.0f}}, {"s2", {0.5f, 0.0f}}}},
        {"dominance", "id w\ns1 2\n", false, true, {{"s1", {0.0f, 2.0f}}}},
        {"both", "id a d\ns1 1 2\ns2\t3,4\n", true, true, {{"s1", {1.0f, 2.0f}}, {"s2", {3.0f, 4.0f}}}},
        {"repeated id keeps its first line", "id w\ns1 1\ns1 2\n", true, false, {{"s1", {1.0f, 0.0f}}}},
        {"extra fields are ignored", "id w\ns1 1 junk\n", true, false, {{"s1", {1.0f, 0.0f}}}},
        {"CRLF and exponent", "id w\r\ns1 1e-2\r\n", true, false, {{"s1", {0.01f, 0.0f}}}},
        {"header only", "id w\n", true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        SnpWeights w;
        read_weight_file(iotest::fixture(dir, "w.txt", c.content), c.add, c.dom, w);
        EXPECT_EQ(w, c.expected);
    }
}

TEST(SnpWeights, MalformedFilesEndWithOneErrorRecord) {
    struct Case {
        const char* name;
        const char* content;
        bool add, dom;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing file", nullptr, true, false, "can not open the file [@]."},
        {"empty file", "", true, false, "2 columns limited in file [@]."},
        {"three columns for one effect", "id a d\ns1 1 2\n", true, false, "2 columns limited in file [@]."},
        {"two columns for both effects", "id a\ns1 1\n", true, true,
         "weights for both additive and dominant should be provided in file [@]."},
        {"negative weight", "id w\ns1 -0.5\n", true, false, "weights of markers should be positive values."},
        {"negative dominance weight", "id a d\ns1 1 -2\n", true, true, "weights of markers should be positive values."},
        {"trailing letter", "id w\ns1 0.5x\n", true, false, "non-digital value: \"0.5x\" at 2th row 2th column."},
        {"missing code", "id a d\ns1 1 NA\n", true, true, "non-digital value: \"NA\" at 2th row 3th column."},
        {"empty cell", "id a d\ns1  1\n", true, true, "non-digital value: \"\" at 2th row 2th column."},
        {"infinite", "id w\ns1 inf\n", true, false,
         "weights of markers should be finite values: \"inf\" at 2th row 2th column."},
        {"not a number", "id w\ns1 nan\n", false, true,
         "weights of markers should be finite values: \"nan\" at 2th row 2th column."},
        {"beyond single precision", "id w\ns1 1e39\n", true, false,
         "weights of markers should be finite values: \"1e39\" at 2th row 2th column."},
        {"short line", "id a d\ns1 1 2\ns2 1\n", true, true, "line 3 does not have 3 elements in file [@]."},
        {"blank line", "id w\ns1 1\n\n", true, false, "line 3 does not have 2 elements in file [@]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string path = c.content ? iotest::fixture(dir, "w.txt", c.content) : dir.file("absent.txt");
        SnpWeights w;
        // The reader must end the process with code 1; the expected message has the real path in
        // place of "[@]".
        EXPECT_EXIT(read_weight_file(path, c.add, c.dom, w), ::testing::ExitedWithCode(1),
                    iotest::error_re(iotest::with_path(c.message, path)));
    }
}

}  // namespace
