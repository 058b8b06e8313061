// The pieces of the SNP-effect computation against dense evaluations of the
// same formulas from the two-bit codes.
#include <gtest/gtest.h>

#include <cmath>

#include "app/utils.h"
#include "snp/snp_effects.h"
#include "snp_fixture.h"
#include "test_random.h"

using snpfx::Codes;

namespace {

// Writes the codes as a fileset in a temporary directory and opens the backend over n samples and
// every marker.
struct Fileset {
    kvtest::TempDir dir;
    BfileBackend backend;
    Codes codes;
    std::size_t n;
    Fileset(const Codes& c, std::size_t n_samples) : codes(c), n(n_samples) {
        genofx::write_fileset(dir.file("g"), codes, genofx::sample_ids(n), true);
        backend.set_backend(dir.file("g"), n, codes.size());
    }
};

// Indices of the set flags. For example, {false, true, true} gives {1, 2}.
std::vector<std::size_t> flagged(const std::vector<bool>& flags) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < flags.size(); ++k)
        if (flags[k]) out.push_back(k);
    return out;
}

// w_k * sum_i x(i, k) S(i, t), no divisor.
arma::mat dense_products(const Codes& codes, const std::vector<std::size_t>& rows,
                         const std::vector<std::size_t>& markers, const arma::mat& S, bool dominance,
                         const std::vector<double>& w) {
    // Each product is scaled by w_k divided by the mean weight. For example, weights {1, 3, 2, 2}
    // have mean 2, so the factors are 0.5, 1.5, 1 and 1. Empty weights leave the products
    // unscaled.
    arma::mat out(markers.size(), S.n_cols, arma::fill::zeros);
    double mean = 0.0;
    for (double v : w) mean += v;
    if (!w.empty()) mean /= static_cast<double>(w.size());
    for (std::size_t k = 0; k < markers.size(); ++k)
        for (arma::uword t = 0; t < S.n_cols; ++t) {
            for (std::size_t i = 0; i < rows.size(); ++i)
                out(k, t) += snpfx::code_value(codes[markers[k]][rows[i]], dominance) * S(i, t);
            if (!w.empty()) out(k, t) *= w[k] / mean;
        }
    return out;
}

// Compares genotype_products with the dense reference for both kinds and for block sizes of 1, 3
// and 10000 markers. The last is larger than any marker count here, so it reads a single block.
template <typename T>
void check_products(Fileset& f, const std::vector<bool>& samples, const std::vector<bool>& markers,
                    const std::vector<double>& weights, arma::uword traits) {
    const auto rows = flagged(samples), cols = flagged(markers);
    kvtest::set_seed(5);
    const arma::mat S = kvtest::randn<arma::mat>(rows.size(), traits);
    std::vector<float> wf(weights.begin(), weights.end());
    const arma::Row<float> w = normalised_weights(wf);
    // The dense reference uses no frequencies, and it is checked against these zero frequencies.
    const arma::Row<float> freq(cols.size(), arma::fill::zeros);
    for (bool dom : {false, true}) {
        const arma::mat want = dense_products(f.codes, rows, cols, S, dom, weights);
        for (std::uint64_t step : {1u, 3u, 10000u}) {
            // The fourth field is true only when every sample is selected.
            SnpGenotypes g{f.backend, markers, samples, rows.size() == f.n, step, freq, w, w};
            const arma::Mat<T> got = genotype_products(g, dom ? DOM : ADD, arma::conv_to<arma::Mat<T>>::from(S), w);
            ASSERT_EQ(got.n_rows, want.n_rows);
            ASSERT_EQ(got.n_cols, want.n_cols);
            // The tolerance grows with the largest expected magnitude. For example, with a largest
            // value of 9 a double result may differ by 1e-5.
            const double tol = (std::is_same<T, float>::value ? 1e-5 : 1e-6) * (1.0 + arma::abs(want).max());
            EXPECT_LT(arma::abs(arma::conv_to<arma::mat>::from(got) - want).max(), tol)
                << "dom " << dom << " step " << step << " traits " << traits;
        }
    }
}

}  // namespace

TEST(SnpEffectPieces, GenotypeProductsMatchTheCodesForEveryBlocking) {
    const std::size_t n = 13, m = 17;
    // The same codes are written once and reused by every check below.
    Codes codes = genofx::random_codes(n, m, 11);  // missing genotypes included
    Fileset f(codes, n);
    std::vector<bool> all_s(n, true), some_s(n, true), some_m(m, true);
    some_s[0] = some_s[6] = some_s[12] = false;
    some_m[2] = some_m[15] = some_m[16] = false;  // markers left out after the last kept one
    std::vector<double> weights;
    // One weight per kept marker (14), cycling through 0.25, 1.25, 2.25, 3.25 and 4.25.
    for (std::size_t k = 0; k < flagged(some_m).size(); ++k) weights.push_back(0.25 + static_cast<double>(k % 5));
    check_products<double>(f, all_s, std::vector<bool>(m, true), {}, 1);
    check_products<double>(f, some_s, some_m, {}, 1);
    check_products<double>(f, some_s, some_m, weights, 1);
    check_products<double>(f, some_s, some_m, weights, 3);
    check_products<float>(f, some_s, some_m, weights, 1);
    check_products<float>(f, all_s, some_m, {}, 2);
}

// Checks the per-marker divisor terms and that snp_effects_of equals the dense effects times the
// scale argument.
TEST(SnpEffectPieces, EffectsAreProductsOverTheMarkerVariance) {
    const std::size_t n = 6, m = 4;
    const Codes codes = genofx::random_codes(n, m, 2);
    Fileset f(codes, n);
    const std::vector<bool> s(n, true), mk(m, true);
    const arma::Row<float> freq = {0.1f, 0.5f, 0.0f, 0.8f};
    std::vector<double> p(freq.begin(), freq.end());
    // A marker with frequency 0 or 1 adds nothing to the divisor.
    EXPECT_NEAR(marker_divisor(freq, ADD), 0.18 + 0.5 + 0.0 + 0.32, 1e-6);
    // The dominance term is 2p(1-p)(1 - 2p(1-p)). For example, p = 0.1 gives 0.18 * 0.82.
    EXPECT_NEAR(marker_divisor(freq, DOM), 0.18 * 0.82 + 0.25 + 0.0 + 0.32 * 0.68, 1e-6);
    kvtest::set_seed(9);
    const arma::vec sol = kvtest::randn<arma::vec>(n);
    for (bool dom : {false, true}) {
        SnpGenotypes g{f.backend, mk, s, true, 3, freq, {}, {}};
        const arma::mat got = snp_effects_of(g, dom ? DOM : ADD, arma::mat(sol), 2.5);
        std::vector<std::size_t> rows = {0, 1, 2, 3, 4, 5}, cols = {0, 1, 2, 3};
        std::vector<double> want = snpfx::dense_effects(codes, rows, cols, p, sol, dom);
        // 2.5 is the scale passed to snp_effects_of.
        for (auto& v : want) v *= 2.5;
        snpfx::expect_close(std::vector<double>(got.begin(), got.end()), want, 1e-6, dom ? "dom" : "add");
    }
}

// effects_from_py must pick each common individual's Py by id and scale the additive and dominance
// effects by their variances.
TEST(SnpEffectPieces, EffectsFromTheFittedModel) {
    const std::size_t n = 9, m = 12;
    const Codes codes = genofx::random_codes(n, m, 21);
    Fileset f(codes, n);
    const std::vector<std::string> geno = genofx::sample_ids(n);
    // The model lists five of the genotyped individuals in its own order.
    const std::vector<std::string> model = {"ind7", "ind2", "ind9", "ind4", "ind5"};
    const arma::vec Py = {0.3, -1.2, 0.8, 0.05, 0.05};
    const arma::vec vc = {0.7, 2.0, 0.4, 1.5};  // environmental, additive, dominance, residual
    std::vector<bool> samples(n, true);
    const std::vector<std::string> common = keepCom(geno, model);  // ind2 ind4 ind5 ind7 ind9
    // False because not every sample stays. The selection keeps indices 1, 3, 4, 6 and 8.
    EXPECT_FALSE(narrow_samples(samples, geno, common));
    const std::vector<bool> mk(m, true);
    arma::Row<float> freq(m);
    std::vector<double> p;
    for (std::size_t k = 0; k < m; ++k) {
        p.push_back(genofx::freq_a1(codes[k], std::vector<bool>(n, true)));
        freq[k] = static_cast<float>(p.back());
    }
    // The fourth field is false since only five of nine samples are selected.
    SnpGenotypes g{f.backend, mk, samples, false, 5, freq, {}, {}};
    arma::mat add, dom;
    effects_from_py(g, common, model, Py, vc, true, true, add, dom);
    const std::vector<std::size_t> rows = {1, 3, 4, 6, 8}, cols = flagged(mk);
    // Py rearranged into genotype order. For example, ind2 is second in the model list, so s
    // starts with -1.2.
    const arma::vec s = {-1.2, 0.05, 0.05, 0.3, 0.8};  // Py of ind2 ind4 ind5 ind7 ind9
    // Additive effects use vc[1] = 2.0 and dominance effects use vc[2] = 0.4.
    std::vector<double> want_add = snpfx::dense_effects(codes, rows, cols, p, 2.0 * s, false);
    std::vector<double> want_dom = snpfx::dense_effects(codes, rows, cols, p, 0.4 * s, true);
    snpfx::expect_close(std::vector<double>(add.begin(), add.end()), want_add, 1e-6, "add");
    snpfx::expect_close(std::vector<double>(dom.begin(), dom.end()), want_dom, 1e-6, "dom");
    // One kind: its variance is second from the end.
    arma::mat add_only, none;
    // With one kind, the variance taken is vc[2] = 0.4, not the additive 2.0, and the dominance
    // output is left empty.
    effects_from_py(g, common, model, Py, vc, true, false, add_only, none);
    want_add = snpfx::dense_effects(codes, rows, cols, p, 0.4 * s, false);
    snpfx::expect_close(std::vector<double>(add_only.begin(), add_only.end()), want_add, 1e-6, "add only");
    EXPECT_TRUE(none.is_empty());
}

// Common ids follow genotype order. Their positions are looked up in the relationship matrix's id
// list and in the value list.
TEST(SnpEffectPieces, IndividualsOfTheRouteThroughValues) {
    const std::vector<std::string> geno = {"a", "b", "c", "d"};
    const std::vector<std::string> values = {"x", "c", "a", "a", "e"};
    const ValueRoute r = plan_value_route(geno, values, {"d", "c", "b", "a"});
    EXPECT_EQ(r.common_ids, (std::vector<std::string>{"a", "c"}));
    // In the matrix list {d, c, b, a}, a is at 3 and c is at 1.
    EXPECT_EQ(std::vector<arma::uword>(r.grm_pos.begin(), r.grm_pos.end()), (std::vector<arma::uword>{3, 1}));
    // An individual listed twice takes its first row.
    EXPECT_EQ(std::vector<arma::uword>(r.value_pos.begin(), r.value_pos.end()), (std::vector<arma::uword>{2, 1}));
    // A reorder is needed because the matrix list differs from the common order. A list equal to
    // {a, c} needs none.
    EXPECT_TRUE(r.reorder);
    EXPECT_FALSE(plan_value_route(geno, values, {"a", "c"}).reorder);

    EXPECT_EXIT(plan_value_route(geno, {"x", "y"}, geno), ::testing::ExitedWithCode(1),
                "Error: .*no individual has both genotypes and genetic values");
    // c has genotypes and values but is missing from the matrix list, so planning stops.
    EXPECT_EXIT(plan_value_route(geno, values, {"d", "b", "a"}), ::testing::ExitedWithCode(1),
                "Error: .*the individual \\[c\\] has genotypes and genetic values but is not in the relationship matrix");
}

// geno lists the currently selected samples in mask order. narrow_samples clears those not kept
// and returns true only when all stay selected.
TEST(SnpEffectPieces, NarrowingTheSampleSelection) {
    struct Case {
        std::vector<bool> mask;
        std::vector<std::string> geno, keep;
        std::vector<bool> after;
        bool all;
    };
    // In the first case, the selected entries 0, 2, 3 and 4 are a, b, c and d, so keeping b and d
    // leaves 2 and 4. In the third case both duplicates of a stay.
    const std::vector<Case> cases = {
        {{true, false, true, true, true}, {"a", "b", "c", "d"}, {"b", "d"}, {false, false, true, false, true}, false},
        {{true, true}, {"a", "b"}, {"b", "a"}, {true, true}, true},
        {{true, true, true}, {"a", "a", "b"}, {"a"}, {true, true, false}, false},
    };
    for (const auto& c : cases) {
        std::vector<bool> mask = c.mask;
        EXPECT_EQ(narrow_samples(mask, c.geno, c.keep), c.all);
        EXPECT_EQ(mask, c.after);
    }
    std::vector<bool> mask = {true, true, false};
    // The mask selects two samples but only one id is given.
    EXPECT_EXIT(narrow_samples(mask, {"a"}, {"a"}), ::testing::ExitedWithCode(1), "Error: .*does not match");
}

// value_column gives ncols - 3 for the additive column when both kinds are present, otherwise
// ncols - 2. A result below zero is an error.
TEST(SnpEffectPieces, ColumnsAndWeights) {
    struct Case {
        arma::uword ncols;
        bool both, dominance;
        arma::uword column;
    };
    for (const Case& c : std::vector<Case>{{4, true, false, 1}, {4, true, true, 2}, {3, false, false, 1},
                                           {2, false, true, 0}, {3, true, false, 0}}) {
        EXPECT_EQ(value_column(c.ncols, c.both, c.dominance), c.column) << c.ncols << c.both << c.dominance;
    }
    EXPECT_EXIT(value_column(2, true, false), ::testing::ExitedWithCode(1), "Error: .*too few to hold the additive");
    EXPECT_EXIT(value_column(1, false, true), ::testing::ExitedWithCode(1), "Error: .*too few to hold the dominance");

    // The weights have mean 2, so they are halved.
    const arma::Row<float> w = normalised_weights({1.0f, 3.0f, 2.0f, 2.0f});
    EXPECT_FLOAT_EQ(w[0], 0.5f);
    EXPECT_FLOAT_EQ(w[1], 1.5f);
    EXPECT_TRUE(normalised_weights({}).is_empty());
    EXPECT_EXIT(normalised_weights({0.0f, 0.0f}), ::testing::ExitedWithCode(1), "Error: .*mean of the SNP weights is 0");

    // A matrix that is empty or not square in the individual count is rejected.
    arma::fmat empty, wrong(3, 2);
    EXPECT_EXIT(require_grm(empty, 3, "additive"), ::testing::ExitedWithCode(1),
                "Error: .*additive genomic relationship matrix is not available");
    EXPECT_EXIT(require_grm(wrong, 3, "dominance"), ::testing::ExitedWithCode(1),
                "Error: .*dominance relationship matrix of 3 x 2 does not match its 3 individuals");
}

// solve_grm with and without PCG is compared against a dense solve of G plus the ridge on its
// diagonal.
TEST(SnpEffectPieces, SolvesThroughTheRelationshipMatrix) {
    const std::size_t n = 20;
    const arma::mat G = snpfx::spd_matrix(n, 4);
    kvtest::set_seed(8);
    const arma::mat B = kvtest::randn<arma::mat>(n, 2);
    const float ridge = 0.25f;
    const arma::mat want = arma::solve(G + ridge * arma::eye(n, n), B);
    for (bool pcg : {false, true}) {
        SnpSolveOptions opt;
        opt.pcg = pcg;
        opt.ridge = ridge;
        opt.tol = 1e-6f;
        // solve_grm takes the matrix by non-const reference, so each pass gets a fresh copy.
        arma::fmat Gf = arma::conv_to<arma::fmat>::from(G);
        const arma::fmat got = solve_grm(Gf, arma::conv_to<arma::fmat>::from(B), opt);
        EXPECT_LT(arma::abs(arma::conv_to<arma::mat>::from(got) - want).max(), 1e-4 * arma::abs(want).max()) << pcg;
    }
    // A genomic matrix centred by its own frequencies is singular along the
    // vector of ones: without a ridge the solve would only amplify rounding.
    const Codes codes = genofx::random_codes(10, 30, 3);
    const auto K = genofx::dense_grm(codes, std::vector<bool>(10, true), std::vector<bool>(30, true), false);
    arma::fmat C(10, 10);
    for (std::size_t a = 0; a < 10; ++a)
        for (std::size_t b = 0; b < 10; ++b) C(a, b) = static_cast<float>(K[a][b]);
    const arma::fmat rhs(10, 1, arma::fill::ones);
    // Without a ridge, the singular centred matrix makes solve_grm stop and suggest --ridge-value.
    EXPECT_EXIT(
        {
            arma::fmat copy = C;
            solve_grm(copy, rhs, SnpSolveOptions());
        },
        ::testing::ExitedWithCode(1), "Error: .*matrix is not invertible, try to specify flag '--ridge-value'");
    SnpSolveOptions with_ridge;
    with_ridge.ridge = 0.5f;
    arma::fmat copy = C;
    EXPECT_TRUE(solve_grm(copy, rhs, with_ridge).is_finite());
}

// Values are printed with six significant digits, so 1/3 gives 0.333333, 1234567 gives
// 1.23457e+06, and NaN is written as nan.
TEST(SnpEffectPieces, SnpEffectFileLayout) {
    kvtest::TempDir dir;
    Map map;
    map.id = {"s1", "s2"};
    map.a1 = {"A", "C"};
    map.a2 = {"G", "T"};
    map.freq_a1 = {0.25f, 1.0f / 3.0f};
    const arma::vec add = {1.5, -2.0e-7}, dom = {1234567.0, std::nan("")};
    struct Case {
        bool add, dom;
        std::string text;
    };
    const std::vector<Case> cases = {
        {true, false, "id\ta1\ta2\tfreq_a1\tadd_a1\ns1\tA\tG\t0.25\t1.5\ns2\tC\tT\t0.333333\t-2e-07\n"},
        {false, true, "id\ta1\ta2\tfreq_a1\tdom_a1\ns1\tA\tG\t0.25\t1.23457e+06\ns2\tC\tT\t0.333333\tnan\n"},
        {true, true,
         "id\ta1\ta2\tfreq_a1\tadd_a1\tdom_a1\ns1\tA\tG\t0.25\t1.5\t1.23457e+06\ns2\tC\tT\t0.333333\t-2e-07\tnan\n"},
    };
    for (const auto& c : cases) {
        write_snpeff(dir.file("o.snpeff"), map, c.add, c.dom, c.add ? add : arma::vec(), c.dom ? dom : arma::vec());
        EXPECT_EQ(kvtest::read_file(dir.file("o.snpeff")), c.text);
    }
    // Writing to /dev/full fails after opening, so a write error is reported rather than an open
    // error.
    EXPECT_EXIT(write_snpeff("/dev/full", map, true, false, add, arma::vec()), ::testing::ExitedWithCode(1),
                "Error: .*can not write the file \\[/dev/full\\]");
    EXPECT_EXIT(write_snpeff(dir.file("no/such/o.snpeff"), map, true, false, add, arma::vec()),
                ::testing::ExitedWithCode(1), "Error: .*can not open the file \\[.*no/such/o.snpeff\\] to write\\.");
}
