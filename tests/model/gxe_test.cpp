// Genotype-by-environment terms: element-wise products of environment
// incidence matrices and relationship matrices, compared with the products
// computed element by element here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>

#include "app/kavrin.h"
#include "model/design.h"
#include "test_support.h"
#include "xrm/gxe.h"

namespace {

using Obj = kavrin<double>;
using Value = std::function<float(std::size_t, std::size_t)>;  // by model positions

const float NaN = std::numeric_limits<float>::quiet_NaN();
// Model position i is IDS[i], so a is 0 and e is 4; model_pos, k1, k2 and expected all index by
// this order.
const std::vector<std::string> IDS = {"a", "b", "c", "d", "e"};
// loc: a, b, e share L1 and c, d share L2; pen: a, c, d share p1.
const std::vector<std::string> LOC = {"L1", "L1", "L2", "L2", "L1"};
// Each case below pairs k1 with loc, and a and c differ in loc, so the NaN that k1 gives for a and
// c never enters an expected product.
const std::vector<std::string> PEN = {"p1", "p2", "p1", "p1", "p2"};

// Builds an Armadillo column of signed positions from a braced list; an empty list gives a column
// of length zero, which stands for a trait with no terms.
arma::Col<long long> pos(std::initializer_list<long long> v) { return arma::Col<long long>(std::vector<long long>(v)); }

// Relationship values: NaN between a and c, which share no environment level.
float k1(std::size_t i, std::size_t j) {
    // The pair is tested in both orders, so k1 stays symmetric.
    if ((i == 0 && j == 2) || (i == 2 && j == 0)) return NaN;
    // For example, k1(4, 4) = 1 + 0.25 * 4 = 2 and k1(1, 4) = 0.5 / 6, about 0.083; the formula is
    // symmetric in i and j.
    return i == j ? 1.0f + 0.25f * i : 0.5f / (1 + i + j);
}
// k2 is never zero or NaN, so every pair that shares the environment keeps a nonzero product; for
// example, k2(2, 3) = 0.1 * 7 = 0.7.
float k2(std::size_t i, std::size_t j) { return i == j ? 2.0f : 0.1f * (1 + i * j); }

// A linear search of IDS; the 99 returned for unknown ids such as "z" is what file_value tests
// for.
std::size_t model_pos(const std::string& id) {
    for (std::size_t i = 0; i < IDS.size(); ++i)
        if (IDS[i] == id) return i;
    return 99;  // an individual outside the model
}

// Value of a file individual pair: the model value, or 0.3 for outsiders.
float file_value(const Value& v, const std::string& x, const std::string& y) {
    const std::size_t i = model_pos(x), j = model_pos(y);
    // Outsiders get a value of their own, so a reader that failed to drop them would change the
    // matrices the cases compare against.
    return i == 99 || j == 99 ? 0.3f : v(i, j);
}

void write_ids(const std::string& file, const std::vector<std::string>& ids) {
    std::string text;
    // One id per line, each ending in a newline; the line order sets the file positions used by
    // the .bin data.
    for (const auto& id : ids) text += id + "\n";
    kvtest::write_file(file, text);
}

// Dense file: packed lower triangle in the order of `ids`.
void write_dense(const std::string& prefix, const std::vector<std::string>& ids, const Value& v,
                 std::size_t drop_values = 0) {
    std::ofstream out(prefix + ".bin", std::ios::binary);
    std::vector<float> all;
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = 0; j <= i; ++j) all.push_back(file_value(v, ids[i], ids[j]));
    // Cuts trailing floats to make an incomplete file; short.GA keeps 13 of its 15.
    all.resize(all.size() - drop_values);
    // Raw floats in the machine's byte order, 4 bytes each, with no header.
    out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size() * sizeof(float)));
    write_ids(prefix + ".id", ids);
}

// Sparse file: one record per lower-triangle pair, except the pairs in `skip`.
void write_sparse(const std::string& prefix, const std::vector<std::string>& ids, const Value& v,
                  const std::vector<std::pair<std::string, std::string>>& skip = {}) {
    std::ofstream out(prefix + ".bin", std::ios::binary);
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            bool skipped = false;
            for (const auto& s : skip)
                skipped = skipped || (s.first == ids[i] && s.second == ids[j]) || (s.first == ids[j] && s.second == ids[i]);
            if (skipped) continue;
            // Row and column are positions in ids, that is, file order, not model order; row is
            // always at least column.
            const std::int32_t r = static_cast<std::int32_t>(i), c = static_cast<std::int32_t>(j);
            const float x = file_value(v, ids[i], ids[j]);
            // Each record is 12 bytes: int32 row, int32 column, float value.
            out.write(reinterpret_cast<const char*>(&r), 4);
            out.write(reinterpret_cast<const char*>(&c), 4);
            out.write(reinterpret_cast<const char*>(&x), 4);
        }
    write_ids(prefix + ".id", ids);
}

// Element by element: the product of the relationship values where the
// records share every environment level, zero elsewhere.
arma::fmat expected(const std::vector<const std::vector<std::string>*>& envs, const std::vector<Value>& ks) {
    // Starts from zeros and fills both triangles, so pairs that differ in any environment stay
    // zero.
    arma::fmat E(IDS.size(), IDS.size(), arma::fill::zeros);
    for (std::size_t i = 0; i < IDS.size(); ++i)
        for (std::size_t j = 0; j < IDS.size(); ++j) {
            bool same = true;
            // With an empty envs list, every pair counts as sharing.
            for (const auto* env : envs) same = same && (*env)[i] == (*env)[j];
            if (!same) continue;
            float v = 1;
            // For loc with k1 and k2, a and b (both L1) give k1(0,1) * k2(0,1) = 0.25 * 0.1 =
            // 0.025.
            for (const auto& k : ks) v *= k(i, j);
            E(i, j) = v;
        }
    return E;
}

bool same_matrix(const arma::SpMat<float>& got, const arma::fmat& want) {
    if (got.n_rows != want.n_rows || got.n_cols != want.n_cols) return false;
    // The sparse result is made dense so that it can be compared element by element, both
    // triangles included.
    const arma::fmat g(got);
    for (arma::uword i = 0; i < want.n_elem; ++i) {
        // NaN positions must match; where both are NaN, fabs gives NaN, the comparison after it is
        // false, and the element passes.
        if (std::isnan(g(i)) != std::isnan(want(i))) return false;
        // Relative tolerance above magnitude 1 and absolute tolerance below it; for a want of 2,
        // the limit is 2e-6.
        if (std::fabs(g(i) - want(i)) > 1e-6f * std::max(1.0f, std::fabs(want(i)))) return false;
    }
    // Only elements of the environment product are stored, and no zeros.
    return got.n_nonzero == arma::uword(arma::accu(want != 0.0f));
}

std::unique_ptr<Obj> gxe_object() {
    auto k = std::make_unique<Obj>(parameter{});
    // The positions given in gxe_pos_mt refer to these columns: 1 is loc, 2 is pen and 3 is y.
    k->phen_header = {"id", "loc", "pen", "y"};
    // Stored one vector per column, each in the order of model_ids.
    k->phen_columns_kept = {IDS, LOC, PEN, {"1", "2", "3", "4", "5"}};
    // model_ids equals IDS, so the row order of every built matrix follows the IDS index used by
    // expected.
    k->model_ids = IDS;
    return k;
}

}  // namespace

TEST(GxeTerms, SingleTraitProductsOfEnvironmentsAndRelationshipFiles) {
    kvtest::TempDir dir;
    const std::string d = dir.path() + "/";
    // File position 0 holds z and the rest are permuted, so each file value must be matched to the
    // model by id, and z's row of 0.3 values must be dropped.
    const std::vector<std::string> shuffled = {"z", "e", "c", "a", "d", "b"};  // another order, one outsider
    write_dense(d + "model.GA", IDS, k1);
    write_dense(d + "other.GA", shuffled, k1);
    write_sparse(d + "model.A.sparse", IDS, k1, {{"b", "e"}});
    write_sparse(d + "other.A.sparse", shuffled, k1, {{"b", "e"}});
    write_dense(d + "second.GD", shuffled, k2);
    // k1 without the b-e element (those records share L1 but the file has no record).
    const Value k1_no_be = [](std::size_t i, std::size_t j) {
        // b and e share L1, but the sparse files leave out their record, so the product there is
        // zero and, by same_matrix, must not be stored.
        return (i == 1 && j == 4) || (i == 4 && j == 1) ? 0.0f : k1(i, j);
    };

    // positions lists environment columns, with -1 ending each term; prefixes lists relationship
    // files, with "0" ending each term; the terms pair up in order. Each name joins the
    // environment column names and the prefixes with colons.
    struct Case {
        const char* what;
        arma::Col<long long> positions;
        std::vector<std::string> prefixes;
        std::vector<std::string> names;
        std::vector<arma::fmat> mats;
    };
    const std::vector<Case> cases = {
        {"dense, model order", pos({1, -1}), {d + "model.GA", "0"}, {"loc:" + d + "model.GA"},
         {expected({&LOC}, {k1})}},
        {"dense, re-ordered", pos({1, -1}), {d + "other.GA", "0"}, {"loc:" + d + "other.GA"},
         {expected({&LOC}, {k1})}},
        {"sparse, model order", pos({1, -1}), {d + "model.A.sparse", "0"}, {"loc:" + d + "model.A.sparse"},
         {expected({&LOC}, {k1_no_be})}},
        {"sparse, re-ordered", pos({1, -1}), {d + "other.A.sparse", "0"}, {"loc:" + d + "other.A.sparse"},
         {expected({&LOC}, {k1_no_be})}},
        {"two environments", pos({1, 2, -1}), {d + "other.GA", "0"}, {"loc:pen:" + d + "other.GA"},
         {expected({&LOC, &PEN}, {k1})}},
        {"two prefixes", pos({1, -1}), {d + "model.GA", d + "second.GD", "0"},
         {"loc:" + d + "model.GA:" + d + "second.GD"}, {expected({&LOC}, {k1, k2})}},
        {"two terms", pos({1, -1, 2, -1}), {d + "model.GA", "0", d + "second.GD", "0"},
         {"loc:" + d + "model.GA", "pen:" + d + "second.GD"}, {expected({&LOC}, {k1}), expected({&PEN}, {k2})}},
    };
    for (const auto& c : cases) {
        auto k = gxe_object();
        // An existing term must stay at index 0, with the terms built by const_gxe appended after
        // it.
        k->rand_mats = {arma::SpMat<float>(5, 5)};
        k->rand_names = {"herd"};
        k->param.gxe_pos_mt = {c.positions};
        k->param.gxe_xrm = {c.prefixes};
        k->const_gxe();
        // ASSERT stops the case before the loop indexes past the built terms.
        ASSERT_EQ(k->rand_names.size(), 1 + c.names.size()) << c.what;
        EXPECT_EQ(k->rand_names[0], "herd") << c.what;
        for (std::size_t t = 0; t < c.names.size(); ++t) {
            EXPECT_EQ(k->rand_names[1 + t], c.names[t]) << c.what;
            // On failure, the dense form of the built matrix is printed after the case name.
            EXPECT_TRUE(same_matrix(k->rand_mats[1 + t], c.mats[t])) << c.what << "\n" << arma::fmat(k->rand_mats[1 + t]);
        }
    }
}

TEST(GxeTerms, RegisteredMatricesAreUsedWithoutReadingFiles) {
    // Neither prefix has files: both come from the loaded "--xrm" terms; the
    // environment column is also a registered random term.
    auto k = gxe_object();
    // K1 copies k1 with its NaN at a and c; the loc product zeroes that pair.
    arma::fmat K1(5, 5), K2(5, 5);
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 5; ++j) {
            K1(i, j) = k1(i, j);
            K2(i, j) = k2(i, j);
        }
    k->den_xrms.resize(1);
    k->den_xrms[0].xrm = K1;
    k->spa_xrms.resize(1);
    k->spa_xrms[0].xrm = arma::SpMat<float>(K2);
    // No files exist for these prefixes; the expected product below pairs data/x.GA with K1, held
    // in den_xrms, and y.GD.sparse with K2, held in spa_xrms.
    k->xrm_registry = {{"data/x.GA", {1, 0}}, {"y.GD.sparse", {0, 0}}};
    std::vector<arma::SpMat<float>> env;
    std::vector<std::string> names;
    // Builds incidence matrices for pen and then loc, so rand_mats holds pen at index 0 and loc at
    // index 1, matching rand_registry below.
    makeR(k->phen_columns_kept, k->phen_header, pos({2, 1}), env, names);
    k->rand_mats = env;
    k->rand_names = names;
    k->rand_registry = {{"pen", {0, 0}}, {"loc", {0, 1}}};
    k->param.gxe_pos_mt = {pos({1, -1})};
    k->param.gxe_xrm = {{"data/x.GA", "y.GD.sparse", "0"}};
    k->const_gxe();
    // The two environment terms plus one appended product term.
    ASSERT_EQ(k->rand_names.size(), 3u);
    EXPECT_EQ(k->rand_names[2], "loc:data/x.GA:y.GD.sparse");
    EXPECT_TRUE(same_matrix(k->rand_mats[2], expected({&LOC}, {k1, k2})));
}

TEST(GxeTerms, MultiTraitTermsGoToTheirTraitOnly) {
    kvtest::TempDir dir;
    write_dense(dir.file("m.GA"), IDS, k2);
    auto k = gxe_object();
    // Per-trait lists are sized for two traits before const_gxe fills them.
    k->rand_mats_mt.resize(2);
    k->rand_names_mt.resize(2);
    // Trait 0 has no positions and only the "0" terminator, so it gets no product term; trait 1
    // gets pen with m.GA.
    k->param.gxe_pos_mt = {pos({}), pos({2, -1})};
    k->param.gxe_xrm = {{"0"}, {dir.file("m.GA"), "0"}};
    k->const_gxe();
    EXPECT_TRUE(k->rand_mats_mt[0].empty());
    ASSERT_EQ(k->rand_names_mt[1], (std::vector<std::string>{"pen:" + dir.file("m.GA")}));
    EXPECT_TRUE(same_matrix(k->rand_mats_mt[1][0], expected({&PEN}, {k2})));
    // Terms built for traits go only to the per-trait lists, never to the single-trait rand_mats.
    EXPECT_TRUE(k->rand_mats.empty());
}

TEST(GxeTermsDeath, BadFilesAndEnvironments) {
    kvtest::TempDir dir;
    const std::string d = dir.path() + "/";
    write_dense(d + "short.GA", IDS, k1, 2);
    // Only a, b and c are in this file; d is the first model individual missing, and the error
    // names it.
    write_dense(d + "few.GA", {"a", "b", "c"}, k1);
    // The id file exists with no .bin beside it; the ids are in reverse order.
    write_ids(d + "nobin.GA.id", {"e", "d", "c", "b", "a"});
    // A complete, valid sparse file, to which the block below appends one record out of range.
    write_sparse(d + "bad.sparse", IDS, k1);
    // Not finite between a and b, which share the level L1.
    write_dense(d + "nan.GA", IDS, [](std::size_t i, std::size_t j) { return i + j == 1 ? -NaN : k2(i, j); });
    {
        // A record naming position 7 of a five-individual file.
        std::ofstream out(d + "bad.sparse.bin", std::ios::binary | std::ios::app);
        // Row 7 is past the last file position, 4.
        const std::int32_t r = 7, c = 0;
        const float x = 1;
        out.write(reinterpret_cast<const char*>(&r), 4);
        out.write(reinterpret_cast<const char*>(&c), 4);
        out.write(reinterpret_cast<const char*>(&x), 4);
    }
    struct Case {
        arma::Col<long long> positions;
        std::vector<std::string> prefixes;
        std::string message;
    };
    // EXPECT_EXIT matches these as regular expressions against stderr, so brackets, dots and
    // question marks are escaped.
    const std::vector<Case> cases = {
        {pos({1, -1}), {d + "short.GA", "0"}, "the size of the \\[.*short\\.GA\\.bin\\] file is incomplete\\?"},
        {pos({1, -1}), {d + "few.GA", "0"}, "individual \\[d\\] of the model is not in the file"},
        {pos({1, -1}), {d + "none.GA", "0"}, "can not open the file \\[.*none\\.GA\\.id\\] to read\\."},
        {pos({1, -1}), {d + "nobin.GA", "0"}, "could not find file \\[.*nobin\\.GA\\.bin\\]\\."},
        {pos({1, -1}), {d + "bad.sparse", "0"}, "bad\\.sparse\\.bin"},
        {pos({1, -1}), {d + "nan.GA", "0"}, "the relationship matrix \\[.*nan\\.GA\\] holds values that are not finite"},
        {pos({3, -1}), {d + "short.GA", "0"}, "number of class of y should be less than population size\\."},
        {pos({9, -1}), {d + "short.GA", "0"}, "environmental effect position is out of boundary\\."},
    };
    for (const auto& c : cases) {
        // Each case builds its object inside the child process that EXPECT_EXIT starts.
        const auto run = [&c]() {
            auto k = gxe_object();
            k->param.gxe_pos_mt = {c.positions};
            k->param.gxe_xrm = {c.prefixes};
            k->const_gxe();
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), c.message);
    }
}
