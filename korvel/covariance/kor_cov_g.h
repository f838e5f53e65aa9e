// G, the covariance matrix of all random effects, in the three forms the
// buffer g_matrix can hold (g_form 0: G, 1: its Cholesky factor, 2: its
// inverse with g_logdet, pd_g and g_singular), and its derivatives with the
// products the estimation and inference need.
//
// Layout: the G-side structures in array order, structure s occupying n·t
// columns from off_s, t identical-in-form diagonal blocks of order n; a
// diagonal G (g_all_diagonal) keeps only its diagonal.
#pragma once

#include <cstdint>

#include "korvel/covariance/kor_cov_records.h"

// Below this magnitude an element of G is stored as 0 (form 0).
inline constexpr double kGTinyElement = 2.812644285236322e-102;

void kor_build_g(KorFitContext* context);
void kor_build_g_with_factor(KorFitContext* context);
void kor_build_g_inverse(KorFitContext* context);
// Loads G from GDATA= into g_matrix (cache or first read, then rescaling).
void kor_load_gdata(KorFitContext* context);

// Owner of a G-side parameter: the structure, its local parameter number and
// its first column.
struct KorGOwner {
    const KorCovStructure* s;
    std::int32_t local;
    std::int64_t off;
};
KorGOwner kor_g_owner(const KorFitContext* context, std::int32_t p);

void kor_g_first_derivative(KorFitContext* context, std::int32_t p, double* out);
std::int32_t kor_g_second_derivative(KorFitContext* context, std::int32_t p1, std::int32_t p2);
double kor_trace_g_deriv(KorFitContext* context, std::int32_t p, std::int32_t n, const double* M);
void kor_g_deriv_bilinear(KorFitContext* context, std::int32_t p, std::int32_t n, const double* X,
                          std::int32_t k, const double* v, double* out);
void kor_g_deriv_sandwich(KorFitContext* context, std::int32_t p, std::int32_t n, const double* M,
                          const double* w, double* S_out, double* s_out);
void kor_g_deriv_block_products(KorFitContext* context, std::int32_t p, std::int32_t n,
                                const double* P, std::int32_t k, const double* S, double* Q_out,
                                double* B_out, double* work);
double kor_g_deriv_times_columns(KorFitContext* context, std::int32_t p, std::int32_t n,
                                 const double* X, const double* Y, std::int32_t k);

// The same products for a derivative already formed in the layout of G (q
// values for a diagonal G, else packed), such as a matrix that is not the
// derivative of one parameter: the kernels above use them for every
// parameter without an indicator pattern. d must not be one of the work
// arrays g_work or g_work_square.
double kor_deriv_trace(const KorFitContext* context, const double* d, std::int32_t n, const double* M);
void kor_deriv_bilinear(const KorFitContext* context, const double* d, std::int32_t n, const double* X,
                        std::int32_t k, const double* v, double* out);
void kor_deriv_sandwich(KorFitContext* context, const double* d, std::int32_t n, const double* M,
                        const double* w, double* S_out, double* s_out);
void kor_deriv_block_products(KorFitContext* context, const double* d, std::int32_t n, const double* P,
                              std::int32_t k, const double* S, double* Q_out, double* B_out, double* work);
double kor_deriv_times_columns(const KorFitContext* context, const double* d, std::int32_t n, const double* X,
                               const double* Y, std::int32_t k);
