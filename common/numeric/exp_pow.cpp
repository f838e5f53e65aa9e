/*
 * Computes e^x, base^exponent and ln(1 + x), replacing results beyond the range by fixed values. A
 * power is routed by its exponent: integers of 32-bit size go to repeated squaring, other
 * exponents in that range to a log2 estimate followed by the platform's pow, and larger ones
 * through log and safe_exp. Overflow shows differently on each route: infinity, the missing value,
 * or the largest double together with FE_OVERFLOW. No state is kept apart from the floating-point
 * exception flags.
 */
#include "common/numeric/exp_pow.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/numeric/numeric_status.h"

namespace ovr::numeric {

namespace {

constexpr double kInvLn2 = 1.4426950408889634;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kP1 = 1.6520330026827912e-05;
constexpr double kP2 = 0.006943600015117929;
constexpr double kP3 = 0.25;
constexpr double kQ1 = 0.0004958628849054413;
constexpr double kQ2 = 0.05555386669690012;
constexpr double kQ3 = 0.5;

constexpr int kMaxBinaryExponent = 1023;
constexpr double kInt32Max = 2147483647.0;
// log2 of the result beyond which the general power path overflows or gives 0.
constexpr double kPowLog2Overflow = 1024.0;
constexpr double kPowLog2Underflow = -1075.0;
constexpr double kPowLog2Denormal = -1022.0;

constexpr double kLog1pDirectLimit = 0.03125;
constexpr double kLog1pC1 = -0.0023812878804825234;
constexpr double kLog1pC2 = 0.08333333333333427;
constexpr double kLog1pD1 = -0.178575454351365;

double integer_power(double base, std::int32_t k) {
    // safe_pow admits no exponent below -2147483647, so negating k cannot overflow.
    if (k < 0) {
        base = 1.0 / base;
        k = -k;
    }
    double result = 1.0;
    // Each pass handles one bit of k: for k = 5 the result takes base, skips base^2 and takes
    // base^4. Leaving before the last squaring avoids overflowing on a square that nothing uses.
    for (;;) {
        if (k & 1) result *= base;
        k >>= 1;
        if (k == 0) break;
        base *= base;
    }
    return result;
}

// Positive finite base, non-integral exponent within the 32-bit range.
double general_power(double base, double exponent) {
    if (std::isinf(base)) return exponent > 0 ? base : 0.0;
    if (exponent == 0.5) return std::sqrt(base);
    const double lg = exponent * std::log2(base);
    if (lg >= kPowLog2Overflow) return ordinary_missing();
    if (lg <= kPowLog2Underflow) return 0.0;
    if (lg > kPowLog2Denormal) {
        const double r = std::pow(base, exponent);
        // The log2 estimate is rounded, so a power just under the limit can still come out
        // infinite.
        return std::isinf(r) ? ordinary_missing() : r;
    }
    // Denormal range: the result is the platform's, but no underflow flag may escape.
    std::fexcept_t saved;
    std::fegetexceptflag(&saved, FE_ALL_EXCEPT);
    const double r = std::pow(base, exponent);
    std::fesetexceptflag(&saved, FE_ALL_EXCEPT);
    return r;
}

}  // namespace

void raise_overflow_signal() { std::feraiseexcept(FE_OVERFLOW); }

void raise_domain_signal() { std::feraiseexcept(FE_INVALID); }

double safe_exp(double x) {
    if (x > kSafeExpOverflow) {
        raise_overflow_signal();
        return kLargestDouble;
    }
    if (x < kExpUnderflowLimit) return 0.0;
    // NaN fails both comparisons above and has to leave before the cast to int, which is undefined
    // for it.
    if (std::isnan(x)) return x;
    if (std::fabs(x) < kSafeExpUnityLimit) return 1.0;
    // Rounding to the nearest multiple of ln 2 keeps r within about 0.35 of zero: x = 1 gives n =
    // 1 and r = 0.307.
    int n = static_cast<int>(std::fabs(x) * kInvLn2 + 0.5);
    if (x < 0) n = -n;
    const double r = n * (-kLn2) + x;
    const double z = r * r;
    const double p = r * ((kP1 * z + kP2) * z + kP3);
    const double q = (kQ1 * z + kQ2) * z + kQ3;
    // m is e^r / 2, hence the n + 1 in the scaling: for x = 1, 0.6796 times 2^2 gives 2.718.
    const double m = 0.5 + p / (q - p);
    if (n + 1 <= kMaxBinaryExponent) return std::ldexp(m, n + 1);
    // Just below the overflow limit the scaling may leave the range: that gives
    // +infinity quietly (only the limit test above signals).
    const double head = std::ldexp(m, n + 1 - kMaxBinaryExponent);
    if (head >= 2.0) return std::numeric_limits<double>::infinity();
    return std::ldexp(head, kMaxBinaryExponent);
}

double safe_pow(double base, double exponent) {
    // Tested first, so a zero base gives 0 even for a negative or NaN exponent.
    if (base == 0.0) return exponent == 0.0 ? 1.0 : 0.0;
    if (std::isnan(exponent)) return exponent;
    if (exponent < -kInt32Max || exponent > kInt32Max) {
        if (base < 0) {
            raise_domain_signal();
            return kLargestDouble;
        }
        const double t = std::log(base) * exponent;
        if (t > kLogLargestDouble) {
            raise_overflow_signal();
            return kLargestDouble;
        }
        if (t < kExpUnderflowLimit) return 0.0;
        return safe_exp(t);
    }
    const auto k = static_cast<std::int32_t>(exponent);
    if (exponent == static_cast<double>(k)) return integer_power(base, k);
    if (base < 0) {
        raise_domain_signal();
        return kLargestDouble;
    }
    if (std::isnan(base)) return base;
    return general_power(base, exponent);
}

double log1p_accurate(double x) {
    if (std::fabs(x) > kLog1pDirectLimit) return std::log(1.0 + x);
    // With this s, ln(1 + x) = s + s^3/12 + ..., which never forms the rounded sum 1 + x.
    const double s = x / (0.5 * x + 1.0);
    const double w = s * s;
    return s + s * w * (w * kLog1pC1 + kLog1pC2) / (1.0 + w * kLog1pD1);
}

}  // namespace ovr::numeric
