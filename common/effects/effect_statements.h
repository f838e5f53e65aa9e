// Constructed variables from the EFFECT statements of a procedure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/effects/constructed_build.h"
#include "common/effects/effect_messages.h"
#include "common/effects/model_desc.h"

namespace ovr::effects {

struct StatementVariable {
    std::string name;
    bool numeric = true;
};

// One EFFECT statement as the grammar leaves it (defaults as the statement's).
struct EffectStatement {
    std::string name;
    int32_t kind = 0;
    std::vector<StatementVariable> variables;
    bool details = false;
    // MULTIMEMBER
    std::vector<StatementVariable> weights;
    bool noeffect = false;
    bool row_standardize = false;
    // SPLINE
    int32_t degree = 3;
    int32_t knots = 3;  // EQUAL(n)
    std::vector<double> knot_list;
    bool natural = false;
    bool separate = false;
    bool split = false;
    bool no_int = false;
    bool no_powers = false;
    int32_t basis = 3;  // 1 B-spline, 2 truncated power, 3 automatic
    // POLYNOMIAL
    int32_t poly_degree = 1;
    int32_t max_power = 0;  // 0: the degree
    bool no_separate = false;
    PolyLabelStyle label_style;
    bool include_name = false;
    // LAG
    int32_t nlag = 1;
    std::vector<StatementVariable> within;
    std::string period;
};

// Appends the constructed variables of the statements to md.constructs (the
// members of one statement together), fills md.effect_stmt_map and adds the
// variables the statements use to the continuous table. Returns 0, or 1 after
// the messages of the first failing statement with md.build_status raised.
int build_constructed_variables(ModelDesc& md, const std::vector<EffectStatement>& statements,
                                const MessageSink& messages);

}  // namespace ovr::effects
