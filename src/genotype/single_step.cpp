#include "genotype/single_step.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>

#include "app/utils.h"
#include "genotype/genomic.h"
#include "logger.h"
#include "numeric/solver.h"

namespace {

using arma::uword;

// The genotyped (c) and the other (o) pedigree individuals.
struct Split {
    arma::uvec c_ped;  // positions of the genotyped individuals in ped_ids
    arma::uvec o_ped;  // positions of the others in ped_ids
};

// Splits the pedigree, re-orders G to the genotyped pedigree individuals.
Split align(const std::vector<std::string>& ped_ids, const std::vector<std::string>& geno_ids, arma::Mat<float>& G) {
    const std::vector<std::string> c = keepCom(ped_ids, geno_ids);
    const std::vector<std::string> o = keepDiff(ped_ids, geno_ids);
    if (c.empty()) log_error("no shared individuals between pedigree and genotype.");
    LOG_INFO << c.size() << " genotyped individuals have been found in pedigree.";
    if (c.size() < 2)
        log_error("at least two genotyped individuals in the pedigree are needed to build single-step matrices.");
    if (G.n_rows != geno_ids.size() || G.n_cols != geno_ids.size())
        log_error("unmatched number of individuals for genomic relationship matrix and its ids.");
    if (geno_ids != c) {
        LOG_INFO << "Re-order GRM by pedigree individuals ...";
        const arma::uvec pos = arma::conv_to<arma::uvec>::from(str_match(c, geno_ids));
        arma::Mat<float> R = G.submat(pos, pos);
        G = std::move(R);
    }
    Split s;
    s.c_ped = arma::conv_to<arma::uvec>::from(str_match(c, ped_ids));
    s.o_ped = arma::conv_to<arma::uvec>::from(str_match(o, ped_ids));
    return s;
}

// Mean of the diagonal and of the off-diagonal elements, summed in double.
void means(const arma::Mat<float>& M, double& dm, double& om) {
    const uword n = M.n_rows;
    double diag = 0.0, all = 0.0;
    sum_and_trace(M, all, diag);
    dm = diag / static_cast<double>(n);
    om = (all - diag) / (static_cast<double>(n) * static_cast<double>(n - 1));
}

std::string fixed3(double v) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(3) << v;
    return os.str();
}

// Adjusts G11 in place to the means of A11 and blends it with A11 (G becomes
// Gw). The caller has checked that there are at least two individuals.
void adjust_and_blend(arma::Mat<float>& G, const arma::Mat<float>& A11, float alpha, const std::string& name) {
    double dA, oA, dG, oG;
    means(A11, dA, oA);
    LOG_INFO << "Mean of diagonal and Off-diagonal of " << name << "11: " << static_cast<float>(dA) << " "
             << static_cast<float>(oA);
    means(G, dG, oG);
    LOG_INFO << "Mean of diagonal and Off-diagonal of G11: " << static_cast<float>(dG) << " "
             << static_cast<float>(oG);
    if (!std::isfinite(dA) || !std::isfinite(oA))
        log_error("the means of " + name + "11 are not finite numbers.");
    if (!std::isfinite(dG) || !std::isfinite(oG))
        log_error("the means of G11 are not finite numbers; please check the genomic relationship matrix.");
    // a + b dG = dA and a + b oG = oA in the least-squares sense (minimum
    // norm when G11 has equal means).
    arma::Mat<double> X = {{1.0, dG}, {1.0, oG}};
    arma::Col<double> mA = {dA, oA};
    arma::Mat<double> XtX = X.t() * X;
    double logdet = 0.0;
    if (dG == oG)
        LOG_WARNING << "the diagonal and off-diagonal means of G11 are equal; G11 is scaled by the least-squares "
                       "coefficients of smallest norm.";
    solver_svd(XtX, logdet);
    const arma::Col<double> ab = XtX * X.t() * mA;
    const float a = static_cast<float>(ab[0]);
    const float b = static_cast<float>(ab[1]);
    LOG_INFO << "Adjust G11: " << "G11* = " << fixed3(b) << " * G11 + " << fixed3(a);
    LOG_INFO << "Weight of " << name << "11 and G11: " << "Gw = " << (1 - alpha) << " * G11 + " << alpha << " * "
             << name << "11";
    const uword n = G.n_rows;
#pragma omp parallel for schedule(static)
    for (uword j = 0; j < n; ++j) {
        float* g = G.colptr(j);
        const float* a11 = A11.colptr(j);
        for (uword i = 0; i < n; ++i) g[i] = (1 - alpha) * (b * g[i] + a) + alpha * a11[i];
    }
}

void invert(arma::Mat<float>& M, float ridge) {
    float logdet = 0.0f;
    solver(M, logdet, ridge, false);
}

// The pedigree block of the genotyped individuals is inverted as it is: the
// ridge is meant for the genomic block, and adding it here would make H
// depend on it and H-inverse the inverse of no H. Only a pedigree block that
// is not positive definite gets the ridge, as any other matrix does.
void invert_pedigree_block(arma::Mat<float>& A11, float ridge) {
    float logdet = 0.0f;
    if (ridge != 0.0f && solver_chol(A11, logdet, 0.0f)) return;
    invert(A11, ridge);
}

}  // namespace

void makeH(std::vector<std::string>& ped_ids, std::vector<std::string>& geno_ids, arma::Mat<float>& A,
           arma::Mat<float>& G, const float& alpha, const float& ridge, const std::string& name) {
    if (A.n_rows != ped_ids.size() || A.n_cols != ped_ids.size())
        log_error("unmatched number of individuals for pedigree relationship matrix and its ids.");
    const Split sp = align(ped_ids, geno_ids, G);
    LOG_INFO << "Extract " << name << "11 from pedigree based relationship matrix.";
    arma::Mat<float> A11 = A.submat(sp.c_ped, sp.c_ped);
    adjust_and_blend(G, A11, alpha, name);  // G holds Gw from here on
    LOG_INFO << "Compute the inverse of " << name << "11 matrix ... ";
    arma::Mat<float> A11inv = A11;
    invert_pedigree_block(A11inv, ridge);
    LOG_INFO << "Construct H" << name << " matrix ... ";
    const uword nr = sp.o_ped.n_elem;
    if (nr > 0) {
        const arma::Mat<float> A12 = A.submat(sp.c_ped, sp.o_ped);
        const arma::Mat<float> T = A11inv * A12;               // ng x nr
        A11inv.reset();
        const arma::Mat<float> W = (G - A11) * T;               // ng x nr
        const arma::Mat<float> GT = G * T;                      // new c x o block
        // A22 += T' W, a panel of columns at a time.
        const uword panel = 1024;
        for (uword q0 = 0; q0 < nr; q0 += panel) {
            const uword q1 = std::min(nr, q0 + panel);
            const arma::Mat<float> upd = T.t() * W.cols(q0, q1 - 1);  // nr x (q1 - q0)
#pragma omp parallel for schedule(static)
            for (uword q = q0; q < q1; ++q) {
                float* col = A.colptr(sp.o_ped[q]);
                const float* u = upd.colptr(q - q0);
                for (uword r = 0; r < nr; ++r) col[sp.o_ped[r]] += u[r];
            }
        }
        A.submat(sp.c_ped, sp.o_ped) = GT;
        A.submat(sp.o_ped, sp.c_ped) = GT.t();
    }
    A.submat(sp.c_ped, sp.c_ped) = G;
    G.reset();
}

void makeHinv(std::vector<std::string>& ped_ids, std::vector<std::string>& geno_ids,
              const std::function<arma::Mat<float>(const arma::uvec&)>& block_of, arma::SpMat<float>& Ainv,
              arma::Mat<float>& G, const float& alpha, const float& ridge, const std::string& name) {
    if (Ainv.n_rows != ped_ids.size() || Ainv.n_cols != ped_ids.size())
        log_error("unmatched number of individuals for inverse pedigree relationship matrix and its ids.");
    const Split sp = align(ped_ids, geno_ids, G);
    LOG_INFO << "Extract " << name << "11 from pedigree based relationship matrix.";
    arma::Mat<float> A11 = block_of(sp.c_ped);
    adjust_and_blend(G, A11, alpha, name);  // G holds Gw from here on
    LOG_INFO << "Compute the inverse of " << name << "11 matrix ... ";
    invert_pedigree_block(A11, ridge);
    LOG_INFO << "Compute the inverse of Gw matrix ... ";
    invert(G, ridge);
    LOG_INFO << "Construct H" << name << "inv matrix ... ";
    // Gw^-1 - A11^-1 placed on the genotyped rows and columns, added to A^-1.
    // The genotyped positions are increasing, so the block is already in
    // compressed-column order.
    const uword ng = sp.c_ped.n_elem;
    const uword n = Ainv.n_rows;
    arma::uvec rowind(ng * ng), colptr(n + 1, arma::fill::zeros);
    arma::Col<float> values(ng * ng);
    for (uword l = 0; l < ng; ++l) colptr[sp.c_ped[l] + 1] = ng;
    for (uword c = 0; c < n; ++c) colptr[c + 1] += colptr[c];
#pragma omp parallel for schedule(static)
    for (uword l = 0; l < ng; ++l) {
        const uword base = colptr[sp.c_ped[l]];
        for (uword k = 0; k < ng; ++k) {
            rowind[base + k] = sp.c_ped[k];
            values[base + k] = G(k, l) - A11(k, l);
        }
    }
    A11.reset();
    G.reset();
    arma::SpMat<float> delta(rowind, colptr, values, n, n);
    Ainv += delta;
}

void makeHinv(std::vector<std::string>& ped_ids, std::vector<std::string>& geno_ids, arma::Mat<float>& A,
              arma::SpMat<float>& Ainv, arma::Mat<float>& G, const float& alpha, const float& ridge,
              const std::string& name) {
    if (A.n_rows != ped_ids.size() || A.n_cols != ped_ids.size())
        log_error("unmatched number of individuals for pedigree relationship matrix and its ids.");
    auto block_of = [&A](const arma::uvec& pos) {
        const uword k = pos.n_elem;
        arma::Mat<float> A11(k, k);
#pragma omp parallel for schedule(dynamic, 1)
        for (uword r = 0; r < k; ++r)
            for (uword s = r; s < k; ++s) A11(r, s) = A11(s, r) = A(pos[r], pos[s]);
        A.reset();
        return A11;
    };
    makeHinv(ped_ids, geno_ids, block_of, Ainv, G, alpha, ridge, name);
}
