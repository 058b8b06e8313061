// Allele frequencies and genomic relationship matrices against the formulas
// evaluated densely from the two-bit codes.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>

#include "geno_fixture.h"
#include "genotype/genomic.h"
#include "test_random.h"

using genofx::Codes;

namespace {

// The fileset is always written with garbage set, so every test here also reads records with set
// bits in their unused tail slots.
struct Fileset {
    kvtest::TempDir dir;
    BfileBackend backend;
    Codes codes;
    // The individual count n must match the length of each marker's code row, because the records
    // are built from n codes each.
    Fileset(const Codes& c, std::size_t n) : codes(c) {
        genofx::write_fileset(dir.file("g"), codes, genofx::sample_ids(n), true);
        backend.set_backend(dir.file("g"), n, codes.size());
    }
};

// The size checks are ASSERTs, so a matrix of the wrong shape stops the comparison before any
// out-of-range element is read.
void expect_matrix_near(const arma::Mat<float>& K, const std::vector<std::vector<double>>& E, double tol) {
    ASSERT_EQ(K.n_rows, E.size());
    ASSERT_EQ(K.n_cols, E.size());
    for (std::size_t a = 0; a < E.size(); ++a)
        for (std::size_t b = 0; b < E.size(); ++b) EXPECT_NEAR(K(a, b), E[a][b], tol) << a << "," << b;
}

}  // namespace

// The frequencies are checked for many combinations of block step, sample mask and marker mask.
// Each one must equal the a1 frequency counted straight from the codes.
TEST(AlleleFrequency, MatchesTheCountsForEveryBlockingAndSelection) {
    const std::size_t n = 11, m = 9;
    Codes codes = genofx::random_codes(n, m, 3);
    // A missing code counts as one copy of a1, so an all-missing marker has frequency 11 / 22 =
    // 0.5.
    codes[0].assign(n, 1);  // all missing: 0.5
    codes[1].assign(n, 0);  // all a1/a1: 1
    codes[2].assign(n, 3);  // all a2/a2: 0
    Fileset f(codes, n);
    const std::vector<bool> all_s(n, true);
    std::vector<bool> some_s(n, true);
    some_s[0] = some_s[5] = some_s[10] = false;
    // Excluded markers after the last kept one; kept count a multiple of the step.
    const std::vector<bool> mask_tail = {true, true, true, false, true, true, false, false, false};
    const std::vector<bool> all_m(m, true);
    struct Case {
        std::vector<bool> smask, mmask;
        std::uint64_t step;
    };
    // A step of 10000 reads every marker in one block, while a step of 1 reads one marker per
    // block. mask_tail keeps five markers, so a step of 5 gives exactly one full block followed by
    // excluded markers only.
    const std::vector<Case> cases = {{all_s, all_m, 10000}, {all_s, all_m, 1},      {some_s, all_m, 4},
                                     {some_s, mask_tail, 5}, {all_s, mask_tail, 1}, {some_s, mask_tail, 2}};
    for (const auto& c : cases) {
        std::vector<bool> smask = c.smask, mmask = c.mmask;
        arma::Row<float> freq;
        // freq is passed in empty, and it must come back with one entry for each kept marker.
        getFreq(f.backend, c.step, smask, mmask, freq);
        // The ASSERT stops the loop before it would index past a frequency row that is too short.
        ASSERT_EQ(freq.n_elem, static_cast<arma::uword>(std::count(mmask.begin(), mmask.end(), true)));
        std::size_t k = 0;
        for (std::size_t j = 0; j < m; ++j) {
            if (!mmask[j]) continue;
            EXPECT_NEAR(freq[k], genofx::freq_a1(codes[j], smask), 1e-6) << "marker " << j << " step " << c.step;
            ++k;
        }
    }
    // A step of 3 splits the nine markers into three blocks. Markers 0 to 2, with the fixed codes,
    // then form the first block.
    std::vector<bool> smask = all_s, mmask = all_m;
    arma::Row<float> freq;
    getFreq(f.backend, 3, smask, mmask, freq);
    EXPECT_FLOAT_EQ(freq[0], 0.5f);
    EXPECT_FLOAT_EQ(freq[1], 1.0f);
    EXPECT_FLOAT_EQ(freq[2], 0.0f);
}

// The frequency file has one header line and then one tab-separated line for each marker whose
// mask flag is set.
TEST(AlleleFrequency, FrequencyFile) {
    kvtest::TempDir dir;
    Map map;
    map.id = {"s1", "s3"};
    map.a1 = {"A", "C"};
    map.a2 = {"G", "T"};
    // The mask has three flags but only two ids and frequencies. The test expects the two kept
    // markers to be written as s1 and s3.
    map.mask = {true, false, true};
    map.freq_a1 = {0.25f, 1.0f / 3.0f};
    write_freq(dir.file("x.freq"), map);
    // 1 / 3 is written as 0.333333, six significant digits, which is the default precision of
    // standard stream output.
    EXPECT_EQ(kvtest::read_file(dir.file("x.freq")), "SNP\ta1\ta2\tfreq_a1\ns1\tA\tG\t0.25\ns3\tC\tT\t0.333333\n");
    // Writing into a directory that does not exist must exit with status 1 and name the file in
    // brackets.
    EXPECT_EXIT(write_freq(dir.file("no/such/dir/x.freq"), map), ::testing::ExitedWithCode(1),
                "Error: .*can not open the file \\[.*x.freq\\] to write.");
}

// With p = 0.5, the additive values 2, 1 and 0 are centred at 2p = 1, giving 1, 0 and -1. Dividing
// by 2p(1 - p) = 0.5 gives a diagonal of 2 and a corner of -2.
TEST(GenomicMatrix, ThreeIndividualsAtOneMarker) {
    // a1/a1, heterozygote, a2/a2: p = 0.5.
    Fileset f({{0, 2, 3}}, 3);
    std::vector<bool> s(3, true), mk(1, true);
    std::vector<float> no_weights;
    arma::Mat<float> GA, GD;
    makeGRM(f.backend, 10, s, mk, arma::Row<float>{0.5f}, no_weights, ADD, GA);
    // The dominance values are 0, 1 and 0, centred at h = 0.5, which gives -0.5, 0.5 and -0.5. The
    // products, ±0.25, are divided by h(1 - h) = 0.25, so every entry is ±1.
    makeGRM(f.backend, 10, s, mk, arma::Row<float>{0.5f}, no_weights, DOM, GD);
    const arma::Mat<float> ga = {{2, 0, -2}, {0, 0, 0}, {-2, 0, 2}};
    const arma::Mat<float> gd = {{1, -1, 1}, {-1, 1, -1}, {1, -1, 1}};
    EXPECT_TRUE(arma::approx_equal(GA, ga, "absdiff", 1e-6f));
    EXPECT_TRUE(arma::approx_equal(GD, gd, "absdiff", 1e-6f));
}

// The matrices from the packed backend are compared with dense_grm for every case and both
// encodings. The tolerance allows for single-precision accumulation over 23 markers.
TEST(GenomicMatrix, MatchesTheDenseFormulas) {
    const std::size_t n = 13, m = 23;
    Codes codes = genofx::random_codes(n, m, 21);
    // A marker where every individual is a1/a1 has p = 1 and h = 0. It adds nothing to the
    // numerator and nothing to the sum of variances.
    codes[4].assign(n, 0);  // monomorphic: adds nothing
    Fileset f(codes, n);
    std::vector<bool> all_s(n, true), some_s(n, true), all_m(m, true), some_m(m, true);
    some_s[0] = some_s[3] = some_s[12] = false;
    for (std::size_t j : {1, 7, 8, 20, 21, 22}) some_m[j] = false;
    struct Case {
        std::vector<bool> smask, mmask;
        std::uint64_t step;
        bool weighted;
    };
    // The steps range from 1 to a single block, and 17 leaves a partial last block. The weighted
    // cases use either the masked markers or the masked samples.
    const std::vector<Case> cases = {
        {all_s, all_m, 10000, false}, {all_s, all_m, 5, false}, {some_s, some_m, 1, false},
        {some_s, some_m, 17, false},  {all_s, some_m, 4, true},  {some_s, all_m, 23, true},
    };
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> wd(0.0, 3.0);
    for (const auto& c : cases) {
        std::vector<bool> smask = c.smask, mmask = c.mmask;
        // Weights are given per kept marker, so their count is the number of kept markers and not
        // m.
        const std::size_t mk = static_cast<std::size_t>(std::count(mmask.begin(), mmask.end(), true));
        std::vector<double> wdouble;
        std::vector<float> weights;
        if (c.weighted) {
            for (std::size_t j = 0; j < mk; ++j) weights.push_back(static_cast<float>(wd(gen)));
            // A zero weight removes the marker's cross products but not its variance, which is
            // still added to the denominator in dense_grm.
            weights[1] = 0.0f;  // counts in the denominator only
            for (float w : weights) wdouble.push_back(w);
        }
        arma::Row<float> freq;
        // The frequencies come from the same masks and step, so the matrix check also relies on
        // getFreq being right.
        getFreq(f.backend, c.step, smask, mmask, freq);
        for (GenoEncoding enc : {ADD, DOM}) {
            // K starts as a 2 by 2 matrix of 9s, and makeGRM must resize it and overwrite every
            // entry.
            arma::Mat<float> K(2, 2, arma::fill::value(9.0f));  // previous content does not matter
            makeGRM(f.backend, c.step, smask, mmask, freq, weights, enc, K);
            SCOPED_TRACE(testing::Message() << "step " << c.step << " enc " << enc << " weighted " << c.weighted);
            // dense_grm takes the weights as doubles, and they were converted from the same floats
            // that makeGRM receives.
            expect_matrix_near(K, genofx::dense_grm(codes, smask, mmask, enc == DOM, wdouble), 2e-5);
            EXPECT_TRUE(K.is_symmetric());
        }
    }
    // Equal weights change nothing.
    std::vector<float> equal(m, 0.7f);
    // Weights of 0.7 on every marker give c = 0.7 / 0.7 = 1 for each marker, so the weighted and
    // unweighted matrices must agree.
    arma::Row<float> freq;
    getFreq(f.backend, 7, all_s, all_m, freq);
    arma::Mat<float> K1, K2;
    std::vector<float> none;
    makeGRM(f.backend, 7, all_s, all_m, freq, none, ADD, K1);
    makeGRM(f.backend, 7, all_s, all_m, freq, equal, ADD, K2);
    EXPECT_TRUE(arma::approx_equal(K1, K2, "absdiff", 1e-5f));
}

// Each input that leaves nothing to compute must stop the run with status 1 and an error message.
TEST(GenomicMatrix, InputsThatGiveNoMatrixAreErrors) {
    const std::size_t n = 6;
    // The two markers are all a1/a1 and all a2/a2, so p is 1 and 0. Every variance is then 0, and
    // so is their sum, under both encodings.
    Codes mono = {{0, 0, 0, 0, 0, 0}, {3, 3, 3, 3, 3, 3}};
    Fileset f(mono, n);
    std::vector<bool> s(n, true), mk(2, true);
    std::vector<float> none, zeros = {0.0f, 0.0f};
    arma::Mat<float> K;
    arma::Row<float> freq;
    getFreq(f.backend, 10, s, mk, freq);
    EXPECT_EXIT(makeGRM(f.backend, 10, s, mk, freq, none, ADD, K), ::testing::ExitedWithCode(1),
                "Error: .*monomorphic");
    EXPECT_EXIT(makeGRM(f.backend, 10, s, mk, freq, none, DOM, K), ::testing::ExitedWithCode(1),
                "Error: .*monomorphic");
    // These frequencies are polymorphic, so the zero-weight case fails only because the weights
    // have a mean of 0.
    const arma::Row<float> poly = {0.5f, 0.3f};
    EXPECT_EXIT(makeGRM(f.backend, 10, s, mk, poly, zeros, ADD, K), ::testing::ExitedWithCode(1),
                "Error: .*mean of the SNP weights is 0");
    EXPECT_EXIT(makeGRM(f.backend, 0, s, mk, poly, none, ADD, K), ::testing::ExitedWithCode(1),
                "Error: .*'--step' should be at least 1");
    EXPECT_EXIT(getFreq(f.backend, 0, s, mk, freq), ::testing::ExitedWithCode(1), "Error: .*'--step'");
    // Only one frequency is given for the two kept markers, so the call must be rejected.
    const arma::Row<float> short_freq = {0.5f};
    EXPECT_EXIT(makeGRM(f.backend, 10, s, mk, short_freq, none, ADD, K), ::testing::ExitedWithCode(1),
                "Error: .*frequencies are given for 1 of 2");
    // A mask with no samples, or with no markers, leaves no effective data and must be reported.
    std::vector<bool> nobody(n, false), nomarker(2, false);
    EXPECT_EXIT(getFreq(f.backend, 10, nobody, mk, freq), ::testing::ExitedWithCode(1), "Error: .*no effective samples");
    EXPECT_EXIT(makeGRM(f.backend, 10, s, nomarker, poly, none, ADD, K), ::testing::ExitedWithCode(1),
                "Error: .*no effective markers");
}

TEST(GenomicMatrix, SingularityChecksOfInverses) {
    // A centred additive matrix is singular along the vector of ones.
    const arma::Mat<float> GA = {{2, 0, -2}, {0, 0, 0}, {-2, 0, 2}};
    // Every row of GA sums to 0, so GA times the vector of ones is the zero vector. The test
    // expects a singular result only when the second argument is 0.
    EXPECT_TRUE(singular_along_ones(GA, 0.0f));
    EXPECT_FALSE(singular_along_ones(GA, 0.01f));
    EXPECT_FALSE(singular_along_ones(arma::eye<arma::Mat<float>>(4, 4), 0.0f));
    // det = 2^-23: the exact inverse has entries near 2^23 and a condition
    // number beyond single precision.
    const float e = std::ldexp(1.0f, -23);
    // det K = (1 + e) - 1 = e, where e is 2^-23. The inverse is therefore the adjugate divided by
    // e.
    const arma::Mat<float> K = {{1, 1}, {1, 1 + e}};
    const arma::Mat<float> inv = arma::Mat<float>{{1 + e, -1}, {-1, 1}} / e;
    // The second argument is the 1-norm of K. Together with the huge inverse, this must be
    // reported as meaningless.
    EXPECT_TRUE(inverse_is_meaningless(inv, norm1(K)));
    arma::Mat<float> nan_inv(2, 2, arma::fill::value(arma::datum::nan));
    // An inverse whose entries are all NaN must be flagged whatever the norm.
    EXPECT_TRUE(inverse_is_meaningless(nan_inv, 1.0));
    const arma::Mat<float> good = {{2, 1}, {1, 2}};
    // For [[2, 1], [1, 2]], the largest absolute column sum is 2 + 1 = 3.
    EXPECT_DOUBLE_EQ(norm1(good), 3.0);
    EXPECT_FALSE(inverse_is_meaningless(arma::inv(good), norm1(good)));
}

// The element and diagonal sums are the same on any number of threads and
// equal to the sums taken one by one in double.
TEST(GenomicMatrix, SumAndTraceDoNotDependOnTheThreads) {
    kvtest::set_seed(11);
    const arma::Mat<float> M = kvtest::randu<arma::Mat<float>>(900, 900) - 0.5f;
    // The reference sums each column in double and then adds the column totals. The exact
    // EXPECT_EQ below therefore requires sum_and_trace to give bit-identical totals for every
    // thread count.
    double total_ref = 0.0, trace_ref = 0.0;
    for (arma::uword j = 0; j < M.n_cols; ++j) {
        double s = 0.0;
        for (arma::uword i = 0; i < M.n_rows; ++i) s += M(i, j);
        total_ref += s;
        trace_ref += M(j, j);
    }
    // The thread count is saved here and restored after the loop, so that later tests are not run
    // with the last count set here.
    const int before = omp_get_max_threads();
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        double total = 0.0, trace = 0.0;
        // The totals are overwritten and not added to, so each thread count starts from 0.
        sum_and_trace(M, total, trace);
        EXPECT_EQ(total, total_ref) << threads;
        EXPECT_EQ(trace, trace_ref) << threads;
    }
    omp_set_num_threads(before);
}
