// Structures linear in their parameters (VC, RSMOOTH, PSPLINE, CS, UN, TOEP,
// LIN, HF) and CHOL, whose elements are products of two parameters.
#include <cstdlib>

#include "peltrax/covariance/cov_call.h"

namespace ovr::peltrax::cov_detail {
namespace {

int32_t lag(const ElemCall& e) { return std::abs(e.i - e.j); }

// CHOL: sum over m <= min(i, j) of L(i, m) L(j, m), cut at the band as UN is.
double chol_value(const ElemCall& e) {
    if (lag(e) >= e.q) return 0.0;
    const int32_t lo = e.i < e.j ? e.i : e.j;
    const double* ri = e.th + packed_at(e.i, 0);
    const double* rj = e.th + packed_at(e.j, 0);
    double s = 0.0;
    for (int32_t m = 0; m <= lo; ++m) s += ri[m] * rj[m];
    return s;
}

double chol_d1(const ElemCall& e, int32_t k) {
    if (e.i == e.j) {
        const int64_t first = packed_at(e.i, 0);
        return k >= first && k <= first + e.i ? 2.0 * e.th[k] : 0.0;
    }
    if (lag(e) >= e.q) return 0.0;
    const int32_t lo = e.i < e.j ? e.i : e.j;
    for (int32_t m = 0; m <= lo; ++m) {
        if (k == packed_at(e.i, m)) return e.th[packed_at(e.j, m)];
        if (k == packed_at(e.j, m)) return e.th[packed_at(e.i, m)];
    }
    return 0.0;
}

}  // namespace

double linear_value(const ElemCall& e) {
    const double* th = e.th;
    switch (e.type) {
        case kCovVC:
        case kCovRSMOOTH:
        case kCovPSPLINE:
            return e.i == e.j ? th[0] : 0.0;
        case kCovCS:
            // Without a variance of its own (R side, the scale profiled or the
            // rows' own variances) the structure is the correlation-like
            // I + theta J: the unit diagonal is the scale's.
            return th[e.G] + (e.i == e.j ? (e.G ? th[0] : 1.0) : 0.0);
        case kCovUN:
            return lag(e) >= e.q ? 0.0 : th[packed_at(e.i, e.j)];
        case kCovTOEP: {
            const int32_t d = lag(e);
            if (d == 0) return e.G ? th[0] : 1.0;
            return d >= e.q ? 0.0 : th[e.G + d - 1];
        }
        case kCovLIN: {
            const int64_t p = packed_at(e.i, e.j);
            double s = 0.0;
            for (int32_t m = 0; m < e.q; ++m) s += th[m] * e.rec->lin_matrices[m][p];
            return s;
        }
        case kCovHF:
            return e.i == e.j ? th[e.i] : 0.5 * (th[e.i] + th[e.j]) - th[e.n];
        case kCovCHOL:
            return chol_value(e);
        default:
            return 0.0;
    }
}

double linear_d1(const ElemCall& e, int32_t k) {
    switch (e.type) {
        case kCovVC:
        case kCovRSMOOTH:
        case kCovPSPLINE:
            return k == 0 && e.i == e.j ? 1.0 : 0.0;
        case kCovCS:
            if (!e.G) return k == 0 ? 1.0 : 0.0;
            if (k == 0) return e.i == e.j ? 1.0 : 0.0;
            return k == 1 ? 1.0 : 0.0;
        case kCovUN:
            return lag(e) < e.q && k == packed_at(e.i, e.j) ? 1.0 : 0.0;
        case kCovTOEP: {
            const int32_t d = lag(e);
            if (d == 0) return e.G && k == 0 ? 1.0 : 0.0;
            return d < e.q && k == e.G + d - 1 ? 1.0 : 0.0;
        }
        case kCovLIN:
            return k < e.q ? e.rec->lin_matrices[k][packed_at(e.i, e.j)] : 0.0;
        case kCovHF:
            if (k == e.i || k == e.j) return e.i == e.j ? 1.0 : 0.5;
            return k == e.n && e.i != e.j ? -1.0 : 0.0;
        case kCovCHOL:
            return chol_d1(e, k);
        default:
            return 0.0;
    }
}

double linear_d2(const ElemCall& e, int32_t k, int32_t l) {
    if (e.type != kCovCHOL) return 0.0;
    if (e.i == e.j) {
        const int64_t first = packed_at(e.i, 0);
        return k == l && k >= first && k <= first + e.i ? 2.0 : 0.0;
    }
    if (lag(e) >= e.q) return 0.0;
    const int32_t lo = e.i < e.j ? e.i : e.j;
    for (int32_t m = 0; m <= lo; ++m) {
        const int64_t a = packed_at(e.i, m);
        const int64_t b = packed_at(e.j, m);
        if ((k == a && l == b) || (k == b && l == a)) return 1.0;
    }
    return 0.0;
}

}  // namespace ovr::peltrax::cov_detail
