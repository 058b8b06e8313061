// The LAPACK routines the kernels call, through the standard Fortran
// interface with 32-bit integers. Character arguments carry their hidden
// length argument at the end, as the Fortran calling convention requires.
// The declarations match the ones the linear-algebra library makes, so both
// may be seen in one translation unit.
#pragma once

#include <cstddef>

extern "C" {
// Cholesky factorisation and inverse
void spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info, std::size_t uplo_len) noexcept;
// The size_t at the end is the hidden Fortran length of uplo. The wrappers below always pass 1,
// because every character argument is a single letter.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len) noexcept;
void spotri_(const char* uplo, const int* n, float* a, const int* lda, int* info, std::size_t uplo_len) noexcept;
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len) noexcept;

// LU factorisation, inverse, condition estimate and matrix norm
void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info) noexcept;
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info) noexcept;
void sgetri_(const int* n, float* a, const int* lda, const int* ipiv, float* work, const int* lwork,
             int* info) noexcept;
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
             int* info) noexcept;
void sgecon_(const char* norm, const int* n, const float* a, const int* lda, const float* anorm, float* rcond,
             float* work, int* iwork, int* info, std::size_t norm_len) noexcept;
void dgecon_(const char* norm, const int* n, const double* a, const int* lda, const double* anorm, double* rcond,
             double* work, int* iwork, int* info, std::size_t norm_len) noexcept;
float slange_(const char* norm, const int* m, const int* n, const float* a, const int* lda, float* work,
              std::size_t norm_len) noexcept;
double dlange_(const char* norm, const int* m, const int* n, const double* a, const int* lda, double* work,
               std::size_t norm_len) noexcept;

// Singular value decomposition (divide and conquer)
void sgesdd_(const char* jobz, const int* m, const int* n, float* a, const int* lda, float* s, float* u,
             const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* iwork, int* info,
             std::size_t jobz_len) noexcept;
void dgesdd_(const char* jobz, const int* m, const int* n, double* a, const int* lda, double* s, double* u,
             const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* iwork, int* info,
             std::size_t jobz_len) noexcept;

// Symmetric eigen-decomposition (divide and conquer)
void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len,
             std::size_t uplo_len) noexcept;
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len,
             std::size_t uplo_len) noexcept;

// Cholesky solve
void sposv_(const char* uplo, const int* n, const int* nrhs, float* a, const int* lda, float* b, const int* ldb,
            int* info, std::size_t uplo_len) noexcept;
void dposv_(const char* uplo, const int* n, const int* nrhs, double* a, const int* lda, double* b,
            const int* ldb, int* info, std::size_t uplo_len) noexcept;
}

namespace kavrin_lapack {

// Precision-dispatching wrappers: one name per routine for float and double.
inline void potrf(int n, float* a, int& info) { spotrf_("L", &n, a, &n, &info, 1); }
// Every wrapper treats a as a square n x n column-major matrix with leading dimension n. "L" means
// only the lower triangle is read and written.
inline void potrf(int n, double* a, int& info) { dpotrf_("L", &n, a, &n, &info, 1); }
// potri expects a to hold the Cholesky factor from potrf. It writes the inverse into the lower
// triangle only, and the upper triangle keeps its old contents.
inline void potri(int n, float* a, int& info) { spotri_("L", &n, a, &n, &info, 1); }
inline void potri(int n, double* a, int& info) { dpotri_("L", &n, a, &n, &info, 1); }
// ipiv must have room for n pivots, which LAPACK writes as 1-based row indices. info > 0 marks an
// exactly zero pivot.
inline void getrf(int n, float* a, int* ipiv, int& info) { sgetrf_(&n, &n, a, &n, ipiv, &info); }
inline void getrf(int n, double* a, int* ipiv, int& info) { dgetrf_(&n, &n, a, &n, ipiv, &info); }
// getri must receive a and ipiv exactly as getrf left them. With lwork = -1 it performs only the
// workspace query and returns the optimal size in work[0].
inline void getri(int n, float* a, const int* ipiv, float* work, int lwork, int& info)
{
    sgetri_(&n, a, &n, ipiv, work, &lwork, &info);
}
inline void getri(int n, double* a, const int* ipiv, double* work, int lwork, int& info)
{
    dgetri_(&n, a, &n, ipiv, work, &lwork, &info);
}
// Norm "1" asks for the 1-norm reciprocal condition. anorm must be the 1-norm of the matrix before
// factorisation, so lange1 has to run before getrf, and a must then hold getrf's LU factors.
inline void gecon1(int n, const float* a, float anorm, float& rcond, float* work, int* iwork, int& info)
{
    sgecon_("1", &n, a, &n, &anorm, &rcond, work, iwork, &info, 1);
}
inline void gecon1(int n, const double* a, double anorm, double& rcond, double* work, int* iwork, int& info)
{
    dgecon_("1", &n, a, &n, &anorm, &rcond, work, iwork, &info, 1);
}
// A null work array is allowed here, because LAPACK references work only for the infinity norm.
inline float lange1(int n, const float* a) { return slange_("1", &n, &n, a, &n, nullptr, 1); }
inline double lange1(int n, const double* a) { return dlange_("1", &n, &n, a, &n, nullptr, 1); }
// Job "S" returns the first min(m, n) columns of U and rows of VT. a is m x n with leading
// dimension m and is overwritten, and s holds the singular values in descending order.
inline void gesdd(int m, int n, float* a, float* s, float* u, int ldu, float* vt, int ldvt, float* work, int lwork,
                  int* iwork, int& info)
{
    sgesdd_("S", &m, &n, a, &m, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info, 1);
}
inline void gesdd(int m, int n, double* a, double* s, double* u, int ldu, double* vt, int ldvt, double* work,
                  int lwork, int* iwork, int& info)
{
    dgesdd_("S", &m, &n, a, &m, s, u, &ldu, vt, &ldvt, work, &lwork, iwork, &info, 1);
}
// Job "V" with "L" writes the eigenvalues into w in ascending order and overwrites a with the
// eigenvectors, one per column. lwork or liwork of -1 runs the workspace query.
inline void syevd(int n, float* a, float* w, float* work, int lwork, int* iwork, int liwork, int& info)
{
    ssyevd_("V", "L", &n, a, &n, w, work, &lwork, iwork, &liwork, &info, 1, 1);
}
inline void syevd(int n, double* a, double* w, double* work, int lwork, int* iwork, int liwork, int& info)
{
    dsyevd_("V", "L", &n, a, &n, w, work, &lwork, iwork, &liwork, &info, 1, 1);
}
// posv factors a in place (lower Cholesky) and overwrites the n x nrhs right-hand sides in b with
// the solution. info > 0 means a is not positive definite.
inline void posv(int n, int nrhs, float* a, float* b, int& info) { sposv_("L", &n, &nrhs, a, &n, b, &n, &info, 1); }
inline void posv(int n, int nrhs, double* a, double* b, int& info)
{
    dposv_("L", &n, &nrhs, a, &n, b, &n, &info, 1);
}

}  // namespace kavrin_lapack
