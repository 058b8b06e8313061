// The io members of the analysis object hand its members to the readers and
// keep what they return.
#include <gtest/gtest.h>

#include "app/kavrin.h"
#include "io_test_util.h"

namespace {

// Magic bytes, then m zero-filled marker records of ceil(n/4) bytes each; n = 3 and m = 2 give 3 +
// 2 = 5 bytes.
std::string bed(std::uint64_t n, std::uint64_t m) {
    return std::string("\x6C\x1B\x01", 3) + std::string(m * ((n + 3) / 4), '\0');
}

// Three samples a, b, c and two markers s1, s2, with a .bed sized to match.
void write_fileset(const kvtest::TempDir& dir) {
    iotest::fixture(dir, "g.fam", "f a 0 0 1 1\nf b 0 0 2 1\nf c 0 0 1 1\n");
    iotest::fixture(dir, "g.bim", "1 s1 0 1 A C\n1 s2 0 2 G T\n");
    iotest::fixture(dir, "g.bed", bed(3, 2));
}

TEST(IoMembers, GenotypeFilesetWithSelectionAndWeights) {
    kvtest::TempDir dir;
    write_fileset(dir);
    iotest::fixture(dir, "w.txt", "id a d\ns1 1 2\ns2 3 4\n");
    parameter p;
    p.add = true;
    p.dom = true;
    kavrin<double> k(p);
    k.remove_ids = {"b"};
    k.extract_snps = {"s2"};
    // The weights are loaded before read_bfile, which takes them from snp_weights for the kept
    // markers and leaves snp_weights empty.
    k.read_marker_weight(dir.file("w.txt"));
    EXPECT_EQ(k.snp_weights.size(), 2u);
    k.read_bfile(dir.file("g"));
    EXPECT_EQ(k.geno_ids, (std::vector<std::string>{"a", "c"}));
    // The mask follows the file lines, so b's removal shows as false in the middle.
    EXPECT_EQ(k.fam.mask, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(k.snp_map.id, std::vector<std::string>{"s2"});
    EXPECT_EQ(k.snp_map.add_weight, std::vector<float>{3.0f});
    EXPECT_EQ(k.snp_map.dom_weight, std::vector<float>{4.0f});
    EXPECT_TRUE(k.snp_weights.empty());
    // The backend gets the full file counts, not the kept ones.
    EXPECT_EQ(k.backend.n_sample, 3u);
    EXPECT_EQ(k.backend.n_marker, 2u);
    // The weights are used once: a second load attaches none.
    k.read_bfile(dir.file("g"));
    EXPECT_TRUE(k.snp_map.add_weight.empty());
}

TEST(IoMembers, EmptySelectionsEndTheRun) {
    struct Case {
        const char* name;
        std::vector<std::string> keep, extract;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no sample kept", {"zz"}, {}, "no effective samples left."},
        {"no marker kept", {}, {"zz"}, "no effective markers left."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        write_fileset(dir);
        // A keep or extract list that names no line leaves nothing selected, and read_bfile ends
        // the run.
        kavrin<float> k(parameter{});
        k.keep_ids = c.keep;
        k.extract_snps = c.extract;
        EXPECT_EXIT(k.read_bfile(dir.file("g")), ::testing::ExitedWithCode(1), iotest::error_re(c.message));
    }
}

TEST(IoMembers, AlignmentFromPhenotypesToPredictions) {
    kvtest::TempDir dir;
    // "NA" is a missing id, so its record is dropped; z has no pedigree line.
    iotest::fixture(dir, "p.txt", "id y\nc 1\nNA 2\na 3\nz 4\n");
    iotest::fixture(dir, "ped.txt", "id s d\nc a b\na 0 0\n");
    kavrin<double> k(parameter{});
    k.read_phen(dir.file("p.txt"));
    k.read_ped(dir.file("ped.txt"));
    EXPECT_EQ(k.phen_ids, (std::vector<std::string>{"c", "a", "z"}));
    EXPECT_EQ(k.ped.ids, (std::vector<std::string>{"b", "a", "c"}));  // b has no line: added at c
    // ind_merge flags c and a, which the pedigree holds, and leaves z false.
    k.ind_merge();
    EXPECT_EQ(k.phen_shared, (std::vector<bool>{true, true, false}));
    k.model_ids = {"c", "a"};  // what the model construction would keep
    ::testing::internal::CaptureStderr();
    // ind_union puts the model ids first, adds the pooled pedigree id b that the model lacks, and
    // empties ind_pool.
    k.ind_union();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(k.pred_ids, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_TRUE(k.ind_pool.empty());
    EXPECT_NE(err.find("Total 3 individuals will be predicted."), std::string::npos);
}

TEST(IoMembers, BreedingValuesGiveThePredictedIndividuals) {
    kvtest::TempDir dir;
    kavrin<float> k(parameter{});
    k.pred_ids = {"stale"};
    arma::Mat<float> m;
    // read_gebv replaces pred_ids with the ids of the gebv rows, dropping "stale".
    k.read_gebv(iotest::fixture(dir, "g.txt", "id a\nq 1\nr 2\n"), m);
    EXPECT_EQ(k.pred_ids, (std::vector<std::string>{"q", "r"}));
    // get_id takes read_id_file's arguments: no header, one column, first column.
    EXPECT_EQ(k.get_id(iotest::fixture(dir, "k.txt", "q\n"), false, 1, 1), std::vector<std::string>{"q"});
}

}  // namespace
