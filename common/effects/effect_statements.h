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

// Knot methods of a spline.
inline constexpr int32_t kKnotEqual = 1;
inline constexpr int32_t kKnotMultiscale = 2;
inline constexpr int32_t kKnotList = 3;
inline constexpr int32_t kKnotRangeFractions = 4;
inline constexpr int32_t kKnotPercentiles = 5;
inline constexpr int32_t kKnotListWithBoundary = 6;

// Bases of a spline.
inline constexpr int32_t kBasisBSpline = 1;
inline constexpr int32_t kBasisTruncatedPower = 2;
inline constexpr int32_t kBasisAutomatic = 3;

// One EFFECT statement as the grammar leaves it (defaults as the statement's).
struct EffectStatement {
    std::string name;
    int32_t kind = 0;
    std::vector<StatementVariable> variables;
    bool details = false;
    // DETAILS(DELIMITER='c'); absent without the option.
    bool delimiter_given = false;
    std::string delimiter;
    // MULTIMEMBER
    std::vector<StatementVariable> weights;
    bool noeffect = false;
    bool row_standardize = false;
    // SPLINE
    int32_t degree = 3;
    int32_t knots = 3;              // EQUAL(n), PERCENTILES(n)
    std::vector<double> knot_list;  // LIST, RANGEFRACTIONS, LISTWITHBOUNDARY values
    bool natural = false;
    bool separate = false;
    bool split = false;
    bool no_int = false;
    bool no_powers = false;
    int32_t basis = kBasisAutomatic;
    int32_t knot_method = kKnotEqual;
    bool knot_min_given = false;
    bool knot_max_given = false;
    double knot_min = 0;
    double knot_max = 0;
    bool data_boundary = false;
    int32_t start_scale = 0;  // MULTISCALE
    int32_t end_scale = 7;
    int32_t percentile_form = 0;      // 2: PERCENTILES(n); otherwise PERCENTILELIST
    std::vector<double> percentiles;  // PERCENTILELIST values
    // POLYNOMIAL
    int32_t poly_degree = 1;
    int32_t max_power = 0;  // 0: the degree
    bool no_separate = false;
    PolyLabelStyle label_style;
    bool include_name = false;
    bool standardize_given = false;  // STANDARDIZE
    int32_t standardize = 3;         // 0 NONE, 1 CENTER, 2 SCALE, 3 CENTERSCALE
    int32_t standardize_method = 3;  // 1 MOMENTS, 2 WMOMENTS, 3 RANGE
    bool prefix_none = false;        // PREFIX=NONE
    std::string prefix;              // PREFIX='text' (empty: "s_")
    bool label_exponent = false;     // LABELSTYLE=EXPONENT
    bool product_none = false;       // PRODUCTSYMBOL=NONE
    // LAG
    int32_t nlag = 1;
    std::vector<StatementVariable> within;
    std::string period;
    std::string design_role;   // DESIGNROLE= variable, empty without
    bool show_levels = false;  // DETAILS(LEVELS)
    int32_t line = 0;          // the statement's line in the program
    // Every variable the statement names, in its order (the lists above).
    std::vector<std::string> named_variables() const;
};

// Appends the constructed variables of the statements to md.constructs (the
// members of one statement together), fills md.effect_stmt_map and adds the
// variables the statements use to the continuous table. Returns 0, or 1 after
// the messages of the first failing statement with md.build_status raised
// and md.failed_effect_statement set to its position among the statements.
int build_constructed_variables(ModelDesc& md, const std::vector<EffectStatement>& statements,
                                const MessageSink& messages);

}  // namespace ovr::effects
