/*
 * Points a caller's record at the slice of a stored Gauss rule for its kind and point count and,
 * when asked, sums weighted integrand values over it. quadrature_rule checks the callbacks, has a
 * table function fill in nodes and weights, then evaluates point by point through add_point. The
 * record carries data both ways: the integrand reads abscissa from it and leaves its results in
 * values.
 */
#include "common/numeric/gauss_rules.h"

#include "common/numeric/exp_pow.h"
#include "common/numeric/gauss_rule_tables.h"

namespace ovr::numeric {

namespace {

namespace gt = gauss_tables;

bool has_table(const QuadratureRule* rule) {
    return rule->points >= gt::kMinPoints && rule->points <= gt::kMaxPoints;
}

// Clears the pointers so that a reused record does not keep the previous rule.
std::int32_t no_table(QuadratureRule* rule) {
    rule->nodes = nullptr;
    rule->weights = nullptr;
    rule->log_weights = nullptr;
    return kRuleNoTable;
}

// Kinds 1 and 3: log weights from the table, weights exponentiated into the buffer.
void set_log_weight_rule(QuadratureRule* rule, const int* offsets, const double* nodes,
                         const double* log_weights) {
    // For n = 5 the slice runs from offsets[3] up to, but not including, offsets[4]; the one extra
    // offset gives n = 100 its end.
    const int first = offsets[rule->points - gt::kMinPoints];
    const int count = offsets[rule->points - gt::kMinPoints + 1] - first;
    rule->nodes = nodes + first;
    rule->log_weights = log_weights + first;
    rule->entries = count;
    for (int i = 0; i < count; ++i) rule->weight_buffer[i] = safe_exp(rule->log_weights[i]);
    // weights now points into the record itself, so a copied record would still refer to the
    // original's buffer.
    rule->weights = rule->weight_buffer;
}

// Calls the integrand at x and adds weight * values into the accumulators.
std::int32_t add_point(QuadratureRule* rule, double x, double weight) {
    rule->abscissa = x;
    const std::int32_t status = rule->integrand(rule);
    // A non-zero status stops before this point is added, so the accumulators hold only the
    // earlier points.
    if (status != 0) return status;
    for (int j = 0; j < rule->values_count; ++j) rule->accumulator[j] += weight * rule->values[j];
    return 0;
}

}  // namespace

std::int32_t gauss_laguerre_table(QuadratureRule* rule) {
    if (!has_table(rule)) return no_table(rule);
    set_log_weight_rule(rule, gt::kLaguerreOffsets, gt::kLaguerreNodes, gt::kLaguerreLogWeights);
    rule->symmetric = 0;
    return 0;
}

std::int32_t gauss_hermite_table(QuadratureRule* rule) {
    if (!has_table(rule)) return no_table(rule);
    set_log_weight_rule(rule, gt::kHermiteOffsets, gt::kHermiteNodes, gt::kHermiteLogWeights);
    rule->symmetric = 1;
    return 0;
}

std::int32_t gauss_legendre_table(QuadratureRule* rule) {
    if (!has_table(rule)) return no_table(rule);
    const int first = gt::kLegendreOffsets[rule->points - gt::kMinPoints];
    rule->nodes = gt::kLegendreNodes + first;
    rule->weights = gt::kLegendreWeights + first;
    rule->symmetric = 1;
    return 0;
}

std::int32_t quadrature_rule(QuadratureRule* rule) {
    if (rule->integrand != nullptr) {
        if (rule->log_integrand != nullptr) return kRuleBadCallbacks;
        if (rule->values != nullptr && rule->log_values != nullptr) return kRuleBadCallbacks;
        if (rule->log_values != nullptr && rule->values == nullptr) return kRuleMissingValues;
    } else if (rule->values != nullptr) {
        if (rule->log_values != nullptr) return kRuleBadCallbacks;
    } else if (rule->log_integrand != nullptr) {
        return kRuleMissingValues;
    }
    std::int32_t status;
    switch (rule->kind) {
        case kRuleLaguerre:
            status = gauss_laguerre_table(rule);
            break;
        case kRuleLegendre:
            status = gauss_legendre_table(rule);
            break;
        case kRuleHermite:
            status = gauss_hermite_table(rule);
            break;
        default:
            return kRuleBadKind;
    }
    if (status != 0) return status;
    if (rule->nodes == nullptr || (rule->log_weights != nullptr && rule->weights == nullptr))
        return kRuleNoNodes;
    // Without a complete set of integration inputs the call still succeeds, having only filled in
    // the rule.
    if (rule->values == nullptr || rule->accumulator == nullptr || rule->values_count <= 0 ||
        rule->integrand == nullptr)
        return 0;

    const int m = rule->values_count;
    for (int j = 0; j < m; ++j) rule->accumulator[j] = 0.0;
    // Number of stored nodes of a symmetric rule: 3 for both 5 and 6 points.
    const int half = (rule->points + 1) / 2;
    switch (rule->kind) {
        case kRuleLaguerre:
            for (int i = 0; i < rule->points; ++i) {
                // The weight stays that of the unshifted node, so the sum approximates the
                // integral of e^(-t) f(t - shift) over t > 0.
                status = add_point(rule, rule->nodes[i] - rule->shift, rule->weights[i]);
                if (status != 0) return status;
            }
            break;
        case kRuleLegendre: {
            // Maps [-1, 1] onto the interval: limits 0 and 4 give h = 2 and c = 2, so a node of
            // 0.5 is evaluated at 3 and 1.
            const double h = (rule->upper - rule->lower) * 0.5;
            const double c = (rule->upper + rule->lower) * 0.5;
            for (int i = 0; i < half; ++i) {
                status = add_point(rule, rule->nodes[i] * h + c, rule->weights[i]);
                // A zero node, found in rules with an odd point count, is its own mirror image and
                // must count once.
                if (status == 0 && rule->nodes[i] != 0.0)
                    status = add_point(rule, c - rule->nodes[i] * h, rule->weights[i]);
                if (status != 0) return status;
            }
            // The change of variable contributes the factor h, applied once at the end; reversed
            // limits make it negative and flip the sign.
            for (int j = 0; j < m; ++j) rule->accumulator[j] *= h;
            break;
        }
        default:
            for (int i = 0; i < half; ++i) {
                status = add_point(rule, rule->centre + rule->nodes[i], rule->weights[i]);
                if (status == 0 && rule->nodes[i] != 0.0)
                    status = add_point(rule, rule->centre - rule->nodes[i], rule->weights[i]);
                if (status != 0) return status;
            }
            break;
    }
    return 0;
}

}  // namespace ovr::numeric
