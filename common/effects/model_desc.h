// The model description: the variables a model uses, its constructed variables
// and its effects (one design block each, in design order).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/effects/effect_term.h"

namespace ovr::effects {

// model_flags bits.
inline constexpr uint8_t kModelReducedCoding = 0x10;
inline constexpr uint8_t kModelNoIntercept = 0x40;

inline constexpr int32_t kModelCode = 77;
inline constexpr int32_t kRefFirst = -1;
inline constexpr int32_t kRefLast = -2;
inline constexpr int32_t kRefGiven = -3;

// split_flags bits.
inline constexpr uint8_t kSplitKeepWhole = 0x04;
inline constexpr uint8_t kSplitSplines = 0x20;

// Constructed-variable kinds.
inline constexpr int32_t kKindMultimember = 1;
inline constexpr int32_t kKindCollection = 2;
inline constexpr int32_t kKindSpline = 3;
inline constexpr int32_t kKindPolynomial = 4;
inline constexpr int32_t kKindLag = 5;

// Parameterization codes of a CLASS variable.
inline constexpr int32_t kCodeEffect = 0;
inline constexpr int32_t kCodeReference = 2;
inline constexpr int32_t kCodePolynomial = 4;
inline constexpr int32_t kCodeOrdinal = 7;
inline constexpr int32_t kCodeThermometer = 9;

struct ModelVarEntry {
    std::string name;
    bool numeric = true;
    int32_t level_count = 0;               // CLASS: L
    int32_t level_mode = 0;                // parameterization code
    int32_t ref_level = 0;                 // reference level index once the levels are known
    std::vector<std::string> level_texts;  // formatted, trailing blanks removed
    std::vector<double> level_values;      // numeric level values
    std::vector<double> coding;            // L rows of coding_columns
    int32_t coding_columns = 0;
    int32_t level_width = 0;
    bool keep_out_of_labels = false;
    bool in_multimember = false;
};

struct SplineOpts {
    int32_t natural = 0;
    int32_t basis = 1;        // 1 B-spline, 2 truncated power functions
    int32_t power_terms = 2;  // 0 none, 1 powers of x, 2 also a column of 1.0
    int32_t degree = 3;
    int32_t columns_per_var = 0;
    int32_t split = 0;
    std::vector<std::vector<double>> var_knots;  // per input, placed by levelization
    std::vector<double> left, right, basis_work;
};

struct PolyOpts {
    int32_t degree = 1;
    int32_t max_power = 1;
    int32_t standardize = 0;  // 0 none, 1 centre, 2 scale, 3 both
    std::vector<double> centres, scales;
    std::vector<int32_t> start_by_degree;         // D + 1 entries: block starts, last = total
    std::vector<std::vector<int32_t>> monomials;  // each a non-decreasing list of inputs
    std::vector<double> stat_work;
};

struct ConstructedVar {
    int32_t kind = 0;
    std::string name;
    std::string effect_name;
    std::vector<int32_t> cont_vars;   // continuous-table indices
    std::vector<int32_t> class_vars;  // CLASS-table indices
    int32_t column_count = 0;
    std::vector<double> values;                     // one per column, for the current observation
    std::vector<std::vector<int32_t>> member_work;  // multimember: level -> column, per input
    int32_t row_standardize = 0;
    bool noeffect = false;
    double weight_sum = 0;
    std::vector<std::string> labels;  // one per column
    int32_t label_width_max = 0;
    bool details = false;
    SplineOpts spline;
    PolyOpts poly;
};

struct EffectEntry {
    std::string name;
    const EffectTerm* term = nullptr;
    std::vector<int32_t> cont_vars;
    std::vector<int32_t> cross_vars;
    std::vector<int32_t> nest_vars;
    std::vector<int32_t> class_vars;      // crossed then nested
    std::vector<int32_t> construct_refs;  // indices into the constructed table
    int32_t first_column = 0;
    int32_t combination_count = 0;   // number of design columns
    int32_t class_combinations = 1;  // width B of the CLASS part
    // Full level-combination table: rows of class_vars.size() levels, sorted by
    // the nested part first, then the crossed part.
    std::vector<int32_t> level_table;
    int32_t level_table_rows = 0;
    std::vector<int32_t> class_radix;
    std::vector<int32_t> level_table_alt;  // reduced table
    int32_t level_table_alt_rows = 0;
    std::vector<int32_t> combination_table;  // column table
    int32_t combination_width = 0;
    bool is_copy = false;

    int32_t class_count() const { return int32_t(class_vars.size()); }
    int32_t construct_ref_count() const { return int32_t(construct_refs.size()); }
};

// One effect's values for the current observation.
struct EffectWork {
    double value = 1.0;    // product of the effect's continuous values
    int32_t position = 0;  // row of the observation's combination in level_table
};

struct ModelDesc {
    int32_t column_count = 0;
    uint8_t model_flags = 0;
    uint8_t split_flags = 0;
    std::vector<ModelVarEntry> class_vars;
    std::vector<ModelVarEntry> cont_vars;
    std::vector<ConstructedVar> constructs;
    // Per EFFECT statement: {first constructed variable, number of its members}.
    // Empty: statement k is constructed variable k, whole.
    std::vector<std::pair<int32_t, int32_t>> effect_stmt_map;
    std::vector<int32_t> term_copies;  // effect entries made from each term
    std::vector<EffectEntry> effects;
    std::vector<EffectWork> effect_work;
    int32_t model_code = kModelCode;
    int32_t default_ref_level = kRefLast;
    char model_char = ' ';
    int32_t effect_name_limit = 20;
    std::vector<std::string> column_names;
    std::vector<std::string> column_labels;
    int32_t column_name_width = 0;
    int32_t column_label_width = 0;
    uint8_t column_name_mode = 1;
    uint8_t numbered_names = 0;
    std::string name_prefix;
    int32_t build_status = 0;

    bool reduced() const { return (model_flags & kModelReducedCoding) != 0; }
    bool no_intercept() const { return (model_flags & kModelNoIntercept) != 0; }
    bool has_intercept_effect() const {
        return !no_intercept() && !effects.empty() && effects[0].term == nullptr &&
               effects[0].class_vars.empty() && effects[0].cont_vars.empty() &&
               effects[0].construct_refs.empty();
    }
};

inline void raise_build_status(ModelDesc& md, int32_t status) {
    if (md.build_status < status) md.build_status = status;
}

// The ordinary missing value the library writes.
double missing_value();
bool is_missing(double v);

}  // namespace ovr::effects
