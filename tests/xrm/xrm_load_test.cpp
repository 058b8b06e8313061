// Loading matrices for a model: the mapped loader, term registration, term
// loading with extra individuals, product terms.
#include "xrm/xrm_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "app/kavrin.h"
#include "xrm/xrm_files.h"
#include "xrm_test_util.h"

using namespace xrmtest;
using kvtest::TempDir;
using kvtest::write_file;

namespace {

// Sizes must match, and NaN matches NaN, which approx_equal would reject. The tolerance is
// relative to max(1, |b|) and worked in double. With tol 1e-6 and b=1000, a difference up to 1e-3
// passes, and tol 0 demands exact values.
bool equal(const arma::Mat<float>& a, const arma::Mat<float>& b, double tol = 0) {
    if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return false;
    for (arma::uword k = 0; k < a.n_elem; ++k) {
        if (std::isnan(a[k]) && std::isnan(b[k])) continue;
        if (std::abs(static_cast<double>(a[k]) - b[k]) > tol * std::max(1.0, std::abs(static_cast<double>(b[k]))))
            return false;
    }
    return true;
}

// Writes the packed .bin and the .id lines straight from the test utilities, without going through
// write_dense_xrm.
void write_dense(const std::string& prefix, const arma::Mat<float>& M, const std::vector<std::string>& ids) {
    write_file(prefix + ".bin", floats(packed(M)));
    write_file(prefix + ".id", lines(ids));
}

}  // namespace

TEST(LoadXrm, DenseBlocksFollowTheGivenPositions) {
    TempDir dir;
    const arma::Mat<float> M = six_digit_matrix(150, 3);
    write_file(dir.file("m.bin"), floats(packed(M)));
    // Positions in no particular order, one repeated, larger than one tile.
    arma::uvec idx = arma::randperm<arma::uvec>(150, 97);
    idx[5] = idx[40];
    const arma::uvec extra = {149, 0, 17, 17};

    arma::Mat<float> X, E;
    // X must equal M at (idx, idx), and E must equal M at (extra rows, idx columns).
    load_xrm_mapped(dir.file("m.bin"), 150, X, E, idx, extra);
    EXPECT_TRUE(equal(X, M.submat(idx, idx)));
    EXPECT_TRUE(equal(E, M.submat(extra, idx)));

    // Filled targets are multiplied element by element.
    const arma::Mat<float> B = six_digit_matrix(97, 4);
    // Eb has the shape E will take: 4 extra rows by 97 model columns.
    arma::Mat<float> Eb = arma::Mat<float>(4, 97, arma::fill::randu);
    arma::Mat<float> X2 = B, E2 = Eb;
    // XRM_N_FROM_SIZE takes n from the file length: 11325 floats is 150 x 151 / 2, the packed
    // triangle of 150. The result must therefore match passing 150 explicitly.
    load_xrm_mapped(dir.file("m.bin"), XRM_N_FROM_SIZE, X2, E2, idx, extra);
    EXPECT_TRUE(equal(X2, B % M.submat(idx, idx), 1e-6));
    EXPECT_TRUE(equal(E2, Eb % M.submat(extra, idx), 1e-6));

    // No extra positions: the extra target is left as it is.
    arma::Mat<float> X3, E3(2, 2, arma::fill::value(5.0f));
    // With no extra positions, E3 keeps its preset 2x2 of 5.
    load_xrm_mapped(dir.file("m.bin"), 150, X3, E3, arma::uvec{2, 0}, arma::uvec());
    EXPECT_TRUE(equal(X3, arma::Mat<float>{{M(2, 2), M(2, 0)}, {M(0, 2), M(0, 0)}}));
    EXPECT_TRUE(equal(E3, arma::Mat<float>(2, 2, arma::fill::value(5.0f))));

    // No model positions.
    arma::Mat<float> X4, E4;
    // With no model positions, X4 stays empty and E4 is 2x0.
    load_xrm_mapped(dir.file("m.bin"), 150, X4, E4, arma::uvec(), arma::uvec{1, 2});
    EXPECT_EQ(X4.n_rows, 0u);
    EXPECT_EQ(E4.n_rows, 2u);
    EXPECT_EQ(E4.n_cols, 0u);
}

// NaN is not equal to zero, so a sparse target stores it like any other value.
TEST(LoadXrm, SparseTargetsStoreOnlyNonZeroValues) {
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    arma::Mat<float> M = six_digit_matrix(6, 5, 0.5);
    M(4, 1) = M(1, 4) = nan;
    write_file(dir.file("m.bin"), floats(packed(M)));
    const arma::uvec idx = {4, 1, 3, 0}, extra = {5, 2};

    arma::SpMat<float> X, E;
    load_xrm_mapped(dir.file("m.bin"), 6, X, E, idx, extra);
    EXPECT_TRUE(equal(arma::Mat<float>(X), M.submat(idx, idx)));
    EXPECT_TRUE(equal(arma::Mat<float>(E), M.submat(extra, idx)));
    // n_nonzero must equal the number of block cells not equal to zero, NaN included.
    EXPECT_EQ(X.n_nonzero, arma::uword(arma::accu(M.submat(idx, idx) != 0.0f)));

    // Multiply mode: a zero cell stays zero even against NaN; a dense target
    // turns it into NaN.
    arma::Mat<float> B(4, 4, arma::fill::ones);
    // Model positions 0 and 1 are individuals 4 and 1, so B's zero at (0,1) meets the NaN at
    // M(4,1).
    B(0, 1) = B(1, 0) = 0;
    arma::SpMat<float> Xs(B), Ee;
    load_xrm_mapped(dir.file("m.bin"), 6, Xs, Ee, idx, arma::uvec());
    arma::Mat<float> want = B % M.submat(idx, idx);
    // B % M gives NaN in those cells, while a sparse target only multiplies its stored elements,
    // so the expected value there is 0.
    want(0, 1) = want(1, 0) = 0;
    EXPECT_TRUE(equal(arma::Mat<float>(Xs), want));
    arma::Mat<float> Xd = B, Ed;
    load_xrm_mapped(dir.file("m.bin"), 6, Xd, Ed, idx, arma::uvec());
    // In a dense target, 0 times NaN is NaN.
    EXPECT_TRUE(std::isnan(Xd(0, 1)));
}

TEST(LoadXrmDeathTest, FilesThatDoNotFitEndTheRun) {
    TempDir dir;
    // Six floats are the packed triangle of n=3.
    write_file(dir.file("m.bin"), floats(std::vector<float>(6, 1.0f)));
    arma::Mat<float> X, E;
    const arma::uvec idx = {0, 1};
    EXPECT_EXIT(load_xrm_mapped(dir.file("none.bin"), 3, X, E, idx, arma::uvec()), ::testing::ExitedWithCode(1),
                "could not find file \\[/.*none\\.bin\\]\\.");
    // n=4 needs 10 floats, so the file is too short.
    EXPECT_EXIT(load_xrm_mapped(dir.file("m.bin"), 4, X, E, idx, arma::uvec()), ::testing::ExitedWithCode(1),
                "the size of the \\[.*m\\.bin\\] file is incomplete\\?");
    // n=2 needs only 3 floats, so the size and the count disagree.
    EXPECT_EXIT(load_xrm_mapped(dir.file("m.bin"), 2, X, E, idx, arma::uvec()), ::testing::ExitedWithCode(1),
                "do not belong together");
    // Positions are 0-based, so 3 is out of range for 3 individuals.
    EXPECT_EXIT(load_xrm_mapped(dir.file("m.bin"), 3, X, E, arma::uvec{0, 3}, arma::uvec()),
                ::testing::ExitedWithCode(1), "position 3 lies outside the 3 individuals");
    write_file(dir.file("odd.bin"), floats(std::vector<float>(5, 1.0f)));
    // Five floats are not n(n+1)/2 for any n.
    EXPECT_EXIT(load_xrm_mapped(dir.file("odd.bin"), XRM_N_FROM_SIZE, X, E, idx, arma::uvec()),
                ::testing::ExitedWithCode(1), "not that of a packed lower triangle");
    write_file(dir.file("empty.bin"), "");
    // An empty file is too short for any n of 2 or more.
    EXPECT_EXIT(load_xrm_mapped(dir.file("empty.bin"), 2, X, E, idx, arma::uvec()), ::testing::ExitedWithCode(1),
                "incomplete\\?");
    arma::Mat<float> wrong(3, 3, arma::fill::ones);
    // A filled 3x3 target cannot hold the 2x2 block for two positions.
    EXPECT_EXIT(load_xrm_mapped(dir.file("m.bin"), 3, wrong, E, idx, arma::uvec()), ::testing::ExitedWithCode(1),
                "does not match the size");
}

// ---- terms of an analysis object ---------------------------------------------

class XrmTerms : public ::testing::Test {
protected:
    TempDir dir;
    // Members are initialised in declaration order, so par must stay above obj, which is built
    // from it.
    parameter par;
    kavrin<double> obj{par};
    // A over ids a0..a7, B over a superset in another order, S sparse.
    arma::Mat<float> A = six_digit_matrix(8, 21);
    std::vector<std::string> a_ids = make_ids(8, "a");
    arma::Mat<float> B = six_digit_matrix(10, 22);
    // b_ids holds all of A's ids plus x0 and x1, in another order.
    std::vector<std::string> b_ids = {"a3", "x1", "a0", "a7", "a1", "a6", "a2", "x0", "a5", "a4"};
    // s_ids holds a0 to a7 and x0, with a5 moved to the front.
    std::vector<std::string> s_ids = {"a5", "a0", "a1", "a2", "a3", "a4", "a6", "a7", "x0"};
    arma::Mat<float> S;  // dense image of the sparse file, over s_ids

    // Both files are written before each test, so every test reads the same A, B and S.
    void SetUp() override {
        write_dense(dir.file("A"), A, a_ids);
        write_dense(dir.file("B"), B, b_ids);
        // Records with row < column, a repeated place, a zero.
        std::vector<Rec> recs;
        S.zeros(9, 9);
        for (int i = 0; i < 9; ++i) {
            // The diagonal runs from 1 at i=0 to 2 at i=8, in steps of 0.125.
            recs.push_back({i, i, 1.0f + 0.125f * i});
            S(i, i) = 1.0f + 0.125f * i;
        }
        // (1,5) and (2,6) have row < column, (2,6) and (6,2) fill one cell so the later 0.125
        // wins, and (7,4) stores a zero.
        const std::vector<Rec> off = {{3, 1, 0.25f},   {1, 5, -0.5f},  {8, 0, 0.75f},
                                      {2, 6, 0.0625f}, {6, 2, 0.125f}, {7, 4, 0.0f}};
        for (const auto& r : off) {
            recs.push_back(r);
            // Both halves are set in record order, so S keeps each cell's last value and is
            // symmetric whichever way a record points.
            S(r.r, r.c) = S(r.c, r.r) = r.v;
        }
        write_file(dir.file("S.sparse.bin"), records(recs));
        write_file(dir.file("S.sparse.id"), lines(s_ids));
    }
    // Short form for a path inside the temporary directory.
    std::string P(const std::string& n) { return dir.file(n); }
};

TEST_F(XrmTerms, RegistrationKeepsListOrderWithProductsLast) {
    // Singles get their types first, in list order (A 'd', then S 's'), followed by the products
    // in list order (A:S 's', B:A 'd'). A product with any sparse part is sparse.
    obj.read_XRM_ind({P("A") + ":" + P("S.sparse"), P("A"), P("B") + ":" + P("A"), P("S.sparse")});
    EXPECT_EQ(obj.xrm_types, (std::vector<char>{'d', 's', 's', 'd'}));
    ASSERT_EQ(obj.den_xrms.size(), 2u);
    ASSERT_EQ(obj.spa_xrms.size(), 2u);
    EXPECT_EQ(obj.den_xrms[0].name, "A");
    EXPECT_EQ(obj.den_xrms[0].ids, a_ids);
    EXPECT_EQ(obj.spa_xrms[0].name, "S");
    EXPECT_EQ(obj.spa_xrms[1].name, "A:S");
    EXPECT_EQ(obj.den_xrms[1].name, "B:A");
    // Shared individuals in the first part's order.
    EXPECT_EQ(obj.den_xrms[1].ids, (std::vector<std::string>{"a3", "a0", "a7", "a1", "a6", "a2", "a5", "a4"}));
    // A and S share a0 to a7, which is all of A, in A's order.
    EXPECT_EQ(obj.spa_xrms[1].ids, a_ids);
    // read_XRM_ind registers names and ids only; the matrices are filled later by read_XRM_bin.
    EXPECT_TRUE(obj.den_xrms[0].xrm.is_empty());

    // A second call replaces the earlier registration rather than adding to it.
    obj.read_XRM_ind({P("B")});
    EXPECT_EQ(obj.xrm_types, std::vector<char>{'d'});
    EXPECT_EQ(obj.den_xrms.size(), 1u);
    EXPECT_TRUE(obj.spa_xrms.empty());
}

TEST_F(XrmTerms, ReorderedLoadsEqualTheMatrixIndexedByIdentifier) {
    obj.model_ids = {"a6", "a1", "a4", "a0", "a2"};
    // x0 and x1 exist only in some files, and nobody exists in none.
    obj.keep_ids = {"a3", "a7", "x0", "x1", "nobody"};
    obj.read_XRM_ind({P("A"), P("B"), P("S.sparse")});
    obj.read_XRM_bin({P("A"), P("B"), P("S.sparse")});
    const auto& m = obj.model_ids;

    const DenXRM& a = obj.den_xrms[0];
    // positions maps identifiers to file positions, so each loaded block is compared with the
    // matrix looked up by identifier.
    EXPECT_TRUE(equal(a.xrm, A.submat(positions(m, a_ids), positions(m, a_ids))));
    // Only a3 and a7 of the kept ids are in A. x0, x1 and nobody are dropped.
    EXPECT_EQ(a.extra_ids, (std::vector<std::string>{"a3", "a7"}));  // id-file order, kept only
    EXPECT_TRUE(equal(a.xrm_extra, A.submat(positions(a.extra_ids, a_ids), positions(m, a_ids))));

    const DenXRM& b = obj.den_xrms[1];
    EXPECT_TRUE(equal(b.xrm, B.submat(positions(m, b_ids), positions(m, b_ids))));
    // B has all four kept ids that exist, listed in b_ids order: a3, x1, a7, x0.
    EXPECT_EQ(b.extra_ids, (std::vector<std::string>{"a3", "x1", "a7", "x0"}));
    EXPECT_TRUE(equal(b.xrm_extra, B.submat(positions(b.extra_ids, b_ids), positions(m, b_ids))));

    const SpaXRM& s = obj.spa_xrms[0];
    EXPECT_TRUE(equal(arma::Mat<float>(s.xrm), S.submat(positions(m, s_ids), positions(m, s_ids))));
    EXPECT_EQ(s.extra_ids, (std::vector<std::string>{"a3", "a7", "x0"}));
    EXPECT_TRUE(equal(arma::Mat<float>(s.xrm_extra), S.submat(positions(s.extra_ids, s_ids), positions(m, s_ids))));

    // In these three entries, the first number is 1 for the dense terms and 0 for the sparse one,
    // and the second is the term's index in den_xrms or spa_xrms.
    EXPECT_EQ(obj.xrm_registry.at(P("A")), (std::array<int, 2>{1, 0}));
    EXPECT_EQ(obj.xrm_registry.at(P("B")), (std::array<int, 2>{1, 1}));
    EXPECT_EQ(obj.xrm_registry.at(P("S.sparse")), (std::array<int, 2>{0, 0}));
}

TEST_F(XrmTerms, ModelInFileOrderOrEmptyLoadsTheWholeFile) {
    // The model equals s_ids in file order, and x0 is also in remove_ids; the whole file still
    // loads and there are no extras.
    obj.remove_ids = {"x0"};
    obj.model_ids = s_ids;
    obj.read_XRM_ind({P("S.sparse")});
    obj.read_XRM_bin({P("S.sparse")});
    EXPECT_TRUE(equal(arma::Mat<float>(obj.spa_xrms[0].xrm), S));
    EXPECT_TRUE(obj.spa_xrms[0].extra_ids.empty());
    EXPECT_EQ(obj.spa_xrms[0].xrm_extra.n_elem, 0u);

    // An empty model loads all of B as stored.
    obj.model_ids.clear();
    obj.read_XRM_ind({P("B")});
    obj.read_XRM_bin({P("B")});
    EXPECT_TRUE(equal(obj.den_xrms[0].xrm, B));
    EXPECT_TRUE(obj.den_xrms[0].extra_ids.empty());

    obj.model_ids = {"a0", "a1"};
    obj.remove_ids = {"a3", "x0"};
    obj.read_XRM_ind({P("B")});
    obj.read_XRM_bin({P("B")});
    // With keep_ids left empty, extras are B's ids minus the model (a0, a1) and the removed ones
    // (a3, x0), in B's order.
    EXPECT_EQ(obj.den_xrms[0].extra_ids, (std::vector<std::string>{"x1", "a7", "a6", "a2", "a5", "a4"}));
}

TEST_F(XrmTerms, ProductsAreScaledElementWiseProductsOfTheirParts) {
    obj.model_ids = {"a6", "a1", "a4", "a0", "a2"};
    obj.keep_ids = {"a3", "a7", "x1"};
    const auto& m = obj.model_ids;
    // Reference: the element-wise product over identifiers, divided by the
    // mean diagonal over the model individuals.
    auto reference = [&](const std::vector<const arma::Mat<float>*>& mats,
                         const std::vector<const std::vector<std::string>*>& idss,
                         const std::vector<std::string>& rows) {
        // The reference works in double and starts from ones, so each part multiplies in once.
        arma::Mat<double> model(m.size(), m.size(), arma::fill::ones), extra(rows.size(), m.size(), arma::fill::ones);
        for (std::size_t q = 0; q < mats.size(); ++q) {
            const arma::uvec pm = positions(m, *idss[q]), pr = positions(rows, *idss[q]);
            model %= arma::conv_to<arma::Mat<double>>::from(mats[q]->submat(pm, pm));
            extra %= arma::conv_to<arma::Mat<double>>::from(mats[q]->submat(pr, pm));
        }
        // The scale is the mean of the product's diagonal over the model individuals; extra rows
        // are divided by that same value.
        const double mean = arma::mean(model.diag());
        return std::make_pair(arma::conv_to<arma::Mat<float>>::from(model / mean),
                              arma::conv_to<arma::Mat<float>>::from(extra / mean));
    };

    // A and B loaded as single terms, A:B from memory, B:S.sparse:A from files.
    const std::vector<std::string> list = {P("A"), P("A") + ":" + P("B"), P("B") + ":" + P("S.sparse") + ":" + P("A"),
                                           P("B")};
    obj.read_XRM_ind(list);
    obj.read_XRM_bin(list);
    // Singles come first (A 'd', B 'd'), then A:B 'd', then B:S:A 's' because S is sparse.
    ASSERT_EQ(obj.xrm_types, (std::vector<char>{'d', 'd', 'd', 's'}));

    const DenXRM& ab = obj.den_xrms[2];
    // x1 is not in A, so it cannot be in a product that includes A.
    EXPECT_EQ(ab.extra_ids, (std::vector<std::string>{"a3", "a7"}));
    const auto want_ab = reference({&A, &B}, {&a_ids, &b_ids}, ab.extra_ids);
    EXPECT_TRUE(equal(ab.xrm, want_ab.first, 1e-5));
    EXPECT_TRUE(equal(ab.xrm_extra, want_ab.second, 1e-5));
    // After scaling, the model diagonal averages 1.
    EXPECT_NEAR(arma::mean(ab.xrm.diag()), 1.0, 1e-5);

    const SpaXRM& bsa = obj.spa_xrms[0];
    // ".sparse" is cut from each part of the product name.
    EXPECT_EQ(bsa.name, "B:S:A");
    EXPECT_EQ(bsa.extra_ids, (std::vector<std::string>{"a3", "a7"}));
    const auto want_bsa = reference({&B, &S, &A}, {&b_ids, &s_ids, &a_ids}, bsa.extra_ids);
    EXPECT_TRUE(equal(arma::Mat<float>(bsa.xrm), want_bsa.first, 1e-5));
    EXPECT_TRUE(equal(arma::Mat<float>(bsa.xrm_extra), want_bsa.second, 1e-5));

    // The single terms are unchanged by the products built from them.
    EXPECT_TRUE(equal(obj.den_xrms[0].xrm, A.submat(positions(m, a_ids), positions(m, a_ids))));

    // Every part read from its files: a sparse product with dense parts
    // loaded into (and multiplied into) sparse blocks.
    const std::vector<std::string> files = {P("S.sparse") + ":" + P("B"), P("A") + ":" + P("S.sparse") + ":" + P("B")};
    // This call replaces all terms. Neither product has its parts loaded as single terms, so every
    // part is read from its files.
    obj.read_XRM_ind(files);
    obj.read_XRM_bin(files);
    ASSERT_EQ(obj.spa_xrms.size(), 2u);
    const SpaXRM& sb = obj.spa_xrms[0];
    const auto want_sb = reference({&S, &B}, {&s_ids, &b_ids}, sb.extra_ids);
    // x1 is in neither S nor A, which leaves a3 and a7.
    EXPECT_EQ(sb.extra_ids, (std::vector<std::string>{"a3", "a7"}));
    EXPECT_TRUE(equal(arma::Mat<float>(sb.xrm), want_sb.first, 1e-5));
    EXPECT_TRUE(equal(arma::Mat<float>(sb.xrm_extra), want_sb.second, 1e-5));
    const SpaXRM& asb = obj.spa_xrms[1];
    const auto want_asb = reference({&A, &S, &B}, {&a_ids, &s_ids, &b_ids}, asb.extra_ids);
    EXPECT_TRUE(equal(arma::Mat<float>(asb.xrm), want_asb.first, 1e-5));
    EXPECT_TRUE(equal(arma::Mat<float>(asb.xrm_extra), want_asb.second, 1e-5));
}

TEST_F(XrmTerms, ProductWithoutModelIndividualsUsesItsOwnIdentifiers) {
    const std::vector<std::string> list = {P("B"), P("B") + ":" + P("A")};
    obj.read_XRM_ind(list);
    obj.read_XRM_bin(list);
    // With no model ids, the product's own ids, shared in B's order, take the place of the model,
    // and there are no extras.
    const DenXRM& p = obj.den_xrms[1];
    const auto& ids = p.ids;  // shared, in B's order
    arma::Mat<double> prod =
        arma::conv_to<arma::Mat<double>>::from(B.submat(positions(ids, b_ids), positions(ids, b_ids)) %
                                               A.submat(positions(ids, a_ids), positions(ids, a_ids)));
    // The product is divided by its mean diagonal, as when a model is given.
    prod /= arma::mean(prod.diag());
    EXPECT_TRUE(equal(p.xrm, arma::conv_to<arma::Mat<float>>::from(prod), 1e-5));
    EXPECT_TRUE(p.extra_ids.empty());
}

TEST_F(XrmTerms, ModelInFileOrderProductReadsPartsAsStored) {
    obj.model_ids = a_ids;
    const std::vector<std::string> list = {P("A") + ":" + P("A")};
    obj.read_XRM_ind(list);
    obj.read_XRM_bin(list);
    // A:A is A squared element by element, then divided by its mean diagonal.
    arma::Mat<double> sq = arma::square(arma::conv_to<arma::Mat<double>>::from(A));
    sq /= arma::mean(sq.diag());
    EXPECT_TRUE(equal(obj.den_xrms[0].xrm, arma::conv_to<arma::Mat<float>>::from(sq), 1e-5));

    // The same as a sparse product (the second part sparse), read as stored.
    write_file(dir.file("A2.sparse.id"), lines(a_ids));
    std::vector<Rec> recs;
    // Every lower-triangle element of A becomes a record, so A2.sparse holds the same matrix as A,
    // and both product orders must give the same result.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j <= i; ++j) recs.push_back({i, j, A(i, j)});
    write_file(dir.file("A2.sparse.bin"), records(recs));
    const std::vector<std::string> list2 = {P("A") + ":" + P("A2.sparse"), P("A2.sparse") + ":" + P("A")};
    obj.read_XRM_ind(list2);
    obj.read_XRM_bin(list2);
    EXPECT_TRUE(equal(arma::Mat<float>(obj.spa_xrms[0].xrm), arma::conv_to<arma::Mat<float>>::from(sq), 1e-5));
    EXPECT_TRUE(equal(arma::Mat<float>(obj.spa_xrms[1].xrm), arma::conv_to<arma::Mat<float>>::from(sq), 1e-5));
}

// Values that are not finite, among the model individuals or the others,
// in dense and sparse files, end the run instead of spreading through the
// analysis.
TEST_F(XrmTerms, NonFiniteValuesEndTheRun) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        arma::uword r, c;  // the damaged element of A
        float value;
        std::vector<std::string> model;
    };
    const std::vector<Case> cases = {
        {"nan between model individuals", 5, 2, nan, {"a6", "a1", "a2"}},
        {"infinite diagonal", 3, 3, -inf, {"a3", "a0"}},
        {"nan beside an individual outside the model", 7, 1, nan, {"a1", "a0"}},
        {"whole file", 4, 0, inf, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arma::Mat<float> D = A;
        // Both halves are set, though the packed file keeps only one of them.
        D(c.r, c.c) = D(c.c, c.r) = c.value;
        write_dense(dir.file("D"), D, a_ids);
        // The model changes with each case, and an empty model reads the whole file.
        obj.model_ids = c.model;
        // The second case puts -inf on a3's diagonal, and the third places NaN between a7, outside
        // the model, and a1, so the extra block must be checked too.
        obj.read_XRM_ind({P("D")});
        EXPECT_EXIT(obj.read_XRM_bin({P("D")}), ::testing::ExitedWithCode(1),
                    "the relationship matrix \\[D\\] holds values that are not finite");
    }
    // In the sparse file, the NaN comes in as an off-diagonal record.
    write_file(dir.file("N.sparse.bin"), records({{0, 0, 1.0f}, {1, 1, 1.0f}, {1, 0, nan}}));
    write_file(dir.file("N.sparse.id"), lines({"a0", "a1"}));
    obj.model_ids = {"a0", "a1"};
    obj.read_XRM_ind({P("N.sparse")});
    EXPECT_EXIT(obj.read_XRM_bin({P("N.sparse")}), ::testing::ExitedWithCode(1),
                "the relationship matrix \\[N\\] holds values that are not finite");
}

TEST_F(XrmTerms, BadTermsEndTheRun) {
    obj.model_ids = {"a0", "zz"};
    obj.read_XRM_ind({P("A")});
    // zz is missing from A.id, and the message names that id file.
    EXPECT_EXIT(obj.read_XRM_bin({P("A")}), ::testing::ExitedWithCode(1),
                "individual \\[zz\\] of the model is not in the file \\[.*A\\.id\\]");

    // A product whose diagonal averages zero can not be scaled.
    write_dense(dir.file("Z"), arma::Mat<float>(2, 2, arma::fill::zeros), {"a0", "a1"});
    obj.model_ids = {"a0", "a1"};
    const std::vector<std::string> list = {P("Z") + ":" + P("A")};
    obj.read_XRM_ind(list);
    EXPECT_EXIT(obj.read_XRM_bin(list), ::testing::ExitedWithCode(1), "mean diagonal of the product .* is 0");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    write_dense(dir.file("N"), arma::Mat<float>(2, 2, arma::fill::value(nan)), {"a0", "a1"});
    const std::vector<std::string> list2 = {P("N") + ":" + P("A")};
    obj.read_XRM_ind(list2);
    // A NaN mean is reported too; the message pattern accepts a printed nan with or without a
    // minus sign.
    EXPECT_EXIT(obj.read_XRM_bin(list2), ::testing::ExitedWithCode(1), "mean diagonal of the product .* is -?nan");

    // An entry made only of colons ends the run even after a valid entry.
    EXPECT_EXIT(obj.read_XRM_ind({P("A"), "::"}), ::testing::ExitedWithCode(1), "entry \\[::\\] names no file");
    write_file(dir.file("D.id"), "a\nb\na\n");
    // A repeated id ends the run whether its file is a single term or part of a product.
    EXPECT_EXIT(obj.read_XRM_ind({P("D")}), ::testing::ExitedWithCode(1), "individual \\[a\\] is repeated");
    EXPECT_EXIT(obj.read_XRM_ind({P("A") + ":" + P("D")}), ::testing::ExitedWithCode(1),
                "individual \\[a\\] is repeated");
}
