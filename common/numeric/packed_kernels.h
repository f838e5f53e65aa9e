// Kernels over packed symmetric and packed lower-triangular matrices and
// dense matrices stored by rows.
//
// Packed A of order n: n(n+1)/2 doubles, (i,j), j <= i, at i(i+1)/2 + j; an
// element above the diagonal is read as its mirror (symmetric) or as zero
// (lower-triangular L). Dense X (r x c) has X(i,j) at i·c + j.
//
// Accumulation: `accumulate` 0 assigns, nonzero adds; integer `factor` 0
// assigns, otherwise factor·result is added (-1 subtracts).
// A count below 1 returns at once (value kernels return 0; the rank-one
// updates return 1). Nothing allocates: work arrays belong to the caller.
#pragma once

#include <cstdint>

namespace ovr::numeric {

// Forms and traces.
void packed_quad_forms(const double* A, int n, const double* X, int m, double* out, double* work,
                       int accumulate);
double packed_trace(const double* A, int n);
double packed_trace_product(const double* A, const double* B, int n);
double packed_quad_form(const double* x, const double* A, int n, int stride);
double dense_quad_form(const double* x, const double* B, int n, int stride);
double packed_quad_form_sum(const double* X, const double* A, int n, int m);
double packed_bilinear_form(const double* x, const double* y, const double* A, int n);
double packed_bilinear_strided(const double* v, const double* x, const double* A, int n, int incv,
                               int incx);
void packed_times_vector_strided(const double* x, const double* A, double* y, int stride, int n);

// Congruences.
void packed_congruence(const double* P, const double* A, double* out, int r, int n, int factor);
void packed_congruence_t(const double* P, const double* A, double* out, int n, int m, double* work,
                         int factor);
void lower_congruence_inplace(const double* L, double* A, int n, double* work);
void lower_congruence_profiled(const double* L, double* A, int n, double* work,
                               const std::int32_t* profile);
void lower_t_congruence_inplace(const double* L, double* A, int n, double* work);
void lower_t_congruence_profiled(const double* L, double* A, int n, double* work,
                                 const std::int32_t* profile);
void packed_sandwich_inplace(const double* P, double* Q, int n, double* work);

// Triangular products and inverse.
void lower_times_lower_t_inplace(double* L, int n);
void lower_t_times_lower_inplace(double* L, int n);
// L <- L^-1 pivot by pivot; 1 (rows before the failing pivot transformed)
// when a pivot's magnitude is at or below the tolerance, else 0.
int lower_invert_inplace(double* L, int n, double* work, double tolerance);

// Products.
void packed_product_dense(const double* A, const double* B, double* out, int n);
void packed_square(const double* A, double* out, int n);
void packed_sym_product(const double* A, const double* B, double* out, int n);
void packed_times_lower(const double* A, const double* L, double* out, int n);
void packed_times_dense(const double* A, const double* X, double* out, int n, int m);
void lower_times_dense(const double* L, const double* X, double* out, int n, int m);
void dense_times_packed(const double* X, const double* A, double* out, int r, int n);
void dense_times_lower(const double* X, const double* L, double* out, int r, int n);
void dense_times_lower_t(const double* X, const double* L, double* out, int r, int n);
void dense_multiply(const double* A, const double* B, double* out, int r, int k, int c);
// dst (c x r) <- src' (src r x c); src == dst transposes in place.
void transpose_copy(const double* src, double* dst, int r, int c);

// Updates.
void cross_product_packed(const double* X, int r, int n, double* out);
void packed_add_row_gram(const double* P, int m, int n, double* out);
int packed_rank1_update(const double* x, int n, double a, double* A);
int packed_add_outer(const double* x, int n, double* A);
void dense_rank1_update(const double* x, const double* y, double* A, int m, int c);

// Index routines.
std::int64_t packed_index_to_row_col(std::int64_t k, std::int64_t* col, std::int64_t* row);
std::int64_t lower_tri_index(std::int64_t i, std::int64_t j);

}  // namespace ovr::numeric
