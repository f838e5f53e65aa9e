// One prepared call of the element routines: what every family reads.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/numeric/signed_power.h"
#include "peltrax/covariance/cov_element.h"

namespace ovr::peltrax::cov_detail {

struct ElemCall {
    PelCovContext* ctx;
    const RandomEffectRecord* rec;
    const double* th;
    int32_t type;  // effective type
    int32_t n;     // block order
    int32_t q;     // band
    int32_t G;     // 1 with a leading variance
    int32_t i, j, ri, rj, off;
    double tol;
    double rho;  // the correlation parameter of the types that have one
    double L;    // ln|rho| when |rho| > tol
};

inline int64_t packed_at(int64_t a, int64_t b) {
    return a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a;
}

inline double S(const ElemCall& e, double t) { return numeric::signed_power(e.rho, e.L, t, e.tol); }
inline double S1(const ElemCall& e, double t) {
    return numeric::signed_power_d1(e.rho, e.L, t, e.tol);
}
inline double S2(const ElemCall& e, double t) {
    return numeric::signed_power_d2(e.rho, e.L, t, e.tol);
}

// Families: value, first and second derivative side by side in one file each.
double linear_value(const ElemCall& e);  // VC, CS, UN, TOEP, LIN, HF, CHOL, RSMOOTH, PSPLINE
double linear_d1(const ElemCall& e, int32_t k);
double linear_d2(const ElemCall& e, int32_t k, int32_t l);

double hetero_value(const ElemCall& e);  // ARH(1), CSH, TOEPH, ANTE(1), UNR
double hetero_d1(const ElemCall& e, int32_t k);
double hetero_d2(const ElemCall& e, int32_t k, int32_t l);

// AR(1) and SP: the correlation (order 0) or its derivative in the kind's
// parameters m (order 1) or m <= m2 (order 2), counted after the variance.
double spatial_corr(const ElemCall& e, int32_t order, int32_t m, int32_t m2);

double arma_value(const ElemCall& e);
double arma_d1(const ElemCall& e, int32_t k);
double arma_d2(const ElemCall& e, int32_t k, int32_t l);

double factor_value(const ElemCall& e);  // FA(q), FA0(q), FA1(q)
double factor_d1(const ElemCall& e, int32_t k);
double factor_d2(const ElemCall& e, int32_t k, int32_t l);

double product_value(const ElemCall& e);  // UN direct products
double product_d1(const ElemCall& e, int32_t k);
double product_d2(const ElemCall& e, int32_t k, int32_t l);

}  // namespace ovr::peltrax::cov_detail
