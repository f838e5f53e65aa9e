// The Hessian tables of fits with random effects: over the covariance
// parameters the optimiser moves (pseudo-likelihood), and over the fixed
// effects and the covariance parameters together (Laplace and quadrature).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/numeric/sweep_packed.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/results/results.h"
#include "peltrax/results/table_support.h"

namespace ovr::peltrax {
namespace {

using numeric::packed_index;

int32_t text_width(const char* t) { return t != nullptr ? int32_t(std::strlen(t)) : 0; }

// The text cells of the rows of the optimised covariance parameters, in the
// order of the optimisation vector: the descriptors the optimiser moves (a
// profiled residual variance is not one of them).
struct CovParmCells {
    // The texts are borrowed pointers and are not freed here; the cells are buffers that release()
    // gives back. A null subject or group cell means that the table has no such column.
    std::vector<const char*> name, subject, group;
    int32_t name_width = 0, subject_width = 0, group_width = 0;
    char* name_cell = nullptr;
    char* subject_cell = nullptr;
    char* group_cell = nullptr;

    // Loads row k into the cells the table columns were bound to, so it has to run before the row
    // is emitted. A null text has width 0.
    void fill(int32_t k) const {
        put_text(name_cell, name_width, name[size_t(k)], text_width(name[size_t(k)]));
        if (subject_cell != nullptr)
            put_text(subject_cell, subject_width, subject[size_t(k)], text_width(subject[size_t(k)]));
        if (group_cell != nullptr) put_text(group_cell, group_width, group[size_t(k)], text_width(group[size_t(k)]));
    }
    // Used for rows that belong to a fixed effect. Each cell is tested because there may be no
    // covariance parameters at all, and then no cell was allocated.
    void blank() const {
        if (name_cell != nullptr) std::memset(name_cell, ' ', size_t(name_width));
        if (subject_cell != nullptr) std::memset(subject_cell, ' ', size_t(subject_width));
        if (group_cell != nullptr) std::memset(group_cell, ' ', size_t(group_width));
    }
    void add_columns(OutputTableContext* out) {
        tbl_add_text_column(out, name_width, name_cell, 451, "CovParm");
        if (subject_cell != nullptr) tbl_add_text_column(out, subject_width, subject_cell, 452, "Subject");
        if (group_cell != nullptr) tbl_add_text_column(out, group_width, group_cell, 453, "Group");
    }
    void release() const {
        release_block(name_cell);
        release_block(subject_cell);
        release_block(group_cell);
    }
};

// Collects at most count rows, skipping profiled descriptors, then measures the widths and
// allocates the cells. Without a random-effects setup the result is empty, with null cells. The
// caller owns the cells and must call release() once, as copies of the struct share them.
CovParmCells optimised_covparms(PelFitContext* ctx, int32_t count) {
    CovParmCells c;
    const RandomEffectsSetup* re = ctx->data != nullptr ? ctx->data->random : nullptr;
    if (re == nullptr) return c;
    // Under the Laplace approximation and quadrature the scale of a
    // distribution other than the normal is its Scale.
    const bool integral = ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad;
    for (int32_t k = 0; k < re->descriptor_count && int32_t(c.name.size()) < count; ++k) {
        const CovParmDescriptor& d = re->descriptors[k];
        if (d.profiled) continue;
        const bool residual = d.param_class == kParmResidual && d.record == nullptr;
        // k counts all descriptors, profiled ones included, because residual_position is compared
        // with the descriptor's own index and not with the row number.
        const bool scale = integral && k == re->residual_position && re->scale_count == 1;
        c.name.push_back(scale && ctx->dist != kDistNormal ? "Scale" : d.label);
        c.subject.push_back(residual ? nullptr : covparm_row_subject(ctx, d));
        c.group.push_back(re->group_texts != nullptr ? re->group_texts[k] : nullptr);
    }
    const int32_t cap = label_area(ctx)->name_size;
    for (size_t k = 0; k < c.name.size(); ++k) {
        c.name_width = std::max(c.name_width, text_width(c.name[k]));
        c.subject_width = std::max(c.subject_width, text_width(c.subject[k]));
        c.group_width = std::max(c.group_width, text_width(c.group[k]));
    }
    // The name column has a width of at least 1, while subject and group may stay at 0, which
    // drops their columns. With cap 32, widths 40, 0 and 5 become 32, 0 and 5.
    c.name_width = std::clamp(c.name_width, 1, cap);
    c.subject_width = std::min(c.subject_width, cap);
    c.group_width = std::min(c.group_width, cap);
    c.name_cell = text_buffer(ctx, c.name_width);
    if (c.subject_width > 0) c.subject_cell = text_buffer(ctx, c.subject_width);
    if (c.group_width > 0) c.group_cell = text_buffer(ctx, c.group_width);
    return c;
}

// The matrix is symmetric and one triangle is stored, so a column beyond the row is read with the
// two swapped: row 1, column 3 takes the element of row 3, column 1.
double packed_at(const double* m, int32_t r, int32_t c) { return m[r >= c ? packed_index(r, c) : packed_index(c, r)]; }

}  // namespace

// Writes one row for each optimised covariance parameter, with the columns limited to the
// covariance block. Nothing is written without a Hessian or when no covariance parameter was
// optimised.
void write_covparm_hessian(PelFitContext* ctx) {
    const OptimState* os = ctx->optim;
    if (os == nullptr || os->hessian == nullptr || os->param_count <= 0) return;
    // Under the Laplace approximation and quadrature the fixed effects lead
    // the optimisation vector; the covariance parameters' block follows.
    const bool integral = ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad;
    // With 5 parameters of which 2 are fixed effects, offset is 2 and n is 3, so row 0, column 1
    // of the table is element (2, 3) of the full matrix. The clamp keeps n from going negative.
    const int32_t offset = integral ? std::clamp(ctx->optimized_fixed_count, 0, os->param_count) : 0;
    const int32_t n = os->param_count - offset;
    CovParmCells c = optimised_covparms(ctx, n);
    const int32_t rows = int32_t(c.name.size());
    if (rows == 0) {
        c.release();
        return;
    }
    double* row = number_row(ctx, n);
    int32_t row_number = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, ctx->fit_summary != nullptr && ctx->fit_summary->hessian_label ? 399 : 258, "Hessian",
                  0);
    tbl_add_int_column(out, &row_number, 265, "Row");
    c.add_columns(out);
    end_matrix_columns(out, row, n, "Vell.Peltrax.Hessian");
    for (int32_t i = 0; i < rows; ++i) {
        row_number = i + 1;
        c.fill(i);
        for (int32_t k = 0; k < n; ++k) row[k] = packed_at(os->hessian, offset + i, offset + k);
        tbl_emit_row(out);
    }
    tbl_close_table(out);
    c.release();
    release_block(row);
}

// Row r of the table is row r of the matrix: the nonsingular fixed effects come first, then the
// covariance parameters, and r runs on across both loops.
void write_full_hessian(PelFitContext* ctx) {
    const OptimState* os = ctx->optim;
    if (os == nullptr || os->hessian == nullptr || os->param_count <= 0) return;
    PelLabelArea* a = label_area(ctx);
    // The widths must be measured before effect_width_fixed is read below; a zero total width
    // marks them as not yet measured.
    if (a->effect_width_all == 0) label_column_widths(ctx);
    const int32_t n = os->param_count;
    const int32_t fixed = std::clamp(ctx->optimized_fixed_count, 0, n);
    const int32_t p = a->design_columns;
    const char* pivots = ctx->fixed_pivot_mask;
    CovParmCells c = optimised_covparms(ctx, n - fixed);
    const int32_t width = std::max(a->effect_width_fixed, 1);
    char* effect = fixed > 0 ? text_buffer(ctx, width) : nullptr;
    double* row = number_row(ctx, n);
    int32_t row_number = 0;
    OutputTableContext* out = ctx->output;
    tbl_new_table(out, nullptr, 258, "Hessian", 0);
    tbl_add_int_column(out, &row_number, 265, "Row");
    if (effect != nullptr) tbl_add_text_column(out, width, effect, 236, "Effect");
    if (n > fixed) c.add_columns(out);
    add_level_columns(ctx, a);
    end_matrix_columns(out, row, n, "Vell.Peltrax.Hessian");
    auto emit = [&](int32_t r) {
        row_number = r + 1;
        for (int32_t k = 0; k < n; ++k) row[k] = packed_at(os->hessian, r, k);
        tbl_emit_row(out);
    };
    // The fixed effects: a singular design column takes no row of the matrix.
    int32_t r = 0;
    LabelCursor cursor{};
    c.blank();
    for (int32_t j = 0; j < p && r < fixed; ++j) {
        // The cursor has to step over singular columns too, or later labels would lag behind their
        // columns. With the mask 101, columns 0 and 2 are labelled and take matrix rows 0 and 1.
        const int32_t length = next_by_level_values(ctx, j, &cursor);
        if (pivots != nullptr && pivots[j] == '0') continue;
        put_text(effect, width, a->name_buffer, length);
        emit(r++);
    }
    // The covariance parameters, with blank effect and level cells.
    if (effect != nullptr) std::memset(effect, ' ', size_t(width));
    // The cells still hold the labels of the last fixed effect and would repeat them on each
    // covariance row if not reset.
    std::memset(a->cells, ' ', size_t(a->cells_size));
    std::fill_n(a->values, a->class_count, special_missing(kMissingNotApplicable));
    for (int32_t k = 0; k < int32_t(c.name.size()) && r < n; ++k) {
        c.fill(k);
        emit(r++);
    }
    tbl_close_table(out);
    c.release();
    release_block(effect);
    release_block(row);
}

}  // namespace ovr::peltrax
