// SNP effects per trait, called on an analysis object set up as a
// multi-trait analysis leaves it: genotypes loaded, genomic matrices over the
// genotyped individuals, one effect matrix per trait.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "app/kavrin.h"
#include "snp_fixture.h"
#include "test_random.h"

using snpfx::Codes;

namespace {

// The fixture holds 11 samples with random codes over 19 markers. Two positive definite matrices
// stand in as the additive and dominance genomic matrices, and three traits are predicted for a
// list that mixes genotyped and ungenotyped individuals.
struct MtFixture {
    kvtest::TempDir dir;
    std::size_t n = 11, m = 19;
    Codes codes;
    std::vector<std::string> ids;
    std::vector<double> freq;
    arma::mat GA, GD;  // over the genotyped individuals, float values
    // Predicted individuals: two without genotypes, ind1 and ind6 without values.
    std::vector<std::string> pred = {"ind9", "ext1", "ind2", "ind3", "ind11", "ind4", "ind5",
                                     "ind7", "ext2", "ind8", "ind10"};
    // ind1 and ind6, at indices 0 and 5, have no values, and ext1 and ext2 have no genotypes. That
    // leaves these nine indices, which must agree with the mask check in check_per_trait.
    std::vector<std::size_t> common = {1, 2, 3, 4, 6, 7, 8, 9, 10};  // sample indices, .fam order
    std::vector<std::string> traits = {"t1", "t2", "t3"};

    MtFixture() {
        codes = genofx::random_codes(n, m, 41);
        ids = genofx::sample_ids(n);
        genofx::write_fileset(dir.file("g"), codes, ids);
        // Frequencies are taken over every sample, including the two without values, matching what
        // the code under test reports.
        for (std::size_t j = 0; j < m; ++j) freq.push_back(genofx::freq_a1(codes[j], std::vector<bool>(n, true)));
        GA = snpfx::spd_matrix(n, 6);
        GD = snpfx::spd_matrix(n, 7);
    }

    // The ridge of 0.3 here must equal the 0.3 added in expected(). Step 4 sets the marker block
    // size.
    parameter param(bool add, bool dom, const std::string& out) const {
        parameter p;
        p.add = add;
        p.dom = dom;
        p.bfile = dir.file("g");
        p.out = dir.file(out);
        p.step = 4;
        p.ridge_value = 0.3f;
        return p;
    }

    // Effect matrices: environmental term, the genomic terms, residuals.
    template <typename T>
    std::vector<arma::Mat<T>> effects(bool add, bool dom) const {
        // The fixed seed makes every call return the same matrices. The error test relies on this
        // to rebuild the effects inside each child process.
        kvtest::set_seed(12);
        std::vector<arma::Mat<T>> out;
        for (std::size_t t = 0; t < traits.size(); ++t) {
            // Columns: an environmental term, one column per requested genomic kind, and
            // residuals. With both kinds that is 4 columns: additive at c-3, dominance at c-2.
            const arma::mat E = kvtest::randn<arma::mat>(pred.size(), 2 + (add ? 1 : 0) + (dom ? 1 : 0));
            // Values as a text file carries them in single precision.
            out.push_back(arma::conv_to<arma::Mat<T>>::from(arma::conv_to<arma::fmat>::from(E)));
        }
        return out;
    }

    // Mirrors the state a multi-trait run leaves: genotypes read, genomic matrices stored in
    // single precision, predicted ids and trait names set.
    template <typename T>
    void set_up(kavrin<T>& k) const {
        k.read_bfile(dir.file("g"));
        if (k.param.add) k.add_grm = arma::conv_to<arma::fmat>::from(GA);
        if (k.param.dom) k.dom_grm = arma::conv_to<arma::fmat>::from(GD);
        k.pred_ids = pred;
        k.trait_names = traits;
    }

    // Effects of one kind for trait t through G.
    template <typename T>
    std::vector<double> expected(const arma::Mat<T>& effects, arma::uword column, const arma::mat& G,
                                 bool dominance) const {
        arma::vec u(common.size());
        for (std::size_t k = 0; k < common.size(); ++k) {
            // Each common sample is located among the predicted individuals, so u takes that
            // individual's row of the chosen column.
            const auto row = std::find(pred.begin(), pred.end(), ids[common[k]]) - pred.begin();
            u[k] = static_cast<double>(effects(static_cast<arma::uword>(row), column));
        }
        const arma::uvec rows = arma::conv_to<arma::uvec>::from(common);
        // s = (G over the common samples + 0.3 I)^-1 u, the dense counterpart of the solve under
        // test.
        const arma::vec s = arma::solve(G.submat(rows, rows) + 0.3 * arma::eye(rows.n_elem, rows.n_elem), u);
        std::vector<std::size_t> markers(m);
        for (std::size_t j = 0; j < m; ++j) markers[j] = j;
        // Effects come from the dense code evaluation over the common samples and all markers,
        // using frequencies from all samples.
        return snpfx::dense_effects(codes, common, markers, freq, s, dominance);
    }
};

// Runs output_snpeff_mt for one combination of genomic kinds and compares each trait's file with
// the dense expectation.
template <typename T>
void check_per_trait(bool add, bool dom) {
    MtFixture f;
    kavrin<T> k(f.param(add, dom, "o"));
    f.set_up(k);
    std::vector<arma::Mat<T>> eff = f.effects<T>(add, dom);
    // output_snpeff_mt takes the effects by non-const reference, so the expectations are built
    // from a separate copy.
    const std::vector<arma::Mat<T>> kept = eff;
    ::testing::internal::CaptureStderr();
    k.output_snpeff_mt(eff);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string o = f.dir.file("o");
    EXPECT_TRUE(snpfx::contains(log, "SNP effects are saved in file [" + o + ".t1.snpeff, " + o + ".t2.snpeff, " + o +
                                         ".t3.snpeff]."))
        << log;
    // Frequencies of all genotyped individuals, then only the used ones stay selected.
    EXPECT_EQ(k.fam.mask, (std::vector<bool>{false, true, true, true, true, false, true, true, true, true, true}));
    std::string header = "id\ta1\ta2\tfreq_a1";
    if (add) header += "\tadd_a1";
    if (dom) header += "\tdom_a1";
    // Single precision gets a looser tolerance.
    const double tol = std::is_same<T, float>::value ? 5e-4 : 2e-4;
    for (std::size_t t = 0; t < f.traits.size(); ++t) {
        const snpfx::SnpFile file = snpfx::read_snpeff(o + "." + f.traits[t] + ".snpeff");
        EXPECT_EQ(file.header, header);
        ASSERT_EQ(file.lines.size(), f.m);
        snpfx::expect_close(snpfx::column(file, 0), f.freq, 1e-5, "freq");
        // Additive sits at c-3 when dominance is also present, otherwise at c-2. Dominance is
        // always at c-2. For example, with add only, c = 3 and the additive column is 1.
        const arma::uword c = kept[t].n_cols;
        // File column 0 is freq_a1, so the genomic columns start at 1.
        std::size_t col = 1;
        if (add) snpfx::expect_close(snpfx::column(file, col++), f.expected(kept[t], dom ? c - 3 : c - 2, f.GA, false),
                                     tol, f.traits[t] + " add");
        if (dom) snpfx::expect_close(snpfx::column(file, col++), f.expected(kept[t], c - 2, f.GD, true), tol,
                                     f.traits[t] + " dom");
    }
}

}  // namespace

// Covers both kinds, each kind alone, and both kinds in single precision.
TEST(SnpEffectsPerTrait, EveryTraitSolvedThroughTheGenomicMatrices) {
    check_per_trait<double>(true, true);
    check_per_trait<double>(true, false);
    check_per_trait<double>(false, true);
    check_per_trait<float>(true, true);
}

// Builds a breeding-value file from each trait's additive and dominance columns and checks that a
// single-trait run over the same matrices reproduces that trait's file.
TEST(SnpEffectsPerTrait, EachFileEqualsASingleRunOnTheTraitsValues) {
    MtFixture f;
    kavrin<double> k(f.param(true, true, "o"));
    f.set_up(k);
    std::vector<arma::mat> eff = f.effects<double>(true, true);
    const std::vector<arma::mat> kept = eff;
    k.output_snpeff_mt(eff);
    snpfx::write_dense(f.dir.file("ga"), f.GA, f.ids);
    snpfx::write_dense(f.dir.file("gd"), f.GD, f.ids);
    for (std::size_t t = 0; t < f.traits.size(); ++t) {
        std::string text = "id add dom\n";
        // Forty characters hold a space plus a %.9g double.
        char cell[40];
        for (std::size_t r = 0; r < f.pred.size(); ++r) {
            text += f.pred[r];
            for (arma::uword c : {kept[t].n_cols - 3, kept[t].n_cols - 2}) {
                std::snprintf(cell, sizeof cell, " %.9g", kept[t](r, c));
                text += cell;
            }
            text += "\n";
        }
        kvtest::write_file(f.dir.file("bv.txt"), text);
        // Step and ridge match the fixture's parameters, so both routes use the same blocking and
        // the same regularised solve.
        const auto res = kvtest::run_kavrin({"--snp-effect", "--gebv", "bv.txt", "--bfile", "g", "--add", "--dom",
                                             "--xrm", "ga,gd", "--step", "4", "--ridge-value", "0.3", "--out", "single"},
                                            f.dir.path());
        ASSERT_EQ(res.status, 0) << res.err;
        const snpfx::SnpFile single = snpfx::read_snpeff(f.dir.file("single.snpeff"));
        const snpfx::SnpFile multi = snpfx::read_snpeff(f.dir.file("o." + f.traits[t] + ".snpeff"));
        EXPECT_EQ(single.header, multi.header);
        // The three compared columns are freq_a1, add_a1 and dom_a1.
        for (std::size_t c = 0; c < 3; ++c)
            snpfx::expect_close(snpfx::column(multi, c), snpfx::column(single, c), 1e-5, f.traits[t]);
    }
}

// Each case changes one input so that no effects can be produced, and expects exit code 1 with a
// specific error.
TEST(SnpEffectsPerTrait, InputsThatGiveNoEffectsAreErrors) {
    MtFixture f;
    // Writing through this link fails as on a full disk. The run with output prefix full writes t1
    // normally and must stop at t2.
    ASSERT_EQ(symlink("/dev/full", f.dir.file("full.t2.snpeff").c_str()), 0);
    struct Case {
        std::string what;
        std::function<void(kavrin<double>&, std::vector<arma::mat>&)> spoil;
        std::string out, pattern;
    };
    const std::vector<Case> cases = {
        {"no genomic matrix (a single-step model)", [](kavrin<double>& k, std::vector<arma::mat>&) { k.add_grm.reset(); },
         "o", "additive genomic relationship matrix is not available"},
        {"a matrix of other individuals",
         [](kavrin<double>& k, std::vector<arma::mat>&) { k.dom_grm = arma::fmat(4, 4, arma::fill::eye); }, "o",
         "dominance relationship matrix of 4 x 4 does not match its 11 individuals"},
        {"no shared individual", [](kavrin<double>& k, std::vector<arma::mat>&) { k.pred_ids = {"a", "b"}; }, "o",
         "no individual has both genotypes and genetic values"},
        {"fewer effect matrices than traits", [](kavrin<double>&, std::vector<arma::mat>& e) { e.pop_back(); }, "o",
         "the effects of 2 traits do not match the 3 trait names"},
        {"effect rows that are not the predicted individuals",
         [](kavrin<double>&, std::vector<arma::mat>& e) { e[1].shed_row(0); }, "o",
         "the effects of trait t2 have 10 rows for 11 individuals"},
        {"too few effect columns",
         [](kavrin<double>&, std::vector<arma::mat>& e) { e[0] = e[0].cols(0, 1); }, "o",
         "too few to hold the additive values"},
        {"a full disk", [](kavrin<double>&, std::vector<arma::mat>&) {}, "full",
         "can not write the file \\[.*full.t2.snpeff\\]"},
    };
    // EXPECT_EXIT runs the block in a child process, so every case starts from a fresh object and
    // the exit does not end the test.
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                kavrin<double> k(f.param(true, true, c.out));
                f.set_up(k);
                std::vector<arma::mat> eff = f.effects<double>(true, true);
                c.spoil(k, eff);
                k.output_snpeff_mt(eff);
            },
            ::testing::ExitedWithCode(1), "Error: .*" + c.pattern)
            << c.what;
    }
}
