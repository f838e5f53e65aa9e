#include "common/effects/effect_statements.h"

#include <algorithm>

namespace ovr::effects {

namespace {

inline constexpr int32_t kMsgWeightCount = 23;
inline constexpr int32_t kMsgMemberNotClass = 24;
inline constexpr int32_t kMsgCollectionNotNumeric = 25;
inline constexpr int32_t kMsgNoVariables = 67;
inline constexpr int32_t kMsgPolynomialClass = 69;
inline constexpr int32_t kMsgLaggedNotClass = 74;
inline constexpr int32_t kMsgLagNoWithin = 75;
inline constexpr int32_t kMsgLagNoPeriod = 76;

std::vector<MessageArg> name_args(const std::string& s) {
    return {MessageArg::of(int64_t(s.size())), MessageArg::of(s)};
}

int32_t class_index(const ModelDesc& md, const std::string& name) {
    for (std::size_t i = 0; i < md.class_vars.size(); ++i) {
        if (md.class_vars[i].name == name) return int32_t(i);
    }
    return -1;
}

int32_t continuous_index(ModelDesc& md, const StatementVariable& v) {
    for (std::size_t i = 0; i < md.cont_vars.size(); ++i) {
        if (md.cont_vars[i].name == v.name) return int32_t(i);
    }
    ModelVarEntry e;
    e.name = v.name;
    e.numeric = v.numeric;
    md.cont_vars.push_back(e);
    return int32_t(md.cont_vars.size()) - 1;
}

int error(ModelDesc& md, int32_t status) {
    raise_build_status(md, status);
    return 1;
}

int multimember(ModelDesc& md, const EffectStatement& s, ConstructedVar cv,
                const MessageSink& messages) {
    if (!s.weights.empty() && s.weights.size() != s.variables.size()) {
        messages(kCatalogueEffects, kMsgWeightCount, name_args(s.name));
        return error(md, kStatusStepError);
    }
    bool bad = false;
    for (const StatementVariable& v : s.variables) {
        const int32_t c = class_index(md, v.name);
        if (c < 0) {
            messages(kCatalogueEffects, kMsgMemberNotClass,
                     {MessageArg::of(int64_t(v.name.size())), MessageArg::of(v.name),
                      MessageArg::of(int64_t(s.name.size())), MessageArg::of(s.name)});
            bad = true;
            continue;
        }
        cv.class_vars.push_back(c);
        md.class_vars[std::size_t(c)].in_multimember = true;
    }
    if (bad) return error(md, kStatusStepError);
    for (const StatementVariable& w : s.weights) cv.cont_vars.push_back(continuous_index(md, w));
    cv.noeffect = s.noeffect;
    cv.row_standardize = s.row_standardize ? 1 : 0;
    md.constructs.push_back(cv);
    return 0;
}

int collection(ModelDesc& md, const EffectStatement& s, ConstructedVar cv,
               const MessageSink& messages) {
    bool bad = false;
    for (const StatementVariable& v : s.variables) {
        const int32_t c = class_index(md, v.name);
        if (c >= 0) {
            cv.class_vars.push_back(c);
        } else if (!v.numeric) {
            messages(kCatalogueEffects, kMsgCollectionNotNumeric,
                     {MessageArg::of(int64_t(v.name.size())), MessageArg::of(v.name),
                      MessageArg::of(int64_t(s.name.size())), MessageArg::of(s.name)});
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
    cv.poly.degree = s.poly_degree;
    cv.poly.max_power = s.max_power > 0 ? s.max_power : s.poly_degree;
    cv.poly.monomials =
        polynomial_monomials(int32_t(names.size()), cv.poly.degree, cv.poly.max_power);
    std::vector<std::string> labels;
    for (const auto& m : cv.poly.monomials)
        labels.push_back(format_monomial_label(m, names, s.label_style));
    const bool split = !s.no_separate && (md.split_flags & kSplitKeepWhole) == 0;
    if (!split) {
        cv.column_count = int32_t(cv.poly.monomials.size());
        cv.labels = labels;
        for (const std::string& l : labels)
            cv.label_width_max = std::max(cv.label_width_max, int32_t(l.size()));
        md.constructs.push_back(cv);
        return 0;
    }
    // One member per monomial, each computing its own product.
    for (std::size_t i = 0; i < cv.poly.monomials.size(); ++i) {
        ConstructedVar m = cv;
        m.poly.monomials = {cv.poly.monomials[i]};
        m.column_count = 1;
        m.name = (s.include_name ? s.name + "_" : std::string()) + labels[i];
        md.constructs.push_back(m);
    }
    return 0;
}

int spline(ModelDesc& md, const EffectStatement& s, ConstructedVar cv,
           const MessageSink& messages) {
    SplineColumnRule rule;
    rule.knots = s.knot_list.empty() ? s.knots : int32_t(s.knot_list.size());
    rule.degree = s.degree;
    rule.natural = s.natural;
    rule.no_int = s.no_int;
    rule.no_powers = s.no_powers;
    const int32_t per_var = spline_column_count(rule, s.name, messages, &md.build_status);
    if (per_var == 0) return 1;
    cv.spline.natural = s.natural ? 1 : 0;
    cv.spline.basis = s.basis == 3 ? (s.natural ? 2 : 1) : s.basis;
    cv.spline.degree = s.natural ? 3 : s.degree;
    cv.spline.power_terms = s.no_powers ? 0 : (s.no_int ? 1 : 2);
    cv.spline.columns_per_var = per_var;
    const bool split = (s.split || (md.split_flags & kSplitSplines) != 0) &&
                       (md.split_flags & kSplitKeepWhole) == 0;
    const bool separate = (s.separate || split) && (md.split_flags & kSplitKeepWhole) == 0;
    cv.spline.split = split ? 1 : 0;
    std::vector<int32_t> inputs;
    for (const StatementVariable& v : s.variables) inputs.push_back(continuous_index(md, v));
    if (!separate) {
        cv.cont_vars = inputs;
        cv.column_count = per_var * int32_t(inputs.size());
        md.constructs.push_back(cv);
        return 0;
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const int32_t columns = split ? per_var : 1;
        for (int32_t c = 1; c <= columns; ++c) {
            ConstructedVar m = cv;
            m.cont_vars = {inputs[k]};
            m.column_count = split ? 1 : per_var;
            m.name = spline_member_name(s.name, s.variables[k].name, int32_t(inputs.size()), 0, 1,
                                        c, columns);
            md.constructs.push_back(m);
        }
    }
    return 0;
}

int lag(ModelDesc& md, const EffectStatement& s, ConstructedVar cv, const MessageSink& messages) {
    if (s.period.empty()) {
        messages(kCatalogueEffects, kMsgLagNoPeriod, name_args(s.name));
        return error(md, kStatusStepError);
    }
    if (s.within.empty()) {
        messages(kCatalogueEffects, kMsgLagNoWithin, name_args(s.name));
        return error(md, kStatusStepError);
    }
    const StatementVariable& lagged = s.variables.front();
    const int32_t c = class_index(md, lagged.name);
    if (c < 0) {
        messages(kCatalogueEffects, kMsgLaggedNotClass,
                 {MessageArg::of(int64_t(lagged.name.size())), MessageArg::of(lagged.name),
                  MessageArg::of(int64_t(s.name.size())), MessageArg::of(s.name)});
        return error(md, kStatusStepError);
    }
    cv.class_vars = {c};
    cv.column_count = md.class_vars[std::size_t(c)].level_count;
    md.constructs.push_back(cv);
    return 0;
}

}  // namespace

int build_constructed_variables(ModelDesc& md, const std::vector<EffectStatement>& statements,
                                const MessageSink& messages) {
    for (const EffectStatement& s : statements) {
        if (s.variables.empty()) {
            messages(kCatalogueEffects, kMsgNoVariables, name_args(s.name));
            return error(md, kStatusNoVariables);
        }
    }
    md.effect_stmt_map.clear();
    for (const EffectStatement& s : statements) {
        const int32_t first = int32_t(md.constructs.size());
        ConstructedVar cv;
        cv.kind = s.kind;
        cv.name = s.name;
        cv.effect_name = s.name;
        cv.details = s.details;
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
        md.effect_stmt_map.push_back({first, int32_t(md.constructs.size()) - first});
    }
    return 0;
}

}  // namespace ovr::effects
