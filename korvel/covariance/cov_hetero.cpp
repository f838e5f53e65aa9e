// Heterogeneous structures: a variance per position and, off the diagonal,
// sqrt(|θ_a θ_b|) times a correlation C built from the parameters after the
// n variances. ARH(1), CSH, TOEPH(q), ARMAH(1,1), ANTE(1), UNR(q).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/numeric/sqrt_product.h"
#include "korvel/covariance/kor_cov_internal.h"

namespace kor_cov_detail {
namespace {

using ovr::numeric::sqrt_product_partial;
using ovr::numeric::sqrt_product_partial_alt;
using ovr::numeric::sqrt_product_second_partial;

// TOEPH and UNR count the main diagonal as one of their e.q bands, so with e.q = 2 lag 1 is kept
// and lag 2 is zero. The callers test this before corr_part, which would otherwise index th by a
// lag outside the band.
bool outside_band(const ElemCall& e) {
    const std::int32_t lag = std::abs(e.a - e.b);
    return (e.type == kCovToeph || e.type == kCovUnr) && lag >= e.q;
}

// The correlation part C and its derivatives in parameters p1 (order 1) or
// p1 >= p2 (order 2), all numbered within the structure (>= n).
double corr_part(const ElemCall& e, std::int32_t order, std::int32_t p1, std::int32_t p2) {
    const double* th = e.th;
    const std::int32_t n = e.n;
    const std::int32_t lag = std::abs(e.a - e.b);
    switch (e.type) {
        case kCovArh1: {
            const double rho = th[n];
            if (order == 0) return rpow(rho, e.L, lag, e.eps);
            if (order == 1) return p1 == n ? rpow_d1(rho, e.L, lag, e.eps) : 0.0;
            return p1 == n && p2 == n ? rpow_d2(rho, e.L, lag, e.eps) : 0.0;
        }
        case kCovCsh:
            if (order == 0) return th[n];
            return order == 1 && p1 == n ? 1.0 : 0.0;
        case kCovToeph:
            // Lags start at 1 here because the callers handle a == b themselves, so lag 1 reads
            // th[n].
            if (order == 0) return th[n + lag - 1];
            return order == 1 && p1 == n + lag - 1 ? 1.0 : 0.0;
        case kCovUnr: {
            const std::int32_t r = std::max(e.a, e.b);
            const std::int32_t s = std::min(e.a, e.b);
            // The correlations fill the strict lower triangle row by row after the n variances:
            // (1,0) is th[n], (2,0) is th[n + 1], (2,1) is th[n + 2].
            const std::int32_t at = n + r * (r - 1) / 2 + s;
            if (order == 0) return th[at];
            return order == 1 && p1 == at ? 1.0 : 0.0;
        }
        case kCovArmah11: {
            const double rho = th[n];
            const double gamma = th[n + 1];
            // The power starts at lag 1, where rho^0 leaves C = gamma; lag 3 gives gamma rho^2.
            const double t = lag - 1;
            if (order == 0) return gamma * rpow(rho, e.L, t, e.eps);
            if (order == 1) {
                if (p1 == n) return gamma * rpow_d1(rho, e.L, t, e.eps);
                if (p1 == n + 1) return rpow(rho, e.L, t, e.eps);
                return 0.0;
            }
            if (p1 == n && p2 == n) return gamma * rpow_d2(rho, e.L, t, e.eps);
            if (p1 == n + 1 && p2 == n) return rpow_d1(rho, e.L, t, e.eps);
            return 0.0;
        }
        case kCovAnte1: {
            const std::int32_t lo = std::min(e.a, e.b);
            const std::int32_t hi = std::max(e.a, e.b);
            const std::int32_t k1 = p1 - n;
            const std::int32_t k2 = p2 - n;
            // C is the product of th[n + k] for k from lo to hi - 1, so positions 1 and 3 use k =
            // 1 and 2. A parameter outside that range does not occur in it, and none occurs twice,
            // which makes a repeated derivative zero.
            if (order >= 1 && (k1 < lo || k1 >= hi)) return 0.0;
            if (order == 2 && (k2 < lo || k2 >= hi || k1 == k2)) return 0.0;
            double prod = 1.0;
            for (std::int32_t k = lo; k < hi; ++k) {
                // Leaving a factor out instead of dividing by it keeps the derivative right when
                // that parameter is 0.
                if (order >= 1 && k == k1) continue;
                if (order == 2 && k == k2) continue;
                prod *= th[n + k];
            }
            return prod;
        }
        default:
            return 0.0;
    }
}

double root_product(const ElemCall& e) { return std::sqrt(std::fabs(e.th[e.a] * e.th[e.b])); }

}  // namespace

double hetero_value(const ElemCall& e) {
    if (e.a == e.b) return e.th[e.a];
    if (outside_band(e)) return 0.0;
    return root_product(e) * corr_part(e, 0, 0, 0);
}

double hetero_d1(const ElemCall& e, std::int32_t p) {
    if (e.a == e.b) return p == e.a ? 1.0 : 0.0;
    if (outside_band(e)) return 0.0;
    if (p < e.n) {
        const double h = sqrt_product_partial_alt(e.th, e.a, e.b, e.ctx->singres_tol, p);
        // A zero partial returns before corr_part is evaluated, so an infinite or NaN correlation
        // cannot turn it into NaN.
        return h == 0.0 ? 0.0 : h * corr_part(e, 0, 0, 0);
    }
    return root_product(e) * corr_part(e, 1, p, 0);
}

// Needs p1 >= p2: p1 below n then means that both are variances, and otherwise p2 alone decides
// whether the pair is mixed or belongs to C entirely.
double hetero_d2(const ElemCall& e, std::int32_t p1, std::int32_t p2) {
    if (e.a == e.b || outside_band(e)) return 0.0;
    const double floor = e.ctx->singres_tol;
    if (p1 < e.n) {
        const double h2 = sqrt_product_second_partial(e.th, e.a, e.b, floor, p1, p2);
        return h2 == 0.0 ? 0.0 : h2 * corr_part(e, 0, 0, 0);
    }
    if (p2 < e.n) {
        const double h = sqrt_product_partial(e.th, e.a, e.b, floor, p2);
        return h == 0.0 ? 0.0 : h * corr_part(e, 1, p1, 0);
    }
    return root_product(e) * corr_part(e, 2, p1, p2);
}

}  // namespace kor_cov_detail
