// Direct products of an unstructured first factor with AR(1), CS or UN.
// Row i of the block is (i div nb, i mod nb) in the two factors, or
// (i mod na, i div na) when the first factor's level runs fastest.
#include <cmath>
#include <cstdlib>

#include "peltrax/covariance/cov_call.h"

namespace ovr::peltrax::cov_detail {
namespace {

struct Split {
    int32_t e;       // first parameter of the second factor
    int64_t u;       // parameter of the first factor's entry
    int32_t bi, bj;  // positions in the second factor
    int32_t t;       // |bi - bj|
};

Split split(const ElemCall& x) {
    const int32_t na = x.rec->factor_a;
    const int32_t nb = x.rec->factor_b;
    Split s{};
    s.e = na * (na + 1) / 2;
    // A record whose factor orders were never set has no second factor:
    // every row is its own first-factor level.
    if (nb <= 0) {
        s.u = packed_at(x.i, x.j);
        return s;
    }
    if (x.rec->factor_a_fastest) {
        s.u = packed_at(x.i % na, x.j % na);
        s.bi = x.i / na;
        s.bj = x.j / na;
    } else {
        s.u = packed_at(x.i / nb, x.j / nb);
        s.bi = x.i % nb;
        s.bj = x.j % nb;
    }
    s.t = std::abs(s.bi - s.bj);
    return s;
}

// |rho|^t of the AR(1) factor (no sign alternation) and its derivatives in
// rho; the odd derivative carries the sign of rho.
double mag_power(const ElemCall& x, int32_t t, int32_t order) {
    const double sgn = x.rho < 0.0 ? -1.0 : 1.0;
    if (order == 0) {
        if (t == 0) return 1.0;
        return std::fabs(x.rho) > x.tol ? numeric::safe_exp(t * x.L) : 0.0;
    }
    if (order == 1) {
        if (t == 0) return 0.0;
        if (t == 1) return sgn;
        return std::fabs(x.rho) > x.tol ? sgn * t * numeric::safe_exp((t - 1) * x.L) : 0.0;
    }
    if (t < 2) return 0.0;
    return std::fabs(x.rho) > x.tol ? t * (t - 1.0) * numeric::safe_exp((t - 2) * x.L) : 0.0;
}

double second_factor(const ElemCall& x, const Split& s) {
    switch (x.type) {
        case kCovUNxAR1:
            return mag_power(x, s.t, 0);
        case kCovUNxCS:
            return s.t == 0 ? 1.0 : x.th[s.e];
        default:
            return x.th[s.e + packed_at(s.bi, s.bj)];
    }
}

int32_t param_total(const ElemCall& x, const Split& s) {
    if (x.type == kCovUNxUN) return s.e + x.rec->factor_b * (x.rec->factor_b + 1) / 2;
    return s.e + 1;
}

}  // namespace

double product_value(const ElemCall& x) {
    const Split s = split(x);
    return x.th[s.u] * second_factor(x, s);
}

double product_d1(const ElemCall& x, int32_t k) {
    const Split s = split(x);
    if (k < s.e) return k == s.u ? second_factor(x, s) : 0.0;
    if (k >= param_total(x, s)) return 0.0;
    const double U = x.th[s.u];
    switch (x.type) {
        case kCovUNxAR1:
            return U * mag_power(x, s.t, 1);
        case kCovUNxCS:
            return s.t != 0 ? U : 0.0;
        default:
            return k == s.e + packed_at(s.bi, s.bj) ? U : 0.0;
    }
}

double product_d2(const ElemCall& x, int32_t k, int32_t l) {
    const Split s = split(x);
    if (l >= param_total(x, s)) return 0.0;
    if (k < s.e && l < s.e) return 0.0;
    if (k >= s.e) {
        // Both in the second factor: only AR(1)'s rho is nonlinear.
        return x.type == kCovUNxAR1 ? x.th[s.u] * mag_power(x, s.t, 2) : 0.0;
    }
    if (k != s.u) return 0.0;
    switch (x.type) {
        case kCovUNxAR1:
            return mag_power(x, s.t, 1);
        case kCovUNxCS:
            return s.t != 0 ? 1.0 : 0.0;
        default:
            return l == s.e + packed_at(s.bi, s.bj) ? 1.0 : 0.0;
    }
}

}  // namespace ovr::peltrax::cov_detail
