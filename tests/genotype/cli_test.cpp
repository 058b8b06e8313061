// The "--freq", "--make-xrm" and "--bf2f90" command lines run end to end on
// small hand-made filesets, and bad genotype input ends with one error record.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <set>
#include <sstream>

#include <armadillo>

#include "geno_fixture.h"

using genofx::Codes;

namespace {

// n individuals, m markers; marker 3 is monomorphic.
struct CliFixture {
    // Each fixture has its own temporary directory holding fileset g. Commands run there, so plain
    // names like "g" and "o" resolve inside it.
    kvtest::TempDir dir;
    std::size_t n = 9, m = 30;
    Codes codes;
    std::vector<std::string> ids;
    CliFixture() {
        codes = genofx::random_codes(n, m, 77);
        // Codes are indexed marker first, so marker 3 gets code 0 for all individuals.
        codes[3].assign(n, 0);
        ids = genofx::sample_ids(n);
        genofx::write_fileset(dir.file("g"), codes, ids);
    }
    kvtest::RunResult run(std::vector<std::string> args) const { return kvtest::run_kavrin(args, dir.path()); }
};

// K is taken as square: its row count gives both dimensions.
arma::Mat<double> to_arma(const std::vector<std::vector<double>>& K) {
    arma::Mat<double> M(K.size(), K.size());
    for (std::size_t a = 0; a < K.size(); ++a)
        for (std::size_t b = 0; b < K.size(); ++b) M(a, b) = K[a][b];
    return M;
}

// Counts "Error: " prefixes so tests can demand exactly one error record per failed run.
std::size_t error_records(const std::string& err) {
    std::size_t k = 0;
    for (std::size_t pos = err.find("Error: "); pos != std::string::npos; pos = err.find("Error: ", pos + 1)) ++k;
    return k;
}

}  // namespace

TEST(GenotypeCommands, FreqWritesTheKeptMarkersOfTheKeptIndividuals) {
    CliFixture f;
    kvtest::write_file(f.dir.file("keep.txt"), "ind2\nind3\nind5\nind6\nind9\n");
    kvtest::write_file(f.dir.file("extract.txt"), "snp2\nsnp4\nsnp5\nsnp30\n");
    const auto res = f.run({"--freq", "--bfile", "g", "--keep", "keep.txt", "--extract", "extract.txt", "--step", "2",
                            "--out", "o"});
    ASSERT_EQ(res.status, 0) << res.err;
    std::vector<bool> keep(f.n, false);
    // ind2, ind3, ind5, ind6 and ind9 sit at zero-based positions 1, 2, 4, 5 and 8.
    for (std::size_t s : {1, 2, 4, 5, 8}) keep[s] = true;
    std::istringstream text(kvtest::read_file(f.dir.file("o.freq")));
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line, "SNP\ta1\ta2\tfreq_a1");
    // Only snp2, snp4, snp5 and snp30 appear, in marker order. Each frequency of a1 is taken over
    // the kept individuals and checked within 1e-5.
    for (std::size_t j : {1, 3, 4, 29}) {
        ASSERT_TRUE(std::getline(text, line));
        std::istringstream fields(line);
        std::string id, a1, a2;
        double p;
        fields >> id >> a1 >> a2 >> p;
        EXPECT_EQ(id, "snp" + std::to_string(j + 1));
        EXPECT_EQ(a1 + a2, "AG");
        EXPECT_NEAR(p, genofx::freq_a1(f.codes[j], keep), 1e-5);
    }
    // No line may follow the fourth marker.
    EXPECT_FALSE(std::getline(text, line));
    EXPECT_NE(res.err.find("Minor Allele Frequency of 4 SNPs have been saved in file [o.freq]."), std::string::npos);
}

TEST(GenotypeCommands, MakeXrmWritesGenomicMatrices) {
    CliFixture f;
    const std::vector<bool> all_s(f.n, true), all_m(f.m, true);
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> written, absent;
    };
    const std::vector<Case> cases = {
        {{}, {"GA"}, {"GD"}},
        {{"--add"}, {"GA"}, {"GD"}},
        {{"--dom"}, {"GD"}, {"GA"}},
        {{"--add", "--dom", "--step", "4"}, {"GA", "GD"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--make-xrm", "--bfile", "g", "--out", "o"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        // Old outputs are deleted first so the absent checks cannot pass on files left by an
        // earlier case.
        for (const char* name : {"GA", "GD"}) std::remove(f.dir.file(std::string("o.") + name + ".bin").c_str());
        const auto res = f.run(args);
        ASSERT_EQ(res.status, 0) << res.err;
        for (const auto& name : c.written) {
            std::vector<std::string> ids;
            const arma::mat K = genofx::read_dense(f.dir.file("o." + name), ids);
            EXPECT_EQ(ids, f.ids);
            const arma::Mat<double> E = to_arma(genofx::dense_grm(f.codes, all_s, all_m, name == "GD"));
            // Each written matrix keeps the fixture's id order and matches the reference built
            // from all individuals and markers within 1e-5.
            EXPECT_LT(arma::abs(arma::conv_to<arma::Mat<double>>::from(K) - E).max(), 1e-5) << name;
            EXPECT_NE(res.err.find("Writing " + name + " matrix into file ..."), std::string::npos);
        }
        for (const auto& name : c.absent) EXPECT_FALSE(kvtest::file_exists(f.dir.file("o." + name + ".bin")));
    }
}

TEST(GenotypeCommands, SnpWeightsScaleTheMarkers) {
    CliFixture f;
    std::string text = "SNP\tw\n";
    std::vector<double> w;
    for (std::size_t j = 0; j < f.m; ++j) {
        // Weights cycle 0.5, 1.5, 2.5, 3.5 with the marker index, so snp1 gets 0.5 and snp6 gets
        // 1.5.
        w.push_back(0.5 + static_cast<double>(j % 4));
        text += "snp" + std::to_string(j + 1) + "\t" + std::to_string(w.back()) + "\n";
    }
    kvtest::write_file(f.dir.file("w.txt"), text);
    const auto res = f.run({"--make-xrm", "--bfile", "g", "--snp-weight", "w.txt", "--out", "o"});
    ASSERT_EQ(res.status, 0) << res.err;
    std::vector<std::string> ids;
    const arma::mat K = genofx::read_dense(f.dir.file("o.GA"), ids);
    const arma::Mat<double> E =
        to_arma(genofx::dense_grm(f.codes, std::vector<bool>(f.n, true), std::vector<bool>(f.m, true), false, w));
    EXPECT_LT(arma::abs(arma::conv_to<arma::Mat<double>>::from(K) - E).max(), 1e-5);

    std::string zeros = "SNP\tw\n";
    for (std::size_t j = 0; j < f.m; ++j) zeros += "snp" + std::to_string(j + 1) + "\t0\n";
    kvtest::write_file(f.dir.file("zero.txt"), zeros);
    // All-zero weights have mean 0, so the run ends with status 1, one error record and no GA
    // file.
    const auto bad = f.run({"--make-xrm", "--bfile", "g", "--snp-weight", "zero.txt", "--out", "z"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(error_records(bad.err), 1u) << bad.err;
    EXPECT_NE(bad.err.find("mean of the SNP weights is 0"), std::string::npos) << bad.err;
    EXPECT_FALSE(kvtest::file_exists(f.dir.file("z.GA.bin")));
}

TEST(GenotypeCommands, InversesNeedAnInvertibleMatrix) {
    CliFixture f;
    const std::vector<bool> all_s(f.n, true), all_m(f.m, true);
    // The ridge given on the command line is added to the reference diagonal, so inv times (K +
    // 0.05 I) must be the identity within 1e-3.
    const float ridge = 0.05f;
    for (const std::string kind : {"A", "D"}) {
        const std::string lower = kind == "A" ? "add" : "dom";
        const auto res = f.run({"--make-xrm", "--bfile", "g", "--" + lower + "-inv", "--ridge-value", "0.05",
                                "--out", "o"});
        ASSERT_EQ(res.status, 0) << res.err;
        std::vector<std::string> ids;
        const arma::mat inv = genofx::read_dense(f.dir.file("o.G" + kind + "inv"), ids);
        EXPECT_EQ(ids, f.ids);
        // Only the inverse was asked for.
        EXPECT_FALSE(kvtest::file_exists(f.dir.file("o.G" + kind + ".bin")));
        arma::Mat<double> K = to_arma(genofx::dense_grm(f.codes, all_s, all_m, kind == "D"));
        K.diag() += ridge;
        const arma::Mat<double> I = arma::conv_to<arma::Mat<double>>::from(inv) * K;
        EXPECT_LT(arma::abs(I - arma::eye(f.n, f.n)).max(), 1e-3) << kind;
    }
    // The centred additive matrix is singular: without a ridge no inverse is written.
    const auto res = f.run({"--make-xrm", "--bfile", "g", "--add", "--add-inv", "--out", "s"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(error_records(res.err), 1u) << res.err;
    EXPECT_NE(res.err.find("matrix is not invertible, try to specify flag '--ridge-value'"), std::string::npos)
        << res.err;
    EXPECT_TRUE(kvtest::file_exists(f.dir.file("s.GA.bin")));
    EXPECT_FALSE(kvtest::file_exists(f.dir.file("s.GAinv.bin")));
}

TEST(GenotypeCommands, Bf2f90WritesTheAskedCodings) {
    CliFixture f;
    // ind1 and ind4 are positions 0 and 3, which the expected text skips.
    kvtest::write_file(f.dir.file("remove.txt"), "ind1\nind4\n");
    struct Case {
        std::vector<std::string> flags;
        bool add, dom;
    };
    // Without --add or --dom only the additive file appears. --dom alone gives only the dominance
    // file.
    for (const Case& c : std::vector<Case>{{{}, true, false}, {{"--dom"}, false, true}, {{"--add", "--dom"}, true, true}}) {
        std::remove(f.dir.file("o.geno.A.txt").c_str());
        std::remove(f.dir.file("o.geno.D.txt").c_str());
        std::vector<std::string> args = {"--bf2f90", "--bfile", "g", "--remove", "remove.txt", "--step", "7",
                                         "--out", "o"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto res = f.run(args);
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(kvtest::file_exists(f.dir.file("o.geno.A.txt")), c.add);
        EXPECT_EQ(kvtest::file_exists(f.dir.file("o.geno.D.txt")), c.dom);
        for (bool dom : {false, true}) {
            if (dom ? !c.dom : !c.add) continue;
            std::string want;
            for (std::size_t s = 0; s < f.n; ++s) {
                if (s == 0 || s == 3) continue;
                // The fixture ids share one length, so padding to the longest plus one leaves a
                // single blank.
                want += f.ids[s] + " ";
                for (std::size_t j = 0; j < f.m; ++j)
                    want += std::to_string(
                        static_cast<int>(dom ? genofx::dom_value(f.codes[j][s]) : genofx::add_value(f.codes[j][s])));
                want += "\n";
            }
            EXPECT_EQ(kvtest::read_file(f.dir.file(dom ? "o.geno.D.txt" : "o.geno.A.txt")), want);
        }
    }
}

TEST(GenotypeCommands, BadGenotypeInputEndsWithOneErrorRecord) {
    CliFixture f;
    const std::string bed = kvtest::read_file(f.dir.file("g.bed"));
    const std::string fam = kvtest::read_file(f.dir.file("g.fam"));
    const std::string bim = kvtest::read_file(f.dir.file("g.bim"));
    std::string sample_major = bed;
    // Byte 2 of a PLINK .bed is its mode byte. A 0 there marks individual-major order rather than
    // SNP-major.
    sample_major[2] = '\x00';
    struct Case {
        const char* what;
        std::string bed, fam, bim;
        std::vector<std::string> extra;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"truncated .bed", bed.substr(0, bed.size() - 1), fam, bim, {}, "bed"},
        {"header only", bed.substr(0, 3), fam, bim, {}, "bed"},
        {"sample-major .bed", sample_major, fam, bim, {}, "SNP-major"},
        {"empty .bed", "", fam, bim, {}, "empty"},
        {"bad magic", "xyz" + bed.substr(3), fam, bim, {}, "bed"},
        // Nine individuals fill three bytes per marker; thirteen need four.
        {".fam with four more lines", bed, fam + "f x1 0 0 0 -9\nf x2 0 0 0 -9\nf x3 0 0 0 -9\nf x4 0 0 0 -9\n", bim, {},
         "bed"},
        {".fam with eight lines less", bed, fam.substr(0, fam.find('\n') + 1), bim, {}, "bed"},
        {".bim with one line less", bed, fam, bim.substr(0, bim.rfind('\n', bim.size() - 2) + 1), {}, "bed"},
        {"keep list matching nobody", bed, fam, bim, {"--keep", "nobody.txt"}, "no effective samples left"},
        {"extract list matching nothing", bed, fam, bim, {"--extract", "nobody.txt"}, "no effective markers left"},
        {"step below 1", bed, fam, bim, {"--step", "0"}, "'--step' should be at least 1"},
    };
    // One list naming no known individual or marker serves as both the keep and the extract file.
    kvtest::write_file(f.dir.file("nobody.txt"), "ghost\n");
    for (const auto& c : cases) {
        kvtest::write_file(f.dir.file("b.bed"), c.bed);
        kvtest::write_file(f.dir.file("b.fam"), c.fam);
        kvtest::write_file(f.dir.file("b.bim"), c.bim);
        for (const std::string func : {"--freq", "--make-xrm", "--bf2f90"}) {
            std::vector<std::string> args = {func, "--bfile", "b", "--out", "bad"};
            args.insert(args.end(), c.extra.begin(), c.extra.end());
            const auto res = f.run(args);
            // Each bad input must end all three commands with a normal exit, not a signal. The
            // exit must have status 1 and exactly one error record holding the expected message.
            EXPECT_EQ(res.signal, 0) << c.what << " " << func;
            EXPECT_EQ(res.status, 1) << c.what << " " << func << "\n" << res.err;
            EXPECT_EQ(error_records(res.err), 1u) << c.what << " " << func << "\n" << res.err;
            EXPECT_NE(res.err.find(c.message), std::string::npos) << c.what << " " << func << "\n" << res.err;
        }
    }
    // A missing --bfile is reported as its own error.
    const auto res = f.run({"--bf2f90", "--out", "x"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("'--bfile' should be specified for the genotype."), std::string::npos) << res.err;
}

TEST(GenotypeCommands, MakeXrmWritesIndexMatricesOfRandomEffects) {
    kvtest::TempDir dir;
    // d misses its herd and is dropped; b misses only y, which is no "--rand" column.
    kvtest::write_file(dir.file("ph.txt"), "id y herd pen\na 1 h1 p1\nb NA h2 p1\nc 2 h1 p2\nd 3 NA p2\ne 4 h2 p1\n");
    // Herd and pen levels of the kept a, b, c and e, in that order, which index rows 0 to 3.
    const std::vector<std::string> levels_herd = {"h1", "h2", "h1", "h2"};
    const std::vector<std::string> levels_pen = {"p1", "p1", "p2", "p1"};
    struct Case {
        std::string rand;
        std::vector<std::string> names;
    };
    // Columns count from 1, so 3 and 4 are herd and pen. A comma gives one matrix per column; a
    // colon gives one matrix for their combination, named herd:pen.
    for (const Case& c : std::vector<Case>{{"3,4", {"herd", "pen"}}, {"3:4", {"herd:pen"}}}) {
        const auto res = kvtest::run_kavrin({"--make-xrm", "--pheno", "ph.txt", "--rand", c.rand, "--out", "o"},
                                            dir.path());
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_NE(res.err.find("4 shared individuals without missings will be used for analysis."), std::string::npos);
        for (const auto& name : c.names) {
            EXPECT_EQ(kvtest::read_file(dir.file("o." + name + ".sparse.id")), "a\nb\nc\ne\n");
            const std::string bytes = kvtest::read_file(dir.file("o." + name + ".sparse.bin"));
            // Each record is 12 bytes: an int32 row, an int32 column and a float value, read in
            // the machine's byte order.
            ASSERT_EQ(bytes.size() % 12, 0u);
            std::set<std::pair<int, int>> got;
            for (std::size_t k = 0; k < bytes.size(); k += 12) {
                std::int32_t i, j;
                float v;
                std::memcpy(&i, bytes.data() + k, 4);
                std::memcpy(&j, bytes.data() + k + 4, 4);
                std::memcpy(&v, bytes.data() + k + 8, 4);
                EXPECT_EQ(v, 1.0f);
                got.insert({i, j});
            }
            std::set<std::pair<int, int>> want;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j <= i; ++j) {
                    const bool herd = levels_herd[i] == levels_herd[j], pen = levels_pen[i] == levels_pen[j];
                    if (name == "herd" ? herd : name == "pen" ? pen : herd && pen) want.insert({i, j});
                }
            EXPECT_EQ(got, want) << name;
        }
    }
}
