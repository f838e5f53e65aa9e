#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/tests/numeric_test_support.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;
using testing::read_reference;

// tests/data/normal_cdf.csv. The kernel takes e^(-z²) without splitting z², so its
// relative error grows like z² ulps in the lower tail (about 2e-14 at x = -20); the
// tolerance follows that, on top of the table's 15 digits. The table's x itself is
// printed to 15 digits, which moves Φ by up to φ(x) |x| 5e-15 (the absolute term).
TEST(NormalCdf, MatchesReferenceTable) {
    for (const auto& row : read_reference("normal_cdf.csv").rows) {
        const double x = row.at("x");
        const double rel = 2e-15 + 0.5 * x * x * 4e-16;
        const double input = row.at("dnorm") * std::fabs(x) * 5e-15;
        EXPECT_TRUE(near_rel(normal_cdf(x), row.at("pnorm"), rel, 1e-16 + input)) << x;
        // Both tails relative even where they are tiny (the upper one by symmetry).
        EXPECT_TRUE(near_rel(normal_cdf(x), row.at("pnorm"), rel, input)) << x;
        EXPECT_TRUE(near_rel(normal_cdf(-x), row.at("pnorm_upper"), rel, input)) << x;
        double lower = 0, upper = 0, density = 0;
        ASSERT_EQ(normal_log_tails(x, &lower, &upper, &density), 0) << x;
        EXPECT_TRUE(near_rel(std::exp(density), row.at("dnorm"), 1e-13 + std::fabs(x) * 1e-15))
            << x;
        EXPECT_TRUE(near_rel(lower, row.at("logpnorm"), 1e-13, 1e-300)) << x;
    }
}

TEST(NormalCdf, EdgeValues) {
    EXPECT_EQ(normal_cdf(0.0), 0.5);
    EXPECT_EQ(normal_cdf(-38.0), 0.0);
    EXPECT_EQ(normal_cdf(9.0), 1.0);
    EXPECT_TRUE(near_rel(normal_cdf(-1e-20), 0.5, 1e-16));
    EXPECT_EQ(normal_cdf(-INFINITY), 0.0);
    EXPECT_EQ(normal_cdf(INFINITY), 1.0);
    EXPECT_TRUE(std::isnan(normal_cdf(ordinary_missing())));
}

TEST(ErrorFunction, AgreesWithPlatform) {
    for (double x = -6.0; x <= 6.0; x += 0.173) {
        EXPECT_TRUE(near_rel(error_function(x), std::erf(x), 1e-15, 1e-16)) << x;
        EXPECT_TRUE(near_rel(complementary_error_function(x), std::erfc(x), 1e-15 + x * x * 3e-16))
            << x;
    }
    EXPECT_EQ(complementary_error_function(1004.0), 0.0);
    EXPECT_EQ(complementary_error_function(27.0), 0.0);  // -z² below the underflow limit
}

TEST(NormalQuantile, MatchesReferenceTable) {
    for (const auto& row : read_reference("normal_quantile.csv").rows) {
        const double p = row.at("p");
        EXPECT_TRUE(near_rel(normal_quantile(p), row.at("qnorm"), 1e-14, 1e-15)) << p;
    }
}

TEST(NormalQuantile, RoundTripThroughCdf) {
    for (double p = 1e-15; p < 0.999; p *= 1.7)
        EXPECT_TRUE(near_rel(normal_cdf(normal_quantile(p)), p, 1e-13)) << p;
    // Extreme tail through the Newton iteration on ln Φ.
    for (double p : {1e-17, 1e-40, 1e-200, 1e-310}) {
        const double z = normal_quantile(p);
        double lower = 0, upper = 0, density = 0;
        ASSERT_EQ(normal_log_tails(z, &lower, &upper, &density), 0);
        EXPECT_TRUE(near_rel(lower, std::log(p), 1e-12)) << p;
    }
}

TEST(NormalQuantile, EdgeValuesAndDomain) {
    EXPECT_EQ(normal_quantile(0.5), 0.0);
    EXPECT_TRUE(near_rel(normal_quantile(0.975), 1.959963984540054, 1e-15));
    EXPECT_EQ(normal_quantile(0.0), kNormalQuantileAtZero);
    EXPECT_EQ(normal_quantile(1.0), kNormalQuantileAtOne);
    // Outside [0, 1] or missing: the missing value, never a plausible quantile.
    for (double p : {-0.1, 1.5, double(NAN), ordinary_missing(), -double(INFINITY)})
        EXPECT_TRUE(is_ordinary_missing(normal_quantile(p))) << p;
}

TEST(MillsRatio, BothForms) {
    double m = 0;
    // Direct form below 5 and the continued fraction from 5: both equal Q(x)/φ(x).
    // The reference itself divides two platform values whose exponentials carry
    // about x²/2 ulps of error, hence the x-dependent tolerance.
    for (double x : {-3.0, 0.0, 2.0, 4.999, 5.0, 8.0, 30.0}) {
        ASSERT_EQ(mills_ratio(x, &m), 0) << x;
        const double expected = 0.5 * std::erfc(x / std::sqrt(2.0)) /
                                (std::exp(-0.5 * x * x) / std::sqrt(2 * 3.141592653589793));
        EXPECT_TRUE(near_rel(m, expected, 1e-14 + x * x * 2.2e-16)) << x;
    }
    ASSERT_EQ(mills_ratio(-11.0, &m), 0);
    EXPECT_TRUE(near_rel(m, std::exp(0.5 * 121 + 0.9189385332046728), 1e-13));
}

TEST(NormalLogTails, Values) {
    double lower = 0, upper = 0, density = 0;
    ASSERT_EQ(normal_log_tails(0.0, &lower, &upper, &density), 0);
    EXPECT_TRUE(near_rel(lower, std::log(0.5), 1e-15));
    EXPECT_TRUE(near_rel(upper, std::log(0.5), 1e-15));
    ASSERT_EQ(normal_log_tails(6.0, &lower, &upper, &density), 0);
    EXPECT_TRUE(near_rel(upper, std::log(0.5 * std::erfc(6.0 / std::sqrt(2.0))), 1e-13));
    EXPECT_NEAR(upper, -20.74, 0.01);
}

}  // namespace
}  // namespace ovr::numeric
