// The SNP-effect and mating runs that the README shows, on the example data.
#include <gtest/gtest.h>

#include "snp_fixture.h"

// Fits additive marker effects on the example data, then scores every sire-dam pair of the same
// genotypes with that effect file, so the second run reads the first run's output.
TEST(ExampleData, GenomicAnalysisThenMating) {
    kvtest::TempDir dir;
    const std::string data = std::string(KAVRIN_SOURCE_DIR) + "/examples/example";
    const auto fit = kvtest::run_kavrin({"--single-trait", "--pheno", data + ".phe", "--pheno-pos", "4", "--dcovar", "2",
                                         "--qcovar", "3", "--bfile", data, "--snp-effect", "--out", "gblup"},
                                        dir.path());
    ASSERT_EQ(fit.status, 0) << fit.err;
    const snpfx::SnpFile effects = snpfx::read_snpeff(dir.file("gblup.snpeff"));
    EXPECT_EQ(effects.header, "id\ta1\ta2\tfreq_a1\tadd_a1");
    // One line per marker, 600 in the example genotypes, each with two values.
    ASSERT_EQ(effects.lines.size(), 600u);
    for (const auto& l : effects.lines) {
        ASSERT_EQ(l.values.size(), 2u) << l.id;
        EXPECT_TRUE(std::isfinite(l.values[1])) << l.id;
    }
    const auto mate = kvtest::run_kavrin({"--mating", "--bfile", data, "--score", "gblup.snpeff", "--out", "gblup"},
                                         dir.path());
    ASSERT_EQ(mate.status, 0) << mate.err;
    EXPECT_TRUE(snpfx::contains(mate.err, "158 sirs and 142 dams with shared 600 markers will be used for analysis."));
    const std::string text = kvtest::read_file(dir.file("gblup.mating"));
    // Header plus one line per pair: 1 + 158 × 142 = 22,437 line ends.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), 1u + 158u * 142u);
}
