// Inbreeding and relationship coefficient files, and "--inbreeding" with a
// relationship-matrix file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "xrm/xrm_convert.h"
#include "xrm_test_util.h"

using namespace xrmtest;
using kvtest::read_file;
using kvtest::run_kavrin;
using kvtest::TempDir;
using kvtest::write_file;

namespace {

// Parsed content of the two coefficient files in file order: inb_ids and F run in parallel, as do
// pairs and r.
struct Coeffs {
    std::vector<std::string> inb_ids;
    std::vector<double> F;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<double> r;
};

// Splits each inbreeding line into an id and a value at the first tab, and each relationship line
// into two ids and a value. Each loop ends at the first read that fails, which is the end of the
// text. std::stod throws on a value that is not a number.
Coeffs parse(const std::string& inb, const std::string& rc) {
    Coeffs c;
    std::istringstream a(inb), b(rc);
    std::string id, id2, v;
    while (std::getline(a, id, '\t') && std::getline(a, v)) {
        c.inb_ids.push_back(id);
        c.F.push_back(std::stod(v));
    }
    while (std::getline(b, id, '\t') && std::getline(b, id2, '\t') && std::getline(b, v)) {
        c.pairs.emplace_back(id, id2);
        c.r.push_back(std::stod(v));
    }
    return c;
}

// Additive relationships of a small pedigree by the tabular method, in
// double precision: 0 and 1 founders, 2 = 0 x 1, 3 = 0 x 2, 4 = 2 x 3.
arma::Mat<double> pedigree_A() {
    // Parents carry smaller indices than their child, so when row i is filled, every entry it
    // reads from a parent's column is already set; -1 marks an unknown parent.
    const int sire[] = {-1, -1, 0, 0, 2}, dam[] = {-1, -1, 1, 2, 3};
    arma::Mat<double> A(5, 5, arma::fill::zeros);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < i; ++j) {
            double v = 0;
            if (sire[i] >= 0) v += 0.5 * A(j, sire[i]);
            if (dam[i] >= 0) v += 0.5 * A(j, dam[i]);
            // An off-diagonal entry is half the sum of j's relationship to each known parent of i,
            // for example A(3,2) = 0.5*A(2,0) + 0.5*A(2,2) = 0.5*0.5 + 0.5*1 = 0.75.
            A(i, j) = A(j, i) = v;
        }
        // The diagonal is 1 plus half the relationship of the two parents when both are known. For
        // example, A(2,2) = 1 + 0.5*A(0,1) = 1, because founders 0 and 1 are unrelated.
        A(i, i) = 1 + (sire[i] >= 0 && dam[i] >= 0 ? 0.5 * A(sire[i], dam[i]) : 0);
    }
    return A;
}

// Checks F = A(i,i) - 1 for each id. For the pairs in upper-triangle row order, (i,i), (i,i+1) …
// (i,n-1) and then row i+1, it checks r = A(i,j) / sqrt(A(i,i) A(j,j)). The files hold
// single-precision values, hence the tolerances.
void expect_coefficients(const Coeffs& c, const arma::Mat<double>& A, const std::vector<std::string>& ids) {
    const std::size_t n = ids.size();
    ASSERT_EQ(c.inb_ids, ids);
    // Five ids give 5*6/2 = 15 pairs; asserting the count first keeps the indexing of c.pairs and
    // c.r below in range.
    ASSERT_EQ(c.pairs.size(), n * (n + 1) / 2);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(c.F[i], A(i, i) - 1, 1e-6);
        for (std::size_t j = i; j < n; ++j, ++k) {
            EXPECT_EQ(c.pairs[k], std::make_pair(ids[i], ids[j]));
            EXPECT_NEAR(c.r[k], A(j, i) / std::sqrt(A(i, i) * A(j, j)), 1e-5);
        }
    }
}

}  // namespace

TEST(Coefficients, UnrelatedFoundersDenseAndSparse) {
    TempDir dir;
    const arma::Mat<float> I(2, 2, arma::fill::eye);
    write_coefficients(I, {"a", "b"}, dir.file("d"));
    write_coefficients(arma::SpMat<float>(I), {"a", "b"}, dir.file("s"));
    for (const std::string p : {"d", "s"}) {
        EXPECT_EQ(read_file(dir.file(p + ".inb.coeff")), "a\t0\nb\t0\n");
        EXPECT_EQ(read_file(dir.file(p + ".r.coeff")), "a\ta\t1\na\tb\t0\nb\tb\t1\n");
    }
}

TEST(Coefficients, MatchTheTabularPedigreeComputation) {
    TempDir dir;
    const arma::Mat<double> A = pedigree_A();
    const auto ids = make_ids(5, "p");
    const arma::Mat<float> Af = arma::conv_to<arma::Mat<float>>::from(A);
    write_coefficients(Af, ids, dir.file("d"));
    expect_coefficients(parse(read_file(dir.file("d.inb.coeff")), read_file(dir.file("d.r.coeff"))), A, ids);
    write_coefficients(arma::SpMat<float>(Af), ids, dir.file("s"));
    EXPECT_EQ(read_file(dir.file("s.r.coeff")), read_file(dir.file("d.r.coeff")));
    EXPECT_EQ(read_file(dir.file("s.inb.coeff")), read_file(dir.file("d.inb.coeff")));
    // Individual 4 is inbred: F = 0.375 (its parents 2 and 3 relate by 0.75).
    EXPECT_NE(read_file(dir.file("d.inb.coeff")).find("p4\t0.375\n"), std::string::npos);
}

// The diagonal of 0 for b gives F = -1 and r(a,b) = 0.5 / sqrt(1.0625 * 0) = inf. Pairing b with
// itself or with c divides 0 by 0, which prints as -nan.
TEST(Coefficients, NonPositiveDiagonalsGiveNonFiniteCoefficients) {
    TempDir dir;
    arma::Mat<float> A = {{1.0625f, 0.5f, 0}, {0.5f, 0, 0}, {0, 0, 1}};
    write_coefficients(A, {"a", "b", "c"}, dir.file("z"));
    EXPECT_EQ(read_file(dir.file("z.inb.coeff")), "a\t0.0625\nb\t-1\nc\t0\n");
    EXPECT_EQ(read_file(dir.file("z.r.coeff")), "a\ta\t1\na\tb\tinf\na\tc\t0\nb\tb\t-nan\nb\tc\t-nan\nc\tc\t1\n");
}

// Each EXPECT_EXIT re-runs the test up to the statement in the same TempDir, so file_exists sees
// whether the dying run left a file. The second call fails because the directory none was never
// created.
TEST(CoefficientsDeathTest, MismatchedIdentifiersWriteNothing) {
    TempDir dir;
    EXPECT_EXIT(write_coefficients(arma::Mat<float>(2, 2, arma::fill::eye), {"a"}, dir.file("x")),
                ::testing::ExitedWithCode(1), "unmatched number of individuals for xrm and xrm_id\\.");
    EXPECT_FALSE(kvtest::file_exists(dir.file("x.r.coeff")));
    EXPECT_EXIT(write_coefficients(arma::Mat<float>(1, 1, arma::fill::eye), {"a"}, dir.file("none/x")),
                ::testing::ExitedWithCode(1), "can not open the file \\[.*none/x\\.r\\.coeff\\] to write\\.");
}

TEST(Inbreeding, FromAPedigreeWhichTakesPrecedenceOverXrm) {
    TempDir dir;
    // The pedigree of pedigree_A(), parents listed after an offspring.
    write_file(dir.file("ped"), "id father mother\np4 p2 p3\np2 p0 p1\np3 p0 p2\np0 0 0\np1 0 0\n");
    write_file(dir.file("broken.id"), "a\na\n");  // would be an error if read
    const auto res = run_kavrin({"--inbreeding", "--pedigree", "ped", "--xrm", "broken", "--out", "o"}, dir.path());
    ASSERT_EQ(res.status, 0) << res.err;
    const Coeffs c = parse(read_file(dir.file("o.inb.coeff")), read_file(dir.file("o.r.coeff")));
    // Compare by identifier: the output follows the pedigree's own order.
    const std::vector<std::string> ids = {"p0", "p1", "p2", "p3", "p4"};
    // pos follows the output's own id order, so pedigree_A().submat(pos, pos) is the expectation
    // laid out in that order.
    const arma::uvec pos = positions(c.inb_ids, ids);
    ASSERT_EQ(pos.n_elem, 5u);
    expect_coefficients(c, pedigree_A().submat(pos, pos), c.inb_ids);
}

TEST(Inbreeding, FromAMatrixFileWithKeepSparseAndProducts) {
    TempDir dir;
    const arma::Mat<double> A = pedigree_A();
    const arma::Mat<float> Af = arma::conv_to<arma::Mat<float>>::from(A);
    const std::vector<std::string> ids = {"p0", "p1", "p2", "p3", "p4"};
    write_file(dir.file("A.bin"), floats(packed(Af)));
    write_file(dir.file("A.id"), lines(ids));
    // The same matrix is written twice, dense and as sparse records of its nonzero lower triangle
    // (j <= i), so both loading paths are checked against one expectation.
    std::vector<Rec> recs;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j <= i; ++j)
            if (Af(i, j) != 0.0f) recs.push_back({i, j, Af(i, j)});
    write_file(dir.file("A.sparse.bin"), records(recs));
    write_file(dir.file("A.sparse.id"), lines(ids));
    // The keep file lists an unknown id and uses its own order; the expected output keeps p1, p2,
    // p4 in the matrix's order.
    write_file(dir.file("keep"), "p4\np1\np2\nnobody\n");

    const std::vector<std::string> kept = {"p1", "p2", "p4"};
    const arma::uvec pos = positions(kept, ids);
    for (const std::string prefix : {"A", "A.sparse"}) {
        const auto res = run_kavrin({"--inbreeding", "--xrm", prefix, "--keep", "keep", "--out", "o"}, dir.path());
        ASSERT_EQ(res.status, 0) << res.err;
        expect_coefficients(parse(read_file(dir.file("o.inb.coeff")), read_file(dir.file("o.r.coeff"))),
                            A.submat(pos, pos), kept);
    }
    // A product term A:A: (A o A) / mean(diag(A o A)) over all individuals.
    const auto res = run_kavrin({"--inbreeding", "--xrm", "A:A.sparse", "--out", "p"}, dir.path());
    ASSERT_EQ(res.status, 0) << res.err;
    // The diagonal is 1, 1, 1, 1 and 1.375^2 = 1.890625, so the divisor is 5.890625 / 5 =
    // 1.178125. Scaling leaves every r unchanged but changes every F.
    arma::Mat<double> sq = A % A;
    sq /= arma::mean(sq.diag());
    expect_coefficients(parse(read_file(dir.file("p.inb.coeff")), read_file(dir.file("p.r.coeff"))), sq, ids);
}
