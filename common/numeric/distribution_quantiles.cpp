// Quantiles of the chi-square, t and beta distributions.
#include <algorithm>
#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/exp_pow.h"
#include "common/numeric/gamma.h"
#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

constexpr double kChisqMaxP = 0.9999999999999;
constexpr double kChisqMaxDf = 1e14;
constexpr int kChisqMaxEvaluations = 11;
constexpr double kQuantileTolerance = 1e-7;
constexpr int kBetaQuantileSteps = 30;
constexpr double kBetaTinyDensity = 5.562684646268004e-305;
constexpr double kTMedianBand = 0.001;
constexpr double kTMedianTiny = 1.053671212772351e-8;

// Upper normal quantile of a small probability q (a rational start value).
double rough_normal_quantile(double q) {
    // For q = 0.025, y is about 2.716 and the result about 1.960.
    const double y = std::sqrt(-2.0 * std::log(q));
    return y - (0.27061 * y + 2.30753) / ((0.04481 * y + 0.99229) * y + 1.0);
}

}  // namespace

// Solves for g = x/2 as a gamma quantile of shape df/2 and doubles it at the end. *out is written
// only on success.
int chisq_quantile(double p, double df, double* out) {
    if (!(p >= 0.0) || p >= kChisqMaxP || !(df > 0.0) || df >= kChisqMaxDf) return 1;
    if (p == 0.0) {
        *out = 0.0;
        return 0;
    }
    const double a = df / 2.0;
    const double q = std::min(p, 1.0 - p);
    // The tolerance is relative to the smaller tail, so p = 0.99 must be met to within 1e-9.
    const double tol = kQuantileTolerance * q;
    double z = rough_normal_quantile(q);
    if (p < 0.5) z = -z;
    // Wilson-Hilferty start: the cube root of a chi-square variable divided by its df is nearly
    // normal.
    const double c = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
    double g = c > 0.0 ? a * c * c * c : 0.0;
    // Where the cube gives no positive start, the leading term of the lower tail, g^a / (a Γ(a)),
    // is set equal to p and inverted.
    if (g <= 0.0) g = safe_exp((log_gamma(a) + std::log(a * p)) / a);
    if (g <= kSmallestNormal) g = a;
    int evaluations = 0;
    for (;;) {
        if (!(g > kSmallestNormal)) return 1;
        if (++evaluations > kChisqMaxEvaluations) return 1;
        double lower;
        double upper;
        double density;
        if (incomplete_gamma(g, a, &lower, &upper, &density) != 0) return 1;
        // A vanished tail or density gives no usable step, so g is halved, or doubled below when
        // the lower tail is 0. Each such move uses up one of the allowed evaluations.
        if (upper == 0.0 || density == 0.0) {
            g *= 0.5;
            continue;
        }
        if (lower == 0.0) {
            g *= 2.0;
            continue;
        }
        if (lower == 1.0) return 1;
        const double diff = p - lower;
        // Small p takes a Newton step in ln P against ln g, which keeps g from turning negative;
        // large p takes one in ln(1 - P); the middle range uses a second-order (Halley) step.
        if (p < 0.2) {
            g = g * safe_pow(p / lower, lower / g / density);
        } else if (p > 0.8) {
            g = g - log1p_accurate(-diff / (1.0 - lower)) * (1.0 - lower) / density;
        } else {
            g = g + diff / (density + 0.5 * diff * (std::max(a - 1.0, 0.0) / g - 1.0));
        }
        // diff belongs to g before the update, so the accepted value carries one more correction.
        if (std::fabs(diff) <= tol) break;
    }
    *out = 2.0 * g;
    return 0;
}

int beta_quantile(double p, double a, double b, double* out) {
    if (!(p >= 0.0 && p <= 1.0) || !(a > 0.0) || !(b > 0.0)) return 1;
    if (p == 0.0 || p == 1.0) {
        *out = p;
        return 0;
    }
    // I_x(a, b) = 1 - I_(1-x)(b, a), so p = 0.9 is solved as 0.1 with the shapes exchanged, and
    // the result is reflected at the end.
    const bool swapped = p > 0.5;
    if (swapped) {
        p = 1.0 - p;
        std::swap(a, b);
    }
    const double y = rough_normal_quantile(p);
    const bool halley = a > 1.0 && b > 1.0;
    double g;
    if (halley) {
        const double h = 1.0 / (2.0 * b - 1.0);
        const double l = 1.0 / (2.0 * a - 1.0);
        const double m = 2.0 / (h + l);
        const double o = (y * y - 3.0) / 6.0;
        g = a / (a + b * safe_exp(2.0 * (y * std::sqrt(o + m) / m -
                                         (h - l) * (0.8333 + o - 0.6666 / m))));
    } else {
        g = a / (a + b) - std::sqrt(a * b / ((a + b) * (1.0 + a + b))) * y;
        // The normal start can fall to 0 or below, while p^(1/a) stays positive.
        if (g < 1e-9) g = safe_exp(std::log(p) / a);
    }
    *out = -1.0;
    double result = 0.0;
    bool converged = false;
    for (int step = 0; step < kBetaQuantileSteps; ++step) {
        double value;
        double density;
        if (incomplete_beta(g, a, b, &value, &density) != 0) return 1;
        const double diff = value - p;
        double next;
        // Dividing by so small a density could overflow, so next is only aimed at the end where
        // the root lies; the range test below turns that into a halfway point.
        if (density < kBetaTinyDensity) {
            next = p < value ? 0.0 : 1.0;
        } else {
            double slope = density;
            if (halley) slope = density - 0.5 * diff * ((a - 1.0) / g - (b - 1.0) / (1.0 - g));
            next = g - diff / slope;
        }
        if (next >= 1.0) {
            next = (g + 1.0) / 2.0;
        } else if (next <= 0.0) {
            next = g / 2.0;
        }
        if (std::fabs(diff) < kQuantileTolerance * p) {
            result = next;
            converged = true;
            break;
        }
        g = next;
    }
    if (!converged) return 1;
    *out = swapped ? 1.0 - result : result;
    return 0;
}

int t_quantile(double p, double df, double* out) {
    if (!(p > 0.0 && p < 1.0) || !(df > 0.0)) return 1;
    *out = 0.0;
    double result;
    if (std::fabs(p - 0.5) < kTMedianBand && df >= 1.0) {
        // The t density at 0 is 1 / (sqrt(df) B(1/2, df/2)), so a is the first-order quantile,
        // good enough by itself when tiny.
        const double a = (p - 0.5) * safe_exp(log_beta(0.5, df / 2.0) + 0.5 * std::log(df));
        if (std::fabs(a) < kTMedianTiny) {
            result = a;
        } else {
            const double b = 1.0 / df;
            const double e = (1.0 - b) * (1.0 + b);
            double y = a;
            for (;;) {
                const double y2 = y * y;
                const double phi = y - (1.0 + b) * y * y2 / 6.0 - e * y2 * y2 * y / 40.0;
                const double next = y - (phi - a) / (1.0 - y2 * (0.125 * e * y2 + 0.5 * (1.0 + b)));
                // The negated comparison also ends the loop on NaN.
                const bool done = !(std::fabs(y - next) > std::fabs(1e-7 * next));
                y = next;
                if (done) break;
            }
            result = y;
        }
    } else {
        // df / (df + t^2) has a beta distribution with shapes df/2 and 1/2, and its lower tail is
        // the two-sided t tail: p = 0.975 gives q = 0.05 and the positive root.
        const double q = 2.0 * std::min(p, 1.0 - p);
        double x;
        if (beta_quantile(q, df / 2.0, 0.5, &x) != 0) return 1;
        const double t = std::sqrt(df * (1.0 - x) / x);
        result = p > 0.5 ? t : -t;
    }
    *out = result;
    return 0;
}

}  // namespace ovr::numeric
