// The stored Gauss rules (generated source gauss_rule_tables.cpp). For each family,
// the rule with n points occupies entries Offsets[n - 2] .. Offsets[n - 1] - 1 of its
// node and weight arrays, nodes in decreasing order.
#pragma once

namespace ovr::numeric::gauss_tables {

inline constexpr int kMinPoints = 2;
inline constexpr int kMaxPoints = 100;
inline constexpr int kRuleCount = kMaxPoints - kMinPoints + 1;

// Gauss-Hermite, weight e^(-x²): the ceil(n/2) non-negative nodes, log weights.
extern const int kHermiteOffsets[kRuleCount + 1];
extern const double kHermiteNodes[];
extern const double kHermiteLogWeights[];
// Gauss-Legendre on [-1, 1]: the ceil(n/2) non-negative nodes, plain weights.
extern const int kLegendreOffsets[kRuleCount + 1];
extern const double kLegendreNodes[];
extern const double kLegendreWeights[];
// Gauss-Laguerre, weight e^(-x) on (0, ∞): all n nodes, log weights.
extern const int kLaguerreOffsets[kRuleCount + 1];
extern const double kLaguerreNodes[];
extern const double kLaguerreLogWeights[];

}  // namespace ovr::numeric::gauss_tables
