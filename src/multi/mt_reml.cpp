/*
 * Computes the REML score, average information, EM update, bending, delta-method ratios and
 * starting values for a multi-trait model whose records are stacked trait by trait: trait t holds
 * rows t*n to t*n + n - 1. The unnamed helpers cut trait segments of Py and n x n blocks of P.
 * mt_information turns these into the columns dV_k Py and the traces tr(P dV_k). Its score drives
 * mt_em_step, which bends its result with covc_adj, and the inverse of its average information
 * drives mt_ratios. Several steps expect each trait's components to be contiguous from
 * vc_start[t], in the order environmental, relationship, residual.
 */
#include "multi/mt_reml.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logger.h"
#include "numeric/team.h"
#include "numeric/numeric.h"

namespace {

// Read-only view of trait t's segment of a stacked vector (no copy).
template <typename T>
arma::Col<T> segment(const arma::Col<T>& v, int t, arma::uword n) {
    // With copy_aux_mem false and strict true, the column uses v's own storage, so v must hold at
    // least (t + 1) * n elements and must outlive the result.
    return arma::Col<T>(const_cast<T*>(v.memptr()) + static_cast<arma::uword>(t) * n, n, false, true);
}

// Block (a, b) of P: the rows of trait a and the columns of trait b.
template <typename T>
arma::subview<T> block(const arma::Mat<T>& P, int a, int b, arma::uword n) {
    const arma::uword r0 = static_cast<arma::uword>(a) * n, c0 = static_cast<arma::uword>(b) * n;
    // With n equal to 0, r0 + n - 1 wraps around, so diag_trace and pair_trace return 0 before
    // they call this.
    return P.submat(r0, c0, r0 + n - 1, c0 + n - 1);
}

template <typename T>
T term_dot(arma::subview<T> A, const StTerm& K) {
    if (K.sp) return Mat_dot(A, *K.sp);
    return Mat_dot(A, *K.den);
}

// tr(P_tt K) of a diagonal block.
template <typename T>
T diag_trace(const arma::Mat<T>& P, int t, arma::uword n, const StTerm& K) {
    if (n == 0) return T(0);
    return term_dot<T>(block(P, t, t, n), K);
}

// 2 tr(P_ji K) = 2 sum(P_ji o K) for an off-diagonal block. Mat_dot reads
// the diagonal and lower triangle of its first argument as if it were
// symmetric; P_ij = P_ji' holds the other triangle, so the two calls
// together cover every element of P_ji exactly twice.
template <typename T>
T pair_trace(const arma::Mat<T>& P, int i, int j, arma::uword n, const StTerm& K) {
    if (n == 0) return T(0);
    return term_dot<T>(block(P, j, i, n), K) + term_dot<T>(block(P, i, j, n), K);
}

// Sum of the diagonal of block (a, b).
template <typename T>
T block_diag_sum(const arma::Mat<T>& P, int a, int b, arma::uword n) {
    T s = 0;
    const arma::uword r0 = static_cast<arma::uword>(a) * n, c0 = static_cast<arma::uword>(b) * n;
    // Elements are read one by one instead of forming a submatrix, so n equal to 0 just gives 0.
    for (arma::uword m = 0; m < n; ++m) s += P(r0 + m, c0 + m);
    return s;
}

StTerm env_term(const arma::SpMat<float>& Z) {
    StTerm t;
    // The term only points to Z, so it is valid only while Z lives; every caller uses it straight
    // away.
    t.sp = &Z;
    return t;
}

// Products of every trait's matrices with that trait's segment of Py:
// columns in vc order (environmental terms, relationship terms, residual).
// The residual's column is Py_t itself. Trait t's rows only.
template <typename T>
arma::Mat<T> trait_products(const arma::Col<T>& Py, const MtModel& M, int t) {
    const MtLayout& L = M.L;
    const arma::uword n = L.n;
    // There is one column per variance component of trait t; for example, two environmental terms
    // and R = 1 give four columns.
    arma::Mat<T> out(n, static_cast<arma::uword>(L.n_env[t] + L.R + 1));
    const arma::Col<T> y = segment(Py, t, n);
    arma::Col<T> col;
    arma::uword c = 0;
    for (int k = 0; k < L.n_env[t]; ++k, ++c) {
        st_term_times<T>(env_term(M.env[t][k]), y, col);
        out.col(c) = col;
    }
    for (int r = 0; r < L.R; ++r, ++c) {
        st_term_times<T>(M.rel[r], y, col);
        out.col(c) = col;
    }
    // The residual's K is the identity, so its product is the segment itself.
    out.col(c) = y;
    return out;
}

// The T x T (co)variance matrix of group g written back into vc and covc.
template <typename T>
void put_group(const arma::Mat<T>& S, arma::Col<T>& vc, arma::Col<T>& covc, const MtLayout& L, int g) {
    // Only the diagonal and the upper triangle of S are read, so S must be symmetric.
    for (int i = 0; i < L.traits; ++i) {
        vc[L.vc_group(i, g)] = S(i, i);
        for (int j = i + 1; j < L.traits; ++j) covc[L.covc_at(g, i, j)] = S(i, j);
    }
}

}  // namespace

template <typename T>
MtBendReport covc_adj(arma::Col<T>& vc, arma::Col<T>& covc, const MtLayout& L) {
    MtBendReport rep;
    arma::Col<T> l;
    arma::Mat<T> E;
    // Groups 0 to R - 1 are the relationship terms and group R is the residual, which makes R + 1
    // matrices.
    for (int g = 0; g <= L.R; ++g) {
        const arma::Mat<T> S = mt_group_matrix(vc, covc, L, g);
        // eigen_sym returns the eigenvalues in ascending order, and the search below for the
        // negative value nearest zero depends on that order.
        eigen_sym(l, E, S);
        // The mean is taken before bending so that the rescale can restore the original trace.
        const T m0 = arma::mean(l);
        if (!(l.min() < T(0))) continue;
        rep.bent.push_back(g);
        {
            const T big = arma::abs(l).max();
            T s = 0, p = 0;
            for (arma::uword k = 0; k < l.n_elem; ++k)
                if (l[k] < T(0)) {
                    s += l[k];
                    p = -l[k];   // ascending: the last negative one is nearest zero
                }
            // Example: eigenvalues -0.2, -0.1 and 3 give s = -0.3, p = 0.1 and W = 10. Then -0.2
            // becomes 0.1 * 0.01 / 10 = 0.0001 and -0.1 becomes 0.1 * 0.04 / 10 = 0.0004. The mean
            // moves from 0.9 to about 1.0002, so every value is scaled by about 0.9, giving about
            // 0.00009, 0.00036 and 2.6996.
            const T W = T(100) * s * s + T(1);
            for (arma::uword k = 0; k < l.n_elem; ++k)
                if (l[k] < T(0)) l[k] = (s - l[k]) * p * (s - l[k]) / W;
            const T m1 = arma::mean(l);
            // The floor scales with the largest eigenvalue magnitude, so this test does not depend
            // on the units of the traits.
            const T floor = std::sqrt(std::numeric_limits<T>::epsilon()) * big;
            if (m0 > floor && m1 > T(0)) {
                l *= m0 / m1;
            } else {
                // Rescaling to the old trace would give a matrix that is not
                // positive (or divide by zero): keep the bent values, with
                // every eigenvalue at least a small positive floor.
                rep.floored.push_back(g);
                l.transform([floor](T v) { return v < floor ? floor : v; });
            }
        }
        // This is E diag(l) E': each column of E is scaled by its own eigenvalue before the
        // product.
        const arma::Mat<T> B = (E.each_row() % l.t()) * E.t();
        put_group(B, vc, covc, L, g);
    }
    return rep;
}

template <typename T>
void mt_ratios(MtEstimates<T>& r, const arma::Mat<T>& C, const MtLayout& L) {
    const arma::uword nv = static_cast<arma::uword>(L.n_vc), nc = static_cast<arma::uword>(L.n_covc);
    r.vc_SE.set_size(nv);
    r.h2.set_size(nv);
    r.h2_SE.set_size(nv);
    for (int t = 0; t < L.traits; ++t) {
        // The trait's variances are taken as the contiguous range from vc_start[t] to its
        // residual, so Vp is their sum.
        const arma::uword f0 = static_cast<arma::uword>(L.vc_start[t]), f1 = static_cast<arma::uword>(L.vc_res(t));
        const T Vp = arma::accu(r.vc_new.subvec(f0, f1));
        // S, the sum of the trait's block of C, is the sampling variance of Vp; cp below is the
        // covariance of component p with Vp.
        const T S = arma::accu(C.submat(f0, f0, f1, f1));
        for (arma::uword p = f0; p <= f1; ++p) {
            const T cpp = C(p, p);
            const T cp = arma::accu(C.submat(p, f0, p, f1));
            r.vc_SE[p] = std::sqrt(cpp);
            r.h2[p] = r.vc_new[p] / Vp;
            // Gradient (e_p - h2 1) / Vp, written without dividing by the
            // variance so that a variance at zero keeps a finite SE.
            const T w = (cpp - T(2) * cp * r.h2[p] + S * r.h2[p] * r.h2[p]) / (Vp * Vp);
            // Rounding can push the quadratic form slightly below zero, and that case is reported
            // as a zero SE.
            r.h2_SE[p] = w < T(0) ? T(0) : std::sqrt(w);
        }
    }
    r.covc_SE.set_size(nc);
    r.r.set_size(nc);
    r.r_SE.set_size(nc);
    for (int g = 0; g <= L.R; ++g) {
        for (int i = 0; i < L.traits; ++i) {
            for (int j = i + 1; j < L.traits; ++j) {
                const arma::uword c = static_cast<arma::uword>(L.covc_at(g, i, j));
                const arma::uword a = static_cast<arma::uword>(L.vc_group(i, g));
                const arma::uword b = static_cast<arma::uword>(L.vc_group(j, g));
                // Covariance c is parameter nv + c of C, placed after all the variances.
                const arma::uword q = nv + c;
                const T si = r.vc_new[a], sj = r.vc_new[b], sij = r.covc_new[c];
                const T root = std::sqrt(si * sj);
                const T rho = sij / root;
                r.covc_SE[c] = std::sqrt(C(q, q));
                r.r[c] = rho;
                // Gradient of s_ij / sqrt(s_i s_j) over (s_i, s_j, s_ij).
                const T ga = -rho / (T(2) * si), gb = -rho / (T(2) * sj), gq = T(1) / root;
                // This is the delta-method form g'Cg over the parameters (a, b, q), with each
                // cross term counted twice.
                const T w = ga * ga * C(a, a) + gb * gb * C(b, b) + gq * gq * C(q, q) +
                            T(2) * (ga * gb * C(a, b) + ga * gq * C(a, q) + gb * gq * C(b, q));
                r.r_SE[c] = w < T(0) ? T(0) : std::sqrt(w);
            }
        }
    }
}

std::vector<PsdBlock> mt_blocks(const MtLayout& L, const arma::vec& units) {
    std::vector<PsdBlock> blocks;
    const arma::uword nv = static_cast<arma::uword>(L.n_vc);
    for (int t = 0; t < L.traits; ++t)
        for (int k = 0; k < L.n_env[t]; ++k) {
            PsdBlock b;
            // An environmental variance has no partner trait, so it is a 1 x 1 block on its own
            // trait's scale.
            b.pos = arma::umat(1, 1);
            b.pos(0, 0) = static_cast<arma::uword>(L.vc_env(t, k));
            b.unit = arma::vec{units[t]};
            blocks.push_back(b);
        }
    for (int g = 0; g <= L.R; ++g) {
        PsdBlock b;
        b.pos.set_size(L.traits, L.traits);
        b.unit = units;
        for (int i = 0; i < L.traits; ++i) {
            b.pos(i, i) = static_cast<arma::uword>(L.vc_group(i, g));
            for (int j = i + 1; j < L.traits; ++j)
                b.pos(i, j) = b.pos(j, i) = nv + static_cast<arma::uword>(L.covc_at(g, i, j));
        }
        blocks.push_back(b);
    }
    return blocks;
}

template <typename T>
MtInfo<T> mt_information(const arma::Mat<T>& P, const arma::Col<T>& Py, const MtModel& M) {
    const MtLayout& L = M.L;
    const arma::uword n = L.n;
    const arma::uword N = n * static_cast<arma::uword>(L.traits);
    const arma::uword nv = static_cast<arma::uword>(L.n_vc), nc = static_cast<arma::uword>(L.n_covc);
    const arma::uword np = nv + nc;
    const kavrin_numeric::TeamLimit team(kavrin_numeric::team_for_order(N));
    MtInfo<T> r;

    // W: column k = dV_k Py; tr: tr(P dV_k).
    arma::Mat<T> W(N, np, arma::fill::zeros);
    arma::Col<T> tr(np, arma::fill::zeros);
    for (int t = 0; t < L.traits; ++t) {
        const arma::Mat<T> prod = trait_products(Py, M, t);
        const arma::uword c0 = static_cast<arma::uword>(L.vc_start[t]);
        // Trait t's columns fill only its own rows, because the dV of a variance touches only
        // block (t, t); the other rows stay zero.
        W.submat(t * n, c0, t * n + n - 1, c0 + prod.n_cols - 1) = prod;
        for (int k = 0; k < L.n_env[t]; ++k) tr[L.vc_env(t, k)] = diag_trace(P, t, n, env_term(M.env[t][k]));
        for (int g = 0; g < L.R; ++g) tr[L.vc_rel(t, g)] = diag_trace(P, t, n, M.rel[g]);
        tr[L.vc_res(t)] = block_diag_sum(P, t, t, n);
    }
    // This loop copies the variance columns written above, so it must run after the trait loop.
    for (int g = 0; g <= L.R; ++g) {
        for (int i = 0; i < L.traits; ++i) {
            for (int j = i + 1; j < L.traits; ++j) {
                const arma::uword q = nv + static_cast<arma::uword>(L.covc_at(g, i, j));
                // K Py_j on the rows of i, K Py_i on the rows of j: copies of
                // the variance columns of the same group.
                const arma::uword ci = static_cast<arma::uword>(L.vc_group(i, g));
                const arma::uword cj = static_cast<arma::uword>(L.vc_group(j, g));
                W.submat(i * n, q, i * n + n - 1, q) = W.submat(j * n, cj, j * n + n - 1, cj);
                W.submat(j * n, q, j * n + n - 1, q) = W.submat(i * n, ci, i * n + n - 1, ci);
                // For the residual, K is the identity, so 2 tr(P_ji) is twice the diagonal sum of
                // block (j, i).
                tr[q] = g < L.R ? pair_trace(P, i, j, n, M.rel[g]) : T(2) * block_diag_sum(P, j, i, n);
            }
        }
    }

    // One pass over P for every parameter at once.
    const arma::Mat<T> U = P * W;
    // Forming W'PW takes one product with P for all np parameters.
    r.ai = W.t() * U;
    // symmatl copies the lower triangle onto the upper one, so rounding cannot leave ai
    // asymmetric.
    r.ai = T(0.5) * arma::symmatl(r.ai);
    r.score = T(0.5) * (W.t() * Py - tr);
    return r;
}

template <typename T>
MtEmStep<T> mt_em_step(const arma::Col<T>& vc, const arma::Col<T>& covc, const arma::Col<T>& score,
                       const MtLayout& L) {
    const T nn = static_cast<T>(static_cast<double>(L.n));
    const arma::uword nv = static_cast<arma::uword>(L.n_vc);
    MtEmStep<T> r;
    r.vc_new = vc;
    r.covc_new = covc;
    for (int t = 0; t < L.traits; ++t)
        for (int k = 0; k < L.n_env[t]; ++k) {
            const int p = L.vc_env(t, k);
            const T s = vc[p];
            r.vc_new[p] = s + T(2) * s * s * score[p] / nn;
        }
    arma::Mat<T> D(L.traits, L.traits);
    for (int g = 0; g <= L.R; ++g) {
        for (int i = 0; i < L.traits; ++i) {
            // With a single trait, D = 2 score and G = s, so G + G D G / n reduces to s + 2 s^2
            // score / n, which is the environmental rule above.
            D(i, i) = T(2) * score[L.vc_group(i, g)];
            for (int j = i + 1; j < L.traits; ++j) D(i, j) = D(j, i) = score[nv + L.covc_at(g, i, j)];
        }
        const arma::Mat<T> G = mt_group_matrix(vc, covc, L, g);
        put_group<T>(G + G * D * G / nn, r.vc_new, r.covc_new, L, g);
    }
    r.bend = covc_adj<T>(r.vc_new, r.covc_new, L);
    return r;
}

template <typename T>
void mt_default_start(const arma::Col<T>& y, const MtLayout& L, const std::vector<std::string>& trait_names,
                      arma::Col<T>& vc, arma::Col<T>& covc) {
    const arma::uword n = L.n;
    vc.zeros(static_cast<arma::uword>(L.n_vc));
    covc.zeros(static_cast<arma::uword>(L.n_covc));
    for (int t = 0; t < L.traits; ++t) {
        // arma::var divides by n - 1; with fewer than two records s2 is set to 0, and that case is
        // reported as an error.
        const T s2 = n > 1 ? static_cast<T>(arma::var(segment(y, t, n))) : T(0);
        // The test !(s2 > 0) also catches NaN.
        if (!std::isfinite(static_cast<double>(s2)) || !(s2 > T(0)))
            log_error("the records of trait [" + (t < static_cast<int>(trait_names.size()) ? trait_names[t] : "") +
                      "] do not vary (sample variance " + std::to_string(static_cast<double>(s2)) +
                      "); its variance components can not be estimated.");
        const int m = L.n_env[t] + L.R + 1;
        // An equal split keeps the trait's components summing to s2; for example, s2 = 12 with one
        // environmental term and R = 1 gives m = 3 and 4 for each component.
        for (int k = 0; k < m; ++k) vc[L.vc_start[t] + k] = s2 / static_cast<T>(m);
    }
    for (int i = 0; i < L.traits; ++i)
        for (int j = i + 1; j < L.traits; ++j) {
            const T c = static_cast<T>(arma::as_scalar(arma::cov(segment(y, i, n), segment(y, j, n))));
            // For example, a sample covariance of 0.6 with R = 2 gives 0.2 to each of the three
            // groups.
            for (int g = 0; g <= L.R; ++g) covc[L.covc_at(g, i, j)] = c / static_cast<T>(L.R + 1);
        }
}

template <typename T>
void mt_require_finite(const arma::Col<T>& vc, const arma::Col<T>& covc, const std::string& where) {
    if (!vc.is_finite() || !covc.is_finite())
        log_error("the (co)variance components are not finite after " + where +
                  "; the model can not be estimated from these data.");
}

template <typename T>
void mt_require_residual_df(const arma::Mat<T>& X, const std::vector<int>& x_col_start, const MtLayout& L) {
    const arma::uword n = L.n;
    for (int t = 0; t < L.traits; ++t) {
        const int c0 = t < static_cast<int>(x_col_start.size()) ? x_col_start[t] : 0;
        // When there is no entry at t + 1, c1 equals c0 and the trait counts as having no fixed
        // effect, so x_col_start needs an end entry after the last trait's columns.
        const int c1 = t + 1 < static_cast<int>(x_col_start.size()) ? x_col_start[t + 1] : c0;
        if (c1 <= c0) continue;   // no fixed effect: every record is a degree of freedom
        const arma::Mat<T> Xt = X.submat(t * n, static_cast<arma::uword>(c0), t * n + n - 1,
                                         static_cast<arma::uword>(c1 - 1));
        // Only trait t's rows and columns of the block-diagonal X go into its X'X.
        st_require_residual_df<T>(n, arma::Mat<T>(Xt.t() * Xt));
    }
}

#define KV_MT_REML_INSTANTIATE(T)                                                                                   \
    template MtBendReport covc_adj<T>(arma::Col<T>&, arma::Col<T>&, const MtLayout&);                               \
    template void mt_ratios<T>(MtEstimates<T>&, const arma::Mat<T>&, const MtLayout&);                              \
    template MtInfo<T> mt_information<T>(const arma::Mat<T>&, const arma::Col<T>&, const MtModel&);                 \
    template MtEmStep<T> mt_em_step<T>(const arma::Col<T>&, const arma::Col<T>&, const arma::Col<T>&,               \
                                       const MtLayout&);                                                            \
    template void mt_default_start<T>(const arma::Col<T>&, const MtLayout&, const std::vector<std::string>&,        \
                                      arma::Col<T>&, arma::Col<T>&);                                                \
    template void mt_require_finite<T>(const arma::Col<T>&, const arma::Col<T>&, const std::string&);               \
    template void mt_require_residual_df<T>(const arma::Mat<T>&, const std::vector<int>&, const MtLayout&);

KV_MT_REML_INSTANTIATE(float)
KV_MT_REML_INSTANTIATE(double)
