// Shared by the element kernels of every family: the prepared call and the
// signed powers of a correlation parameter.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/numeric/exp_pow.h"
#include "korvel/covariance/kor_cov_element.h"

namespace kor_cov_detail {

// One prepared call of an element kernel.
struct ElemCall {
    KorFitContext* ctx;
    const KorCovStructure* s;
    const double* th;  // the structure's parameters
    std::uint32_t type;
    std::int32_t n, q, v;
    std::int32_t a, b, c, d, base, lin;
    double eps;
    double L;  // log|rho| of the types that have one rho (valid when |rho| > eps)
};

inline std::int64_t packed_at(std::int64_t i, std::int64_t j) {
    return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

// rho^t through L = log|rho|, with the sign step cos(pi t) for a negative rho.
// A zero exponent gives 1 and an exponent of exactly 1 gives rho itself.
inline double rpow(double rho, double L, double t, double eps) {
    if (t == 0.0) return 1.0;
    if (t == 1.0) return rho;
    if (!(std::fabs(rho) > eps)) return 0.0;
    double v = ovr::numeric::safe_exp(L * t);
    if (rho < 0.0 && v != 0.0) v *= std::cos(M_PI * t);
    return v;
}

// d rho^t / d rho under the same convention (exactly 1 at t = 1).
inline double rpow_d1(double rho, double L, double t, double eps) {
    if (t == 0.0) return 0.0;
    if (t == 1.0) return 1.0;
    if (!(std::fabs(rho) > eps)) return 0.0;
    double v = t * ovr::numeric::safe_exp(L * (t - 1.0));
    if (rho < 0.0 && v != 0.0) v *= std::cos(M_PI * (t - 1.0));
    return v;
}

// d2 rho^t / d rho2 (exactly 2 at t = 2).
inline double rpow_d2(double rho, double L, double t, double eps) {
    if (t == 0.0 || t == 1.0) return 0.0;
    if (t == 2.0) return 2.0;
    if (!(std::fabs(rho) > eps)) return 0.0;
    double v = t * (t - 1.0) * ovr::numeric::safe_exp(L * (t - 2.0));
    if (rho < 0.0 && v != 0.0) v *= std::cos(M_PI * (t - 2.0));
    return v;
}

inline double log_abs(double rho, double eps) {
    return std::fabs(rho) > eps ? std::log(std::fabs(rho)) : 0.0;
}

// Families: value, first and second derivative of each, side by side in one file.
double linear_value(const ElemCall& e);  // VC, CS, UN, TOEP, LIN, HF
double linear_d1(const ElemCall& e, std::int32_t p);

double hetero_value(const ElemCall& e);  // ARH(1), CSH, TOEPH, ARMAH(1,1), ANTE(1), UNR
double hetero_d1(const ElemCall& e, std::int32_t p);
double hetero_d2(const ElemCall& e, std::int32_t p1, std::int32_t p2);

// Correlation families scaled by the structure's variance: AR(1), SP, ARMA(1,1).
// corr_* return the correlation (order 0), its derivative in correlation
// parameter i (order 1) or in i >= j (order 2), parameters counted after the variance.
double serial_corr(const ElemCall& e, std::int32_t order, std::int32_t i, std::int32_t j);
double spatial_corr(const ElemCall& e, std::int32_t order, std::int32_t i, std::int32_t j);

double local_value(const ElemCall& e);  // LOCAL=ADD, EXP, POM, QUAD
double local_d1(const ElemCall& e, std::int32_t p);
double local_d2(const ElemCall& e, std::int32_t p1, std::int32_t p2);

double factor_value(const ElemCall& e);  // FA
double factor_d1(const ElemCall& e, std::int32_t p);
double factor_d2(const ElemCall& e, std::int32_t p1, std::int32_t p2);

double product_value(const ElemCall& e);  // UN x AR(1), UN x CS, UN x UN
double product_d1(const ElemCall& e, std::int32_t p);
double product_d2(const ElemCall& e, std::int32_t p1, std::int32_t p2);

}  // namespace kor_cov_detail
