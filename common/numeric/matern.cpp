/*
 * Computes a correlation and up to five of its derivatives in smoothness and distance.
 * matern_correlation picks the route: the series for tiny distances, zeros where the prefactor
 * underflows, otherwise one trapezoidal run. Before that run it stores the prefactor, the terms
 * free of the integration variable and the scale factors in the MaternEval, which matern_integrand
 * reads back through user_data. Afterwards it undoes the scaling and adds the terms left out of
 * the integrand. The record is both input and workspace, so it serves one evaluation at a time.
 */
#include "common/numeric/matern.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/exp_pow.h"
#include "common/numeric/gamma.h"
#include "common/numeric/matern_series.h"
#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

constexpr double kSeriesDistance = 1e-7;
constexpr double kSeriesNu = 2.0;
constexpr double kDistanceFloor = 1e-12;
constexpr double kNegligibleRatio = 1e-5;
constexpr double kTolerance = 1e-13;
constexpr int kMaxHalvings = 10;
constexpr double kE = 2.718281828459045;
// Just below the 32-bit limit, so an exponent that passes the test can be cast to int32 without
// overflow.
constexpr double kOffsetLimit = 2147483646.0;
constexpr int kMaxComponents = 6;

// One value, two first and three second derivatives give 1, 3 or 6 components; 0 marks a bad
// order.
int components_for(std::int32_t order) {
    switch (order) {
        case 0:
            return 1;
        case 1:
            return 3;
        case 2:
            return 6;
        default:
            return 0;
    }
}

// 1/|x| when |x| > 1, else 1: keeps every component of comparable size.
double scale_factor(double x) { return std::fabs(x) > 1.0 ? 1.0 / std::fabs(x) : 1.0; }

void set_all(MaternEval* e, double v) {
    e->value = e->d_nu = e->d_d = e->d_nu_nu = e->d_nu_d = e->d_d_d = v;
}

}  // namespace

std::int32_t matern_integrand(void*, double s, double* out, TrapezoidRun* run) {
    TrapezoidSettings* settings = run->settings;
    const MaternEval* e = static_cast<const MaternEval*>(settings->user_data);
    const double d = e->distance;
    // ln(s (2 + s)) in one logarithm.
    const double b = std::log(s * (2.0 + s));
    double l = e->log_prefactor - d * s + e->nu_minus_half * b;
    if (settings->exponent_scaling) {
        if (!(std::fabs(l) < kOffsetLimit)) return 1;
        // The offset follows the largest exponent seen, so safe_exp gets less than 1: l = 812.6
        // sets it to 812 and leaves 0.6.
        settings->current_offset = std::max(settings->current_offset, static_cast<std::int32_t>(l));
        l -= settings->current_offset;
    }
    const double i0 = safe_exp(l);
    out[0] = i0;
    if (run->dimension > 2) {
        // Differentiating the logarithm of prefactor times integrand gives u + b in nu and v - s
        // in d. Only the parts that depend on s are integrated here; u and v times the value are
        // added afterwards.
        out[1] = e->k_nu * b * i0;
        out[2] = -e->k_d * s * i0;
    }
    if (run->dimension == kMaxComponents) {
        out[3] = e->k_p * (b * b + 2.0 * e->u * b) * i0;
        out[4] = e->k_q * (e->v * b - e->u * s - b * s) * i0;
        out[5] = e->k_r * (s * s - 2.0 * e->v * s) * i0;
    }
    return 0;
}

std::int32_t matern_correlation(MaternEval* e) {
    int m = components_for(e->order);
    if (m == 0) return 1;
    if (!e->requested_only) m = kMaxComponents;
    e->first = nullptr;
    e->second = nullptr;
    // Written as a negated test so that a NaN smoothness is refused too.
    if (!(e->nu <= kMaternMaxNu)) {
        e->integer_nu = 0;
        return 1;
    }
    e->integer_nu = e->nu == std::trunc(e->nu) ? 1 : 0;
    e->saved_nu = e->nu;
    if (e->distance < kSeriesDistance && e->nu > kSeriesNu) {
        matern_series(e);
        return 0;
    }
    if (e->nu < kMaternMinNu) return 1;
    // Missing or NaN distances cannot be integrated.
    if (std::isnan(e->distance)) {
        set_all(e, ordinary_missing());
        return 1;
    }

    const double nu = e->nu;
    e->saved_distance = e->distance;
    // Keeps the logarithm and 1/d finite at distance 0.
    const double d = std::max(e->distance, kDistanceFloor);
    e->nu_minus_half = nu - 0.5;
    e->two_nu = 2.0 * nu;
    e->log_d = std::log(d);
    e->log_prefactor = e->two_nu * e->log_d - (log_gamma(e->two_nu) + d);
    if (nu / d < kNegligibleRatio && e->log_prefactor < kExpUnderflowLimit) {
        e->distance = d;
        set_all(e, 0.0);
        if (e->order >= 1) e->first = &e->d_nu;
        if (e->order >= 2) e->second = &e->d_nu_nu;
        return 0;
    }

    // Set first, so that a failing return below leaves missing values and not old ones.
    set_all(e, ordinary_missing());
    if (digamma(e->two_nu, &e->psi_two_nu) != 0) return 1;
    e->inv_d = 1.0 / d;
    e->two_nu_over_d = e->two_nu * e->inv_d;
    e->u = 2.0 * (e->log_d - e->psi_two_nu);
    e->v = e->two_nu_over_d - 1.0;
    e->k_nu = scale_factor(e->u);
    e->k_d = scale_factor(e->v);
    if (m >= 3) {
        int pole = 0;
        e->trigamma_two_nu = trigamma(e->two_nu, &pole);
        // The parts of the second derivatives without s; p comes from (u + b)^2 less 4 trigamma(2
        // nu).
        e->p = e->u * e->u - 4.0 * e->trigamma_two_nu;
        e->q = e->u * e->v + 2.0 * e->inv_d;
        e->r = e->two_nu_over_d * (e->two_nu_over_d - 2.0 - e->inv_d) + 1.0;
        e->k_p = scale_factor(e->p);
        e->k_q = scale_factor(e->q);
        e->k_r = scale_factor(e->r);
    }

    // The integrand reads d from the record: work with the raised distance, restore after.
    e->distance = d;
    TrapezoidSettings settings{};
    settings.tolerance = kTolerance;
    settings.lower = 0.0;
    settings.start = 1.0;
    settings.default_start = 1.0;
    settings.max_halvings = kMaxHalvings;
    settings.range_mode = kRangeHalfLine;
    settings.relative = 1;
    settings.exponent_base = kE;
    settings.previous_offset = kTrapezoidOffsetStart;
    settings.current_offset = kTrapezoidOffsetStart;
    settings.exponent_scaling = 1;
    settings.user_data = e;
    double workspace[6 * kMaxComponents];
    TrapezoidRun run{&settings, m, workspace, matern_integrand, 0, 0};
    const std::int32_t status = trapezoid_integrate(&run);
    e->distance = e->saved_distance;
    e->nu = e->saved_nu;
    if (status != 0) return status;

    // The integrals were formed with e^offset divided out; it comes back here.
    const double scale = safe_exp(static_cast<double>(settings.current_offset));
    const double* j = workspace;
    const double rho = j[0] * scale;
    e->value = rho;
    if (m >= 3) {
        // The constant part u times the value, plus the integral with its scale factor removed: u
        // = -40 gave k_nu = 1/40, so the division multiplies by 40.
        e->d_nu = e->u * rho + j[1] * scale / e->k_nu;
        e->d_d = e->v * rho + j[2] * scale / e->k_d;
        e->first = &e->d_nu;
    }
    if (m == kMaxComponents) {
        e->d_nu_nu = e->p * rho + j[3] * scale / e->k_p;
        e->d_nu_d = e->q * rho + j[4] * scale / e->k_q;
        e->d_d_d = e->r * rho + j[5] * scale / e->k_r;
        e->second = &e->d_nu_nu;
    }
    return 0;
}

}  // namespace ovr::numeric
