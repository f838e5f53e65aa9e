#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/numeric/gamma.h"
#include "common/numeric/gauss_rules.h"
#include "common/numeric/tests/numeric_test_support.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;

constexpr double kSqrtPi = 1.7724538509055160;

QuadratureRule fetch(std::int32_t kind, std::int32_t n) {
    QuadratureRule rule{};
    rule.kind = kind;
    rule.points = n;
    EXPECT_EQ(quadrature_rule(&rule), 0) << kind << " " << n;
    return rule;
}

// Full list of (node, weight) pairs of a stored rule.
std::vector<std::pair<double, double>> expand(const QuadratureRule& r) {
    std::vector<std::pair<double, double>> out;
    const int half = (r.points + 1) / 2;
    if (r.kind == kRuleLaguerre) {
        for (int i = 0; i < r.points; ++i) out.emplace_back(r.nodes[i], r.weights[i]);
        return out;
    }
    for (int i = 0; i < half; ++i) {
        out.emplace_back(r.nodes[i], r.weights[i]);
        if (r.nodes[i] != 0.0) out.emplace_back(-r.nodes[i], r.weights[i]);
    }
    return out;
}

// Every stored rule integrates x^k exactly for k <= 2n - 1 (closed forms: 2/(k+1) and
// Γ((k+1)/2) for even k, 0 for odd k by symmetry, k! for Laguerre). All terms of the
// even moments are positive, so the sum is accurate to the rounding of its terms:
// about k ulps from x^k; the Laguerre log weights are doubles of magnitude up to ~400,
// whose own rounding is 6e-14 relative in the weight.
TEST(GaussRules, IntegratePolynomialsOfDegree2nMinus1Exactly) {
    for (int n = 2; n <= 100; ++n) {
        const auto legendre = expand(fetch(kRuleLegendre, n));
        const auto hermite = expand(fetch(kRuleHermite, n));
        const auto laguerre = expand(fetch(kRuleLaguerre, n));
        ASSERT_EQ(static_cast<int>(legendre.size()), n);
        ASSERT_EQ(static_cast<int>(hermite.size()), n);
        for (int k = 0; k <= 2 * n - 1; ++k) {
            double s_leg = 0, s_her = 0, s_lag = 0;
            for (const auto& [x, w] : legendre) s_leg += w * std::pow(x, k);
            for (const auto& [x, w] : hermite) s_her += w * std::pow(x, k);
            for (const auto& [x, w] : laguerre)
                s_lag += std::exp(std::log(w) + k * std::log(x) - std::lgamma(k + 1.0));
            const double rel = 2e-15 + k * 2e-16;
            if (k % 2 == 1) {
                EXPECT_EQ(s_leg, 0.0) << n << " " << k;
                EXPECT_EQ(s_her, 0.0) << n << " " << k;
            } else {
                EXPECT_TRUE(near_rel(s_leg, 2.0 / (k + 1), rel))
                    << "Legendre n=" << n << " k=" << k;
                EXPECT_TRUE(near_rel(s_her, std::tgamma((k + 1) / 2.0), rel))
                    << "Hermite n=" << n << " k=" << k;
            }
            EXPECT_TRUE(near_rel(s_lag, 1.0, 2e-13 + k * 5e-16))
                << "Laguerre n=" << n << " k=" << k;
        }
    }
}

TEST(GaussRules, PublishedValuesAndLayout) {
    QuadratureRule h2 = fetch(kRuleHermite, 2);
    EXPECT_EQ(h2.entries, 1);
    EXPECT_EQ(h2.symmetric, 1);
    EXPECT_EQ(h2.nodes[0], 0.7071067811865476);
    EXPECT_TRUE(near_rel(h2.weights[0], 0.886226925452758, 1e-15));
    EXPECT_EQ(h2.weights, h2.weight_buffer);
    QuadratureRule l3 = fetch(kRuleLegendre, 3);
    EXPECT_EQ(l3.nodes[0], 0.7745966692414834);
    EXPECT_EQ(l3.nodes[1], 0.0);
    EXPECT_EQ(l3.weights[0], 0.5555555555555556);
    EXPECT_EQ(l3.weights[1], 0.8888888888888888);
    QuadratureRule g2 = fetch(kRuleLaguerre, 2);
    EXPECT_EQ(g2.entries, 2);
    EXPECT_EQ(g2.symmetric, 0);
    EXPECT_EQ(g2.nodes[0], 3.414213562373095);
    EXPECT_EQ(g2.nodes[1], 0.585786437626905);
    // Decreasing nodes, log weights consistent with the weights.
    QuadratureRule h99 = fetch(kRuleHermite, 99);
    EXPECT_EQ(h99.entries, 50);
    EXPECT_EQ(h99.nodes[49], 0.0);
    for (int i = 1; i < 50; ++i) EXPECT_GT(h99.nodes[i - 1], h99.nodes[i]);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(near_rel(std::log(h99.weights[i]), h99.log_weights[i], 1e-15, 1e-15));
}

TEST(GaussRules, StatusesWithoutTable) {
    for (int n : {1, 101, 0, -3}) {
        for (std::int32_t kind : {kRuleLaguerre, kRuleLegendre, kRuleHermite}) {
            QuadratureRule rule{};
            rule.kind = kind;
            rule.points = n;
            rule.nodes = rule.weights = rule.log_weights = rule.weight_buffer;
            EXPECT_EQ(quadrature_rule(&rule), kRuleNoTable);
            EXPECT_EQ(rule.nodes, nullptr);
            EXPECT_EQ(rule.weights, nullptr);
            EXPECT_EQ(rule.log_weights, nullptr);
        }
    }
    QuadratureRule rule{};
    rule.kind = 4;
    rule.points = 5;
    EXPECT_EQ(quadrature_rule(&rule), kRuleBadKind);
}

struct Counting {
    int calls = 0;
    int fail_at = -1;
};

std::int32_t moments(QuadratureRule* rule) {
    auto* c = static_cast<Counting*>(rule->user_data);
    if (c->calls++ == c->fail_at) return 77;
    const double x = rule->abscissa;
    rule->values[0] = 1.0;
    rule->values[1] = x;
    rule->values[2] = x * x;
    return 0;
}

std::int32_t other_callback(QuadratureRule*) { return 0; }

TEST(GaussRules, IntegratesThroughTheRecord) {
    double values[3];
    double acc[3];
    Counting counter;
    QuadratureRule rule{};
    rule.integrand = moments;
    rule.values = values;
    rule.accumulator = acc;
    rule.values_count = 3;
    rule.user_data = &counter;

    // Legendre on [1, 3] with odd n: the zero node is used once (n calls in all).
    rule.kind = kRuleLegendre;
    rule.points = 7;
    rule.lower = 1.0;
    rule.upper = 3.0;
    ASSERT_EQ(quadrature_rule(&rule), 0);
    EXPECT_EQ(counter.calls, 7);
    EXPECT_TRUE(near_rel(acc[0], 2.0, 1e-15));
    EXPECT_TRUE(near_rel(acc[1], 4.0, 1e-15));
    EXPECT_TRUE(near_rel(acc[2], 26.0 / 3.0, 1e-15));

    // Hermite about a centre: ∫ e^-(x-c)² x² dx = √π (c² + 1/2).
    rule.kind = kRuleHermite;
    rule.points = 2;
    rule.centre = 1.5;
    counter.calls = 0;
    ASSERT_EQ(quadrature_rule(&rule), 0);
    EXPECT_EQ(counter.calls, 2);
    EXPECT_TRUE(near_rel(acc[2], kSqrtPi * (1.5 * 1.5 + 0.5), 1e-15));

    // Laguerre with a shift: ∫ e^-x (x - s) dx = 1 - s.
    rule.kind = kRuleLaguerre;
    rule.points = 10;
    rule.shift = 0.25;
    ASSERT_EQ(quadrature_rule(&rule), 0);
    EXPECT_TRUE(near_rel(acc[1], 0.75, 1e-14));

    // A failing integrand stops at once with its status.
    counter.calls = 0;
    counter.fail_at = 3;
    EXPECT_EQ(quadrature_rule(&rule), 77);
    EXPECT_EQ(counter.calls, 4);
}

TEST(GaussRules, InconsistentCallbacksBeforeAnyTable) {
    double values[1];
    QuadratureRule rule{};
    rule.kind = kRuleHermite;
    rule.points = 5;
    rule.integrand = other_callback;
    rule.log_integrand = other_callback;
    EXPECT_EQ(quadrature_rule(&rule), kRuleBadCallbacks);
    EXPECT_EQ(rule.nodes, nullptr);
    rule.log_integrand = nullptr;
    rule.log_values = values;
    EXPECT_EQ(quadrature_rule(&rule), kRuleMissingValues);
    rule.values = values;
    EXPECT_EQ(quadrature_rule(&rule), kRuleBadCallbacks);
    rule.integrand = nullptr;
    EXPECT_EQ(quadrature_rule(&rule), kRuleBadCallbacks);
    rule.values = nullptr;
    rule.log_values = nullptr;
    rule.log_integrand = other_callback;
    EXPECT_EQ(quadrature_rule(&rule), kRuleMissingValues);
}

}  // namespace
}  // namespace ovr::numeric
