// Mixed-precision kernels on symmetric matrices.
//
// A is addressed as a column-major window: a base pointer and the leading
// dimension of the parent matrix, so the dense and the window forms share
// one implementation. Every element of A is written by exactly one thread.

#include "numeric/sym_kernels.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"
#include "numeric/team.h"
#include "numeric/triangle_copy.h"

using arma::uword;
using kavrin_numeric::team_for;
using kavrin_numeric::triangle_elements;

namespace {

template <typename T>
struct Window {
    T* base;    // element (0, 0)
    uword ld;   // distance between columns
    uword rows;
    uword cols;
    T& at(uword r, uword c) const { return base[r + c * ld]; }
    T* col(uword c) const { return base + c * ld; }
};

template <typename T>
Window<T> window_of(arma::Mat<T>& A)
{
    return {A.memptr(), A.n_rows, A.n_rows, A.n_cols};
}

template <typename T>
Window<T> window_of(const arma::Mat<T>& A)
{
    return {const_cast<T*>(A.memptr()), A.n_rows, A.n_rows, A.n_cols};
}

template <typename T>
Window<T> window_of(const arma::subview<T>& A)
{
    T* parent = const_cast<T*>(A.m.memptr());
    return {parent + A.aux_row1 + A.aux_col1 * A.m.n_rows, A.m.n_rows, A.n_rows, A.n_cols};
}

void check_shapes(const char* kernel, uword a_rows, uword a_cols, uword b_rows, uword b_cols, uword n)
{
    if (a_rows < n || a_cols < n || b_rows < n || b_cols < n)
        log_error(std::string(kernel) + ": the matrices do not agree in size (" + std::to_string(a_rows) + " x " +
                  std::to_string(a_cols) + " and " + std::to_string(b_rows) + " x " + std::to_string(b_cols) +
                  ").");
}

// Work of a pass over the columns of a sparse matrix: its columns and the
// stored elements (about half of them on or below the diagonal).
double sparse_work(const arma::SpMat<float>& B, uword n)
{
    return static_cast<double>(n) + 0.5 * static_cast<double>(B.n_nonzero);
}

// Square tiles of the lower triangle, each updated and mirrored by one
// thread. Inside a tile, strips of eight columns are updated and at once
// copied to the upper tile while they are still in the first-level cache:
// the mirror then writes runs of eight elements of the upper columns, and both
// sides stream through memory instead of striding across it.
constexpr uword tile = 256;
constexpr uword strip = 8;

template <typename T>
void plus_equal_dense(const Window<T>& A, const arma::Mat<float>& B, T c)
{
    const uword n = A.rows;
    check_shapes("Mat_plus_equal", A.rows, A.cols, B.n_rows, B.n_cols, n);
    if (n == 0) return;
    const auto tiles = kavrin_numeric::lower_tiles(n, tile);
    const long long count = static_cast<long long>(tiles.size());
    const float* bmem = B.memptr();
    const uword ldb = B.n_rows;
    const int team = static_cast<int>(std::min<long long>(count, team_for(triangle_elements(n))));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (long long t = 0; t < count; ++t) {
        const uword i0 = tiles[t].first * tile, j0 = tiles[t].second * tile;
        const uword i1 = std::min(n, i0 + tile), j1 = std::min(n, j0 + tile);
        for (uword jb = j0; jb < j1; jb += strip) {
            const uword je = std::min(j1, jb + strip);
            for (uword j = jb; j < je; ++j) {
                T* a = A.col(j);
                const float* b = bmem + j * ldb;
                for (uword i = std::max(i0, j); i < i1; ++i) {
                    const T prod = static_cast<T>(b[i]) * c;
                    a[i] = prod + a[i];
                }
            }
            for (uword i = std::max(i0, jb + 1); i < i1; ++i) {
                T* dst = A.col(i);
                const uword jend = std::min(je, i);
                for (uword j = jb; j < jend; ++j) dst[j] = A.at(i, j);
            }
        }
    }
}

// Sparse B: only the stored non-zero elements of each column on and below
// the diagonal are visited.
template <typename T>
void plus_equal_sparse(const Window<T>& A, const arma::SpMat<float>& B, T c)
{
    const uword n = A.rows;
    check_shapes("Mat_plus_equal", A.rows, A.cols, B.n_rows, B.n_cols, n);
    if (n == 0) return;
    B.sync();
    const uword* colptr = B.col_ptrs;
    const uword* rowidx = B.row_indices;
    const float* vals = B.values;
    const long long cols = static_cast<long long>(n);
#pragma omp parallel for schedule(dynamic, 16) num_threads(team_for(sparse_work(B, n)))
    for (long long jj = 0; jj < cols; ++jj) {
        const uword j = static_cast<uword>(jj);
        const uword end = colptr[j + 1];
        // first stored row on or below the diagonal
        const uword* first = std::lower_bound(rowidx + colptr[j], rowidx + end, j);
        T* a = A.col(j);
        for (uword k = static_cast<uword>(first - rowidx); k < end; ++k) {
            const uword i = rowidx[k];
            if (i >= n) break;
            const float b = vals[k];
            if (b == 0.0f) continue;
            const T prod = static_cast<T>(b) * c;
            const T v = prod + a[i];
            a[i] = v;
            A.at(j, i) = v;
        }
    }
}

// Dot product of a column segment of A with one of B, widening B. Four
// partial sums keep the additions independent.
template <typename T>
inline T segment_dot(const T* a, const float* b, uword len)
{
    T s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    uword k = 0;
    for (; k + 4 <= len; k += 4) {
        s0 += a[k] * static_cast<T>(b[k]);
        s1 += a[k + 1] * static_cast<T>(b[k + 1]);
        s2 += a[k + 2] * static_cast<T>(b[k + 2]);
        s3 += a[k + 3] * static_cast<T>(b[k + 3]);
    }
    for (; k < len; ++k) s0 += a[k] * static_cast<T>(b[k]);
    return (s0 + s1) + (s2 + s3);
}

// The per-column terms are kept and summed in column order afterwards, so
// the result does not depend on the number of threads or on scheduling.
template <typename T>
T sum_in_order(const std::vector<T>& terms)
{
    T total = 0;
    for (const T& v : terms) total += v;
    return total;
}

template <typename T>
T dot_dense(const Window<T>& A, const arma::Mat<float>& B)
{
    const uword n = B.n_rows;
    check_shapes("Mat_dot", A.rows, A.cols, B.n_rows, B.n_cols, n);
    if (n == 0) return T(0);
    std::vector<T> terms(n);
    const long long cols = static_cast<long long>(n);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team_for(triangle_elements(n)))
    for (long long jj = 0; jj < cols; ++jj) {
        const uword j = static_cast<uword>(jj);
        const T* a = A.col(j);
        const float* b = B.colptr(j);
        const T d = a[j] * static_cast<T>(b[j]);
        const T o = segment_dot(a + j + 1, b + j + 1, n - j - 1);
        terms[j] = (o + o) + d;
    }
    return sum_in_order(terms);
}

template <typename T>
T dot_sparse(const Window<T>& A, const arma::SpMat<float>& B)
{
    const uword n = B.n_rows;
    check_shapes("Mat_dot", A.rows, A.cols, B.n_rows, B.n_cols, n);
    if (n == 0) return T(0);
    B.sync();
    const uword* colptr = B.col_ptrs;
    const uword* rowidx = B.row_indices;
    const float* vals = B.values;
    std::vector<T> terms(n);
    const long long cols = static_cast<long long>(n);
#pragma omp parallel for schedule(dynamic, 16) num_threads(team_for(sparse_work(B, n)))
    for (long long jj = 0; jj < cols; ++jj) {
        const uword j = static_cast<uword>(jj);
        const uword end = colptr[j + 1];
        const uword* first = std::lower_bound(rowidx + colptr[j], rowidx + end, j);
        const T* a = A.col(j);
        T d = 0, o = 0;
        for (uword k = static_cast<uword>(first - rowidx); k < end; ++k) {
            const uword i = rowidx[k];
            const T prod = a[i] * static_cast<T>(vals[k]);
            if (i == j)
                d = prod;
            else
                o += prod;
        }
        terms[j] = (o + o) + d;
    }
    return sum_in_order(terms);
}

}  // namespace

template <typename T>
void Mat_plus_equal(arma::Mat<T>& A, const arma::Mat<float>& B, kavrin_numeric::nondeduced_t<T> c)
{
    plus_equal_dense(window_of(A), B, c);
}
template <typename T>
void Mat_plus_equal(arma::subview<T> A, const arma::Mat<float>& B, kavrin_numeric::nondeduced_t<T> c)
{
    plus_equal_dense(window_of(A), B, c);
}
template <typename T>
void Mat_plus_equal(arma::Mat<T>& A, const arma::SpMat<float>& B, kavrin_numeric::nondeduced_t<T> c)
{
    plus_equal_sparse(window_of(A), B, c);
}
template <typename T>
void Mat_plus_equal(arma::subview<T> A, const arma::SpMat<float>& B, kavrin_numeric::nondeduced_t<T> c)
{
    plus_equal_sparse(window_of(A), B, c);
}

namespace {
template <typename T>
T dot_any(const Window<T>& A, const arma::Mat<float>& B)
{
    return dot_dense(A, B);
}
template <typename T>
T dot_any(const Window<T>& A, const arma::SpMat<float>& B)
{
    return dot_sparse(A, B);
}
}  // namespace

template <typename T, typename MatType>
T Mat_dot(const arma::Mat<T>& A, const MatType& B)
{
    return dot_any(window_of(A), B);
}
template <typename T, typename MatType>
T Mat_dot(arma::subview<T> A, const MatType& B)
{
    return dot_any(window_of(A), B);
}

#define KAVRIN_SYM_KERNELS(T)                                                                               \
    template void Mat_plus_equal<T>(arma::Mat<T>&, const arma::Mat<float>&, T);                             \
    template void Mat_plus_equal<T>(arma::subview<T>, const arma::Mat<float>&, T);                          \
    template void Mat_plus_equal<T>(arma::Mat<T>&, const arma::SpMat<float>&, T);                           \
    template void Mat_plus_equal<T>(arma::subview<T>, const arma::SpMat<float>&, T);                        \
    template T Mat_dot<T, arma::Mat<float>>(const arma::Mat<T>&, const arma::Mat<float>&);                  \
    template T Mat_dot<T, arma::Mat<float>>(arma::subview<T>, const arma::Mat<float>&);                     \
    template T Mat_dot<T, arma::SpMat<float>>(const arma::Mat<T>&, const arma::SpMat<float>&);              \
    template T Mat_dot<T, arma::SpMat<float>>(arma::subview<T>, const arma::SpMat<float>&);

KAVRIN_SYM_KERNELS(float)
KAVRIN_SYM_KERNELS(double)
#undef KAVRIN_SYM_KERNELS
