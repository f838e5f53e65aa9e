// Constructed variables of EFFECT statements: polynomial monomials and their
// labels, the column count of a spline, and the names of split members.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/effects/effect_messages.h"
#include "common/effects/model_desc.h"

namespace ovr::effects {

struct PolyLabelStyle {
    std::string prefix;  // standardization prefix, empty without
    std::string power_symbol = "^";
    std::string product_symbol = "*";
    bool expand = false;  // x*x in place of x^2
};

// Monomials of total degree 1 .. degree over n inputs in graded order, without
// those in which an input occurs more than max_power times.
std::vector<std::vector<int32_t>> polynomial_monomials(int32_t n, int32_t degree,
                                                       int32_t max_power);

// Label of one monomial (x*y^2 in power notation, x*y*y expanded).
std::string format_monomial_label(const std::vector<int32_t>& monomial,
                                  const std::vector<std::string>& names,
                                  const PolyLabelStyle& style);

// Number of columns the spline options give before the knots are placed;
// messages 174/73 (no columns) and 174/86 (a note: natural spline with fewer
// than 3 knots, which then count as 2). Returns the count, 0 after an error.
struct SplineColumnRule {
    int32_t knots = 3;
    int32_t degree = 3;
    bool natural = false;
    bool no_int = false;
    bool no_powers = false;
};
int32_t spline_column_count(const SplineColumnRule& rule, const std::string& name,
                            const MessageSink& messages, int32_t* status);

// Name of a split spline member: name, "_" and the variable when there are
// several, "_S" and the scale when there are several, ":" and the column when
// the scale has several.
std::string spline_member_name(const std::string& name, const std::string& variable,
                               int32_t variables, int32_t scale, int32_t scales, int32_t column,
                               int32_t columns);

// n choose k, saturating at 2147483647.
int32_t binomial_count(int32_t n, int32_t k);

// Keeps the first occurrence of each value and drops -1; returns the new count.
int32_t remove_duplicate_ints(std::vector<int32_t>& list);

}  // namespace ovr::effects
