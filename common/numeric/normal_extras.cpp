// Inverse Gaussian and normal-interval probabilities, and the log gamma density.
#include <cmath>

#include "common/numeric/distributions_more.h"
#include "common/numeric/gamma.h"
#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

constexpr double kTaylorWidth = 1e-4;
constexpr double kLogSqrt2Pi = 0.9189385332046728;

}  // namespace

double inverse_gaussian_cdf(double x, double lambda) {
    if (!(lambda > 0.0) || std::isnan(x)) return ordinary_missing();
    if (x <= 0.0) return 0.0;
    const double r = std::sqrt(lambda / x);
    const double first = normal_cdf(r * (x - 1.0));
    // e^(2λ) Φ(-r(x + 1)) on the log scale: the factor alone overflows for large λ.
    double log_lower = 0.0;
    double log_upper = 0.0;
    double log_density = 0.0;
    if (normal_log_tails(-r * (x + 1.0), &log_lower, &log_upper, &log_density) != 0)
        return ordinary_missing();
    const double second = std::exp(2.0 * lambda + log_lower);
    const double p = first + second;
    return p > 1.0 ? 1.0 : p;
}

double normal_interval_prob(double a, double b, double d) {
    if (std::isnan(a) || std::isnan(b) || std::isnan(d)) return ordinary_missing();
    if (std::fabs(d) < kTaylorWidth) {
        // φ at the midpoint times the width, with the curvature term of the density.
        const double m = 0.5 * (a + b);
        const double density = std::exp(-0.5 * m * m - kLogSqrt2Pi);
        return density * d * (1.0 + (m * m - 1.0) * d * d / 24.0);
    }
    // Subtract the smaller tails so that nothing cancels in the far tails.
    if (b > 0.0) return normal_cdf(-b) - normal_cdf(-a);
    return normal_cdf(a) - normal_cdf(b);
}

std::int32_t log_gamma_density(double x, double shape, double* out) {
    if (!(x >= 0.0) || !(shape > 0.0)) return 1;
    if (x == 0.0) {
        *out = shape == 1.0 ? 0.0 : ordinary_missing();
        return 0;
    }
    *out = (shape - 1.0) * std::log(x) - x - log_gamma(shape);
    return 0;
}

}  // namespace ovr::numeric
