// Spatial correlations of TYPE=SP, scaled by the structure's variance.
// Correlation parameters (after the variance): the range or correlation rho
// first; then the smoothness (MATERN, MATHSW), the decay (LEAR), or the scale
// and angle (EXPGA, GAUGA, SPHGA). SP(POWA) has one rho per coordinate;
// SP(EXPA) one scale per coordinate followed by one power per coordinate.
#include <cmath>

#include "korvel/covariance/kor_cov_internal.h"

namespace kor_cov_detail {
namespace {

constexpr int kMaxCoords = 64;

const double* coord_row(const ElemCall& e, std::int32_t obs) {
    return e.s->coords + static_cast<std::int64_t>(e.base + obs) * e.s->coord_count;
}

// One factor rho_k^|dk| of SP(POWA), or its first or second derivative.
double powa_factor(const ElemCall& e, std::int32_t k, double t, std::int32_t order) {
    const double rho = e.th[e.v + k];
    const double L = e.ctx->powa_log_table[k];
    // A table entry equal to kCovLargest means the logarithm is not used: distance 1 then returns
    // rho itself with derivatives 1 and 0, and other distances return 0 at each order.
    if (L == kCovLargest) {
        if (t == 1.0) return order == 0 ? rho : (order == 1 ? 1.0 : 0.0);
        return 0.0;
    }
    if (order == 0) return rpow(rho, L, t, e.eps);
    if (order == 1) return rpow_d1(rho, L, t, e.eps);
    return rpow_d2(rho, L, t, e.eps);
}

// Product rule over the coordinates: m counts how many of the requested derivatives fall on factor
// k. For order 2 with i = 0 and j = 1, factors 0 and 1 each get their first derivative; with i = j
// = 0, factor 0 gets its second and the rest keep their values.
double powa(const ElemCall& e, const double* diff, std::int32_t order, std::int32_t i,
            std::int32_t j) {
    const std::int32_t cc = e.s->coord_count;
    double prod = 1.0;
    for (std::int32_t k = 0; k < cc && prod != 0.0; ++k) {
        const double t = std::fabs(diff[k]);
        std::int32_t m = 0;
        if (order >= 1 && k == i) ++m;
        if (order == 2 && k == j) ++m;
        if (t == 0.0) {
            // At distance 0 the factor is 1 whatever rho is, so its derivative, and with it the
            // whole product, is 0.
            if (m > 0) return 0.0;
            continue;
        }
        prod *= powa_factor(e, k, t, m);
    }
    return prod;
}

// The derivatives of exp(-S) follow from the partials of S: -S_i R, then R (S_i S_j - S_ij). Local
// parameters below cc are scales, the next cc are powers. A difference of 2 with scale 0.5 and
// power 2 gives u = 4, S = 2 and R = exp(-2).
double expa(const ElemCall& e, const double* diff, std::int32_t order, std::int32_t i,
            std::int32_t j) {
    const std::int32_t cc = e.s->coord_count;
    // S = sum theta_k u_k, u_k = |dk|^p_k; R = exp(-S).
    double S = 0.0;
    for (std::int32_t k = 0; k < cc; ++k) {
        // log(0) is minus infinity, so a zero difference is skipped; it adds nothing to S, and dS
        // returns 0 for its two parameters.
        if (diff[k] == 0.0) continue;
        const double u = ovr::numeric::safe_exp(std::log(std::fabs(diff[k])) * e.th[e.v + cc + k]);
        S += e.th[e.v + k] * u;
    }
    const double R = ovr::numeric::safe_exp(-S);
    if (order == 0) return R;
    // First and second partials of S.
    auto dS = [&](std::int32_t p) {
        const std::int32_t k = p < cc ? p : p - cc;
        if (diff[k] == 0.0) return 0.0;
        const double l = std::log(std::fabs(diff[k]));
        const double u = ovr::numeric::safe_exp(l * e.th[e.v + cc + k]);
        return p < cc ? u : e.th[e.v + k] * u * l;
    };
    if (order == 1) return -dS(i) * R;
    double d2S = 0.0;
    const std::int32_t ki = i < cc ? i : i - cc;
    const std::int32_t kj = j < cc ? j : j - cc;
    // S is a sum over coordinates, so S_ij is nonzero only when both parameters belong to the same
    // one. Two powers give theta u l^2, a scale and a power give u l, and a scale taken twice
    // gives 0 because S is linear in it.
    if (ki == kj && diff[ki] != 0.0) {
        const double l = std::log(std::fabs(diff[ki]));
        const double u = ovr::numeric::safe_exp(l * e.th[e.v + cc + ki]);
        if (i >= cc && j >= cc) d2S = e.th[e.v + ki] * u * l * l;
        else if (i != j) d2S = u * l;
    }
    return R * (dS(i) * dS(j) - d2S);
}

// Correlations of the Euclidean distance D > 0 with rho = theta[v] above eps.
double distance_corr(const ElemCall& e, double D, std::int32_t order, std::int32_t i,
                     std::int32_t j) {
    const double rho = e.th[e.v];
    const std::int32_t sub = e.q;
    if (sub == kSpSph || sub == kSpExp || sub == kSpGau) {
        if (order >= 1 && (i != 0 || (order == 2 && j != 0))) return 0.0;
        const double N = D / rho;
        if (sub == kSpSph) {
            if (N > 1.0) return 0.0;
            if (N < kCovSphZero) return order == 0 ? 1.0 : 0.0;
            if (order == 0) return 1.0 - 0.5 * N * (3.0 - N * N);
            if (order == 1) return 1.5 * (N / rho) * (1.0 - N * N);
            return -3.0 * (N / (rho * rho)) * (1.0 - 2.0 * N * N);
        }
        if (sub == kSpExp) {
            const double x = ovr::numeric::safe_exp(-N);
            if (order == 0) return x;
            if (order == 1) return N * x / rho;
            return (N - 2.0) * N * x / (rho * rho);
        }
        const double x = ovr::numeric::safe_exp(-N * N);
        if (order == 0) return x;
        if (order == 1) return 2.0 * N * N * x / rho;
        return 2.0 * N * N * (2.0 * N * N - 3.0) * x / (rho * rho);
    }
    if (sub == kSpLin || sub == kSpLinl) {
        const double g = sub == kSpLin ? D : std::log(D);
        const double r = 1.0 - rho * g;
        // The line is cut off at 0 and its derivatives with it: rho = 0.2 and g = 3 give 0.4 with
        // slope -3, while g = 6 gives 0 for each order.
        if (r < 0.0) return 0.0;
        if (order == 0) return r;
        return order == 1 && i == 0 ? -g : 0.0;
    }
    if (sub == kSpMatern || sub == kSpMathsw) {
        MaternCache local{};
        MaternCache* cache = e.ctx->matern_cache != nullptr ? e.ctx->matern_cache : &local;
        kor_matern_value(D, rho, e.th[e.v + 1], cache, order, &e.ctx->cov_cache_stale, sub);
        const double* r = cache->result;
        if (order == 0) return r[kMaternValue];
        if (order == 1) return i == 0 ? r[kMaternDRange] : (i == 1 ? r[kMaternDNu] : 0.0);
        if (i == 0 && j == 0) return r[kMaternDRangeRange];
        if (i == 1 && j == 0) return r[kMaternDRangeNu];
        return i == 1 && j == 1 ? r[kMaternDNuNu] : 0.0;
    }
    if (sub == kSpLear) {
        const double dmin = e.s->lear_range[0];
        const double dmax = e.s->lear_range[1];
        // When the largest and smallest distances nearly coincide, u is 0 instead of a division by
        // almost zero. Otherwise dmin = 1, dmax = 5 and D = 3 give u = 0.5, and delta = 2 then
        // makes the exponent 2.
        const double u = dmax - dmin < e.eps ? 0.0 : (D - dmin) / (dmax - dmin);
        const double delta = e.th[e.v + 1];
        const double ex = dmin + delta * u;
        const double L = std::log(std::fabs(rho));
        if (order == 0) return rpow(rho, L, ex, e.eps);
        if (order == 1) {
            if (i == 0) return rpow_d1(rho, L, ex, e.eps);
            return i == 1 ? u * L * ovr::numeric::safe_exp(L * ex) : 0.0;
        }
        if (i == 0 && j == 0) return rpow_d2(rho, L, ex, e.eps);
        if (i == 1 && j == 0) return u * ovr::numeric::safe_exp(L * (ex - 1.0)) * (1.0 + ex * L);
        if (i == 1 && j == 1) return u * u * L * L * ovr::numeric::safe_exp(L * ex);
        return 0.0;
    }
    if (sub == kSpExpga || sub == kSpGauga || sub == kSpSphga) {
        AnisoWork* w = e.ctx->aniso_work;
        w->order = order;
        return kor_aniso_distance(i, j, 0, w, &e.ctx->cov_cache_stale, sub);
    }
    return 0.0;  // LINP and unknown subtypes
}

}  // namespace

double spatial_corr(const ElemCall& e, std::int32_t order, std::int32_t i, std::int32_t j) {
    if (e.a == e.b) return order == 0 ? 1.0 : 0.0;
    const std::int32_t cc = e.s->coord_count < kMaxCoords ? e.s->coord_count : kMaxCoords;
    double diff[kMaxCoords];
    const double* xc = coord_row(e, e.c);
    const double* xd = coord_row(e, e.d);
    for (std::int32_t k = 0; k < cc; ++k) diff[k] = xc[k] - xd[k];
    const std::int32_t sub = e.q;
    if (sub == kSpPowa) return powa(e, diff, order, i, j);
    if (sub == kSpExpa) return expa(e, diff, order, i, j);
    double sq = 0.0;
    for (std::int32_t k = 0; k < cc; ++k) sq += diff[k] * diff[k];
    // The anisotropic subtypes pass their differences through the shared work area, because the
    // call to kor_aniso_distance does not carry them; an absent coordinate counts as 0. The range
    // test needs the code of kSpGauga to lie between the other two.
    if (sub >= kSpExpga && sub <= kSpSphga && e.ctx->aniso_work != nullptr) {
        e.ctx->aniso_work->diff[0] = cc > 0 ? diff[0] : 0.0;
        e.ctx->aniso_work->diff[1] = cc > 1 ? diff[1] : 0.0;
    }
    const double D = std::sqrt(sq);
    // Distinct positions at the same place are perfectly correlated whatever the parameters;
    // returning here also keeps log(D) finite further on.
    if (D == 0.0) return order == 0 ? 1.0 : 0.0;
    const double rho = e.th[e.v];
    if (sub == kSpPow) {
        if (order == 0) return rpow(rho, e.L, D, e.eps);
        if (i != 0 || (order == 2 && j != 0)) return 0.0;
        return order == 1 ? rpow_d1(rho, e.L, D, e.eps) : rpow_d2(rho, e.L, D, e.eps);
    }
    // distance_corr divides by rho, so a rho below eps ends here with 0. SP(POW) is handled before
    // this test because its rho is a base, not a divisor.
    if (rho < e.eps) return 0.0;
    return distance_corr(e, D, order, i, j);
}

}  // namespace kor_cov_detail
