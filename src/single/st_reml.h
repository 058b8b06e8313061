// Estimation mathematics of the single-trait mixed model
//   y = X b + sum_k u_k + e,  Var(u_k) = s2_k K_k,  Var(e) = s2_e I,
// written as free functions over explicit arguments so that each can be
// checked against a dense computation. Component order everywhere: the
// environmental terms, the relationship terms, the residual last.
#pragma once

#include <string>
#include <vector>

#include <armadillo>

#include "numeric/psd_step.h"
#include "numeric/team.h"
#include "xrm/xrm_records.h"

// One random term of the model: exactly one of the two pointers is set.
// The matrix is symmetric, n x n over the model records, both triangles stored.
// A relationship term also carries its block of extra individuals (rows:
// individuals without records, columns: model records), used only to
// predict their effects.
struct StTerm {
    const arma::SpMat<float>* sp = nullptr;
    const arma::Mat<float>* den = nullptr;
    const arma::SpMat<float>* sp_extra = nullptr;
    const arma::Mat<float>* den_extra = nullptr;
    const std::vector<std::string>* extra_ids = nullptr;
};

// The random terms in component order (without the residual): every entry of
// `rand_mats`, then the relationship terms in `xrm_types` order, 'd' taking
// the next dense record and 's' the next sparse one. Any other code, or a
// code with no record left, is the error "unknow type of xrm.".
std::vector<StTerm> st_terms(const std::vector<arma::SpMat<float>>& rand_mats, const std::vector<char>& xrm_types,
                             const std::vector<DenXRM>& den_xrms, const std::vector<SpaXRM>& spa_xrms);

// Names of the random terms in component order (without the residual).
std::vector<std::string> st_term_names(const std::vector<std::string>& rand_names, const std::vector<char>& xrm_types,
                                       const std::vector<DenXRM>& den_xrms, const std::vector<SpaXRM>& spa_xrms);

// V = sum_k vc[k] K_k + vc[last] I, written into V (already n x n, or
// resized). Dense terms are timed as the step "P+=".
template <typename T>
void st_build_V(arma::Mat<T>& V, const arma::Col<T>& vc, const std::vector<StTerm>& terms);

// out = K v for one term; float matrices are promoted to T element by
// element, without a converted copy of a dense matrix.
template <typename T>
void st_term_times(const StTerm& term, const arma::Col<T>& v, arma::Col<T>& out);

// out = E v for the extra block of a relationship term (empty when the
// term has no extra individuals).
template <typename T>
void st_extra_times(const StTerm& term, const arma::Col<T>& v, arma::Col<T>& out);

// tr(P K) for a symmetric P.
template <typename T>
T st_trace(const arma::Mat<T>& P, const StTerm& term);

// Turns V (held in P on entry) into the projection
//   P = V^-1 - V^-1 X (X'V^-1X)^- X'V^-1
// and returns the REML log-likelihood -0.5 (y'Py + log|V| + log|X'V^-1X|),
// no constant term. Sets Py, beta (minimum-norm GLS) and beta_SE.
// The inversion is timed as "solve V". `positive_definite`, when given,
// tells whether V had a Cholesky factor (otherwise the inverse and the
// log-likelihood come from the LU or SVD fall-backs and V is no covariance
// matrix of the estimation).
template <typename T>
T st_projection(arma::Mat<T>& P, const arma::Mat<T>& X, const arma::Col<T>& y, arma::Col<T>& Py,
                arma::Col<T>& beta, arma::Col<T>& beta_SE, bool* positive_definite = nullptr);

// Score and average information of the components at the point where P and
// Py were formed:
//   score_k = 0.5 (y'P K_k P y - tr(P K_k)),  ai_kl = 0.5 y'P K_k P K_l P y,
// the residual taking K = I. Only the products P (K_k P y) are formed.
template <typename T>
struct StInfo {
    arma::Col<T> score;
    arma::Mat<T> ai;
};
template <typename T>
StInfo<T> st_information(const arma::Mat<T>& P, const arma::Col<T>& Py, const std::vector<StTerm>& terms);

// The components as blocks of the estimation (numeric/psd_step.h): every
// one a non-negative variance on its own, `unit` its scale.
std::vector<PsdBlock> st_blocks(arma::uword n_vc, double unit);

// One EM-REML step from the score at vc, for n records:
//   vc_k + vc_k^2 (y'PK_kPy - tr(PK_k)) / n = vc_k + 2 vc_k^2 score_k / n.
template <typename T>
arma::Col<T> st_em_step(const arma::Col<T>& vc, const arma::Col<T>& score, arma::uword n);

// Standard errors of vc from the inverse average information C, each
// component's share h2 of their sum and its delta-method standard error.
template <typename T>
void st_ratios(const arma::Col<T>& vc, const arma::Mat<T>& C, arma::Col<T>& vc_SE, arma::Col<T>& h2,
               arma::Col<T>& h2_SE);

// Smallest over largest eigenvalue of an average-information matrix (NaN
// when it can not be decomposed): near zero, some components are not
// identifiable, only sums of them.
template <typename T>
T ai_rcond(const arma::Mat<T>& ai);

// Haseman-Elston regression with delete-one-block jackknife.
template <typename T>
struct StHe {
    arma::Col<T> vc, vc_SE, h2, h2_SE;
    T Vp = 0;
    arma::Mat<T> J;   // leave-one-block-out estimates, one row per block
};

// Number of pairs of n records and the layout of B blocks over them.
struct StHeBlocks {
    unsigned long long pairs = 0;   // n (n - 1) / 2
    int blocks = 0;                 // min(requested, pairs)
    unsigned long long size = 0;    // pairs / blocks; the last block takes the rest
};
StHeBlocks st_he_blocks(unsigned long long n, int requested);

// Row i and column j (i < j) of pair number k in the row-by-row numbering of
// the pairs of n records.
void st_he_pair(unsigned long long n, unsigned long long k, unsigned long long& i, unsigned long long& j);

// Number of the first pair of row i.
inline unsigned long long st_he_row_start(unsigned long long n, unsigned long long i) {
    return i * (2 * n - 1 - i) / 2;
}

// Calls f(p, i, j) for every pair (i, j) numbered first .. last, p being the
// pair's place in that block (its number minus first). Rows of the pair
// triangle run in parallel, so f must write only what belongs to p.
template <typename F>
void st_he_for_pairs(unsigned long long n, unsigned long long first, unsigned long long last, F f) {
    unsigned long long i0, j0, i1, j1;
    st_he_pair(n, first, i0, j0);
    st_he_pair(n, last, i1, j1);
#pragma omp parallel for schedule(static) num_threads(kavrin_numeric::team_for(static_cast<double>(last - first + 1)))
    for (long long ii = static_cast<long long>(i0); ii <= static_cast<long long>(i1); ++ii) {
        const unsigned long long i = static_cast<unsigned long long>(ii);
        const unsigned long long jb = (i == i0) ? j0 : i + 1;
        const unsigned long long je = (i == i1) ? j1 : n - 1;
        unsigned long long p = st_he_row_start(n, i) + (jb - i - 1) - first;
        for (unsigned long long j = jb; j <= je; ++j, ++p) f(p, i, j);
    }
}

// Column k of D (one row per pair of a block) = the element of term k's
// matrix at each pair's column-major position idx[p] = n i + j.
void st_he_design(const std::vector<StTerm>& terms, unsigned long long n, const std::vector<unsigned long long>& idx,
                  arma::Mat<float>& D);

template <typename T>
StHe<T> st_he_reg(const arma::Col<T>& y, const arma::Mat<T>& X, const std::vector<StTerm>& terms, int blocks);

// The iteration schedule of a "--vc-method" (entries "EM", "AI" or "HE") and
// its text for the log: "EMAI" is em_maxit EM entries then ai_maxit AI
// entries, "EM" em_maxit EM entries, "HI" and "AI" ai_maxit AI entries, any
// other method the one entry "HE". A count of 0 or less adds no entries.
std::vector<std::string> reml_schedule(const std::string& method, int em_maxit, int ai_maxit, std::string& text);

// Linear model (residual only).
template <typename T>
struct StLm {
    arma::Col<T> beta, beta_SE, resid;
    T ve = 0;
    T LogL = 0;
    int rank = 0;
};
template <typename T>
StLm<T> st_linear_model(const arma::Mat<T>& X, const arma::Col<T>& y);

// Rank of the n records' design X, from its Gram matrix X'X; ends the run
// when the records leave no residual degree of freedom (REML and the linear
// model are not defined then).
template <typename T>
int st_require_residual_df(arma::uword n, const arma::Mat<T>& XtX);

// Solution of the mixed model for given components without forming P:
// V^-1 X and V^-1 y by Cholesky (or conjugate gradients with pcg), then
// beta = (X'V^-1X)^- X'V^-1 y, beta_SE and Py = V^-1 (y - X beta).
struct StSolveOptions {
    bool pcg = false;
    int pcg_num = 0;
    double ridge = 0;
    double tol = 1e-8;
    const char* pcg_note = "Perform preconditioned conjugate gradients ...";
};
template <typename T>
void st_solve_given(const arma::Mat<T>& X, const arma::Col<T>& y, const arma::Col<T>& vc,
                    const std::vector<StTerm>& terms, const StSolveOptions& opt, arma::Col<T>& Py,
                    arma::Col<T>& beta, arma::Col<T>& beta_SE);

// The same solution from an assembled V, which is released on return.
template <typename T>
void st_solve_V(arma::Mat<T>& V, const arma::Mat<T>& X, const arma::Col<T>& y, const StSolveOptions& opt,
                arma::Col<T>& Py, arma::Col<T>& beta, arma::Col<T>& beta_SE);
