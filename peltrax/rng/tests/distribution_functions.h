// Distribution functions for checking the variates: closed forms, and the
// regularized incomplete gamma and beta functions (series and continued
// fractions), checked against reference values in test_variates.cpp.
#pragma once

#include <cmath>
#include <numbers>

namespace ovr::rng::testing {

// P(a, x): series for x < a + 1, else 1 - the continued fraction for Q.
inline double gamma_p(double a, double x) {
    // Zero lies at the edge of the support, and returning early keeps log(x) finite.
    if (x <= 0.0) return 0.0;
    const double log_front = a * std::log(x) - x - std::lgamma(a);
    if (x < a + 1.0) {
        // Adds x^n / (a (a + 1) ... (a + n)) until a term no longer changes the sum. For a = 1 and
        // x = 1 the sum tends to e - 1, and the front factor 1 / e gives 0.632.
        double term = 1.0 / a, sum = term;
        for (int n = 1; n < 100000; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * 1e-17) break;
        }
        return sum * std::exp(log_front);
    }
    constexpr double tiny = 1e-300;
    // Lentz's method for the continued fraction. Here x is at least a + 1, so b starts at 2 or
    // more and its inverse is finite. The tiny value replaces a vanishing numerator or denominator
    // so that no step divides by zero.
    double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
    for (int i = 1; i < 100000; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return 1.0 - std::exp(log_front) * h;
}

// The continued fraction alone, by Lentz's method. The caller must multiply by the front factor
// and divide by a. Each pass applies two coefficients, the even one and then the odd one, and
// convergence is judged after the second.
inline double beta_cf(double a, double b, double x) {
    constexpr double tiny = 1e-300;
    double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
    if (std::fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m < 100000; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
        d = 1.0 + aa * d;
        if (std::fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < 1e-16) break;
    }
    return h;
}

// I_x(a, b).
inline double beta_i(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double log_front =
        std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x);
    // The fraction converges quickly on this side of the split. The other side uses the symmetry
    // I_x(a, b) = 1 - I_{1-x}(b, a), with the parameters swapped.
    if (x < (a + 1.0) / (a + b + 2.0)) return std::exp(log_front) * beta_cf(a, b, x) / a;
    return 1.0 - std::exp(log_front) * beta_cf(b, a, 1.0 - x) / b;
}

// erfc keeps its relative accuracy far into the lower tail, where 1 + erf would cancel to zero.
inline double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }

// Finds the area beyond |t| on one side, then takes the complement for positive t. At t = 0 the
// beta function is 1, so the result is 0.5.
inline double t_cdf(double t, double df) {
    const double tail = 0.5 * beta_i(df / 2.0, 0.5, df / (df + t * t));
    return t > 0 ? 1.0 - tail : tail;
}

inline double f_cdf(double x, double d1, double d2) {
    return x <= 0.0 ? 0.0 : beta_i(d1 / 2.0, d2 / 2.0, d1 * x / (d1 * x + d2));
}

}  // namespace ovr::rng::testing
