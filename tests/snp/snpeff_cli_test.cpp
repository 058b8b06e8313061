// "--snp-effect" from the command line: effects from breeding values through
// genomic or given relationship matrices, effects after a fitted model, and
// bad input, each against a dense evaluation written here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>

#include "snp_fixture.h"
#include "test_random.h"

using snpfx::Codes;

namespace {

// Copies a square nested-vector matrix into an arma::mat, both sizes taken from the outer vector,
// so every inner row must hold at least K.size() values.
arma::mat to_arma(const std::vector<std::vector<double>>& K) {
    arma::mat M(K.size(), K.size());
    for (std::size_t a = 0; a < K.size(); ++a)
        for (std::size_t b = 0; b < K.size(); ++b) M(a, b) = K[a][b];
    return M;
}

// 14 genotyped individuals (ind1 .. ind14) at 25 markers, marker 5 monomorphic.
struct SnpRun {
    // Every file is written in this directory and each run starts in it, so the bare names passed
    // as flags ("g", "a.txt", "xa") resolve there.
    kvtest::TempDir dir;
    std::size_t n = 14, m = 25;
    Codes codes;
    std::vector<std::string> ids;
    // Frequencies over all 14 genotyped individuals, not only those with values; the dense effects
    // centre by these, and every freq_a1 column is checked against them.
    std::vector<double> freq;  // over all genotyped individuals
    std::vector<std::size_t> all_markers;
    // Breeding values: ext1 is not genotyped, ind1 and ind2 have none, ind9
    // is listed twice (its first line counts).
    std::vector<std::string> gebv_ids;
    arma::mat gebv;
    // Holds 2 .. 13 in genotype order; every expected vector pairs its k-th entry with sample
    // common[k], so matrices must be cut in this order.
    std::vector<std::size_t> common;  // sample indices of ind3 .. ind14

    SnpRun() {
        codes = genofx::random_codes(n, m, 31);
        // With every code of marker index 4 equal, its 2p(1-p) is zero, so snp5 adds nothing to
        // the divisor of the dense effects.
        codes[4].assign(n, 0);
        ids = genofx::sample_ids(n);
        // Written under the prefix "g", which every run passes to --bfile.
        genofx::write_fileset(dir.file("g"), codes, ids);
        for (std::size_t j = 0; j < m; ++j) {
            freq.push_back(genofx::freq_a1(codes[j], std::vector<bool>(n, true)));
            all_markers.push_back(j);
        }
        gebv_ids = {"ext1"};
        // Starting at 2 leaves out ind1 and ind2, so they get no value while ext1, listed first,
        // has no genotypes.
        for (std::size_t i = 2; i < n; ++i) {
            gebv_ids.push_back(ids[i]);
            common.push_back(i);
        }
        gebv_ids.push_back("ind9");
        // A fixed seed makes the 14 by 2 values repeat from run to run; column 0 is written as
        // "add" and column 1 as "dom".
        kvtest::set_seed(17);
        gebv = kvtest::randn<arma::mat>(gebv_ids.size(), 2);
    }
    kvtest::RunResult run(const std::vector<std::string>& args) const { return kvtest::run_kavrin(args, dir.path()); }

    // The gebv file with the given value columns of `gebv`.
    void write_gebv(const std::string& name, const std::vector<arma::uword>& cols) const {
        std::string text = "id";
        // Any column other than 0 is labelled "dom", so only the column list {0, 1} yields "add
        // dom".
        for (arma::uword c : cols) text += c == 0 ? " add" : " dom";
        text += "\n";
        for (std::size_t r = 0; r < gebv_ids.size(); ++r) {
            text += gebv_ids[r];
            // std::to_string prints six decimals, which is why common_values rounds the same way
            // before comparing.
            for (arma::uword c : cols) text += " " + std::to_string(gebv(r, c));
            text += "\n";
        }
        kvtest::write_file(dir.file(name), text);
    }
    // Values of column c for the common individuals (first line of a repeated id).
    arma::vec common_values(arma::uword c) const {
        arma::vec u(common.size());
        for (std::size_t k = 0; k < common.size(); ++k) {
            // std::find stops at the first match, so ind9 takes the value of its first line; every
            // common id is in gebv_ids, so the iterator never reaches end.
            const auto it = std::find(gebv_ids.begin(), gebv_ids.end(), ids[common[k]]);
            // Six decimals as written to the file.
            u[k] = std::stod(std::to_string(gebv(static_cast<arma::uword>(it - gebv_ids.begin()), c)));
        }
        return u;
    }
    // Effects through the matrix K over the common individuals.
    std::vector<double> through(const arma::mat& K, const arma::vec& u, double ridge, bool dominance,
                                const std::vector<double>& weights = {}) const {
        // s = (K + ridge I)^-1 u; the effects then scale the centred codes of the same individuals
        // by s, so K's rows must follow `common` as u does.
        const arma::vec s = arma::solve(K + ridge * arma::eye(K.n_rows, K.n_rows), u);
        return snpfx::dense_effects(codes, common, all_markers, freq, s, dominance, weights);
    }
    // The same indices as `common`, as an index vector for submat.
    arma::uvec common_rows() const { return arma::conv_to<arma::uvec>::from(common); }
};

// Checks a result file against expected effect columns: an exact header, one line per marker named
// snp1, snp2 .., alleles joined to "AG", and a frequency column plus one column per effect.
void expect_effects(const std::string& file, const std::string& header,
                    const std::vector<std::vector<double>>& effects, const std::vector<double>& freq, double tol) {
    const snpfx::SnpFile f = snpfx::read_snpeff(file);
    EXPECT_EQ(f.header, header) << file;
    // Stops here on a count mismatch so the loops below never index past the lines read.
    ASSERT_EQ(f.lines.size(), freq.size()) << file;
    for (std::size_t k = 0; k < f.lines.size(); ++k) {
        EXPECT_EQ(f.lines[k].id, "snp" + std::to_string(k + 1));
        EXPECT_EQ(f.lines[k].a1 + f.lines[k].a2, "AG");
        ASSERT_EQ(f.lines[k].values.size(), 1 + effects.size()) << file << " line " << k;
    }
    // The frequency tolerance is relative to the largest frequency, while each effect column uses
    // `tol` relative to its own largest expected magnitude.
    snpfx::expect_close(snpfx::column(f, 0), freq, 1e-5, file + " freq");
    for (std::size_t e = 0; e < effects.size(); ++e)
        snpfx::expect_close(snpfx::column(f, 1 + e), effects[e], tol, file + " column " + std::to_string(e));
}

}  // namespace

TEST(SnpEffectRun, BreedingValuesThroughGenomicMatrices) {
    SnpRun f;
    f.write_gebv("a.txt", {0});
    f.write_gebv("d.txt", {1});
    f.write_gebv("ad.txt", {0, 1});
    std::vector<double> w;
    std::string wtext = "SNP w\n";
    for (std::size_t j = 0; j < f.m; ++j) {
        // Weights cycle 0.5, 1.5, 2.5 (j = 0 gives 0.5, j = 4 gives 1.5, j = 5 gives 2.5), so
        // dividing by their mean leaves them unequal.
        w.push_back(0.5 + static_cast<double>(j % 3));
        wtext += "snp" + std::to_string(j + 1) + " " + std::to_string(w.back()) + "\n";
    }
    kvtest::write_file(f.dir.file("w.txt"), wtext);
    // The genomic matrix is built over all 14 individuals and all 25 markers and only then cut to
    // the 12 with values, so its centring uses every genotyped individual.
    const std::vector<bool> all_s(f.n, true), all_m(f.m, true);
    const double ridge = 0.5;
    auto grm = [&](bool dom, const std::vector<double>& weights) -> arma::mat {
        return to_arma(genofx::dense_grm(f.codes, all_s, all_m, dom, weights)).submat(f.common_rows(), f.common_rows());
    };
    struct Case {
        std::vector<std::string> flags;
        std::string header;
        std::vector<bool> kinds;  // dominance flag of each effect column
        bool weighted;
    };
    // The fourth case passes neither --add nor --dom and still expects one additive column; the
    // --float-prec case is held to the same tolerance as the others.
    const std::vector<Case> cases = {
        {{"--add", "--gebv", "a.txt"}, "id\ta1\ta2\tfreq_a1\tadd_a1", {false}, false},
        {{"--dom", "--gebv", "d.txt"}, "id\ta1\ta2\tfreq_a1\tdom_a1", {true}, false},
        {{"--add", "--dom", "--gebv", "ad.txt"}, "id\ta1\ta2\tfreq_a1\tadd_a1\tdom_a1", {false, true}, false},
        {{"--gebv", "a.txt", "--snp-weight", "w.txt"}, "id\ta1\ta2\tfreq_a1\tadd_a1", {false}, true},
        {{"--add", "--dom", "--gebv", "ad.txt", "--float-prec"}, "id\ta1\ta2\tfreq_a1\tadd_a1\tdom_a1",
         {false, true}, false},
    };
    for (const auto& c : cases) {
        // The ridge flag must equal the `ridge` constant that the expected values use.
        std::vector<std::string> args = {"--snp-effect", "--bfile", "g", "--ridge-value", "0.5", "--out", "o"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto res = f.run(args);
        ASSERT_EQ(res.status, 0) << res.err;
        std::vector<std::vector<double>> want;
        for (bool dom : c.kinds) {
            // The same weights go into the genomic matrix and into the dense effects, since both
            // rescale each marker by its weight over the mean weight.
            const std::vector<double> wk = c.weighted ? w : std::vector<double>();
            // Dominance columns use gebv column 1 and additive ones column 0, matching what
            // write_gebv put under "dom" and "add".
            want.push_back(f.through(grm(dom, wk), f.common_values(dom ? 1 : 0), ridge, dom, wk));
        }
        expect_effects(f.dir.file("o.snpeff"), c.header, want, f.freq, 2e-4);
        EXPECT_TRUE(snpfx::contains(res.err, "SNP effects are saved in file [o.snpeff]."));
    }
}

// Given matrices replace the genomic ones here, so the expected effects solve through submatrices
// of A and D read back at float precision.
TEST(SnpEffectRun, BreedingValuesThroughGivenMatrices) {
    SnpRun f;
    f.write_gebv("ad.txt", {0, 1});
    f.write_gebv("d.txt", {1});
    // Matrix individuals in another order than the genotypes, two of them
    // not genotyped.
    std::vector<std::string> xids = {"x1"};
    // Counts i from n-1 down to 0, so xids is x1, ind14 .. ind1, x2: 16 ids, two of them without
    // genotypes.
    for (std::size_t i = f.n; i-- > 0;) xids.push_back(f.ids[i]);
    xids.push_back("x2");
    // Different seeds make A and D differ, so swapping the two matrices would change the result.
    const arma::mat A = snpfx::spd_matrix(xids.size(), 3), D = snpfx::spd_matrix(xids.size(), 4);
    snpfx::write_dense(f.dir.file("xa"), A, xids);
    snpfx::write_dense(f.dir.file("xd"), D, xids);
    arma::uvec pos(f.common.size());
    for (std::size_t k = 0; k < f.common.size(); ++k)
        pos[k] = static_cast<arma::uword>(std::find(xids.begin(), xids.end(), f.ids[f.common[k]]) - xids.begin());
    const double ridge = 0.1;
    const std::vector<double> want_add = f.through(A.submat(pos, pos), f.common_values(0), ridge, false);
    const std::vector<double> want_dom = f.through(D.submat(pos, pos), f.common_values(1), ridge, true);
    // With only --dom and a single matrix, that one matrix serves the dominance effect, so the
    // expectation pairs A with dominance centring and gebv column 1.
    const std::vector<double> want_dom_only = f.through(A.submat(pos, pos), f.common_values(1), ridge, true);
    struct Case {
        std::vector<std::string> flags;
        std::string header;
        std::vector<std::vector<double>> want;
    };
    const std::vector<Case> cases = {
        {{"--add", "--dom", "--gebv", "ad.txt", "--xrm", "xa,xd"}, "id\ta1\ta2\tfreq_a1\tadd_a1\tdom_a1",
         {want_add, want_dom}},
        {{"--dom", "--gebv", "d.txt", "--xrm", "xa"}, "id\ta1\ta2\tfreq_a1\tdom_a1", {want_dom_only}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--snp-effect", "--bfile", "g", "--ridge-value", "0.1", "--out", "o"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto res = f.run(args);
        ASSERT_EQ(res.status, 0) << res.err;
        expect_effects(f.dir.file("o.snpeff"), c.header, c.want, f.freq, 2e-4);
        EXPECT_TRUE(snpfx::contains(res.err, "kavrin will no longer construct 'xrm' by the provided genotype."));
        // With a matrix given, no genomic matrix is built, so its construction message must be
        // absent.
        EXPECT_FALSE(snpfx::contains(res.err, "Construct additive GRM"));
    }

    // The block size does not change the file; uniform weights are no weights.
    std::string first;
    // The step values run from one marker per block to more than all 25; each output must be
    // byte-identical to the first one read.
    for (const char* step : {"1", "3", "10000"}) {
        const auto res = f.run({"--snp-effect", "--bfile", "g", "--add", "--dom", "--gebv", "ad.txt", "--xrm", "xa,xd",
                                "--ridge-value", "0.1", "--step", step, "--out", std::string("s") + step});
        ASSERT_EQ(res.status, 0) << res.err;
        const std::string text = kvtest::read_file(f.dir.file(std::string("s") + step + ".snpeff"));
        if (first.empty()) first = text;
        EXPECT_EQ(text, first) << "--step " << step;
    }
    std::string uniform = "SNP w\n";
    // Every weight 2.5 makes each weight over the mean weight exactly 1, so the weighted file must
    // equal the plain one byte for byte.
    for (std::size_t j = 0; j < f.m; ++j) uniform += "snp" + std::to_string(j + 1) + " 2.5\n";
    kvtest::write_file(f.dir.file("u.txt"), uniform);
    // Both runs use the genomic matrix, since weights with --xrm end in an error in the bad-input
    // test.
    const auto plain = f.run({"--snp-effect", "--bfile", "g", "--dom", "--gebv", "d.txt", "--ridge-value", "0.5",
                              "--out", "plain"});
    const auto weighted = f.run({"--snp-effect", "--bfile", "g", "--dom", "--gebv", "d.txt", "--ridge-value", "0.5",
                                 "--snp-weight", "u.txt", "--out", "weighted"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(weighted.status, 0) << weighted.err;
    EXPECT_EQ(kvtest::read_file(f.dir.file("weighted.snpeff")), kvtest::read_file(f.dir.file("plain.snpeff")));
}

// The base of breeding values is arbitrary: when every genotyped individual
// has a value, shifting every value by the same amount leaves the SNP effects
// where they are. The genomic matrix is then singular along the vector of
// ones and held up by a ridge, so codes that were not centred as the
// matrix centres them would turn the shift into effects of 2p times the
// shift over the ridge.
TEST(SnpEffectRun, EffectsDoNotDependOnTheBaseOfTheBreedingValues) {
    SnpRun f;
    kvtest::set_seed(23);
    // Values for all 14 genotyped individuals, so the full genomic matrix is used, with no cut to
    // a subset.
    const arma::vec u = kvtest::randn<arma::vec>(f.n);
    std::string base = "id add\n", shifted = "id add\n";
    for (std::size_t i = 0; i < f.n; ++i) {
        base += f.ids[i] + " " + std::to_string(u[i]) + "\n";
        shifted += f.ids[i] + " " + std::to_string(u[i] + 10.0) + "\n";
    }
    kvtest::write_file(f.dir.file("base.txt"), base);
    kvtest::write_file(f.dir.file("shifted.txt"), shifted);
    const auto b = f.run({"--snp-effect", "--bfile", "g", "--gebv", "base.txt", "--ridge-value", "0.1", "--out", "b"});
    const auto m =
        f.run({"--snp-effect", "--bfile", "g", "--gebv", "shifted.txt", "--ridge-value", "0.1", "--out", "m"});
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(m.status, 0) << m.err;
    // The reference is the unshifted run's own output, not a dense evaluation, so only the shift
    // is under test.
    const std::vector<double> want = snpfx::column(snpfx::read_snpeff(f.dir.file("b.snpeff")), 1);
    snpfx::expect_close(snpfx::column(snpfx::read_snpeff(f.dir.file("m.snpeff")), 1), want, 1e-3, "shifted values");
}

TEST(SnpEffectRun, EffectsOfAFittedModel) {
    SnpRun f;
    // Records of ind1 .. ind12 in a shuffled order, ind5, ind10 and ind2 with
    // a second record each; ind13 and ind14 are only genotyped. Every record
    // of an individual adds to its genetic value, so the effects sum P y over
    // all of them.
    std::vector<std::size_t> rec = {4, 0, 11, 7, 2, 9, 1, 5, 10, 3, 8, 6, 4, 9, 1};
    std::mt19937 gen(5);
    std::normal_distribution<double> z;
    arma::vec y(rec.size()), cov(rec.size());
    std::string phe = "id y cov\n";
    for (std::size_t k = 0; k < rec.size(); ++k) {
        // Rounding to two decimals lets the six-decimal text hold the exact values the expected Py
        // uses.
        cov[k] = std::round(100 * z(gen)) / 100;
        y[k] = std::round(100 * (3 + cov[k] + z(gen))) / 100;
        phe += f.ids[rec[k]] + " " + std::to_string(y[k]) + " " + std::to_string(cov[k]) + "\n";
    }
    kvtest::write_file(f.dir.file("p.txt"), phe);
    const std::vector<bool> all_s(f.n, true), all_m(f.m, true);
    // Record indices as rows: a repeated individual gets repeated rows and columns in GA and GD,
    // so its records share one genetic value.
    const arma::uvec rows = arma::conv_to<arma::uvec>::from(rec);
    const arma::mat GA = to_arma(genofx::dense_grm(f.codes, all_s, all_m, false)).submat(rows, rows);
    const arma::mat GD = to_arma(genofx::dense_grm(f.codes, all_s, all_m, true)).submat(rows, rows);
    // Intercept and the covariate, matching --qcovar 3, the third column of p.txt.
    arma::mat X(rec.size(), 2, arma::fill::ones);
    X.col(1) = cov;
    struct Case {
        std::vector<std::string> flags;
        double va, vd, ve;
    };
    // The first case is additive only, so vd is zero and GD drops out of V; the second has three
    // components for --add --dom.
    for (const Case& c : std::vector<Case>{{{"--vc-priors", "2.0,1.5"}, 2.0, 0.0, 1.5},
                                           {{"--add", "--dom", "--vc-priors", "2.0,0.8,1.5"}, 2.0, 0.8, 1.5}}) {
        std::vector<std::string> args = {"--mme", "--pheno", "p.txt", "--pheno-pos", "2", "--qcovar", "3",
                                         "--bfile", "g", "--snp-effect", "--out", "o"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto res = f.run(args);
        ASSERT_EQ(res.status, 0) << res.err;
        const arma::mat V = c.va * GA + c.vd * GD + c.ve * arma::eye(rec.size(), rec.size());
        const arma::mat Vi = arma::inv_sympd(V);
        // P y is the residual after generalised least squares on X; times va (or vd) it gives the
        // model's solve of the random effects.
        const arma::mat P = Vi - Vi * X * arma::inv_sympd(X.t() * Vi * X) * X.t() * Vi;
        const arma::vec Py = P * y;
        // Rows are the records, so an individual with two records (ind5, sample 4) adds its
        // centred codes twice, each times its own entry of P y.
        std::vector<std::vector<double>> want = {snpfx::dense_effects(f.codes, rec, f.all_markers, f.freq,
                                                                      c.va * Py, false)};
        std::string header = "id\ta1\ta2\tfreq_a1\tadd_a1";
        if (c.vd > 0) {
            want.push_back(snpfx::dense_effects(f.codes, rec, f.all_markers, f.freq, c.vd * Py, true));
            header += "\tdom_a1";
        }
        // The additive column always comes first, and a dominance column follows only when vd is
        // positive.
        expect_effects(f.dir.file("o.snpeff"), header, want, f.freq, 1e-4);
        EXPECT_TRUE(snpfx::contains(res.err, "Random effects of all individuals are saved in file [o.rand]."));
        EXPECT_TRUE(snpfx::contains(res.err, "SNP effects are saved in file [o.snpeff]."));
    }
}

TEST(SnpEffectRun, SingleStepModelSolvesItsGenotypedValues) {
    SnpRun f;
    // p1, p2 and p3 are founders; ind1 .. ind7 descend from p1 and p2, ind8 .. ind14 from ind1 and
    // p3, and nong from ind2 and p3 without genotypes.
    std::string ped = "id father mother\np1 0 0\np2 0 0\np3 0 0\n";
    for (std::size_t i = 0; i < 7; ++i) ped += f.ids[i] + " p1 p2\n";
    for (std::size_t i = 7; i < f.n; ++i) ped += f.ids[i] + " ind1 p3\n";
    ped += "nong ind2 p3\n";
    kvtest::write_file(f.dir.file("ped.txt"), ped);
    std::string phe = "id y\n";
    std::mt19937 gen(3);
    std::normal_distribution<double> z;
    // Phenotypes include p2 and nong, which have no genotypes, so the model mixes genotyped and
    // pedigree-only individuals.
    for (const std::string id : {"p2", "nong", "ind2", "ind3", "ind5", "ind8", "ind9", "ind11", "ind12", "ind14"})
        phe += id + " " + std::to_string(std::round(100 * (10 + z(gen))) / 100) + "\n";
    kvtest::write_file(f.dir.file("p.txt"), phe);
    const auto res = f.run({"--mme", "--pheno", "p.txt", "--pheno-pos", "2", "--pedigree", "ped.txt", "--bfile", "g",
                            "--snp-effect", "--vc-priors", "2.0,1.5", "--ridge-value", "0.5", "--out", "o"});
    ASSERT_EQ(res.status, 0) << res.err;
    // The predicted single-step values of the genotyped individuals, solved
    // through their genomic matrix.
    std::map<std::string, double> ha;
    std::istringstream rand(kvtest::read_file(f.dir.file("o.rand")));
    std::string line;
    std::getline(rand, line);
    // The header ends in a tab; the HA column, second on each line, is read as each individual's
    // value.
    EXPECT_EQ(line, "ID\tHA\tresiduals\t");
    while (std::getline(rand, line)) {
        std::istringstream fields(line);
        std::string id;
        double v;
        fields >> id >> v;
        ha[id] = v;
    }
    arma::vec u(f.n);
    for (std::size_t i = 0; i < f.n; ++i) {
        // Each genotyped individual must have an HA value, or u would be read from a default entry
        // made by the map.
        ASSERT_TRUE(ha.count(f.ids[i])) << f.ids[i];
        u[i] = ha[f.ids[i]];
    }
    const arma::mat G = to_arma(genofx::dense_grm(f.codes, std::vector<bool>(f.n, true), std::vector<bool>(f.m, true),
                                                  false));
    // The HA values are solved through the whole 14 by 14 genomic matrix with the 0.5 ridge passed
    // to the run, not through a pedigree-based matrix.
    const arma::vec s = arma::solve(G + 0.5 * arma::eye(f.n, f.n), u);
    std::vector<std::size_t> all(f.n);
    for (std::size_t i = 0; i < f.n; ++i) all[i] = i;
    expect_effects(f.dir.file("o.snpeff"), "id\ta1\ta2\tfreq_a1\tadd_a1",
                   {snpfx::dense_effects(f.codes, all, f.all_markers, f.freq, s, false)}, f.freq, 1e-4);
}

TEST(SnpEffectRun, BadInputEndsWithOneErrorRecord) {
    SnpRun f;
    f.write_gebv("a.txt", {0});
    f.write_gebv("ad.txt", {0, 1});
    // None of zz1 and zz2 is genotyped; empty.txt has no header at all; all.txt gives a value to
    // every genotyped individual.
    kvtest::write_file(f.dir.file("none.txt"), "id v\nzz1 1.0\nzz2 2.0\n");
    kvtest::write_file(f.dir.file("empty.txt"), "");
    std::string every = "id v\n";
    for (const auto& id : f.ids) every += id + " 0.5\n";
    kvtest::write_file(f.dir.file("all.txt"), every);
    // A matrix that lacks ind4, one with the same individuals in another
    // order, and a sparse one.
    std::vector<std::string> lacking, reversed(f.ids.rbegin(), f.ids.rend());
    for (const auto& id : f.ids)
        if (id != "ind4") lacking.push_back(id);
    snpfx::write_dense(f.dir.file("lack"), snpfx::spd_matrix(lacking.size(), 1), lacking);
    snpfx::write_dense(f.dir.file("fwd"), snpfx::spd_matrix(f.n, 2), f.ids);
    snpfx::write_dense(f.dir.file("rev"), snpfx::spd_matrix(f.n, 3), reversed);
    // Each sparse record is 12 bytes: row and column as int32, then a float32 value, here only the
    // diagonal ones.
    std::string sparse_bytes, sparse_ids;
    for (std::size_t i = 0; i < f.n; ++i) {
        const std::int32_t r = static_cast<std::int32_t>(i);
        const float v = 1.0f;
        char rec[12];
        std::memcpy(rec, &r, 4);
        std::memcpy(rec + 4, &r, 4);
        std::memcpy(rec + 8, &v, 4);
        sparse_bytes.append(rec, 12);
        sparse_ids += f.ids[i] + "\n";
    }
    kvtest::write_file(f.dir.file("sp.sparse.bin"), sparse_bytes);
    kvtest::write_file(f.dir.file("sp.sparse.id"), sparse_ids);
    // A weight for snp1 only; its case pairs weights with a given matrix, which is refused.
    kvtest::write_file(f.dir.file("w.txt"), "SNP w\nsnp1 1\n");
    // A directory under the output name makes opening dir.snpeff for writing fail.
    ASSERT_EQ(mkdir(f.dir.file("dir.snpeff").c_str(), 0755), 0);
    // Writes to /dev/full fail with no space left, so full.snpeff opens but its write fails.
    ASSERT_EQ(symlink("/dev/full", f.dir.file("full.snpeff").c_str()), 0);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each case must end with exactly the given error and no other error record.
    const std::vector<Case> cases = {
        {{"--gebv", "a.txt", "--xrm", "lack", "--ridge-value", "0.1"},
         "the individual [ind4] has genotypes and genetic values but is not in the relationship matrix."},
        {{"--gebv", "none.txt", "--ridge-value", "0.1"},
         "no individual has both genotypes and genetic values, so no SNP effect can be calculated."},
        {{"--gebv", "none.txt", "--xrm", "fwd"}, "no individual has both genotypes and genetic values"},
        {{"--add", "--dom", "--gebv", "a.txt"}, "number of 'gebv' does not match to the number of genetic effect."},
        {{"--add", "--gebv", "ad.txt"}, "number of 'gebv' does not match to the number of genetic effect."},
        {{"--add", "--dom", "--gebv", "ad.txt", "--xrm", "fwd"},
         "number of 'xrm' does not match to the number of genetic effect."},
        {{"--gebv", "a.txt", "--xrm", "fwd", "--snp-weight", "w.txt"}, "snp weights are invalid for provided 'xrm'."},
        {{"--gebv", "a.txt", "--xrm", "sp.sparse"}, "calculating snp effect only works for dense 'xrm'."},
        {{"--add", "--dom", "--gebv", "ad.txt", "--xrm", "fwd,rev"},
         "'xrm' should have the same number and order of id."},
        {{"--gebv", "empty.txt"}, "the gebv file [empty.txt] is empty, a header line is required."},
        // Values of every genotyped individual meet the whole genomic matrix,
        // which is singular without a ridge.
        {{"--gebv", "all.txt"}, "matrix is not invertible, try to specify flag '--ridge-value'"},
        {{"--gebv", "a.txt", "--xrm", "fwd", "--out", "dir"}, "can not open the file [dir.snpeff] to write."},
        {{"--gebv", "a.txt", "--xrm", "fwd", "--out", "full"}, "can not write the file [full.snpeff]."},
    };
    for (const auto& c : cases) {
        // Cases naming no --out write to the prefix "bad".
        kvtest::expect_one_error(f.run(snpfx::with_out({"--snp-effect", "--bfile", "g"}, c.args)), c.message);
    }
    // No failing case may leave bad.snpeff behind.
    EXPECT_FALSE(kvtest::file_exists(f.dir.file("bad.snpeff")));
}
