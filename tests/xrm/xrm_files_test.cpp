// Binary matrix files: writers, naming rules, identifier checks, readers.
#include "xrm/xrm_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "numeric/spmat_sub.h"
#include "xrm_test_util.h"

using namespace xrmtest;
using kvtest::read_file;
using kvtest::TempDir;
using kvtest::write_file;

TEST(XrmWriter, DenseFileIsTheTriangleAboveTheDiagonalColumnByColumn) {
    // The dense writer is expected to store, for each column i in turn, rows 0 to i of that
    // column. Here that gives M(0,0)=1, M(0,1)=2, M(1,1)=3, M(0,2)=4, M(1,2)=5 and M(2,2)=6. The
    // -9 cells below the diagonal must never reach the file, so a writer reading the lower half
    // fails this check.
    TempDir dir;
    // Not symmetric on purpose: the file takes (j, i) for j <= i.
    arma::Mat<float> M = {{1, 2, 4}, {-9, 3, 5}, {-9, -9, 6}};
    write_dense_xrm(M, {"a", "b", "c"}, dir.file("m"));
    EXPECT_EQ(parse_floats(read_file(dir.file("m.bin"))), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The id file holds one identifier per line, and the last line also ends in a newline.
    EXPECT_EQ(read_file(dir.file("m.id")), "a\nb\nc\n");

    // A 1x1 matrix packs to n(n+1)/2 = 1 float.
    write_dense_xrm(arma::Mat<float>(1, 1, arma::fill::value(2.5f)), {"x"}, dir.file("one"));
    EXPECT_EQ(parse_floats(read_file(dir.file("one.bin"))), std::vector<float>{2.5f});

    // An empty matrix with no ids still creates both files, each empty. file_exists separates that
    // from nothing having been written at all.
    write_dense_xrm(arma::Mat<float>(), {}, dir.file("none"));
    EXPECT_TRUE(kvtest::file_exists(dir.file("none.bin")));
    EXPECT_EQ(read_file(dir.file("none.bin")), "");
    EXPECT_EQ(read_file(dir.file("none.id")), "");
}

TEST(XrmWriter, SparseFileHoldsTheNonZeroLowerTriangleInRowOrder) {
    // NaN is not equal to zero, so the sparse conversion stores it. -0.0f compares equal to zero,
    // so it is not stored, and only four records are expected.
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    arma::Mat<float> D(4, 4, arma::fill::zeros);
    D(0, 0) = 1;
    D(2, 0) = 0.25f;
    D(2, 1) = nan;
    D(3, 3) = 2;
    D(1, 3) = 7;  // stored above the diagonal only: not written
    D(3, 2) = -0.0f;
    arma::SpMat<float> S(D);
    write_sparse_xrm(S, {"a", "b", "c", "d"}, dir.file("s"));
    // The records come out row by row with row >= column: (0,0), (2,0), (2,1), (3,3). The stored
    // (1,3) above the diagonal and the dropped -0.0f do not appear.
    const auto recs = parse_records(read_file(dir.file("s.sparse.bin")));
    ASSERT_EQ(recs.size(), 4u);
    const std::vector<std::array<int, 2>> where = {{0, 0}, {2, 0}, {2, 1}, {3, 3}};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(recs[k].r, where[k][0]);
        EXPECT_EQ(recs[k].c, where[k][1]);
    }
    // 0.25 is exact in float, so exact equality is sound here.
    EXPECT_EQ(recs[1].v, 0.25f);
    EXPECT_TRUE(std::isnan(recs[2].v));
    EXPECT_EQ(read_file(dir.file("s.sparse.id")), "a\nb\nc\nd\n");

    // The identity gives one record per diagonal cell, each of value 1.
    write_sparse_xrm(arma::SpMat<float>(arma::speye<arma::SpMat<float>>(3, 3)), {"a", "b", "c"}, dir.file("eye"));
    EXPECT_EQ(read_file(dir.file("eye.sparse.bin")), records({{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}));

    // An all-zero sparse matrix yields an empty .bin, but the id file is still written in full.
    write_sparse_xrm(arma::SpMat<float>(2, 2), {"a", "b"}, dir.file("zero"));
    EXPECT_EQ(read_file(dir.file("zero.sparse.bin")), "");
    EXPECT_EQ(read_file(dir.file("zero.sparse.id")), "a\nb\n");
}

TEST(XrmWriter, ExistingFilesAreReplaced) {
    // The old 100-byte file must shrink to the 4 bytes of a single float, so the writer has to
    // truncate rather than overwrite in place.
    TempDir dir;
    write_file(dir.file("m.bin"), std::string(100, 'x'));
    write_file(dir.file("m.id"), "old\nold2\nold3\n");
    write_dense_xrm(arma::Mat<float>(1, 1, arma::fill::ones), {"a"}, dir.file("m"));
    EXPECT_EQ(read_file(dir.file("m.bin")).size(), 4u);
    EXPECT_EQ(read_file(dir.file("m.id")), "a\n");
}

TEST(XrmWriterDeathTest, BadCallsAndFailedWritesEndTheRun) {
    TempDir dir;
    const arma::Mat<float> M(2, 2, arma::fill::ones);
    // A 2x2 matrix with one id fails the count check with exit code 1.
    EXPECT_EXIT(write_dense_xrm(M, {"a"}, dir.file("m")), ::testing::ExitedWithCode(1),
                "unmatched number of individuals for xrm and xrm_id\\.");
    // The check runs before any file is opened, so no m.bin is left behind.
    EXPECT_FALSE(kvtest::file_exists(dir.file("m.bin")));
    EXPECT_EXIT(write_sparse_xrm(arma::SpMat<float>(M), {"a", "b", "c"}, dir.file("m")), ::testing::ExitedWithCode(1),
                "unmatched number of individuals for xrm and xrm_id\\.");
    // A missing directory makes the open fail, and the message names the full .bin path.
    EXPECT_EXIT(write_dense_xrm(M, {"a", "b"}, dir.file("no/such/dir/m")), ::testing::ExitedWithCode(1),
                "can not open the file \\[.*no/such/dir/m\\.bin\\] to write\\.");

    // A full disk: every writer reports it instead of "saved".
    ASSERT_EQ(symlink("/dev/full", dir.file("full.bin").c_str()), 0);
    // Only ok.id points at /dev/full, so for prefix ok the .bin write succeeds and the id write
    // must be the one that reports failure. Opening /dev/full succeeds and only the writing fails,
    // so the error can only come from checking the write itself.
    ASSERT_EQ(symlink("/dev/full", dir.file("ok.id").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("full.sparse.bin").c_str()), 0);
    EXPECT_EXIT(write_dense_xrm(M, {"a", "b"}, dir.file("full")), ::testing::ExitedWithCode(1),
                "failed to write the file \\[.*full\\.bin\\]");
    // The sparse writer gets its own full target, full.sparse.bin, because it writes the .sparse
    // suffix.
    EXPECT_EXIT(write_sparse_xrm(arma::SpMat<float>(M), {"a", "b"}, dir.file("full")), ::testing::ExitedWithCode(1),
                "failed to write the file \\[.*full\\.sparse\\.bin\\]");
    EXPECT_EXIT(write_dense_xrm(M, {"a", "b"}, dir.file("ok")), ::testing::ExitedWithCode(1),
                "failed to write the file \\[.*ok\\.id\\]");
}

// Each case pins three results from one prefix. The file name is the last path component. A
// ".sparse" part in that file name makes the matrix sparse, and the term name is cut before
// ".sparse", or before a trailing ".dense".
TEST(XrmNames, KindAndTermNameComeFromTheFileName) {
    struct Case {
        std::string prefix, file, name;
        bool sparse;
    };
    const std::vector<Case> cases = {
        {"data/test.GA", "test.GA", "test.GA", false},
        {"test.A.sparse", "test.A.sparse", "test.A", true},
        {"out.GA.dense", "out.GA.dense", "out.GA", false},
        {"a.sparse.b", "a.sparse.b", "a", true},
        {"d.sparse/x", "x", "x", false},  // a directory name does not make it sparse
        {"x.sparsefoo/m", "m", "m", false},
        {"/abs/p/k.sparse", "k.sparse", "k", true},
    };
    for (const auto& c : cases) {
        // The prefix is streamed into each failure, so a failing case can be identified.
        EXPECT_EQ(xrm_file_name(c.prefix), c.file) << c.prefix;
        EXPECT_EQ(xrm_is_sparse(c.prefix), c.sparse) << c.prefix;
        EXPECT_EQ(xrm_cut_name(c.prefix), c.name) << c.prefix;
    }
}

TEST(XrmNames, EntriesSplitAtColonsOnly) {
    // Parts are split at colons only, and empty parts from doubled or trailing colons are dropped.
    EXPECT_EQ(split_xrm_entry("a:b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_xrm_entry("a::b:"), (std::vector<std::string>{"a", "b"}));
    // Bytes outside ASCII, slashes and spaces stay inside a part.
    EXPECT_EQ(split_xrm_entry("d\xc3\xa9j\xc3\xa0/x y:b"), (std::vector<std::string>{"d\xc3\xa9j\xc3\xa0/x y", "b"}));
    EXPECT_EQ(split_xrm_entry("single"), (std::vector<std::string>{"single"}));
}

TEST(XrmNamesDeathTest, EntriesWithoutFilesAndBadIdListsEndTheRun) {
    // An entry made only of colons leaves no part, which ends the run.
    EXPECT_EXIT(split_xrm_entry(":::"), ::testing::ExitedWithCode(1), "entry \\[:::\\] names no file\\.");
    EXPECT_EXIT(check_xrm_ids({"a", "b", "a"}, "f.id"), ::testing::ExitedWithCode(1),
                "individual \\[a\\] is repeated in the file \\[f\\.id\\]");
    EXPECT_EXIT(check_xrm_ids({"a", "", "b"}, "f.id"), ::testing::ExitedWithCode(1),
                "line 2 of the file \\[f\\.id\\] holds no individual id");
}

TEST(XrmReader, SparseRecordsAreNormalisedAndTheLastOneWins) {
    TempDir dir;
    // (0,1) stored above the diagonal, (2,0) given twice, (1,2) then (2,1),
    // (1,1) given and then cleared by a later zero.
    write_file(dir.file("s.bin"), records({{2, 2, 3}, {1, 1, 5}, {0, 1, 0.5f}, {2, 0, 1}, {2, 0, 4}, {1, 2, 7},
                                           {2, 1, 8}, {1, 1, 0}}));
    const arma::SpMat<float> L = read_sparse_xrm(dir.file("s.bin"), 3);
    ASSERT_EQ(L.n_rows, 3u);
    ASSERT_EQ(L.n_cols, 3u);
    // The stored elements, column by column: the lower triangle only.
    std::vector<std::uint32_t> row, col;
    std::vector<float> val;
    // SpMat iterators walk column by column, which fixes the expected order of row, col and val.
    for (auto it = L.begin(); it != L.end(); ++it) {
        row.push_back(static_cast<std::uint32_t>(it.row()));
        col.push_back(static_cast<std::uint32_t>(it.col()));
        val.push_back(*it);
    }
    EXPECT_EQ(row, (std::vector<std::uint32_t>{1, 2, 2, 2}));
    EXPECT_EQ(col, (std::vector<std::uint32_t>{0, 0, 1, 2}));
    EXPECT_EQ(val, (std::vector<float>{0.5f, 4, 8, 3}));

    // Blocks by file position against the dense symmetric matrix.
    arma::Mat<float> D = {{0, 0.5f, 4}, {0.5f, 0, 8}, {4, 8, 3}};
    // The repeated position 2 and the unsorted order check that SpMat_squ_sub mirrors the lower
    // triangle into the upper cells of the block.
    const arma::uvec pos = {2, 0, 2};
    EXPECT_TRUE(arma::approx_equal(arma::Mat<float>(SpMat_squ_sub(L, pos)), D.submat(pos, pos), "absdiff", 0));
    // A rectangular block with rows and columns in reverse order is checked against the dense
    // image as well.
    const arma::uvec rows = {1, 0}, cols = {2, 1, 0};
    EXPECT_TRUE(
        arma::approx_equal(arma::Mat<float>(SpMat_squ_sub(L, rows, cols)), D.submat(rows, cols), "absdiff", 0));
}

TEST(XrmReader, DenseFileIsFilledOrMultipliedInFileOrder) {
    TempDir dir;
    const arma::Mat<float> M = six_digit_matrix(7, 11);
    write_file(dir.file("m.bin"), floats(packed(M)));
    arma::Mat<float> A;
    // An empty dense target is filled with the whole file.
    read_dense_xrm(dir.file("m.bin"), 7, A);
    EXPECT_TRUE(arma::approx_equal(A, M, "absdiff", 0));

    const arma::Mat<float> B = six_digit_matrix(7, 12);
    arma::Mat<float> P = B;
    // A non-empty target of the right size is multiplied element by element, so P becomes B % M.
    // The comparison is relative because of float rounding.
    read_dense_xrm(dir.file("m.bin"), 7, P);
    EXPECT_TRUE(arma::approx_equal(P, B % M, "reldiff", 1e-6));

    // Sparse target: only its stored elements are multiplied.
    arma::Mat<float> Z = B;
    // Zeroing (3,1) and (1,3) keeps those cells out of the sparse target, so they stay zero after
    // the read.
    Z(3, 1) = Z(1, 3) = 0;
    arma::SpMat<float> S(Z);
    read_dense_xrm(dir.file("m.bin"), 7, S);
    EXPECT_TRUE(arma::approx_equal(arma::Mat<float>(S), Z % M, "reldiff", 1e-6));
    arma::SpMat<float> F;
    // An empty sparse target is filled, not multiplied.
    read_dense_xrm(dir.file("m.bin"), 7, F);
    EXPECT_TRUE(arma::approx_equal(arma::Mat<float>(F), M, "absdiff", 0));
}
