/*
 * Turns the EFFECT statements of a procedure into constructed-variable records in the shared model
 * description. A first pass tests every statement before any is built; a second hands each one to
 * the builder of its kind, which appends either one record or a group of members. Builders refer
 * to variables by index into the CLASS and continuous tables, adding entries where a kind allows
 * it. Once all statements are built, the moment records and the list of lag records are derived
 * from the finished constructs. The first failing statement ends the run with its position left in
 * the model description.
 */
#include "common/effects/effect_statements.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/effects/effect_names.h"

namespace ovr::effects {

namespace {

// Message numbers within kCatalogueEffects. Each number goes with the argument list its call
// passes, so the two have to be changed together.
inline constexpr int32_t kMsgWeightCount = 23;
inline constexpr int32_t kMsgMemberNotClass = 24;
inline constexpr int32_t kMsgCollectionNotNumeric = 25;
inline constexpr int32_t kMsgTpfMultiscale = 26;
inline constexpr int32_t kMsgTpfKnotBounds = 27;
inline constexpr int32_t kMsgTpfDataBoundary = 28;
inline constexpr int32_t kMsgBoundaryAndBounds = 29;
inline constexpr int32_t kMsgTpfListWithBoundary = 60;
inline constexpr int32_t kMsgFewBoundaryKnots = 61;
inline constexpr int32_t kMsgKnotRepeats = 62;
inline constexpr int32_t kMsgDelimiterLong = 64;
inline constexpr int32_t kMsgDelimiterEmpty = 65;
inline constexpr int32_t kMsgNoVariables = 67;
inline constexpr int32_t kMsgListWithBoundaryBounds = 68;
inline constexpr int32_t kMsgPolynomialClass = 69;
inline constexpr int32_t kMsgExponentAndExpand = 72;
inline constexpr int32_t kMsgLaggedNotClass = 74;
inline constexpr int32_t kMsgLagNoWithin = 75;
inline constexpr int32_t kMsgLagNoPeriod = 76;
inline constexpr int32_t kMsgScalesReversed = 81;
inline constexpr int32_t kMsgNaturalDegree = 87;
inline constexpr int32_t kMsgNaturalBSpline = 88;
inline constexpr int32_t kMsgNaturalEqualKnots = 90;
inline constexpr int32_t kMsgEmptyPercentiles = 95;
inline constexpr int32_t kMsgPercentileRange = 96;

// Marks a CLASS entry that lag_class_variable appended, as opposed to one that was already in the
// table.
inline constexpr int32_t kLevelModeAdded = 2;
// Returned for a percentile out of range, so that a caller can tell it from the general failure
// value 1.
inline constexpr int32_t kResultPercentile = 3;
inline constexpr double kPercentMax = 100.0;

// The length goes before the text, and callers that add further arguments append them after this
// pair.
std::vector<MessageArg> name_args(const std::string& s) {
    return {MessageArg::of(int64_t(s.size())), MessageArg::of(s)};
}

// Two length and text pairs, the variable first and the statement second; swapping them would name
// the wrong one in the message.
std::vector<MessageArg> variable_and_statement(const std::string& v, const std::string& s) {
    return {MessageArg::of(int64_t(v.size())), MessageArg::of(v), MessageArg::of(int64_t(s.size())),
            MessageArg::of(s)};
}

// to_chars gives the shortest text that reads back as the same double, so 100.5 prints as 100.5.
// That form fits in 32 characters, and because no terminator is written the string is built from
// the end pointer.
std::string number_text(double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Returns -1 when the name is not a CLASS variable. The builders use that both as an error test
// and to choose between the CLASS and the continuous table.
int32_t class_index(const ModelDesc& md, const std::string& name) {
    for (std::size_t i = 0; i < md.class_vars.size(); ++i) {
        if (names_equal(md.class_vars[i].name, name)) return int32_t(i);
    }
    return -1;
}

// Finds the variable or appends it, so repeated names share one entry. An existing entry keeps its
// own numeric flag; the one in v counts only for a new entry. Entries are added only at the end
// here, so indexes handed out earlier stay valid.
int32_t continuous_index(ModelDesc& md, const StatementVariable& v) {
    for (std::size_t i = 0; i < md.cont_vars.size(); ++i) {
        if (names_equal(md.cont_vars[i].name, v.name)) return int32_t(i);
    }
    ModelVarEntry e;
    e.name = v.name;
    e.numeric = v.numeric;
    md.cont_vars.push_back(e);
    return int32_t(md.cont_vars.size()) - 1;
}

// A CLASS entry for a variable a lag needs, made when there is none.
int32_t lag_class_variable(ModelDesc& md, const std::string& name) {
    const int32_t c = class_index(md, name);
    if (c >= 0) return c;
    ModelVarEntry e;
    e.name = name;
    e.level_mode = kLevelModeAdded;
    md.class_vars.push_back(e);
    return int32_t(md.class_vars.size()) - 1;
}

// Returns 1 so that a builder can raise the status and leave in a single return statement.
int error(ModelDesc& md, int32_t status) {
    raise_build_status(md, status);
    return 1;
}

// True for the methods whose values stand in knot_list. Percentile lists are kept in a vector of
// their own and are handled separately.
bool is_list_method(int32_t m) {
    return m == kKnotList || m == kKnotRangeFractions || m == kKnotListWithBoundary;
}

// Sorts the values and keeps at most degree + 1 copies of each; message 62
// (a warning) when some were dropped.
void clean_knot_list(ModelDesc& md, std::vector<double>& values, int32_t degree,
                     const std::string& name, const MessageSink& messages) {
    // Sorting brings equal values together, which the run count below depends on. With degree 1,
    // the values 2, 1, 1, 1 become 1, 1, 2: the third 1 reaches run 3, above the limit of 2, and
    // is dropped. The check for equal natural knots also relies on this order.
    std::sort(values.begin(), values.end());
    std::vector<double> kept;
    int32_t run = 0;
    bool dropped = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        run = (i > 0 && values[i] == values[i - 1]) ? run + 1 : 1;
        if (run > degree + 1) {
            dropped = true;
            continue;
        }
        kept.push_back(values[i]);
    }
    values = std::move(kept);
    if (dropped) {
        std::vector<MessageArg> args = name_args(name);
        args.push_back(MessageArg::of(int64_t(degree) + 1));
        messages(kCatalogueEffects, kMsgKnotRepeats, args);
        raise_build_status(md, kStatusWarning);
    }
}

// Percentiles outside 0 to 100: message 96 with the first such value.
bool percentiles_in_range(const std::vector<double>& values, const MessageSink& messages) {
    // Both ends are allowed, so 0 and 100 pass, and so does an empty list. Only the first
    // offending value is reported.
    for (double v : values) {
        if (v < 0 || v > kPercentMax) {
            messages(kCatalogueEffects, kMsgPercentileRange, {MessageArg::of(number_text(v))});
            return false;
        }
    }
    return true;
}

// The check of the first pass on a spline statement: its column count, and
// its percentile list tested and cleaned. Returns 0 or 1.
int first_pass_spline(ModelDesc& md, EffectStatement& s, const MessageSink& messages) {
    // The knot count for the column rule comes from a different place for each method: 0 for
    // multiscale, the requested number for equal knots and PERCENTILES(n), and the list length for
    // the others. Lists are counted here before repeated values are removed.
    SplineColumnRule rule;
    switch (s.knot_method) {
        case kKnotMultiscale:
            rule.knots = 0;
            if (s.start_scale > s.end_scale) {
                messages(
                    kCatalogueEffects, kMsgScalesReversed,
                    {MessageArg::of(int64_t(s.start_scale)), MessageArg::of(int64_t(s.end_scale))});
                return error(md, kStatusStepError);
            }
            break;
        case kKnotPercentiles:
            rule.knots = s.percentile_form == 2 ? s.knots : int32_t(s.percentiles.size());
            break;
        default:
            rule.knots = is_list_method(s.knot_method) ? int32_t(s.knot_list.size()) : s.knots;
    }
    rule.degree = s.degree;
    rule.natural = s.natural;
    rule.no_int = s.no_int;
    rule.no_powers = s.no_powers;
    // The call gets the message sink and the build status itself, so nothing more is raised here
    // for a count of 0.
    if (spline_column_count(rule, s.name, messages, &md.build_status) == 0) return 1;
    if (s.knot_method == kKnotPercentiles && s.percentile_form != 2) {
        if (!percentiles_in_range(s.percentiles, messages)) return error(md, kStatusStepError);
        // This cleans the caller's working copy, so the second pass starts from a sorted list and
        // normally has nothing left to drop or warn about. It can drop more only when NATURAL
        // lowers a degree above 3, since the limit then falls to 4 copies.
        clean_knot_list(md, s.percentiles, s.degree, s.name, messages);
    }
    return 0;
}

// The spline options of a statement, resolved. Returns 0, 1 or 3 (a
// percentile out of range).
int read_spline_options(ModelDesc& md, SplineOpts& o, const EffectStatement& s,
                        const MessageSink& messages) {
    const double missing = missing_value();
    o.natural = s.natural ? 1 : 0;
    // SPLIT can come from the statement or from the model's flags. It implies SEPARATE, because
    // single columns can only be made inside separate members.
    o.split = (s.split || (md.split_flags & kSplitSplines) != 0) ? 1 : 0;
    o.separate = (s.separate || o.split != 0) ? 1 : 0;
    o.degree = s.degree;
    o.basis = s.basis;
    o.knot_min = s.knot_min_given ? s.knot_min : missing;
    o.knot_max = s.knot_max_given ? s.knot_max : missing;
    o.knot_method = uint8_t(s.knot_method);
    const auto warn = [&](int32_t number) {
        messages(kCatalogueEffects, number, name_args(s.name));
        raise_build_status(md, kStatusWarning);
    };
    // The basis has to be settled before the knot options, since the two bases accept different
    // ones. NATURAL with a B-spline basis falls back to truncated powers with a warning, and the
    // automatic choice takes truncated powers for NATURAL and B-splines otherwise.
    if (o.basis == kBasisBSpline && o.natural != 0) {
        warn(kMsgNaturalBSpline);
        o.basis = kBasisTruncatedPower;
    }
    if (o.basis == kBasisAutomatic) o.basis = o.natural != 0 ? kBasisTruncatedPower : kBasisBSpline;
    // 0 is no power columns, 1 the powers without the intercept, 2 the powers with it.
    // spline_scale_columns adds the intercept column only for 2.
    o.power_terms = s.no_powers ? 0 : (s.no_int ? 1 : 2);
    o.data_boundary = s.data_boundary ? 1 : 0;
    if (o.basis == kBasisTruncatedPower) {
        // The method is replaced in o, not in s, and the switch below reads o. A multiscale
        // request therefore continues as equal knots and takes its count from s.knots.
        if (o.knot_method == kKnotMultiscale) {
            warn(kMsgTpfMultiscale);
            o.knot_method = kKnotEqual;
        }
        if (s.knot_min_given || s.knot_max_given) warn(kMsgTpfKnotBounds);
        if (o.data_boundary != 0) warn(kMsgTpfDataBoundary);
        if (o.knot_method == kKnotListWithBoundary) {
            warn(kMsgTpfListWithBoundary);
            o.knot_method = kKnotList;
        }
    } else {
        // The data boundary and a boundary list each take precedence over given bounds. Both
        // bounds are reset even if only one was given, and since the tests read the flags in s, a
        // statement with both conflicts gets both warnings.
        if (o.data_boundary != 0 && (s.knot_min_given || s.knot_max_given)) {
            warn(kMsgBoundaryAndBounds);
            o.knot_min = o.knot_max = missing;
        }
        if (o.knot_method == kKnotListWithBoundary && (s.knot_min_given || s.knot_max_given)) {
            warn(kMsgListWithBoundaryBounds);
            o.knot_min = o.knot_max = missing;
        }
    }
    // This must come before the knot lists are cleaned, because the number of copies kept and the
    // smallest boundary list both depend on the final degree.
    if (o.natural != 0 && o.degree != 3) {
        warn(kMsgNaturalDegree);
        o.degree = 3;
    }
    switch (o.knot_method) {
        case kKnotEqual:
            o.knot_count = s.knots;
            break;
        case kKnotMultiscale:
            o.start_scale = s.start_scale;
            o.end_scale = s.end_scale;
            // Each scale has its own number of columns, so a multiscale spline is built as
            // separate members unless the model asks to keep effects whole.
            o.separate = 1;
            break;
        case kKnotList:
        case kKnotRangeFractions:
        case kKnotListWithBoundary:
            o.knots = s.knot_list;
            clean_knot_list(md, o.knots, o.degree, s.name, messages);
            o.knot_count = int32_t(o.knots.size());
            // A boundary list needs at least twice the degree in knots, counted after cleaning:
            // for degree 3, 6 knots pass and 5 fail.
            if (o.knot_method == kKnotListWithBoundary && o.basis == kBasisBSpline &&
                o.knot_count < 2 * o.degree) {
                messages(
                    kCatalogueEffects, kMsgFewBoundaryKnots,
                    {MessageArg::of(int64_t(o.degree)), MessageArg::of(int64_t(2 * o.degree))});
                return error(md, kStatusStepError);
            }
            break;
        case kKnotPercentiles:
            if (s.percentile_form == 2) {
                o.percentile_form = 2;
                o.knot_count = s.knots;
                break;
            }
            o.percentile_form = 1;  // a list
            o.percentiles = s.percentiles;
            if (!percentiles_in_range(o.percentiles, messages)) {
                raise_build_status(md, kStatusStepError);
                return kResultPercentile;
            }
            clean_knot_list(md, o.percentiles, o.degree, s.name, messages);
            o.knot_count = int32_t(o.percentiles.size());
            // An empty list is replaced by the PERCENTILES(n) form with 3 knots, with a warning
            // instead of an error.
            if (o.percentiles.empty()) {
                messages(kCatalogueEffects, kMsgEmptyPercentiles);
                raise_build_status(md, kStatusWarning);
                o.percentile_form = 2;
                o.knot_count = 3;
            }
            break;
        default:
            break;
    }
    // Cleaning still leaves up to degree + 1 copies of a knot, but a natural spline accepts none,
    // so repeats are an error here. Comparing neighbours is enough because the list is sorted.
    if (o.natural != 0 && is_list_method(o.knot_method)) {
        for (std::size_t i = 1; i < o.knots.size(); ++i) {
            if (o.knots[i] == o.knots[i - 1]) {
                messages(kCatalogueEffects, kMsgNaturalEqualKnots, name_args(s.name));
                return error(md, kStatusStepError);
            }
        }
    }
    return 0;
}

// Weights are optional, but when given there must be one per member. The checks finish before the
// weights are added, so class_vars[i] and cont_vars[i] belong together. All members are looked up
// before failing, so each one that is not a CLASS variable gets its own message.
int multimember(ModelDesc& md, const EffectStatement& s, ConstructedVar cv,
                const MessageSink& messages) {
    cv.noeffect = s.noeffect;
    cv.row_standardize = s.row_standardize ? 1 : 0;
    if (!s.weights.empty() && s.weights.size() != s.variables.size()) {
        messages(kCatalogueEffects, kMsgWeightCount, name_args(s.name));
        return error(md, kStatusStepError);
    }
    bool bad = false;
    for (const StatementVariable& v : s.variables) {
        const int32_t c = class_index(md, v.name);
        if (c < 0) {
            messages(kCatalogueEffects, kMsgMemberNotClass, variable_and_statement(v.name, s.name));
            bad = true;
            continue;
        }
        cv.class_vars.push_back(c);
        md.class_vars[std::size_t(c)].in_multimember = true;
    }
    if (bad) return error(md, kStatusStepError);
    for (const StatementVariable& w : s.weights) cv.cont_vars.push_back(continuous_index(md, w));
    md.constructs.push_back(cv);
    return 0;
}

// A variable found in the CLASS table goes there even if it is numeric; others must be numeric and
// join the continuous table. The loop runs to the end before failing, so every unsuitable variable
// is reported.
int collection(ModelDesc& md, const EffectStatement& s, ConstructedVar cv,
               const MessageSink& messages) {
    bool bad = false;
    for (const StatementVariable& v : s.variables) {
        const int32_t c = class_index(md, v.name);
        if (c >= 0) {
            cv.class_vars.push_back(c);
        } else if (!v.numeric) {
            messages(kCatalogueEffects, kMsgCollectionNotNumeric,
                     variable_and_statement(v.name, s.name));
            bad = true;
        } else {
            cv.cont_vars.push_back(continuous_index(md, v));
        }
    }
    if (bad) return error(md, kStatusStepError);
    md.constructs.push_back(cv);
    return 0;
}

int polynomial(ModelDesc& md, const EffectStatement& s, ConstructedVar cv,
               const MessageSink& messages) {
    // All variables are tested before the first is added, so a refused polynomial leaves the
    // continuous table as it was.
    for (const StatementVariable& v : s.variables) {
        if (class_index(md, v.name) >= 0) {
            messages(kCatalogueEffects, kMsgPolynomialClass, name_args(s.name));
            return error(md, kStatusStepError);
        }
    }
    std::vector<std::string> names;
    for (const StatementVariable& v : s.variables) {
        cv.cont_vars.push_back(continuous_index(md, v));
        names.push_back(v.name);
    }
    PolyOpts& p = cv.poly;
    p.var_count = int32_t(names.size());
    p.degree = s.poly_degree;
    p.max_power = s.max_power > 0 ? s.max_power : s.poly_degree;
    p.no_separate = s.no_separate ? 1 : 0;
    p.monomials = polynomial_monomials(p.var_count, p.degree, p.max_power);
    p.monomial_count = int32_t(p.monomials.size());
    // A monomial's length is its degree, so it is counted at length - 1; each must have between 1
    // and degree factors to stay inside the array. The starts are running sums with the total at
    // the end: counts 2 and 3 give starts 0, 2, 5.
    p.count_by_degree.assign(std::size_t(std::max(0, p.degree)), 0);
    for (const auto& m : p.monomials) p.count_by_degree[m.size() - 1] += 1;
    p.start_by_degree.assign(1, 0);
    for (int32_t c : p.count_by_degree) p.start_by_degree.push_back(p.start_by_degree.back() + c);
    // Standardization.
    PolyLabelStyle style = s.label_style;
    // Cleared first so that only a polynomial that is really standardized gets a prefix. With
    // STANDARDIZE=NONE or PREFIX=NONE it stays empty; an empty prefix text otherwise means s_.
    style.prefix.clear();
    if (s.standardize_given) {
        p.standardize = s.standardize;
        if (p.standardize == 1 || p.standardize == 3) p.centres.assign(names.size(), 0.0);
        if (p.standardize == 2 || p.standardize == 3) p.scales.assign(names.size(), 1.0);
        if (p.standardize != 0) {
            p.stat_work.assign(names.size(), 0.0);
            p.standardize_method = uint8_t(s.standardize_method);
            if (!s.prefix_none) style.prefix = s.prefix.empty() ? std::string("s_") : s.prefix;
        }
    }
    p.prefix = style.prefix;
    // Labels.
    if (style.power_symbol.empty()) style.power_symbol = "^";
    if (style.product_symbol.empty()) style.product_symbol = "*";
    // This has to follow the default above, which would otherwise turn the removed symbol back
    // into an asterisk.
    if (s.product_none) style.product_symbol.clear();
    if (s.label_exponent) {
        if (style.expand) messages(kCatalogueEffects, kMsgExponentAndExpand);
        style.expand = false;
    }
    p.power_symbol = style.power_symbol;
    p.product_symbol = style.product_symbol;
    p.label_style = style.expand ? 1 : 0;
    const bool keep_whole = (md.split_flags & kSplitKeepWhole) != 0;
    // With NOSEPARATE the effect name is left out of the labels, unless the model keeps effects
    // whole. Separate members take it whenever the statement asks for it.
    const bool include = s.include_name && !(s.no_separate && !keep_whole);
    p.include_name = include ? 1 : 0;
    std::vector<std::string> labels;
    for (const auto& m : p.monomials) labels.push_back(format_monomial_label(m, names, style));
    const std::string lead = include ? s.name + "_" : std::string();
    if (s.no_separate || keep_whole) {
        cv.column_count = p.monomial_count;
        for (const std::string& l : labels) {
            cv.labels.push_back(lead + l);
            cv.label_width_max = std::max(cv.label_width_max, int32_t(cv.labels.back().size()));
        }
        cv.values.assign(std::size_t(p.monomial_count), 0.0);
        // The monomials' labels name the columns (the levelization keeps them).
        cv.has_labels = true;
        md.constructs.push_back(cv);
        return 0;
    }
    // One member per monomial, each computing its own product.
    const int32_t base = int32_t(md.constructs.size());
    // Each member is a copy of cv whose monomial list is cut down to one product, while degree
    // counts and starts still describe the whole polynomial. All members share base as
    // member_base, and effect_name keeps the statement's name although name becomes the label.
    for (std::size_t i = 0; i < p.monomials.size(); ++i) {
        ConstructedVar m = cv;
        m.poly.monomials = {p.monomials[i]};
        m.column_count = 1;
        m.is_member = 1;
        m.group_size = p.monomial_count;
        m.member_base = base;
        m.first_flag = i == 0 ? 1 : 0;
        m.not_first_member = i == 0 ? 0 : 1;
        m.name = lead + labels[i];
        md.constructs.push_back(m);
    }
    return 0;
}

// Columns of one variable of a spline at one scale.
int32_t spline_scale_columns(const SplineOpts& o, int32_t scale) {
    // With degree 3 and 3 knots, a B-spline has 3 + 3 + 1 = 7 columns, and so do truncated powers
    // with intercept (3 knots, 3 powers, 1). The natural form has 1 + 1 + 1 = 3. Multiscale at
    // scale 2 has 3 + 1 + 4 = 8; the clamp keeps the shift within 32 bits. A boundary list of 6
    // knots gives 6 - 3 + 1 = 4.
    const int32_t knots = o.knot_count;
    if (o.knot_method == kKnotMultiscale)
        return o.degree + 1 + (int32_t{1} << std::clamp(scale, 0, 30));
    if (o.knot_method == kKnotListWithBoundary && o.basis == kBasisBSpline)
        return o.degree == 0 ? knots : knots - o.degree + 1;
    if (o.basis == kBasisTruncatedPower) {
        int32_t cols = o.natural != 0 ? std::max(knots - 2, 0) : knots;
        if (o.power_terms != 0) cols += o.natural != 0 ? 1 : o.degree;
        if (o.power_terms == 2) cols += 1;
        return cols;
    }
    return knots + o.degree + 1;
}

int spline(ModelDesc& md, const EffectStatement& s, ConstructedVar cv,
           const MessageSink& messages) {
    std::vector<int32_t> inputs;
    for (const StatementVariable& v : s.variables) inputs.push_back(continuous_index(md, v));
    SplineOpts& o = cv.spline;
    const int r = read_spline_options(md, o, s, messages);
    if (r != 0) return r;
    const bool keep_whole = (md.split_flags & kSplitKeepWhole) != 0;
    if (keep_whole) o.split = 0;
    // Both end scales count, so scales 0 to 7 make 8. Other methods run the scale loops once.
    const int32_t scales = o.knot_method == kKnotMultiscale ? o.end_scale - o.start_scale + 1 : 1;
    o.columns_per_var = spline_scale_columns(o, o.start_scale);
    if (o.separate == 0 || keep_whole) {
        o.var_knot_counts.assign(inputs.size(), 0);
        o.var_knots.assign(inputs.size(), {});
        cv.cont_vars = inputs;
        int32_t cols = 0;
        // The columns differ from scale to scale, so they are summed: degree 3 over scales 0 and 1
        // gives 5 + 6 = 11 for each variable.
        for (int32_t l = 0; l < scales; ++l) cols += spline_scale_columns(o, o.start_scale + l);
        cv.column_count = cols * int32_t(inputs.size());
        md.constructs.push_back(cv);
        return 0;
    }
    // Members: variable by variable, scale by scale, and with SPLIT column by column.
    const int32_t base = int32_t(md.constructs.size());
    // The group size is needed in every member, so it is counted before the first is made and must
    // match the loops below. Two variables with 7 columns each give 14 members with SPLIT and 2
    // without.
    int32_t total = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k)
        for (int32_t l = 0; l < scales; ++l)
            total += o.split != 0 ? spline_scale_columns(o, o.start_scale + l) : 1;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        for (int32_t l = 0; l < scales; ++l) {
            const int32_t scale = o.start_scale + l;
            const int32_t per_scale = spline_scale_columns(o, scale);
            const int32_t columns = o.split != 0 ? per_scale : 1;
            for (int32_t c = 1; c <= columns; ++c) {
                ConstructedVar m = cv;
                const int32_t position = int32_t(md.constructs.size());
                m.cont_vars = {inputs[k]};
                m.column_count = o.split != 0 ? 1 : per_scale;
                m.is_member = 1;
                m.group_size = total;
                // Here each member is its own base, unlike the members of a polynomial. first_flag
                // marks only the first member of the statement, while not_first_member starts
                // again at 0 for each variable and scale.
                m.member_base = position;
                m.first_flag = position == base ? 1 : 0;
                m.not_first_member = c > 1 ? 1 : 0;
                m.spline.var_knot_counts.assign(1, 0);
                m.spline.var_knots.assign(1, {});
                if (o.knot_method == kKnotMultiscale) m.spline.scale = {scale};
                m.spline.columns_per_var = per_scale;
                m.name = spline_member_name(s.name, s.variables[k].name, int32_t(inputs.size()),
                                            scale, scales, c, columns);
                md.constructs.push_back(m);
            }
        }
    }
    return 0;
}

int lag(ModelDesc& md, const EffectStatement& s, ConstructedVar cv, const MessageSink& messages) {
    LagOpts& g = cv.lag;
    g.nlag = s.nlag;
    if (s.period.empty()) {
        messages(kCatalogueEffects, kMsgLagNoPeriod, name_args(s.name));
        return error(md, kStatusStepError);
    }
    if (s.within.empty()) {
        messages(kCatalogueEffects, kMsgLagNoWithin, name_args(s.name));
        return error(md, kStatusStepError);
    }
    // PERIOD= and WITHIN= variables are added to the CLASS table when absent, but the lagged
    // variable must already be there. It is looked up after them, so a name they have just added
    // is found.
    g.period_var = lag_class_variable(md, s.period);
    for (const StatementVariable& w : s.within)
        g.within_vars.push_back(lag_class_variable(md, w.name));
    g.within_count = int32_t(g.within_vars.size());
    // Needs at least one variable, which the first pass of build_constructed_variables makes sure
    // of.
    const StatementVariable& lagged = s.variables.front();
    const int32_t c = class_index(md, lagged.name);
    if (c < 0) {
        messages(kCatalogueEffects, kMsgLaggedNotClass,
                 variable_and_statement(lagged.name, s.name));
        return error(md, kStatusStepError);
    }
    if (!s.design_role.empty()) {
        g.design_role_var = continuous_index(md, StatementVariable{s.design_role, true});
        // The table starts empty and is shared by copies of the record. Its presence also tells
        // build_constructed_variables to put this lag into md.lag_records.
        g.role_table = std::make_shared<LagTable>();
    }
    g.show_levels = s.show_levels ? 1 : 0;
    g.lag_var = c;
    cv.class_vars = {c};
    cv.column_count = md.class_vars[std::size_t(c)].level_count;
    md.constructs.push_back(cv);
    return 0;
}

// The DETAILS delimiter of a statement's entries.
char statement_delimiter(const EffectStatement& s, const MessageSink& messages) {
    // The delimiter matters only with DETAILS and is a blank otherwise. An empty text gives a
    // message and a blank, and a longer one a message and its first character; neither stops the
    // build.
    if (!s.details || !s.delimiter_given) return ' ';
    if (s.delimiter.empty()) {
        messages(kCatalogueEffects, kMsgDelimiterEmpty, name_args(s.name));
        return ' ';
    }
    if (s.delimiter.size() > 1) messages(kCatalogueEffects, kMsgDelimiterLong, name_args(s.name));
    return s.delimiter[0];
}

// The moment records a polynomial standardized by MOMENTS or WMOMENTS reads:
// one per method in use, over every continuous variable of a constructed one.
void standardization_records(ModelDesc& md) {
    bool wanted[2] = {false, false};
    for (const ConstructedVar& cv : md.constructs)
        if (cv.kind == kKindPolynomial && cv.poly.standardize != 0 &&
            (cv.poly.standardize_method == 1 || cv.poly.standardize_method == 2))
            wanted[cv.poly.standardize_method - 1] = true;
    // The list takes in the continuous variables of all constructs, not just the polynomials, each
    // once and in index order. The sums and squares below are matched to it by position.
    std::vector<int32_t> marked;
    for (const ConstructedVar& cv : md.constructs)
        marked.insert(marked.end(), cv.cont_vars.begin(), cv.cont_vars.end());
    std::sort(marked.begin(), marked.end());
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    PolynomialStats** slots[2] = {&md.standardize_moments, &md.standardize_wmoments};
    for (int k = 0; k < 2; ++k) {
        if (!wanted[k]) {
            // Clears a record left from an earlier build. The store owns the records and the slots
            // only point into it, so both have to change together.
            md.standardize_store[k].reset();
            *slots[k] = nullptr;
            continue;
        }
        md.standardize_store[k] = std::make_shared<PolynomialStats>();
        PolynomialStats& s = *md.standardize_store[k];
        s.variables = marked;
        s.sums.assign(marked.size(), 0.0);
        s.squares.assign(marked.size(), 0.0);
        *slots[k] = &s;
    }
}

}  // namespace

// Names used more than once are repeated in the result, and an absent PERIOD= or DESIGNROLE= adds
// no empty entry.
std::vector<std::string> EffectStatement::named_variables() const {
    std::vector<std::string> out;
    for (const StatementVariable& v : variables) out.push_back(v.name);
    for (const StatementVariable& v : weights) out.push_back(v.name);
    for (const StatementVariable& v : within) out.push_back(v.name);
    if (!period.empty()) out.push_back(period);
    if (!design_role.empty()) out.push_back(design_role);
    return out;
}

int build_constructed_variables(ModelDesc& md, const std::vector<EffectStatement>& given,
                                const MessageSink& messages) {
    // A working copy, because the first pass sorts and shortens percentile lists and the caller's
    // statements are const.
    std::vector<EffectStatement> statements = given;
    md.failed_effect_statement = -1;
    for (EffectStatement& s : statements) {
        // The position comes from the element's address, so the loop must go by reference over
        // this very vector. It is set before any check, so a failing return leaves the right
        // statement marked.
        md.failed_effect_statement = int32_t(&s - statements.data());
        if (s.variables.empty()) {
            messages(kCatalogueEffects, kMsgNoVariables, name_args(s.name));
            return error(md, kStatusNoVariables);
        }
        if (s.kind == kKindSpline && first_pass_spline(md, s, messages) != 0) return 1;
    }
    // Ranges are recorded for the statements of this call only, though their start positions count
    // from the beginning of md.constructs, which is appended to and not cleared.
    md.effect_stmt_map.clear();
    for (const EffectStatement& s : statements) {
        md.failed_effect_statement = int32_t(&s - statements.data());
        const int32_t first = int32_t(md.constructs.size());
        ConstructedVar cv;
        cv.kind = s.kind;
        cv.name = s.name;
        cv.effect_name = s.name;
        cv.details = s.details;
        cv.first_flag = 1;
        int r;
        switch (s.kind) {
            case kKindMultimember:
                r = multimember(md, s, cv, messages);
                break;
            case kKindCollection:
                r = collection(md, s, cv, messages);
                break;
            case kKindSpline:
                r = spline(md, s, cv, messages);
                break;
            case kKindPolynomial:
                r = polynomial(md, s, cv, messages);
                break;
            case kKindLag:
                r = lag(md, s, cv, messages);
                break;
            default:
                messages(kCatalogueEffects, kMsgUnknownName, name_args(s.name));
                r = error(md, kStatusStepError);
        }
        if (r != 0) return r;
        const int32_t count = int32_t(md.constructs.size()) - first;
        const char delimiter = statement_delimiter(s, messages);
        for (int32_t i = first; i < first + count; ++i)
            md.constructs[std::size_t(i)].delimiter = delimiter;
        // Only the first record of a group carries the member count. A builder that returns 0 must
        // therefore have appended at least one record, or this index would miss the statement.
        md.constructs[std::size_t(first)].member_count = count;
        md.effect_stmt_map.push_back({first, count});
    }
    md.failed_effect_statement = -1;
    standardization_records(md);
    // The LAG records whose subjects the levelization numbers from the data:
    // more than one WITHIN= variable, or a DESIGNROLE= variable.
    md.lag_records.clear();
    // The list holds pointers into md.constructs, so it is filled only after the last record is
    // appended and must be rebuilt if records are added later.
    for (ConstructedVar& cv : md.constructs)
        if (cv.kind == kKindLag && (cv.lag.within_vars.size() > 1 || cv.lag.role_table))
            md.lag_records.push_back(&cv.lag);
    return 0;
}

}  // namespace ovr::effects
