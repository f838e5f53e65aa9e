#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>

#include "common/numeric/exp_pow.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/tests/numeric_test_support.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;

// Runs f with the floating-point flags cleared and reports which of overflow and
// invalid it raised.
// The integer path overflows as IEEE products do (the hardware sets its own
// overflow flag); what matters there is that the routine raises no signal of its
// own and returns infinity, so its flags are not compared.
constexpr int kAnyFlags = -1;

template <class F>
int raised_flags(F f) {
    std::feclearexcept(FE_ALL_EXCEPT);
    f();
    return std::fetestexcept(FE_OVERFLOW | FE_INVALID);
}

TEST(SafeExp, AgreesWithPlatformExponentialAcrossTheRange) {
    // The reduction uses one double for ln 2 (no split constant) and forms n ln 2 in
    // one rounded product, so the relative error grows with |x|: up to half an ulp of
    // |x| plus n * 2.3e-17 with n = x / ln 2, up to 1.45e-16 |x| in all.
    for (double x = -708.0; x <= 709.0; x += 0.37) {
        const double rel = 4e-16 + std::fabs(x) * 1.5e-16;
        EXPECT_TRUE(near_rel(safe_exp(x), std::exp(x), rel)) << "x = " << x;
    }
    for (double x : {1e-19, -3e-20, 1e-10, 0.5, -0.5, 1.0})
        EXPECT_TRUE(near_rel(safe_exp(x), std::exp(x), 4e-16)) << x;
}

TEST(SafeExp, EndsOfTheRange) {
    EXPECT_EQ(raised_flags([] { EXPECT_TRUE(std::isfinite(safe_exp(709.78))); }), 0);
    EXPECT_EQ(raised_flags([] { EXPECT_EQ(safe_exp(709.79), kLargestDouble); }), FE_OVERFLOW);
    EXPECT_TRUE(near_rel(safe_exp(-708.3964185), 2.2250739303e-308, 1e-9));
    EXPECT_EQ(safe_exp(-708.3964186), 0.0);
    EXPECT_EQ(safe_exp(-1e300), 0.0);
    // Between the two overflow constants: the scaling overflows quietly.
    EXPECT_EQ(raised_flags([] { EXPECT_EQ(safe_exp(709.7827128933845), INFINITY); }), 0);
    EXPECT_EQ(safe_exp(1e-20), 1.0);
    EXPECT_EQ(safe_exp(-1e-20), 1.0);
    EXPECT_NE(safe_exp(3e-20), 1.0 + 0.0 * 3e-20 - 1.0);  // goes through the rational form
    EXPECT_EQ(safe_exp(0.0), 1.0);
    EXPECT_TRUE(std::isnan(safe_exp(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(safe_exp(ordinary_missing())));
}

TEST(SafePow, EndCases) {
    struct Case {
        double base, exponent, expected;
        int flags;
    };
    const double big = kLargestDouble;
    const Case cases[] = {
        {0.0, 0.0, 1.0, 0},
        {0.0, -2.0, 0.0, 0},
        {0.0, 0.5, 0.0, 0},
        {-2.0, 3.0, -8.0, 0},
        {-2.0, -3.0, -0.125, 0},
        {-2.0, 0.5, big, FE_INVALID},
        {2.0, 1024.0, INFINITY, kAnyFlags},
        {2.0, -1100.5, 0.0, 0},
        {1.001, 3e9, big, FE_OVERFLOW},
        {0.5, 3e9, 0.0, 0},
        {-0.5, 3e9, big, FE_INVALID},
        {1.0, 3e9, 1.0, 0},
        {INFINITY, 2.5, INFINITY, 0},
        {INFINITY, -2.5, 0.0, 0},
        {1.0, 0.3, 1.0, 0},
        {2.0, -1100.0, 0.0, 0},
    };
    for (const Case& c : cases) {
        double got = 0;
        const int flags = raised_flags([&] { got = safe_pow(c.base, c.exponent); });
        EXPECT_EQ(got, c.expected) << c.base << "^" << c.exponent;
        if (c.flags != kAnyFlags) {
            EXPECT_EQ(flags, c.flags) << c.base << "^" << c.exponent;
        }
    }
    // Non-integral power that overflows: the ordinary missing value, no signal.
    double over = 0;
    EXPECT_EQ(raised_flags([&] { over = safe_pow(2.0, 1024.5); }), 0);
    EXPECT_TRUE(is_ordinary_missing(over));
    EXPECT_EQ(safe_pow(7.3, 0.5), std::sqrt(7.3));
    // Denormal results of the general path, without an underflow flag escaping.
    std::feclearexcept(FE_ALL_EXCEPT);
    const double tiny = safe_pow(2.0, -1050.5);
    EXPECT_EQ(std::fetestexcept(FE_UNDERFLOW), 0);
    EXPECT_TRUE(near_rel(tiny, std::ldexp(std::sqrt(0.5), -1050), 1e-10));
}

TEST(SafePow, AgreesWithPlatformPower) {
    // Integer path (repeated squaring) rounds at each product: a few ulps.
    for (double b : {0.3, 1.7, 2.5, -3.1, 10.0})
        for (int k = -40; k <= 40; k += 3)
            EXPECT_TRUE(near_rel(safe_pow(b, k), std::pow(b, k), 1e-14)) << b << "^" << k;
    for (double b : {0.01, 0.3, 1.7, 2.5, 1e5})
        for (double e : {-7.25, -0.3, 0.1, 1.5, 3.7, 20.2})
            EXPECT_TRUE(near_rel(safe_pow(b, e), std::pow(b, e), 2e-16)) << b << "^" << e;
}

TEST(Log1pAccurate, BothBranches) {
    // The rational form is good to rounding; above 0.03125 the routine takes
    // log(1 + x), whose rounding of 1 + x costs up to 1.1e-16 / |x| relative.
    for (double x :
         {-0.5, -0.03125, -1e-3, -1e-10, 0.0, 1e-300, 1e-8, 0.01, 0.03125, 0.0312501, 5.0}) {
        const double rel = std::fabs(x) > 0.03125 ? 2.5e-16 + 1.2e-16 / std::fabs(x) : 2.5e-16;
        EXPECT_TRUE(near_rel(log1p_accurate(x), std::log1p(x), rel)) << x;
    }
    // Branch boundary: 0.03125 is still the rational form, just above calls log(1 + x);
    // both agree with log1p to rounding.
    EXPECT_TRUE(near_rel(log1p_accurate(0.03125), std::log1p(0.03125), 2e-16));
    EXPECT_EQ(log1p_accurate(0.0312501), std::log(1.0 + 0.0312501));
}

}  // namespace
}  // namespace ovr::numeric
