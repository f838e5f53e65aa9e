// Odds ratios of a logit model: exp of a difference of the linear predictor
// between two settings, with Wald limits on the effect's denominator df.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/lsmeans/level_lookup.h"
#include "common/lsmeans/statement_options.h"
#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/table_layer.h"
#include "peltrax/graphics/odds_ratio_plot.h"
#include "peltrax/graphics/residual_graphics.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

namespace fx = ovr::effects;

// The MODEL statement's UNIT list: names and values.
constexpr int kSlotUnitNames = 26;
constexpr int kSlotUnitValues = 27;
// Texts of catalogue 839.
constexpr int32_t kMsgUnitNotInModel = 747;
constexpr int32_t kMsgChangeOfOne = 1022;
constexpr int32_t kMsgChangeOfUnit = 1024;
constexpr int32_t kMsgFootnoteOne = 907;
constexpr int32_t kMsgFootnoteUnit = 908;

inline constexpr double kExpUpper = 709.782712893384;
inline constexpr double kExpLower = -708.3964185;

// exp with the library's bounds: 0 far below, missing at or beyond the top.
double safe_exp(double x) {
    if (not_a_number(x) || x >= kExpUpper) return special_missing(kMissingOrdinary);
    return x <= kExpLower ? 0.0 : std::exp(x);
}

struct OddsRow {
    std::string label;
    std::vector<double> L;  // over the design columns
    int32_t effect;
};

// The change of each continuous variable of the model: 1, or its value in
// the UNIT list. A listed variable that is not a continuous variable of the
// model is reported and ignored (status at least 4). *given: some value
// came from the list.
std::vector<double> unit_changes(PelFitContext* ctx, bool* given) {
    const fx::ModelDesc& m = *ctx->model;
    std::vector<double> unit(m.cont_vars.size(), 1.0);
    *given = false;
    if (ctx->model_node == nullptr) return unit;
    const std::vector<std::string> names =
        lsmeans::options::slot_variable_names(ctx->input, ctx->model_node, kSlotUnitNames);
    const std::vector<double> values = lsmeans::options::slot_list(ctx->model_node, kSlotUnitValues);
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
        int32_t index = -1;
        if (lsmeans::find_model_variable(m, names[i], &index) <= 0 || index < 0 || size_t(index) >= unit.size()) {
            hostIssueMessage(kCataloguePeltrax, kMsgUnitNotInModel, int32_t(names[i].size()), names[i].c_str());
            ctx->running_status = std::max(ctx->running_status, 4);
            continue;
        }
        unit[size_t(index)] = values[i];
        *given = true;
    }
    return unit;
}

}  // namespace

void odds_ratio_estimates(PelFitContext* ctx) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || !s->odds_ratios || s->solution == nullptr || s->covb == nullptr) return;
    if (ctx->link != kLinkLogit || ctx->dist == kDistMultinomial) return;
    const fx::ModelDesc& m = *ctx->model;
    PelLabelArea* a = label_area(ctx);
    const int32_t p = a->design_columns;
    std::vector<OddsRow> rows;
    std::vector<char> label(size_t(a->name_size));
    bool units_given = false;
    const std::vector<double> unit = unit_changes(ctx, &units_given);
    // Main effects of one CLASS variable: each level against the last;
    // main effects of one continuous variable: a change of one unit.
    for (int32_t e = 0; e < int32_t(m.effects.size()); ++e) {
        const fx::EffectEntry& en = m.effects[size_t(e)];
        if (!en.construct_refs.empty()) continue;
        if (en.class_count() == 1 && en.cont_vars.empty() && en.combination_count > 1) {
            const int32_t last = en.combination_count - 1;
            std::vector<char> l2(size_t(a->name_size) + 1);
            const int32_t n2 = subject_label(l2.data(), m, e, last, true);
            const std::string level2(l2.data() + en.name.size() + 1, size_t(std::max<int32_t>(0, n2 - int32_t(en.name.size()) - 1)));
            for (int32_t c = 0; c < last; ++c) {
                OddsRow r;
                r.effect = e;
                r.L.assign(size_t(p), 0.0);
                r.L[size_t(en.first_column + c)] = 1;
                r.L[size_t(en.first_column + last)] = -1;
                std::vector<char> l1(size_t(a->name_size) + 1);
                const int32_t n1 = subject_label(l1.data(), m, e, c, false);
                const int32_t n = format_message(label.data(), a->name_size, 1016, n1, l1.data(),
                                                 int32_t(level2.size()), level2.c_str());
                r.label.assign(label.data(), size_t(n));
                rows.push_back(std::move(r));
            }
        } else if (en.class_count() == 0 && en.cont_vars.size() == 1 && en.combination_count == 1) {
            OddsRow r;
            r.effect = e;
            r.L.assign(size_t(p), 0.0);
            const int32_t x = en.cont_vars.front();
            const bool listed = x >= 0 && size_t(x) < unit.size() && unit[size_t(x)] != 1.0;
            r.L[size_t(en.first_column)] = listed ? unit[size_t(x)] : 1.0;
            const int32_t n = listed ? format_message(label.data(), a->name_size, kMsgChangeOfUnit, unit[size_t(x)],
                                                      int32_t(en.name.size()), en.name.c_str())
                                     : format_message(label.data(), a->name_size, kMsgChangeOfOne,
                                                      int32_t(en.name.size()), en.name.c_str());
            r.label.assign(label.data(), size_t(n));
            rows.push_back(std::move(r));
        }
    }
    // The solution and covariance over every design column.
    std::vector<int32_t> at(static_cast<size_t>(p), -1);
    for (int32_t j = 0, next = 0; j < p; ++j) {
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

    int32_t width = 1;
    for (const OddsRow& r : rows) width = std::max(width, int32_t(r.label.size()));
    width = std::min(width, a->name_size);
    char* text = text_buffer(ctx, width);
    char* cl = text_buffer(ctx, 64);
    const double missing = special_missing(kMissingOrdinary);
    double estimate = 0, df = 0, alpha = s->alpha, lower = 0, upper = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 900, "OddsRatios", 0);
    tbl_add_text_column(out, width, text, 1015, "Label");
    tbl_add_num_column(out, &estimate, 904, "Estimate");
    tbl_add_num_column(out, &df, 239, "DF");
    tbl_add_num_column(out, &alpha, 242, "Alpha");
    tbl_add_num_column(out, &lower, 902, "Lower");
    tbl_add_num_column(out, &upper, 903, "Upper");
    const int32_t cl_length = format_message(cl, 64, 901, 100 * (1 - s->alpha));
    tbl_set_text_attr(out, "cltext", cl, cl_length);
    tbl_set_int_attr(out, "labelprt", 1);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.OddsRatios");
    bool continuous = false;
    OrPlotOptions plot;
    plot.confidence = 100 * (1 - s->alpha);
    plot.rows_per_panel = std::max(graphics_requests().odds_ratio_panel, 0);
    plot.balance_panels = graphics_requests().odds_ratio_panel > 0;
    for (const OddsRow& r : rows) {
        put_text(text, width, r.label.data(), int32_t(r.label.size()));
        continuous = continuous || m.effects[size_t(r.effect)].class_count() == 0;
        double lb = 0, var = 0;
        for (int32_t i = 0; i < p; ++i) {
            if (r.L[size_t(i)] == 0) continue;
            lb += r.L[size_t(i)] * beta(i);
            for (int32_t j = 0; j < p; ++j)
                if (r.L[size_t(j)] != 0) var += r.L[size_t(i)] * cov(i, j) * r.L[size_t(j)];
        }
        // A unit change of a singular column has no estimate (a level against
        // the last level is estimable although the last level's column is singular).
        bool estimable = true;
        for (int32_t i = 0; i < p; ++i)
            if (r.L[size_t(i)] > 0 && s->pivots != nullptr && s->pivots[i] != '1') estimable = false;
        const double effect_df = s->effect_df != nullptr ? s->effect_df[r.effect] : missing;
        estimate = df = lower = upper = missing;
        if (estimable && var > 0) {
            const double se = std::sqrt(var);
            double q;
            if (!not_a_number(effect_df) && effect_df > 0) {
                df = effect_df;
                if (numeric::t_quantile(1 - alpha / 2, df, &q) != 0) q = missing;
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
        tbl_emit_row(out);
        plot.rows.push_back({r.label, estimate, lower, upper});
    }
    if (continuous) {
        char* note = text_buffer(ctx, a->name_size);
        const int32_t n = format_message(note, a->name_size, units_given ? kMsgFootnoteUnit : kMsgFootnoteOne);
        tbl_set_text_attr(out, "Footnote", note, n);
        release_block(note);
    }
    tbl_close_table(out);
    if (graphics_requests().odds_ratio_plot) draw_odds_ratio_plot(ctx, plot);
    release_block(text);
    release_block(cl);
}

}  // namespace ovr::peltrax
