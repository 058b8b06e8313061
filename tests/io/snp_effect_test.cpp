/*
 * Checks read_snpeff_file, which fills a map keyed by marker id with one Map record per marker
 * from a space-, tab- or comma-separated effect file, and, for malformed input, that the process
 * exits with code 1 and prints a message naming the file path. Each case writes its content into a
 * fresh temporary directory through iotest::fixture, so no case sees another's files. The add and
 * dom flags decide which effect columns the reader expects and which of the two effect vectors it
 * fills.
 */
#include <gtest/gtest.h>

#include "io/snp_effect.h"
#include "io_test_util.h"

namespace {

// Expected contents of one record; add and dom hold one value when that effect was requested and
// stay empty when it was not.
struct Effect {
    std::string a1, a2;
    float freq;
    std::vector<float> add, dom;  // empty or one value
};

// Copies an Armadillo column into a std::vector so EXPECT_EQ can compare it against the expected
// list, including the empty case.
std::vector<float> values(const arma::Col<float>& v) { return std::vector<float>(v.begin(), v.end()); }

TEST(SnpEffects, BuildsOneRecordPerMarker) {
    struct Case {
        const char* name;
        std::string content;
        bool add, dom;
        std::map<std::string, Effect> expected;
    };
    // In the second case the file has five columns but only dom is requested, so column 5 becomes
    // the dominance effect. "0.25abc" shows the frequency is taken from the cell's leading number.
    // For a repeated id only the first line's values survive.
    const std::vector<Case> cases = {
        {"both effects", "id a1 a2 f add dom\ns2 A C 0.25 1.5 -2\ns1\tG,T 0.5 0 1e-1\n", true, true,
         {{"s1", {"G", "T", 0.5f, {0.0f}, {0.1f}}}, {"s2", {"A", "C", 0.25f, {1.5f}, {-2.0f}}}}},
        {"dominance only takes column 5", "id a1 a2 f x\ns1 A C 0.1 3\n", false, true,
         {{"s1", {"A", "C", 0.1f, {}, {3.0f}}}}},
        {"repeated id keeps its first line, trailing letters ignored", "id a1 a2 f add\ns1 A C 0.25abc 1\ns1 G T 0.5 2\n",
         true, false, {{"s1", {"A", "C", 0.25f, {1.0f}, {}}}}},
        {"CRLF", "id a1 a2 f add\r\ns1 A C 0.5 2\r\n", true, false, {{"s1", {"A", "C", 0.5f, {2.0f}, {}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        std::map<std::string, Map> table;
        // The table starts empty in every case, so the size check below counts only the distinct
        // ids of this file.
        read_snpeff_file(iotest::fixture(dir, "e.txt", c.content), c.add, c.dom, table);
        ASSERT_EQ(table.size(), c.expected.size());
        for (const auto& [id, want] : c.expected) {
            SCOPED_TRACE(id);
            const Map& m = table.at(id);
            EXPECT_EQ(m.id, std::vector<std::string>{id});
            EXPECT_EQ(m.a1, std::vector<std::string>{want.a1});
            EXPECT_EQ(m.a2, std::vector<std::string>{want.a2});
            ASSERT_EQ(m.freq_a1.n_elem, 1u);
            EXPECT_FLOAT_EQ(m.freq_a1[0], want.freq);
            EXPECT_EQ(values(m.add_a1), want.add);
            EXPECT_EQ(values(m.dom_a1), want.dom);
            // Records built from an effect file carry only id, alleles, frequency and effects; the
            // position, mask and weight fields stay empty.
            EXPECT_TRUE(m.chr.empty() && m.bp.empty() && m.mask.empty() && m.add_weight.empty());
        }
    }
}

TEST(SnpEffects, MalformedFilesEndWithOneErrorRecord) {
    struct Case {
        const char* name;
        const char* content;
        bool add, dom;
        std::string message;
    };
    // Shared by the empty file and by a five-column file read for both effects; both have fewer
    // columns than the two flags require.
    const std::string six = "6 columns with the order of 'id a1 a2 freq_a1 add_a1 dom_a1' should be provided.";
    // "[@]" is replaced by the real path through with_path. Rows are counted from 1 with the
    // header as row 1, so the first data line is "2th row". The "NA\r" case shows a trailing
    // carriage return stays in the reported token. -3.5e38 is below the float range, so it counts
    // as non-finite.
    const std::vector<Case> cases = {
        {"missing file", nullptr, true, false, "can not open the file [@]."},
        {"empty file", "", true, true, six},
        {"seven columns", "id a1 a2 f add dom x\n", false, true,
         "at most 6 columns with the order of 'id a1 a2 freq_a1 add_a1 dom_a1'."},
        {"five columns for both effects", "id a1 a2 f add\n", true, true, six},
        {"six columns for additive", "id a1 a2 f add dom\n", true, false,
         "5 columns with the order of 'id a1 a2 freq_a1 add_a1' should be provided."},
        {"four columns for dominance", "id a1 a2 f\n", false, true,
         "5 columns with the order of 'id a1 a2 freq_a1 dom_a1' should be provided."},
        {"short third data line", "id a1 a2 f add\ns1 A C 0.5 1\ns2 A C 0.5 1\ns3 A C 0.5\n", true, false,
         "line 4 does not have 5 elements."},
        {"letters as frequency", "id a1 a2 f add\ns1 A C abc 1\n", true, false,
         "non-digital value: \"abc\" at 2th row 4th column."},
        {"missing dominance effect", "id a1 a2 f add dom\ns1 A C 0.5 1 NA\r\n", true, true,
         "non-digital value: \"NA\r\" at 2th row 6th column."},
        {"infinite effect", "id a1 a2 f add\ns1 A C 0.5 1\ns2 A C 0.5 inf\n", true, false,
         "frequencies and SNP effects should be finite values: \"inf\" at 3th row 5th column."},
        {"frequency not a number", "id a1 a2 f dom\ns1 A C nan 1\n", false, true,
         "frequencies and SNP effects should be finite values: \"nan\" at 2th row 4th column."},
        {"effect beyond single precision", "id a1 a2 f add dom\ns1 A C 0.5 1 -3.5e38\n", true, true,
         "frequencies and SNP effects should be finite values: \"-3.5e38\" at 2th row 6th column."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        // The missing-file case names a path inside the temporary directory that is never written.
        const std::string path = c.content ? iotest::fixture(dir, "e.txt", c.content) : dir.file("absent.txt");
        std::map<std::string, Map> table;
        // EXPECT_EXIT runs the call in a child process; the reader must end the process with exit
        // code 1, not return or throw.
        EXPECT_EXIT(read_snpeff_file(path, c.add, c.dom, table), ::testing::ExitedWithCode(1),
                    iotest::error_re(iotest::with_path(c.message, path)));
    }
}

}  // namespace
