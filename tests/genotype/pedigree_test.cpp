// Pedigree relationship matrices, inbreeding and the sparse additive inverse,
// checked against values worked by hand and against a recursive definition
// of coancestry and gametic identity written here.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <armadillo>

#include "genotype/pedigree.h"
#include "io/pedigree.h"
#include "test_support.h"

namespace {

// One pedigree line, with "0" marking an unknown parent.
struct Line {
    std::string id, father, mother;
};

// Independent reference over names, without any sorting: an individual's
// depth bounds its ancestors, so the deeper member of a pair is expanded.
class Reference {
public:
    // A parent that has no line of its own is added as a founder with both parents unknown, so
    // every name used in the lookups has an entry.
    explicit Reference(const std::vector<Line>& lines) {
        for (const auto& l : lines) {
            par_[l.id] = {l.father, l.mother};
            for (const auto& p : {l.father, l.mother})
                if (p != "0" && !par_.count(p)) par_[p] = {"0", "0"};
        }
    }
    // An unknown parent has depth -1, so a founder has depth 0. A child is one deeper than its
    // deeper parent, and the results are kept in depth_.
    int depth(const std::string& x) {
        if (x == "0") return -1;
        auto it = depth_.find(x);
        if (it != depth_.end()) return it->second;
        // par_ must hold x, so this works only for names that appear as an id or a parent. Any
        // other name would be inserted with empty parents.
        const int d = 1 + std::max(depth(par_[x][0]), depth(par_[x][1]));
        return depth_[x] = d;
    }
    // Additive relationship (twice the coancestry).
    double a(const std::string& x, const std::string& y) {
        // Relationships with an unknown parent are 0.
        if (x == "0" || y == "0") return 0.0;
        // The key is ordered, so a(x, y) and a(y, x) share one stored value.
        const auto key = x < y ? std::make_pair(x, y) : std::make_pair(y, x);
        auto it = a_.find(key);
        if (it != a_.end()) return it->second;
        double v;
        // An individual's own relationship is 1 plus its inbreeding, which is half the
        // relationship between its parents. For example, q = p x p gives 1 + 0.5 * 1 = 1.5.
        if (x == y) {
            v = 1.0 + 0.5 * a(par_[x][0], par_[x][1]);
        } else {
            // The deeper individual cannot be an ancestor of the other one. Expanding its parents
            // therefore gives the relationship without any need for sorting, and on equal depth
            // neither is an ancestor.
            const std::string& z = depth(x) >= depth(y) ? x : y;
            const std::string& w = depth(x) >= depth(y) ? y : x;
            v = 0.5 * (a(par_[z][0], w) + a(par_[z][1], w));
        }
        return a_[key] = v;
    }
    // Identity by descent of gamete k of x (0 from the father, 1 from the
    // mother) and gamete l of y.
    double g(const std::string& x, int k, const std::string& y, int l) {
        // A gamete is identical to itself. Two different gametes of the same individual are
        // handled by the expansion below.
        if (x == y && k == l) return 1.0;
        // The deeper side is expanded, and ties are broken by name. This makes g(x, k, y, l) and
        // g(y, l, x, k) follow the same path and give the same value.
        const bool expand_x = depth(x) > depth(y) || (depth(x) == depth(y) && x >= y);
        const std::string& ox = expand_x ? x : y;
        const int ok = expand_x ? k : l;
        const std::string& other = expand_x ? y : x;
        const int ol = expand_x ? l : k;
        // Gamete k of the expanded individual is a copy of one of its parent's two gametes, each
        // with chance one half.
        const std::string& p = par_[ox][ok];
        // A gamete from an unknown parent is never identical to another gamete.
        if (p == "0") return 0.0;
        return 0.5 * (g(p, 0, other, ol) + g(p, 1, other, ol));
    }
    double d(const std::string& x, const std::string& y) {
        // The dominance relationship sums the two ways that both gamete pairs can be identical.
        // For q = p x p this is 1 * 1 + 0.5 * 0.5 = 1.25.
        return g(x, 0, y, 0) * g(x, 1, y, 1) + g(x, 0, y, 1) * g(x, 1, y, 0);
    }

private:
    // This maps each name to its father and mother, in that order, with "0" for unknown.
    std::map<std::string, std::array<std::string, 2>> par_;
    std::map<std::string, int> depth_;
    // This stores additive relationships under a key made of the two names in sorted order.
    std::map<std::pair<std::string, std::string>, double> a_;
};

// This writes the lines as a pedigree file with a header into a temporary directory and reads it
// back with "NA" as the missing value.
Pedigree read_lines(const std::vector<Line>& lines) {
    kvtest::TempDir dir;
    std::string text = "id father mother\n";
    for (const auto& l : lines) text += l.id + " " + l.father + " " + l.mother + "\n";
    kvtest::write_file(dir.file("ped.txt"), text);
    // The Pedigree is returned by value, so it stays usable after the temporary directory goes out
    // of scope.
    return read_ped_file(dir.file("ped.txt"), {"NA"});
}

// This names a test pedigree, gives its lines, and lists hand-worked values to check.
struct PedCase {
    std::string name;
    std::vector<Line> lines;
    // Hand-worked values: (x, y, A(x,y), D(x,y)).
    std::vector<std::tuple<std::string, std::string, double, double>> hand;
};

std::vector<PedCase> cases() {
    // In the case of offspring of full sibs, z has inbreeding 0.25, so A(z, z) = 1.25 and D(z, z)
    // = 1 + 0.25^2 = 1.0625. The value w with z, 0.625, is half of A(z, z) because w's other
    // parent is unknown.
    return {
        {"founders only", {{"a", "0", "0"}, {"b", "0", "0"}, {"c", "0", "0"}},
         {{"a", "a", 1, 1}, {"a", "b", 0, 0}, {"b", "c", 0, 0}}},
        {"full and half sibs",
         {{"s", "0", "0"}, {"d", "0", "0"}, {"e", "0", "0"}, {"x", "s", "d"}, {"y", "s", "d"}, {"h", "s", "e"},
          {"u", "s", "0"}},
         {{"x", "y", 0.5, 0.25}, {"x", "h", 0.25, 0}, {"x", "s", 0.5, 0}, {"u", "x", 0.25, 0}, {"x", "x", 1, 1}}},
        {"offspring of full sibs",
         {{"s", "0", "0"}, {"d", "0", "0"}, {"x", "s", "d"}, {"y", "s", "d"}, {"z", "x", "y"}, {"w", "z", "0"}},
         {{"z", "z", 1.25, 1.0625}, {"z", "x", 0.75, 0.25}, {"w", "w", 1, 1}, {"w", "z", 0.625, 0}}},
        {"selfing",
         {{"p", "0", "0"}, {"q", "p", "p"}, {"r", "q", "q"}, {"o", "0", "0"}, {"t", "r", "o"}},
         {{"q", "q", 1.5, 1.25}, {"q", "p", 1, 0.5}, {"r", "r", 1.75, 1.5625}, {"t", "t", 1, 1}}},
        {"parents listed after offspring and parents without a line",
         {{"k", "i", "j"}, {"i", "f", "m"}, {"j", "f", "m"}, {"l", "k", "n"}, {"f", "0", "0"}},
         {{"k", "k", 1.25, 1.0625}, {"i", "j", 0.5, 0.25}, {"l", "l", 1, 1}}},
    };
}

// A random pedigree of n individuals in overlapping generations with some
// unknown parents, selfing and matings of relatives.
void random_pedigree(unsigned seed, int n, std::vector<int>& sire, std::vector<int>& dam) {
    // Parents are stored 1-based with 0 for unknown, and each parent comes from an earlier
    // individual. The result is therefore already ordered so that parents precede offspring.
    std::mt19937 rng(seed);
    sire.assign(n, 0);
    dam.assign(n, 0);
    // The first 12 individuals keep 0 for both parents and so are founders.
    const int founders = 12;
    for (int i = founders; i < n; ++i) {
        // Parents come from the previous 60 individuals at most. This keeps generations
        // overlapping and makes matings of relatives likely.
        std::uniform_int_distribution<int> pick(std::max(0, i - 60), i - 1);
        std::uniform_real_distribution<double> u(0, 1);
        const double r = u(rng);
        // One draw r decides both parents. For r above 0.08 the sire is known, and for r below 0.9
        // the dam is known, so both are known for r between 0.08 and 0.9.
        if (r > 0.08) sire[i] = pick(rng) + 1;
        if (r < 0.9) dam[i] = pick(rng) + 1;
        // Setting the dam to the sire gives selfing. If the sire is unknown, the dam becomes
        // unknown too.
        if (u(rng) < 0.03) dam[i] = sire[i];
    }
}

// Straightforward dense tabular method in double.
arma::mat dense_A(const std::vector<int>& s, const std::vector<int>& d) {
    // Each row uses only earlier individuals, and every parent comes before its child. So A(j,
    // parent) is already final when it is read.
    const int n = s.size();
    arma::mat A(n, n, arma::fill::zeros);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            double v = 0;
            if (s[i]) v += 0.5 * A(j, s[i] - 1);
            if (d[i]) v += 0.5 * A(j, d[i] - 1);
            A(i, j) = A(j, i) = v;
        }
        // The diagonal is filled after the row. Inbreeding is added only when both parents are
        // known.
        A(i, i) = 1 + ((s[i] && d[i]) ? 0.5 * A(s[i] - 1, d[i] - 1) : 0.0);
    }
    return A;
}

// Dense gametic relationship matrix in double, then D.
arma::mat dense_D(const std::vector<int>& s, const std::vector<int>& d) {
    // Gamete 2i is individual i's paternal gamete and 2i + 1 its maternal one. The identity start
    // gives each gamete 1 with itself.
    const int n = s.size();
    arma::mat G(2 * n, 2 * n, arma::fill::eye);
    for (int h = 0; h < 2 * n; ++h) {
        // The parent index is 1-based, so parent p's gametes are at 2(p - 1) and 2(p - 1) + 1.
        const int p = (h % 2 == 0 ? s : d)[h / 2];
        if (!p) continue;
        // Every earlier gamete g has its final row by now. So h's identity with g is half the sum
        // of g's identities with the parent's two gametes.
        for (int g = 0; g < h; ++g) G(g, h) = G(h, g) = 0.5 * (G(g, 2 * (p - 1)) + G(g, 2 * (p - 1) + 1));
    }
    // D uses the same two pairings of the gametes of i and j as Reference::d.
    arma::mat D(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            D(i, j) = G(2 * i, 2 * j) * G(2 * i + 1, 2 * j + 1) + G(2 * i, 2 * j + 1) * G(2 * i + 1, 2 * j);
    return D;
}

}  // namespace

// Each small pedigree is checked three ways: against its hand values, against Reference in every
// pair, and by A times the sparse inverse being the identity.
TEST(PedigreeMatrices, SmallPedigreesMatchHandValuesAndRecursiveDefinition) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Reading the file orders the individuals so that parents come first. The hand values are
        // therefore looked up by name through pos and not by line order.
        const Pedigree ped = read_lines(c.lines);
        Reference ref(c.lines);
        arma::Mat<float> A, D;
        makePA(ped.sire_idx, ped.dam_idx, A);
        makePD(ped.sire_idx, ped.dam_idx, D);
        // The inbreeding must equal the reference diagonal minus 1 to 1e-12, which is much tighter
        // than the float matrices.
        const arma::Col<double> F = pedigree_inbreeding(ped.sire_idx, ped.dam_idx);
        arma::SpMat<float> Ainv;
        makePAinv(ped.sire_idx, ped.dam_idx, Ainv);
        const std::size_t n = ped.ids.size();
        ASSERT_EQ(A.n_rows, n);
        ASSERT_EQ(D.n_rows, n);
        ASSERT_EQ(Ainv.n_rows, n);
        std::map<std::string, std::size_t> pos;
        for (std::size_t i = 0; i < n; ++i) pos[ped.ids[i]] = i;
        for (const auto& [x, y, a, d] : c.hand) {
            EXPECT_NEAR(A(pos[x], pos[y]), a, 1e-6) << x << "," << y;
            EXPECT_NEAR(D(pos[x], pos[y]), d, 1e-6) << x << "," << y;
        }
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(F[i], ref.a(ped.ids[i], ped.ids[i]) - 1.0, 1e-12) << ped.ids[i];
            for (std::size_t j = 0; j < n; ++j) {
                EXPECT_NEAR(A(i, j), ref.a(ped.ids[i], ped.ids[j]), 1e-6) << ped.ids[i] << "," << ped.ids[j];
                EXPECT_NEAR(D(i, j), ref.d(ped.ids[i], ped.ids[j]), 1e-6) << ped.ids[i] << "," << ped.ids[j];
            }
        }
        // The float inverse is converted to double before it is multiplied with A.
        const arma::mat prod = arma::mat(arma::conv_to<arma::mat>::from(arma::Mat<float>(Ainv))) *
                               arma::conv_to<arma::mat>::from(A);
        EXPECT_LT(arma::abs(prod - arma::eye(n, n)).max(), 1e-5);
    }
}

// The sparse inverse is built straight from 1-based parent lists and compared with inverses worked
// by hand.
TEST(PedigreeMatrices, SelfingAndTwoParentInverseByHand) {
    // p founder; q = p x p: A = [[1, 1], [1, 1.5]], inverse [[3, -2], [-2, 2]].
    arma::SpMat<float> Ainv;
    // Both parents of the second individual are individual 1, which is selfing. A = [[1, 1], [1,
    // 1.5]] has determinant 0.5, so the inverse is [[3, -2], [-2, 2]].
    makePAinv({0, 1}, {0, 1}, Ainv);
    const arma::Mat<float> expected = {{3, -2}, {-2, 2}};
    EXPECT_LT(arma::abs(arma::Mat<float>(Ainv) - expected).max(), 1e-6);
    // Two founders and their offspring; one founder and an offspring.
    makePAinv({0, 0, 1}, {0, 0, 2}, Ainv);
    // With two unrelated founders, the offspring has A = [[1, 0, 0.5], [0, 1, 0.5], [0.5, 0.5,
    // 1]], and this is its inverse.
    const arma::Mat<float> two = {{1.5, 0.5, -1}, {0.5, 1.5, -1}, {-1, -1, 2}};
    EXPECT_LT(arma::abs(arma::Mat<float>(Ainv) - two).max(), 1e-6);
    makePAinv({0, 0}, {0, 1}, Ainv);
    // With one known parent, A = [[1, 0.5], [0.5, 1]] has determinant 0.75. Its inverse has 4 / 3
    // on the diagonal and -2 / 3 off it.
    const arma::Mat<float> one = {{4.f / 3, -2.f / 3}, {-2.f / 3, 4.f / 3}};
    EXPECT_LT(arma::abs(arma::Mat<float>(Ainv) - one).max(), 1e-6);
}

TEST(PedigreeMatrices, RandomPedigreesAcrossBlockBoundaries) {
    // Sizes around the internal column block of 256 and the row chunks.
    for (const auto& [seed, n] : std::vector<std::pair<unsigned, int>>{{1, 1}, {2, 255}, {3, 257}, {4, 700}}) {
        // The dense references are in double, and the library results are in float, which explains
        // the looser tolerances.
        SCOPED_TRACE(n);
        std::vector<int> s, d;
        random_pedigree(seed, n, s, d);
        const arma::mat Aref = dense_A(s, d);
        arma::Mat<float> A;
        makePA(s, d, A);
        EXPECT_LT(arma::abs(arma::conv_to<arma::mat>::from(A) - Aref).max(), 2e-5);
        EXPECT_TRUE(A.is_symmetric());

        // The inbreeding is compared with the diagonal of the dense reference minus 1.
        const arma::Col<double> F = pedigree_inbreeding(s, d);
        EXPECT_LT(arma::abs(F - (Aref.diag() - 1.0)).max(), 1e-10);
        // Larger random pedigrees must reach inbreeding above 0.2, so the inbred paths really are
        // exercised.
        if (n > 100) { EXPECT_GT(F.max(), 0.2); }  // the pedigree is inbred

        arma::SpMat<float> Ainv;
        makePAinv(s, d, Ainv);
        const arma::mat prod = arma::conv_to<arma::mat>::from(arma::Mat<float>(Ainv)) * Aref;
        EXPECT_LT(arma::abs(prod - arma::eye(n, n)).max(), 1e-4);

        // dense_D builds a 2n by 2n gametic matrix, so D is checked only for the smaller
        // pedigrees.
        if (n <= 300) {
            arma::Mat<float> D;
            makePD(s, d, D);
            EXPECT_LT(arma::abs(arma::conv_to<arma::mat>::from(D) - dense_D(s, d)).max(), 2e-5);
        }

        // The picked indices are not sorted and include the last and the first individual. The
        // block must follow that order, like the submatrix of the reference.
        const arma::uvec pick = n > 3 ? arma::uvec{arma::uword(n - 1), 0, arma::uword(n / 2), arma::uword(n / 3)}
                                      : arma::uvec{0};
        const arma::Mat<float> blk = pedigree_A_block(s, d, pick);
        EXPECT_LT(arma::abs(arma::conv_to<arma::mat>::from(blk) - Aref.submat(pick, pick)).max(), 1e-5);
    }
}

// Empty parent lists give empty results from every builder, with no error.
TEST(PedigreeMatrices, EmptyPedigree) {
    arma::Mat<float> A, D;
    arma::SpMat<float> Ainv;
    makePA({}, {}, A);
    makePD({}, {}, D);
    makePAinv({}, {}, Ainv);
    EXPECT_EQ(A.n_elem, 0u);
    EXPECT_EQ(D.n_elem, 0u);
    EXPECT_EQ(Ainv.n_rows, 0u);
    EXPECT_EQ(pedigree_inbreeding({}, {}).n_elem, 0u);
}

// Each broken pair of lists must end all three builders with status 1 and the matching error text.
TEST(PedigreeMatrices, BrokenParentListsEndWithAnErrorRecord) {
    // The error paths run OpenMP loops: re-execute rather than fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Bad {
        std::vector<int> s, d;
        std::string message;
    };
    // The cases are lists of different lengths, a parent index of 3 when there are only two
    // individuals, a negative index, a parent listed after its child, and an individual that is
    // its own parent.
    const std::vector<Bad> bad = {
        {{0, 0}, {0}, "differ in length"},
        {{0, 3}, {0, 0}, "out of range"},
        {{0, -1}, {0, 0}, "out of range"},
        {{0, 0, 0}, {2, 0, 0}, "not preceded by its parents"},
        {{0, 2}, {0, 0}, "not preceded by its parents"},  // its own parent
    };
    for (const auto& b : bad) {
        arma::Mat<float> A;
        arma::SpMat<float> Ainv;
        EXPECT_EXIT(makePA(b.s, b.d, A), ::testing::ExitedWithCode(1), "Error: .*" + b.message);
        EXPECT_EXIT(makePD(b.s, b.d, A), ::testing::ExitedWithCode(1), "Error: .*" + b.message);
        EXPECT_EXIT(makePAinv(b.s, b.d, Ainv), ::testing::ExitedWithCode(1), "Error: .*" + b.message);
    }
}

// The keep list gives the order of names, but the kept pedigree stays in pedigree order. Names not
// in the pedigree, such as zz, are ignored, and the removed list drops d.
TEST(PedigreeMatrices, KeptPedigreeAndDenseRouteWhenIndividualsAreDropped) {
    // The error paths run OpenMP loops: re-execute rather than fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
    const std::vector<int> s = {0, 0, 1, 1, 3}, d = {0, 0, 2, 2, 4};
    const KeptPedigree kp = kept_pedigree(ids, {"e", "a", "c", "zz", "d"}, {"d"});
    EXPECT_EQ(kp.ids, (std::vector<std::string>{"a", "c", "e"}));
    EXPECT_EQ(arma::conv_to<std::vector<arma::uword>>::from(kp.positions), (std::vector<arma::uword>{0, 2, 4}));
    // dropped lists the pedigree positions that are not kept, here b and d at 1 and 3.
    EXPECT_EQ(kp.dropped, (std::vector<int>{1, 3}));

    // The inverse of the reduced matrix differs from the reduced sparse
    // inverse: the dropped individuals carry information.
    arma::Mat<float> A;
    // The full matrix is built first and then cut down to the kept positions. It must equal the
    // same rows and columns of the dense reference.
    makePA(s, d, A);
    reduce_to(A, kp.positions);
    const arma::mat Aref = dense_A(s, d);
    EXPECT_LT(arma::abs(arma::conv_to<arma::mat>::from(A) - Aref.submat(kp.positions, kp.positions)).max(), 1e-6);

    // Empty keep and remove lists keep everyone, so nothing is dropped.
    EXPECT_EQ(kept_pedigree(ids, {}, {}).dropped.size(), 0u);
    // A keep list that matches no one, or a remove list that takes everyone, leaves no individuals
    // and ends the run.
    EXPECT_EXIT(kept_pedigree(ids, {"x"}, {}), ::testing::ExitedWithCode(1),
                "Error: .*no effective individuals left from pedigree after being merged\\.");
    EXPECT_EXIT(kept_pedigree(ids, {}, ids), ::testing::ExitedWithCode(1),
                "Error: .*no effective individuals left from pedigree after being merged\\.");
}
