// The tables of a finished fit: the covariance of the fixed-effects
// estimates in its three forms, the parameter estimates and the fit
// statistics.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/records/step_services.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/results/lcomb_tables.h"
#include "peltrax/results/output_statistics.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

using numeric::packed_index;

// Turns a fit's stored results into output tables. A typical writer returns early when its inputs
// are absent, maps design columns to places in packed storage, declares columns bound to local
// variables or shared buffers, then refills those and emits once per row. Labels live in the
// context's label area and are advanced by a forward-moving cursor, so a row's label must be
// stepped to before the row is emitted. Symmetric matrices hold one triangle, and reads swap row
// and column as needed. Two writers temporarily point ctx->fit_summary at a local view and put the
// old pointer back afterwards.
double packed_at(const double* m, int64_t r, int64_t c) { return m[r >= c ? packed_index(r, c) : packed_index(c, r)]; }

// The position of each design column in the stored solution and covariance:
// with compressed storage the singular columns take none (-1).
std::vector<int32_t> storage_positions(const PelFitSummary& s, int32_t p) {
    std::vector<int32_t> at(size_t(p), -1);
    int32_t next = 0;
    for (int32_t j = 0; j < p; ++j) {
        // A null pivot string means that every column is estimable. With p = 3 and pivots "101",
        // compressed storage gives positions 0, -1, 1, while full storage gives 0, 1, 2: the
        // singular column keeps its place there and must be skipped by its pivot instead.
        const bool estimable = s.pivots == nullptr || s.pivots[j] == '1';
        if (estimable || !s.compressed) at[size_t(j)] = next++;
    }
    return at;
}

// One row of ParameterEstimates: its design column, the response level it
// belongs to (-1 none), its position in the solution and whether it is
// estimable.
struct EstimateRow {
    int32_t column;
    int32_t level;
    int32_t position;
    bool estimable;
};

// The rows: each design column once; for a multinomial response the
// positions of its estimates' layout (multinomial_positions). The summary of
// a multinomial fit holds its solution in this order.
std::vector<EstimateRow> estimate_rows(const PelFitContext* ctx, const PelFitSummary& s, int32_t p,
                                       const std::vector<int32_t>& at) {
    std::vector<EstimateRow> rows;
    // An empty layout selects the plain case of one row per design column, placed by the caller's
    // position map. Otherwise that map is not used.
    const std::vector<LayoutPosition> layout = multinomial_positions(ctx, p);
    if (layout.empty()) {
        for (int32_t r = 0; r < p; ++r)
            rows.push_back({r, -1, at[size_t(r)], s.pivots == nullptr || s.pivots[r] == '1'});
        return rows;
    }
    for (const LayoutPosition& l : layout) {
        // The running row number is both the position in the solution and the index into the
        // pivots. The pivots are therefore read by layout position here and not by design column,
        // since one design column can occur in several rows.
        const int32_t i = int32_t(rows.size());
        rows.push_back({l.column, l.level, i, s.pivots == nullptr || s.pivots[i] == '1'});
    }
    return rows;
}

}  // namespace

// One level column per CLASS variable that has a level in some design column.
void add_level_columns(PelFitContext* ctx, PelLabelArea* a) {
    const effects::ModelDesc& m = *ctx->model;
    for (int32_t v = 0; v < a->class_count; ++v) {
        // The cells buffer holds one slot of cell_width characters per CLASS variable. The table
        // column is bound to the slot, so later label steps change what is shown without declaring
        // anything again. A width of 0 or less means no column at all.
        if (a->width_fixed[v] <= 0) continue;
        const std::string& name = m.class_vars[size_t(v)].name;
        tbl_add_text_column_titled(ctx->output, a->width_fixed[v], a->cells + size_t(v) * size_t(a->cell_width),
                                   name.data(), int32_t(name.size()), name.c_str());
    }
}

void add_constructed_columns(PelFitContext* ctx, PelLabelArea* a) {
    const effects::ModelDesc& m = *ctx->model;
    for (int32_t c = 0; c < a->constructed_count; ++c) {
        // Slots are constructed_width apart, so a wider column would run into the next slot's
        // text; the smaller of the two widths keeps it inside its own.
        const int32_t width = std::min(a->constructed_widths[c], a->constructed_width);
        if (width <= 0) continue;
        const std::string& name = m.constructs[size_t(c)].name;
        tbl_add_text_column_titled(ctx->output, width,
                                   a->cells + a->constructed_at + size_t(c) * size_t(a->constructed_width),
                                   name.data(), int32_t(name.size()), name.c_str());
    }
}

// Writes one of four matrices chosen by the code: covariance, correlation, inverse covariance or
// model-based covariance. Rows and columns follow the plan of the estimates table, while values
// are looked up by storage position, so singular parameters still get a row and a column.
void write_covb_table(PelFitContext* ctx, int32_t code) {
    const PelFitSummary* s = ctx->fit_summary;
    // Multinomial layouts (response functions times design columns) are not
    // written by this build.
    if (s == nullptr || s->covb == nullptr) return;
    // The model-based form reads its own matrix, so the presence of covb alone is not enough for
    // it.
    if (code == kTableCovBModelBased && s->covb_model == nullptr) return;
    PelLabelArea* a = label_area(ctx);
    const int32_t p = a->design_columns;
    const std::vector<int32_t> at = storage_positions(*s, p);
    // One row and column per parameter of the estimates table.
    const std::vector<EstimateRow> plan = estimate_rows(ctx, *s, p, at);
    const int32_t m = int32_t(plan.size());
    // The order of the stored matrix is one more than the largest position. It is smaller than the
    // number of rows when compression leaves singular columns out: positions 0, -1, 1 give n = 2
    // for three rows.
    int32_t n = 0;
    for (const EstimateRow& e : plan) n = std::max(n, e.position + 1);
    const bool corr = code == kTableCorrB;
    // The matrix shown: the covariance itself, or its inverse by a sweep over every pivot.
    const double* M = code == kTableCovBModelBased ? s->covb_model : s->covb;
    double* inverse = nullptr;
    if (code == kTableCovBI) {
        const int64_t cells = int64_t(n) * (n + 1) / 2;
        inverse = number_row(ctx, int32_t(std::min<int64_t>(cells, INT32_MAX)));
        // The sweep works in place, so it runs on a copy and leaves the covariance of the fit
        // unchanged for the other tables.
        std::copy_n(s->covb, cells, inverse);
        // All pivots start as unswept, and the mask is read back after the sweeps to find the ones
        // that were not carried out. The size is at least 1 even when n is 0.
        std::vector<char> mask(size_t(std::max(n, 1)), numeric::kPivotUnswept);
        std::vector<double> work(size_t(std::max(n, 1)));
        for (int32_t k = 0; k < n; ++k)
            numeric::sweep_kernel(inverse, k, n, mask.data(), work.data(), s->singular_tolerance);
        // A pivot the sweep refused has no inverse: its row and column show 0.
        for (int32_t k = 0; k < n; ++k)
            if (mask[size_t(k)] != numeric::kPivotSwept)
                for (int32_t c = 0; c < n; ++c) inverse[c >= k ? packed_index(c, k) : packed_index(k, c)] = 0;
        M = inverse;
    }
    const char* name = code == kTableCovB ? "CovB" : code == kTableCorrB ? "CorrB" : code == kTableCovBI ? "CovBI" : "CovBModelBased";
    int32_t label = code == kTableCovB ? 261 : code == kTableCorrB ? 263 : code == kTableCovBI ? 259 : 449;
    // The message after each base label serves an adjusted covariance: 261 becomes 262, 263
    // becomes 264 and 259 becomes 260. The model-based table keeps 449 whether or not the fit is
    // adjusted.
    if (code != kTableCovBModelBased && s->adjusted) ++label;
    const char* path = code == kTableCorrB ? "Vell.Peltrax.CorrB" : code == kTableCovBI ? "Vell.Peltrax.CovBI" : "Vell.Peltrax.CovB";
    double* row = number_row(ctx, m);
    int32_t row_number = 0;
    OutputTableContext* out = ctx->output;
    ResponseLevelColumn level(ctx);
    tbl_new_table(out, nullptr, label, name, 0);
    // The effect text is bound to the shared name buffer, which the label cursor rewrites, so no
    // copy is made per row.
    tbl_add_text_column(out, std::max(a->effect_width_fixed, 1), a->name_buffer, 236, "Effect");
    level.add(out);
    add_level_columns(ctx, a);
    tbl_add_int_column(out, &row_number, 265, "Row");
    end_matrix_columns(out, row, m, path);
    LabelCursor cur{};
    // Labels advance only when a row's design column lies beyond the last one labelled. For plan
    // columns 0, 0, 1 the cursor steps at the first and third rows, and the second row keeps the
    // label already in the buffers.
    int32_t labelled = -1;
    for (int32_t r = 0; r < m; ++r) {
        std::fill_n(row, m, 0.0);
        row_number = r + 1;
        while (labelled < plan[size_t(r)].column) next_by_level_values(ctx, ++labelled, &cur);
        level.put(plan[size_t(r)].level);
        // A row that is not estimable keeps the zeros filled in above, except that a correlation
        // table still shows 1 on its diagonal.
        if (plan[size_t(r)].estimable) {
            const int32_t rr = plan[size_t(r)].position;
            for (int32_t c = 0; c < m; ++c) {
                if (!plan[size_t(c)].estimable) continue;
                const int32_t cc = plan[size_t(c)].position;
                double v = packed_at(M, rr, cc);
                if (corr) {
                    const double dr = packed_at(M, rr, rr), dc = packed_at(M, cc, cc);
                    // A covariance of 3 with variances 4 and 9 gives 3 / sqrt(36) = 0.5. The
                    // diagonal is set to exactly 1 without a division, and a variance below the
                    // singular tolerance gives 0, which avoids dividing by a value near zero.
                    v = r == c ? 1.0 : dr < s->singular_tolerance || dc < s->singular_tolerance ? 0.0 : v / std::sqrt(dr * dc);
                }
                if (std::fabs(v) < s->small_tolerance) v = 0;
                // Rounding in the square root and the division can push a correlation slightly
                // past 1 in absolute value, so it is held to the valid range.
                if (corr) v = std::clamp(v, -1.0, 1.0);
                row[c] = v;
            }
        } else if (corr) {
            row[r] = 1;
        }
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(row);
    release_block(inverse);
}

// The largest packed random-effects block the joint matrix is formed for,
// and the message when it is not formed.
constexpr double kJointBlockLimit = 2104533974.06;
constexpr int32_t kMsgJointTooLarge = 868;

// Emits one square matrix of order m + n, built row by row from three sources: the fixed-effects
// covariance, the cross block and the random-effects block. Without usable random effects n is 0
// and only the fixed part remains.
void write_prediction_variance(PelFitContext* ctx) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->covb == nullptr || ctx->dist == kDistMultinomial) return;
    PelLabelArea* a = label_area(ctx);
    const int32_t p = a->design_columns;
    const std::vector<int32_t> at = storage_positions(*s, p);
    const std::vector<EstimateRow> plan = estimate_rows(ctx, *s, p, at);
    const int32_t m = int32_t(plan.size());
    if (m == 0) return;
    // With random effects the matrix is the joint covariance of the fixed
    // effects and the random-effects prediction errors: the fixed effects'
    // rows, then those of the s q solutions in subject order.
    JointPredictionCovariance joint;
    const int32_t q = ctx->re_count;
    // The solution must be a whole number of q-sized subject blocks. With q = 3 a length of 12
    // gives n = 12, while a length of 10 gives n = 0 and a table of fixed effects only.
    const int64_t n = ctx->random_count > 0 && q > 0 && ctx->re_solution_length % q == 0 ? ctx->re_solution_length : 0;
    if (n > 0) {
        bool formed = false;
        // The size of the packed triangle is computed in double and compared before anything is
        // formed. The largest order that passes is 64876, with 2104480126 cells; 64877 would need
        // 2104545003 and is refused.
        if (double(n) * double(n + 1) / 2 < kJointBlockLimit) {
            try {
                // The result is accepted only if its dimensions match what the lookups below
                // assume: n random rows, and as many fixed columns as the covariance stores, which
                // is the rank under compression and p otherwise. Running out of memory counts as
                // not formed.
                formed = integral_joint_covariance(ctx, &joint) && joint.n == n &&
                         joint.p == (s->compressed ? s->rank : p);
            } catch (const std::bad_alloc&) {
                formed = false;
            }
        }
        if (!formed) {
            // Without the subjects' records the random-effects rows stay 0.
            hostIssueMessage(kCataloguePeltrax, kMsgJointTooLarge);
            // Taking the maximum raises the status to at least 4 without lowering a higher one
            // already set.
            ctx->running_status = std::max(ctx->running_status, 4);
            // Resetting drops partly filled or mismatched blocks. Both lookups below test for
            // empty blocks and return 0, so the table keeps its full order with zeros in the
            // random-effects part.
            joint = JointPredictionCovariance{};
        }
    }
    const int64_t order = m + n;
    // Covariance of random solution i with fixed row c. The block is stored by rows of joint.p
    // values, so with joint.p = 3, i = 2 and position 1 the index is 7. Columns that are not
    // estimable give 0 before their position is used, as it may be -1.
    auto cross = [&](int64_t i, int32_t c) {
        return joint.cross.empty() || !plan[size_t(c)].estimable ? 0.0
                                                                   : joint.cross[size_t(i) * joint.p + plan[size_t(c)].position];
    };
    // The random block is a packed lower triangle, so the larger index has to act as the row. For
    // i = 1 and j = 3 the indices swap and the cell is 3 * 4 / 2 + 1 = 7.
    auto random = [&](int64_t i, int64_t j) {
        if (joint.random.empty()) return 0.0;
        return i >= j ? joint.random[size_t(i) * size_t(i + 1) / 2 + size_t(j)]
                      : joint.random[size_t(j) * size_t(j + 1) / 2 + size_t(i)];
    };
    double* row = number_row(ctx, int32_t(order));
    int32_t row_number = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 865, "PredictionVariance", 0);
    tbl_add_int_column(out, &row_number, 265, "Row");
    end_matrix_columns(out, row, int32_t(order), "Vell.Peltrax.Matrix");
    for (int64_t r = 0; r < order; ++r) {
        std::fill_n(row, order, 0.0);
        row_number = int32_t(r + 1);
        // The first m rows are the fixed effects, the rest the random solutions, whose index is r
        // - m. Both branches read the cross block through the same lookup with the roles
        // exchanged, which keeps the printed matrix symmetric.
        if (r < m) {
            if (plan[size_t(r)].estimable) {
                for (int32_t c = 0; c < m; ++c)
                    if (plan[size_t(c)].estimable)
                        row[c] = packed_at(s->covb, plan[size_t(r)].position, plan[size_t(c)].position);
                for (int64_t j = 0; j < n; ++j) row[m + j] = cross(j, int32_t(r));
            }
        } else {
            for (int32_t c = 0; c < m; ++c) row[c] = cross(r - m, c);
            for (int64_t j = 0; j < n; ++j) row[m + j] = random(r - m, j);
        }
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(row);
}

namespace {

// The centre of design column j in the standardized coefficients: its mean
// when the columns are centred and the model has an intercept, else 0.
double standardized_centre(const PelFitContext* ctx, int32_t j) {
    const GroupData* d = ctx->data;
    if (!ctx->centre_design || ctx->no_intercept || d == nullptr || d->column_means == nullptr) return 0.0;
    // Column 0 is the intercept and has no centre of its own. The upper bound keeps the index
    // inside the q columns that the means describe.
    return j > 0 && j < d->q ? d->column_means[j] : 0.0;
}

}  // namespace

// Rescales copies of the solution, covariance and gradient, then has the ordinary estimates writer
// print them through a temporary summary. Nothing is written without column standard deviations or
// for a multinomial response.
void write_standardized_coefficients(PelFitContext* ctx) {
    PelFitSummary* s = ctx->fit_summary;
    const GroupData* d = ctx->data;
    if (s == nullptr || s->solution == nullptr || d == nullptr || d->column_sds == nullptr ||
        ctx->dist == kDistMultinomial)
        return;
    const int32_t p = label_area(ctx)->design_columns;
    // Means and standard deviations are indexed by design column, so the table is skipped unless
    // the data and the label area agree on the number of columns.
    if (p != d->q) return;
    const std::vector<int32_t> at = storage_positions(*s, p);
    int32_t n = 0;
    for (int32_t j = 0; j < p; ++j) n = std::max(n, at[size_t(j)] + 1);
    // Centres and scales in storage order; the intercept is column 0.
    std::vector<double> c(size_t(std::max(n, 1)), 0.0), sc(size_t(std::max(n, 1)), 1.0);
    for (int32_t j = 0; j < p; ++j) {
        const int32_t k = at[size_t(j)];
        if (k < 0) continue;
        c[size_t(k)] = standardized_centre(ctx, j);
        sc[size_t(k)] = d->column_sds[j];
    }
    // The intercept is passed by its storage position. It is -1 when the model has none, and also
    // when compression has dropped the intercept column.
    const int32_t intercept = ctx->no_intercept || p == 0 ? -1 : at[0];
    // The table reads a copy of the summary whose estimates are the
    // standardized ones; the fit's own stay as they are.
    const int64_t cells = int64_t(n) * (n + 1) / 2;
    // Copies follow the storage order and length, not the design: n solution values and n(n + 1)/2
    // covariance cells, so n = 4 copies 10 cells.
    std::vector<double> solution(s->solution, s->solution + n), covb, g;
    if (s->covb != nullptr) covb.assign(s->covb, s->covb + cells);
    if (s->gradient != nullptr) g.assign(s->gradient, s->gradient + n);
    standardize_estimates(c.data(), sc.data(), n, intercept, solution.data(), covb.empty() ? nullptr : covb.data(),
                          g.empty() ? nullptr : g.data());
    // This copy is shallow: pivots, degrees of freedom and tolerances still refer to the fit's own
    // data, and only the three rescaled arrays are replaced. The vectors behind them must stay
    // alive until the table is written.
    PelFitSummary view = *s;
    view.solution = solution.data();
    if (s->covb != nullptr) view.covb = covb.data();
    if (s->gradient != nullptr) view.gradient = g.data();
    // The estimates writer takes its input from the context, so the view is installed for that one
    // call. The original pointer has to be put back because the view ends with this function.
    ctx->fit_summary = &view;
    write_parameter_estimates(ctx, 1);
    ctx->fit_summary = s;
}

// Prints one row per planned parameter, with its test and limits, and for kind 0 possibly rows for
// the scale parameters. Kind 1 expects the context to hold standardized values already and changes
// the labels, the template, the intercept's degrees of freedom and the scale rows.
void write_parameter_estimates(PelFitContext* ctx, int32_t kind) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->solution == nullptr) return;
    PelLabelArea* a = label_area(ctx);
    const effects::ModelDesc& m = *ctx->model;
    const int32_t p = a->design_columns;
    const std::vector<int32_t> at = storage_positions(*s, p);
    const std::vector<EstimateRow> plan = estimate_rows(ctx, *s, p, at);
    // A multinomial response's level of each row.
    ResponseLevelColumn level(ctx);
    const bool scale_rows = kind == 0 && ctx->method == kMethodNone && s->scale_count > 0;
    // The width of the effect column is fixed when the column is declared, so all scale labels are
    // built beforehand and the longest one can widen it.
    int32_t effect_width = std::max(a->effect_width_fixed, 1);
    std::vector<std::string> scale_labels;
    for (int32_t k = 0; scale_rows && k < s->scale_count; ++k) {
        scale_labels.push_back(scale_row_label(ctx, k));
        effect_width = std::max(effect_width, int32_t(scale_labels.back().size()));
    }
    const bool gradient = s->fixed_optimised && s->gradient != nullptr;
    // These variables are the cells of the table: the columns are bound to their addresses and
    // each emitted row shows their current values. Anything not reassigned for a row would repeat
    // the previous one; alpha stays constant on purpose of the limits shown with it.
    double estimate = 0, std_err = 0, df = 0, t = 0, prob = 0, alpha = s->alpha, lower = 0, upper = 0, grad = 0;
    char* effect = text_buffer(ctx, effect_width);
    OutputTableContext* out = ctx->output;
    const int32_t label = kind == 1 ? 233 : ctx->method == kMethodNone ? 235 : 234;
    tbl_new_table(out, nullptr, label, kind == 1 ? "StandardizedCoefficients" : "ParameterEstimates", 0);
    tbl_add_text_column(out, effect_width, effect, 236, "Effect");
    level.add(out);
    add_level_columns(ctx, a);
    add_constructed_columns(ctx, a);
    tbl_add_num_column(out, &estimate, 237, "Estimate");
    tbl_add_num_column(out, &std_err, 238, "StdErr");
    tbl_add_num_column(out, &df, 239, "DF");
    tbl_add_num_column(out, &t, 240, "tValue");
    tbl_add_num_column(out, &prob, 241, "Probt");
    if (s->cl) {
        tbl_add_num_column(out, &alpha, 242, "Alpha");
        tbl_add_num_column(out, &lower, 243, "Lower");
        tbl_add_num_column(out, &upper, 244, "Upper");
    }
    if (gradient) tbl_add_num_column(out, &grad, 245, "Gradient");
    tbl_set_int_attr(out, "printeffect", 1);
    tbl_end_columns(out);
    tbl_bind_template(out, kind == 1 ? "Vell.Peltrax.StandardizedCoefficients" : "Vell.Peltrax.ParameterEstimates");
    const double missing = special_missing(kMissingOrdinary);
    LabelCursor cur{};
    int32_t labelled = -1, n = 0;
    std::vector<double> unit;
    // An empty vector switches off the degrees of freedom computed per row, because the size test
    // in the loop then fails. It is filled only when the fixed columns of the context match the
    // design columns of the labels.
    if (ctx->dist != kDistMultinomial && ctx->fixed_column_count == p) unit.assign(size_t(p), 0.0);
    for (const EstimateRow& row : plan) {
        while (labelled < row.column) n = next_by_level_values(ctx, ++labelled, &cur);
        put_text(effect, effect_width, a->name_buffer, n);
        level.put(row.level);
        const bool estimable = row.estimable;
        const int32_t j = row.position;
        // The cursor holds the effect of the row just labelled, so this lookup depends on the
        // label step above having run first.
        double effect_df = s->effect_df != nullptr ? s->effect_df[cur.effect] : missing;
        // DDFM=SATTERTHWAITE or KENWARDROGER: the row's own df, from its unit
        // row, unless DDF= gives the effect's.
        // A standardized coefficient is s_j b_j, whose df are those of b_j,
        // or for the intercept b_0 + sum c_j b_j over the estimable columns.
        if (estimable && j >= 0 && int32_t(unit.size()) == p && row.column >= 0 && row.column < p &&
            (ctx->obs.effect_df == nullptr || not_a_number(ctx->obs.effect_df[cur.effect]))) {
            // With p = 3 and centres 0.5 and 2 the intercept's row becomes (1, 0.5, 2). Columns
            // that are not estimable stay 0, and rows other than the intercept remain plain unit
            // rows.
            const bool centred = kind == 1 && row.column == 0 && !ctx->no_intercept;
            for (int32_t c = 1; centred && c < p; ++c)
                if (s->pivots == nullptr || s->pivots[c] == '1') unit[size_t(c)] = standardized_centre(ctx, c);
            unit[size_t(row.column)] = 1.0;
            double own = 0;
            // If no degrees of freedom are returned for the row, the value of the effect stays in
            // force.
            if (pl_fixed_row_df(ctx, unit.data(), &own)) effect_df = own;
            // The vector is shared by all rows, so it is cleared here; otherwise the next row
            // would be a sum of several columns.
            std::fill(unit.begin(), unit.end(), 0.0);
        }
        // A parameter that is not estimable is shown with estimate 0 and missing statistics.
        // Setting this first also clears the values of the previous row.
        estimate = 0;
        std_err = df = t = prob = lower = upper = missing;
        grad = missing;
        if (estimable && j >= 0) {
            estimate = s->solution[j];
            const double var = s->covb != nullptr ? packed_at(s->covb, j, j) : missing;
            if (gradient) grad = shown(s->gradient[j]);
            // Without a covariance, or with a variance that is not positive, the estimate stands
            // alone and its statistics stay missing. This also keeps the division by the standard
            // error defined.
            if (!not_a_number(var) && var > 0) {
                std_err = std::sqrt(var);
                t = estimate / std_err;
                // A df gives t tests (no p-value or limits at 0 df); without
                // one (infinite, DDFM=NONE) the normal distribution.
                const bool t_test = !not_a_number(effect_df);
                double q = missing;
                if (t_test) {
                    df = effect_df;
                    // The square of a t variable with df degrees of freedom follows F with 1 and
                    // df, so the upper F tail of t squared is the two-sided p-value. A negative
                    // result is turned into missing on the next line.
                    prob = df > 0 ? numeric::f_upper_prob(t * t, 1, df) : missing;
                    if (prob < 0) prob = missing;
                    if (df > 0 && numeric::t_quantile(1 - alpha / 2, df, &q) != 0) q = missing;
                } else {
                    df = special_missing(kMissingPlusInfinity);
                    // Both tails are counted from the lower one, so t = 1.96 or -1.96 gives about
                    // 0.05. For alpha = 0.05 the quantile below is taken at 0.975, again about
                    // 1.96.
                    prob = 2 * numeric::normal_cdf(-std::fabs(t));
                    q = numeric::normal_quantile(1 - alpha / 2);
                }
                // A missing quantile leaves both limits missing while the t value and p-value
                // remain.
                if (!not_a_number(q)) {
                    lower = estimate - q * std_err;
                    upper = estimate + q * std_err;
                }
            }
        }
        (void)m;
        tbl_emit_row(out);
    }
    if (scale_rows) {
        // Scale parameters belong to no CLASS level, so the text and values left by the last
        // design column are wiped before their rows are written.
        std::memset(a->cells, ' ', size_t(a->cells_size));
        std::fill_n(a->values, a->class_count, special_missing(kMissingNotApplicable));
        for (int32_t k = 0; k < s->scale_count; ++k) {
            put_text(effect, effect_width, scale_labels[size_t(k)].data(), int32_t(scale_labels[size_t(k)].size()));
            estimate = s->scale_values != nullptr ? s->scale_values[k] : missing;
            std_err = s->scale_se != nullptr ? shown(s->scale_se[k]) : missing;
            // Scale rows carry only an estimate and a standard error; the rest is cleared so that
            // nothing from the last fixed effect shows.
            df = t = prob = lower = upper = grad = missing;
            tbl_emit_row(out);
        }
    }
    tbl_close_table(out);
    release_block(effect);
}

// Collects pairs of message number and value first, since the description width depends on all of
// them, and then declares and emits the table. The figures come from the first entry of
// dist_stats.
void write_fit_statistics(PelFitContext* ctx) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->dist_stats == nullptr || s->dist_stat_count <= 0) return;
    const PelDistStats& d = s->dist_stats[0];
    const bool no_random = ctx->method == kMethodNone;
    const bool pseudo_method = ctx->method >= kMethodRspl && ctx->method <= kMethodMmpl;
    const bool user_variance = ctx->specials != nullptr && ctx->specials->variance_assigned;
    // Exact means a normal or lognormal response with identity link and no variance assigned by
    // the user. Such a fit counts as a true likelihood below even under a pseudo-likelihood
    // method.
    const bool exact = (ctx->dist == kDistNormal || ctx->dist == kDistLognormal) && ctx->link == kLinkIdentity &&
                       !user_variance;
    const bool pseudo = (pseudo_method || (no_random && ctx->dist == kDistNotGiven)) && !exact;
    const bool pearson = ctx->dist != kDistMultinomial && ctx->method != kMethodLaplace && ctx->method != kMethodQuad &&
                         (!no_random || s->variance_function);
    const bool criteria = s->ic_option != 1 && ctx->ic_mode != 1 && ctx->method != kMethodComposite;
    struct Row {
        int32_t label;
        double value;
    };
    std::vector<Row> rows;
    const double factor = s->objective_factor;
    // The message for the objective is chosen in order: a pseudo-likelihood first, then the
    // composite method, then an exact restricted likelihood, then the general case. A restricted
    // pseudo fit with random effects gets 284, an exact restricted one 272.
    const int32_t first = pseudo ? (no_random ? 270 : ctx->restricted ? 284 : 283)
                                 : ctx->method == kMethodComposite ? 269
                                 : exact && ctx->restricted       ? 272
                                                                  : 271;
    rows.push_back({first, d.objective * factor});
    if (criteria) {
        const int32_t base = pseudo ? (s->true_likelihood ? 292 : 287) : 275;
        // The order matters, because the criterion at index k takes message base + k. From base
        // 275, aic gets 275 and hqic gets 279.
        const double v[5] = {d.aic, d.aicc, d.bic, d.caic, d.hqic};
        for (int32_t k = 0; k < 5; ++k) rows.push_back({base + k, v[k] * factor});
    }
    if (pearson) {
        const bool generalized = pseudo_method;
        rows.push_back({generalized ? 424 : 280, d.pearson_chisq});
        // A restricted fit divides by the residual degrees of freedom, others by the frequencies
        // used: a chi-square of 90 over 45 shows 2. A divisor of 0 gives a missing ratio. Unlike
        // the objective and the criteria, neither row is multiplied by the objective factor.
        const double div = ctx->restricted ? s->residual_df : s->freq_used;
        const double ratio = div > 0 && !not_a_number(d.pearson_chisq) ? d.pearson_chisq / div
                                                                         : special_missing(kMissingOrdinary);
        rows.push_back({generalized ? 425 : 281, ratio});
    }
    int32_t width = 1;
    for (const Row& r : rows) width = std::max(width, message_length(r.label));
    PelLabelArea* a = label_area(ctx);
    width = std::min(width, a->name_size);
    char* descr = text_buffer(ctx, width);
    double value = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 267, "FitStatistics", 0);
    tbl_add_text_column(out, width, descr, 181, "Descr");
    tbl_add_num_column(out, &value, 182, "Value");
    tbl_set_int_attr(out, "prtheader", 0);
    // The footnote of a pseudo-likelihood fit.
    int32_t note = 0;
    if (pseudo_method) {
        // The buffer is blanked first because the two sentences of the footnote are joined by
        // skipping one position. If the first takes 40 characters, the second starts at offset 41
        // and the blank between them is already there.
        std::memset(a->name_buffer, ' ', size_t(a->name_size));
        if (s->ic_option == 2 && ctx->restricted) {
            note = format_message(a->name_buffer, a->name_size, 428);
            if (!exact && note + 1 < a->name_size) {
                note += 1;
                note += hostFormatMessage(a->name_buffer + note, a->name_size - note, kCataloguePeltrax, 429);
            }
        } else if (s->ic_option != 1 && !exact) {
            // Outside the restricted case with ic_option 2, only the second message is used, and
            // neither an exact fit nor ic_option 1 gets a footnote here.
            note = format_message(a->name_buffer, a->name_size, 429);
        }
        if (note > 0) tbl_set_text_attr(out, "Footnote", a->name_buffer, note);
    }
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.FitStatistics");
    for (const Row& r : rows) {
        format_message(descr, width, r.label);
        value = shown(r.value);
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(descr);
}

// Lists the fixed effects first, if they were optimised, and then the scale parameters. The
// argument tells how the Hessian is packed, which decides whether singular columns have a place in
// it.
void write_fixed_hessian(PelFitContext* ctx, bool compressed) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->hessian == nullptr) return;
    PelLabelArea* a = label_area(ctx);
    const int32_t c = s->fixed_optimised ? a->design_columns : 0;
    const int32_t m = std::max(s->scale_count, 0);
    const int32_t order = c + m;
    if (order == 0) return;
    // Packed positions: a singular fixed-effects column takes one only
    // without compression; scale parameters always do.
    std::vector<int32_t> at(static_cast<size_t>(order), -1);
    // With three fixed columns, pivots "101" and one scale parameter, compressed packing gives 0,
    // -1, 1, 2 and full packing 0, 1, 2, 3.
    for (int32_t j = 0, next = 0; j < order; ++j) {
        const bool fixed = j < c;
        const bool estimable = !fixed || s->pivots == nullptr || s->pivots[j] == '1';
        if (estimable || !compressed) at[size_t(j)] = next++;
    }
    // Having a position is not enough: full storage keeps cells for singular columns, and this
    // test makes their rows and columns show 0 all the same.
    auto usable = [&](int32_t j) { return j >= c || s->pivots == nullptr || s->pivots[j] == '1'; };
    int32_t width = std::max(a->effect_width_fixed, 1);
    std::vector<std::string> scale_labels;
    int32_t longest = 0;
    for (int32_t k = 0; k < m; ++k) {
        scale_labels.push_back(scale_row_label(ctx, k));
        longest = std::max(longest, int32_t(scale_labels.back().size()));
    }
    // The effect width is capped at the size of the name buffer, but never below the longest scale
    // label. An effect width of 300 with a buffer of 200 and labels up to 20 gives 200.
    width = std::min(std::max(width, longest), std::max(a->name_size, longest));
    char* effect = text_buffer(ctx, width);
    double* row = number_row(ctx, order);
    int32_t row_number = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, s->hessian_label ? 399 : 258, "Hessian", 0);
    tbl_add_int_column(out, &row_number, 265, "Row");
    tbl_add_text_column(out, width, effect, 236, "Effect");
    add_level_columns(ctx, a);
    end_matrix_columns(out, row, order, "Vell.Peltrax.Hessian");
    LabelCursor cur{};
    for (int32_t r = 0; r < order; ++r) {
        row_number = r + 1;
        std::fill_n(row, order, 0.0);
        if (r < c) {
            const int32_t n = next_by_level_values(ctx, r, &cur);
            put_text(effect, width, a->name_buffer, n);
        } else {
            // Scale rows would otherwise repeat the CLASS levels of the last fixed column.
            std::memset(a->cells, ' ', size_t(a->cells_size));
            std::fill_n(a->values, a->class_count, special_missing(kMissingNotApplicable));
            const std::string& label = scale_labels[size_t(r - c)];
            put_text(effect, width, label.data(), int32_t(label.size()));
        }
        if (usable(r) && at[size_t(r)] >= 0) {
            for (int32_t k = 0; k < order; ++k) {
                if (!usable(k) || at[size_t(k)] < 0) continue;
                // One factor of hessian_scale applies for each scale parameter among row and
                // column. With a factor of 2, a stored 3 shows as 3 between fixed effects, 6
                // between a fixed effect and a scale parameter, and 12 between two scale
                // parameters.
                const int32_t scales = (r >= c) + (k >= c);
                const double d = scales == 0 ? 1.0 : scales == 1 ? s->hessian_scale : s->hessian_scale * s->hessian_scale;
                double v = packed_at(s->hessian, at[size_t(r)], at[size_t(k)]) * d;
                if (std::fabs(v) < s->small_tolerance) v = 0;
                row[k] = v;
            }
        }
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(effect);
    release_block(row);
}

// A multinomial response: the Hessian in the layout of its estimates, the
// cut-points (each intercept row showing its response level) then the other
// design columns of a cumulative model, or each design column once per
// response function of generalized logits. A position whose design column is
// singular shows zeros; the others read the optimisation's Hessian, which
// holds every position (full storage) or the estimable ones (compressed).
void write_multinomial_hessian(PelFitContext* ctx) {
    const OptimState* os = ctx->optim;
    const MultinomialTerms* mt = multinomial_terms(ctx->dist_set);
    if (os == nullptr || os->hessian == nullptr || mt == nullptr) return;
    PelLabelArea* a = label_area(ctx);
    // A zero effect width is taken as widths not yet computed, so they are worked out before any
    // column is declared from them.
    if (a->effect_width_all == 0) label_column_widths(ctx);
    const int32_t p = a->design_columns;
    const std::vector<LayoutPosition> layout = multinomial_positions(ctx, p);
    const int32_t n = int32_t(layout.size());
    if (n == 0) return;
    const char* design_mask = ctx->fixed_pivot_mask;
    std::vector<int32_t> at(size_t(n), -1);
    // Counts the places that compressed storage would use. The count is then compared with
    // param_count to tell the two kinds of storage apart; if neither size fits, no table is
    // written. In full storage a singular position j becomes -j - 1, which is below 0 even for j =
    // 0.
    int32_t estimable = 0;
    for (int32_t j = 0; j < n; ++j) {
        const LayoutPosition& l = layout[size_t(j)];
        // Cut-points of a cumulative model count as estimable whatever the mask says about the
        // intercept column.
        const bool cut_point = mt->cumulative && l.column == 0;
        if (cut_point || design_mask == nullptr || design_mask[l.column] == '1') at[size_t(j)] = estimable++;
    }
    // Full storage gives every position its place.
    if (os->param_count == n)
        for (int32_t j = 0; j < n; ++j) at[size_t(j)] = at[size_t(j)] >= 0 ? j : -j - 1;
    else if (os->param_count != estimable)
        return;
    double* row = number_row(ctx, n);
    int32_t row_number = 0;
    OutputTableContext* out = ctx->output;
    ResponseLevelColumn level(ctx);
    const bool labelled = ctx->fit_summary != nullptr && ctx->fit_summary->hessian_label;
    tbl_new_table(out, nullptr, labelled ? 399 : 258, "Hessian", 0);
    tbl_add_int_column(out, &row_number, 265, "Row");
    tbl_add_text_column(out, std::max(a->effect_width_fixed, 1), a->name_buffer, 236, "Effect");
    level.add(out);
    add_level_columns(ctx, a);
    end_matrix_columns(out, row, n, "Vell.Peltrax.Hessian");
    LabelCursor cur{};
    // Several rows can share a design column, so the label moves on only when the column number
    // grows, while the response level is set for each row.
    int32_t named = -1;
    for (int32_t r = 0; r < n; ++r) {
        row_number = r + 1;
        std::fill_n(row, n, 0.0);
        while (named < layout[size_t(r)].column) next_by_level_values(ctx, ++named, &cur);
        level.put(layout[size_t(r)].level);
        // The test on the row's position sits in the loop condition, so a singular row runs no
        // iteration and keeps its zeros.
        for (int32_t c = 0; at[size_t(r)] >= 0 && c < n; ++c)
            if (at[size_t(c)] >= 0) row[c] = packed_at(os->hessian, at[size_t(r)], at[size_t(c)]);
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(row);
}

// Chooses the source of the Hessian: the multinomial writer, the finished summary, or the state of
// the optimisation wrapped in a temporary summary.
void write_fit_hessian(PelFitContext* ctx) {
    if (ctx->dist == kDistMultinomial) {
        write_multinomial_hessian(ctx);
        return;
    }
    if (ctx->fit_summary != nullptr) {
        write_fixed_hessian(ctx, ctx->fit_summary->compressed != 0);
        return;
    }
    // Asked for during the fit, before its summary: the optimisation's
    // Hessian over the estimable fixed effects and the scale parameters.
    const OptimState* os = ctx->optim;
    // The parameters beyond the optimised fixed effects are counted as scale parameters below, so
    // a smaller total would make that count negative.
    if (os == nullptr || os->hessian == nullptr || os->param_count < ctx->optimized_fixed_count) return;
    PelFitSummary view{};
    view.hessian = os->hessian;
    view.pivots = ctx->fixed_pivot_mask;
    view.compressed = 1;
    view.fixed_optimised = 1;
    view.scale_count = os->param_count - ctx->optimized_fixed_count;
    // A factor of 1 leaves the optimisation's values as they are, where a factor of 0 would blank
    // each cell that involves a scale parameter.
    view.hessian_scale = 1.0;
    // The Hessian writer reads its summary from the context. The pointer was null on this path, so
    // it is set back to null before the view goes out of scope.
    ctx->fit_summary = &view;
    write_fixed_hessian(ctx, true);
    ctx->fit_summary = nullptr;
}

// Writes the conditional objective and, where it applies, the Pearson statistic with its ratio.
// The rows are emitted as they are computed, reusing one description buffer and one value.
void write_cond_fit_statistics(PelFitContext* ctx) {
    const PelFitSummary* s = ctx->fit_summary;
    if (s == nullptr || s->dist_stats == nullptr || s->dist_stat_count <= 0) return;
    const PelDistStats& d = s->dist_stats[0];
    const bool user_logl = ctx->specials != nullptr && ctx->specials->logl_assigned;
    // The Pearson rows are dropped for a multinomial response, and for a log likelihood assigned
    // by the user when there is no variance function.
    const bool pearson = ctx->dist != kDistMultinomial && !(user_logl && !s->variance_function);
    const char* response = response_name(ctx);
    const int32_t rn = int32_t(std::strlen(response));
    PelLabelArea* a = label_area(ctx);
    // The first description contains the response name, so its length is measured with that name
    // filled in. The width is then kept between 1 and the size of the name buffer.
    int32_t width = formatted_length(882, rn, response);
    if (pearson) width = std::max({width, message_length(280), message_length(281)});
    width = std::clamp(width, 1, a->name_size);
    char* descr = text_buffer(ctx, width);
    double value = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 880, "CondFitStatistics", 0);
    tbl_add_text_column(out, width, descr, 181, "Descr");
    tbl_add_num_column(out, &value, 182, "Value");
    tbl_set_int_attr(out, "prtheader", 0);
    tbl_end_columns(out);
    tbl_bind_template(out, "Vell.Peltrax.FitStatistics");
    format_message(descr, width, 882, rn, response);
    value = shown(d.cond_objective * s->objective_factor);
    tbl_emit_row(out);
    if (pearson) {
        format_message(descr, width, 280);
        value = shown(d.pearson_chisq);
        tbl_emit_row(out);
        const double df = ctx->restricted ? s->residual_df : s->freq_used;
        double divisor = df;
        if (ctx->method == kMethodLaplace || ctx->method == kMethodQuad) {
            // Under Laplace or quadrature the divisor is rescaled by obs_count / freq_used. With
            // 200 over 100 and df = 95 the factor is 2 and the divisor 190. A freq_used of 0 makes
            // the divisor 0, and the ratio is then shown as missing.
            const double q = s->freq_used > 0 ? d.obs_count / s->freq_used : 0;
            divisor = q > 0 ? df * q : 0;
        }
        format_message(descr, width, 281);
        value = divisor > 0 && !not_a_number(d.pearson_chisq) ? d.pearson_chisq / divisor
                                                                : special_missing(kMissingOrdinary);
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    release_block(descr);
}

}  // namespace ovr::peltrax
