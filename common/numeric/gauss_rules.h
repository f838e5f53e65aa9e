// Stored n-point Gauss rules (n = 2 .. 100) and integration of a vector-valued
// integrand with them.
#pragma once

#include <cstdint>

namespace ovr::numeric {

inline constexpr std::int32_t kRuleLaguerre = 1;  // weight e^(-x) on (0, ∞), nodes minus shift
inline constexpr std::int32_t kRuleLegendre = 2;  // on [lower, upper]
inline constexpr std::int32_t kRuleHermite = 3;   // weight e^(-x²), nodes about centre
inline constexpr int kRuleWeightBuffer = 100;

// Statuses of quadrature_rule besides 0 and the integrand's own.
inline constexpr std::int32_t kRuleBadCallbacks = -1000;
inline constexpr std::int32_t kRuleMissingValues = -1001;
inline constexpr std::int32_t kRuleBadKind = 1;
inline constexpr std::int32_t kRuleNoTable = 2;
inline constexpr std::int32_t kRuleNoNodes = 1000;

struct QuadratureRule;
using RuleIntegrand = std::int32_t (*)(QuadratureRule* rule);

struct QuadratureRule {
    std::int32_t kind;
    std::int32_t points;
    const double* log_weights;  // kinds 1 and 3
    const double* weights;
    const double* nodes;
    std::int32_t symmetric;       // 1: only the non-negative half is stored (kinds 2, 3)
    RuleIntegrand integrand;      // writes values_count doubles into values at abscissa
    RuleIntegrand log_integrand;  // only checked for consistency
    std::int32_t entries;         // table entries (kinds 1 and 3)
    std::int32_t values_count;
    double* accumulator;
    double* values;
    double* log_values;  // only checked for consistency
    double abscissa;
    double lower, upper;  // kind 2
    double centre;        // kind 3
    double shift;         // kind 1
    double weight_buffer[kRuleWeightBuffer];
    void* user_data;  // for the integrand; not used by the routine
};

// Fills nodes and weights for rule->kind and rule->points and, when integrand,
// values, accumulator and a positive values_count are all given, integrates.
std::int32_t quadrature_rule(QuadratureRule* rule);
std::int32_t gauss_laguerre_table(QuadratureRule* rule);
std::int32_t gauss_legendre_table(QuadratureRule* rule);
std::int32_t gauss_hermite_table(QuadratureRule* rule);

}  // namespace ovr::numeric
