// Thin wrappers over the BLAS kernels used by the numeric library and the
// procedures' matrix code.
//
// Every wrapper
//  - handles sizes 1 and 2 of the vector kernels inline (no library call),
//  - returns at once when a dimension is below 1,
//  - masks the floating-point exceptions around the library call and raises
//    the ones that occurred afterwards (see FpExceptionScope), so that the
//    caller's exception state looks as if the arithmetic had run inline.
//
// Index base: `idamax` returns a 0-based index (the first element of largest
// magnitude); it returns 0 when n < 1, so a caller must test n itself before
// reading x[idamax(...)].
#pragma once

#include <cstdint>

namespace ovr::numeric::blas {

enum class Layout { RowMajor, ColMajor };
enum class Trans { No, Yes };
enum class Uplo { Upper, Lower };
enum class Side { Left, Right };
enum class Diag { NonUnit, Unit };

// Level 1 (double).
void daxpy(int n, double a, const double* x, int incx, double* y, int incy);
double ddot(int n, const double* x, int incx, const double* y, int incy);
double dasum(int n, const double* x, int incx);
int idamax(int n, const double* x, int incx);
void dscal(int n, double a, double* x, int incx);
void dcopy(int n, const double* x, int incx, double* y, int incy);

// Level 2 and 3 (double).
void dgemv(Layout layout, Trans trans, int m, int n, double alpha, const double* a, int lda,
           const double* x, int incx, double beta, double* y, int incy);
void dgemm(Layout layout, Trans ta, Trans tb, int m, int n, int k, double alpha, const double* a,
           int lda, const double* b, int ldb, double beta, double* c, int ldc);
void dsyrk(Layout layout, Uplo uplo, Trans trans, int n, int k, double alpha, const double* a,
           int lda, double beta, double* c, int ldc);
void dtrsv(Layout layout, Uplo uplo, Trans trans, Diag diag, int n, const double* a, int lda,
           double* x, int incx);
void dtrsm(Layout layout, Side side, Uplo uplo, Trans trans, Diag diag, int m, int n, double alpha,
           const double* a, int lda, double* b, int ldb);
void dtrmv(Layout layout, Uplo uplo, Trans trans, Diag diag, int n, const double* a, int lda,
           double* x, int incx);
void dtrmm(Layout layout, Side side, Uplo uplo, Trans trans, Diag diag, int m, int n, double alpha,
           const double* a, int lda, double* b, int ldb);

// Single precision (the procedures' matrix library).
void sgemv(Layout layout, Trans trans, int m, int n, float alpha, const float* a, int lda,
           const float* x, int incx, float beta, float* y, int incy);
void ssyrk(Layout layout, Uplo uplo, Trans trans, int n, int k, float alpha, const float* a,
           int lda, float beta, float* c, int ldc);
void strsm(Layout layout, Side side, Uplo uplo, Trans trans, Diag diag, int m, int n, float alpha,
           const float* a, int lda, float* b, int ldb);

}  // namespace ovr::numeric::blas
