// SNP effects after a multi-trait analysis with genotypes: each trait's file
// equals the file derived from that trait's genomic breeding values alone.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "snp_fixture.h"

TEST(MultiTraitSnpEffects, EachTraitEqualsItsBreedingValueRoute) {
    kvtest::TempDir dir;
    const std::string data = std::string(KAVRIN_SOURCE_DIR) + "/examples/example";
    // Every genotyped animal gets a genomic value, so the genomic matrix of
    // the breeding-value route needs the ridge; the model solve takes it too.
    const auto fit = kvtest::run_kavrin({"--mme", "--pheno", data + ".phe", "--pheno-pos", "4", "5", "--dcovar", "2", "2",
                                         "--qcovar", "3", "3", "--bfile", data, "--vc-priors", "4,6", "2,3",
                                         "--covc-priors", "1.4", "1.3", "--snp-effect", "--ridge-value", "0.01", "--out",
                                         "mt"},
                                        dir.path());
    ASSERT_EQ(fit.status, 0) << fit.err;
    // The log names the per-trait output files, and the weight trait's file must be among them.
    EXPECT_TRUE(snpfx::contains(fit.err, "mt.weight.snpeff")) << fit.err;
    for (const std::string trait : {"weight", "height"}) {
        SCOPED_TRACE(trait);
        const kvtest::Table rand = kvtest::read_table(dir.file("mt." + trait + ".rand"));
        // The header's first entry names the key column, so the values of a row start at header
        // position 1; this is why the value index below is col - 1. When GA is missing, col equals
        // the header size and the next assertion fails.
        const auto col = std::find(rand.header.begin(), rand.header.end(), "GA") - rand.header.begin();
        ASSERT_LT(static_cast<std::size_t>(col), rand.header.size()) << "no genomic column";
        {
            // The inner block closes the stream, so the file is flushed before the single-trait
            // run reads it.
            std::ofstream gebv(dir.file(trait + ".gebv"));
            gebv << "id\tGA\n";
            for (const auto& id : rand.keys) {
                const double v = rand.rows.at(id)[static_cast<std::size_t>(col) - 1];
                ASSERT_TRUE(std::isfinite(v)) << id;
                // Nine significant digits keep enough precision that the breeding values written
                // here read back as the ones the model produced.
                gebv.precision(9);
                gebv << id << "\t" << v << "\n";
            }
        }
        // The same ridge as the model fit, so both routes solve through the same regularised
        // genomic matrix.
        const auto single = kvtest::run_kavrin({"--snp-effect", "--gebv", trait + ".gebv", "--bfile", data,
                                                "--ridge-value", "0.01", "--out", "st." + trait},
                                               dir.path());
        ASSERT_EQ(single.status, 0) << single.err;
        const snpfx::SnpFile per_trait = snpfx::read_snpeff(dir.file("mt." + trait + ".snpeff"));
        const snpfx::SnpFile alone = snpfx::read_snpeff(dir.file("st." + trait + ".snpeff"));
        EXPECT_EQ(per_trait.header, alone.header);
        // The example fileset gives 600 marker lines.
        ASSERT_EQ(per_trait.lines.size(), 600u);
        ASSERT_EQ(per_trait.lines.size(), alone.lines.size());
        // The tolerance is relative to the largest magnitude in the last column. For example, a
        // largest value of 0.05 allows differences up to 1e-5. A zero scale would make every
        // comparison exact, so it is rejected first.
        double scale = 0;
        for (const auto& l : alone.lines) scale = std::max(scale, std::fabs(l.values.back()));
        ASSERT_GT(scale, 0);
        for (std::size_t j = 0; j < alone.lines.size(); ++j) {
            EXPECT_EQ(per_trait.lines[j].id, alone.lines[j].id);
            ASSERT_EQ(per_trait.lines[j].values.size(), alone.lines[j].values.size());
            for (std::size_t c = 0; c < alone.lines[j].values.size(); ++c)
                EXPECT_NEAR(per_trait.lines[j].values[c], alone.lines[j].values[c], 2e-4 * scale)
                    << alone.lines[j].id;
        }
    }
}
