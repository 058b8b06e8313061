/*
 * Checks read_ped_file, which reads a headed id, sire, dam table with a set of missing codes. It
 * returns the ids ordered parents before offspring, with 1-based parent positions and 0 for an
 * unknown parent. Parents that have no line of their own are added as founders. Fixed cases pin
 * the exact order, and a seeded random pedigree of 300 individuals checks the ordering rules at
 * scale. Death tests check that malformed files, repeated ids and loops end with exit code 1 and
 * one error record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include "io/pedigree.h"
#include "io_test_util.h"

namespace {

// Missing codes passed to the reader. "0" is not among them, yet the cases expect a parent 0 to be
// unknown.
const std::set<std::string> kMissing = {"NA", "Na", ".", "-", "NaN", "NAN", "nan", "na", "N/A", "n/a", "<NA>"};

using Ids = std::vector<std::string>;
using Pos = std::vector<int>;

TEST(Pedigree, OrdersParentsFirstAndAddsFounders) {
    struct Case {
        const char* name;
        std::string content;
        Ids ids;
        Pos sire, dam;
    };
    // Positions are 1-based into ids. In the first case B's sire A is at 3, E's sire X at 2 and
    // E's dam D at 5. The line whose id is "NA" is dropped because that id is a missing code.
    const std::vector<Case> cases = {
        // C and A are founders with a line, X has none: they come first, in
        // file order; B, then D and E (E after D within one sweep).
        {"offspring listed first",
         "id sire dam\nD B C\nB A 0\nC 0 NA\nE X D\nA 0 0\nNA A B\n",
         {"C", "X", "A", "B", "D", "E"},
         {0, 0, 0, 3, 4, 2},
         {0, 0, 0, 0, 1, 5}},
        {"CRLF, tabs and commas", "id\tsire\tdam\r\nB,A,0\r\nA,0,0\r\n", {"A", "B"}, {0, 1}, {0, 0}},
        {"one parent given as both", "id s d\nK P P\n", {"P", "K"}, {0, 1}, {0, 1}},
        {"an individual named 0 is kept, parent 0 stays unknown", "id s d\n0 0 0\nB 0 0\n", {"0", "B"}, {0, 0}, {0, 0}},
        {"header only", "id sire dam\n", {}, {}, {}},
        {"empty file", "", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const Pedigree p = read_ped_file(iotest::fixture(dir, "ped.txt", c.content), kMissing);
        EXPECT_EQ(p.ids, c.ids);
        EXPECT_EQ(p.sire_idx, c.sire);
        EXPECT_EQ(p.dam_idx, c.dam);
    }
}

// A shuffled pedigree of several generations: every individual appears once,
// every parent position names the parent of the file and lies before its
// offspring.
TEST(Pedigree, ShuffledGenerationsComeOutParentsFirst) {
    // A fixed seed makes the generated pedigree the same on every run.
    std::mt19937 rng(7);
    std::map<std::string, std::pair<std::string, std::string>> parents;
    std::vector<std::string> lines;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        const std::string id = "i" + std::to_string(i);
        std::string s = "0", d = "0";
        // From i20 on, parents are drawn only from earlier names, so the file has no loop; about
        // one dam in five is "NA".
        if (i >= 20) {
            s = names[rng() % names.size()];
            d = rng() % 5 == 0 ? "NA" : names[rng() % names.size()];
        }
        names.push_back(id);
        // An "NA" dam is expected back as "0", the name used below for an unknown parent.
        parents[id] = {s, d == "NA" ? "0" : d};
        if (i >= 5) lines.push_back(id + " " + s + " " + d);  // i0..i4 have no line
    }
    // A Fisher–Yates shuffle, so offspring lines often come before their parents' lines.
    for (std::size_t i = lines.size(); i > 1; --i) std::swap(lines[i - 1], lines[rng() % i]);
    std::ostringstream file;
    file << "id sire dam\n";
    for (const auto& l : lines) file << l << "\n";

    kvtest::TempDir dir;
    const Pedigree p = read_ped_file(iotest::fixture(dir, "ped.txt", file.str()), kMissing);
    Ids sorted = p.ids;
    std::sort(sorted.begin(), sorted.end());
    // i0 .. i4 have no line: they are added only when a line names them.
    std::set<std::string> named;
    // named collects every sire and dam, including "0", which matches no generated id.
    for (const auto& kv : parents) named.insert({kv.second.first, kv.second.second});
    Ids expected;
    for (int i = 0; i < 300; ++i) {
        const std::string id = "i" + std::to_string(i);
        if (i >= 5 || named.count(id)) expected.push_back(id);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    for (std::size_t i = 0; i < p.ids.size(); ++i) {
        const auto& want = parents.at(p.ids[i]);
        // A parent position p is 1-based, so p < i + 1 puts the parent at index p - 1 < i, before
        // its offspring; an unknown parent (0) also passes.
        ASSERT_LT(p.sire_idx[i], static_cast<int>(i) + 1);
        ASSERT_LT(p.dam_idx[i], static_cast<int>(i) + 1);
        EXPECT_EQ(p.sire_idx[i] == 0 ? "0" : p.ids[p.sire_idx[i] - 1], want.first) << p.ids[i];
        EXPECT_EQ(p.dam_idx[i] == 0 ? "0" : p.ids[p.dam_idx[i] - 1], want.second) << p.ids[i];
    }
}

TEST(Pedigree, MalformedFilesEndWithOneErrorRecord) {
    struct Case {
        const char* name;
        const char* content;
        std::string message;
    };
    // Two blanks make an empty field, so the aligned line fails the count. A loop is reported as
    // the closed chain, so K, which only descends from it, is absent from the message.
    const std::vector<Case> cases = {
        {"missing file", nullptr, "can not open the file [@]."},
        {"fourth column", "id s d sex\nA 0 0 M\n", "line 2 does not have 4 elements."},
        {"short line", "id s d\nA 0 0\nB 0\n", "line 3 does not have 3 elements."},
        {"blank line among data", "id s d\nA 0 0\n\nB 0 0\n", "line 3 does not have 3 elements."},
        {"aligned with two blanks", "id s d\nA  0 0\n", "line 2 does not have 3 elements."},
        {"repeated individual", "id s d\nA 0 0\nB A 0\nA 0 0\n",
         "repeated records are not allowed in the first column of pedigree file."},
        {"own parent", "id s d\nA A 0\n", "pedigree loop in file [@]: A -> A (each individual is followed by one of its parents)."},
        {"parents of each other", "id s d\nA B 0\nB A 0\n",
         "pedigree loop in file [@]: A -> B -> A (each individual is followed by one of its parents)."},
        {"loop above a descendant", "id s d\nK P 0\nP Q 0\nQ 0 P\n",
         "pedigree loop in file [@]: P -> Q -> P (each individual is followed by one of its parents)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string path = c.content ? iotest::fixture(dir, "ped.txt", c.content) : dir.file("absent.txt");
        EXPECT_EXIT(read_ped_file(path, kMissing), ::testing::ExitedWithCode(1),
                    iotest::error_re(iotest::with_path(c.message, path)));
    }
}

}  // namespace
