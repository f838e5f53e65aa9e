// The model description: the variables a model uses, its constructed variables
// and its effects (one design block each, in design order).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/effects/effect_term.h"
#include "common/host/abi/host_abi.h"

namespace ovr::effects {

// A map from fixed-length byte keys to 32-bit values: open addressing over one
// key arena. Keys are never removed; the map lists them in insertion order. The
// levelization keys the padded level texts of a CLASS variable with it.
class FixedKeyMap {
  public:
    explicit FixedKeyMap(int32_t keyLength = 0) { reset(keyLength); }

    void reset(int32_t keyLength) {
        keyLength_ = keyLength > 0 ? keyLength : 1;
        keys_.clear();
        values_.clear();
        slots_.assign(16, 0);
        mask_ = 15;
    }

    int32_t keyLength() const { return keyLength_; }
    int32_t size() const { return int32_t(values_.size()); }
    const char* key(int32_t i) const { return keys_.data() + size_t(i) * size_t(keyLength_); }
    int32_t value(int32_t i) const { return values_[size_t(i)]; }
    void setValue(int32_t i, int32_t v) { values_[size_t(i)] = v; }

    // Position of the key, or -1.
    int32_t find(const char* key) const {
        uint64_t h = hash(key);
        uint64_t tag = h << 32;
        for (uint64_t at = h & mask_;; at = (at + 1) & mask_) {
            uint64_t s = slots_[at];
            if (s == 0) return -1;
            int32_t pos = int32_t(uint32_t(s)) - 1;
            if ((s & kTagBits) == tag && same(this->key(pos), key)) return pos;
        }
    }

    // Position of the key; inserts it with the value when new (inserted = true).
    int32_t insert(const char* key, int32_t value, bool* inserted) {
        if (uint64_t(values_.size() + 1) * 2 > mask_ + 1) grow();
        uint64_t h = hash(key);
        uint64_t tag = h << 32;
        uint64_t at = h & mask_;
        for (;; at = (at + 1) & mask_) {
            uint64_t s = slots_[at];
            if (s == 0) break;
            int32_t pos = int32_t(uint32_t(s)) - 1;
            if ((s & kTagBits) == tag && same(this->key(pos), key)) {
                *inserted = false;
                return pos;
            }
        }
        int32_t pos = int32_t(values_.size());
        keys_.insert(keys_.end(), key, key + keyLength_);
        values_.push_back(value);
        slots_[at] = tag | uint64_t(uint32_t(pos + 1));
        *inserted = true;
        return pos;
    }

  private:
    bool same(const char* a, const char* b) const {
        int32_t i = 0;
        for (; i + 8 <= keyLength_; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        for (; i + 4 <= keyLength_; i += 4) {
            uint32_t x, y;
            std::memcpy(&x, a + i, 4);
            std::memcpy(&y, b + i, 4);
            if (x != y) return false;
        }
        for (; i < keyLength_; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    uint64_t hash(const char* key) const {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ uint64_t(keyLength_);
        int32_t i = 0;
        for (; i + 8 <= keyLength_; i += 8) {
            uint64_t w;
            std::memcpy(&w, key + i, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        uint64_t w = 0;
        if (i < keyLength_) std::memcpy(&w, key + i, size_t(keyLength_ - i));
        h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
        return h;
    }
    // The low 32 bits of a key's hash ride in its slot (as the tag), so growing
    // needs no key and a probe compares a key only when the tags agree.
    void grow() {
        std::vector<uint64_t> old(size_t((mask_ + 1) * 2), 0);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (uint64_t s : old) {
            if (s == 0) continue;
            uint64_t at = (s >> 32) & mask_;
            while (slots_[at] != 0) at = (at + 1) & mask_;
            slots_[at] = s;
        }
    }

    int32_t keyLength_ = 1;
    std::vector<char> keys_;
    std::vector<int32_t> values_;
    static constexpr uint64_t kTagBits = 0xFFFFFFFF00000000ull;
    std::vector<uint64_t> slots_;  // 0 empty; else hash tag (high word), position + 1
    uint64_t mask_ = 15;
};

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

// One level's internal value: a double, or the raw bytes of a character value.
struct LevelRaw {
    double number = 0;
    std::string bytes;
};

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

    // Filled and read by the levelization. level_count of a continuous variable
    // is its range class (0 no value, 1 constant, 2 varies); level_width of a
    // CLASS variable is its formatted length as set (0 becomes 16, -1 the format
    // width) until the levelization resolves it. The levelization also fills
    // level_texts, level_values, coding (with coding_columns) and resolves
    // ref_level to the reference level's index.
    HostVarDescriptor* var = nullptr;  // null: not bound to the data set
    // Stored by the builder for the levelization (85; -1, -1).
    int32_t level_code = 0;
    int32_t level_sel1 = -1;
    int32_t level_sel2 = -1;
    std::vector<std::string> level_texts_padded;  // formatted texts, level_width bytes each
    std::vector<int32_t> sorted_order;            // level positions sorted by formatted text
    FixedKeyMap level_index;                      // padded formatted text -> level position
    int32_t level_text_offset = 0;
    int32_t label_width = 0;
    int32_t raw_width = 0;
    int32_t order = 0;  // order code; anything else takes the model's default
    int32_t descending = 0;
    int32_t no_justify = 0;
    int32_t internal_order_mark = 0;
    int32_t truncation_warned = 0;
    int32_t truncation_catalogue = 0;  // 0: 172
    int32_t truncation_number = 0;     // 0: 14
    int32_t missing_is_level = 0;
    int32_t own_missing = 0;
    std::string ref_text;         // reference level by formatted value
    int32_t ref_level_given = 0;  // reference setting as given
    int32_t keep_position = 0;
    int32_t cprefix = -1;
    int32_t lprefix = -1;
    std::vector<LevelRaw> level_raw;   // one per level
    std::vector<int64_t> frequencies;  // one per level, in level order
    // Continuous variables: centre and half-range (missing centre: no value).
    double centre = 0;
    double half_range = 0;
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
    // EFFECT-statement options
    uint8_t separate = 0;       // members per variable (and scale)
    uint8_t knot_method = 1;    // 1 EQUAL, 2 MULTISCALE, 3 LIST, 4 RANGEFRACTIONS,
                                // 5 PERCENTILES / PERCENTILELIST, 6 LISTWITHBOUNDARY
    uint8_t data_boundary = 0;  // DATABOUNDARY
    int32_t start_scale = 0;    // MULTISCALE scales
    int32_t end_scale = 7;
    int32_t knot_count = 3;                // EQUAL / PERCENTILES(n); list length after cleaning
    std::vector<int32_t> var_knot_counts;  // knots of each variable, placed after the build
    std::vector<int32_t> scale;            // multiscale member: its scale
    double knot_min = std::bit_cast<double>(uint64_t{0xFFFFD10000000000});  // KNOTMIN=, missing
    double knot_max = std::bit_cast<double>(uint64_t{0xFFFFD10000000000});  // KNOTMAX=, missing
    std::vector<double> knots;        // LIST, RANGEFRACTIONS, LISTWITHBOUNDARY, sorted
    uint8_t percentile_form = 2;      // 2: PERCENTILES gave a number; otherwise a list
    std::vector<double> percentiles;  // PERCENTILELIST, sorted

    // Filled and read by the levelization (knot placement).
    int32_t total_knots = 0;
    std::vector<double> boundary_work;
};

struct PolyOpts {
    int32_t degree = 1;
    int32_t max_power = 1;
    int32_t standardize = 0;  // 0 none, 1 centre, 2 scale, 3 both
    std::vector<double> centres, scales;
    std::vector<int32_t> start_by_degree;         // D + 1 entries: block starts, last = total
    std::vector<std::vector<int32_t>> monomials;  // each a non-decreasing list of inputs
    std::vector<double> stat_work;
    // EFFECT-statement options
    uint8_t no_separate = 0;         // NOSEPARATE
    uint8_t label_style = 0;         // 0 power notation, 1 expanded
    uint8_t include_name = 0;        // INCLUDENAME in force
    uint8_t standardize_method = 3;  // 1 MOMENTS, 2 WMOMENTS, 3 RANGE (how the levelization
                                     // finds the centres and scales)
    int32_t var_count = 0;
    int32_t monomial_count = 0;
    std::vector<int32_t> count_by_degree;  // monomials of each degree
    std::string prefix;                    // of standardized names in labels
    std::string power_symbol = "^";
    std::string product_symbol = "*";
};

// Standardization statistics of the polynomial variables (unweighted or
// weighted), filled by the levelization's data pass.
struct PolynomialStats {
    std::vector<double> sums;
    std::vector<double> squares;
    double frequency_total = 0;
    double observation_count = 0;
    double weight_total = 0;
    std::vector<int32_t> variables;  // continuous-variable indices
};

// A table of subjects by periods of one LAG effect.
struct LagTable {
    int32_t subject_count = 0;
    std::vector<int32_t> entries;  // subject x period: lagged level index + 1, 0 empty
    std::vector<std::vector<int32_t>> subject_keys;  // sorted numerically; ordinal = position
    bool has_tree = false;
};

// The options of a lag (EFFECT statement) and its tables.
struct LagOpts {
    int32_t nlag = 1;
    int32_t within_count = 0;
    std::vector<int32_t> within_vars;  // CLASS-table indices of the WITHIN variables
    int32_t lag_var = -1;              // CLASS-table index of the lagged variable
    int32_t period_var = -1;           // CLASS-table index of the PERIOD= variable
    int32_t period_levels = 0;
    int32_t design_role_var = -1;  // continuous-table index, -1 without DESIGNROLE=
    int32_t cached_column = -1;  // preset lag column of the next computation, -1 none
    uint8_t show_levels = 0;  // DETAILS(LEVELS)
    uint8_t no_lag = 0;

    // Filled and read by the levelization.
    int32_t lag_value = -1;
    uint8_t invalid = 0;
    LagTable default_table;
    // Used when the DESIGNROLE value is 0; made by the builder with DESIGNROLE=
    // (copies of the record share it).
    std::shared_ptr<LagTable> role_table;
    LagTable* override_table = nullptr;  // takes precedence
};

// The subject-by-period entries that go with a subject table: a record that takes
// its subjects from an overriding table keeps its entries in its own table, so two
// records sharing one table do not overwrite each other.
inline std::vector<int32_t>& lag_entries(LagOpts& r, const LagTable& subjects) {
    return &subjects == r.override_table ? r.default_table.entries
                                         : const_cast<LagTable&>(subjects).entries;
}

// The subject ordinal of a key of subject levels in a LAG table's sorted
// subject keys, or -1.
int32_t find_lag_subject(const LagTable& table, const int32_t* key, int32_t length);

// The level of r's lagged variable nlag periods before the observation's
// period within its subject (levels and values: the observation's CLASS
// levels and continuous values): -2 when the period comes before the nlag-th,
// -1 when the lagged level cannot be known.
int32_t lag_level(LagOpts& r, const int32_t* levels, const double* values);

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
    // EFFECT-statement options
    LagOpts lag;
    char delimiter = ' ';      // DETAILS(DELIMITER=)
    int32_t group_size = 0;    // members of the statement, 0 when whole
    int32_t member_base = 0;   // spline member: own position; polynomial: the first entry's
    int32_t member_count = 0;  // on the first entry: entries of the statement
    uint8_t is_member = 0;
    uint8_t not_first_member = 0;
    uint8_t first_flag = 0;

    // Filled and read by the levelization.
    int32_t value_count = 0;
    // A spline split by column: every member after the first of its variable and
    // scale takes element split_element of the value buffer of split_source (the
    // member before it that placed the knots); -1 on every other entry.
    int32_t split_source = -1;
    int32_t split_element = 0;
    bool has_labels = false;
    uint8_t polynomial_flag = 0;
    uint8_t all_missing_allowed = 0;
    uint8_t weight_check = 0;
    uint8_t in_use = 1;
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

    // Filled and read by the levelization.
    bool has_level_table_alt = false;
    uint8_t missing_flag = 0;

    int32_t class_count() const { return int32_t(class_vars.size()); }
    int32_t construct_ref_count() const { return int32_t(construct_refs.size()); }
};

// The selection of what the design row and the classification use: '0' marks
// a skipped effect, constructed variable, continuous or CLASS variable.
struct ModelUsageMask {
    uint8_t active = '0';
    std::string effects, constructed, continuous, classes;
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
    int32_t failed_effect_statement = -1;  // the EFFECT statement a failed build stopped at

    // Filled and read by the levelization.
    uint8_t model_flags2 = 0;
    ModelVarEntry* freq_var = nullptr;
    double freq_value = 0;
    std::string interaction_separator;  // empty: " * "
    ModelUsageMask* subset_mask = nullptr;
    ModelUsageMask own_subset_mask;
    uint8_t names_wanted = 0;
    uint8_t keep_names = 0;
    PolynomialStats* standardize_moments = nullptr;
    PolynomialStats* standardize_wmoments = nullptr;
    // What the two pointers above refer to when the effect-list build made them.
    std::shared_ptr<PolynomialStats> standardize_store[2];
    std::vector<LagOpts*> lag_records;
    uint8_t lag_state_flag = 0;      // the LAG tables are ready
    int32_t default_order = 'M';     // ORDER= letter of variables without one: formatted
    int32_t level_width_option = 0;  // caller: -1 each variable's own width, 0 means 16, n
    int32_t level_width_max = 0;
    int32_t level_width_total = 0;
    void* owner = nullptr;
    int32_t level_status = 0;  // raised by the levelization (112, 1012)

    bool reduced() const { return (model_flags & kModelReducedCoding) != 0; }
    bool no_intercept() const { return (model_flags & kModelNoIntercept) != 0; }
    bool has_intercept_effect() const {
        return !no_intercept() && !effects.empty() && effects[0].term == nullptr &&
               effects[0].class_vars.empty() && effects[0].cont_vars.empty() &&
               effects[0].construct_refs.empty();
    }
};

// The width of a CLASS variable's formatted levels under a width option:
// -1 the variable's own (its format's width when it has a format, else its
// length when it is a character variable, else 12), 0 16, n > 0 n. -1 for a
// variable without a descriptor under option -1 (the levelization decides).
int32_t class_level_width(const HostVarDescriptor* var, int32_t option);

// Stores the option in the model and gives every CLASS entry its width by
// it, with each entry's offset in the concatenated level texts and the
// model's largest and total widths.
void apply_class_level_widths(ModelDesc& md, int32_t option);

// The width option of the CLASS statement's TRUNCATE: a whole number of at
// least 1 given after "=" cuts the levels to that many characters, TRUNCATE
// alone (or a value below 1) to 16 (option 0).
inline int32_t class_truncate_option(bool value_given, double value) {
    if (!value_given || !(value >= 1)) return 0;
    return value >= 32767 ? 32767 : int32_t(value);
}

inline void raise_build_status(ModelDesc& md, int32_t status) {
    if (md.build_status < status) md.build_status = status;
}

// The ordinary missing value the library writes.
double missing_value();
bool is_missing(double v);

}  // namespace ovr::effects
