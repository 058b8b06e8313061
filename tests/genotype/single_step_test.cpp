// Single-step H and H-inverse on pedigrees with genotyped and ungenotyped
// individuals, checked against a dense double-precision computation of H
// from its block definition and against the inverse of that H.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <armadillo>

#include "genotype/pedigree.h"
#include "genotype/single_step.h"

namespace {

struct Data {
    std::vector<std::string> ped_ids;
    std::vector<int> sire, dam;
    std::vector<std::string> geno_ids;  // genomic matrix order
    arma::Mat<float> G;
};

// A pedigree of n individuals (founders first, then random matings within a
// window, some unknown parents); the genotyped ones get a genomic matrix
// from random marker codes. Genotyped ids are given in a shuffled order and
// with `extra` individuals that are not in the pedigree.
Data make_data(unsigned seed, int n, const std::vector<int>& genotyped, int extra) {
    std::mt19937 rng(seed);
    Data d;
    d.sire.assign(n, 0);
    d.dam.assign(n, 0);
    for (int i = 0; i < n; ++i) {
        d.ped_ids.push_back("an" + std::to_string(i));
        if (i < 6) continue;
        std::uniform_int_distribution<int> pick(std::max(0, i - 15), i - 1);
        d.sire[i] = pick(rng) + 1;
        d.dam[i] = (i % 7 == 0) ? 0 : pick(rng) + 1;
    }
    for (int g : genotyped) d.geno_ids.push_back(d.ped_ids[g]);
    for (int e = 0; e < extra; ++e) d.geno_ids.push_back("outside" + std::to_string(e));
    std::shuffle(d.geno_ids.begin(), d.geno_ids.end(), rng);
    const int ng = d.geno_ids.size(), m = 60;
    arma::mat Z(ng, m);
    std::uniform_int_distribution<int> code(0, 2);
    for (auto& z : Z) z = code(rng);
    Z.each_row() -= arma::mean(Z, 0);
    arma::mat G = Z * Z.t() / m + 0.05 * arma::eye(ng, ng);
    d.G = arma::conv_to<arma::Mat<float>>::from(G);
    return d;
}

// H over the pedigree order from its definition, in double; `ridge` is added
// to the diagonal of the blended genomic block Gw.
arma::mat reference_H(const Data& d, const arma::mat& A, double alpha, double ridge = 0.0) {
    std::vector<arma::uword> c, o, cg;
    for (std::size_t i = 0; i < d.ped_ids.size(); ++i) {
        const auto it = std::find(d.geno_ids.begin(), d.geno_ids.end(), d.ped_ids[i]);
        if (it == d.geno_ids.end()) {
            o.push_back(i);
        } else {
            c.push_back(i);
            cg.push_back(it - d.geno_ids.begin());
        }
    }
    const arma::uvec uc(c), uo(o), ucg(cg);
    const arma::mat A11 = A.submat(uc, uc);
    const arma::mat G11 = arma::conv_to<arma::mat>::from(d.G).submat(ucg, ucg);
    const double k = c.size();
    auto dmean = [&](const arma::mat& M) { return arma::trace(M) / k; };
    auto omean = [&](const arma::mat& M) { return (arma::accu(M) - arma::trace(M)) / (k * (k - 1)); };
    const double b = (dmean(A11) - omean(A11)) / (dmean(G11) - omean(G11));
    const double a = dmean(A11) - b * dmean(G11);
    const arma::mat Gw = (1 - alpha) * (b * G11 + a) + alpha * A11 + ridge * arma::eye(c.size(), c.size());
    arma::mat H = A;
    H.submat(uc, uc) = Gw;
    if (!o.empty()) {
        const arma::mat T = arma::solve(A11, A.submat(uc, uo));
        H.submat(uc, uo) = Gw * T;
        H.submat(uo, uc) = (Gw * T).t();
        H.submat(uo, uo) = A.submat(uo, uo) + T.t() * (Gw - A11) * T;
    }
    return H;
}

double rel_err(const arma::mat& x, const arma::mat& ref) { return arma::abs(x - ref).max() / arma::abs(ref).max(); }

}  // namespace

TEST(SingleStep, HAndHinverseMatchTheBlockDefinition) {
    struct Case {
        std::string name;
        int n;
        std::vector<int> genotyped;
        int extra;
        float alpha;
    };
    const std::vector<Case> cases = {
        {"some genotyped, shuffled, with outsiders", 40, {3, 7, 12, 20, 21, 30, 33, 39}, 2, 0.05f},
        {"every individual genotyped", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0, 0.05f},
        {"two genotyped, larger weight", 25, {24, 10}, 0, 0.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Data d = make_data(11, c.n, c.genotyped, c.extra);
        arma::Mat<float> A;
        makePA(d.sire, d.dam, A);
        const arma::mat Ad = arma::conv_to<arma::mat>::from(A);
        const arma::mat Href = reference_H(d, Ad, c.alpha);

        arma::Mat<float> H = A, G = d.G;
        makeH(d.ped_ids, d.geno_ids, H, G, c.alpha, 0.0f, "A");
        EXPECT_EQ(G.n_elem, 0u);
        EXPECT_LT(rel_err(arma::conv_to<arma::mat>::from(H), Href), 1e-4);

        // H-inverse from the sparse inverse of A, with the dense A and with
        // the genotyped block computed from the pedigree.
        const arma::mat Hinv_ref = arma::inv_sympd(Href);
        for (int route = 0; route < 2; ++route) {
            SCOPED_TRACE(route);
            arma::SpMat<float> Ainv;
            makePAinv(d.sire, d.dam, Ainv);
            arma::Mat<float> G2 = d.G, A2 = A;
            if (route == 0) {
                makeHinv(d.ped_ids, d.geno_ids, A2, Ainv, G2, c.alpha, 0.0f, "A");
                EXPECT_EQ(A2.n_elem, 0u);
            } else {
                makeHinv(
                    d.ped_ids, d.geno_ids,
                    [&](const arma::uvec& pos) { return pedigree_A_block(d.sire, d.dam, pos); }, Ainv, G2,
                    c.alpha, 0.0f, "A");
            }
            EXPECT_EQ(G2.n_elem, 0u);
            const arma::mat Hinv = arma::conv_to<arma::mat>::from(arma::Mat<float>(Ainv));
            EXPECT_LT(rel_err(Hinv, Hinv_ref), 1e-3);
            EXPECT_LT(arma::abs(Hinv * Href - arma::eye(c.n, c.n)).max(), 1e-3);
        }
    }
}

// A ridge helps invert the genomic block only: H does not change with it,
// and H-inverse is the exact inverse of H with the ridge on Gw, as the
// inverse of a genomic matrix is that of G + ridge I.
TEST(SingleStep, RidgeActsOnTheGenomicBlockOnly) {
    const float ridge = 0.05f;
    Data d = make_data(5, 40, {3, 7, 12, 20, 21, 30, 33, 39}, 0);
    arma::Mat<float> A;
    makePA(d.sire, d.dam, A);
    const arma::mat Ad = arma::conv_to<arma::mat>::from(A);

    arma::Mat<float> H = A, G = d.G;
    makeH(d.ped_ids, d.geno_ids, H, G, 0.05f, ridge, "A");
    EXPECT_LT(rel_err(arma::conv_to<arma::mat>::from(H), reference_H(d, Ad, 0.05)), 1e-4);

    const arma::mat Hr = reference_H(d, Ad, 0.05, ridge);
    arma::SpMat<float> Ainv;
    makePAinv(d.sire, d.dam, Ainv);
    arma::Mat<float> G2 = d.G, A2 = A;
    makeHinv(d.ped_ids, d.geno_ids, A2, Ainv, G2, 0.05f, ridge, "A");
    const arma::mat Hinv = arma::conv_to<arma::mat>::from(arma::Mat<float>(Ainv));
    EXPECT_LT(rel_err(Hinv, arma::inv_sympd(Hr)), 1e-3);
    EXPECT_LT(arma::abs(Hinv * Hr - arma::eye(40, 40)).max(), 1e-3);
}

TEST(SingleStep, AdjustedGenotypedBlockHasThePedigreeMeans) {
    Data d = make_data(5, 30, {2, 9, 15, 16, 22, 29}, 0);
    arma::Mat<float> A;
    makePA(d.sire, d.dam, A);
    std::vector<arma::uword> c;
    for (std::size_t i = 0; i < d.ped_ids.size(); ++i)
        if (std::find(d.geno_ids.begin(), d.geno_ids.end(), d.ped_ids[i]) != d.geno_ids.end()) c.push_back(i);
    const arma::uvec uc(c);
    const arma::mat A11 = arma::conv_to<arma::mat>::from(A).submat(uc, uc);
    arma::Mat<float> H = A, G = d.G;
    makeH(d.ped_ids, d.geno_ids, H, G, 0.05f, 0.0f, "A");
    const arma::mat H11 = arma::conv_to<arma::mat>::from(H).submat(uc, uc);
    const double k = c.size();
    EXPECT_NEAR(arma::trace(H11) / k, arma::trace(A11) / k, 1e-5);
    EXPECT_NEAR((arma::accu(H11) - arma::trace(H11)) / (k * (k - 1)),
                (arma::accu(A11) - arma::trace(A11)) / (k * (k - 1)), 1e-5);
}

TEST(SingleStep, UnusableGenotypesEndWithAnErrorRecord) {
    // The error paths run OpenMP loops: re-execute rather than fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Data d = make_data(3, 10, {4, 8}, 0);
    arma::Mat<float> A;
    makePA(d.sire, d.dam, A);
    struct Bad {
        std::string name;
        std::vector<std::string> geno_ids;
        arma::Mat<float> G;
        std::string message;
    };
    arma::Mat<float> nan_G = d.G;
    nan_G(0, 1) = nan_G(1, 0) = std::numeric_limits<float>::quiet_NaN();
    arma::Mat<float> inf_G = d.G;
    inf_G(1, 1) = std::numeric_limits<float>::infinity();
    const std::vector<Bad> bad = {
        {"no shared individual", {"x", "y"}, d.G, "no shared individuals between pedigree and genotype\\."},
        {"one genotyped individual", {"an4", "y"}, d.G, "at least two genotyped individuals"},
        {"NaN off the diagonal", d.geno_ids, nan_G, "means of G11 are not finite"},
        {"infinite diagonal", d.geno_ids, inf_G, "means of G11 are not finite"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        std::vector<std::string> ped_ids = d.ped_ids, geno_ids = b.geno_ids;
        arma::Mat<float> H = A, G = b.G, A2 = A;
        EXPECT_EXIT(makeH(ped_ids, geno_ids, H, G, 0.05f, 0.0f, "A"), ::testing::ExitedWithCode(1),
                    "Error: .*" + b.message);
        arma::SpMat<float> Ainv;
        makePAinv(d.sire, d.dam, Ainv);
        EXPECT_EXIT(makeHinv(ped_ids, geno_ids, A2, Ainv, G, 0.05f, 0.0f, "A"), ::testing::ExitedWithCode(1),
                    "Error: .*" + b.message);
    }
}
