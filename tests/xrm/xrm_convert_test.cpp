// "--trans-xrm" from the command line, in both directions, and the text
// matrix checks.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <regex>

#include "xrm_test_util.h"

using namespace xrmtest;
using kvtest::read_file;
using kvtest::run_kavrin;
using kvtest::TempDir;
using kvtest::write_file;

namespace {

using Files = std::map<std::string, std::string>;

// Writes each name and content of `files` into the directory, in the map's name order.
void put(const TempDir& dir, const Files& files) {
    for (const auto& f : files) write_file(dir.file(f.first), f.second);
}

// Runs kavrin in `dir` and expects success.
void ok(const TempDir& dir, const std::vector<std::string>& args) {
    const auto res = run_kavrin(args, dir.path());
    // ASSERT_EQ returns only from this helper on failure, so the calling test goes on with its
    // next step.
    ASSERT_EQ(res.status, 0) << res.err;
}

// Takes `a` by value and returns it with `more` appended, so the fixed arguments come first and
// the case's arguments after.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

}  // namespace

TEST(TransXrmToText, SquareAndTriangleForms) {
    // Binary values are the lower triangle packed row by row. d2 holds (a,a), (b,a), (b,b), and d3
    // holds (a,a)=1, (b,a)=2, (b,b)=3, (c,a)=4, (c,b)=5, (c,c)=6.
    const std::string d2 = floats({1, 0.5f, 1});
    const std::string d3 = floats({1, 2, 3, 4, 5, 6});
    const std::string formats = floats({1e-10f, 100000, 1e6f});
    struct Case {
        std::string what;
        Files files;
        std::vector<std::string> args;
        std::string txt, ids;
    };
    // Dense square rows end each value with a tab. Sparse square rows do not, and they show 0 for
    // absent entries. Triangle lines are 1-based 'row column value' with row >= column. Removing a
    // from d3 keeps (b,b)=3, (c,b)=5, (c,c)=6, renumbered 1 and 2. Keeping c and a puts a before
    // c, following the id file's order, not the keep file's.
    const std::vector<Case> cases = {
        {"dense square", {{"m.bin", d2}, {"m.id", "a\nb\n"}}, {"--xrm", "m"}, "1\t0.5\t\n0.5\t1\t\n", "a\nb\n"},
        {"dense triangle",
         {{"m.bin", d2}, {"m.id", "a\nb\n"}},
         {"--xrm", "m", "--triangle"},
         "1\t1\t1\n2\t1\t0.5\n2\t2\t1\n",
         "a\nb\n"},
        {"dense square, keep",
         {{"m.bin", d2}, {"m.id", "a\nb\n"}, {"k", "b\n"}},
         {"--xrm", "m", "--keep", "k"},
         "1\t\n",
         "b\n"},
        {"dense triangle, keep",
         {{"m.bin", d2}, {"m.id", "a\nb\n"}, {"k", "b\n"}},
         {"--xrm", "m", "--triangle", "--keep", "k"},
         "1\t1\t1\n",
         "b\n"},
        {"dense triangle, remove the first",
         {{"m.bin", d3}, {"m.id", "a\nb\nc\n"}, {"r", "a\n"}},
         {"--xrm", "m", "--triangle", "--remove", "r"},
         "1\t1\t3\n2\t1\t5\n2\t2\t6\n",
         "b\nc\n"},
        {"dense square, keep in another order",
         {{"m.bin", d3}, {"m.id", "a\nb\nc\n"}, {"k", "c\na\n"}},
         {"--xrm", "m", "--keep", "k"},
         "1\t4\t\n4\t6\t\n",
         "a\nc\n"},
        {"number formats",
         {{"m.bin", formats}, {"m.id", "a\nb\n"}},
         {"--xrm", "m", "--triangle"},
         "1\t1\t1e-10\n2\t1\t100000\n2\t2\t1e+06\n",
         "a\nb\n"},
        {"sparse square",
         {{"s.sparse.bin", records({{0, 0, 1}, {1, 1, 1}})}, {"s.sparse.id", "a\nb\nc\n"}},
         {"--xrm", "s.sparse"},
         "1\t0\t0\n0\t1\t0\n0\t0\t0\n",
         "a\nb\nc\n"},
        {"sparse triangle",
         {{"s.sparse.bin", records({{0, 0, 1}, {1, 1, 1}})}, {"s.sparse.id", "a\nb\nc\n"}},
         {"--xrm", "s.sparse", "--triangle"},
         "1\t1\t1\n2\t2\t1\n",
         "a\nb\nc\n"},
        {"sparse, later record wins, mirrored",
         {{"s.sparse.bin", records({{1, 0, 0.25f}, {0, 1, 0.5f}})}, {"s.sparse.id", "a\nb\n"}},
         {"--xrm", "s.sparse"},
         "0\t0.5\n0.5\t0\n",
         "a\nb\n"},
        {"sparse triangle, remove",
         {{"s.sparse.bin", records({{0, 0, 1}, {2, 1, 0.5f}, {2, 2, 2}})}, {"s.sparse.id", "a\nb\nc\n"}, {"r", "a\n"}},
         {"--xrm", "s.sparse", "--triangle", "--remove", "r"},
         "2\t1\t0.5\n2\t2\t2\n",
         "b\nc\n"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps one case's outputs out of the next case's checks.
        TempDir dir;
        put(dir, c.files);
        // The matrix goes to t.txt and the kept ids to t.id.txt.
        ok(dir, with({"--trans-xrm", "--out", "t"}, c.args));
        EXPECT_EQ(read_file(dir.file("t.txt")), c.txt) << c.what;
        EXPECT_EQ(read_file(dir.file("t.id.txt")), c.ids) << c.what;
    }
}

TEST(TransXrmToBinary, TriangleAndSquareTexts) {
    const std::string ids3 = "a\nb\nc\n";
    // bin_name names the file the case must produce, bin holds its expected bytes and id the
    // expected id file.
    struct Case {
        std::string what;
        Files files;
        std::vector<std::string> args;
        std::string bin_name, bin, id;
    };
    // Six lines for three ids come back dense as o.bin, and four lines come back sparse as
    // o.sparse.bin, where a zero value is dropped. In the repeated-pair case, '1 2 9' overwrites
    // '2 1 2' and (b,b) stays 0. Upper indices such as '1 3' land at (c,a). Square text gives only
    // its lower triangle, so the 7s are ignored, and a removed row is skipped without being
    // parsed.
    const std::vector<Case> cases = {
        {"full triangle -> dense",
         {{"x.txt", "1 1 1\n2 1 2\n2 2 3\n3 1 4\n3 2 5\n3 3 6\n"}, {"i", ids3}},
         {"--triangle"},
         "o.bin",
         floats({1, 2, 3, 4, 5, 6}),
         ids3},
        {"any order, upper indices, mixed separators",
         {{"x.txt", "3,3,6\n1\t3\t4\n2   2 3\n1 1 1\n2,1 2\n3 ,\t2  5 \r\n"}, {"i", ids3}},
         {"--triangle"},
         "o.bin",
         floats({1, 2, 3, 4, 5, 6}),
         ids3},
        {"a repeated pair leaves another at 0, later wins",
         {{"x.txt", "1 1 1\n2 1 2\n1 2 9\n3 1 4\n3 2 5\n3 3 6\n"}, {"i", ids3}},
         {"--triangle"},
         "o.bin",
         floats({1, 9, 0, 4, 5, 6}),
         ids3},
        {"short triangle -> sparse, zeros dropped",
         {{"x.txt", "1 1 1\n3 1 0.2\n2 2 0\n3 3 2\n"}, {"i", ids3}},
         {"--triangle"},
         "o.sparse.bin",
         records({{0, 0, 1}, {2, 0, 0.2f}, {2, 2, 2}}),
         ids3},
        {"sparse with remove",
         {{"x.txt", "1 1 1\n3 1 0.2\n3 2 0.5\n3 3 2\n"}, {"i", ids3}, {"r", "a\n"}},
         {"--triangle", "--remove", "r"},
         "o.sparse.bin",
         records({{1, 0, 0.5f}, {1, 1, 2}}),
         "b\nc\n"},
        {"dense triangle with keep",
         {{"x.txt", "1 1 1\n2 1 2\n2 2 3\n3 1 4\n3 2 5\n3 3 6\n"}, {"i", ids3}, {"k", "c\na\n"}},
         {"--triangle", "--keep", "k"},
         "o.bin",
         floats({1, 4, 6}),
         "a\nc\n"},
        {"square takes the lower triangle",
         {{"x.txt", "1 7 7\n2 3 7\n4 5 6\n"}, {"i", ids3}},
         {},
         "o.bin",
         floats({1, 2, 3, 4, 5, 6}),
         ids3},
        {"square rows ending with tabs",
         {{"x.txt", "1\t0.5\t\n0.5\t1\t\n"}, {"i", "a\nb\n"}},
         {},
         "o.bin",
         floats({1, 0.5f, 1}),
         "a\nb\n"},
        {"square with remove skips the row unread",
         {{"x.txt", "1 0 0\nbroken row\n4 5 6\n"}, {"i", ids3}, {"r", "b\n"}},
         {"--remove", "r"},
         "o.bin",
         floats({1, 4, 6}),
         "a\nc\n"},
        {"values as printed",
         {{"x.txt", "1 1 nan\n2 1 1e-10\n2 2 -inf\n"}, {"i", "a\nb\n"}},
         {"--triangle"},
         "o.bin",
         floats({std::numeric_limits<float>::quiet_NaN(), 1e-10f, -std::numeric_limits<float>::infinity()}),
         "a\nb\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        put(dir, c.files);
        // Fixed input and output names come first, then the case's own flags.
        const auto res =
            run_kavrin(with({"--trans-xrm", "--xrm-txt", "x.txt", "--xrm-id", "i", "--out", "o"}, c.args), dir.path());
        ASSERT_EQ(res.status, 0) << c.what << "\n" << res.err;
        const std::string got = read_file(dir.file(c.bin_name));
        // A NaN read from text need not carry the bit pattern of quiet_NaN, so this case compares
        // decoded values rather than bytes.
        if (c.what == "values as printed") {
            const auto v = parse_floats(got);
            ASSERT_EQ(v.size(), 3u);
            EXPECT_TRUE(std::isnan(v[0]));
            EXPECT_EQ(v[1], 1e-10f);
            EXPECT_EQ(v[2], -std::numeric_limits<float>::infinity());
        } else {
            EXPECT_EQ(got, c.bin) << c.what;
        }
        // Drops the trailing "bin" and appends "id": o.bin gives o.id, and o.sparse.bin gives
        // o.sparse.id.
        const std::string id_name = c.bin_name.substr(0, c.bin_name.size() - 3) + "id";
        EXPECT_EQ(read_file(dir.file(id_name)), c.id) << c.what;
        // Output in sparse form also reports the sparse strategy on standard error.
        if (c.bin_name == "o.sparse.bin") {
            EXPECT_NE(res.err.find("sparse matrix detected, it will be loaded by sparse strategy."), std::string::npos);
        }
    }
}

TEST(TransXrm, RoundTripsAreByteIdentical) {
    TempDir dir;
    const arma::uword n = 40;
    const arma::Mat<float> M = six_digit_matrix(n, 7);
    const auto ids = make_ids(n, "ind_");
    write_file(dir.file("m.bin"), floats(packed(M)));
    write_file(dir.file("m.id"), lines(ids));
    // Sparse: at least one zero in the lower triangle, so the triangle text
    // is shorter than a full one.
    const arma::Mat<float> Z = six_digit_matrix(n, 8, 0.7);
    std::vector<Rec> recs;
    // Records go row by row with ascending columns and zeros skipped, which is the order in which
    // b3.sparse.bin must come back byte for byte.
    for (arma::uword i = 0; i < n; ++i)
        for (arma::uword j = 0; j <= i; ++j)
            if (Z(i, j) != 0.0f) recs.push_back({int(i), int(j), Z(i, j)});
    write_file(dir.file("s.sparse.bin"), records(recs));
    write_file(dir.file("s.sparse.id"), lines(ids));

    // Binary to text and back, in square and triangle form, must reproduce m.bin and m.id byte for
    // byte, so the text must carry each value exactly.
    for (const std::string form : {"square", "triangle"}) {
        std::vector<std::string> tri;
        if (form == "triangle") tri.push_back("--triangle");
        ok(dir, with({"--trans-xrm", "--xrm", "m", "--out", "t1"}, tri));
        ok(dir, with({"--trans-xrm", "--xrm-txt", "t1.txt", "--xrm-id", "t1.id.txt", "--out", "b2"}, tri));
        EXPECT_EQ(read_file(dir.file("b2.bin")), read_file(dir.file("m.bin"))) << form;
        EXPECT_EQ(read_file(dir.file("b2.id")), read_file(dir.file("m.id"))) << form;
    }
    // The sparse set printed as a triangle lists only its records, so reading it back with
    // --triangle gives sparse files again.
    ok(dir, {"--trans-xrm", "--xrm", "s.sparse", "--triangle", "--out", "t3"});
    ok(dir, {"--trans-xrm", "--xrm-txt", "t3.txt", "--xrm-id", "t3.id.txt", "--triangle", "--out", "b3"});
    EXPECT_EQ(read_file(dir.file("b3.sparse.bin")), read_file(dir.file("s.sparse.bin")));
    EXPECT_EQ(read_file(dir.file("b3.sparse.id")), read_file(dir.file("s.sparse.id")));
    // Sparse in square form comes back dense.
    ok(dir, {"--trans-xrm", "--xrm", "s.sparse", "--out", "t4"});
    ok(dir, {"--trans-xrm", "--xrm-txt", "t4.txt", "--xrm-id", "t4.id.txt", "--out", "b4"});
    // The square text prints every zero, so it reads back as a full matrix and is compared with
    // the packed dense form of Z.
    EXPECT_EQ(read_file(dir.file("b4.bin")), floats(packed(Z)));
}

TEST(TransXrm, MalformedTextMatricesEndWithAnErrorRecord) {
    const std::string ids3 = "a\nb\nc\n";
    struct Case {
        std::string what, text, ids;
        bool triangle;
        std::string message;
    };
    // Each message is a regular expression, with dots and brackets escaped and '|' offering two
    // accepted wordings. Indices must be whole numbers from 1 to n. A header cell, 0, 4 for three
    // ids, 1.5, an empty cell after a leading space and a 20-digit number all fail. Seven lines
    // exceed the 3*4/2 = 6 that a triangle of three can hold. In square form, a header or a
    // trailing blank line adds a row, so the rows and ids disagree.
    const std::vector<Case> cases = {
        {"header line", "i j value\n1 1 1\n2 2 1\n", ids3, true, "index \\[i\\] in line 1"},
        {"index 0", "0 1 1\n", ids3, true, "index \\[0\\] in line 1 .* between 1 and 3"},
        {"index past n", "1 1 1\n4 1 1\n", ids3, true, "index \\[4\\] in line 2"},
        {"fractional index", "1.5 1 1\n", ids3, true, "index \\[1\\.5\\]"},
        {"huge index", "1 99999999999999999999 1\n", ids3, true, "index \\[99999999999999999999\\]"},
        {"non-numeric value", "1 1 abc\n", ids3, true, "value \\[abc\\] in line 1 .* is not a number"},
        {"trailing text after a value", "1 1 0.5x\n", ids3, true, "value \\[0\\.5x\\]"},
        {"value out of single precision", "1 1 1e50\n", ids3, true, "out of the range of single precision"},
        {"short line", "1 1 1\n2 1\n", ids3, true, "line 2 .* does not hold 'row column value'"},
        {"blank line", "1 1 1\n\n2 2 1\n", ids3, true, "line 2 .* does not hold"},
        {"too many lines", "1 1 1\n2 1 1\n2 2 1\n3 1 1\n3 2 1\n3 3 1\n1 1 2\n", ids3, true,
         "not a triangle matrix, number of rows is out of boundary\\."},
        {"not three columns", "1 1\n", ids3, true, "number of columns not equals to 3"},
        {"square, bad value", "1 0 0\n0 x 0\n0 0 1\n", ids3, false, "value \\[x\\] in line 2"},
        {"square, short row", "1 0 0\n0 1\n0 0 1\n", ids3, false, "each row should have the same number of columns\\."},
        {"square, header", "a b c\n1 0 0\n0 1 0\n0 0 1\n", ids3, false, "number of individuals not equals between"},
        {"square, trailing blank line", "1 0\n0 1\n\n", "a\nb\n", false, "number of individuals not equals between"},
        {"square, three columns for four", "1 0 0\n0 1 0\n0 0 1\n0 0 0\n", "a\nb\nc\nd\n", false,
         "not a square matrix\\? try to add '--triangle'\\."},
        {"square, row ending with a comma", "1,0.5,\n0.5,1,\n", "a\nb\n", false, "not a square matrix\\?"},
        {"leading separator", "1 1 1\n 2 1 1\n", ids3, true, "index \\[\\] in line 2"},
        {"repeated id", "1 0 0\n0 1 0\n0 0 1\n", "a\nb\na\n", false, "individual \\[a\\] is repeated"},
        {"empty id list", "1\n", "", false, "number of individuals not equals between|no effective"},
        {"empty text", "", ids3, true, "number of columns not equals to 3"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.file("x.txt"), c.text);
        write_file(dir.file("i"), c.ids);
        std::vector<std::string> args = {"--trans-xrm", "--xrm-txt", "x.txt", "--xrm-id", "i", "--out", "o"};
        if (c.triangle) args.push_back("--triangle");
        const auto res = run_kavrin(args, dir.path());
        // Every case must end with exit status 1, not by a signal, and leave no id output behind.
        EXPECT_EQ(res.signal, 0) << c.what;
        EXPECT_EQ(res.status, 1) << c.what;
        // The parentheses keep an alternative such as 'a|b' inside the match after "Error: ".
        EXPECT_TRUE(std::regex_search(res.err, std::regex("Error: .*(" + c.message + ")"))) << c.what << "\n"
                                                                                            << res.err;
        EXPECT_FALSE(kvtest::file_exists(dir.file("o.id"))) << c.what;
    }
}

TEST(TransXrm, MalformedMatrixFilesEndWithAnErrorRecord) {
    // Each broken fileset is read by the conversion to text (streamed and
    // loaded), and by loading a term as stored and re-indexed ("--keep").
    const std::string ids3 = "a\nb\nc\n";
    struct Case {
        std::string what;
        Files files;
        std::string prefix, message;
    };
    // Three ids need 6 floats, or 24 bytes. Five floats fall short, seven floats make 28 bytes,
    // and six floats plus one byte make 25. Four ids would need 10 floats, so the same 24 bytes
    // are short for them, while two ids need only 3 floats and the file is too long. Sparse
    // records take 12 bytes each. Positions count from 0, so row 3 lies outside three individuals,
    // while messages count records from 1.
    const std::vector<Case> cases = {
        {"truncated dense",
         {{"m.bin", floats({1, 0, 1, 0, 0})}, {"m.id", ids3}},
         "m",
         "the size of the \\[m\\.bin\\] file is incomplete\\?"},
        {"dense too long",
         {{"m.bin", floats({1, 0, 1, 0, 0, 1, 9})}, {"m.id", ids3}},
         "m",
         "file \\(28 bytes\\) exceeds the 24 bytes .* do not belong together"},
        {"dense with a partial value",
         {{"m.bin", floats({1, 0, 1, 0, 0, 1}) + "x"}, {"m.id", ids3}},
         "m",
         "do not belong together"},
        {"empty dense", {{"m.bin", ""}, {"m.id", ids3}}, "m", "incomplete\\?"},
        {"id file with more individuals",
         {{"m.bin", floats({1, 0, 1, 0, 0, 1})}, {"m.id", "a\nb\nc\nd\n"}},
         "m",
         "incomplete\\?"},
        {"id file with fewer individuals",
         {{"m.bin", floats({1, 0, 1, 0, 0, 1})}, {"m.id", "a\nb\n"}},
         "m",
         "do not belong together"},
        {"id file with a repeat",
         {{"m.bin", floats({1, 0, 1, 0, 0, 1})}, {"m.id", "a\nb\na\n"}},
         "m",
         "individual \\[a\\] is repeated in the file \\[m\\.id\\]"},
        {"id file with a blank line",
         {{"m.bin", floats({1, 0, 1, 0, 0, 1})}, {"m.id", "a\n\nc\n"}},
         "m",
         "line 2 of the file \\[m\\.id\\] holds no individual id"},
        {"missing matrix", {{"m.id", ids3}}, "m", "can not open the file \\[m\\.bin\\] to read|could not find file"},
        {"missing id file", {{"m.bin", floats({1})}}, "m", "can not open the file \\[m\\.id\\] to read"},
        {"sparse, partial record",
         {{"s.sparse.bin", records({{0, 0, 1}}) + "abcd"}, {"s.sparse.id", ids3}},
         "s.sparse",
         "not a multiple of 12 bytes"},
        {"sparse, row past n",
         {{"s.sparse.bin", records({{0, 0, 1}, {3, 0, 1}})}, {"s.sparse.id", ids3}},
         "s.sparse",
         "record 2 of the file \\[s\\.sparse\\.bin\\] holds the position \\(3, 0\\) outside the 3"},
        {"sparse, negative column",
         {{"s.sparse.bin", records({{1, -1, 1}})}, {"s.sparse.id", ids3}},
         "s.sparse",
         "position \\(1, -1\\) outside"},
        {"sparse, empty id file",
         {{"s.sparse.bin", records({{0, 0, 1}})}, {"s.sparse.id", ""}},
         "s.sparse",
         "outside the 0 individuals|no effective"},
    };
    // Every case runs under four commands: conversion to triangle text, conversion to square text,
    // --inbreeding, and --inbreeding with --keep. Only the last reads the k file written into each
    // directory.
    const std::vector<std::vector<std::string>> commands = {
        {"--trans-xrm", "--triangle"}, {"--trans-xrm"}, {"--inbreeding"}, {"--inbreeding", "--keep", "k"}};
    for (const auto& c : cases)
        for (const auto& cmd : commands) {
            // The 14 cases times 4 commands make 56 runs, each in a fresh directory.
            TempDir dir;
            put(dir, c.files);
            write_file(dir.file("k"), "c\na\n");
            const auto res = run_kavrin(with(cmd, {"--xrm", c.prefix, "--out", "o"}), dir.path());
            // The label names the case and the command, for example 'truncated dense / --trans-xrm
            // --triangle'; for the keep run it shows '--inbreeding --keep'.
            const std::string label = c.what + " / " + cmd[0] + (cmd.size() > 1 ? " " + cmd[1] : "");
            EXPECT_EQ(res.signal, 0) << label;
            EXPECT_EQ(res.status, 1) << label;
            EXPECT_TRUE(std::regex_search(res.err, std::regex("Error: .*(" + c.message + ")"))) << label << "\n"
                                                                                                << res.err;
        }
}
