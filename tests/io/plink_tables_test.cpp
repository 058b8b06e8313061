/*
 * Checks the PLINK table readers and the .bed backend. read_fam_file and read_bim_file split lines
 * on runs of blanks, tabs or commas and fill a Fam or Map with the fields of the kept lines. They
 * also set a per-line mask from the keep/remove or extract/exclude lists, and read_bim_file
 * attaches SNP weights to the kept markers. BfileBackend::set_backend checks that the .bed, .fam
 * and .bim of a prefix exist and that the .bed has the three magic bytes and exactly the size the
 * counts need, then maps it. Every malformed input ends with exit code 1 and one error record.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "genotype/bfile_backend.h"
#include "io/plink_tables.h"
#include "io_test_util.h"

namespace {

using Ids = std::vector<std::string>;
using Flags = std::vector<bool>;

TEST(FamTable, SplitsOnRunsAndSelectsSamples) {
    struct Case {
        const char* name;
        std::string content;
        Ids keep, remove;
        Flags mask;
        Ids fid, iid, father, mother, sex;
    };
    // Runs of blanks and tabs act as one separator here, unlike the phenotype and pedigree
    // readers, where two blanks make an empty field.
    const std::string fam = "f1 a 0 0 1 -9\nf1  b   a  0  2  -9\nf2\tc\t0\t0\t0\t1\n";
    // The mask has one entry per file line, while the field vectors hold only the kept samples, in
    // file order whatever the keep list's order; "zz" matches nothing. A sample in both lists is
    // kept. A line with only five fields is accepted, and blank lines at the end are skipped.
    const std::vector<Case> cases = {
        {"all kept", fam, {}, {}, {1, 1, 1}, {"f1", "f1", "f2"}, {"a", "b", "c"}, {"0", "a", "0"}, {"0", "0", "0"},
         {"1", "2", "0"}},
        {"keep list", fam, {"c", "a", "zz"}, {}, {1, 0, 1}, {"f1", "f2"}, {"a", "c"}, {"0", "0"}, {"0", "0"}, {"1", "0"}},
        {"keep wins over remove", fam, {"b"}, {"b"}, {0, 1, 0}, {"f1"}, {"b"}, {"a"}, {"0"}, {"2"}},
        {"remove list", fam, {}, {"b"}, {1, 0, 1}, {"f1", "f2"}, {"a", "c"}, {"0", "0"}, {"0", "0"}, {"1", "0"}},
        {"CRLF, commas, leading blanks, trailing blank lines", " f,a,0,0,1,-9\r\nf,b,0,0,2\r\n\r\n  \n", {}, {},
         {1, 1}, {"f", "f"}, {"a", "b"}, {"0", "0"}, {"0", "0"}, {"1", "2"}},
        {"repeated kept sample", "f a 0 0 1 1\nf a 0 0 1 1\n", {"a"}, {}, {1, 1}, {"f", "f"}, {"a", "a"}, {"0", "0"},
         {"0", "0"}, {"1", "1"}},
        {"empty file", "", {}, {}, {}, {}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        Fam f;
        // A stale entry checks that the reader replaces the Fam fields rather than appending to
        // them.
        f.iid = {"stale"};
        read_fam_file(iotest::fixture(dir, "x.fam", c.content), c.keep, c.remove, f);
        EXPECT_EQ(f.mask, c.mask);
        EXPECT_EQ(f.fid, c.fid);
        EXPECT_EQ(f.iid, c.iid);
        EXPECT_EQ(f.father, c.father);
        EXPECT_EQ(f.mother, c.mother);
        EXPECT_EQ(f.sex, c.sex);
    }
}

TEST(BimTable, SelectsMarkersAndAttachesWeights) {
    const std::string bim = "1 s1 0 100 A C\n1  s2  0.5  200  G  T\n2\ts3\t0\t300\tA\tG\n";
    // Each entry holds the additive and the dominance weight; "other" names no marker and is
    // ignored.
    const SnpWeights w = {{"s1", {0.5f, 1.5f}}, {"s3", {2.0f, 3.0f}}, {"other", {9.0f, 9.0f}}};
    struct Case {
        const char* name;
        std::string content;
        Ids extract, exclude;
        SnpWeights weights;
        bool add, dom;
        Flags mask;
        Ids id, chr, bp, a1, a2;
        std::vector<float> add_w, dom_w;
    };
    // add and dom choose which weights are attached, so with dom only add_weight stays empty. s2
    // has no weight, but it is excluded, so it needs none.
    const std::vector<Case> cases = {
        {"all kept", bim, {}, {}, {}, true, false, {1, 1, 1}, {"s1", "s2", "s3"}, {"1", "1", "2"},
         {"100", "200", "300"}, {"A", "G", "A"}, {"C", "T", "G"}, {}, {}},
        {"extract wins over exclude", bim, {"s3"}, {"s3"}, {}, true, false, {0, 0, 1}, {"s3"}, {"2"}, {"300"}, {"A"},
         {"G"}, {}, {}},
        {"exclude", bim, {}, {"s2"}, {}, true, false, {1, 0, 1}, {"s1", "s3"}, {"1", "2"}, {"100", "300"},
         {"A", "A"}, {"C", "G"}, {}, {}},
        // s2 has no weight but is not kept: no error.
        {"additive and dominance weights", bim, {}, {"s2"}, w, true, true, {1, 0, 1}, {"s1", "s3"}, {"1", "2"},
         {"100", "300"}, {"A", "A"}, {"C", "G"}, {0.5f, 2.0f}, {1.5f, 3.0f}},
        {"dominance weights only", bim, {"s1"}, {}, w, false, true, {1, 0, 0}, {"s1"}, {"1"}, {"100"}, {"A"}, {"C"},
         {}, {1.5f}},
        {"CRLF and a trailing blank line", "1 s1 0 100 A C\r\n1 s2 0 200 G T\r\n\r\n", {}, {}, {}, true, false,
         {1, 1}, {"s1", "s2"}, {"1", "1"}, {"100", "200"}, {"A", "G"}, {"C", "T"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        Map m;
        m.freq_a1 = arma::Row<float>{0.25f};  // left alone by the reader
        // A preset additive weight checks that the reader clears add_weight when it attaches none.
        m.add_weight = {7.0f};
        read_bim_file(iotest::fixture(dir, "x.bim", c.content), c.extract, c.exclude, c.weights, c.add, c.dom, m);
        EXPECT_EQ(m.mask, c.mask);
        EXPECT_EQ(m.id, c.id);
        EXPECT_EQ(m.chr, c.chr);
        EXPECT_EQ(m.bp, c.bp);
        EXPECT_EQ(m.a1, c.a1);
        EXPECT_EQ(m.a2, c.a2);
        EXPECT_EQ(m.add_weight, c.add_w);
        EXPECT_EQ(m.dom_weight, c.dom_w);
        ASSERT_EQ(m.freq_a1.n_elem, 1u);
        EXPECT_EQ(m.freq_a1[0], 0.25f);
    }
}

TEST(PlinkTables, MalformedTablesEndWithOneErrorRecord) {
    struct Case {
        const char* name;
        bool bim;
        const char* content;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing .fam", false, nullptr, "can not open the file [@] to read."},
        {".fam line with four fields", false, "f a 0 0 1 1\nf b 0 0\n",
         "line 2 does not have at least 5 elements in file [@]."},
        {".fam blank line among samples", false, "f a 0 0 1 1\n\t\nf b 0 0 1 1\n",
         "line 2 does not have at least 5 elements in file [@]."},
        {".fam CRLF short line", false, "f a 0 0\r\n", "line 1 does not have at least 5 elements in file [@]."},
        {"missing .bim", true, nullptr, "can not open the file [@]."},
        {"empty .bim", true, "", "bad 'bim' format [@]."},
        {".bim first line with 7 fields", true, "1 s1 0 1 A C x\n", "bad 'bim' format [@]."},
        {".bim first line blank", true, "\n1 s1 0 1 A C\n", "bad 'bim' format [@]."},
        {".bim later line with 5 fields", true, "1 s1 0 1 A C\n1 s2 0 2 A\n",
         "line 2 does not have 6 elements in file [@]."},
        {".bim later line with 7 fields", true, "1 s1 0 1 A C\n1 s2 0 2 A C\n1 s3 0 3 A C x\n",
         "line 3 does not have 6 elements in file [@]."},
        {".bim blank line among markers", true, "1 s1 0 1 A C\n\n1 s2 0 2 A C\n",
         "line 2 does not have 6 elements in file [@]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string name = c.bim ? "x.bim" : "x.fam";
        // For a missing table the path is built but nothing is written there.
        const std::string path = c.content ? iotest::fixture(dir, name, c.content) : dir.file(name);
        const std::string re = iotest::error_re(iotest::with_path(c.message, path));
        if (c.bim) {
            Map m;
            EXPECT_EXIT(read_bim_file(path, {}, {}, {}, true, false, m), ::testing::ExitedWithCode(1), re);
        } else {
            Fam f;
            EXPECT_EXIT(read_fam_file(path, {}, {}, f), ::testing::ExitedWithCode(1), re);
        }
    }
}

TEST(PlinkTables, KeptMarkerWithoutWeightEndsTheRun) {
    kvtest::TempDir dir;
    const std::string path = iotest::fixture(dir, "x.bim", "1 s1 0 1 A C\n1 s2 0 2 A C\n");
    Map m;
    // s2 is kept and additive weights are on, but the weight table has only s1.
    EXPECT_EXIT(read_bim_file(path, {}, {}, {{"s1", {1.0f, 0.0f}}}, true, false, m), ::testing::ExitedWithCode(1),
                iotest::error_re("marker 's2' can not be found in weight file."));
}

// A .bed of `n` samples and `m` markers: magic bytes, then each marker
// record filled with its own index.
std::string bed_bytes(std::uint64_t n, std::uint64_t m) {
    // Marker j's record is ceil(n/4) bytes of value j, so a byte read at any offset shows which
    // record it came from; n = 5 and m = 2 give 3 + 2 × 2 = 7 bytes.
    std::string b = {'\x6C', '\x1B', '\x01'};
    for (std::uint64_t j = 0; j < m; ++j) b += std::string((n + 3) / 4, static_cast<char>(j));
    return b;
}

void write_fileset(const kvtest::TempDir& dir, const std::string& bed) {
    // Five samples need two bytes per marker, with one sample in each record's last byte.
    iotest::fixture(dir, "g.fam", "f a 0 0 1 1\nf b 0 0 1 1\nf c 0 0 1 1\nf d 0 0 1 1\nf e 0 0 1 1\n");
    iotest::fixture(dir, "g.bim", "1 s1 0 1 A C\n1 s2 0 2 A C\n");
    iotest::fixture(dir, "g.bed", bed);
}

TEST(GenotypeBackend, AttachesAWellFormedFileset) {
    kvtest::TempDir dir;
    write_fileset(dir, bed_bytes(5, 2));
    BfileBackend b;
    EXPECT_TRUE(b.empty());
    b.set_backend(dir.file("g"), 5, 2);
    EXPECT_EQ(b.n_sample, 5u);
    EXPECT_EQ(b.n_marker, 2u);
    // bytes_per_marker is ceil(5/4) = 2, and tail_samples is 5 - 4 = 1, the samples in the last
    // byte. bed_size 7 counts the whole file, magic bytes included.
    EXPECT_EQ(b.bytes_per_marker, 2u);
    EXPECT_EQ(b.tail_samples, 1u);
    EXPECT_EQ(b.bed_size, 7u);
    ASSERT_NE(b.bed_data, nullptr);
    EXPECT_EQ(b.bed_data[0], 0x6C);
    EXPECT_EQ(b.bed_data[3 + 2], 1);  // first byte of the second marker record
    // A second attachment replaces the first mapping.
    b.set_backend(dir.file("g"), 5, 2);
    // Offset 6 is the last byte of the second record, so its value 1 shows that the new mapping
    // covers the whole file.
    EXPECT_EQ(b.bed_data[6], 1);
}

TEST(GenotypeBackend, MalformedBedEndsWithOneErrorRecord) {
    struct Case {
        const char* name;
        std::string bed;
        std::string message;
    };
    const std::string good = bed_bytes(5, 2);
    // The size must equal 3 + 2 × 2 = 7 exactly, so both a missing byte and one extra byte are
    // rejected. "wrong magic" alters only the third byte, and a two-byte file is reported as
    // failing the magic check rather than the size check.
    const std::vector<Case> cases = {
        {"empty", "", "the file [@] is empty."},
        {"wrong magic", std::string("\x6C\x1B\x00", 3) + good.substr(3),
         "the file [@] is not a SNP-major PLINK binary genotype file: its first three bytes are not 0x6C 0x1B 0x01."},
        {"shorter than its magic", "\x6C\x1B",
         "the file [@] is not a SNP-major PLINK binary genotype file: its first three bytes are not 0x6C 0x1B 0x01."},
        {"truncated", good.substr(0, 6),
         "the size of the file [@] is 6 bytes, but 5 samples and 2 markers need 7 bytes."},
        {"one byte too many", good + "x",
         "the size of the file [@] is 8 bytes, but 5 samples and 2 markers need 7 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        write_fileset(dir, c.bed);
        BfileBackend b;
        EXPECT_EXIT(b.set_backend(dir.file("g"), 5, 2), ::testing::ExitedWithCode(1),
                    iotest::error_re(iotest::with_path(c.message, dir.file("g.bed"))));
    }
}

TEST(GenotypeBackend, MissingFileOfTheFilesetIsNamed) {
    // Each pass deletes one of the three files. set_backend checks the .fam and .bim as well as
    // the .bed, and names the missing one with no final period.
    for (const std::string suffix : {".bed", ".fam", ".bim"}) {
        SCOPED_TRACE(suffix);
        kvtest::TempDir dir;
        write_fileset(dir, bed_bytes(5, 2));
        boost::filesystem::remove(dir.file("g" + suffix));
        BfileBackend b;
        EXPECT_EXIT(b.set_backend(dir.file("g"), 5, 2), ::testing::ExitedWithCode(1),
                    iotest::error_re("Could not find: " + dir.file("g" + suffix)));
    }
}

TEST(GenotypeBackend, DirectoryInPlaceOfTheBed) {
    kvtest::TempDir dir;
    // An empty .bed is written so that write_fileset can be reused. It is then replaced by a
    // directory of the same name, which must be reported as not a regular file rather than as
    // empty.
    write_fileset(dir, "");
    boost::filesystem::remove(dir.file("g.bed"));
    boost::filesystem::create_directory(dir.file("g.bed"));
    BfileBackend b;
    EXPECT_EXIT(b.set_backend(dir.file("g"), 5, 2), ::testing::ExitedWithCode(1),
                iotest::error_re("the file [" + dir.file("g.bed") + "] is not a regular file."));
}

}  // namespace
