// Modified Bessel function of the first kind by its power series (all terms
// positive) summed about its largest term on the log scale, or by the large-argument
// expansion where x dominates ν².
#include <algorithm>
#include <cmath>

#include "common/numeric/distributions_more.h"
#include "common/numeric/gamma.h"

namespace ovr::numeric {

namespace {

constexpr double kSeriesTolerance = 1e-17;
constexpr double kMaxTerms = 1e6;
constexpr double kAsymptoticX = 1e4;
constexpr int kAsymptoticTerms = 30;
constexpr double kLog2Pi = 1.8378770664093453;

// ln I_ν(x) from Σ (x/2)^(2k+ν) / (k! Γ(k+ν+1)), k from the largest term outward.
bool log_series(double x, double nu, double* out) {
    const double lhalf = std::log(0.5 * x);
    const double y = 0.25 * x * x;
    // The term ratio y / ((k+1)(k+1+ν)) falls below 1 after the largest term.
    const double peak = std::floor(0.5 * (std::sqrt(nu * nu + 4.0 * y) - nu));
    if (peak > kMaxTerms) return false;
    auto log_term = [&](double k) {
        return (2.0 * k + nu) * lhalf - log_gamma(k + 1.0) - log_gamma(k + nu + 1.0);
    };
    const double log_peak = log_term(peak);
    double sum = 1.0;
    double term = 1.0;
    for (double k = peak + 1.0;; k += 1.0) {
        term *= y / (k * (k + nu));
        sum += term;
        if (term < kSeriesTolerance * sum) break;
    }
    term = 1.0;
    for (double k = peak; k >= 1.0; k -= 1.0) {
        term *= k * (k + nu) / y;
        sum += term;
        if (term < kSeriesTolerance * sum) break;
    }
    *out = log_peak + std::log(sum);
    return true;
}

// ln(I_ν(x) e^-x) by the large-argument expansion, stopped at its smallest term.
double log_scaled_asymptotic(double x, double nu) {
    const double mu = 4.0 * nu * nu;
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= kAsymptoticTerms; ++k) {
        const double odd = 2.0 * k - 1.0;
        const double next = -term * (mu - odd * odd) / (k * 8.0 * x);
        if (std::fabs(next) >= std::fabs(term)) break;
        term = next;
        sum += term;
        if (std::fabs(term) < kSeriesTolerance * std::fabs(sum)) break;
    }
    return std::log(sum) - 0.5 * (kLog2Pi + std::log(x));
}

}  // namespace

std::int32_t bessel_i(BesselRequest* r) {
    if (!(r->x >= 0.0) || !(r->nu >= 0.0) || std::isinf(r->x) || std::isinf(r->nu)) return 1;
    if (r->mode != kBesselValue && r->mode != kBesselLog && r->mode != kBesselScaled) return 1;
    double log_scaled;  // ln(I_ν(x) e^-x)
    if (r->x == 0.0) {
        const double value = r->nu == 0.0 ? 1.0 : 0.0;
        r->result = r->mode == kBesselLog ? std::log(value) : value;
        return 0;
    }
    if (r->x > kAsymptoticX && r->x > r->nu * r->nu) {
        log_scaled = log_scaled_asymptotic(r->x, r->nu);
    } else {
        double log_value;
        if (!log_series(r->x, r->nu, &log_value)) return 1;
        log_scaled = log_value - r->x;
    }
    switch (r->mode) {
        case kBesselLog:
            r->result = log_scaled + r->x;
            break;
        case kBesselScaled:
            r->result = std::exp(log_scaled);
            break;
        default:
            r->result = std::exp(log_scaled + r->x);
            break;
    }
    return 0;
}

}  // namespace ovr::numeric
