// BLAS wrappers over the system's CBLAS interface.
#include "common/numeric/blas_wrappers.h"

#include <cblas.h>

#include <cmath>

#include "common/numeric/blas_fp_scope.h"

namespace ovr::numeric::blas {
namespace {

// Vector kernels of at most this many elements run inline.
constexpr int kInlineMax = 2;

// Offset of the first element that a BLAS vector argument of n elements with
// increment inc starts at (a negative increment walks from the far end).
inline long first_index(int n, int inc) { return inc < 0 ? static_cast<long>(1 - n) * inc : 0; }

CBLAS_ORDER order(Layout l) { return l == Layout::RowMajor ? CblasRowMajor : CblasColMajor; }
CBLAS_TRANSPOSE trans(Trans t) { return t == Trans::No ? CblasNoTrans : CblasTrans; }
CBLAS_UPLO uplo(Uplo u) { return u == Uplo::Upper ? CblasUpper : CblasLower; }
CBLAS_SIDE side(Side s) { return s == Side::Left ? CblasLeft : CblasRight; }
CBLAS_DIAG diag(Diag d) { return d == Diag::NonUnit ? CblasNonUnit : CblasUnit; }

}  // namespace

// For n = 2 and incx = -1, first_index gives ix = 1, so the loop reads x[1] and then x[0], the
// same pairing that BLAS uses for a negative increment.
void daxpy(int n, double a, const double* x, int incx, double* y, int incy) {
    if (n < 1) return;
    if (n <= kInlineMax) {
        long ix = first_index(n, incx), iy = first_index(n, incy);
        for (int i = 0; i < n; ++i, ix += incx, iy += incy) y[iy] += a * x[ix];
        return;
    }
    // The named local lives until the end of the function and so spans the library call; an
    // unnamed temporary would be destroyed before the call starts.
    FpExceptionScope scope;
    cblas_daxpy(n, a, x, incx, y, incy);
}

double ddot(int n, const double* x, int incx, const double* y, int incy) {
    if (n < 1) return 0.0;
    if (n <= kInlineMax) {
        long ix = first_index(n, incx), iy = first_index(n, incy);
        double s = 0.0;
        for (int i = 0; i < n; ++i, ix += incx, iy += incy) s += x[ix] * y[iy];
        return s;
    }
    FpExceptionScope scope;
    // The return value is computed before scope is destroyed, so the library call still runs
    // inside it.
    return cblas_ddot(n, x, incx, y, incy);
}

double dasum(int n, const double* x, int incx) {
    // A non-positive increment yields 0 here, whereas daxpy and ddot walk backwards through
    // first_index, so the inline path can index forward from x[0].
    if (n < 1 || incx <= 0) return 0.0;
    if (n <= kInlineMax) {
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += std::fabs(x[static_cast<long>(i) * incx]);
        return s;
    }
    FpExceptionScope scope;
    return cblas_dasum(n, x, incx);
}

int idamax(int n, const double* x, int incx) {
    if (n < 1 || incx <= 0) return 0;
    if (n <= kInlineMax) {
        int best = 0;
        // Comparing with x[0] alone is enough only because n is at most 2 here: with kInlineMax at
        // 3, {1, 3, 2} would give index 2. The strict comparison keeps the first of equal
        // magnitudes, so {-3, 3} gives 0.
        for (int i = 1; i < n; ++i)
            if (std::fabs(x[static_cast<long>(i) * incx]) > std::fabs(x[0])) best = i;
        return best;
    }
    FpExceptionScope scope;
    // CBLAS already counts from 0, unlike the Fortran routine, so the index needs a cast but no
    // shift.
    return static_cast<int>(cblas_idamax(n, x, incx));
}

void dscal(int n, double a, double* x, int incx) {
    if (n < 1 || incx <= 0) return;
    if (n <= kInlineMax) {
        for (int i = 0; i < n; ++i) x[static_cast<long>(i) * incx] *= a;
        return;
    }
    FpExceptionScope scope;
    cblas_dscal(n, a, x, incx);
}

void dcopy(int n, const double* x, int incx, double* y, int incy) {
    if (n < 1) return;
    if (n <= kInlineMax) {
        long ix = first_index(n, incx), iy = first_index(n, incy);
        for (int i = 0; i < n; ++i, ix += incx, iy += incy) y[iy] = x[ix];
        return;
    }
    FpExceptionScope scope;
    cblas_dcopy(n, x, incx, y, incy);
}

void dgemv(Layout layout, Trans t, int m, int n, double alpha, const double* a, int lda,
           const double* x, int incx, double beta, double* y, int incy) {
    // The early return leaves y untouched, even when beta is not 1. m and n describe a as stored,
    // so with Trans::Yes x has m elements and y has n.
    if (m < 1 || n < 1) return;
    FpExceptionScope scope;
    cblas_dgemv(order(layout), trans(t), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void dgemm(Layout layout, Trans ta, Trans tb, int m, int n, int k, double alpha, const double* a,
           int lda, const double* b, int ldb, double beta, double* c, int ldc) {
    // k is left to the library: with k = 0 the product is empty but c is still scaled by beta, so
    // k must not join this test.
    if (m < 1 || n < 1) return;
    FpExceptionScope scope;
    cblas_dgemm(order(layout), trans(ta), trans(tb), m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void dsyrk(Layout layout, Uplo u, Trans t, int n, int k, double alpha, const double* a, int lda,
           double beta, double* c, int ldc) {
    // n is the order of c, of which only the triangle named by u is updated. As in dgemm, k = 0
    // still scales that triangle by beta.
    if (n < 1) return;
    FpExceptionScope scope;
    cblas_dsyrk(order(layout), uplo(u), trans(t), n, k, alpha, a, lda, beta, c, ldc);
}

// x enters as the right-hand side and leaves as the solution. BLAS does not test for singularity,
// so the caller must rule out a zero diagonal when d is NonUnit.
void dtrsv(Layout layout, Uplo u, Trans t, Diag d, int n, const double* a, int lda, double* x,
           int incx) {
    if (n < 1) return;
    FpExceptionScope scope;
    cblas_dtrsv(order(layout), uplo(u), trans(t), diag(d), n, a, lda, x, incx);
}

void dtrsm(Layout layout, Side s, Uplo u, Trans t, Diag d, int m, int n, double alpha,
           const double* a, int lda, double* b, int ldb) {
    // a is m by m for Side::Left and n by n for Side::Right, while b is m by n and is overwritten
    // with the solution.
    if (m < 1 || n < 1) return;
    FpExceptionScope scope;
    cblas_dtrsm(order(layout), side(s), uplo(u), trans(t), diag(d), m, n, alpha, a, lda, b, ldb);
}

// Multiplies in place, undoing dtrsv called with the same matrix arguments; a caller that still
// needs the input vector must copy it first.
void dtrmv(Layout layout, Uplo u, Trans t, Diag d, int n, const double* a, int lda, double* x,
           int incx) {
    if (n < 1) return;
    FpExceptionScope scope;
    cblas_dtrmv(order(layout), uplo(u), trans(t), diag(d), n, a, lda, x, incx);
}

void dtrmm(Layout layout, Side s, Uplo u, Trans t, Diag d, int m, int n, double alpha,
           const double* a, int lda, double* b, int ldb) {
    if (m < 1 || n < 1) return;
    FpExceptionScope scope;
    cblas_dtrmm(order(layout), side(s), uplo(u), trans(t), diag(d), m, n, alpha, a, lda, b, ldb);
}

void sgemv(Layout layout, Trans t, int m, int n, float alpha, const float* a, int lda,
           const float* x, int incx, float beta, float* y, int incy) {
    if (m < 1 || n < 1) return;
    FpExceptionScope scope;
    cblas_sgemv(order(layout), trans(t), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

void ssyrk(Layout layout, Uplo u, Trans t, int n, int k, float alpha, const float* a, int lda,
           float beta, float* c, int ldc) {
    if (n < 1) return;
    FpExceptionScope scope;
    cblas_ssyrk(order(layout), uplo(u), trans(t), n, k, alpha, a, lda, beta, c, ldc);
}

void strsm(Layout layout, Side s, Uplo u, Trans t, Diag d, int m, int n, float alpha,
           const float* a, int lda, float* b, int ldb) {
    // The order of a follows s as in dtrsm: m for Side::Left, n for Side::Right.
    if (m < 1 || n < 1) return;
    FpExceptionScope scope;
    cblas_strsm(order(layout), side(s), uplo(u), trans(t), diag(d), m, n, alpha, a, lda, b, ldb);
}

}  // namespace ovr::numeric::blas
