// Decoding .bed bytes: every genotype code, record tails of 1 to 3 samples,
// masked and unmasked selections, allele counts and the entry checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "geno_fixture.h"
#include "genotype/bfile_backend.h"
#include "genotype/popcount.h"

using genofx::Codes;

namespace {

// Holds a written fileset and a backend attached to it, keeping the codes so expected values can
// be computed from the same data that was written.
struct Attached {
    kvtest::TempDir dir;
    BfileBackend backend;
    Codes codes;
    // The individual count n is passed separately and is expected to match the length of every
    // marker's code row, since the fixture builds each record from n codes.
    Attached(const Codes& c, std::size_t n, bool garbage) : codes(c) {
        const std::string prefix = dir.file("g");
        genofx::write_fileset(prefix, codes, genofx::sample_ids(n), garbage);
        // Attaching only gives the backend the file prefix and the counts. The encoding still has
        // to be set before any genotype is read.
        backend.set_backend(prefix, n, codes.size());
    }
};

// Each flag is true with probability p_true. The result may therefore be all false, which the
// callers have to handle with empty selections.
std::vector<bool> random_flags(std::size_t len, std::mt19937& gen, double p_true) {
    std::bernoulli_distribution d(p_true);
    std::vector<bool> f(len);
    for (std::size_t i = 0; i < len; ++i) f[i] = d(gen);
    return f;
}

std::size_t count(const std::vector<bool>& f) { return static_cast<std::size_t>(std::count(f.begin(), f.end(), true)); }

// The expected block: kept individuals x kept markers of [start, start + len).
arma::Mat<float> expected_block(const Codes& codes, std::size_t start, const std::vector<bool>& mflag,
                                const std::vector<bool>& sflag, GenoEncoding enc) {
    // The result is sized from the kept counts, so a selection with no kept individuals or no kept
    // markers gives an empty matrix.
    arma::Mat<float> E(count(sflag), count(mflag));
    std::size_t c = 0;
    for (std::size_t j = 0; j < mflag.size(); ++j) {
        if (!mflag[j]) continue;
        std::size_t r = 0;
        for (std::size_t s = 0; s < sflag.size(); ++s) {
            if (!sflag[s]) continue;
            // j counts positions inside the marker flags, so the absolute marker is start + j,
            // while r and c count only the kept rows and columns.
            const int code = codes[start + j][s];
            E(r++, c) = static_cast<float>(enc == ADD ? genofx::add_value(code) : genofx::dom_value(code));
        }
        ++c;
    }
    return E;
}

}  // namespace

// Each table row gives the four additive values, then the four dominance values, in slot order.
// These follow the fixture's add_value and dom_value for the two-bit code in each slot.
TEST(BedDecode, ByteTablesFollowTheCodeTable) {
    // One byte holds four individuals, the first in the lowest bits.
    const std::vector<std::pair<int, std::array<float, 8>>> cases = {
        {0x1B, {0, 1, 1, 2, 0, 1, 1, 0}},
        {0xE4, {2, 1, 1, 0, 0, 1, 1, 0}},
        {0x00, {2, 2, 2, 2, 0, 0, 0, 0}},
        {0xFF, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& [byte, want] : cases)
        for (int k = 0; k < 4; ++k) {
            // The byte is streamed as an int so that a failure message shows a readable number and
            // not a raw character.
            EXPECT_EQ(PARSE_MAP_ADD[byte][k], want[k]) << byte << " slot " << k;
            EXPECT_EQ(PARSE_MAP_DOM[byte][k], want[4 + k]) << byte << " slot " << k;
        }
}

TEST(BedDecode, FlagHelpers) {
    // The packed buffer is allocated by the backend and released here with std::free, so it must
    // come from a malloc-family allocation.
    unsigned char* bits = BfileBackend::bool2bits({true, false, true, true, false, true});
    EXPECT_EQ(bits[0], 0xF3);
    EXPECT_EQ(bits[1], 0x0C);
    std::free(bits);
    bits = BfileBackend::bool2bits({false, true, false, true});
    EXPECT_EQ(bits[0], 0xCC);
    std::free(bits);
    // Kept flags get a running index among the kept individuals, and dropped flags get -1. For
    // example, flags T F F T T give 0 -1 -1 1 2.
    EXPECT_EQ(BfileBackend::bool2index({true, false, false, true, true}), (std::vector<std::int64_t>{0, -1, -1, 1, 2}));
    // The asserted lengths are 8 for five flags at start 0 and 12 for six flags at start 3. Both
    // equal start plus count rounded up to a multiple of four, with the padding false.
    EXPECT_EQ(BfileBackend::align_sample(0, {true, false, true, true, true}),
              (std::vector<bool>{true, false, true, true, true, false, false, false}));
    // A start inside a byte moves the flags up and keeps room for all of them.
    const auto shifted = BfileBackend::align_sample(3, {true, true, true, true, true, true});
    // The six true flags must land at positions 3 through 8, leaving the positions before the
    // start and the padding false.
    ASSERT_EQ(shifted.size(), 12u);
    EXPECT_EQ(count(shifted), 6u);
    EXPECT_TRUE(shifted[3] && shifted[8] && !shifted[2] && !shifted[9]);
}

TEST(BedDecode, PopcountIsExactForAnyLengthAndAlignment) {
    std::mt19937 gen(7);
    std::vector<unsigned char> a(300), b(300);
    for (auto& x : a) x = static_cast<unsigned char>(gen());
    for (auto& x : b) x = static_cast<unsigned char>(gen());
    // Offsets 0 to 8 start the count at every alignment within an eight-byte word. Lengths run
    // from 0 up to 140 minus the offset, so both the empty case and long runs with ragged ends are
    // covered.
    for (std::size_t off = 0; off < 9; ++off)
        for (std::size_t len = 0; len + off <= 140; ++len) {
            std::uint64_t plain = 0, masked = 0;
            for (std::size_t i = off; i < off + len; ++i)
                for (int bit = 0; bit < 8; ++bit) {
                    plain += (a[i] >> bit) & 1;
                    masked += ((a[i] & b[i]) >> bit) & 1;
                }
            // The reference counts the bits one at a time, so any word-wise shortcut in
            // popcount_bytes or popcount_and must give exactly the same total.
            ASSERT_EQ(popcount_bytes(a.data() + off, len), plain) << off << " " << len;
            ASSERT_EQ(popcount_and(a.data() + off, b.data() + off, len), masked) << off << " " << len;
        }
    // The last byte of an exactly sized heap block: nothing past it is read
    // (the sanitizer build would report it).
    for (std::size_t len = 1; len < 20; ++len) {
        // The block is exactly len bytes with every bit set, so the expected count is 8 * len for
        // both the plain and the masked count.
        std::unique_ptr<unsigned char[]> tight(new unsigned char[len]);
        std::memset(tight.get(), 0xFF, len);
        EXPECT_EQ(popcount_bytes(tight.get(), len), 8 * len);
        EXPECT_EQ(popcount_and(tight.get(), tight.get(), len), 8 * len);
    }
}

// The codes 3 2 1 0 2 give additive values 0 1 1 2 1 through add_value. Their a1 frequency is 5 /
// (2 * 5) = 0.5, so the a2 share is also 0.5.
TEST(BedDecode, SpecimenRecords) {
    // Five individuals: record 0x1B 0x02 decodes to 0 1 1 2 1.
    Codes codes = {{3, 2, 1, 0, 2}};
    // Five individuals leave one individual in the second byte of the record, so the tail of a
    // record is read here as well.
    Attached f(codes, 5, false);
    f.backend.set_encoding(ADD);
    arma::Mat<float> M(5, 1, arma::fill::value(-1.0f));
    // The last argument says that every individual is kept. It matches the all-true flags here,
    // and the call must overwrite all five -1 values.
    f.backend.get(M, 0, 0, {true}, std::vector<bool>(5, true), true);
    EXPECT_TRUE(arma::approx_equal(M, arma::Mat<float>({0, 1, 1, 2, 1}).t(), "absdiff", 0.0f));
    arma::Row<float> p(1);
    unsigned char* bits = BfileBackend::bool2bits(std::vector<bool>(5, true));
    f.backend.marker_p(p, 0, {true}, bits, 5, true);
    EXPECT_FLOAT_EQ(p[0], 0.5f);
    // Only individuals 1 and 3 kept: rows 1 and 2, a2 share 1/4.
    std::free(bits);
    // The kept individuals have codes 2 and 0, which give additive values 1 and 2. Their a1
    // frequency is 3 / 4, so the a2 share is 1 / 4.
    const std::vector<bool> keep = {false, true, false, true, false};
    bits = BfileBackend::bool2bits(keep);
    arma::Mat<float> K(2, 1);
    // The flag is false here, so the masked path is taken. The two kept values fill rows 0 and 1
    // in the order of the individuals.
    f.backend.get(K, 0, 0, {true}, keep, false);
    EXPECT_EQ(K(0, 0), 1.0f);
    EXPECT_EQ(K(1, 0), 2.0f);
    f.backend.marker_p(p, 0, {true}, bits, 2, false);
    EXPECT_FLOAT_EQ(p[0], 0.25f);
    std::free(bits);
}

// This compares every block the backend returns with the same block computed from the codes,
// across sizes, padding, selections, encodings and decoding paths.
TEST(BedDecode, BlocksMatchTheCodesForEveryTailAndSelection) {
    std::mt19937 gen(11);
    // The sizes include every remainder of n modulo 4, so the last byte of a record carries 1, 2,
    // 3 or 4 individuals.
    for (std::size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13}) {
        for (bool garbage : {false, true}) {
            const std::size_t m = 7;
            // The seed depends on n and on garbage, so each combination gets its own random codes.
            Codes codes = genofx::random_codes(n, m, static_cast<unsigned>(100 * n + garbage));
            // These three markers are fixed to one code each, so codes 0, 3 and 1 are sure to be
            // present whatever the random draw gives.
            codes[0].assign(n, 0);  // every code appears somewhere
            codes[1].assign(n, 3);
            codes[2].assign(n, 1);
            // With garbage set, the unused slots of each record's last byte hold set bits, which
            // the decoders must ignore.
            Attached f(codes, n, garbage);
            struct Selection {
                std::size_t start;
                std::vector<bool> mflag, sflag;
            };
            // The selections cover full blocks, a block that ends at the last marker, a masked
            // block with a start offset, random sample masks, and random masks on both axes.
            std::vector<Selection> selections = {
                {0, std::vector<bool>(m, true), std::vector<bool>(n, true)},
                {2, std::vector<bool>(m - 2, true), std::vector<bool>(n, true)},
                {1, {true, false, true, true, false, true}, std::vector<bool>(n, true)},
                {0, std::vector<bool>(m, true), random_flags(n, gen, 0.6)},
                {1, random_flags(m - 1, gen, 0.5), random_flags(n, gen, 0.5)},
            };
            // Keeping only the last individual checks that the one genotype in the tail slot of
            // the record is decoded and placed in row 0.
            std::vector<bool> last_only(n, false);
            last_only[n - 1] = true;  // the individual in the tail of the record
            selections.push_back({0, std::vector<bool>(m, true), last_only});
            for (const auto& sel : selections) {
                const std::size_t nk = count(sel.sflag), mk = count(sel.mflag);
                // all is true only when every individual is kept. This matches the rule checked
                // elsewhere, that claiming all individuals for a partial selection is an error.
                const bool all = nk == n;
                unsigned char* bits = BfileBackend::bool2bits(sel.sflag);
                for (GenoEncoding enc : {ADD, DOM}) {
                    f.backend.set_encoding(enc);
                    const arma::Mat<float> E = expected_block(codes, sel.start, sel.mflag, sel.sflag, enc);
                    // One spare row and column must keep their value.
                    arma::Mat<float> M(nk + 1, mk + 1, arma::fill::value(-7.0f));
                    // The output has one spare row and one spare column, so a write outside the
                    // kept block is caught by the sentinel checks below.
                    f.backend.get(M, sel.start, 0, sel.mflag, sel.sflag, all);
                    // When the random masks keep nothing, there is no block to compare. The spare
                    // row and column checks still run, and then they cover the whole matrix.
                    if (nk > 0 && mk > 0) {
                        EXPECT_TRUE(arma::approx_equal(M.submat(0, 0, nk - 1, mk - 1), E, "absdiff", 0.0f))
                            << "n " << n << " start " << sel.start << " enc " << enc;
                    }
                    EXPECT_TRUE(arma::all(M.row(nk) == -7.0f));
                    EXPECT_TRUE(arma::all(M.col(mk) == -7.0f));
                    // The flag loops agree with the shortcut loops.
                    arma::Mat<float> P(nk + 1, mk + 1, arma::fill::value(-7.0f));
                    // parse is run on the same selection and must match get exactly, sentinels
                    // included.
                    f.backend.parse(P, sel.start, 0, sel.mflag, sel.sflag);
                    EXPECT_TRUE(arma::approx_equal(P, M, "absdiff", 0.0f));
                    // Switching off the parallel path and decoding again must give the same
                    // matrix. The flag is turned back on so that later iterations use the parallel
                    // path again.
                    f.backend.set_omp(false);
                    arma::Mat<float> S(nk + 1, mk + 1, arma::fill::value(-7.0f));
                    f.backend.get(S, sel.start, 0, sel.mflag, sel.sflag, all);
                    f.backend.set_omp(true);
                    EXPECT_TRUE(arma::approx_equal(S, M, "absdiff", 0.0f));
                }
                // a2 frequency from the packed bits, both count paths.
                if (nk > 0 && mk > 0) {
                    arma::Row<float> p(mk, arma::fill::value(-1.0f));
                    // The first call passes the all flag, while the second call always takes the
                    // masked counting path. Both must equal one minus the a1 frequency from the
                    // codes.
                    f.backend.marker_p(p, sel.start, sel.mflag, bits, nk, all);
                    arma::Row<float> q(mk, arma::fill::value(-1.0f));
                    f.backend.marker_p(q, sel.start, sel.mflag, bits, nk, false);
                    std::size_t c = 0;
                    for (std::size_t j = 0; j < sel.mflag.size(); ++j) {
                        if (!sel.mflag[j]) continue;
                        // freq_a1 counts a missing code as one copy of a1, so the a2 share here
                        // treats it the same way.
                        const double want = 1.0 - genofx::freq_a1(codes[sel.start + j], sel.sflag);
                        EXPECT_NEAR(p[c], want, 1e-6) << "n " << n << " marker " << sel.start + j;
                        EXPECT_NEAR(q[c], want, 1e-6);
                        ++c;
                    }
                }
                // bits was filled once per selection and reused for both encodings, so it is freed
                // only after the frequency checks.
                std::free(bits);
            }
            // Accessors for every individual.
            f.backend.set_encoding(ADD);
            arma::Mat<float> W(n, m);
            // The overload with only the matrix fills all n individuals by all m markers.
            f.backend.get(W);
            EXPECT_TRUE(arma::approx_equal(
                W, expected_block(codes, 0, std::vector<bool>(m, true), std::vector<bool>(n, true), ADD), "absdiff",
                0.0f));
            arma::Mat<float> G(n, 3);
            // This reads three consecutive markers starting at marker 4, which are columns 4 to 6
            // of W.
            f.backend.get_marker(G, 4, 3);
            EXPECT_TRUE(arma::approx_equal(G, W.cols(4, 6), "absdiff", 0.0f));
            // The flags start at marker 2 and keep markers 2, 4 and 5. These fill the first three
            // columns of G in that order.
            f.backend.get_marker(G, 2, std::vector<bool>{true, false, true, true});
            EXPECT_TRUE(arma::approx_equal(G.col(0), W.col(2), "absdiff", 0.0f));
            EXPECT_TRUE(arma::approx_equal(G.cols(1, 2), W.cols(4, 5), "absdiff", 0.0f));
            arma::Mat<float> Sub(2, 2);
            // The expected block uses rows 1 and 2, so this check needs at least three
            // individuals.
            if (n >= 3) {
                f.backend.parse(Sub, 5, 1, 2, 2);
                EXPECT_TRUE(arma::approx_equal(Sub, W.submat(1, 5, 2, 6), "absdiff", 0.0f));
            }
            // The single-genotype accessor takes the marker first and then the individual. Here
            // that is marker 6 and the last individual.
            EXPECT_EQ(f.backend.get(6, n - 1), W(n - 1, 6));
        }
    }
}

// A block with no kept markers returns without writing to the output. This is true whether the
// flags are all false or empty.
TEST(BedDecode, EmptyMarkerBlockLeavesTheOutputsAlone) {
    Attached f(genofx::random_codes(6, 3, 5), 6, false);
    f.backend.set_encoding(ADD);
    arma::Mat<float> M(6, 2, arma::fill::value(3.0f));
    f.backend.get(M, 1, 0, {false, false}, std::vector<bool>(6, true), true);
    f.backend.get(M, 3, 0, {}, std::vector<bool>(6, true), true);
    EXPECT_TRUE(arma::all(arma::vectorise(M) == 3.0f));
    arma::Row<float> p(2, arma::fill::value(3.0f));
    // When no marker is kept, a null mask is accepted and p stays unchanged. With one kept marker,
    // the same null mask is an error in the next test.
    f.backend.marker_p(p, 0, {false, false, false}, nullptr, 6, true);
    EXPECT_TRUE(arma::all(p == 3.0f));
}

// Each bad call must exit with status 1 and print a message starting with "Error: " that contains
// the case's text. Because of this, every call is run as a death test.
TEST(BedDecode, EntryChecksEndTheRunWithAnErrorRecord) {
    Attached f(genofx::random_codes(6, 3, 5), 6, false);
    BfileBackend& b = f.backend;
    b.set_encoding(ADD);
    const std::vector<bool> all6(6, true);
    arma::Mat<float> M(6, 3);
    arma::Mat<float> small(5, 3), narrow(6, 2);
    arma::Row<float> p(3), short_p(1);
    // Five of the six flags are set, so the mask disagrees with a kept count of 4 but agrees with
    // 5.
    unsigned char* bits = BfileBackend::bool2bits({true, true, false, true, true, true});
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* message;
    };
    // A start of 2 with two markers needs marker 3, but the file has only markers 0 to 2, so it is
    // rejected as being outside the 3 markers.
    const std::vector<Case> cases = {
        {"block past the last marker", [&] { b.get(M, 2, 0, {true, true}, all6, true); }, "outside the 3 markers"},
        {"start past the last marker", [&] { b.get(M, 9, 0, {true}, all6, true); }, "outside the 3 markers"},
        {"sample flags of another length", [&] { b.get(M, 0, 0, {true}, std::vector<bool>(5, true), true); },
         "has 5 flags"},
        {"all samples claimed for a partial selection",
         [&] { b.get(M, 0, 0, {true}, {true, true, false, true, true, true}, true); }, "not complete"},
        {"matrix with too few rows", [&] { b.get(small, 0, 0, {true}, all6, true); }, "too small"},
        {"matrix with too few columns", [&] { b.get(narrow, 0, 0, std::vector<bool>(3, true), all6, true); }, "too small"},
        {"non-zero sample start", [&] { b.get(M, 0, 2, {true}, all6, true); }, "first individual"},
        {"consecutive samples past the end", [&] { b.parse(M, 0, 4, 1, 3); }, "outside the 6 individuals"},
        {"single genotype past the end", [&] { b.get(0, 6); }, "outside the 6 individuals"},
        {"frequency row too short", [&] { b.marker_p(short_p, 0, {true, true, true}, bits, 5, false); }, "too short"},
        {"mask and kept count disagree", [&] { b.marker_p(p, 0, {true}, bits, 4, false); }, "does not select 4"},
        {"no mask", [&] { b.marker_p(p, 0, {true}, nullptr, 5, false); }, "no individual mask"},
        {"frequencies past the last marker", [&] { b.marker_p(p, 1, {true, true, true}, bits, 5, false); },
         "outside the 3 markers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pattern requires the "Error: " prefix and then the case's message anywhere after it.
        EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), std::string("Error: .*") + c.message);
    }
    std::free(bits);
    // A default-constructed backend reports itself as empty, and reading from it fails because no
    // genotype file is attached.
    BfileBackend detached;
    EXPECT_TRUE(detached.empty());
    EXPECT_FALSE(b.empty());
    EXPECT_EXIT(detached.get(M, 0, 0, {true}, all6, true), ::testing::ExitedWithCode(1), "Error: .*no genotype file");
    // This backend is attached to the same files but never given an encoding, so its first read
    // must fail with the encoding error.
    BfileBackend no_table;
    no_table.set_backend(f.dir.file("g"), 6, 3);
    EXPECT_EXIT(no_table.get(M, 0, 0, {true}, all6, true), ::testing::ExitedWithCode(1), "Error: .*encoding");
}
