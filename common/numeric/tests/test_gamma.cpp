#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/gamma.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/tests/numeric_test_support.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;
using testing::read_reference;

constexpr double kPi = 3.141592653589793;

// Reference values (tests/data/gamma_functions.csv) carry 15 significant digits;
// the rational approximations are good to a few ulps, so 1e-13 relative (absolute
// near the zeros of ln Γ and ψ).
TEST(GammaFamily, MatchesReferenceTable) {
    for (const auto& row : read_reference("gamma_functions.csv").rows) {
        const double x = row.at("x");
        EXPECT_TRUE(near_rel(log_gamma(x), row.at("lgamma"), 1e-13, 1e-14)) << "lgamma " << x;
        double psi = 0;
        EXPECT_EQ(digamma(x, &psi), 0);
        EXPECT_TRUE(near_rel(psi, row.at("digamma"), 1e-13, 1e-14)) << "digamma " << x;
        int pole = -1;
        EXPECT_TRUE(near_rel(trigamma(x, &pole), row.at("trigamma"), 1e-13)) << "trigamma " << x;
        EXPECT_EQ(pole, 0);
    }
}

TEST(GammaFamily, LogBetaMatchesReferenceTable) {
    for (const auto& row : read_reference("lbeta.csv").rows) {
        const double a = row.at("a");
        const double b = row.at("b");
        EXPECT_TRUE(near_rel(log_beta(a, b), row.at("lbeta"), 1e-13, 1e-14)) << a << ", " << b;
        EXPECT_EQ(log_beta(a, b), log_beta(b, a));
    }
}

TEST(LogGamma, SentinelsAndBranches) {
    EXPECT_EQ(log_gamma(1.0), 0.0);
    EXPECT_EQ(log_gamma(2.0), 0.0);
    for (double x : {0.0, -3.5, 1e-310, -1.0}) EXPECT_EQ(log_gamma(x), kLogGammaInvalid) << x;
    EXPECT_EQ(log_gamma(0.5), std::log(2.0) - 0.12078223763524522);
    EXPECT_EQ(log_gamma(2.5), std::log(1.5) - 0.12078223763524522);
    // Both sides of the switch to the Stirling form agree with the platform.
    EXPECT_TRUE(near_rel(log_gamma(14.999), std::lgamma(14.999), 1e-14));
    EXPECT_TRUE(near_rel(log_gamma(15.0), std::lgamma(15.0), 1e-14));
    EXPECT_TRUE(near_rel(stirling_correction(10.0),
                         std::lgamma(10.0) - (9.5 * std::log(10.0) - 10.0 + 0.9189385332046728),
                         1e-9));
    EXPECT_TRUE(std::isnan(log_gamma(NAN)));
    // Recurrence against the definition: ln Γ(x + 1) = ln Γ(x) + ln x.
    for (double x = 0.05; x < 30; x *= 1.37)
        EXPECT_TRUE(near_rel(log_gamma(x + 1), log_gamma(x) + std::log(x), 1e-13, 1e-14)) << x;
}

TEST(LogBeta, SentinelAndCorrectedForm) {
    for (double bad : {0.0, -1.0}) {
        EXPECT_EQ(log_beta(bad, 2.0), kLogBetaInvalid);
        EXPECT_EQ(log_beta(2.0, bad), kLogBetaInvalid);
    }
    EXPECT_TRUE(std::isnan(log_beta(NAN, 2.0)) || log_beta(NAN, 2.0) == kLogBetaInvalid);
    EXPECT_TRUE(near_rel(log_beta(2, 3), std::log(1.0 / 12.0), 1e-15));
    // Larger argument at 15 and above: the corrected form, checked against log-gammas.
    const double direct = std::lgamma(15.5) + std::lgamma(4.25) - std::lgamma(19.75);
    EXPECT_TRUE(near_rel(log_beta(15.5, 4.25), direct, 1e-13));
}

TEST(Digamma, PolesAndBranches) {
    for (double x : {0.0, -1.0, -2.0}) {
        double out = 0;
        EXPECT_EQ(digamma(x, &out), 1) << x;
        EXPECT_TRUE(is_ordinary_missing(out));
    }
    double out = 0;
    EXPECT_EQ(digamma(-2.5, &out), 0);
    // ψ(-2.5) = ψ(3.5) - π cot(-2.5π) = ψ(3.5) (cot of a half-integer multiple is 0).
    double psi35 = 0;
    digamma(3.5, &psi35);
    EXPECT_TRUE(near_rel(out, psi35, 1e-14, 1e-14));
    EXPECT_EQ(digamma(1.4616321449683622, &out), 0);
    EXPECT_NEAR(out, 0.0, 1e-16);
    // Either side of the asymptotic switch: ψ(x + 1) = ψ(x) + 1/x.
    double a = 0;
    double b = 0;
    digamma(19.999, &a);
    digamma(20.999, &b);
    EXPECT_TRUE(near_rel(b, a + 1 / 19.999, 1e-15));
}

TEST(Trigamma, PolesAndBranches) {
    int pole = 0;
    EXPECT_EQ(trigamma(0.0, &pole), kTrigammaPole);
    EXPECT_EQ(pole, 1);
    EXPECT_EQ(trigamma(-3.0, &pole), kTrigammaPole);
    EXPECT_EQ(pole, 1);
    const double t25 = trigamma(2.5, &pole);
    EXPECT_TRUE(near_rel(trigamma(-1.5, &pole), kPi * kPi - t25, 1e-14));
    EXPECT_EQ(pole, 0);
    EXPECT_EQ(trigamma(1e36, &pole), 1e-36);
    // ψ'(x) - ψ'(x + 1) = 1/x² across the switch at 25.
    EXPECT_TRUE(near_rel(trigamma(25.0, &pole) - trigamma(26.0, &pole), 1 / 625.0, 1e-11));
    EXPECT_TRUE(near_rel(trigamma(25.0001, &pole) - trigamma(26.0001, &pole),
                         1 / (25.0001 * 25.0001), 1e-11));
}

TEST(GammaFamily, MultivariateAndDifference) {
    double out = 0;
    // ln Γ_2(a) = ln π / 2 + ln Γ(a) + ln Γ(a - 1/2).
    EXPECT_EQ(log_multivariate_gamma(3.0, 2, &out), 0);
    EXPECT_TRUE(near_rel(out, 0.5 * std::log(kPi) + std::lgamma(3.0) + std::lgamma(2.5), 1e-14));
    EXPECT_EQ(log_multivariate_gamma(1.0, 3, &out), 1);
    EXPECT_TRUE(is_ordinary_missing(out));
    EXPECT_EQ(log_multivariate_gamma(3.0, 0, &out), 1);
    EXPECT_EQ(digamma_difference(3.0, 2.0, &out), 0);
    EXPECT_TRUE(near_rel(out, 0.5, 1e-14));
    EXPECT_EQ(digamma_difference(5.0, 5.0, &out), 0);
    EXPECT_EQ(out, 0.0);
    EXPECT_EQ(digamma_difference(-1.0, 2.0, &out), 1);
    EXPECT_EQ(out, 0.0);
}

}  // namespace
}  // namespace ovr::numeric
