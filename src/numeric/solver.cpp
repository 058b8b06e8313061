// Dense symmetric inversion, Cholesky solves and eigen-decomposition.

#include "numeric/solver.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "logger.h"
#include "numeric/lapack_api.h"
#include "numeric/lapack_support.h"
#include "numeric/team.h"
#include "numeric/triangle_copy.h"

using arma::uword;
using kavrin_numeric::copy_triangle;
using kavrin_numeric::lapack_order;
using kavrin_numeric::team_for_order;
using kavrin_numeric::TeamLimit;
using kavrin_numeric::workspace_size;

// Shared message for a system that cannot be factored or inverted, used here and by the
// conjugate-gradient solver.
const char* const not_invertible_message =
    "matrix is not invertible, try to specify flag '--ridge-value' with a small value, eg: 0.001 or bigger";

namespace {

// Direction flags of copy_triangle: to_upper mirrors the lower triangle into the upper one,
// to_lower the reverse.
constexpr bool to_upper = true;
constexpr bool to_lower = false;

// 2^-26: relative threshold of the Cholesky pivot test and of the singular
// values kept by the pseudo-inverse.
template <typename T>
T small_ratio()
{
    return std::ldexp(T(1), -26);
}

// Smallest reciprocal condition number the LU inverse accepts: the machine
// epsilon of the precision in which the matrix is held.
template <typename T>
T rcond_floor()
{
    // About 1.19e-7 for float and 2.22e-16 for double, so the float path needs a reciprocal
    // condition above 1.19e-7 where the double path needs only 2.22e-16.
    return std::numeric_limits<T>::epsilon();
}

template <typename T>
bool chol_inverse(arma::Mat<T>& A, T& logdet, T ridge, bool* factored)
{
    LOG_DEBUG << "use chol";
    const int n = lapack_order(A, "solver");
    logdet = 0;
    if (factored) *factored = false;
    // An empty matrix has determinant 1, so logdet stays 0.
    if (n == 0) {
        if (factored) *factored = true;
        return true;
    }
    const TeamLimit team(team_for_order(A.n_rows));

    // The diagonal is saved before the ridge is added, so a restore returns the caller's values,
    // not the shifted ones.
    const arma::Col<T> diag = A.diag();
    if (ridge != 0) A.diag() += ridge;
    // The strict upper triangle is never touched by the factorisation or the
    // inverse with uplo L, so it rebuilds the lower one after a failure.
    auto restore = [&]() {
        copy_triangle(A.memptr(), A.n_rows, to_lower);
        A.diag() = diag;
        return false;
    };

    int info = 0;
    kavrin_lapack::potrf(n, A.memptr(), info);
    if (info != 0) return restore();
    if (factored) *factored = true;

    // Each squared pivot L(j,j)^2 is compared with |L(0,0)| * 2^-26; with L(0,0) = 4 the threshold
    // is about 6e-8, and a smaller squared pivot counts as singular.
    const T threshold = std::abs(A.at(0, 0)) * small_ratio<T>();
    T sum = 0;
    for (int j = 0; j < n; ++j) {
        const T l2 = A.at(j, j) * A.at(j, j);
        if (l2 < threshold) return restore();
        // Summing log L(j,j)^2 gives log det: pivots 2 and 3 give log 36.
        sum += std::log(l2);
    }
    if (!std::isfinite(sum)) return restore();

    kavrin_lapack::potri(n, A.memptr(), info);
    if (info != 0) return restore();

    // The inverse comes back in one triangle only; mirroring it makes A a full symmetric matrix.
    copy_triangle(A.memptr(), A.n_rows, to_upper);
    logdet = sum;
    return true;
}

// Inverts a general A in place by LU. Failure ends the run unless quiet is true, in which case the
// lower triangle saved beforehand is copied back and mirrored, so a symmetric A is returned as
// given and false comes back.
template <typename T>
bool lu_inverse(arma::Mat<T>& A, T& logdet, T ridge, bool quiet)
{
    constexpr bool is_double = std::is_same<T, double>::value;
    LOG_DEBUG << "use lu";
    const int n = lapack_order(A, "solver");
    logdet = 0;
    if (n == 0) return true;
    const uword N = A.n_rows;
    const TeamLimit team(team_for_order(N));

    // Quiet mode keeps the lower triangle (packed by columns) to give the
    // matrix back when this method fails.
    std::vector<T> saved;
    if (quiet) {
        saved.resize(N * (N + 1) / 2);
        T* s = saved.data();
        const long long cols = static_cast<long long>(N);
#pragma omp parallel for schedule(dynamic, 1)
        for (long long j = 0; j < cols; ++j) {
            const uword c = static_cast<uword>(j);
            // Column c of the packed lower triangle starts at c(2N - c + 1)/2: for N = 3 the
            // columns start at 0, 3 and 5 and fill 6 values.
            const uword offset = c * (2 * N - c + 1) / 2;
            const T* src = A.colptr(c);
            for (uword i = c; i < N; ++i) s[offset + i - c] = src[i];
        }
    } else if (ridge != 0) {
        A.diag() += ridge;
    }
    auto fail = [&]() {
        if (!quiet) log_error(not_invertible_message);
        T* s = saved.data();
        const long long cols = static_cast<long long>(N);
#pragma omp parallel for schedule(dynamic, 1)
        for (long long j = 0; j < cols; ++j) {
            const uword c = static_cast<uword>(j);
            const uword offset = c * (2 * N - c + 1) / 2;
            T* dst = A.colptr(c);
            for (uword i = c; i < N; ++i) dst[i] = s[offset + i - c];
        }
        copy_triangle(A.memptr(), N, to_upper);
        return false;
    };

    if (is_double) LOG_DEBUG << "lu dec";
    // The 1-norm is taken before getrf overwrites A with its factors, since the condition estimate
    // needs the norm of the original matrix.
    const T anorm = kavrin_lapack::lange1(n, A.memptr());

    std::vector<int> ipiv(N);
    int info = 0;
    kavrin_lapack::getrf(n, A.memptr(), ipiv.data(), info);
    if (info != 0) return fail();

    if (is_double) {
        LOG_DEBUG << "norm";
        LOG_DEBUG << "rcond";
    }
    T rcond = 0;
    {
        std::vector<T> work(4 * N);
        std::vector<int> iwork(N);
        kavrin_lapack::gecon1(n, A.memptr(), anorm, rcond, work.data(), iwork.data(), info);
    }
    // A condition estimate that is not a finite number fails as well.
    if (info != 0 || !std::isfinite(rcond) || !(rcond > rcond_floor<T>())) return fail();

    T sum = 0;
    // The sum of log |U(j,j)| is the log of the absolute determinant; its sign is not kept, so
    // diagonals -2 and 3 give log 6.
    for (int j = 0; j < n; ++j) sum += std::log(std::abs(A.at(j, j)));
    if (!std::isfinite(sum)) return fail();
    // From here on failures go through log_error, not fail, so the saved copy is freed before the
    // inverse needs its workspace.
    std::vector<T>().swap(saved);

    if (is_double) LOG_DEBUG << "comp inv";
    T query = 0;
    // An lwork of -1 only asks for the workspace size, which is then used with at least n
    // elements.
    kavrin_lapack::getri(n, A.memptr(), ipiv.data(), &query, -1, info);
    if (info != 0) log_error("U matrix of LU decomposition is singular.");
    const int lwork = workspace_size(query, n);
    std::vector<T> work(static_cast<std::size_t>(lwork));
    kavrin_lapack::getri(n, A.memptr(), ipiv.data(), work.data(), lwork, info);
    if (info != 0) log_error("U matrix of LU decomposition is singular.");
    logdet = sum;
    return true;
}

// Replaces A (m x n) with its pseudo-inverse (n x m) from a thin SVD and sets logdet to the sum of
// the logs of the singular values kept; an empty matrix, or one whose values are all dropped,
// gives zeros with logdet 0. Convergence failure ends the run.
template <typename T>
void svd_inverse(arma::Mat<T>& A, T& logdet)
{
    LOG_DEBUG << "use svd";
    const uword m = A.n_rows, n = A.n_cols;
    logdet = 0;
    if (m > static_cast<uword>(INT_MAX) || n > static_cast<uword>(INT_MAX))
        log_error("solver_svd: the matrix is too large for the 32-bit LAPACK interface.");
    if (m == 0 || n == 0) {
        A.zeros(n, m);
        return;
    }
    const uword k = std::min(m, n);
    const TeamLimit team(team_for_order(k));
    arma::Mat<T> U(m, k, arma::fill::zeros), VT(k, n, arma::fill::zeros);
    arma::Col<T> s(k, arma::fill::zeros);
    std::vector<int> iwork(8 * k);
    const int mi = static_cast<int>(m), ni = static_cast<int>(n), ki = static_cast<int>(k);

    int info = 0;
    T query = 0;
    kavrin_lapack::gesdd(mi, ni, A.memptr(), s.memptr(), U.memptr(), mi, VT.memptr(), ki, &query, -1,
                         iwork.data(), info);
    if (info != 0) log_error("The algorithm computing SVD failed to converge.");
    const int lwork = workspace_size(query, 1);
    {
        std::vector<T> work(static_cast<std::size_t>(lwork));
        kavrin_lapack::gesdd(mi, ni, A.memptr(), s.memptr(), U.memptr(), mi, VT.memptr(), ki, work.data(), lwork,
                             iwork.data(), info);
    }
    if (info != 0) log_error("The algorithm computing SVD failed to converge.");

    // Singular values below the rounding of the precision the matrix is held
    // in belong to its null space: in single precision the values of an
    // exactly rank-deficient matrix come out near s(0) * eps, above the
    // double-precision cut.
    const T ratio = std::max(small_ratio<T>(), static_cast<T>(k) * std::numeric_limits<T>::epsilon());
    // For k = 100 in double precision 100 * 2.2e-16 is below 2^-26 (about 1.5e-8), so the ratio is
    // 2^-26; in single precision 100 * 1.19e-7 = 1.19e-5 is larger and is used.
    const T tol = std::max(T(0), s(0) * ratio);
    std::vector<uword> kept;
    for (uword i = 0; i < k; ++i)
        if (s(i) > tol) kept.push_back(i);
    if (kept.empty()) {
        A.zeros(n, m);
        return;
    }
    T sum = 0;
    for (uword i : kept) sum += std::log(s(i));

    // pinv(A) = V_kept * diag(1 / s_kept) * U_kept'
    const uword r = kept.size();
    arma::Mat<T> Us(m, r), VTk(r, n);
    for (uword q = 0; q < r; ++q) {
        // Dividing each kept column of U by its singular value builds U diag(1/s) without forming
        // the diagonal matrix.
        Us.col(q) = U.col(kept[q]) / s(kept[q]);
        VTk.row(q) = VT.row(kept[q]);
    }
    // U and VT are released before the product so their memory is not held alongside the result.
    U.reset();
    VT.reset();
    A = VTk.t() * Us.t();
    logdet = sum;
}

// Solves (A + ridge I) X = B by Cholesky, working on a copy of B and on A itself. With restore
// true A is rebuilt afterwards the same way chol_inverse restores it; otherwise A is left as the
// solve leaves it, ridge included. A failed factorisation ends the run.
template <typename T, typename RHS>
RHS cholesky_solve(arma::Mat<T>& A, const RHS& B, T ridge, bool restore)
{
    const int n = lapack_order(A, "lin_solver");
    if (B.n_rows != A.n_rows)
        log_error("lin_solver: the right-hand side has " + std::to_string(B.n_rows) + " rows for a matrix of order " +
                  std::to_string(A.n_rows) + ".");
    if (B.n_cols > static_cast<uword>(INT_MAX))
        log_error("lin_solver: too many right-hand sides for the 32-bit LAPACK interface.");
    RHS X = B;
    // An empty system has nothing to solve; B comes back as given.
    if (n == 0) return X;
    const TeamLimit team(team_for_order(A.n_rows));

    const arma::Col<T> diag = A.diag();
    if (ridge != 0) A.diag() += ridge;
    int info = 0;
    T dummy = 0;
    // With no right-hand sides X has no buffer, so a local dummy gives LAPACK a valid pointer.
    kavrin_lapack::posv(n, static_cast<int>(X.n_cols), A.memptr(), X.n_elem ? X.memptr() : &dummy, info);
    if (info != 0) log_error(not_invertible_message);
    if (restore) {
        copy_triangle(A.memptr(), A.n_rows, to_lower);
        A.diag() = diag;
    }
    return X;
}

// Computes all eigenvalues and eigenvectors of a symmetric A with syevd, working in vectors, which
// may be A itself. Any failure ends the run.
template <typename T>
void eigen_decompose(arma::Col<T>& values, arma::Mat<T>& vectors, const arma::Mat<T>& A)
{
    const int n = lapack_order(A, "eigen_sym");
    values.zeros(A.n_cols);
    if (&vectors != &A) vectors = A;
    if (n == 0) return;
    const TeamLimit team(team_for_order(A.n_rows));

    int info = 0;
    T query = 0;
    int iquery = 0;
    kavrin_lapack::syevd(n, vectors.memptr(), values.memptr(), &query, -1, &iquery, -1, info);
    if (info != 0) log_error("The algorithm failed to compute eigenvalues.");
    const long long nn = n;
    // For n = 10 the workspace is at least 1 + 60 + 200 = 261 values and the integer workspace at
    // least 3 + 50 = 53.
    const int lwork = workspace_size(query, 1 + 6 * nn + 2 * nn * nn);
    const int liwork = std::max(iquery, 3 + 5 * n);
    std::vector<T> work(static_cast<std::size_t>(lwork));
    std::vector<int> iwork(static_cast<std::size_t>(liwork));
    kavrin_lapack::syevd(n, vectors.memptr(), values.memptr(), work.data(), lwork, iwork.data(), liwork, info);
    // A matrix holding NaN can come back with NaN eigenvalues and info 0.
    if (info != 0 || !values.is_finite()) log_error("The algorithm failed to compute eigenvalues.");
}

}  // namespace

bool _solver_chol(arma::Mat<float>& A, float& logdet, float ridge, bool* factored)
{
    return chol_inverse(A, logdet, ridge, factored);
}
bool _solver_chol(arma::Mat<double>& A, double& logdet, double ridge, bool* factored)
{
    return chol_inverse(A, logdet, ridge, factored);
}

bool _solver_lu(arma::Mat<float>& A, float& logdet, float ridge, bool quiet)
{
    return lu_inverse(A, logdet, ridge, quiet);
}
bool _solver_lu(arma::Mat<double>& A, double& logdet, double ridge, bool quiet)
{
    return lu_inverse(A, logdet, ridge, quiet);
}

void _solver_svd(arma::Mat<float>& A, float& logdet) { svd_inverse(A, logdet); }
void _solver_svd(arma::Mat<double>& A, double& logdet) { svd_inverse(A, logdet); }

arma::Col<float> _linear_solver(arma::Mat<float>& A, const arma::Col<float>& b, float ridge, bool restore)
{
    return cholesky_solve(A, b, ridge, restore);
}
arma::Col<double> _linear_solver(arma::Mat<double>& A, const arma::Col<double>& b, double ridge, bool restore)
{
    return cholesky_solve(A, b, ridge, restore);
}
arma::Mat<float> _linear_solver(arma::Mat<float>& A, const arma::Mat<float>& B, float ridge, bool restore)
{
    return cholesky_solve(A, B, ridge, restore);
}
arma::Mat<double> _linear_solver(arma::Mat<double>& A, const arma::Mat<double>& B, double ridge, bool restore)
{
    return cholesky_solve(A, B, ridge, restore);
}

void _eigen_sym(arma::Col<float>& values, arma::Mat<float>& vectors, const arma::Mat<float>& A)
{
    eigen_decompose(values, vectors, A);
}
void _eigen_sym(arma::Col<double>& values, arma::Mat<double>& vectors, const arma::Mat<double>& A)
{
    eigen_decompose(values, vectors, A);
}
