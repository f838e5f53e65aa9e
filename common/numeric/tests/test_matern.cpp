#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/matern.h"
#include "common/numeric/matern_series.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/tests/numeric_test_support.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;
using testing::read_reference;

MaternEval request(double nu, double d, int order, bool requested_only = true) {
    MaternEval e{};
    e.nu = nu;
    e.distance = d;
    e.order = order;
    e.requested_only = requested_only ? 1 : 0;
    return e;
}

// The integrator stops when two successive halvings agree to √1e-13 relatively,
// after which the estimate is good to about 1e-13; values are compared at 1e-11.
// The d-derivatives are V ρ + J2 and R ρ + J5 with V ≈ 2ν/d and R ≈ (2ν/d)²: at the
// callers' floor d = 1e-7 the cancellation leaves absolute errors of about 1e-13 / d
// and 1e-13 / d², so there the test checks d ∂ρ/∂d and d² ∂²ρ/∂d², the quantities the
// chain rule through d = 2√ν distance / range actually uses.
TEST(Matern, ClosedFormsAtHalfIntegerSmoothness) {
    for (double d : {1e-7, 1e-3, 0.1, 0.7, 1.0, 2.5, 10.0, 40.0}) {
        const double e = std::exp(-d);
        MaternEval half = request(0.5, d, 2);
        ASSERT_EQ(matern_correlation(&half), 0) << d;
        MaternEval three_halves = request(1.5, d, 2);
        ASSERT_EQ(matern_correlation(&three_halves), 0) << d;
        EXPECT_TRUE(near_rel(half.value, e, 1e-11, 1e-300)) << d;
        EXPECT_TRUE(near_rel(three_halves.value, (1 + d) * e, 1e-11, 1e-300)) << d;
        EXPECT_EQ(three_halves.first, &three_halves.d_nu);
        EXPECT_EQ(three_halves.second, &three_halves.d_nu_nu);
        if (d < 1e-6) {
            EXPECT_NEAR(d * half.d_d, -d * e, 1e-14) << d;
            EXPECT_NEAR(d * d * half.d_d_d, d * d * e, 1e-14) << d;
            EXPECT_NEAR(d * three_halves.d_d, -d * d * e, 1e-14) << d;
            EXPECT_NEAR(d * d * three_halves.d_d_d, d * d * (d - 1) * e, 1e-14) << d;
            continue;
        }
        EXPECT_TRUE(near_rel(half.d_d, -e, 1e-9, 1e-300)) << d;
        EXPECT_TRUE(near_rel(half.d_d_d, e, 1e-8, 1e-300)) << d;
        EXPECT_TRUE(near_rel(three_halves.d_d, -d * e, 1e-8, 1e-300)) << d;
        EXPECT_TRUE(near_rel(three_halves.d_d_d, (d - 1) * e, 1e-7, 1e-14)) << d;
    }
}

// tests/data/matern_plain.csv holds ρ at d / a (a the range); bessel_k.csv gives K_ν,
// from which ρ = 2^(1-ν)/Γ(ν) x^ν K_ν(x).
TEST(Matern, MatchesReferenceTables) {
    for (const auto& row : read_reference("matern_plain.csv").rows) {
        const double x = row.at("d") / row.at("a");
        MaternEval e = request(row.at("nu"), std::max(x, 1e-7), 0);
        ASSERT_EQ(matern_correlation(&e), 0) << x;
        // Below the callers' floor of 1e-7 the table's point is not reachable; the
        // floor moves ρ by about the slope there (d^(2ν) for small ν).
        const double floor_shift = x < 1e-7 ? 2 * std::pow(1e-7, 2 * row.at("nu")) : 0.0;
        EXPECT_TRUE(near_rel(e.value, row.at("matern"), 1e-11, 1e-15 + floor_shift))
            << "x " << x << " nu " << row.at("nu");
    }
    for (const auto& row : read_reference("bessel_k.csv").rows) {
        const double x = row.at("x");
        const double nu = row.at("nu");
        MaternEval e = request(nu, x, 0);
        ASSERT_EQ(matern_correlation(&e), 0);
        const double rho =
            std::pow(2.0, 1 - nu) / std::tgamma(nu) * std::pow(x, nu) * row.at("besselK");
        EXPECT_TRUE(near_rel(e.value, rho, 1e-11)) << x << " " << nu;
    }
}

// Derivatives in ν and d against central differences of the value (step 1e-4:
// truncation about 1e-8 relative for these smooth functions).
TEST(Matern, DerivativesAgreeWithFiniteDifferences) {
    for (double nu : {0.3, 1.0, 2.7, 6.0}) {
        for (double d : {0.05, 0.8, 3.0}) {
            MaternEval e = request(nu, d, 2);
            ASSERT_EQ(matern_correlation(&e), 0);
            auto value = [](double n, double x) {
                MaternEval v = request(n, x, 0);
                EXPECT_EQ(matern_correlation(&v), 0);
                return v.value;
            };
            auto first = [](double n, double x, int which) {
                MaternEval v = request(n, x, 1);
                EXPECT_EQ(matern_correlation(&v), 0);
                return which == 0 ? v.d_nu : v.d_d;
            };
            const double h = 1e-4;
            const double dn = (value(nu + h, d) - value(nu - h, d)) / (2 * h);
            const double dd = (value(nu, d + h) - value(nu, d - h)) / (2 * h);
            EXPECT_TRUE(near_rel(e.d_nu, dn, 1e-6, 1e-9)) << nu << " " << d;
            EXPECT_TRUE(near_rel(e.d_d, dd, 1e-6, 1e-9)) << nu << " " << d;
            const double dnn = (first(nu + h, d, 0) - first(nu - h, d, 0)) / (2 * h);
            const double dnd = (first(nu, d + h, 0) - first(nu, d - h, 0)) / (2 * h);
            const double ddd = (first(nu, d + h, 1) - first(nu, d - h, 1)) / (2 * h);
            EXPECT_TRUE(near_rel(e.d_nu_nu, dnn, 1e-5, 1e-8)) << nu << " " << d;
            EXPECT_TRUE(near_rel(e.d_nu_d, dnd, 1e-5, 1e-8)) << nu << " " << d;
            EXPECT_TRUE(near_rel(e.d_d_d, ddd, 1e-5, 1e-8)) << nu << " " << d;
        }
    }
}

TEST(Matern, ComponentsFollowTheRequest) {
    // Requested-only clear with order 0: all six components are integrated and filled.
    MaternEval all = request(1.5, 0.8, 0, false);
    ASSERT_EQ(matern_correlation(&all), 0);
    EXPECT_TRUE(near_rel(all.d_d, -0.8 * std::exp(-0.8), 1e-9));
    EXPECT_NE(all.second, nullptr);
    MaternEval only = request(1.5, 0.8, 0, true);
    ASSERT_EQ(matern_correlation(&only), 0);
    EXPECT_EQ(only.first, nullptr);
    EXPECT_EQ(only.second, nullptr);
    EXPECT_TRUE(near_rel(only.value, all.value, 1e-13));
    MaternEval one = request(1.5, 0.8, 1, true);
    ASSERT_EQ(matern_correlation(&one), 0);
    EXPECT_EQ(one.first, &one.d_nu);
    EXPECT_EQ(one.second, nullptr);
}

TEST(Matern, EdgeCases) {
    MaternEval bad = request(1.5, 0.8, 3);
    EXPECT_EQ(matern_correlation(&bad), 1);
    EXPECT_EQ(bad.value, 0.0);  // nothing computed
    MaternEval huge = request(2e8, 0.8, 0);
    EXPECT_EQ(matern_correlation(&huge), 1);
    EXPECT_EQ(huge.integer_nu, 0);
    MaternEval tiny = request(1e-9, 0.8, 0);
    EXPECT_EQ(matern_correlation(&tiny), 1);
    MaternEval missing = request(1.5, ordinary_missing(), 0);
    EXPECT_NE(matern_correlation(&missing), 0);
    EXPECT_TRUE(is_special_missing(missing.value));
    // Negligible: ν/d below 1e-5 and the log prefactor below the underflow limit.
    MaternEval far = request(0.5, 1e6, 2);
    ASSERT_EQ(matern_correlation(&far), 0);
    EXPECT_EQ(far.value, 0.0);
    EXPECT_EQ(far.d_nu, 0.0);
    EXPECT_EQ(far.d_d_d, 0.0);
    // ν and d restored; a whole ν is flagged.
    MaternEval whole = request(3.0, 0.4, 2);
    ASSERT_EQ(matern_correlation(&whole), 0);
    EXPECT_EQ(whole.nu, 3.0);
    EXPECT_EQ(whole.distance, 0.4);
    EXPECT_EQ(whole.integer_nu, 1);
}

// d below 1e-7 with ν > 2: the series. Its d^(2ν) term is Γ(1-ν)/Γ(1+ν) (d/2)^(2ν),
// that is (π/ν)/sin(πν) (d/2)^(2ν) / Γ(ν)²; the value must meet the integration at
// the callers' floor d = 1e-7 just above.
TEST(Matern, SeriesBranch) {
    for (double nu : {2.3, 3.0, 4.5}) {
        const double d = 0.99e-7;
        MaternEval series = request(nu, d, 2);
        ASSERT_EQ(matern_correlation(&series), 0);
        MaternEval integral = request(nu, 1e-7, 0);
        ASSERT_EQ(matern_correlation(&integral), 0);
        EXPECT_TRUE(near_rel(series.value, integral.value, 1e-12)) << nu;
        // ∂ρ/∂d ≈ d / (2(1 - ν)) and ∂²ρ/∂d² ≈ 1 / (2(1 - ν)) for ν > 2 and tiny d
        // (ν = 3 is nudged by 1e-12 away from the pole of the series).
        EXPECT_TRUE(near_rel(series.d_d, d / (2 * (1 - nu)), 1e-9)) << nu;
        EXPECT_TRUE(near_rel(series.d_d_d, 1.0 / (2 * (1 - nu)), 1e-9)) << nu;
        // ∂ρ/∂ν ≈ d² / (4 (1 - ν)²); the d^(2ν) term is far below it.
        EXPECT_TRUE(near_rel(series.d_nu, d * d / (4 * (1 - nu) * (1 - nu)), 1e-9)) << nu;
    }
}

// In its branch the d^(2ν) term is invisible next to 1, so its coefficient is checked
// on the same expression at a larger distance, against the standard series of K_ν
// truncated at the same order: minus Γ(1-ν)/Γ(1+ν) (d/2)^(2ν) (1 + d²/(4(1+ν)) + ...).
TEST(Matern, SeriesPowerTermCoefficient) {
    const double nu = 2.3;
    for (double d : {0.2, 0.5}) {
        MaternEval s = request(nu, d, 1);
        matern_series(&s);
        const double smooth =
            1 + d * d / (4 * (1 - nu)) + std::pow(d, 4) / (32 * (1 - nu) * (2 - nu));
        const double tail =
            1 + d * d / (4 * (1 + nu)) + std::pow(d, 4) / (32 * (1 + nu) * (2 + nu));
        const double power =
            std::tgamma(1 - nu) / std::tgamma(1 + nu) * std::pow(d / 2, 2 * nu) * tail;
        EXPECT_TRUE(near_rel(s.value, smooth - power, 1e-14)) << d;
        // The expression agrees with the integral up to its truncation (terms in d⁶).
        MaternEval integral = request(nu, d, 0);
        ASSERT_EQ(matern_correlation(&integral), 0);
        EXPECT_NEAR(s.value, integral.value, std::pow(d, 6) / 100) << d;
    }
}

}  // namespace
}  // namespace ovr::numeric
