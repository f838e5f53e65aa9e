// Exponentiated columns at the ends of the double range, and the category
// probabilities of a generalized-logit row with the delta-method error of
// one category against a central-difference Jacobian of the softmax.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/numeric/numeric_status.h"
#include "peltrax/inference/mean_scale.h"

namespace {

using namespace ovr::peltrax;
using ovr::numeric::missing_value_kind;

TEST(ExpEstimate, EndsOfTheRange) {
    struct Case {
        double x;
        char kind;
        double want;
    } cases[] = {{710.0, '.', 0}, {709.782712893384, '.', 0}, {-709.0, 0, 0.0}, {-708.3964185, 0, 0.0},
                 {1.5, 0, std::exp(1.5)}, {ovr::numeric::ordinary_missing(), '.', 0}};
    for (const Case& c : cases) {
        const double got = exp_estimate_value(c.x);
        EXPECT_EQ(missing_value_kind(got), c.kind) << c.x;
        if (c.kind == 0) {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(CategoryProbabilities, SoftmaxAndDeltaMethodError) {
    const std::vector<double> eta{0.4, -1.1, 0.9};
    const std::vector<double> q{0.20, 0.05, 0.30, -0.02, 0.04, 0.25};  // packed, order 3
    std::vector<double> p;
    ASSERT_TRUE(category_probabilities(eta, &p));
    const double total = 1 + std::exp(0.4) + std::exp(-1.1) + std::exp(0.9);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(p[i], std::exp(eta[i]) / total, 1e-15);
    for (int32_t k = 0; k < 3; ++k) {
        // Jacobian row of pi_k by central differences.
        std::vector<double> g(3);
        for (size_t j = 0; j < 3; ++j) {
            std::vector<double> up = eta, dn = eta, pu, pd;
            up[j] += 1e-6;
            dn[j] -= 1e-6;
            category_probabilities(up, &pu);
            category_probabilities(dn, &pd);
            g[j] = (pu[size_t(k)] - pd[size_t(k)]) / 2e-6;
        }
        double var = 0;
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j) var += g[i] * g[j] * q[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i];
        const CategoryMean m = category_mean_estimate(p, q, k, true, 0.05, ovr::numeric::ordinary_missing());
        EXPECT_NEAR(m.std_err, std::sqrt(var), 1e-8);
        EXPECT_NEAR(m.lower, std::max(0.0, p[size_t(k)] - 1.959963984540054 * m.std_err), 1e-12);
        EXPECT_NEAR(m.upper, p[size_t(k)] + 1.959963984540054 * m.std_err, 1e-12);
    }
}

TEST(CategoryProbabilities, OverflowAndTruncatedLimits) {
    std::vector<double> p;
    EXPECT_FALSE(category_probabilities({0.0, 710.0}, &p));
    EXPECT_EQ(missing_value_kind(p[0]), '.');
    EXPECT_EQ(missing_value_kind(p[1]), '.');
    // A probability of 0.99 with a standard error of 0.05: the upper limit is 1.
    // One category: se = pi (1 - pi) sqrt(q) = 0.05.
    const double pi = 0.99, s = 0.05 / (pi * (1 - pi));
    const CategoryMean m = category_mean_estimate({pi}, {s * s}, 0, true, 0.05, 12.0);
    EXPECT_NEAR(m.std_err, 0.05, 1e-12);
    EXPECT_EQ(m.upper, 1.0);
    // Without limits, or with a missing covariance: limits (and error) ".".
    const CategoryMean none = category_mean_estimate({pi}, {s * s}, 0, false, 0.05, 12.0);
    EXPECT_EQ(missing_value_kind(none.lower), '.');
    const CategoryMean bad = category_mean_estimate({pi}, {ovr::numeric::ordinary_missing()}, 0, true, 0.05, 12.0);
    EXPECT_EQ(missing_value_kind(bad.std_err), '.');
    EXPECT_EQ(bad.mu, pi);
}

}  // namespace
