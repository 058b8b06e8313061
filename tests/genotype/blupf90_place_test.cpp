// BLUPF90 genotype text, placing computed matrices into model terms, and the
// progress bar.
#include <gtest/gtest.h>

#include <sstream>

#include "app/progress_bar.h"
#include "geno_fixture.h"
#include "genotype/genomic.h"
#include "xrm/place_xrm.h"

using genofx::Codes;

// conv_f90_f must write the same text whatever the block size. Step 10000 exceeds the 7 markers,
// step 3 leaves a short last block, and step 1 takes one marker at a time.
TEST(Blupf90Text, FixedWidthLinesOfDigitsForEveryBlocking) {
    kvtest::TempDir dir;
    const std::vector<std::string> ids = {"A1", "B100", "c", "dd", "e5"};
    const std::size_t n = ids.size(), m = 7;
    Codes codes = genofx::random_codes(n, m, 9);
    // Codes are indexed marker first, so this gives marker 0 each of the codes 0 to 3 across the
    // individuals.
    codes[0] = {0, 1, 2, 3, 0};
    genofx::write_fileset(dir.file("g"), codes, ids, true);
    BfileBackend backend;
    backend.set_backend(dir.file("g"), n, m);
    struct Case {
        std::vector<bool> smask, mmask;
        std::uint64_t step;
    };
    const std::vector<Case> cases = {
        {std::vector<bool>(n, true), std::vector<bool>(m, true), 10000},
        {std::vector<bool>(n, true), std::vector<bool>(m, true), 3},
        {{true, false, true, true, false}, {false, true, true, false, true, true, false}, 2},
        {{false, true, false, false, true}, std::vector<bool>(m, true), 1},
    };
    for (const auto& c : cases) {
        std::vector<bool> smask = c.smask, mmask = c.mmask;
        std::vector<std::string> kept_ids;
        std::size_t L = 0;
        for (std::size_t s = 0; s < n; ++s)
            if (smask[s]) kept_ids.push_back(ids[s]), L = std::max(L, ids[s].size());
        for (GenoEncoding enc : {ADD, DOM}) {
            conv_f90_f(backend, smask, mmask, enc, kept_ids, dir.file("out"), c.step);
            std::string want;
            for (std::size_t s = 0; s < n; ++s) {
                if (!smask[s]) continue;
                want += ids[s] + std::string(L + 1 - ids[s].size(), ' ');
                // Marker digits follow the padded id in marker order with no separator, skipping
                // masked markers.
                for (std::size_t j = 0; j < m; ++j)
                    if (mmask[j]) {
                        const int code = codes[j][s];
                        want += std::to_string(static_cast<int>(enc == ADD ? genofx::add_value(code)
                                                                           : genofx::dom_value(code)));
                    }
                want += "\n";
            }
            const std::string file = dir.file(enc == ADD ? "out.geno.A.txt" : "out.geno.D.txt");
            EXPECT_EQ(kvtest::read_file(file), want) << "step " << c.step;
        }
    }
    std::vector<bool> smask(n, true), mmask(m, true);
    // An output path that cannot be opened ends the run with status 1, naming the .geno.A.txt file
    // it tried.
    EXPECT_EXIT(conv_f90_f(backend, smask, mmask, ADD, ids, dir.file("missing/dir/out")),
                ::testing::ExitedWithCode(1), "Error: .*can not open the file \\[.*out.geno.A.txt\\] to write.");
    EXPECT_EXIT(conv_f90_f(backend, smask, mmask, ADD, ids, "/dev/full/x"), ::testing::ExitedWithCode(1),
                "Error: .*can not open");
}

namespace {

// M(i, j) = 10 i + j identifies every source cell.
arma::Mat<float> coded(std::size_t n) {
    arma::Mat<float> M(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) M(i, j) = static_cast<float>(10 * i + j);
    return M;
}

}  // namespace

// place_xrm yields a model-ordered block taken from the matrix by id. Its extra block has one row
// per listed id not in the model, over the model columns. In every case ids stays the source list.
TEST(PlaceMatrix, ModelBlockAndExtraBlock) {
    struct Case {
        std::vector<std::string> L, model;
        std::vector<std::size_t> p, q;  // expected source positions
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, {"a", "b", "c"}, {0, 1, 2}, {}, {}},
        {{"c", "a", "b"}, {"a", "b", "c"}, {1, 2, 0}, {}, {}},
        {{"c", "a", "x", "b"}, {"a", "b", "c"}, {1, 3, 0}, {2}, {"x"}},
        {{"x", "a", "x", "b"}, {"b", "a"}, {3, 1}, {0, 0}, {"x", "x"}},
        {{"a", "a", "b"}, {"a", "b"}, {0, 2}, {}, {}},
    };
    for (const auto& c : cases) {
        const arma::Mat<float> M = coded(c.L.size());
        // Dense and sparse input must place every cell the same way.
        for (bool sparse : {false, true}) {
            arma::Mat<float> xrm, extra_block;
            std::vector<std::string> ids, extra_ids;
            if (sparse) {
                SpaXRM rec;
                place_xrm(arma::SpMat<float>(M), c.L, c.model, rec);
                xrm = arma::Mat<float>(rec.xrm), extra_block = arma::Mat<float>(rec.xrm_extra);
                ids = rec.ids, extra_ids = rec.extra_ids;
            } else {
                DenXRM rec;
                place_xrm(M, c.L, c.model, rec);
                xrm = rec.xrm, extra_block = rec.xrm_extra, ids = rec.ids, extra_ids = rec.extra_ids;
            }
            EXPECT_EQ(ids, c.L);
            EXPECT_EQ(extra_ids, c.extra);
            ASSERT_EQ(xrm.n_rows, c.p.size());
            for (std::size_t a = 0; a < c.p.size(); ++a)
                for (std::size_t b = 0; b < c.p.size(); ++b) EXPECT_EQ(xrm(a, b), M(c.p[a], c.p[b]));
            if (c.q.empty()) {
                EXPECT_TRUE(extra_block.is_empty());
            } else {
                ASSERT_EQ(extra_block.n_rows, c.q.size());
                ASSERT_EQ(extra_block.n_cols, c.p.size());
                for (std::size_t r = 0; r < c.q.size(); ++r)
                    for (std::size_t b = 0; b < c.p.size(); ++b) EXPECT_EQ(extra_block(r, b), M(c.q[r], c.p[b]));
            }
        }
    }
    DenXRM rec;
    rec.name = "GA";
    // A model id absent from the matrix ends the run, naming the id and the name set on the
    // record.
    EXPECT_EXIT(place_xrm(coded(2), {"a", "b"}, {"a", "z"}, rec), ::testing::ExitedWithCode(1),
                "Error: .*individual z of the model is not among the individuals of the matrix GA");
    // A 3 by 3 matrix with only 2 ids is rejected too.
    EXPECT_EXIT(place_xrm(coded(3), {"a", "b"}, {"a"}, rec), ::testing::ExitedWithCode(1),
                "Error: .*does not match its 2 individuals");
}

TEST(ProgressBarText, WidthFillAndTimes) {
    const std::string square = "\xE2\x96\xA0";
    auto squares = [&](const std::string& s) {
        std::size_t k = 0;
        for (std::size_t pos = s.find(square); pos != std::string::npos; pos = s.find(square, pos + 1)) ++k;
        return k;
    };
    // Filled cells are percent * 45 / 100 rounded down, so 50% gives 22. Remaining time is elapsed
    // * (100 - percent) / percent, so 10 s at 20% leaves 40 s, and 0% shows dashes. Times of an
    // hour or more add an hours field.
    const std::vector<std::tuple<std::size_t, double, std::size_t, std::string>> cases = {
        {0, 0.0, 0, "] 0% [00m:00s<--m:--s]"},
        {20, 10.0, 9, "] 20% [00m:10s<00m:40s]"},
        {50, 4000.0, 22, "] 50% [01h:06m:40s<01h:06m:40s]"},
        {100, 61.0, 45, "] 100% [01m:01s<00m:00s]"},
    };
    for (const auto& [percent, seconds, filled, tail] : cases) {
        const std::string text = ProgressBar::render(percent, seconds);
        EXPECT_EQ(text.front(), '[');
        EXPECT_EQ(squares(text), filled);
        // 45 cells between the brackets: squares plus blanks.
        const std::size_t close = text.find(']');
        EXPECT_EQ(squares(text.substr(0, close)) + static_cast<std::size_t>(std::count(text.begin(), text.begin() + close, ' ')),
                  45u);
        EXPECT_EQ(text.substr(close), tail);
    }
    std::ostringstream os;
    {
        ProgressBar bar(os);
        bar.set_progress(0);
        bar.set_progress(0);
        bar.set_progress(40);
        // 140 is shown as 100% and completes the bar.
        bar.set_progress(140);
        EXPECT_TRUE(bar.is_completed());
        bar.set_progress(50);  // ignored once complete
    }
    const std::string shown = os.str();
    // Four calls before completion give three redraws, so one of the two calls at 0 draws nothing.
    // Only one newline is written.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\r'), 3);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1);
    EXPECT_NE(shown.find("100%"), std::string::npos);
}
