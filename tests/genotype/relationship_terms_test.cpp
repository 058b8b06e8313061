// Genomic terms of an analysis: which matrices become model terms, in which
// order, over which individuals, and which genomic matrices stay afterwards.
#include <gtest/gtest.h>

#include <armadillo>

#include "app/kavrin.h"
#include "geno_fixture.h"

using genofx::Codes;

// makeXRM appends one dense term per kind, GA then GD, after any term already listed. xrm is the
// model-by-model block in model_ids order. xrm_extra has one row per remaining genotyped
// individual and one column per model individual. Positions assume ids ind1..ind7 at 0..6, so ind5
// maps to 4.
TEST(GenomicTerms, RegisteredAdditiveBeforeDominanceInModelOrder) {
    kvtest::TempDir dir;
    const std::size_t n = 7, m = 25;
    const Codes codes = genofx::random_codes(n, m, 31);
    const std::vector<std::string> ids = genofx::sample_ids(n);
    genofx::write_fileset(dir.file("g"), codes, ids);
    const std::vector<bool> all_s(n, true), all_m(m, true);
    const auto GA = genofx::dense_grm(codes, all_s, all_m, false);
    const auto GD = genofx::dense_grm(codes, all_s, all_m, true);

    struct Case {
        bool snp_effect, gebv;
        bool keeps;
    };
    // keeps is true exactly when SNP effects or GEBV are requested.
    for (const Case& c : std::vector<Case>{{false, false, false}, {true, false, true}, {false, true, true}}) {
        parameter p;
        p.bfile = dir.file("g");
        p.add = p.dom = true;
        p.do_snp_effect = c.snp_effect;
        if (c.gebv) p.gebv = "given.txt";
        p.out = dir.file("o");
        kavrin<float> run(p);
        run.read_bfile(p.bfile);
        // The model holds three genotyped individuals in its own order; the
        // other four become the extra individuals of each term.
        run.model_ids = {"ind5", "ind2", "ind7"};
        const std::vector<std::size_t> model_pos = {4, 1, 6}, extra_pos = {0, 2, 3, 5};
        run.xrm_types = {'s'};  // a term registered before
        run.spa_xrms.resize(1);
        run.makeXRM();
        // The earlier 's' term stays first, and both genomic terms follow as 'd'.
        ASSERT_EQ(run.xrm_types, (std::vector<char>{'s', 'd', 'd'}));
        ASSERT_EQ(run.den_xrms.size(), 2u);
        for (std::size_t t = 0; t < 2; ++t) {
            const DenXRM& term = run.den_xrms[t];
            const auto& E = t == 0 ? GA : GD;
            EXPECT_EQ(term.name, t == 0 ? "GA" : "GD");
            EXPECT_EQ(term.ids, ids);
            EXPECT_EQ(term.extra_ids, (std::vector<std::string>{"ind1", "ind3", "ind4", "ind6"}));
            ASSERT_EQ(term.xrm.n_rows, 3u);
            ASSERT_EQ(term.xrm_extra.n_rows, 4u);
            ASSERT_EQ(term.xrm_extra.n_cols, 3u);
            for (std::size_t b = 0; b < 3; ++b) {
                for (std::size_t a = 0; a < 3; ++a)
                    EXPECT_NEAR(term.xrm(a, b), E[model_pos[a]][model_pos[b]], 1e-5);
                for (std::size_t r = 0; r < 4; ++r)
                    EXPECT_NEAR(term.xrm_extra(r, b), E[extra_pos[r]][model_pos[b]], 1e-5);
            }
        }
        // The full genomic matrices survive only when a later SNP-effect or GEBV step is asked
        // for.
        EXPECT_EQ(run.add_grm.is_empty(), !c.keeps);
        EXPECT_EQ(run.dom_grm.is_empty(), !c.keeps);
        if (c.keeps) {
            EXPECT_NEAR(run.add_grm(0, 6), GA[0][6], 1e-5);
            EXPECT_NEAR(run.dom_grm(3, 3), GD[3][3], 1e-5);
        }
        // Allele frequencies are kept in every case.
        EXPECT_EQ(run.snp_map.freq_a1.n_elem, m);
        // No "--make-xrm": nothing written.
        EXPECT_FALSE(kvtest::file_exists(dir.file("o.GA.bin")));
    }
}

// With neither add nor dom set, makeXRM turns on add and builds only GA. All five model ids are
// genotyped, so no extra individuals remain.
TEST(GenomicTerms, NoKindMeansAdditiveAndModelIndividualsMustBeGenotyped) {
    kvtest::TempDir dir;
    const Codes codes = genofx::random_codes(5, 12, 8);
    genofx::write_fileset(dir.file("g"), codes, genofx::sample_ids(5));
    parameter p;
    p.bfile = dir.file("g");
    p.out = dir.file("o");
    kavrin<double> run(p);
    run.read_bfile(p.bfile);
    run.model_ids = {"ind1", "ind2", "ind3", "ind4", "ind5"};
    run.makeXRM();
    EXPECT_TRUE(run.param.add);
    ASSERT_EQ(run.den_xrms.size(), 1u);
    EXPECT_EQ(run.den_xrms[0].name, "GA");
    EXPECT_TRUE(run.den_xrms[0].extra_ids.empty());
    EXPECT_EQ(run.den_xrms[0].xrm.n_rows, 5u);

    kavrin<double> other(p);
    other.read_bfile(p.bfile);
    // A model id with no genotypes makes makeXRM exit with status 1 and name the missing
    // individual.
    other.model_ids = {"ind1", "stranger"};
    EXPECT_EXIT(other.makeXRM(), ::testing::ExitedWithCode(1),
                "Error: .*individual stranger of the model is not among the individuals of the matrix GA");
}
