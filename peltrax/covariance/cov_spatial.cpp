// AR(1) and the spatial kinds of SP: the correlation at a lag or a distance
// and its first and second derivatives in the kind's own parameters (the
// variance factor is applied by the caller).
#include <cmath>
#include <cstdlib>
#include <limits>

#include "peltrax/covariance/cov_call.h"

namespace ovr::peltrax::cov_detail {
namespace {

// Gives the coordinates of record row off + r, stored by rows with coord_count doubles each. The
// widening cast makes the product 64-bit, so many rows times many coordinates does not overflow.
const double* coord_row(const ElemCall& e, int32_t r) {
    return e.rec->coords + static_cast<int64_t>(e.off + r) * e.rec->coord_count;
}

// The Euclidean distance over all coordinates. It can be 0 for two different rows at the same
// place, so callers must handle d = 0 and not only i == j.
double distance(const ElemCall& e) {
    const double* a = coord_row(e, e.ri);
    const double* b = coord_row(e, e.rj);
    double s = 0.0;
    for (int32_t k = 0; k < e.rec->coord_count; ++k) {
        const double t = a[k] - b[k];
        s += t * t;
    }
    return std::sqrt(s);
}

// POW and AR(1): rho^d with the exact values at small whole powers that the
// derivatives use.
double pow_corr(const ElemCall& e, double d, int32_t order) {
    // The derivatives are d rho^(d-1) and d(d-1) rho^(d-2). At d = 1 the first is 1 and the second
    // 0 whatever rho is, and at d = 2 the second is 2, so these cases hold even at rho = 0, where
    // a logarithm would fail.
    if (order == 0) return S(e, d);
    if (order == 1) return d == 1.0 ? 1.0 : S1(e, d);
    if (d == 1.0) return 0.0;
    return d == 2.0 ? 2.0 : S2(e, d);
}

// One factor of SP(POWA): S(rho_k, t) or a derivative, with the exact values
// at |delta| = 1 and 2.
double powa_factor(const ElemCall& e, int32_t k, double t, int32_t order) {
    const double rho = e.th[e.G + k];
    const double L = e.ctx->powa_log[k];
    // The largest double in powa_log marks a rho treated as too small for its logarithm to be
    // used. The order of the tests matters for it: the first derivative is still 1 at t = 1 and
    // the second still 2 at t = 2, while the value at t = 2 and the other derivatives become 0.
    const bool small = L == std::numeric_limits<double>::max();
    if (order == 0) {
        if (t == 2.0) return small ? 0.0 : rho * rho;
        return numeric::signed_power(rho, L, t, small ? std::fabs(rho) : 0.0);
    }
    if (order == 1) {
        if (t == 1.0) return 1.0;
        if (small) return 0.0;
        if (t == 2.0) return 2.0 * rho;
        return numeric::signed_power_d1(rho, L, t, 0.0);
    }
    if (t == 1.0) return 0.0;
    if (t == 2.0) return 2.0;
    return small ? 0.0 : numeric::signed_power_d2(rho, L, t, 0.0);
}

// The correlation is a product of one factor per coordinate, so a derivative differentiates only
// the factors of m and m2. With rho = (0.5, 0.8) and |delta| = (1, 2) the value is 0.5 * 0.64 =
// 0.32, the derivative in the second rho is 0.5 * 1.6 = 0.8, and the mixed one is 1 * 1.6 = 1.6.
double powa(const ElemCall& e, int32_t order, int32_t m, int32_t m2) {
    const int32_t c = e.rec->coord_count;
    if (order >= 1 && (m < 0 || m >= c)) return 0.0;
    if (order == 2 && (m2 < 0 || m2 >= c)) return 0.0;
    const double* a = coord_row(e, e.ri);
    const double* b = coord_row(e, e.rj);
    double prod = 1.0;
    for (int32_t k = 0; k < c && prod != 0.0; ++k) {
        const double t = std::fabs(a[k] - b[k]);
        // Counts how often this factor is differentiated: twice when m and m2 name the same
        // coordinate, once each when they differ.
        int32_t times = 0;
        if (order >= 1 && k == m) ++times;
        if (order == 2 && k == m2) ++times;
        // An equal coordinate contributes the constant factor 1, so any derivative in its rho
        // makes the whole product 0.
        if (t == 0.0) {
            if (times > 0) return 0.0;
            continue;
        }
        prod *= powa_factor(e, k, t, times);
    }
    return prod;
}

// The correlation is exp(-sum of scale |delta|^power). The parameters are the c scales followed by
// the c powers, so m runs from 0 to 2c - 1 and m - c is the coordinate of a power.
double expa(const ElemCall& e, int32_t order, int32_t m, int32_t m2) {
    const int32_t c = e.rec->coord_count;
    if (order >= 1 && (m < 0 || m >= 2 * c)) return 0.0;
    if (order == 2 && (m2 < 0 || m2 >= 2 * c)) return 0.0;
    const double* a = coord_row(e, e.ri);
    const double* b = coord_row(e, e.rj);
    const double* scale = e.th + e.G;
    const double* power = e.th + e.G + c;
    double sum = 0.0;
    for (int32_t k = 0; k < c; ++k) {
        const double t = std::fabs(a[k] - b[k]);
        // An equal coordinate adds nothing, and skipping it keeps log(0) out of the sum. The parts
        // helper below reports false for the same case, which makes its derivatives 0.
        if (t == 0.0) continue;
        sum += scale[k] * numeric::safe_exp(power[k] * std::log(t));
    }
    const double E = numeric::safe_exp(-sum);
    if (order == 0) return E;
    // g = |delta|^p and lambda = ln|delta| of the coordinate of a parameter.
    auto coord = [c](int32_t p) { return p < c ? p : p - c; };
    auto parts = [&](int32_t p, double* g, double* lam) {
        const int32_t k = coord(p);
        const double t = std::fabs(a[k] - b[k]);
        if (t == 0.0) return false;
        *lam = std::log(t);
        *g = numeric::safe_exp(power[k] * *lam);
        return true;
    };
    // dSum/dparameter.
    auto dsum = [&](int32_t p) {
        double g, lam;
        if (!parts(p, &g, &lam)) return 0.0;
        return p < c ? g : scale[coord(p)] * g * lam;
    };
    if (order == 1) return -dsum(m) * E;
    double second = 0.0;
    // The sum has a second derivative only when both parameters belong to one coordinate: g lambda
    // for a scale with its power, scale g lambda^2 for a power twice, 0 for a scale twice. With
    // scale 0.5, power 2 and |delta| = 2, the mixed case has g = 4 and lambda = 0.693, so the
    // result is (4 * 1.386 - 2.773) * exp(-2), about 0.375.
    if (coord(m) == coord(m2)) {
        double g, lam;
        if (parts(m, &g, &lam)) {
            if (m >= c && m2 >= c)
                second = scale[coord(m)] * g * lam * lam;
            else if (m != m2)
                second = g * lam;
        }
    }
    return (dsum(m) * dsum(m2) - second) * E;
}

double matern(const ElemCall& e, double d, int32_t order, int32_t m, int32_t m2) {
    const double a = e.th[e.G];
    const double nu = e.th[e.G + 1];
    if (order >= 1 && (m > 1 || m2 > 1)) return 0.0;
    // A non-zero return makes the element 0 at every order. On success the numbers are read from
    // the result inside the record's own Matern data; r is a reference to it and not a copy.
    if (matern_value(e.ctx, d, a, nu, e.rec->matern, order) != 0) return 0.0;
    const MaternResult& r = e.rec->matern->result;
    if (order == 0) return r.value;
    if (order == 1) return m == 0 ? r.d_a : r.d_nu;
    if (m == 0 && m2 == 0) return r.d_a_a;
    if (m == 1 && m2 == 1) return r.d_nu_nu;
    return r.d_a_nu;
}

double lear(const ElemCall& e, double d, int32_t order, int32_t m, int32_t m2) {
    const double dmin = e.rec->lear_range[0];
    const double R = e.rec->lear_range[1] - dmin;
    const double delta = e.th[e.G + 1];
    double t = dmin;
    double u = 0.0;
    // The distance is rescaled over the observed range: with range 1 to 5, d = 3 and Decay 2, u is
    // 0.5 and t is 1 + 2 * 0.5 = 2. When the range is nearly empty u stays 0 and t stays dmin,
    // which also makes the Decay derivatives 0.
    if (R > 10000.0 * e.tol) {
        u = (d - dmin) / R;
        t = dmin + delta * u;
    }
    if (order == 0) return S(e, t);
    // Protects the division by rho in the mixed derivative below. Written as a negated comparison,
    // it also returns 0 for a NaN rho.
    if (!(std::fabs(e.rho) > e.tol)) return 0.0;
    // The Decay moves the exponent t; for a negative rho the signed power
    // |rho|^t cos(pi t) has the cosine's t-derivative besides ln|rho|.
    const double p = std::exp(t * e.L);
    const bool negative = e.rho < 0.0;
    const double c = negative ? std::cos(M_PI * t) : 1.0;
    const double sn = negative ? std::sin(M_PI * t) : 0.0;
    // The Decay enters only through t, and dt/dDecay is u, so each Decay derivative carries one
    // factor u. With rho = 0.5, t = 2 and u = 0.5 the first is 0.5 * 0.25 * ln 0.5, about -0.087.
    if (order == 1) {
        if (m == 0) return S1(e, t);
        return m == 1 ? u * p * (e.L * c - M_PI * sn) : 0.0;
    }
    if (m2 > 1) return 0.0;
    if (m == 0 && m2 == 0) return S2(e, t);
    if (m == 1 && m2 == 1) {
        const double pi2 = negative ? M_PI * M_PI : 0.0;
        return u * u * p * ((e.L * e.L - pi2) * c - 2.0 * M_PI * e.L * sn);
    }
    // rho and Decay: d/dt of t |rho|^(t-1) sign(rho) cos(pi t).
    return u * (p / e.rho) * ((1.0 + t * e.L) * c - M_PI * t * sn);
}

}  // namespace

double spatial_corr(const ElemCall& e, int32_t order, int32_t m, int32_t m2) {
    // The indices are tested whatever the order is, and several kinds below also return 0 for an
    // index past their parameters. Callers must therefore pass 0 for an index that the order does
    // not use.
    if (m < 0 || m2 < 0) return 0.0;
    // AR(1) takes its lag from the structure's positions i and j and needs no coordinates.
    if (e.type == kCovAR1) {
        const double d = std::abs(e.i - e.j);
        if (d == 0.0) return order == 0 ? 1.0 : 0.0;
        if (m > 0 || m2 > 0) return 0.0;
        return pow_corr(e, d, order);
    }
    // For an SP record the band field carries the kind.
    const int32_t kind = e.rec->band;
    if (kind == kSpPOWA || kind == kSpEXPA) {
        if (e.i == e.j) return order == 0 ? 1.0 : 0.0;
        return kind == kSpPOWA ? powa(e, order, m, m2) : expa(e, order, m, m2);
    }
    if (e.i == e.j) return order == 0 ? 1.0 : 0.0;
    const double d = distance(e);
    // Distinct rows at one place are fully correlated, as on the diagonal. The test also keeps
    // ln(d) finite for the kinds below that need it.
    if (d == 0.0) return order == 0 ? 1.0 : 0.0;
    if (kind == kSpPOW) return m > 0 || m2 > 0 ? 0.0 : pow_corr(e, d, order);
    if (kind == kSpLEAR) {
        if (m > 1 || m2 > 1) return 0.0;
        // A negative rho is a correlation too (the signed power): only
        // |rho| at or below the tolerance makes the element 0.
        return order == 0 && !(std::fabs(e.th[e.G]) > e.tol) ? 0.0 : lear(e, d, order, m, m2);
    }
    const double a = e.th[e.G];
    // A parameter below the tolerance, negative ones included, gives 0 for the value and the
    // derivatives before it is used as a divisor in d / a.
    if (a < e.tol) return 0.0;
    if (kind == kSpMAT) return matern(e, d, order, m, m2);
    if (m > 0 || m2 > 0) return 0.0;
    const double x = d / a;
    switch (kind) {
        case kSpSPH:
            // The correlation reaches 0 at d = a and stays there. For x = 0.5 it is 1 - 0.75 +
            // 0.0625 = 0.3125. The derivatives are taken in a, not in x, which brings in the extra
            // divisions by a.
            if (order == 0) return x > 1.0 ? 0.0 : 1.0 - 1.5 * x + 0.5 * x * x * x;
            if (x > 1.0 || x < kSphZero) return 0.0;
            if (order == 1) return 1.5 * (x / a) * (1.0 - x * x);
            return -3.0 * (d / (a * a * a)) * (1.0 - 2.0 * x * x);
        case kSpEXP: {
            const double ex = numeric::safe_exp(-x);
            if (order == 0) return ex;
            if (order == 1) return x * ex / a;
            return (x / (a * a)) * (x - 2.0) * ex;
        }
        case kSpGAU: {
            const double ex = numeric::safe_exp(-x * x);
            if (order == 0) return ex;
            if (order == 1) return 2.0 * x * x * ex / a;
            return (2.0 * x * x / (a * a)) * (2.0 * x * x - 3.0) * ex;
        }
        case kSpLIN:
        case kSpLINL: {
            // The two linear kinds differ only in t, the distance or its logarithm. With a = 0.2
            // and t = 3 the value is 0.4 and the slope -3; with t = 6, v is -0.2 and both are 0.
            // At v = 0 exactly the slope -t is kept.
            const double t = kind == kSpLIN ? d : std::log(d);
            const double v = 1.0 - a * t;
            if (order == 0) return v > 0.0 ? v : 0.0;
            if (order == 1) return v < 0.0 ? 0.0 : -t;
            return 0.0;
        }
        default:
            return 0.0;
    }
}

}  // namespace ovr::peltrax::cov_detail
