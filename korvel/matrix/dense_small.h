// The small dense and packed routines the KORVEL procedure shares: an LU with
// scaled partial pivoting, the inverse from LU factors, packed triangular
// solves, packed conversions and vector updates, Householder reflections, a
// block product, daxpy wrappers and the floating-point fault signal.
//
// Packed storage is the lower triangle by rows, element (i, j), j <= i, at
// i(i+1)/2 + j. Square arrays are row-major with the stride given.
#pragma once

#include <cstdint>

// Modes of kor_lu_scaled_pivot.
inline constexpr int32_t kLuFactorSolve = 0;
inline constexpr int32_t kLuSolveAgain = 1;
inline constexpr int32_t kLuDeterminant = 2;

// LU with scaled partial pivoting of the n x n row-major matrix a (in place,
// rows never move), then, by mode, the solve of the n x m row-major right-hand
// sides (rhs) or the determinant (rhs[0]). work: 3n doubles then n int32.
// Modes other than 0 and 2 reuse the factor left by an earlier call. 0; 2 a
// singular pivot in the elimination; 3 a singular last pivot; 100 determinant
// overflow.
int32_t kor_lu_scaled_pivot(double* a, double* rhs, int32_t n, int32_t m, double* work,
                            int32_t mode);

struct KorLuLogdet {
    int32_t sign;
    double logdet;
};
// The same factorisation; sign and log of |det|. A singular matrix gives sign
// 0, the missing value .M and its status (2 or 3).
int32_t kor_lu_logdet(double* a, KorLuLogdet* result, int32_t n, double* work);

// The host's special missing value for a character: '.', '_' (or '-'), the
// letters (case ignored); the ordinary missing value for anything else.
double kor_missing_for_char(char16_t c);
int64_t kor_text_length(const char* text);

// inv(A) in place from the factors lu_decompose leaves (multipliers negated
// below the diagonal, U on and above, pivot(k) the row exchanged at step k).
void kor_inplace_inverse(int32_t n, int32_t stride, double* a, const int32_t* pivot, double* work);

// The trailing lower triangle from diagonal element (s-1, s-1) (s 1-based) of
// a strided matrix, row by row, into packed storage of order n - s + 1.
void kor_strided_to_packed(const double* a, double* packed, int32_t s, int32_t n, int32_t stride);
// The packed triangle (which may share the front of square) expanded into the
// full symmetric n x n square.
void kor_packed_to_square(const double* packed, double* square, int32_t n);
// L x = y and L'x = y in place with a packed lower factor; a zero pivot gives 0.
int64_t kor_packed_forward_solve(int32_t n, const double* L, double* x);
void kor_packed_back_solve(int32_t n, const double* L, double* x);

void kor_vec_mul(double* z, const double* x, const double* y, int32_t n);
// y += a times row r of the symmetric matrix whose packed row r starts at x.
void kor_packed_row_axpy(double* y, const double* x, int32_t r, int32_t n, double a);
// z = y + a x; a = 0 copies y (x is then not read).
void kor_vec_add_scaled(double* z, const double* y, const double* x, int32_t n, double a);
// y += a x; nothing when n < 1 or a = 0. The caller's floating-point
// environment is kept: exceptions of the call only raise their flags.
void kor_daxpy_call(double* y, const double* x, int32_t incx, int32_t n, double a);
void kor_daxpy_call_strided_y(double* y, int32_t incy, const double* x, int32_t n, double a);

// The reflection of column a of a strided matrix from row a down: the
// reflector goes to store at a*n - a(a-1)/2, the column becomes (-b c, 0, ...).
// 1 (beta 0) for a zero column.
int32_t householder_make(double* a, double* store, int32_t column, int32_t stride, int32_t n,
                         double* beta);
// Applies reflection a to rows a .. n-1 of the strided column y; 1 when beta is 0.
int32_t householder_apply(double* y, const double* store, int32_t a, double beta, int32_t stride,
                          int32_t n);

// out (c x m) = block (c x e) times matrix (e x m), all row-major; returns c.
int32_t kor_block_times_matrix(double* out, const double* block, const double* matrix, int32_t c,
                               int32_t e, int32_t m);

// Raises the floating-point overflow condition and returns the missing value.
double kor_fp_fault();
