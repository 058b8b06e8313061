/*
 * Builds and evaluates the single-trait variance-component model: relationship terms are gathered
 * as non-owning views, combined into V = sum vc_k K_k + ve I, and turned into the projection P,
 * the REML log-likelihood, the fixed-effect estimates and the average-information matrix with its
 * score. EM and AI updates, standard errors and variance ratios, a Haseman-Elston regression with
 * a block jackknife, an ordinary linear model, and solvers for given variance components are built
 * on those pieces. Throughout, the residual is the last component, after every relationship term.
 * All templates are instantiated for float and double at the end.
 */
#include "single/st_reml.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "logger.h"
#include "numeric/numeric.h"
#include "numeric/team.h"
#include "single/stopwatch.h"

using kavrin_numeric::team_for;

namespace {

// C = alpha A op(B) + beta C through BLAS, with no temporary of C's size.
template <typename T>
void gemm_into(char ta, char tb, const arma::Mat<T>& A, const arma::Mat<T>& B, T alpha, T beta, arma::Mat<T>& C) {
    // C is m x n and k is the inner dimension of op(A). Leading dimensions are kept at least 1
    // because BLAS rejects 0 even for empty matrices.
    const arma::blas_int m = static_cast<arma::blas_int>(C.n_rows);
    const arma::blas_int n = static_cast<arma::blas_int>(C.n_cols);
    const arma::blas_int k = static_cast<arma::blas_int>(ta == 'N' ? A.n_cols : A.n_rows);
    const arma::blas_int lda = static_cast<arma::blas_int>(std::max<arma::uword>(1, A.n_rows));
    const arma::blas_int ldb = static_cast<arma::blas_int>(std::max<arma::uword>(1, B.n_rows));
    const arma::blas_int ldc = static_cast<arma::blas_int>(std::max<arma::uword>(1, C.n_rows));
    if (m == 0 || n == 0) return;
    arma::blas::gemm<T>(&ta, &tb, &m, &n, &k, &alpha, A.memptr(), &lda, B.memptr(), &ldb, &beta, C.memptr(), &ldc);
}

}  // namespace

// Relationship matrices come first, then the extra terms in the order of xrm_types, each letter
// taking the next unused entry of its own list. The terms only point into the inputs, so those
// vectors must outlive the result and must not be resized.
std::vector<StTerm> st_terms(const std::vector<arma::SpMat<float>>& rand_mats, const std::vector<char>& xrm_types,
                             const std::vector<DenXRM>& den_xrms, const std::vector<SpaXRM>& spa_xrms) {
    std::vector<StTerm> terms;
    terms.reserve(rand_mats.size() + xrm_types.size());
    for (const auto& K : rand_mats) {
        StTerm t;
        t.sp = &K;
        terms.push_back(t);
    }
    std::size_t d = 0, s = 0;
    for (char code : xrm_types) {
        StTerm t;
        if (code == 'd' && d < den_xrms.size()) {
            t.den = &den_xrms[d].xrm;
            t.den_extra = &den_xrms[d].xrm_extra;
            t.extra_ids = &den_xrms[d].extra_ids;
            ++d;
        } else if (code == 's' && s < spa_xrms.size()) {
            t.sp = &spa_xrms[s].xrm;
            t.sp_extra = &spa_xrms[s].xrm_extra;
            t.extra_ids = &spa_xrms[s].extra_ids;
            ++s;
        } else {
            log_error("unknow type of xrm.");
        }
        terms.push_back(t);
    }
    return terms;
}

// Yields the names in the same order as st_terms, so name k labels component k.
std::vector<std::string> st_term_names(const std::vector<std::string>& rand_names, const std::vector<char>& xrm_types,
                                       const std::vector<DenXRM>& den_xrms, const std::vector<SpaXRM>& spa_xrms) {
    std::vector<std::string> names(rand_names);
    std::size_t d = 0, s = 0;
    for (char code : xrm_types) {
        if (code == 'd' && d < den_xrms.size()) {
            names.push_back(den_xrms[d++].name);
        } else if (code == 's' && s < spa_xrms.size()) {
            names.push_back(spa_xrms[s++].name);
        } else {
            log_error("unknow type of xrm.");
        }
    }
    return names;
}

// V must already be n x n. vc holds one value per term plus the residual variance last, so
// vc.n_elem == terms.size() + 1.
template <typename T>
void st_build_V(arma::Mat<T>& V, const arma::Col<T>& vc, const std::vector<StTerm>& terms) {
    const arma::uword n = V.n_rows;
    V.zeros();
    for (std::size_t k = 0; k < terms.size(); ++k) {
        if (terms[k].sp) {
            Mat_plus_equal<T>(V, *terms[k].sp, vc[k]);
        } else {
            stopwatch::time("P+=", [&] { Mat_plus_equal<T>(V, *terms[k].den, vc[k]); });
        }
    }
    const T ve = vc[vc.n_elem - 1];
    for (arma::uword i = 0; i < n; ++i) V(i, i) += ve;
}

// Computes out = K v for one term. In double precision a sparse float K is converted to double on
// every call, which costs a copy of K each time.
template <typename T>
void st_term_times(const StTerm& term, const arma::Col<T>& v, arma::Col<T>& out) {
    if (term.sp) {
        if constexpr (std::is_same<T, float>::value) {
            out = (*term.sp) * v;
        } else {
            const arma::SpMat<T> K = arma::conv_to<arma::SpMat<T>>::from(*term.sp);
            out = K * v;
        }
        return;
    }
    const arma::Mat<float>& K = *term.den;
    const arma::uword n = K.n_rows;
    out.set_size(n);
    if constexpr (std::is_same<T, float>::value) {
        const char tr = 'N';
        const arma::blas_int nn = static_cast<arma::blas_int>(n), one = 1;
        const float a = 1.0f, b = 0.0f;
        if (n > 0) arma::blas::gemv<float>(&tr, &nn, &nn, &a, K.memptr(), &nn, v.memptr(), &one, &b, out.memptr(), &one);
    } else {
        // K is symmetric: (K v)_j = column j of K dotted with v, one pass over K.
        const long long nn = static_cast<long long>(n);
#pragma omp parallel for schedule(static) num_threads(team_for(static_cast<double>(n) * static_cast<double>(n)))
        // Each thread writes distinct entries of out, and columns are contiguous in memory, so no
        // reduction is needed.
        for (long long j = 0; j < nn; ++j) {
            const float* col = K.colptr(static_cast<arma::uword>(j));
            const T* pv = v.memptr();
            T acc = 0;
            for (long long i = 0; i < nn; ++i) acc += static_cast<T>(col[i]) * pv[i];
            out[static_cast<arma::uword>(j)] = acc;
        }
    }
}

// Multiplies the block linking the extra individuals (rows, one per extra id) to the model records
// (columns) by v. A term without extra ids yields an empty vector.
template <typename T>
void st_extra_times(const StTerm& term, const arma::Col<T>& v, arma::Col<T>& out) {
    const std::size_t e = term.extra_ids ? term.extra_ids->size() : 0;
    if (e == 0) {
        out.reset();
        return;
    }
    if (term.sp_extra) {
        if (term.sp_extra->n_rows != e || term.sp_extra->n_cols != v.n_elem)
            log_error("the block of extra individuals of a relationship term does not fit the model.");
        if constexpr (std::is_same<T, float>::value) {
            out = (*term.sp_extra) * v;
        } else {
            const arma::SpMat<T> E = arma::conv_to<arma::SpMat<T>>::from(*term.sp_extra);
            out = E * v;
        }
        return;
    }
    const arma::Mat<float>& E = *term.den_extra;
    if (E.n_rows != e || E.n_cols != v.n_elem)
        log_error("the block of extra individuals of a relationship term does not fit the model.");
    out.zeros(e);
    const long long rows = static_cast<long long>(e);
    const arma::uword cols = E.n_cols;
#pragma omp parallel num_threads(team_for(static_cast<double>(e) * static_cast<double>(cols)))
    {
        // Each thread owns a contiguous slice of rows and walks all columns, so the += never
        // races. With rows = 10 and three threads the slices are [0,3), [3,6) and [6,10).
        const int nt = omp_get_num_threads(), id = omp_get_thread_num();
        const long long r0 = rows * id / nt, r1 = rows * (id + 1) / nt;
        for (arma::uword j = 0; j < cols; ++j) {
            const float* c = E.colptr(j);
            const T vj = v[j];
            for (long long i = r0; i < r1; ++i) out[static_cast<arma::uword>(i)] += static_cast<T>(c[i]) * vj;
        }
    }
}

// Used as tr(P K_k) in the score, P and K both being symmetric.
template <typename T>
T st_trace(const arma::Mat<T>& P, const StTerm& term) {
    if (term.sp) return Mat_dot(P, *term.sp);
    return Mat_dot(P, *term.den);
}

// P enters holding V and leaves holding the projection. The return value is the REML
// log-likelihood up to a constant, -0.5 (log|V| + log|X'V^-1X| + r'Pr). positive_definite is
// passed through to the factorisation.
template <typename T>
T st_projection(arma::Mat<T>& P, const arma::Mat<T>& X, const arma::Col<T>& y, arma::Col<T>& Py,
                arma::Col<T>& beta, arma::Col<T>& beta_SE, bool* positive_definite) {
    const kavrin_numeric::TeamLimit team(kavrin_numeric::team_for_order(P.n_rows));
    // y enters through its least-squares residual r = y - X b0, taken in
    // double precision: P X = 0, so Py = P r and y'Py = r'Pr, but a large
    // mean of y no longer cancels in y'Py (in single precision that
    // cancellation costs the log-likelihood its first decimal). b0 is the
    // minimum-norm solution, so the GLS estimate is b0 plus that of r.
    const arma::mat Xd = arma::conv_to<arma::mat>::from(X);
    const arma::vec yd = arma::conv_to<arma::vec>::from(y);
    arma::mat XtX = Xd.t() * Xd;
    double ld0 = 0;
    // After this call XtX holds the pseudo-inverse, so b0 = (X'X)^+ X'y.
    solver_svd<double>(XtX, ld0);
    const arma::vec b0 = XtX * (Xd.t() * yd);
    const arma::Col<T> r = arma::conv_to<arma::Col<T>>::from(arma::vec(yd - Xd * b0));

    T logdet_V = 0;
    // In place, P becomes V^-1 and logdet_V becomes log|V|.
    stopwatch::time("solve V", [&] { solver<T>(P, logdet_V, T(0), true, positive_definite); });
    const arma::Mat<T> B = P * X;          // V^-1 X, n x p
    arma::Mat<T> C = B.t() * X;            // X'V^-1X
    C = arma::symmatu(C);
    T logdet_C = 0;
    // C becomes (X'V^-1X)^-1 (pseudo-inverse when singular). Its diagonal gives the sampling
    // variances of beta.
    solver_svd<T>(C, logdet_C);
    const arma::Col<T> Xvir = B.t() * r;   // X'V^-1 r
    const arma::Mat<T> BC = B * C;
    // Updates P in place so that no second n x n matrix is held while forming the projection.
    gemm_into<T>('N', 'T', BC, B, T(-1), T(1), P);   // P = V^-1 - B C B'
    Py = P * r;
    beta = C * Xvir + arma::conv_to<arma::Col<T>>::from(b0);
    beta_SE = arma::sqrt(arma::Col<T>(C.diag()));
    return T(-0.5) * ((logdet_V + logdet_C) + arma::dot(r, Py));
}

// Column k of W is K_k P y, and the last column is P y, since the residual term is the identity.
// Then AI = 0.5 W'PW and score_k = 0.5 (y'P K_k P y - tr(P K_k)), the identity term using tr(P).
template <typename T>
StInfo<T> st_information(const arma::Mat<T>& P, const arma::Col<T>& Py, const std::vector<StTerm>& terms) {
    const arma::uword m = terms.size() + 1;
    const arma::uword n = P.n_rows;
    const kavrin_numeric::TeamLimit team(kavrin_numeric::team_for_order(n));
    StInfo<T> r;
    arma::Mat<T> W(n, m);
    arma::Col<T> col;
    for (arma::uword k = 0; k + 1 < m; ++k) {
        st_term_times<T>(terms[k], Py, col);
        W.col(k) = col;
    }
    W.col(m - 1) = Py;
    const arma::Mat<T> U = P * W;   // P K_k P y
    r.ai = W.t() * U;
    // Only the lower triangle is trusted. symmatl mirrors it so that AI is exactly symmetric.
    r.ai = T(0.5) * arma::symmatl(r.ai);
    r.score = W.t() * Py;
    for (arma::uword k = 0; k + 1 < m; ++k) r.score[k] -= st_trace<T>(P, terms[k]);
    r.score[m - 1] -= arma::trace(P);
    r.score *= T(0.5);
    return r;
}

// One 1x1 block per variance component, at position k, all sharing the given unit.
std::vector<PsdBlock> st_blocks(arma::uword n_vc, double unit) {
    std::vector<PsdBlock> blocks(n_vc);
    for (arma::uword k = 0; k < n_vc; ++k) {
        blocks[k].pos = arma::umat(1, 1);
        blocks[k].pos(0, 0) = k;
        blocks[k].unit = arma::vec{unit};
    }
    return blocks;
}

// EM-REML update vc_k + 2 vc_k^2 score_k / n, that is vc_k + vc_k^2 (y'PK_kPy - tr(PK_k)) / n. For
// example, vc = 2, score = 1 and n = 100 give 2.08. A component at zero stays at zero.
template <typename T>
arma::Col<T> st_em_step(const arma::Col<T>& vc, const arma::Col<T>& score, arma::uword n) {
    const T nn = static_cast<T>(static_cast<double>(n));
    arma::Col<T> out(vc.n_elem);
    for (arma::uword k = 0; k < vc.n_elem; ++k) out[k] = vc[k] + T(2) * vc[k] * vc[k] * score[k] / nn;
    return out;
}

// C is the sampling covariance of vc. h2_k = vc_k / S, with S the sum of all components including
// the residual. For example, vc = (1, 3) gives h2 = (0.25, 0.75).
template <typename T>
void st_ratios(const arma::Col<T>& vc, const arma::Mat<T>& C, arma::Col<T>& vc_SE, arma::Col<T>& h2,
               arma::Col<T>& h2_SE) {
    const arma::uword m = vc.n_elem;
    const T S = arma::accu(vc);
    const T Q = arma::accu(C);
    vc_SE.set_size(m);
    h2.set_size(m);
    h2_SE.set_size(m);
    for (arma::uword k = 0; k < m; ++k) {
        const T v = vc[k];
        const T akk = C(k, k);
        vc_SE[k] = std::sqrt(akk);
        h2[k] = v / S;
        const T ck = arma::accu(C.row(k));
        // Delta method with the gradient (e_k - h2_k 1) / S, written without
        // dividing by v so that a component held at zero keeps a finite SE.
        const T var = (akk - 2 * ck * h2[k] + Q * h2[k] * h2[k]) / (S * S);
        // Rounding can make the quadratic form slightly negative, so it is floored at zero before
        // the root.
        h2_SE[k] = var < T(0) ? T(0) : std::sqrt(var);
    }
}

// Reciprocal condition of the AI matrix, as smallest over largest eigenvalue. It is NaN when the
// matrix is empty, non-finite or eig_sym fails, and 0 when the largest eigenvalue is not positive.
template <typename T>
T ai_rcond(const arma::Mat<T>& ai) {
    arma::Col<T> ev;
    if (ai.is_empty() || !ai.is_finite() || !arma::eig_sym(ev, ai) || ev.is_empty())
        return std::numeric_limits<T>::quiet_NaN();
    return ev.max() > T(0) ? ev.min() / ev.max() : T(0);
}

// Splits the n(n-1)/2 distinct pairs into at most `requested` blocks (at least one, never more
// than the pairs). size is the floor share, and the caller gives the remainder to the last block.
// For example, n = 5 with 3 requested gives 10 pairs and size 3, so the blocks are [0,2], [3,5]
// and [6,9].
StHeBlocks st_he_blocks(unsigned long long n, int requested) {
    StHeBlocks b;
    b.pairs = n < 2 ? 0 : n * (n - 1) / 2;
    const unsigned long long req = requested > 0 ? static_cast<unsigned long long>(requested) : 1ULL;
    b.blocks = static_cast<int>(std::min(req, b.pairs));
    b.size = b.blocks > 0 ? b.pairs / static_cast<unsigned long long>(b.blocks) : 0;
    return b;
}

// Maps pair index k to (i, j) with i < j, pairs enumerated row by row over the upper triangle. For
// n = 4, k = 4 gives Z = 7 and disc = 17, so floor((7 - 4.12) / 2) = 1. With row 1 starting at
// pair 3, j = 4 - 3 + 2 = 3, giving the pair (1, 3).
void st_he_pair(unsigned long long n, unsigned long long k, unsigned long long& i, unsigned long long& j) {
    const double Z = 2.0 * static_cast<double>(n) - 1.0;
    double disc = Z * Z - 8.0 * static_cast<double>(k);
    if (disc < 0) disc = 0;
    double di = std::floor((Z - std::sqrt(disc)) / 2.0);
    if (di < 0) di = 0;
    i = static_cast<unsigned long long>(di);
    // The last row holding a pair is n - 2, since row i pairs only with j > i.
    if (i > n - 2) i = n - 2;
    // Guard against rounding of the closed form.
    while (i > 0 && st_he_row_start(n, i) > k) --i;
    while (i + 1 <= n - 2 && st_he_row_start(n, i + 1) <= k) ++i;
    // The offset within the row, counted from the first partner i + 1.
    j = k - st_he_row_start(n, i) + i + 1;
}

// Fills columns 0 to terms.size()-1 of D with K_k(i, j) for each pair, encoded as q = n*i + j. The
// caller fills the last column. In column-major storage, offset q is row j of column i, which
// equals K(i, j) by symmetry.
void st_he_design(const std::vector<StTerm>& terms, unsigned long long n, const std::vector<unsigned long long>& idx,
                  arma::Mat<float>& D) {
    const long long len = static_cast<long long>(idx.size());
    for (std::size_t k = 0; k < terms.size(); ++k) {
        float* dst = D.colptr(k);
        if (terms[k].den) {
            const float* src = terms[k].den->memptr();
#pragma omp parallel for schedule(static) num_threads(team_for(static_cast<double>(len)))
            for (long long p = 0; p < len; ++p) dst[p] = src[idx[static_cast<std::size_t>(p)]];
        } else {
            const arma::SpMat<float>& K = *terms[k].sp;
            // Element (row j, column i) read in place through the column
            // structure; the pairs of one block are in column-major order.
#pragma omp parallel for schedule(static) num_threads(team_for(static_cast<double>(len)))
            for (long long p = 0; p < len; ++p) {
                const unsigned long long q = idx[static_cast<std::size_t>(p)];
                const arma::uword row = static_cast<arma::uword>(q % n);
                const arma::uword colj = static_cast<arma::uword>(q / n);
                const arma::uword a = K.col_ptrs[colj], e = K.col_ptrs[colj + 1];
                const arma::uword* rb = K.row_indices + a;
                const arma::uword* re = K.row_indices + e;
                // Armadillo keeps the row indices of each column sorted, so a binary search finds
                // the entry. A structural zero yields 0.
                const arma::uword* hit = std::lower_bound(rb, re, row);
                dst[p] = (hit != re && *hit == row) ? K.values[a + static_cast<arma::uword>(hit - rb)] : 0.0f;
            }
        }
    }
}

// Regresses the products z_ij = r_i r_j of standardised fixed-effect residuals on K_ij plus an
// intercept over all pairs i < j. Coefficients are scaled by Vp into variances, and a
// delete-one-block jackknife gives the estimates and their SE.
template <typename T>
StHe<T> st_he_reg(const arma::Col<T>& y, const arma::Mat<T>& X, const std::vector<StTerm>& terms, int blocks) {
    const arma::uword n = y.n_elem;
    const arma::uword m = terms.size() + 1;
    if (n < 3) log_error("Haseman-Elston regression needs at least 3 records, " + std::to_string(n) + " given.");
    StHe<T> res;

    // Fixed-effect residuals, standardised.
    arma::Mat<T> XtX = X.t() * X;
    T ld = 0;
    solver_svd<T>(XtX, ld);
    arma::Col<T> r = y - X * (XtX * (X.t() * y));
    // Vp is the variance of the residuals before standardising. It sets the scale of every
    // returned variance.
    const T Vp = arma::var(r);
    if (!std::isfinite(static_cast<double>(Vp)) || !(Vp > T(0)))
        log_error("the phenotypic variance left after the fixed effects is zero or not finite; "
                  "Haseman-Elston regression is not possible.");
    res.Vp = Vp;
    r -= arma::mean(r);
    r /= std::sqrt(arma::var(r));

    const StHeBlocks lay = st_he_blocks(n, blocks);
    const int B = lay.blocks;
    const unsigned long long N = lay.pairs, s = lay.size;
    arma::Mat<T> S_tot(m, m, arma::fill::zeros);
    arma::Col<T> c_tot(m, arma::fill::zeros);
    // Block b stores its own D'D in rows b*m to b*m+m-1 and its D'z in the last column, so each
    // jackknife fit can subtract exactly one block from the totals.
    arma::Mat<T> S_blk(static_cast<arma::uword>(B) * m, m + 1, arma::fill::zeros);
    arma::Mat<T> J(B, m, arma::fill::zeros);

    arma::Mat<float> D;
    arma::Col<T> z;
    std::vector<unsigned long long> idx;
    for (int b = 0; b < B; ++b) {
        const unsigned long long first = static_cast<unsigned long long>(b) * s;
        // The last block runs to the final pair, absorbing the remainder of the floor division.
        const unsigned long long last = (b == B - 1) ? N - 1 : first + s - 1;
        const arma::uword len = static_cast<arma::uword>(last - first + 1);
        D.set_size(len, m);
        D.col(m - 1).fill(1.0f);
        z.set_size(len);
        idx.assign(len, 0);
        st_he_for_pairs(n, first, last, [&](unsigned long long p, unsigned long long i, unsigned long long j) {
            // p here is the position within the block, so idx and z are indexed from 0 for each
            // block.
            idx[p] = n * i + j;
            z[static_cast<arma::uword>(p)] = r[i] * r[j];
        });
        st_he_design(terms, n, idx, D);
        // The cross-products are formed in float and only then widened to T.
        const arma::Mat<T> DtD = arma::conv_to<arma::Mat<T>>::from(arma::Mat<float>(D.t() * D));
        const arma::Col<T> Dtz = arma::conv_to<arma::Mat<T>>::from(D).t() * z;
        S_tot += DtD;
        c_tot += Dtz;
        const arma::uword r0 = static_cast<arma::uword>(b) * m;
        S_blk.submat(r0, 0, r0 + m - 1, m - 1) = DtD;
        S_blk.submat(r0, m, r0 + m - 1, m) = Dtz;
    }
    for (int b = 0; b < B; ++b) {
        const arma::uword r0 = static_cast<arma::uword>(b) * m;
        // A fit on all pairs except block b.
        arma::Mat<T> A = S_tot - S_blk.submat(r0, 0, r0 + m - 1, m - 1);
        const arma::Col<T> c = c_tot - S_blk.submat(r0, m, r0 + m - 1, m);
        T lda = 0;
        solver<T>(A, lda, T(0), true);
        arma::Col<T> coef = A * c;
        // Each scaled coefficient is clipped into [0, 1]. The residual takes whatever of Vp the
        // clipped components leave, so every row of J sums to Vp.
        coef.transform([](T v) { return v > T(1) ? T(1) : v; });
        coef.transform([](T v) { return v < T(0) ? T(0) : v; });
        T sum = 0;
        for (arma::uword k = 0; k + 1 < m; ++k) {
            J(b, k) = coef[k] * Vp;
            sum += coef[k] * Vp;
        }
        J(b, m - 1) = Vp - sum;
    }
    // Delete-one-block jackknife: sqrt((B - 1) / B * sum (theta_b - mean)^2).
    const T fB = static_cast<T>(B);
    res.vc = arma::mean(J, 0).t();
    res.h2 = res.vc / Vp;
    res.vc_SE.set_size(m);
    res.h2_SE.set_size(m);
    for (arma::uword k = 0; k < m; ++k) {
        const arma::Col<T> dev = J.col(k) - res.vc[k];
        const T ss = arma::dot(dev, dev);
        res.vc_SE[k] = std::sqrt((fB - 1) / fB * ss);
        res.h2_SE[k] = res.vc_SE[k] / Vp;
    }
    res.J = J;
    return res;
}

// Expands the method into one entry per iteration, with a readable summary in text. Names other
// than EMAI, EM, HI and AI give a single HE step. HI schedules only the AI iterations; its text
// names the HE start.
std::vector<std::string> reml_schedule(const std::string& method, int em_maxit, int ai_maxit, std::string& text) {
    std::vector<std::string> schedule;
    auto add = [&](const char* entry, int count) {
        for (int i = 0; i < count; ++i) schedule.push_back(entry);
    };
    if (method == "EMAI") {
        text = "EM(" + std::to_string(em_maxit) + ") + AI(" + std::to_string(ai_maxit) + ")";
        add("EM", em_maxit);
        add("AI", ai_maxit);
    } else if (method == "EM") {
        text = "EM(" + std::to_string(em_maxit) + ")";
        add("EM", em_maxit);
    } else if (method == "HI") {
        text = "HE + AI(" + std::to_string(ai_maxit) + ")";
        add("AI", ai_maxit);
    } else if (method == "AI") {
        text = "AI(" + std::to_string(ai_maxit) + ")";
        add("AI", ai_maxit);
    } else {
        text = "HE";
        add("HE", 1);
    }
    return schedule;
}

// Returns the numerical rank of X'X and stops when no residual degrees of freedom remain. For
// example, 10 records with 10 independent columns are rejected.
template <typename T>
int st_require_residual_df(arma::uword n, const arma::Mat<T>& XtX) {
    // Rank by the same rule as the pseudo-inverse: singular values of X'X
    // above the largest times 2^-26.
    const arma::Col<T> sv = arma::svd(XtX);
    // With no singular values the threshold is 0, so the rank is 0.
    const T thr = sv.n_elem ? sv.max() * std::ldexp(T(1), -26) : T(0);
    const int rank = static_cast<int>(arma::accu(sv > thr));
    if (static_cast<long long>(n) - rank <= 0)
        log_error("no residual degrees of freedom: " + std::to_string(n) + " records for " + std::to_string(rank) +
                  " independent fixed-effect columns.");
    return rank;
}

// Ordinary least squares: ve = RSS / (n - rank), beta_SE = sqrt(ve diag((X'X)^+)), and a
// log-likelihood assembled from y'Py with P = (I - H)/ve, n log ve, rank log(1/ve) and the
// log-determinant reported by the pseudo-inverse.
template <typename T>
StLm<T> st_linear_model(const arma::Mat<T>& X, const arma::Col<T>& y) {
    StLm<T> r;
    const arma::uword n = X.n_rows, p = X.n_cols;
    arma::Mat<T> C = X.t() * X;
    r.rank = st_require_residual_df(n, C);
    const long long df = static_cast<long long>(n) - r.rank;
    T logdet = 0;
    // C becomes the pseudo-inverse of X'X in place, so beta is a minimum-norm solution when X is
    // rank-deficient.
    solver_svd<T>(C, logdet);
    r.beta = C * (X.t() * y);
    r.resid = y - X * r.beta;
    r.ve = arma::dot(r.resid, r.resid) / static_cast<T>(df);
    r.beta_SE = arma::sqrt(r.ve * arma::Col<T>(C.diag()));
    (void)p;
    const T yPy = arma::dot(r.resid / r.ve, y);
    r.LogL = T(-0.5) * (yPy + static_cast<T>(n) * std::log(r.ve) + static_cast<T>(r.rank) * std::log(T(1) / r.ve) + logdet);
    return r;
}

// Turns a built V into the GLS solution. Afterwards VX holds V^-1 X and Vy holds V^-1 y, and V is
// released to free its n x n storage, so the caller must not use V afterwards. X needs at least
// one column for the column split below.
template <typename T>
void st_solve_V(arma::Mat<T>& V, const arma::Mat<T>& X, const arma::Col<T>& y, const StSolveOptions& opt,
                arma::Col<T>& Py, arma::Col<T>& beta, arma::Col<T>& beta_SE) {
    const arma::uword p = X.n_cols;
    arma::Mat<T> VX;
    arma::Col<T> Vy;
    const T ridge = static_cast<T>(opt.ridge);
    if (!opt.pcg) {
        LOG_INFO << "Solve linear equations ...";
        // One factorisation serves X and y together.
        arma::Mat<T> rhs = arma::join_rows(X, arma::Mat<T>(y));
        arma::Mat<T> sol = lin_solver<T>(V, rhs, ridge, false);
        VX = sol.cols(0, p - 1);
        Vy = sol.col(p);
    } else {
        LOG_INFO << opt.pcg_note;
        arma::Mat<T> Xc = X;
        arma::Col<T> yc = y;
        VX = PCGm<T>(V, Xc, opt.pcg_num, ridge, static_cast<T>(opt.tol), false);
        // The PCG path solves X and y separately, passing the same iteration limit, ridge and
        // tolerance to each.
        Vy = PCGv<T>(V, yc, opt.pcg_num, ridge, static_cast<T>(opt.tol), true);
    }
    V.reset();
    arma::Mat<T> C = X.t() * VX;
    C = arma::symmatu(C);
    T logdet = 0;
    solver_svd<T>(C, logdet);
    beta_SE = arma::sqrt(arma::Col<T>(C.diag()));
    // Because C = (X'V^-1X)^-1, Py = V^-1 y - V^-1 X beta equals P y without forming P.
    beta = C * (X.t() * Vy);
    Py = Vy - VX * beta;
}

// Builds V from fixed components the same way as st_build_V, then solves it. vc must carry the
// residual variance last.
template <typename T>
void st_solve_given(const arma::Mat<T>& X, const arma::Col<T>& y, const arma::Col<T>& vc,
                    const std::vector<StTerm>& terms, const StSolveOptions& opt, arma::Col<T>& Py,
                    arma::Col<T>& beta, arma::Col<T>& beta_SE) {
    const arma::uword n = X.n_rows;
    LOG_INFO << "Construct V matrix with dimension of " << n << " x " << n << ".";
    arma::Mat<T> V(n, n);
    V.zeros();
    for (std::size_t k = 0; k < terms.size(); ++k) {
        if (terms[k].sp)
            Mat_plus_equal<T>(V, *terms[k].sp, vc[k]);
        else
            Mat_plus_equal<T>(V, *terms[k].den, vc[k]);
    }
    const T ve = vc[vc.n_elem - 1];
    for (arma::uword i = 0; i < n; ++i) V(i, i) += ve;
    st_solve_V<T>(V, X, y, opt, Py, beta, beta_SE);
}

// Explicit instantiations so the header declarations link for both precisions. A template added
// above needs an entry here.
#define KV_ST_INSTANTIATE(T)                                                                                         \
    template void st_build_V<T>(arma::Mat<T>&, const arma::Col<T>&, const std::vector<StTerm>&);                     \
    template void st_term_times<T>(const StTerm&, const arma::Col<T>&, arma::Col<T>&);                               \
    template void st_extra_times<T>(const StTerm&, const arma::Col<T>&, arma::Col<T>&);                              \
    template T st_trace<T>(const arma::Mat<T>&, const StTerm&);                                                      \
    template T st_projection<T>(arma::Mat<T>&, const arma::Mat<T>&, const arma::Col<T>&, arma::Col<T>&,              \
                                arma::Col<T>&, arma::Col<T>&, bool*);                                                \
    template StInfo<T> st_information<T>(const arma::Mat<T>&, const arma::Col<T>&, const std::vector<StTerm>&);      \
    template arma::Col<T> st_em_step<T>(const arma::Col<T>&, const arma::Col<T>&, arma::uword);                      \
    template void st_ratios<T>(const arma::Col<T>&, const arma::Mat<T>&, arma::Col<T>&, arma::Col<T>&,               \
                               arma::Col<T>&);                                                                       \
    template T ai_rcond<T>(const arma::Mat<T>&);                                                                     \
    template StHe<T> st_he_reg<T>(const arma::Col<T>&, const arma::Mat<T>&, const std::vector<StTerm>&, int);        \
    template StLm<T> st_linear_model<T>(const arma::Mat<T>&, const arma::Col<T>&);                                   \
    template int st_require_residual_df<T>(arma::uword, const arma::Mat<T>&);                                   \
    template void st_solve_given<T>(const arma::Mat<T>&, const arma::Col<T>&, const arma::Col<T>&,                   \
                                    const std::vector<StTerm>&, const StSolveOptions&, arma::Col<T>&, arma::Col<T>&, \
                                    arma::Col<T>&);                                                                  \
    template void st_solve_V<T>(arma::Mat<T>&, const arma::Mat<T>&, const arma::Col<T>&, const StSolveOptions&,      \
                                arma::Col<T>&, arma::Col<T>&, arma::Col<T>&);

KV_ST_INSTANTIATE(float)
KV_ST_INSTANTIATE(double)
