/*
 * Evaluates the standard normal distribution and the error functions from one pair of kernels,
 * erf_small for arguments near zero and erfc_kernel for the rest, so that small tails keep their
 * relative precision. The distribution function and both error functions pick a kernel by size and
 * restore the sign by symmetry. normal_log_tails works in logs and takes far tails from the Mills
 * ratio's continued fraction. The quantile uses rational fits in the body and Newton steps on
 * those log tails when p is extremely small. No state is kept between calls.
 */
#include "common/numeric/normal.h"

#include <cmath>

#include "common/numeric/exp_pow.h"
#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kInvSqrtPi = 0.5641895835477563;
constexpr double kLogSqrt2Pi = 0.9189385332046728;

constexpr double kErfSmall = 0.46875;
constexpr double kErfTiny = 4.2e-16;
constexpr double kErfcMid = 4.0;
constexpr double kErfcZero = 1003.7843389117924;

// Cody's rational approximations, constant term first.
constexpr double kA[] = {3209.37758913846947, 377.485237685302021, 113.864154151050156,
                         3.16112374387056560, 0.185777706184603153};
constexpr double kB[] = {2844.23683343917062, 1282.61652607737228, 244.024637934444173,
                         23.6012909523441209, 1.0};
constexpr double kR[] = {1230.33935479799725, 2051.07837782607147,  1712.04761263407058,
                         881.952221241769090, 298.635138197400131,  66.1191906371416295,
                         8.88314979438837594, 0.564188496988670089, 2.15311535474403846e-8};
constexpr double kS[] = {1230.33935480374942, 3439.36767414372164, 4362.61909014324716,
                         3290.79923573345963, 1621.38957456669019, 537.181101862009858,
                         117.693950891312499, 15.7449261107098347, 1.0};
constexpr double kP[] = {0.000658749161529837803, 0.0160837851487422766, 0.125781726111229246,
                         0.360344899949804439,    0.305326634961232344,  0.0163153871373020978};
constexpr double kQ[] = {0.00233520497626869185, 0.0605183413124413191, 0.527905102951428412,
                         1.87295284992346047,    2.56852019228982242,   1.0};

// Shared with normal_log_tails, which therefore calls mills_ratio only in its continued-fraction
// range.
constexpr double kMillsDirectLimit = 5.0;
// Below this x, the factor Φ(-x) differs from 1 by less than 1e-22 and is left out.
constexpr double kMillsFlatTail = -10.0;
constexpr double kMillsTolerance = 5.551115123125785e-16;
constexpr int kMillsMaxConvergents = 100;

constexpr double kQuantileNewtonLimit = 1e-16;
constexpr int kQuantileNewtonSteps = 30;
constexpr double kQuantileNewtonTolerance = 1e-12;
// The value of sqrt(-2 ln q) at q = 0.5, which makes r zero at the median so that the quantile
// there is exactly 0.
constexpr double kSqrt2Ln2 = 1.1774100225154747;
constexpr double kQuantileTailSwitch = 0.01;

constexpr double kQN1[] = {1.4756646266356057,   3.827787912267809,     3.926527220876258,
                           2.0524292014826053,   0.5906175347671243,    0.09433047102597236,
                           0.007748014532123519, 0.00023850990628812184};
constexpr double kQD1[] = {1.0,
                           2.757985744718407,
                           3.0193046324086072,
                           1.6853868285749263,
                           0.5155497927835685,
                           0.08675117268832777,
                           0.007472090148248392,
                           0.00023846672191006805};
constexpr double kQN2[] = {1.3896718225467155e-05, 0.0009933095513250212, 0.021322238814693088,
                           0.1971184884114817,     0.9208235553699621,    2.302486886454419,
                           2.9349133839409465,     1.4756630668977935,    2.2366406817573622e-07};
constexpr double kQD2[] = {
    1.389640654034189e-05, 0.000977052221781334, 0.020255719894916695, 0.1775558927085442,
    0.7785719242838022,    1.8195065884540687,   2.152916059924272,    1.0};

// N comes from the array type, so a table and its degree cannot disagree. The loop tests i before
// decrementing it, which lets the unsigned index stop after c[0].
template <std::size_t N>
double horner(const double (&c)[N], double x) {
    double r = c[N - 1];
    for (std::size_t i = N - 1; i-- > 0;) r = r * x + c[i];
    return r;
}

// z A(v) / B(v), v = z^2 (0 for tiny z): erf on [0, 0.46875].
double erf_small(double z) {
    const double v = z <= kErfTiny ? 0.0 : z * z;
    return z * horner(kA, v) / horner(kB, v);
}

// erfc(z) for z >= 0.
double erfc_kernel(double z) {
    if (z > kErfcZero) return 0.0;
    if (z > kErfcMid) {
        // Reached for z above about 26.6, where e^(-z^2) would fall below the normal range.
        if (-z * z < kExpUnderflowLimit) return 0.0;
        // As z grows, w tends to 0 and the bracket to 1/sqrt(π), which leaves the leading term
        // e^(-z^2) / (z sqrt(π)).
        const double w = 1.0 / (z * z);
        return (kInvSqrtPi - w * horner(kP, w) / horner(kQ, w)) * safe_exp(-z * z) / z;
    }
    if (z > kErfSmall) return safe_exp(-z * z) * horner(kR, z) / horner(kS, z);
    return 1.0 - erf_small(z);
}

}  // namespace

double error_function(double x) {
    const double z = std::fabs(x);
    // Near zero erf is taken directly, because 1 - erfc would cancel nearly all of its digits.
    const double e = z <= kErfSmall ? erf_small(z) : 1.0 - erfc_kernel(z);
    return x < 0 ? -e : e;
}

double complementary_error_function(double x) {
    if (x < 0) return 2.0 - erfc_kernel(-x);
    return erfc_kernel(x);
}

double normal_cdf(double x) {
    const double y = kInvSqrt2 * x;
    if (x > 0) {
        const double e = y <= kErfSmall ? erf_small(y) : 1.0 - erfc_kernel(y);
        return (1.0 + e) * 0.5;
    }
    // A NaN fails x > 0 and lands here. It is returned untouched because missing values are told
    // apart by their bits.
    if (std::isnan(x)) return x;
    return erfc_kernel(-y) * 0.5;
}

int mills_ratio(double x, double* out) {
    if (x < kMillsDirectLimit) {
        double m = safe_exp(0.5 * x * x + kLogSqrt2Pi);
        if (x >= kMillsFlatTail) m *= normal_cdf(-x);
        *out = m;
        return 0;
    }
    // Convergents a/b of (1/x) / (1 + c/(1 + 2c/(1 + 3c/...))). For x = 5, c = 0.04: k = 1 gives
    // 0.2/1.04 = 0.19231 and k = 2 gives 0.216/1.12 = 0.19286.
    const double c = 1.0 / (x * x);
    double a_prev = 0.0;
    double a = 1.0 / x;
    double b_prev = 1.0;
    double b = 1.0;
    double m_prev = 1.0 / x;
    for (int k = 1; k <= kMillsMaxConvergents + 1; ++k) {
        const double a_next = a + k * c * a_prev;
        const double b_next = b + k * c * b_prev;
        a_prev = a;
        a = a_next;
        b_prev = b;
        b = b_next;
        const double m = a / b;
        // The extra last pass skips this test, so its convergent is stored with status 1.
        if (k <= kMillsMaxConvergents && std::fabs(m - m_prev) <= kMillsTolerance * m) {
            *out = m;
            return 0;
        }
        m_prev = m;
    }
    *out = m_prev;
    return 1;
}

int normal_log_tails(double x, double* log_lower, double* log_upper, double* log_density) {
    const double ld = -0.5 * x * x - kLogSqrt2Pi;
    *log_density = ld;
    const double ax = std::fabs(x);
    double t;
    if (ax >= kMillsDirectLimit) {
        double m;
        if (mills_ratio(ax, &m) != 0) return 1;
        // The tail is m times the density, added as logs. At x = 40 the density is about e^-800.9,
        // which underflows, while its log is an ordinary number.
        t = std::log(m) + ld;
    } else {
        t = std::log(0.5 * erfc_kernel(kInvSqrt2 * ax));
    }
    // t belongs to the tail that is at most one half, so 1 - e^t does not cancel.
    const double other = log1p_accurate(-safe_exp(t));
    if (x <= 0) {
        *log_lower = t;
        *log_upper = other;
    } else {
        *log_upper = t;
        *log_lower = other;
    }
    return 0;
}

double normal_quantile(double p) {
    // Written as a negation so that NaN is rejected too.
    if (!(p >= 0.0 && p <= 1.0)) return ordinary_missing();
    if (p == 0.0) return kNormalQuantileAtZero;
    if (p == 1.0) return kNormalQuantileAtOne;
    if (p < kQuantileNewtonLimit) {
        const double l = std::log(p);
        const double tol = std::fabs(l) * kQuantileNewtonTolerance;
        // Start from p ≈ e^(-z^2/2). For p = 1e-20 this gives z ≈ -9.60, a little beyond the root.
        double z = -std::sqrt(-2.0 * l);
        for (int step = 1; step <= kQuantileNewtonSteps; ++step) {
            double lower;
            double upper;
            double density;
            if (normal_log_tails(z, &lower, &upper, &density) != 0) return kNormalQuantileFailed;
            const double d = lower - l;
            // Newton on ln Φ(z) - ln p, whose slope is φ/Φ; dividing by it means multiplying by
            // e^(lower - density).
            z -= safe_exp(lower - density) * d;
            // d was measured before the step just taken, so the returned z is one correction
            // better than the test shows. The last step never counts as converged.
            if (std::fabs(d) < tol && step < kQuantileNewtonSteps) return z;
        }
        return kNormalQuantileFailed;
    }
    const double q = p > 0.5 ? 1.0 - p : p;
    const double s = std::sqrt(-2.0 * std::log(q));
    const double r = s - kSqrt2Ln2;
    double z;
    // At the switch q = 0.01, r is about 1.86; further out the fit runs in 1/r, which stays
    // bounded as q shrinks.
    if (q > kQuantileTailSwitch) {
        z = r * horner(kQN1, r) / horner(kQD1, r);
    } else {
        const double w = 1.0 / r;
        z = r * horner(kQN2, w) / horner(kQD2, w);
    }
    return p > 0.5 ? z : -z;
}

}  // namespace ovr::numeric
