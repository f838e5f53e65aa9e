// Floating-point utilities on the bits of doubles. Reference values are exact
// powers of two and closed forms.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <limits>

#include "common/host/abi/records_core.h"
#include "common/host/float_utils.h"

namespace {

// The tests check helpers that read or change the bits of doubles: a power function that reports a
// status, scaling by a power of two, splitting off the exponent, and scans for NaN and missing
// values. Results that can be exact are compared with ==, and the irrational powers with a
// tolerance. A missing value is itself a NaN and compares unequal even to itself, so this helper
// compares the 64-bit pattern instead.
bool is_missing(double v) { return std::bit_cast<uint64_t>(v) == kMissingBits; }

// As the rows show, status 1 is an overflow, 2 a negative base whose exponent is fractional or too
// large, and 3 a zero base whose exponent is 0, negative or NaN. Underflow is no error: 10^-400
// gives 0.0 with status 0.
TEST(PowerChecked, StatusesAndExactValues) {
    struct Case {
        double x;
        double y;
        int32_t status;
        double want;  // ignored when the status is not 0
    } cases[] = {
        {0, 2, 0, 0.0},
        {0, 0, 3, 0},
        {0, -1, 3, 0},
        {0, std::nan(""), 3, 0},
        {-8, 1.0 / 3.0, 2, 0},
        {-2, 3, 0, -8.0},
        {-2, -3, 0, -0.125},
        {-2, 2, 0, 4.0},
        {-1, 2147483647.5, 2, 0},
        {-1, 1e300, 2, 0},
        {1, 1e300, 0, 1.0},
        {-1, 3, 0, -1.0},
        {-1, 4, 0, 1.0},
        {10, 400, 1, 0},
        {10, -400, 0, 0.0},
        {0.5, 1e200, 0, 0.0},
        {2, 1e200, 1, 0},
        {2, 10, 0, 1024.0},
        {2, -10, 0, 1.0 / 1024.0},
        {3, 1, 0, 3.0},
        {5, 0, 0, 1.0},
        {2, 1023, 0, std::ldexp(1.0, 1023)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " ^ " << c.y);
        // No row expects -1, so a call that leaves the status unwritten fails the comparison.
        int32_t status = -1;
        const double r = power_checked(c.x, c.y, &status);
        EXPECT_EQ(status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r, c.want);
        } else {
            EXPECT_TRUE(is_missing(r));
        }
    }
}

TEST(PowerChecked, NonIntegralPowersMatchTheClosedForm) {
    int32_t status = -1;
    // 2^0.5 = sqrt(2); 10^2.5 = 100 sqrt(10); relative tolerance of a few ulps.
    EXPECT_NEAR(power_checked(2, 0.5, &status), std::sqrt(2.0), 4e-16);
    EXPECT_EQ(status, 0);
    // Dividing by the closed form makes the tolerance relative. Near 316 neighbouring doubles lie
    // about 5.7e-14 apart, so an absolute 4e-16 would demand equality.
    EXPECT_NEAR(power_checked(10, 2.5, &status) / (100 * std::sqrt(10.0)), 1.0, 4e-16);
}

TEST(ScaleByPower2, ExponentArithmeticKeepsTheSign) {
    EXPECT_EQ(scale_by_power2(1.5, 3), 12.0);
    EXPECT_EQ(scale_by_power2(-1.5, -3), -0.1875);
    EXPECT_EQ(scale_by_power2(1.0, -2000), 0.0);
    // 0.0 == -0.0 holds, so the sign of an underflowed zero needs its own check.
    EXPECT_FALSE(std::signbit(scale_by_power2(1.0, -2000)));
    EXPECT_TRUE(std::signbit(scale_by_power2(-1.0, -2000)));
    EXPECT_EQ(scale_by_power2(0.0, 5000), 0.0);
    EXPECT_EQ(std::bit_cast<uint64_t>(scale_by_power2(0.0, -7)), 0u);
    // An exponent field of 0: the subnormal bit pattern, not renormalised.
    EXPECT_EQ(std::bit_cast<uint64_t>(scale_by_power2(1.5, -1023)), 0x0008000000000000ull);
    // Adding this exponent to the field of 1.0, which is 1023, gives a sum beyond int32_t; the
    // result must still be infinity.
    EXPECT_EQ(scale_by_power2(1.0, std::numeric_limits<int32_t>::max()),
              std::numeric_limits<double>::infinity());

    // Exception flags are sticky, so they are cleared first; otherwise an earlier overflow could
    // satisfy the check below.
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(scale_by_power2(1.0, 2000), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
    // The sign survives an overflow: -1 * 2^2000 is minus infinity.
    EXPECT_EQ(scale_by_power2(-1.0, 2000), -std::numeric_limits<double>::infinity());
}

TEST(SplitExponent, MantissaAndExponent) {
    int32_t e = -99;
    // The mantissa's magnitude lies in [0.5, 1): 12 = 0.75 * 2^4. Zero gives mantissa 0 and
    // exponent 0.
    EXPECT_EQ(split_exponent(12.0, &e), 0.75);
    EXPECT_EQ(e, 4);
    EXPECT_EQ(split_exponent(-0.5, &e), -0.5);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(split_exponent(0.0, &e), 0.0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(split_exponent(-3.0, &e), -0.75);
    EXPECT_EQ(e, 2);
}

TEST(MissingScans, NanAndSpecialMissingValues) {
    const double missing = std::bit_cast<double>(kMissingBits);
    const double default_nan = std::numeric_limits<double>::quiet_NaN();  // top bits 0x7FF8
    const double negative_default_nan = -default_nan;                     // top bits 0xFFF8
    const double a[] = {1.0, missing, 3.0};
    const double b[] = {1.0, negative_default_nan};
    const double c[] = {1.0, 2.0, std::numeric_limits<double>::infinity()};
    EXPECT_EQ(has_nan(a, 3), 1);
    EXPECT_EQ(has_nan(a, 1), 0);
    // Infinity shares the all-ones exponent field with NaN but has a zero fraction, so it must not
    // count.
    EXPECT_EQ(has_nan(c, 3), 0);
    EXPECT_EQ(has_negative_nan(a, 3), 1);
    // A set sign bit alone is not enough: the negated default NaN is rejected here, though has_nan
    // accepts it.
    EXPECT_EQ(has_negative_nan(b, 2), 0);
    EXPECT_EQ(has_nan(b, 2), 1);
    const double z = std::bit_cast<double>(missing_letter_bits('Z'));
    EXPECT_EQ(has_negative_nan(&z, 1), 1);
    EXPECT_TRUE(is_missing(missing_value()));
}

}  // namespace
