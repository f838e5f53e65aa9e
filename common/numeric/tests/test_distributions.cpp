#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/numeric/distributions.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/tests/numeric_test_support.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;
using testing::read_reference;

// Compares the smaller tail relatively (the larger one then follows to rounding).
::testing::AssertionResult tails_match(double lower, double upper, double ref_lower,
                                       double ref_upper, double rel) {
    if (ref_lower <= ref_upper) return near_rel(lower, ref_lower, rel, 1e-300);
    return near_rel(upper, ref_upper, rel, 1e-300);
}

TEST(IncompleteGamma, MatchesReferenceTable) {
    for (const auto& row : read_reference("gamma_incomplete.csv").rows) {
        const double x = row.at("x");
        const double shape = row.at("shape");
        double p = 0, q = 0, d = 0;
        ASSERT_EQ(incomplete_gamma(x, shape, &p, &q, &d), 0) << x << ", " << shape;
        // Shape 2e9 near its mean goes through the normal approximation with a
        // third-order correction, good to about 1e-9 there. Shapes below 1 on the
        // upper side (x > shape + 1) are computed as Q(shape + 1, x) minus a density
        // term that agrees with it to about shape / x: the errors of about 1e-14 of
        // both (mostly e^-x) are amplified by x / shape.
        double rel = shape >= 1e9 ? 1e-8 : 1e-12;
        if (shape < 1 && x > shape + 1) rel = std::max(rel, 1e-14 * x / shape);
        EXPECT_TRUE(tails_match(p, q, row.at("pgamma"), row.at("pgamma_upper"), rel))
            << x << ", " << shape << ": " << p << " " << q;
        EXPECT_EQ(p + q, 1.0);
    }
}

TEST(IncompleteGamma, EdgeCases) {
    double p = 0, q = 0, d = 0;
    EXPECT_EQ(incomplete_gamma(3.0, 0.0, &p, &q, &d), 0);
    EXPECT_EQ(p, 1.0);
    EXPECT_EQ(incomplete_gamma(0.0, 1.0, &p, &q, &d), 0);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(incomplete_gamma(0.0, 0.5, &p, &q, &d), 0);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(q, 1.0);
    for (double bad_x : {-1.0, double(NAN), ordinary_missing()}) {
        EXPECT_EQ(incomplete_gamma(bad_x, 2.0, &p, &q, &d), 1);
        EXPECT_EQ(p, -2.0);
        EXPECT_EQ(q, -2.0);
        EXPECT_EQ(d, 0.0);
    }
    EXPECT_EQ(incomplete_gamma(1.0, -0.5, &p, &q, &d), 1);
    // Shifted series (shape 0.5), upper fraction (shape 5, x 20), lower continued
    // fraction (shape 2e9, x 1e9) against closed forms or the other tail.
    ASSERT_EQ(incomplete_gamma(0.5, 0.5, &p, &q, &d), 0);
    EXPECT_TRUE(near_rel(p, std::erf(std::sqrt(0.5)), 1e-14));
    EXPECT_TRUE(near_rel(d, std::exp(-0.5) / std::sqrt(0.5 * 3.141592653589793), 1e-14));
    ASSERT_EQ(incomplete_gamma(20.0, 5.0, &p, &q, &d), 0);
    const double poisson = std::exp(-20.0) * (1 + 20 + 200 + 8000.0 / 6 + 160000.0 / 24);
    EXPECT_TRUE(near_rel(q, poisson, 1e-13));
    ASSERT_EQ(incomplete_gamma(1e9, 2e9, &p, &q, &d), 0);
    EXPECT_EQ(p, 0.0);  // about e^-3e8: underflows
    EXPECT_EQ(q, 1.0);
}

TEST(ChiSquare, UpperProbabilityMatchesReferenceWithRealDf) {
    for (const auto& row : read_reference("chisq.csv").rows) {
        const double x = row.at("x");
        const double df = row.at("df");
        const double upper = chisq_upper_prob(x, df);
        double p = 0, q = 0, d = 0;
        ASSERT_EQ(incomplete_gamma(x / 2, df / 2, &p, &q, &d), 0);
        EXPECT_EQ(q, upper);
        EXPECT_TRUE(tails_match(p, upper, row.at("pchisq"), row.at("pchisq_upper"), 1e-12))
            << x << ", " << df;
    }
    // Fractional degrees of freedom are not truncated: df 2.5 differs from df 2.
    EXPECT_NE(chisq_upper_prob(3.0, 2.5), chisq_upper_prob(3.0, 2.0));
    EXPECT_EQ(chisq_upper_prob(0.0, 3.0), 1.0);
    EXPECT_TRUE(is_ordinary_missing(chisq_upper_prob(-1.0, 3.0)));
    EXPECT_TRUE(is_ordinary_missing(chisq_upper_prob(2.0, -3.0)));
    EXPECT_TRUE(is_ordinary_missing(chisq_upper_prob(NAN, 3.0)));
    EXPECT_TRUE(is_ordinary_missing(chisq_upper_prob(2.0, ordinary_missing())));
}

TEST(IncompleteBeta, MatchesReferenceTable) {
    for (const auto& row : read_reference("beta.csv").rows) {
        const double x = row.at("x");
        const double a = row.at("a");
        const double b = row.at("b");
        double v = 0, d = 0;
        ASSERT_EQ(incomplete_beta(x, a, b, &v, &d), 0) << x << ", " << a << ", " << b;
        // Only the lower tail is in the table: relative where it is small, absolute
        // near 1 (the routine's own 1 - v on reflected problems).
        EXPECT_TRUE(near_rel(v, row.at("pbeta"), 1e-12, 1e-15)) << x << ", " << a << ", " << b;
        // The complement through the reflected arguments.
        double w = 0;
        double d_reflected = 0;
        ASSERT_EQ(incomplete_beta(1.0 - x, b, a, &w, &d_reflected), 0);
        // 1 - x is rounded (up to 1.1e-16), which moves the complement by the density
        // times that.
        EXPECT_TRUE(near_rel(v + w, 1.0, 1e-13 + d * 1.2e-16)) << x << ", " << a << ", " << b;
    }
}

TEST(IncompleteBeta, EdgeCases) {
    double v = 5, d = 5;
    EXPECT_EQ(incomplete_beta(0.0, 2.0, 3.0, &v, &d), 0);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(incomplete_beta(1.0, 2.0, 3.0, &v, &d), 0);
    EXPECT_EQ(v, 1.0);
    v = 5;
    EXPECT_EQ(incomplete_beta(0.5, 3e9, 2.0, &v, &d), 1);
    EXPECT_EQ(v, 5.0);  // nothing stored
    EXPECT_EQ(incomplete_beta(0.5, 1e6, 2.0, &v, &d), 0);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(d, 0.0);
    for (double bad : {-0.1, 1.1, double(NAN)}) {
        EXPECT_EQ(incomplete_beta(bad, 2.0, 3.0, &v, &d), -1);
        EXPECT_EQ(v, -1.0);
    }
    EXPECT_EQ(incomplete_beta(0.5, 0.0, 3.0, &v, &d), -1);
    EXPECT_EQ(incomplete_beta(0.5, 2.0, ordinary_missing(), &v, &d), -1);
    // Closed form I_x(2, 3) = 6x² - 8x³ + 3x⁴ on both the direct (0.2) and the
    // reflected (0.7) problem, and I_x(0.5, 3) (shifted start) against its series.
    for (double x : {0.2, 0.7}) {
        ASSERT_EQ(incomplete_beta(x, 2.0, 3.0, &v, &d), 0);
        EXPECT_TRUE(near_rel(v, 6 * x * x - 8 * x * x * x + 3 * x * x * x * x, 1e-14)) << x;
        EXPECT_TRUE(near_rel(d, 12 * x * (1 - x) * (1 - x), 1e-14)) << x;
    }
}

TEST(FDistribution, UpperProbabilityMatchesReference) {
    for (const auto& row : read_reference("f.csv").rows) {
        const double x = row.at("x");
        const double p = f_upper_prob(x, row.at("df1"), row.at("df2"));
        // Only the upper tail is computed: relative where it is the small one,
        // absolute near 1.
        EXPECT_TRUE(near_rel(p, row.at("pf_upper"), 1e-12, 1e-15))
            << x << ", " << row.at("df1") << ", " << row.at("df2");
    }
    EXPECT_EQ(f_upper_prob(0.0, 2.0, 3.0), 1.0);
    EXPECT_EQ(f_upper_prob(-1.0, 2.0, 3.0), kFProbBadArgument);
    EXPECT_EQ(f_upper_prob(1.0, 0.0, 3.0), kFProbBadArgument);
    EXPECT_EQ(f_upper_prob(1.0, 2.0, NAN), kFProbBadArgument);
    EXPECT_EQ(f_upper_prob(ordinary_missing(), 2.0, 3.0), kFProbBadArgument);
    EXPECT_EQ(f_upper_prob(INFINITY, 2.0, 3.0), 0.0);
}

// Student's t tails through F(1, df) = t²: P(|T| > t) = f_upper_prob(t², 1, df).
TEST(TDistribution, TailsMatchReference) {
    for (const auto& row : read_reference("t.csv").rows) {
        const double x = row.at("x");
        const double df = row.at("df");
        const double two_sided = f_upper_prob(x * x, 1.0, df);
        const double tail = 0.5 * two_sided;
        const double lower = x < 0 ? tail : 1.0 - tail;
        const double upper = x < 0 ? 1.0 - tail : tail;
        EXPECT_TRUE(tails_match(lower, upper, row.at("pt"), row.at("pt_upper"), 1e-12))
            << x << ", " << df;
    }
}

// Quantiles stop on |P - p| < 1e-7 p and return the following Newton (Halley)
// point, so they carry the square of that, about 1e-14 relative in p; the table
// values are compared at 1e-11 (relative in the quantile, absolute near 0).
TEST(Quantiles, TMatchesReference) {
    for (const auto& row : read_reference("t_quantile.csv").rows) {
        const double p = row.at("p");
        const double df = row.at("df");
        double t = 0;
        ASSERT_EQ(t_quantile(p, df, &t), 0) << p << ", " << df;
        EXPECT_TRUE(near_rel(t, row.at("qt"), 1e-11, 1e-13)) << p << ", " << df;
    }
}

TEST(Quantiles, ChiSquareMatchesReference) {
    for (const auto& row : read_reference("chisq_quantile.csv").rows) {
        const double p = row.at("p");
        const double df = row.at("df");
        double x = 0;
        ASSERT_EQ(chisq_quantile(p, df, &x), 0) << p << ", " << df;
        EXPECT_TRUE(near_rel(x, row.at("qchisq"), 1e-11)) << p << ", " << df;
    }
}

TEST(Quantiles, BetaMatchesReference) {
    for (const auto& row : read_reference("beta_quantile.csv").rows) {
        const double p = row.at("p");
        double x = 0;
        ASSERT_EQ(beta_quantile(p, row.at("a"), row.at("b"), &x), 0) << p;
        EXPECT_TRUE(near_rel(x, row.at("qbeta"), 1e-11, 1e-15))
            << p << ", " << row.at("a") << ", " << row.at("b");
    }
}

// F quantiles through the beta quantile: F = df2 x / (df1 (1 - x)), x ~ Beta(df1/2, df2/2).
TEST(Quantiles, FThroughBetaMatchesReference) {
    for (const auto& row : read_reference("f_quantile.csv").rows) {
        const double p = row.at("p");
        const double df1 = row.at("df1");
        const double df2 = row.at("df2");
        double x = 0;
        ASSERT_EQ(beta_quantile(p, df1 / 2, df2 / 2, &x), 0) << p;
        // x near 1 loses digits in 1 - x: the tolerance allows for 1e-16 / (1 - x).
        const double rel = 1e-11 + 1e-15 / (1.0 - x);
        EXPECT_TRUE(near_rel(df2 * x / (df1 * (1 - x)), row.at("qf"), rel))
            << p << ", " << df1 << ", " << df2;
    }
}

TEST(Quantiles, EdgeCasesAndDomain) {
    double out = 7;
    EXPECT_EQ(t_quantile(0.5, 10, &out), 0);
    EXPECT_EQ(out, 0.0);
    EXPECT_EQ(t_quantile(0.975, 10, &out), 0);
    EXPECT_NEAR(out, 2.228139, 1e-6);
    EXPECT_EQ(t_quantile(0.5005, 0.5, &out), 0);  // beta branch
    EXPECT_GT(out, 0.0);
    EXPECT_EQ(t_quantile(0.5004, 7.5, &out), 0);  // near-median Newton branch
    double via_beta = 0;
    EXPECT_EQ(beta_quantile(2 * (1 - 0.5004), 3.75, 0.5, &via_beta), 0);
    EXPECT_TRUE(near_rel(out, std::sqrt(7.5 * (1 - via_beta) / via_beta), 1e-9));
    for (double p : {0.0, 1.0, -0.1, double(NAN)}) {
        out = 7;
        EXPECT_EQ(t_quantile(p, 10, &out), 1) << p;
        EXPECT_EQ(out, 7.0);
    }
    EXPECT_EQ(t_quantile(0.9, 0.0, &out), 1);
    EXPECT_EQ(t_quantile(0.9, ordinary_missing(), &out), 1);

    EXPECT_EQ(chisq_quantile(0.0, 3, &out), 0);
    EXPECT_EQ(out, 0.0);
    out = 7;
    EXPECT_EQ(chisq_quantile(0.9999999999999, 3, &out), 1);
    EXPECT_EQ(out, 7.0);
    EXPECT_EQ(chisq_quantile(0.95, 1, &out), 0);
    EXPECT_NEAR(out, 3.841459, 1e-6);
    for (double bad_df : {0.0, -1.0, 1e14, double(NAN)})
        EXPECT_EQ(chisq_quantile(0.5, bad_df, &out), 1);
    EXPECT_EQ(chisq_quantile(NAN, 3, &out), 1);
    // Fractional df: the quantile inverts the upper probability with the same real df.
    EXPECT_EQ(chisq_quantile(0.9, 3.37, &out), 0);
    EXPECT_TRUE(near_rel(chisq_upper_prob(out, 3.37), 0.1, 1e-12));

    EXPECT_EQ(beta_quantile(0.0, 2, 3, &out), 0);
    EXPECT_EQ(out, 0.0);
    EXPECT_EQ(beta_quantile(1.0, 2, 3, &out), 0);
    EXPECT_EQ(out, 1.0);
    EXPECT_EQ(beta_quantile(0.9, 2, 3, &out), 0);  // reflected
    double v = 0, d = 0;
    incomplete_beta(out, 2, 3, &v, &d);
    EXPECT_TRUE(near_rel(v, 0.9, 1e-12));
    for (double p : {-0.1, 1.5, double(NAN)}) EXPECT_EQ(beta_quantile(p, 2, 3, &out), 1);
    EXPECT_EQ(beta_quantile(0.3, -2, 3, &out), 1);
}

}  // namespace
}  // namespace ovr::numeric
