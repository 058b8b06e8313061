// "--mating": a one-marker case worked by hand, many markers against a
// brute-force sum over the Mendelian table, the order of the pairs, the
// thread count, and bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "snp/mating_math.h"
#include "snp_fixture.h"

using snpfx::Codes;

namespace {

// Offspring with 0, 1, 2 copies of a1 from a dam and a sire with d and s copies.
const double kMendel[9][3] = {{1, 0, 0},       {0.5, 0.5, 0}, {0, 1, 0},      {0.5, 0.5, 0}, {0.25, 0.5, 0.25},
                              {0, 0.5, 0.5},   {0, 1, 0},     {0, 0.5, 0.5},  {0, 0, 1}};

// Copies of a1 of a two-bit code; a missing genotype counts as a heterozygote.
int copies(int code) { return code == 0 ? 2 : (code == 3 ? 0 : 1); }

// One output line: sire id, dam id and the expected progeny value g.
struct Pair {
    std::string sire, dam;
    double g;
};

// The first line goes to header; each later line is split on white space, so the tab-separated
// output parses.
std::vector<Pair> read_mating(const std::string& file, std::string& header) {
    std::istringstream in(kvtest::read_file(file));
    std::getline(in, header);
    std::vector<Pair> pairs;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Pair p;
        fields >> p.sire >> p.dam >> p.g;
        pairs.push_back(p);
    }
    return pairs;
}

// x as the SNP-effect file carries it: six significant digits.
double six(double x) {
    // Round-trips x through the same %.6g format that score_text writes.
    char cell[32];
    std::snprintf(cell, sizeof cell, "%.6g", x);
    return std::strtod(cell, nullptr);
}

// p is the frequency of a1, a the additive and d the dominance effect of a1.
struct Effect {
    std::string id, a1, a2;
    double p, a, d;
};

// The SNP-effect file with the columns of the kinds asked for.
std::string score_text(const std::vector<Effect>& effects, bool add, bool dom) {
    // add and dom choose which effect columns follow freq_a1; the file is space-separated with six
    // significant digits per number.
    std::string text = std::string("id a1 a2 freq_a1") + (add ? " add_a1" : "") + (dom ? " dom_a1" : "") + "\n";
    char cell[64];
    for (const auto& e : effects) {
        text += e.id + " " + e.a1 + " " + e.a2;
        std::snprintf(cell, sizeof cell, " %.6g", e.p);
        text += cell;
        if (add) std::snprintf(cell, sizeof cell, " %.6g", e.a), text += cell;
        if (dom) std::snprintf(cell, sizeof cell, " %.6g", e.d), text += cell;
        text += "\n";
    }
    return text;
}

// The expected value of the progeny of two genotypes summed over the markers
// the effects list (by marker index), from the Mendelian table.
double brute_force(const Codes& codes, std::size_t sire, std::size_t dam,
                   const std::vector<std::pair<std::size_t, Effect>>& shared, bool add, bool dom) {
    // For each shared marker, sums P(k | dam, sire) · v(k) over k = 0, 1, 2 offspring copies,
    // where v is the centred genetic value.
    double g = 0.0;
    for (const auto& se : shared) {
        const Effect& e = se.second;
        // The effect file is read back in single precision.
        const double p = static_cast<float>(six(e.p)), a = static_cast<float>(six(e.a)), d = static_cast<float>(six(e.d));
        // The kMendel row is 3 · dam copies + sire copies; e.g. a dam and sire with one copy each
        // give row 4, {0.25, 0.5, 0.25}.
        const int c = 3 * copies(codes[se.first][dam]) + copies(codes[se.first][sire]);
        for (int k = 0; k < 3; ++k) {
            double v = 0.0;
            // Additive value centred by 2p: with p = 0.3 and a = 0.2, two copies give (2 - 0.6) ·
            // 0.2 = 0.28.
            if (add) v += (k - 2 * p) * a;
            // Dominance value: 1 for a heterozygote minus 2p(1 - p); with p = 0.3 the heterozygote
            // gets (1 - 0.42) d.
            if (dom) v += ((k == 1 ? 1.0 : 0.0) - 2 * p * (1 - p)) * d;
            g += kMendel[c][k] * v;
        }
    }
    return g;
}

// A temporary directory per test; run executes the program inside it.
struct MatingRun {
    kvtest::TempDir dir;
    kvtest::RunResult run(const std::vector<std::string>& args) const { return kvtest::run_kavrin(args, dir.path()); }
};

}  // namespace

TEST(Mating, OneMarkerWorkedByHand) {
    // p = 0.3, a = 0.2, d = 0.1. Offspring values: additive (k - 0.6) 0.2,
    // dominance (h_k - 0.42) 0.1: 0 copies -0.162, 1 copy 0.138, 2 copies 0.238.
    // hom x hom: 0.238 (2,2), 0.138 (2,0), -0.162 (0,0); het x het:
    // 0.25 (-0.162) + 0.5 (0.138) + 0.25 (0.238) = 0.088; hom x het:
    // 0.188 (2,1), -0.012 (0,1).
    MatingRun f;
    // .fam order: S2 D1 S1 D2 S0 D0 Dm (the digit = copies of a1, m = missing).
    const std::vector<std::string> ids = {"S2", "D1", "S1", "D2", "S0", "D0", "Dm"};
    // Through copies(): code 0 is 2 copies, 2 is one, 3 is none, and 1 (missing) counts as one, so
    // Dm behaves as D1 in every expected row.
    const std::vector<int> two_bit = {0, 2, 2, 0, 3, 3, 1};
    genofx::write_fileset(f.dir.file("g"), Codes{two_bit}, ids);
    // 1 marks a sire and 2 a dam.
    snpfx::write_fam(f.dir.file("g"), ids, {"1", "2", "1", "2", "1", "2", "2"});
    const std::vector<Effect> effect = {{"snp1", "A", "G", 0.3, 0.2, 0.1}};
    struct Case {
        std::vector<std::string> flags;
        bool add, dom;
        std::vector<double> g;  // sire-major: S2, S1, S0 against D1, D2, D0, Dm
    };
    const std::vector<Case> cases = {
        {{"--add", "--dom"}, true, true,
         {0.188, 0.238, 0.138, 0.188, 0.088, 0.188, -0.012, 0.088, -0.012, 0.138, -0.162, -0.012}},
        // additive only: 0 copies -0.12, 1 copy 0.08, 2 copies 0.28
        {{}, true, false, {0.18, 0.28, 0.08, 0.18, 0.08, 0.18, -0.02, 0.08, -0.02, 0.08, -0.12, -0.02}},
        // dominance only: 0 copies -0.042, 1 copy 0.058, 2 copies -0.042
        {{"--dom"}, false, true,
         {0.008, -0.042, 0.058, 0.008, 0.008, 0.008, 0.008, 0.008, 0.008, 0.058, -0.042, 0.008}},
    };
    // Each case rewrites s.txt with only its own effect columns; without flags the additive column
    // is used.
    for (const auto& c : cases) {
        kvtest::write_file(f.dir.file("s.txt"), score_text(effect, c.add, c.dom));
        std::vector<std::string> args = {"--mating", "--bfile", "g", "--score", "s.txt", "--out", "o"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto res = f.run(args);
        ASSERT_EQ(res.status, 0) << res.err;
        std::string header;
        const std::vector<Pair> pairs = read_mating(f.dir.file("o.mating"), header);
        EXPECT_EQ(header, "sir\tdam\tg");
        ASSERT_EQ(pairs.size(), 12u);
        std::size_t r = 0;
        // Pairs come sire-major, sires and dams each in .fam order.
        for (const char* s : {"S2", "S1", "S0"})
            for (const char* d : {"D1", "D2", "D0", "Dm"}) {
                EXPECT_EQ(pairs[r].sire, s);
                EXPECT_EQ(pairs[r].dam, d);
                EXPECT_NEAR(pairs[r].g, c.g[r], 1e-6) << s << " x " << d;
                ++r;
            }
        EXPECT_TRUE(snpfx::contains(res.err, "3 sirs and 4 dams with shared 1 markers will be used for analysis."));
        EXPECT_TRUE(snpfx::contains(res.err, "Total 12 combinations will be allocated for mating."));
        EXPECT_TRUE(snpfx::contains(res.err, "Mating results are saved in file [o.mating]."));
        // Progress reaches 100% on standard output.
        EXPECT_TRUE(snpfx::contains(res.out, "100%")) << res.out;
    }
    // Every line ends with a line end and has no trailing tab.
    const std::string text = kvtest::read_file(f.dir.file("o.mating"));
    // The file left is from the dominance-only case: tab-separated, numbers in their shortest
    // form.
    const std::string start = "sir\tdam\tg\nS2\tD1\t0.008\nS2\tD2\t-0.042\n";
    EXPECT_EQ(text.substr(0, start.size()), start);
}

TEST(Mating, ManyMarkersAgainstTheMendelianSum) {
    MatingRun f;
    // 37 individuals and 45 markers from seed 23.
    const std::size_t n = 37, m = 45;
    const Codes codes = genofx::random_codes(n, m, 23);
    const std::vector<std::string> ids = genofx::sample_ids(n);
    genofx::write_fileset(f.dir.file("g"), codes, ids);
    std::vector<std::string> sexes;
    // Only an exact "1" or "2" is a known sex; "0", "M" and "01" count as unknown.
    const char* pool[] = {"1", "2", "2", "1", "2", "0", "M", "01", "1", "2"};
    for (std::size_t i = 0; i < n; ++i) sexes.push_back(pool[(i * 7) % 10]);
    snpfx::write_fam(f.dir.file("g"), ids, sexes);
    std::size_t unknown = 0;
    for (const auto& s : sexes) unknown += s != "1" && s != "2";
    // Effects of 30 of the markers in another order, and of markers the
    // genotypes lack; snp7 is deselected by "--exclude".
    std::mt19937 gen(4);
    std::uniform_real_distribution<double> uni(0.05, 0.95);
    std::normal_distribution<double> z;
    std::vector<std::pair<std::size_t, Effect>> shared;
    std::vector<Effect> effects = {{"other1", "A", "G", 0.5, 1.0, 1.0}};
    // Counts j down from 44, skipping j % 3 == 1: 30 markers written in reverse order, of which
    // snp7 (j = 6) is excluded, leaving 29 shared.
    for (std::size_t j = m; j-- > 0;) {
        if (j % 3 == 1) continue;
        Effect e{"snp" + std::to_string(j + 1), "A", "G", uni(gen), z(gen), z(gen)};
        effects.push_back(e);
        if (j != 6) shared.emplace_back(j, e);
    }
    // other1 and other2 are absent from the genotypes and must be ignored.
    effects.push_back({"other2", "C", "T", 0.5, 1.0, 1.0});
    kvtest::write_file(f.dir.file("ex.txt"), "snp7\n");
    // Sires and dams in .fam order, the order the output must follow.
    std::vector<std::size_t> sires, dams;
    for (std::size_t i = 0; i < n; ++i) {
        if (sexes[i] == "1") sires.push_back(i);
        if (sexes[i] == "2") dams.push_back(i);
    }
    struct Case {
        std::vector<std::string> flags;
        bool add, dom;
    };
    for (const Case& c : std::vector<Case>{{{"--add", "--dom"}, true, true}, {{"--add"}, true, false},
                                           {{"--dom"}, false, true}}) {
        kvtest::write_file(f.dir.file("s.txt"), score_text(effects, c.add, c.dom));
        std::string first;
        // --step values 1, 7 and 10000 with 1 or 8 threads.
        const std::vector<std::pair<const char*, const char*>> runs = {
            {"1", "1"}, {"7", "8"}, {"10000", "8"}, {"10000", "1"}};
        for (const auto& run : runs) {
            const char *step = run.first, *threads = run.second;
            std::vector<std::string> args = {"--mating", "--bfile", "g", "--score", "s.txt", "--exclude", "ex.txt",
                                             "--step", step, "--threads", threads, "--out", "o"};
            args.insert(args.end(), c.flags.begin(), c.flags.end());
            const auto res = f.run(args);
            ASSERT_EQ(res.status, 0) << res.err;
            EXPECT_TRUE(snpfx::contains(res.err, std::to_string(unknown) +
                                                     " individuals have unknown sex, which will be deleted in "
                                                     "analysis."));
            EXPECT_TRUE(snpfx::contains(res.err, std::to_string(sires.size()) + " sirs and " +
                                                     std::to_string(dams.size()) + " dams with shared " +
                                                     std::to_string(shared.size()) + " markers"));
            std::string header;
            const std::vector<Pair> pairs = read_mating(f.dir.file("o.mating"), header);
            ASSERT_EQ(pairs.size(), sires.size() * dams.size());
            double scale = 0.0;
            std::vector<double> want;
            for (std::size_t s : sires)
                for (std::size_t d : dams) {
                    want.push_back(brute_force(codes, s, d, shared, c.add, c.dom));
                    scale = std::max(scale, std::fabs(want.back()));
                }
            for (std::size_t r = 0; r < pairs.size(); ++r) {
                EXPECT_EQ(pairs[r].sire, ids[sires[r / dams.size()]]);
                EXPECT_EQ(pairs[r].dam, ids[dams[r % dams.size()]]);
                // The tolerance scales with the largest expected value of the case, since effects
                // are read in single precision.
                EXPECT_NEAR(pairs[r].g, want[r], 1e-5 * scale + 1e-6 * std::fabs(want[r])) << r;
            }
            // The same file whatever the blocks and the threads.
            const std::string text = kvtest::read_file(f.dir.file("o.mating"));
            // first is reset for each effect case, so the comparison is across the four runs of
            // one case.
            if (first.empty()) first = text;
            EXPECT_EQ(text, first) << "--step " << step << " --threads " << threads;
        }
    }
}

TEST(Mating, ThreadsGiveTheSameFile) {
    // Large enough for the pair products to be split among threads.
    MatingRun f;
    // Sexes alternate 1, 2: 150 sires at even and 150 dams at odd indices.
    const std::size_t n = 300, m = 400;
    const Codes codes = genofx::random_codes(n, m, 29);
    const std::vector<std::string> ids = genofx::sample_ids(n);
    genofx::write_fileset(f.dir.file("g"), codes, ids);
    std::vector<std::string> sexes;
    for (std::size_t i = 0; i < n; ++i) sexes.push_back(i % 2 ? "2" : "1");
    snpfx::write_fam(f.dir.file("g"), ids, sexes);
    std::mt19937 gen(6);
    std::uniform_real_distribution<double> uni(0.05, 0.95);
    std::normal_distribution<double> z;
    std::vector<Effect> effects;
    std::vector<std::pair<std::size_t, Effect>> shared;
    for (std::size_t j = 0; j < m; ++j) {
        effects.push_back({"snp" + std::to_string(j + 1), "A", "G", uni(gen), z(gen), z(gen)});
        shared.emplace_back(j, effects.back());
    }
    kvtest::write_file(f.dir.file("s.txt"), score_text(effects, true, true));
    std::string first;
    // Step 150 with 1, 8 and 3 threads must give byte-identical files.
    for (const char* threads : {"1", "8", "3"}) {
        const auto res = f.run({"--mating", "--bfile", "g", "--score", "s.txt", "--add", "--dom", "--step", "150",
                                "--threads", threads, "--out", "o"});
        ASSERT_EQ(res.status, 0) << res.err;
        const std::string text = kvtest::read_file(f.dir.file("o.mating"));
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << "--threads " << threads;
    }
    std::string header;
    const std::vector<Pair> pairs = read_mating(f.dir.file("o.mating"), header);
    ASSERT_EQ(pairs.size(), 150u * 150u);
    // Checks every 97th pair; pair r is sire 2(r / 150) and dam 2(r % 150) + 1, e.g. r = 97 gives
    // individuals 0 and 195.
    for (std::size_t r = 0; r < pairs.size(); r += 97) {
        const std::size_t s = 2 * (r / 150), d = 2 * (r % 150) + 1;
        EXPECT_EQ(pairs[r].sire, ids[s]);
        EXPECT_EQ(pairs[r].dam, ids[d]);
        const double want = brute_force(codes, s, d, shared, true, true);
        EXPECT_NEAR(pairs[r].g, want, 1e-5 * (1.0 + std::fabs(want))) << r;
    }
}

TEST(Mating, PairCountsAndTheirMemory) {
    // 70,000 x 70,000 pairs: more than a 32-bit count holds.
    EXPECT_EQ(checked_pair_count(70000, 70000, 8, 0, ~0ull), 4900000000ull);
    // 2³³ × 2³² = 2⁶⁵ overflows 64 bits and must end the process with code 1.
    EXPECT_EXIT(checked_pair_count(1ull << 33, 1ull << 32, 8, 0, ~0ull), ::testing::ExitedWithCode(1),
                "Error: .*number of mating pairs of 8589934592 sires x 4294967296 dams is too large");
    // 1,000,000 pairs at 8 bytes need 8,000,000 bytes; a limit one byte lower fails, and the
    // message shows 8 MB against 7 MB.
    EXPECT_EXIT(checked_pair_count(1000, 1000, 8, 0, 7999999), ::testing::ExitedWithCode(1),
                "Error: .*the 1000000 mating pairs of 1000 sires x 1000 dams need 8 MB of memory, more than the 7 MB "
                "available");
    // Exactly 8,000,000 bytes is enough.
    EXPECT_EQ(checked_pair_count(1000, 1000, 8, 0, 8000000), 1000000u);
    EXPECT_GT(available_memory(), 0u);
}

TEST(Mating, BadInputEndsWithOneErrorRecord) {
    MatingRun f;
    const std::vector<std::string> ids = {"a", "b", "c", "d"};
    const Codes codes = genofx::random_codes(4, 3, 8);
    genofx::write_fileset(f.dir.file("g"), codes, ids);
    snpfx::write_fam(f.dir.file("g"), ids, {"1", "2", "1", "2"});
    genofx::write_fileset(f.dir.file("sires"), codes, ids);
    // One 0 and three 1: no dam at all.
    snpfx::write_fam(f.dir.file("sires"), ids, {"1", "1", "0", "1"});
    genofx::write_fileset(f.dir.file("nosex"), codes, ids);
    // None of 0, M, F and -9 is a known sex.
    snpfx::write_fam(f.dir.file("nosex"), ids, {"0", "M", "F", "-9"});
    const std::vector<Effect> good = {{"snp1", "A", "G", 0.3, 0.1, 0.2}, {"snp2", "A", "G", 0.6, -0.1, 0.2}};
    kvtest::write_file(f.dir.file("good.txt"), score_text(good, true, false));
    kvtest::write_file(f.dir.file("both.txt"), score_text(good, true, true));
    // snp2 with a1 and a2 swapped.
    kvtest::write_file(f.dir.file("swapped.txt"), score_text({good[0], {"snp2", "G", "A", 0.6, -0.1, 0}}, true, false));
    // Lower-case alleles do not match the upper-case ones in the genotypes.
    kvtest::write_file(f.dir.file("lower.txt"), score_text({{"snp1", "a", "g", 0.3, 0.1, 0}}, true, false));
    kvtest::write_file(f.dir.file("other.txt"), score_text({{"x1", "A", "G", 0.3, 0.1, 0}}, true, false));
    kvtest::write_file(f.dir.file("empty.txt"), "");
    kvtest::write_file(f.dir.file("seven.txt"), "id a1 a2 freq_a1 add_a1 dom_a1 x\nsnp1 A G 0.3 0.1 0.2 1\n");
    kvtest::write_file(f.dir.file("word.txt"), "id a1 a2 freq_a1 add_a1\nsnp1 A G 0.3 big\n");
    kvtest::write_file(f.dir.file("short.txt"), "id a1 a2 freq_a1 add_a1\nsnp1 A G 0.3\n");
    kvtest::write_file(f.dir.file("ex.txt"), "snp2\n");
    // A directory named dir.mating makes opening the output fail.
    ASSERT_EQ(mkdir(f.dir.file("dir.mating").c_str(), 0755), 0);
    // Writes through this link to /dev/full fail, which exercises the write error.
    ASSERT_EQ(symlink("/dev/full", f.dir.file("full.mating").c_str()), 0);
    // 240,000 candidate parents at one marker: 14.4 billion pairs.
    {
        const std::size_t big = 240000;
        std::string fam, bed = {'\x6C', '\x1B', '\x01'};
        fam.reserve(big * 24);
        // Alternating sex: 120,000 sires and 120,000 dams.
        for (std::size_t i = 0; i < big; ++i) fam += "f p" + std::to_string(i) + (i % 2 ? " 0 0 2 -9\n" : " 0 0 1 -9\n");
        // One marker of 2-bit genotypes, four per byte: (240,000 + 3) / 4 = 60,000 zero bytes.
        bed.append((big + 3) / 4, '\0');
        kvtest::write_file(f.dir.file("big.fam"), fam);
        kvtest::write_file(f.dir.file("big.bim"), "1\tsnp1\t0\t1\tA\tG\n");
        kvtest::write_file(f.dir.file("big.bed"), bed);
    }
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--bfile", "g", "--score", "swapped.txt"},
         "unmatched allele between genotype file and SNP effect file for marker: snp2"},
        {{"--bfile", "g", "--score", "lower.txt"},
         "unmatched allele between genotype file and SNP effect file for marker: snp1"},
        {{"--bfile", "sires", "--score", "good.txt"}, "all individuals have only one gender."},
        {{"--bfile", "nosex", "--score", "good.txt"}, "all individuals have unknown sex."},
        {{"--bfile", "g", "--score", "other.txt"}, "no shared SNPs between genotype file and SNP effect file."},
        {{"--bfile", "g", "--score", "empty.txt"}, "5 columns with the order of 'id a1 a2 freq_a1 add_a1' should be"},
        {{"--bfile", "g", "--score", "both.txt"}, "5 columns with the order of 'id a1 a2 freq_a1 add_a1' should be"},
        {{"--bfile", "g", "--score", "good.txt", "--add", "--dom"}, "6 columns with the order of"},
        {{"--bfile", "g", "--score", "seven.txt"}, "at most 6 columns with the order of"},
        {{"--bfile", "g", "--score", "word.txt"}, "non-digital value: \"big\" at 2th row 5th column."},
        {{"--bfile", "g", "--score", "short.txt"}, "line 2 does not have 5 elements."},
        {{"--bfile", "g"}, "'--score' should be specified for the SNP effect."},
        {{"--score", "good.txt"}, "'--bfile' should be specified for the genotype."},
        {{"--bfile", "g", "--score", "good.txt", "--out", "dir"}, "can not open the file [dir.mating] to write."},
        {{"--bfile", "g", "--score", "good.txt", "--out", "full"}, "can not write the file [full.mating]."},
        {{"--bfile", "big", "--score", "good.txt"}, "MB of memory, more than the"},
    };
    for (const auto& c : cases) {
        // Each case must fail with its message.
        kvtest::expect_one_error(f.run(snpfx::with_out({"--mating"}, c.args)), c.message);
    }
    // No bad.mating file may exist after the failing runs.
    EXPECT_FALSE(kvtest::file_exists(f.dir.file("bad.mating")));
    // A marker left out by "--exclude" is neither looked up nor tested.
    const auto res = f.run({"--mating", "--bfile", "g", "--score", "swapped.txt", "--exclude", "ex.txt", "--out", "ok"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(snpfx::contains(res.err, "2 sirs and 2 dams with shared 1 markers"));
}
