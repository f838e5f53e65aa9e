/*
 * Evaluates the logarithms of the gamma, beta and multivariate gamma functions, and the first two
 * derivatives of ln gamma. The one-argument functions share a scheme: recurrences, and reflection
 * for the derivatives, move the argument to a short interval served by a rational approximation,
 * while large arguments take an asymptotic series. log_beta and log_multivariate_gamma build on
 * log_gamma, and digamma_difference on digamma. Invalid input shows as a sentinel result from
 * log_gamma and log_beta, as a nonzero return from the functions with an output pointer for their
 * value, and through the pole flag of trigamma.
 */
#include "common/numeric/gamma.h"

#include <algorithm>
#include <cmath>

#include "common/numeric/exp_pow.h"
#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLogSqrt2Pi = 0.9189385332046728;
constexpr double kLogGammaOneAndHalf = -0.12078223763524522;
constexpr double kNearInteger = 1.110223024625157e-16;
constexpr double kStirlingThreshold = 15.0;

// Coefficients run from the constant term up. Both fits are multiplied by the distance from a zero
// of ln gamma, so their constant terms are its slopes at 1 (here) and at 2 (kN2).
constexpr double kN1[] = {-0.5772156649015329, -0.8017986934675778, 0.2079812846119617,
                          0.7494577256954738,  0.36252537533106266, 0.05692342633165193,
                          0.002126546376940967};
constexpr double kD1[] = {1.0,
                          2.8139668163177345,
                          2.9550965510668346,
                          1.4276752135116328,
                          0.31469269123782706,
                          0.026724016735058816,
                          0.0005124543681927987};
constexpr double kN2[] = {0.42278433509846713,  0.9712118746069075,  0.8058203645027399,
                          0.3098673634213962,   0.05678875296955259, 0.004410493669232917,
                          9.627912858833401e-05};
constexpr double kD2[] = {1.0,
                          1.5344580849517535,
                          0.8949255863507323,
                          0.24611091348667924,
                          0.03194668377437606,
                          0.0016767266689027731,
                          2.1326962979603636e-05};

constexpr double kStirling[] = {0.08333333333333333,   -0.002777777777777778,
                                0.0007936507936507937, -0.0005952380952380953,
                                0.0008417508417508417, -0.0019175269175269176};

constexpr double kDigammaRoot = 1.4616321449683622;
constexpr double kDigammaN[] = {0.9676722454476212,    1.204498326430075,    0.5378360457327382,
                                0.10584618401804752,   0.008905175232167111, 0.0002457423193842438,
                                4.6358835743887255e-07};
constexpr double kDigammaD[] = {1.0,
                                1.7022927992025696,
                                1.067560678680108,
                                0.31252643484142645,
                                0.04399281485507783,
                                0.002693446899164847,
                                5.07487259536148e-05};
constexpr double kDigammaAsym[] = {
    0.08333333333333333,  -0.008333333333333333, 0.003968253968253968, -0.004166666666666666,
    0.007575757575757576, -0.0210927960927961,   0.08333333333333333,  -0.443259803921569};
constexpr double kDigammaAsymptotic = 20.0;
constexpr double kDigammaPoleDistance = 1e-12;
constexpr double kInt32Max = 2147483647.0;

constexpr double kTrigammaN[] = {0.16628453574995825,   0.0993741848240434,
                                 0.0223858766303939,    0.002253271559834363,
                                 8.552400851648394e-05, -1.3926211662443963e-15};
constexpr double kTrigammaD[] = {1.0,
                                 0.7635231680342955,
                                 0.23383445541222814,
                                 0.035912632976248214,
                                 0.002766415611841837,
                                 8.552400846207363e-05};
constexpr double kTrigammaAsym[] = {0.16666666666666666,  -0.03333333333333333,
                                    0.023809523809523808, -0.03333333333333333,
                                    0.07575757575757576,  -0.2531135531135531};
constexpr double kTrigammaPoleSine = 1e-12;
constexpr double kTrigammaHuge = 1e35;
constexpr double kTrigammaAsymptotic = 25.0;

template <std::size_t N>
double horner(const double (&c)[N], double x) {
    double r = c[N - 1];
    // The test reads i before the decrement, so the unsigned index reaches c[0] and the body never
    // sees a wrapped value.
    for (std::size_t i = N - 1; i-- > 0;) r = r * x + c[i];
    return r;
}

}  // namespace

// Sums six terms of 1/(12x) - 1/(360x^3) + ..., the amount by which ln gamma exceeds (x - 0.5) ln
// x - x + ln sqrt(2 pi). The series suits large x only; the calls here start at 15.
double stirling_correction(double x) {
    const double u = 1.0 / x;
    const double w = u * u;
    return u *
           (kStirling[0] +
            w * (kStirling[1] +
                 w * (kStirling[2] + w * (kStirling[3] + w * (kStirling[4] + w * kStirling[5])))));
}

double log_gamma(double x) {
    if (x <= kSmallestNormal) return kLogGammaInvalid;
    if (std::fabs(x - 1.0) < kNearInteger || std::fabs(x - 2.0) < kNearInteger) return 0.0;
    // The negated test sends NaN this way too, and it comes out as NaN. Infinity returns early
    // because the formula would subtract one infinity from another.
    if (!(x < kStirlingThreshold)) {
        if (std::isinf(x)) return x;
        return kLogSqrt2Pi - x + (x - 0.5) * std::log(x) + stirling_correction(x);
    }
    // Both loops keep gamma(x) = f * gamma(t) and end with t in [1, 2]. For x = 4.5, f becomes 3.5
    // * 2.5 * 1.5 = 13.125 and t = 1.5, so the result is ln 13.125 - 0.1208 = 2.4537.
    double f = 1.0;
    double t = x;
    while (t < 1.0) {
        f /= t;
        t += 1.0;
    }
    while (t > 2.0) {
        t -= 1.0;
        f *= t;
    }
    if (std::fabs(x - 0.5 - std::trunc(x)) < kNearInteger) return std::log(f) + kLogGammaOneAndHalf;
    double g;
    // ln gamma vanishes at t = 1 and t = 2; factoring out the distance c from the nearer zero
    // keeps the relative accuracy there.
    if (t < 1.5) {
        const double c = t - 1.0;
        g = c * horner(kN1, c) / horner(kD1, c);
    } else {
        const double c = t - 2.0;
        g = c * horner(kN2, c) / horner(kD2, c);
    }
    return std::log(f) + g;
}

double log_beta(double a, double b) {
    // Written as negated comparisons so that NaN is rejected as well.
    if (!(a > 0) || !(b > 0)) return kLogBetaInvalid;
    const double p = std::max(a, b);
    const double q = std::min(a, b);
    if (p < kStirlingThreshold) return log_gamma(p) + log_gamma(q) - log_gamma(p + q);
    // For large p, ln gamma(p) and ln gamma(p + q) are huge and nearly equal, so their Stirling
    // forms are subtracted on paper: the ln sqrt(2 pi) and p terms cancel, and ln(p / (p + q))
    // becomes log1p of -q / (p + q). Only q then needs log_gamma itself.
    double r = ((p - 0.5) + q) * log1p_accurate(-q / (p + q));
    r += q;
    r -= q * std::log(p);
    r += log_gamma(q);
    r += stirling_correction(p);
    r -= stirling_correction(p + q);
    return r;
}

int digamma(double x, double* out) {
    double s = 0.0;
    if (x < 0.5) {
        // floor(0.5 - x) + x is the signed distance to the nearest pole at 0, -1, -2, ...: x = -3
        // gives 3 - 3 = 0. The tolerance grows with |x|.
        if (-x > kInt32Max ||
            std::fabs(std::floor(0.5 - x) + x) < std::max(1.0, -x) * kDigammaPoleDistance) {
            *out = ordinary_missing();
            return 1;
        }
        // Reflection: digamma(x) = digamma(1 - x) - pi * cot(pi * x). The cotangent term needs the
        // old x, so it is taken before x is replaced by a value above 0.5.
        s = -kPi * std::cos(kPi * x) / std::sin(kPi * x);
        x = 1.0 - x;
    }
    if (std::isnan(x)) {
        *out = ordinary_missing();
        return 1;
    }
    if (x < kDigammaAsymptotic) {
        // Each step applies digamma(x + 1) = digamma(x) + 1/x until x is in [1, 2]. x = 3.5
        // collects 1/2.5 + 1/1.5 = 1.0667 and adds digamma(1.5) = 0.0365, giving 1.1032.
        while (x > 2.0) {
            x -= 1.0;
            s += 1.0 / x;
        }
        while (x < 1.0) {
            s -= 1.0 / x;
            x += 1.0;
        }
        // Measured from the positive root of digamma, so the approximation goes to zero exactly
        // where the function does.
        const double y = x - kDigammaRoot;
        *out = y * horner(kDigammaN, y) / horner(kDigammaD, y) + s;
        return 0;
    }
    const double w = 1.0 / (x * x);
    double series = kDigammaAsym[7];
    for (int i = 6; i >= 0; --i) series = kDigammaAsym[i] + w * series;
    *out = s - 0.5 / x + std::log(x) - w * series;
    return 0;
}

double trigamma(double x, int* pole) {
    double r = 0.0;
    double t = x;
    if (x < 0.5) {
        const double s = std::sin(kPi * x);
        if (std::fabs(s) < kTrigammaPoleSine) {
            *pole = 1;
            return kTrigammaPole;
        }
        // Reflection: trigamma(x) + trigamma(1 - x) = (pi / sin(pi * x))^2. That is why the last
        // line subtracts v from r when x was below 0.5.
        r = (kPi / s) * (kPi / s);
        t = 1.0 - x;
    }
    *pole = 0;
    double v;
    if (t > kTrigammaHuge) {
        // The next term, 1/(2t^2), is far below the rounding of 1/t at this size.
        v = 1.0 / t;
    } else if (t > kTrigammaAsymptotic) {
        const double c = 1.0 / t;
        const double d = c * c;
        double series = kTrigammaAsym[5];
        for (int i = 4; i >= 1; --i) series = kTrigammaAsym[i] + d * series;
        v = c * (1.0 + c * (0.5 + c * (kTrigammaAsym[0] + d * series)));
    } else {
        double s2 = 0.0;
        while (t < 6.0) {
            s2 += 1.0 / (t * t);
            t += 1.0;
        }
        while (t >= 6.0) {
            t -= 1.0;
            s2 -= 1.0 / (t * t);
        }
        const double y = t - 6.5;
        v = horner(kTrigammaN, y) / horner(kTrigammaD, y) + s2;
    }
    return x < 0.5 ? r - v : v;
}

int log_multivariate_gamma(double a, int p, double* out) {
    // The smallest argument passed to log_gamma below is a - (p - 1)/2, so it must be positive;
    // NaN fails the test too.
    if (p <= 0 || !(a - (p - 1) * 0.5 > 0)) {
        *out = ordinary_missing();
        return 1;
    }
    // For p = 2 and a = 1.5 this term is 0.5724; adding ln gamma(1.5) = -0.1208 and ln gamma(1) =
    // 0 gives 0.4516, which is ln(pi / 2).
    double sum = 0.25 * p * (p - 1.0) * std::log(kPi);
    for (int j = 1; j <= p; ++j) {
        const double term = log_gamma(a + (1 - j) * 0.5);
        // A positive argument can still be too small for log_gamma, and its sentinel must not
        // enter the sum.
        if (term == kLogGammaInvalid) {
            *out = ordinary_missing();
            return 1;
        }
        sum += term;
    }
    *out = sum;
    return 0;
}

int digamma_difference(double a, double b, double* out) {
    // Nearly equal arguments give exactly 0 instead of rounding noise, but a is still evaluated so
    // that a pole is reported as a failure.
    if (std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b))) {
        double ignored;
        if (digamma(a, &ignored) != 0) {
            *out = 0.0;
            return 1;
        }
        *out = 0.0;
        return 0;
    }
    double pa;
    double pb;
    // On failure the output is 0, not the missing value that digamma stores, so callers have to
    // look at the return code.
    if (digamma(a, &pa) != 0 || digamma(b, &pb) != 0) {
        *out = 0.0;
        return 1;
    }
    *out = pa - pb;
    return 0;
}

}  // namespace ovr::numeric
