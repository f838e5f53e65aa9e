/*
 * Works on doubles through their bit fields and through checked arithmetic that reports failure as
 * a status and a missing value. The power routine settles special bases and exponents first, then
 * uses a logarithm to rule out overflow and underflow before it computes. The other routines
 * scale, split or scan values and keep no state.
 */
#include "common/host/float_utils.h"

#include <bit>
#include <cfloat>
#include <cmath>

#include "common/host/abi/records_core.h"

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ull;
constexpr uint64_t kExponentMask = 0x7FF0000000000000ull;
constexpr int kMantissaBits = 52;
constexpr int64_t kExponentMax = 2047;

// Limits of the power routine: |y| beyond which any base other than 1 overflows or
// vanishes, the exponent range of exp, and the range where repeated squaring is exact
// enough (104 ln 2).
constexpr double kIntegralLimit = 2147483647.0;
constexpr double kHugeExponent = 1.3407807929943e154;
constexpr double kLogScale = 1.0000000000000007;
constexpr double kLogOverflow = 709.782712893384;
constexpr double kLogUnderflow = -708.3964185;
constexpr double kSquaringLimit = 72.0873067782343;

// The largest double squared: +infinity, with the processor's overflow flag raised.
double overflowed_infinity() {
    // The volatile read makes the multiplication happen at run time, so the overflow flag is
    // really raised.
    volatile double big = DBL_MAX;
    return big * big;
}

}  // namespace

double missing_value() { return std::bit_cast<double>(kMissingBits); }

double power_checked(double x, double y, int32_t* status) {
    const double a = std::fabs(x);
    bool integral = false;
    int32_t m = 0;
    // The range test comes before the conversion because converting an out-of-range double to
    // int32_t is undefined; a NaN y fails it too and stays non-integral.
    if (std::fabs(y) < kIntegralLimit) {
        m = static_cast<int32_t>(y);
        integral = static_cast<double>(m) == y;
    }
    const bool odd_negative = x < 0 && integral && (m & 1) != 0;

    if (y > 0) {
        if (x == 0) return *status = kPowerOk, 0.0;
        if (y == 1) return *status = kPowerOk, x;
    } else {
        // The zero base is tested before the zero exponent, so 0 to the power 0 reports
        // kPowerZeroBase and not 1.
        if (x == 0) return *status = kPowerZeroBase, missing_value();
        if (y == 0) return *status = kPowerOk, 1.0;
    }
    if (!integral) {
        if (x < 0) return *status = kPowerNegativeBase, missing_value();
        if (a == 1) return *status = kPowerOk, 1.0;
    } else if (a == 1) {
        return *status = kPowerOk, odd_negative ? -1.0 : 1.0;
    }
    if (std::fabs(y) >= kHugeExponent) {
        // Base 1 is already handled, so size and sign decide: 2 to the 1e200 and 0.5 to the -1e200
        // overflow, while 0.5 to the 1e200 vanishes.
        if ((a > 1) == (y > 0)) return *status = kPowerOverflow, missing_value();
        return *status = kPowerOk, 0.0;
    }
    // The scale pushes t slightly away from zero, so borderline cases fall on the overflow or zero
    // side: 2 to the 1024 gives about 709.7827 and is refused.
    const double t = kLogScale * y * std::log(a);
    if (t >= kLogOverflow) return *status = kPowerOverflow, missing_value();
    *status = kPowerOk;
    if (t <= kLogUnderflow) return 0.0;

    double result;
    if (integral && std::fabs(t) < kSquaringLimit) {
        uint32_t bits =
            m < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(m)) : static_cast<uint32_t>(m);
        double square = a;
        result = 1.0;
        // Each set bit of the exponent multiplies in the matching square. For 2 to the -3 the bits
        // are 11, the result goes 2, then 8, and the reciprocal gives 0.125.
        for (; bits != 0; bits >>= 1) {
            if (bits & 1) result *= square;
            square *= square;
        }
        if (y < 0) result = 1.0 / result;
    } else {
        result = std::pow(a, y);
    }
    return odd_negative ? -result : result;
}

double scale_by_power2(double x, int32_t n) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    if ((bits & ~kSignBit) == 0) return x;
    // The 64-bit sum cannot overflow for any n. For x = 1.0 and n = 3 the field goes from 1023 to
    // 1026, which is 8.0.
    const int64_t e = static_cast<int64_t>((bits & kExponentMask) >> kMantissaBits) + n;
    const uint64_t sign = bits & kSignBit;
    if (e < 0) return std::bit_cast<double>(sign);
    if (e >= kExponentMax) return std::copysign(overflowed_infinity(), x);
    return std::bit_cast<double>((bits & ~kExponentMask) |
                                 (static_cast<uint64_t>(e) << kMantissaBits));
}

double split_exponent(double x, int32_t* exponent) {
    if (x == 0) {
        *exponent = 0;
        return x;
    }
    int e = 0;
    // The mantissa lies below 1, so 8.0 splits into 0.5 and exponent 4.
    const double m = std::frexp(x, &e);
    *exponent = e;
    return m;
}

int32_t has_nan(const double* values, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        // A NaN is the one value unequal to itself; infinities pass this test.
        if (values[i] != values[i]) return 1;
    }
    return 0;
}

int32_t has_negative_nan(const double* values, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        if ((std::bit_cast<uint64_t>(values[i]) & kMissingTopMask) == kMissingTopMask) return 1;
    }
    return 0;
}
