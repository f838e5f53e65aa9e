// Odds ratios of a logit model: exp of a difference of the linear predictor
// between two settings, with Wald limits on the effect's denominator df.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/lsmeans/level_lookup.h"
#include "common/lsmeans/statement_options.h"
#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/engine/engine.h"
#include "common/host/graph_request.h"
#include "peltrax/graphics/odds_ratio_plot.h"
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/results/lcomb_tables.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

namespace fx = ovr::effects;

// The MODEL statement's ODDSRATIO lists (UNIT and AT: names and values)
// and its DIFF= choice.
constexpr int kSlotUnitNames = 26;
constexpr int kSlotUnitValues = 27;
constexpr int kSlotAtNames = 28;
constexpr int kSlotAtValues = 29;
constexpr int kSlotDiff = 30;
// Texts of catalogue 839.
constexpr int32_t kMsgUnitNotInModel = 747;
constexpr int32_t kMsgAtNotInModel = 748;
// Labels: two levels (with the AT text), the change of x at a level (one
// unit or its UNIT, without or with the AT text), the change of x.
constexpr int32_t kMsgLevels = 1016;
constexpr int32_t kMsgLevelsAt = 1017;
constexpr int32_t kMsgAtLevelOne = 1018;
constexpr int32_t kMsgAtLevelOneAt = 1019;
constexpr int32_t kMsgAtLevelUnit = 1020;
constexpr int32_t kMsgAtLevelUnitAt = 1021;
constexpr int32_t kMsgChangeOfOne = 1022;
constexpr int32_t kMsgChangeOfOneAt = 1023;
constexpr int32_t kMsgChangeOfUnit = 1024;
constexpr int32_t kMsgChangeOfUnitAt = 1025;
constexpr int32_t kMsgFootnoteOne = 907;
constexpr int32_t kMsgFootnoteUnit = 908;
constexpr int32_t kMsgFootnoteAt = 894;
constexpr int32_t kMsgShortAtLevel = 1027;
constexpr int32_t kMsgShortChange = 1028;
constexpr int32_t kMsgStatsHeader = 1065;
constexpr int32_t kMsgPlotLabel = 1026;
constexpr int32_t kMsgPlotDescription = 1082;
constexpr int32_t kMsgPlotFootnote = 1029;
constexpr int32_t kMsgPlotFootnoteUnit = 1030;
constexpr int32_t kMsgPlotFootnoteAt = 1031;
constexpr int32_t kMsgPlotFootnoteBoth = 1032;
// Width of the plot's statistics text: "%6g (%-6g, %-6g)" of three positive
// values (at most 12 characters each, as in 1.79769e+308) and its five
// characters of punctuation, so that no limit is ever cut.
constexpr int32_t kStatsWidth = 3 * 12 + 5;

inline constexpr double kExpUpper = 709.782712893384;
inline constexpr double kExpLower = -708.3964185;

// exp with the library's bounds: 0 far below, missing at or beyond the top.
double safe_exp(double x) {
    if (not_a_number(x) || x >= kExpUpper) return special_missing(kMissingOrdinary);
    return x <= kExpLower ? 0.0 : std::exp(x);
}

struct OddsRow {
    std::string label;
    std::string short_label;  // for the plot
    std::vector<double> L;  // over the design columns
    int32_t effect;
    bool change = false;    // a change of a continuous variable
    std::vector<double> layout_L;  // a multinomial response's: over its estimates' layout
    // The two settings compared: the level of CLASS variable `cls` in each
    // (none when cls < 0) and the continuous variables' values.
    int32_t cls = -1;
    int32_t level1 = -1, level2 = -1;
    std::vector<double> s1, s2;
};

// The text of an ODDSRATIO list: the names one blank apart and their values
// ("%-7g") one blank apart, as name=value for one variable and
// (names)=(values) for several; empty without items. Cut at `limit`.
std::string list_text(const std::vector<std::pair<std::string, double>>& items, int32_t limit) {
    if (items.empty()) return {};
    std::string names, values;
    for (const auto& [name, value] : items) {
        if (!names.empty()) {
            names += ' ';
            values += ' ';
        }
        names += name;
        char v[64];
        std::snprintf(v, sizeof v, "%-7g", value);
        values += v;
    }
    // The last value's padding would only leave a gap before the text that
    // follows it in a label.
    while (!values.empty() && values.back() == ' ') values.pop_back();
    std::string t = items.size() == 1 ? names + "=" + values : "(" + names + ")=(" + values + ")";
    if (limit > 0 && t.size() > size_t(limit)) t.resize(size_t(limit));
    return t;
}

// A list of the MODEL statement's ODDSRATIO option, variable by variable:
// each value against a continuous variable of the model. A listed variable
// that is not one is reported (`message`) and ignored (status at least 4).
// *given: some value came from the list.
void apply_variable_list(PelFitContext* ctx, int names_slot, int values_slot, int32_t message,
                         std::vector<double>* into, std::vector<bool>* named, bool* given,
                         std::vector<std::pair<std::string, double>>* listed) {
    const fx::ModelDesc& m = *ctx->model;
    *given = false;
    if (ctx->model_node == nullptr) return;
    const std::vector<std::string> names = lsmeans::options::slot_variable_names(ctx->input, ctx->model_node, names_slot);
    const std::vector<double> values = lsmeans::options::slot_list(ctx->model_node, values_slot);
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        int32_t index = -1;
        if (lsmeans::find_model_variable(m, names[i], &index) <= 0 || index < 0 || size_t(index) >= into->size()) {
            hostIssueMessage(kCataloguePeltrax, message, int32_t(names[i].size()), names[i].c_str());
            ctx->running_status = std::max(ctx->running_status, 4);
            continue;
        }
        (*into)[size_t(index)] = values[i];
        if (named != nullptr) (*named)[size_t(index)] = true;
        listed->emplace_back(m.cont_vars[size_t(index)].name, values[i]);
        *given = true;
    }
}


// The level of CLASS variable v in design column `column` of effect en, -1
// when v is not in it.
int32_t column_level(const fx::EffectEntry& en, int32_t column, int32_t v) {
    for (int32_t k = 0; k < en.class_count(); ++k) {
        if (en.class_vars[size_t(k)] != v) continue;
        const int32_t width = en.class_count();
        const size_t at = size_t(column) * size_t(width) + size_t(k);
        if (en.combination_width > 0 &&
            en.combination_table.size() >= size_t(column + 1) * size_t(en.combination_width))
            return en.combination_table[size_t(column) * size_t(en.combination_width) + size_t(en.construct_ref_count() + k)];
        return at < en.level_table.size() ? en.level_table[at] : -1;
    }
    return -1;
}

// The linear-predictor row at a setting: CLASS variable `fixed` at level
// `level` (none when fixed < 0), every other CLASS variable averaged over
// its levels, the continuous variables at `x`.
std::vector<double> predictor_row(const fx::ModelDesc& m, int32_t p, int32_t fixed, int32_t level,
                                  const std::vector<double>& x) {
    std::vector<double> row(size_t(p), 0.0);
    for (const fx::EffectEntry& en : m.effects) {
        double cont = 1;
        for (int32_t c : en.cont_vars) cont *= c >= 0 && size_t(c) < x.size() ? x[size_t(c)] : 0.0;
        const bool has_fixed = std::find(en.class_vars.begin(), en.class_vars.end(), fixed) != en.class_vars.end();
        double share = 1;
        for (int32_t v : en.class_vars)
            if (v != fixed) share *= std::max(m.class_vars[size_t(v)].level_count, 1);
        for (int32_t c = 0; c < en.combination_count; ++c) {
            if (has_fixed && column_level(en, c, fixed) != level) continue;
            const int32_t j = en.first_column + c;
            if (j >= 0 && j < p) row[size_t(j)] = cont / share;
        }
    }
    return row;
}

// The trimmed text of level `level` of CLASS variable v.
std::string level_label(const fx::ModelDesc& m, int32_t v, int32_t level) {
    const fx::ModelVarEntry& e = m.class_vars[size_t(v)];
    std::string t = level >= 0 && size_t(level) < e.level_texts.size() ? e.level_texts[size_t(level)] : std::string();
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// DIFF= of the ODDSRATIO option: which levels are compared.
enum class LevelPairs { kAll, kNone, kLast, kFirst };

LevelPairs level_pairs(const PelFitContext* ctx) {
    double code = 0;
    const abi::OptionSlot* slot = ctx->model_node != nullptr ? given_option(ctx->model_node, kSlotDiff) : nullptr;
    if (slot != nullptr) code = slot->value.number;
    if (slot == nullptr || code == 7) return LevelPairs::kLast;
    return code == 6 ? LevelPairs::kNone : code == 8 ? LevelPairs::kFirst : LevelPairs::kAll;
}

// The rows of a multinomial response over its estimates' layout: the
// cumulative logit's one response function, or one row per generalized logit
// (function f, the f-th level other than the reference one), its label led
// by "level: ". The width of the layout; 0 without a multinomial response.
int32_t expand_by_function(const PelFitContext* ctx, const MultinomialTerms* mt, int32_t p,
                           std::vector<OddsRow>* rows, const effects::ModelVarEntry** response,
                           std::vector<int32_t>* function_level, int32_t* level_width) {
    if (mt == nullptr) return 0;
    const std::vector<LayoutPosition> positions = multinomial_positions(ctx, p);
    if (positions.empty()) return 0;
    const int32_t k = mt->category_count, w = int32_t(positions.size());
    if (mt->cumulative) {
        // Differences leave the cut-points out: the slopes only.
        for (OddsRow& r : *rows) {
            r.layout_L.assign(size_t(w), 0.0);
            layout_row(r.L.data(), positions, -1, r.layout_L.data());
        }
        return w;
    }
    const ResponseSpec* rs = ctx->response;
    if (rs != nullptr && rs->is_class && rs->class_index >= 0 && ctx->model != nullptr &&
        size_t(rs->class_index) < ctx->model->class_vars.size())
        *response = &ctx->model->class_vars[size_t(rs->class_index)];
    const int32_t functions = k - 1;
    std::vector<OddsRow> out;
    for (const OddsRow& r : *rows)
        for (int32_t f = 0; f < functions; ++f) {
            OddsRow e = r;
            const int32_t level = f < mt->reference_category ? f : f + 1;
            e.layout_L.assign(size_t(w), 0.0);
            layout_row(r.L.data(), positions, level, e.layout_L.data());
            if (*response != nullptr && size_t(level) < (*response)->level_texts.size()) {
                const std::string& t = (*response)->level_texts[size_t(level)];
                *level_width = std::max(*level_width, int32_t(t.size()));
                e.label = t + ": " + r.label;
                e.short_label = t + ": " + r.short_label;
            }
            function_level->push_back(level);
            out.push_back(std::move(e));
        }
    *rows = std::move(out);
    return w;
}

// The plot's statistics text "e (l, u)": the odds ratio right justified and
// each limit left justified in fields of 6, six significant digits each
// ("%6g"), a missing value shown as ".".
std::string odds_ratio_stats(double estimate, double lower, double upper) {
    auto g = [](double v, bool right) {
        char t[32];
        if (not_a_number(v)) std::snprintf(t, sizeof t, right ? "%6s" : "%-6s", ".");
        else std::snprintf(t, sizeof t, right ? "%6g" : "%-6g", v);
        return std::string(t);
    };
    return g(estimate, true) + " (" + g(lower, false) + ", " + g(upper, false) + ")";
}

}  // namespace

// The mean of each continuous variable over the used observations, read
// from the design's cross-products: the columns of an effect whose only
// continuous variable is x sum to x over the level combinations of its
// CLASS variables, and the intercept's column (or, without one, the columns
// of an effect of CLASS variables alone) sum to 1. Missing where no such
// effect exists.
std::vector<double> covariate_means(PelFitContext* ctx) {
    const fx::ModelDesc& m = *ctx->model;
    std::vector<double> mean(m.cont_vars.size(), special_missing(kMissingOrdinary));
    const PelFitSummary* s = ctx->fit_summary;
    // A multinomial response's summary holds no cross-products of the
    // design (its columns are laid out by response function).
    const double* cross = s == nullptr                                       ? nullptr
                          : s->xpx == nullptr && ctx->dist == kDistMultinomial ? design_cross_products(ctx)
                                                                               : s->xpx;
    if (cross == nullptr) return mean;
    auto xpx = [&](int32_t i, int32_t j) {
        return cross[i >= j ? numeric::packed_index(i, j) : numeric::packed_index(j, i)];
    };
    std::vector<int32_t> ones;
    for (const fx::EffectEntry& en : m.effects)
        if (en.cont_vars.empty() && en.construct_refs.empty() && (en.class_count() <= 1)) {
            for (int32_t c = 0; c < en.combination_count; ++c) ones.push_back(en.first_column + c);
            break;
        }
    double n = 0;
    for (int32_t i : ones)
        for (int32_t j : ones) n += xpx(i, j);
    if (!(n > 0)) return mean;
    for (const fx::EffectEntry& en : m.effects) {
        if (en.cont_vars.size() != 1 || !en.construct_refs.empty()) continue;
        const int32_t x = en.cont_vars[0];
        if (x < 0 || size_t(x) >= mean.size() || !not_a_number(mean[size_t(x)])) continue;
        double sum = 0;
        for (int32_t c = 0; c < en.combination_count; ++c)
            for (int32_t i : ones) sum += xpx(en.first_column + c, i);
        mean[size_t(x)] = sum / n;
    }
    return mean;
}

void odds_ratio_estimates(PelFitContext* ctx) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || !s->odds_ratios || s->solution == nullptr || s->covb == nullptr) return;
    // exp of a difference is an odds ratio under the logit link, the
    // cumulative logit and generalized logits.
    const bool multinomial = ctx->dist == kDistMultinomial;
    const auto* mt = multinomial && ctx->dist_set != nullptr
                         ? static_cast<const MultinomialTerms*>(ctx->dist_set->multinomial)
                         : nullptr;
    if (multinomial ? mt == nullptr || (mt->cumulative && ctx->link != kLinkCumLogit) : ctx->link != kLinkLogit)
        return;
    const fx::ModelDesc& m = *ctx->model;
    PelLabelArea* a = label_area(ctx);
    const int32_t p = a->design_columns;
    std::vector<OddsRow> rows;
    std::vector<char> label(size_t(a->name_size));
    const size_t X = m.cont_vars.size();
    std::vector<double> unit(X, 1.0), base = covariate_means(ctx);
    std::vector<bool> unit_named(X, false), at_named(X, false);
    bool units_given = false, at_given = false;
    std::vector<std::pair<std::string, double>> unit_items, at_items;
    apply_variable_list(ctx, kSlotUnitNames, kSlotUnitValues, kMsgUnitNotInModel, &unit, &unit_named, &units_given,
                        &unit_items);
    apply_variable_list(ctx, kSlotAtNames, kSlotAtValues, kMsgAtNotInModel, &base, &at_named, &at_given, &at_items);
    const std::string unit_text = list_text(unit_items, a->name_size);
    const std::string at_text = list_text(at_items, a->name_size);
    const LevelPairs pairs = level_pairs(ctx);
    auto label_text = [&](auto... args) {
        const int32_t n = format_message(label.data(), a->name_size, args...);
        return std::string(label.data(), size_t(std::max(n, 0)));
    };
    auto len = [](const std::string& t) { return int32_t(t.size()); };
    // The change of x by its unit (one, or the UNIT given for x), at the AT
    // values when AT is given.
    auto change_text = [&](int32_t x) {
        const std::string& name = m.cont_vars[size_t(x)].name;
        const double u = unit[size_t(x)];
        if (unit_named[size_t(x)])
            return at_given ? label_text(kMsgChangeOfUnitAt, u, len(name), name.c_str(), len(at_text), at_text.c_str())
                            : label_text(kMsgChangeOfUnit, u, len(name), name.c_str());
        return at_given ? label_text(kMsgChangeOfOneAt, len(name), name.c_str(), len(at_text), at_text.c_str())
                        : label_text(kMsgChangeOfOne, len(name), name.c_str());
    };
    // The same at a level of the effect E.
    auto change_at_text = [&](int32_t x, const std::string& e, const std::string& level) {
        const std::string& name = m.cont_vars[size_t(x)].name;
        const double u = unit[size_t(x)];
        const char *n = name.c_str(), *et = e.c_str(), *lt = level.c_str();
        if (unit_named[size_t(x)])
            return at_given ? label_text(kMsgAtLevelUnitAt, u, len(name), n, len(at_text), at_text.c_str(), len(e), et,
                                         len(level), lt)
                            : label_text(kMsgAtLevelUnit, u, len(name), n, len(e), et, len(level), lt);
        return at_given ? label_text(kMsgAtLevelOneAt, len(name), n, len(at_text), at_text.c_str(), len(e), et,
                                     len(level), lt)
                        : label_text(kMsgAtLevelOne, len(name), n, len(e), et, len(level), lt);
    };
    auto difference = [&](const std::vector<double>& r1, const std::vector<double>& r2) {
        std::vector<double> L(static_cast<size_t>(p));
        for (int32_t j = 0; j < p; ++j) L[size_t(j)] = r1[size_t(j)] - r2[size_t(j)];
        return L;
    };
    // Continuous variables that an effect with CLASS variables also holds.
    std::vector<bool> with_class(X, false);
    for (const fx::EffectEntry& en : m.effects)
        if (en.class_count() > 0)
            for (int32_t x : en.cont_vars) with_class[size_t(x)] = true;
    // The effect visited when the rows of CLASS variable c come out: the
    // first with c that is not passed over.
    auto visited_effect = [&](int32_t c) -> const std::string& {
        for (const fx::EffectEntry& en : m.effects) {
            if (!en.construct_refs.empty() || en.class_count() == 0) continue;
            if (std::find(en.class_vars.begin(), en.class_vars.end(), c) == en.class_vars.end()) continue;
            const size_t k = en.cont_vars.size();
            if ((k >= 1 && en.class_count() >= 2) || (k >= 2)) continue;
            return en.name;
        }
        return m.class_vars[size_t(c)].name;
    };
    bool covariate_missing = false;
    for (size_t x = 0; x < X; ++x) covariate_missing |= not_a_number(base[x]);
    std::vector<bool> class_done(m.class_vars.size(), false), cont_done(X, false);
    for (int32_t e = 0; e < int32_t(m.effects.size()); ++e) {
        const fx::EffectEntry& en = m.effects[size_t(e)];
        if (!en.construct_refs.empty() || en.cont_vars.size() > 1) continue;
        if (en.class_count() == 1) {
            const int32_t c = en.class_vars[0];
            const int32_t levels = m.class_vars[size_t(c)].level_count;
            if (en.cont_vars.empty()) {
                // The levels of c against each other, every covariate at its
                // base value and the other CLASS variables averaged.
                if (class_done[size_t(c)] || pairs == LevelPairs::kNone || levels < 2 || covariate_missing) continue;
                class_done[size_t(c)] = true;
                std::vector<std::pair<int32_t, int32_t>> compared;
                for (int32_t i = 0; i < levels; ++i)
                    for (int32_t k = i + 1; k < levels; ++k) {
                        if (pairs == LevelPairs::kAll) compared.emplace_back(i, k);
                        else if (pairs == LevelPairs::kFirst && i == 0) compared.emplace_back(k, 0);
                        else if (pairs == LevelPairs::kLast && k == levels - 1) compared.emplace_back(i, k);
                    }
                for (const auto& [l1, l2] : compared) {
                    OddsRow r;
                    r.effect = e;
                    r.L = difference(predictor_row(m, p, c, l1, base), predictor_row(m, p, c, l2, base));
                    r.cls = c;
                    r.level1 = l1;
                    r.level2 = l2;
                    r.s1 = r.s2 = base;
                    const std::string t1 = en.name + " " + level_label(m, c, l1), t2 = level_label(m, c, l2);
                    r.short_label = label_text(kMsgLevels, len(t1), t1.c_str(), len(t2), t2.c_str());
                    r.label = at_given ? label_text(kMsgLevelsAt, len(t1), t1.c_str(), len(t2), t2.c_str(),
                                                    len(at_text), at_text.c_str())
                                       : r.short_label;
                    rows.push_back(std::move(r));
                }
            } else {
                // x * c: the change of x at each level of c.
                const int32_t x = en.cont_vars[0];
                if (cont_done[size_t(x)] || covariate_missing) continue;
                std::vector<double> moved(base);
                moved[size_t(x)] += unit[size_t(x)];
                const std::string& visited = visited_effect(c);
                for (int32_t l = 0; l < levels; ++l) {
                    OddsRow r;
                    r.effect = e;
                    r.L = difference(predictor_row(m, p, c, l, moved), predictor_row(m, p, c, l, base));
                    r.change = true;
                    r.cls = c;
                    r.level1 = r.level2 = l;
                    r.s1 = moved;
                    r.s2 = base;
                    const std::string level = level_label(m, c, l);
                    r.label = change_at_text(x, visited, level);
                    const std::string& xname = m.cont_vars[size_t(x)].name;
                    r.short_label = label_text(kMsgShortAtLevel, len(xname), xname.c_str(), len(visited),
                                               visited.c_str(), len(level), level.c_str());
                    rows.push_back(std::move(r));
                }
            }
        } else if (en.class_count() == 0 && en.cont_vars.size() == 1) {
            // Every continuous variable of no effect with CLASS variables,
            // in model order: the change of x by its unit, the others at
            // their base values.
            if (covariate_missing) continue;
            for (int32_t g = 0; g < int32_t(m.effects.size()); ++g) {
                const fx::EffectEntry& eg = m.effects[size_t(g)];
                if (eg.class_count() != 0 || eg.cont_vars.size() != 1 || !eg.construct_refs.empty()) continue;
                const int32_t x = eg.cont_vars[0];
                if (cont_done[size_t(x)] || with_class[size_t(x)]) continue;
                cont_done[size_t(x)] = true;
                std::vector<double> moved(base);
                moved[size_t(x)] += unit[size_t(x)];
                OddsRow r;
                r.effect = g;
                r.L = difference(predictor_row(m, p, -1, 0, moved), predictor_row(m, p, -1, 0, base));
                r.change = true;
                r.s1 = moved;
                r.s2 = base;
                r.label = change_text(x);
                const std::string& xname = m.cont_vars[size_t(x)].name;
                r.short_label = label_text(kMsgShortChange, len(xname), xname.c_str());
                rows.push_back(std::move(r));
            }
        }
    }
    // The variables that get columns: the CLASS variable of each row and the
    // continuous variables whose change a row labels.
    std::vector<bool> class_column(m.class_vars.size(), false), cont_column(X, false);
    for (const OddsRow& r : rows) {
        if (r.cls >= 0) class_column[size_t(r.cls)] = true;
        for (size_t x = 0; x < X && r.change; ++x)
            if (r.s1[x] != r.s2[x]) cont_column[x] = true;
    }
    // A multinomial response's estimates are laid out by response function
    // (cumulative logit: the cut-points, then the design columns after the
    // intercept; generalized logits: design column c of the f-th category
    // other than the reference one at c r + f, r of them): each row moves
    // there, one row per function, its label led by the function's level.
    const effects::ModelVarEntry* response = nullptr;
    std::vector<int32_t> function_level;
    int32_t level_width = 1;
    const int32_t layout = expand_by_function(ctx, mt, p, &rows, &response, &function_level, &level_width);
    const int32_t width_all = multinomial ? layout : p;
    // The solution and covariance over every design column.
    std::vector<int32_t> at(static_cast<size_t>(width_all), -1);
    for (int32_t j = 0, next = 0; j < width_all; ++j) {
        const bool estimable = s->pivots == nullptr || s->pivots[j] == '1';
        if (estimable || !s->compressed) at[size_t(j)] = next++;
    }
    auto cov = [&](int32_t i, int32_t j) -> double {
        if (at[size_t(i)] < 0 || at[size_t(j)] < 0) return 0.0;
        if (s->pivots != nullptr && (s->pivots[i] != '1' || s->pivots[j] != '1')) return 0.0;
        const int64_t r = at[size_t(i)], c = at[size_t(j)];
        return s->covb[r >= c ? numeric::packed_index(r, c) : numeric::packed_index(c, r)];
    };
    auto beta = [&](int32_t j) -> double {
        if (at[size_t(j)] < 0 || (s->pivots != nullptr && s->pivots[j] != '1')) return 0.0;
        return s->solution[at[size_t(j)]];
    };

    int32_t width = 1, short_width = 1;
    for (const OddsRow& r : rows) {
        width = std::max(width, int32_t(r.label.size()));
        short_width = std::max(short_width, int32_t(r.short_label.size()));
    }
    width = std::min(width, a->name_size);
    short_width = std::min(short_width, a->name_size);
    char* text = text_buffer(ctx, width);
    // The plot's columns: the short label and, with STATS, the odds ratio
    // and its limits as one text.
    const GraphicsRequests& graphics = graphics_requests();
    const bool plot = graphics.odds_ratio_plot != 0;
    const OddsRatioPlotRequest& request = graphics.odds_ratio;
    const bool label_given = ctx->model_node != nullptr && abi::node_flag(ctx->model_node, slots::model::kFlagOddsRatioLabel);
    char* short_text = plot ? text_buffer(ctx, short_width) : nullptr;
    char* stats_text = plot && request.stats ? text_buffer(ctx, kStatsWidth + 1) : nullptr;
    char* cl = text_buffer(ctx, 64);
    const double missing = special_missing(kMissingOrdinary);
    double estimate = 0, df = 0, alpha = s->alpha, lower = 0, upper = 0;
    // The two settings' cells: per CLASS variable a text of the cell width
    // or a number, per continuous variable a number.
    const size_t C = m.class_vars.size();
    const int32_t cell = std::max(a->cell_width, 1);
    std::vector<char> class_text[2] = {std::vector<char>(C * size_t(cell), ' '), std::vector<char>(C * size_t(cell), ' ')};
    std::vector<double> class_value[2] = {std::vector<double>(C), std::vector<double>(C)};
    std::vector<double> cont_value[2] = {std::vector<double>(X), std::vector<double>(X)};
    std::vector<HostVarDescriptor> renamed;  // the second setting's descriptors
    renamed.reserve(C);
    std::vector<std::string> second_names;
    second_names.reserve(C + X);
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 900, "OddsRatios", 0);
    // Generalized logits: the response level of each row.
    ResponseLevelColumn level(ctx);
    if (response == nullptr) level.response = nullptr;
    level.add(out);
    if (response != nullptr && !label_given) tbl_set_int_attr(out, "Idprt", 1);
    // The label is printed when LABEL asks for it; otherwise the columns of
    // the settings say what each row compares, and the label is kept in the
    // table's data for the plot and the saved table.
    tbl_add_text_column_shown(out, width, text, 1015, "Label", label_given ? 1 : 0);
    if (plot) {
        tbl_add_text_column(out, short_width, short_text, 1015, "ShortLabel");
        if (request.stats) tbl_add_text_column(out, kStatsWidth, stats_text, kMsgStatsHeader, "Stats");
    }
    const int32_t print = label_given ? 0 : 1;
    for (int setting = 0; setting < 2; ++setting) {
        for (size_t v = 0; v < C; ++v) {
            HostVarDescriptor* d = m.class_vars[v].var;
            if (!class_column[v] || d == nullptr) continue;
            const bool numeric = d->type == kHostVarNumeric;
            const int32_t w = std::max(a->width_fixed != nullptr ? a->width_fixed[v] : cell, 1);
            void* buffer = numeric ? static_cast<void*>(&class_value[setting][v])
                                   : static_cast<void*>(class_text[setting].data() + v * size_t(cell));
            if (setting == 0) {
                tbl_add_descriptor_column(out, buffer, d, std::min(w, cell), numeric ? "NumVar" : "Var", print);
                continue;
            }
            second_names.push_back("_" + std::string(d->name, size_t(std::max<int16_t>(d->name_length, 0))));
            renamed.push_back(*d);
            renamed.back().name = second_names.back().c_str();
            renamed.back().name_length = int16_t(second_names.back().size());
            tbl_add_descriptor_column(out, buffer, &renamed.back(), std::min(w, cell), numeric ? "_NumVar" : "_Var",
                                      print);
        }
        for (size_t x = 0; x < X; ++x) {
            if (!cont_column[x]) continue;
            const std::string& name = m.cont_vars[x].name;
            std::string column = setting == 0 ? name : "_" + name;
            second_names.push_back(column);
            const std::string& held = second_names.back();
            tbl_add_num_column_attrs2(out, &cont_value[setting][x], held.c_str(), len(held), 0, held.c_str(),
                                      setting == 0 ? "AtVar" : "_AtVar", "prt", print);
        }
    }
    tbl_add_num_column(out, &estimate, 904, "Estimate");
    tbl_add_num_column(out, &df, 239, "DF");
    tbl_add_num_column(out, &alpha, 242, "Alpha");
    tbl_add_num_column(out, &lower, 902, "Lower");
    tbl_add_num_column(out, &upper, 903, "Upper");
    const int32_t cl_length = format_message(cl, 64, 901, 100 * (1 - s->alpha));
    tbl_set_text_attr(out, "cltext", cl, cl_length);
    if (!label_given) tbl_set_int_attr(out, "Atprt", 1);
    if (label_given) tbl_set_int_attr(out, "labelprt", 1);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.OddsRatios");
    // The cells of a CLASS variable at a level (blank and ._ without one).
    const double not_applicable = special_missing(kMissingNotApplicable);
    auto put_level = [&](int setting, int32_t v, int32_t l) {
        const std::string t = l >= 0 ? level_label(m, v, l) : std::string();
        put_text(class_text[setting].data() + size_t(v) * size_t(cell), cell, t.data(), len(t));
        const auto& values = m.class_vars[size_t(v)].level_values;
        class_value[setting][size_t(v)] = l >= 0 && size_t(l) < values.size() ? values[size_t(l)] : not_applicable;
    };
    bool continuous = false;
    // The plotted range: the odds ratios (RANGE=CLIP) or their limits.
    double smallest = std::numeric_limits<double>::max(), largest = -std::numeric_limits<double>::max();
    for (size_t n = 0; n < rows.size(); ++n) {
        const OddsRow& r = rows[n];
        put_text(text, width, r.label.data(), int32_t(r.label.size()));
        if (plot) put_text(short_text, short_width, r.short_label.data(), int32_t(r.short_label.size()));
        if (response != nullptr) level.put(function_level[n]);
        for (size_t v = 0; v < C; ++v) {
            if (!class_column[v]) continue;
            put_level(0, int32_t(v), r.cls == int32_t(v) ? r.level1 : -1);
            put_level(1, int32_t(v), r.cls == int32_t(v) ? r.level2 : -1);
        }
        for (size_t x = 0; x < X; ++x) {
            cont_value[0][x] = x < r.s1.size() ? r.s1[x] : missing;
            cont_value[1][x] = x < r.s2.size() ? r.s2[x] : missing;
        }
        continuous = continuous || r.change;
        const std::vector<double>& Lw = multinomial ? r.layout_L : r.L;
        double lb = 0, var = 0;
        for (int32_t i = 0; i < width_all; ++i) {
            if (Lw[size_t(i)] == 0) continue;
            lb += Lw[size_t(i)] * beta(i);
            for (int32_t j = 0; j < width_all; ++j)
                if (Lw[size_t(j)] != 0) var += Lw[size_t(i)] * cov(i, j) * Lw[size_t(j)];
        }
        // A row outside the row space of the design has no estimate.
        std::vector<int32_t> flags;
        const bool estimable = !rows_estimable(ctx, r.L, 1, &flags) || flags[0] == 0;
        const double effect_df = s->effect_df != nullptr ? s->effect_df[r.effect] : missing;
        estimate = df = lower = upper = missing;
        if (estimable && var > 0) {
            const double se = std::sqrt(var);
            double q = missing;
            if (!not_a_number(effect_df)) {
                // No limits at 0 df.
                df = effect_df;
                if (df > 0 && numeric::t_quantile(1 - alpha / 2, df, &q) != 0) q = missing;
            } else {
                df = special_missing(kMissingPlusInfinity);
                q = numeric::normal_quantile(1 - alpha / 2);
            }
            estimate = safe_exp(lb);
            if (!not_a_number(q)) {
                lower = safe_exp(lb - q * se);
                upper = safe_exp(lb + q * se);
            }
        }
        if (plot && !not_a_number(estimate)) {
            if (request.clip) {
                smallest = std::min(smallest, estimate);
                largest = std::max(largest, estimate);
            } else {
                if (!not_a_number(lower)) smallest = std::min(smallest, lower);
                if (!not_a_number(upper)) largest = std::max(largest, upper);
            }
        }
        if (stats_text != nullptr) {
            const std::string t = odds_ratio_stats(estimate, lower, upper);
            put_text(stats_text, kStatsWidth, t.data(), int32_t(t.size()));
        }
        tbl_emit_row(out);
    }
    // What the odds ratios of continuous variables are for; with both UNIT
    // and AT the labels say it row by row.
    if (continuous && !(units_given && at_given)) {
        char* note = text_buffer(ctx, a->name_size);
        const int32_t n = format_message(note, a->name_size,
                                         units_given ? kMsgFootnoteUnit : at_given ? kMsgFootnoteAt : kMsgFootnoteOne);
        tbl_set_text_attr(out, "Footnote", note, n);
        release_block(note);
    }
    void* published = out->published;
    tbl_close_table(out);
    if (plot && !rows.empty()) {
        if (OrPlotOptions* o = create_orplot_options()) {
            o->balance_panels = request.panel > 0 ? 1 : 0;
            o->rows_per_panel = request.panel < 0 ? -request.panel : request.panel;
            o->row_count = int32_t(std::min<size_t>(rows.size(), 2147483647u));
            o->log_base = request.log_base;
            o->orientation = 0;
            o->order = request.order;
            // The range given, else the one the rows span; a range out of
            // order falls back to the rows'.
            const double lo = smallest == std::numeric_limits<double>::max() ? missing : smallest;
            const double hi = largest == -std::numeric_limits<double>::max() ? missing : largest;
            o->or_min = !not_a_number(request.range_min) ? request.range_min : lo;
            o->or_max = !not_a_number(request.range_max) ? request.range_max : hi;
            if (!not_a_number(o->or_min) && !not_a_number(o->or_max) && o->or_min > o->or_max) {
                o->or_min = not_a_number(lo) || not_a_number(hi) ? missing : std::min(lo, hi);
                o->or_max = not_a_number(lo) || not_a_number(hi) ? missing : std::max(lo, hi);
            }
            o->output_manager = out->manager;
            o->product_proc = "Vell.Peltrax";
            o->table_handle = published;
            o->plot_label = graph_message(kCataloguePeltrax, kMsgPlotLabel, 100 * (1 - s->alpha));
            if (continuous) {
                const char *u = unit_text.c_str(), *t = at_text.c_str();
                o->footnote = units_given && at_given
                                  ? graph_message(kCataloguePeltrax, kMsgPlotFootnoteBoth, len(unit_text), u,
                                                  len(at_text), t)
                              : units_given ? graph_message(kCataloguePeltrax, kMsgPlotFootnoteUnit, len(unit_text), u)
                              : at_given    ? graph_message(kCataloguePeltrax, kMsgPlotFootnoteAt, len(at_text), t)
                                            : graph_message(kCataloguePeltrax, kMsgPlotFootnote);
            }
            o->description = graph_message(kCataloguePeltrax, kMsgPlotDescription);
            o->lower_column = "Lower";
            o->upper_column = "Upper";
            o->estimate_column = "Estimate";
            o->effect_column = "ShortLabel";
            if (request.stats) o->stats_column = "Stats";
            draw_odds_ratio_plot(o);
            free_orplot_options(o);
        }
    }
    release_block(text);
    release_block(short_text);
    release_block(stats_text);
    release_block(cl);
}

}  // namespace ovr::peltrax
