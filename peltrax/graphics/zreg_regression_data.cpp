// The data behind the regression plots: "PhantomObs" (one row per
// observation with its fit statistics) and "PhantomFit" (the fitted values
// over a grid of the regressors or over the level combinations), both read
// from the linear fit of the graph's levelized data source.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/effects/design_row.h"
#include "common/effects/model_info.h"
#include "common/host/abi/records_data.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/graph_request.h"
#include "common/levelize/classify.h"
#include "common/levelize/level_context.h"
#include "common/levelize/model_desc.h"
#include "common/levelize/model_info_slots.h"
#include "common/numeric/distributions.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/graphics/diagnostics_summary.h"
#include "peltrax/graphics/zreg_graph.h"
#include "peltrax/graphics/zreg_regression_texts.h"

namespace ovr::peltrax {
namespace {

namespace fx = ovr::effects;

// Sums of squares below the double's resolution are rounding of a perfect fit.
constexpr double kTinySum = 1.110223024625157e-16;
// A negative sum also becomes 0. A NaN fails the comparison and passes through unchanged.
double cleaned(double x) { return x < kTinySum ? 0.0 : x; }

// Infinities count as missing along with NaNs, so an overflowed value is treated like an absent
// one.
bool present(double v) { return std::isfinite(v); }

// `form` must hold exactly one integer conversion; names beyond 47 characters are cut by snprintf.
// "_X%d" with 3 gives "_X3".
std::string numbered(const char* form, int32_t k) {
    char name[48];
    std::snprintf(name, sizeof name, form, k);
    return name;
}

// The fit of the source as the passes need it.
struct FitQuantities {
    int32_t p0 = 0;          // design columns
    // Stays 0 when predictions come from given coefficients, because fit_quantities is not called
    // then.
    int32_t parms = 0;       // parameters (rank of the design)
    double n = 0;            // observations in the crossproducts
    double error_df = 0;
    double sse = 0, mse = 0, sst = 0;
};

// x'b and x'(X'WX)^-x for the design row `row` and response `resp`; false
// when the source cannot answer.
bool estimate_at(levelize::LevelContext* lc, int32_t p0, int32_t resp, const double* row, double* estimate,
                 double* variance) {
    // A single-row test: its one estimate is x'b and its one variance term is x'(X'WX)^-x. The
    // request points at the caller's row, so the row must outlive the call.
    fx::LinearTestRequest req{1, row};
    fx::LinearTestResult res;
    fx::ModelMatrixArgs args;
    args.request = &req;
    args.response = resp;
    args.letters = "ev";
    args.test = &res;
    (void)p0;
    // On failure the outputs are left untouched, which is why callers preset both to missing.
    if (levelize::model_matrix_by_type(lc, fx::kMatLinearTest, resp, args) == nullptr || res.estimates.empty() ||
        res.lgl.empty())
        return false;
    *estimate = res.estimates[0];
    *variance = res.lgl[0];
    return true;
}

// The error df, SSE, MSE and corrected total of the fit, and its parameter
// count: the rank of the identity with the intercept left out, plus 1.
bool fit_quantities(levelize::LevelContext* lc, int32_t resp, FitQuantities* q) {
    fx::ModelInfoContext* info = levelize::model_info_of(lc);
    if (info == nullptr || lc->model == nullptr) return false;
    q->p0 = lc->model->column_count;
    const double* C = levelize::model_matrix_by_type(lc, fx::kMatCrossproducts, 0);
    // The packed indexes below assume the model information and the design agree on the number of
    // columns, so a mismatch ends the fit.
    if (C == nullptr || info->p != q->p0) return false;
    std::vector<double> identity(size_t(q->p0) * size_t(q->p0), 0.0);
    // Row 0 stays all zero, which drops the intercept from the rank. With an intercept and two
    // independent regressors p0 is 3, rows 1 and 2 give rank 2, and parms becomes 3.
    for (int32_t j = 1; j < q->p0; ++j) identity[size_t(j) * size_t(q->p0) + size_t(j)] = 1.0;
    fx::LinearTestRequest req{q->p0, identity.data()};
    fx::LinearTestResult sd;
    fx::ModelMatrixArgs args;
    args.request = &req;
    args.response = resp;
    args.letters = "sd";
    args.test = &sd;
    levelize::model_matrix_by_type(lc, fx::kMatLinearTest, resp, args);
    q->parms = sd.rank + 1;
    const double* F = levelize::model_matrix_by_type(lc, fx::kMatFactorInverse, 0);
    // Counts the nonzero diagonal entries of the packed inverse factor; a dependent column leaves
    // a zero there and costs no degree of freedom. With 20 observations and 3 nonzero entries the
    // error df are 17.
    int32_t nonsingular = 0;
    if (F != nullptr)
        for (int32_t j = 0; j < q->p0; ++j) nonsingular += F[numeric::packed_index(j, j)] != 0.0;
    q->n = double(info->observations);
    q->error_df = q->n - nonsingular;
    const double* e = levelize::model_matrix_by_type(lc, fx::kMatErrorSscp, resp);
    q->sse = e != nullptr ? cleaned(*e) : 0.0;
    // A saturated model has no error df, and the MSE is then 0 instead of the result of a division
    // by zero. Code that divides by the MSE has to test for this.
    q->mse = q->error_df > 0 && q->sse / q->error_df >= 0 ? q->sse / q->error_df : 0.0;
    const double* r = levelize::model_matrix_by_type(lc, fx::kMatResponseSscp, resp);
    // The corrected total is the raw sum of squares less w times the squared weighted mean, where
    // w is the intercept's own crossproduct. For responses 1, 2, 3 with unit weights u is 14, w is
    // 3 and m is 2, so sst is 14 - 12 = 2.
    const double u = r != nullptr ? cleaned(*r) : 0.0;
    const double w = C[0];
    const double m = w > 0 ? C[numeric::packed_index(info->p + resp, 0)] / w : 0.0;
    q->sst = u - w * m * m;
    return true;
}

// Two-sided quantile: alpha 0.05 asks for the 0.975 point. A failing quantile routine gives
// missing too, so the limits built from it are missing instead of wrong.
double t_for(double alpha, double df) {
    double t = missing_value();
    // No error df: no quantile, so the limits stay missing.
    if (df > 0 && numeric::t_quantile(1 - alpha / 2, df, &t) != 0) t = missing_value();
    return df > 0 ? t : missing_value();
}

// A text column of `width` bytes (at least 1) and its buffer.
struct TextCell {
    // Holds one byte more than the column width. set() leaves that last byte alone, and width()
    // subtracts it again.
    std::vector<char> bytes;
    // Allocates the storage, so it has to run before the address of the bytes is bound to a column
    // and must not run again while the table is open. set() needs it to have run first.
    void resize(int32_t width) { bytes.assign(size_t(std::max(width, 1)) + 1, ' '); }
    int32_t width() const { return int32_t(bytes.size()) - 1; }
    // Shorter texts are padded with blanks and longer ones cut at the width, so nothing of the
    // previous row's text remains.
    void set(const std::string& s) {
        std::fill(bytes.begin(), bytes.end() - 1, ' ');
        std::memcpy(bytes.data(), s.data(), std::min(s.size(), size_t(width())));
    }
};

// The column is bound to the address of `buffer`, and later code only changes the value there
// before emitting a row. The buffer must therefore stay in place until the table is closed.
void num_column(OutputTableContext* h, double* buffer, const std::string& name, const std::string& label) {
    tbl_add_num_column_titled(h, buffer, label.c_str(), int32_t(label.size()), name.c_str(), "GenericValue");
}

// The level texts of the CLASS variables with `mark` at `levels`, joined by
// single blanks; false when a level is missing.
bool level_text(const fx::ModelDesc& md, const FitDescription& d, int32_t mark, const int32_t* levels,
                std::string* out) {
    out->clear();
    // The marks list the continuous variables first and the CLASS variables after them, hence the
    // offset nc in the marks of CLASS variable i.
    const size_t nc = md.cont_vars.size();
    for (size_t i = 0; i < md.class_vars.size(); ++i) {
        if (d.variable_marks[nc + i] != mark) continue;
        const int32_t l = levels[i];
        // A missing level arrives as a negative number. The partly built text is discarded so that
        // a caller does not show half a combination.
        if (l < 0 || size_t(l) >= md.class_vars[i].level_texts.size()) {
            out->clear();
            return false;
        }
        if (!out->empty()) *out += ' ';
        *out += md.class_vars[i].level_texts[size_t(l)];
    }
    // With no variable of this mark the result is true and the text empty.
    return true;
}

// Steps the levels of the CLASS variables with `mark`, the last fastest;
// false when the first carries out.
bool odometer_step(const fx::ModelDesc& md, const FitDescription& d, int32_t mark, std::vector<int32_t>* levels) {
    // Works like a counter whose digits are the levels of the marked variables. With 2 and 3
    // levels, (0, 2) steps to (1, 0), and (1, 2) wraps to (0, 0) and returns false. Variables with
    // another mark keep their levels, which lets one vector serve nested loops.
    const size_t nc = md.cont_vars.size();
    for (size_t i = md.class_vars.size(); i-- > 0;) {
        if (d.variable_marks[nc + i] != mark) continue;
        if (++(*levels)[i] < int32_t(md.class_vars[i].level_texts.size())) return true;
        (*levels)[i] = 0;
    }
    // At this point the marked levels are all back at 0, ready for another round. Without marked
    // variables the first call ends here, so a loop driven by this function runs once.
    return false;
}

// 1 + the position of the group levels among the group combinations; the
// largest 32-bit integer when a level is missing.
int32_t group_position(const fx::ModelDesc& md, const FitDescription& d, const int32_t* levels) {
    const size_t nc = md.cont_vars.size();
    // Mixed-radix position with the last variable fastest, the same order in which odometer_step
    // visits the groups. That agreement makes an observation's index match the group numbering of
    // the fitted values. With 2 and 3 levels, (1, 2) gives 2 + 1 * 3 = 5, returned as 6.
    int64_t index = 0, stride = 1;
    for (size_t i = md.class_vars.size(); i-- > 0;) {
        if (d.variable_marks[nc + i] != kMarkGroup) continue;
        if (levels[i] < 0) return 2147483647;
        index += int64_t(levels[i]) * stride;
        stride *= int64_t(md.class_vars[i].level_texts.size());
        // The sum is kept in 64 bits and tested here so that the 1 added at the end cannot
        // overflow the 32-bit result. A position too large shares the value of a missing level.
        if (index > 2147483646) return 2147483647;
    }
    return int32_t(index + 1);
}

bool has_weights(const levelize::LevelContext* lc) { return lc->weights != nullptr; }

// Continuous values reach the design centred on their range and scaled by
// its half width unless the model keeps them raw: a value of the data's
// scale to the design's, and back.
bool raw_continuous(const fx::ModelDesc& md) { return (md.model_flags & levelize::kModelKeepRawContinuous) != 0; }
// With centre 10 and half range 4, the value 12 becomes 0.5. A variable with no spread maps to 0,
// which avoids a division by zero. Missing values pass through.
double to_design(const fx::ModelDesc& md, const fx::ModelVarEntry& v, double x) {
    if (raw_continuous(md) || !present(x)) return x;
    return v.half_range > 0 ? (x - v.centre) / v.half_range : 0.0;
}
// Reverses the scaling for display: 0.5 with centre 10 and half range 4 gives 12.
double to_data(const fx::ModelDesc& md, const fx::ModelVarEntry& v, double x) {
    if (raw_continuous(md) || !present(x) || !(v.half_range > 0)) return x;
    return x * v.half_range + v.centre;
}

// The effects' products of continuous values and the rows of their level
// combinations at a point, as the design rows read them; false when a value
// is missing or a combination is not in the data.
bool place_point(fx::ModelDesc& md, const std::vector<double>& values, const std::vector<int32_t>& levels) {
    // The results go into the model's own work area, which the next design_row call reads. A
    // caller must build the row right after a successful call, and must not build it after a false
    // one, since some effects may then still hold an earlier point.
    if (md.effect_work.size() < md.effects.size()) md.effect_work.resize(md.effects.size());
    for (size_t ei = 0; ei < md.effects.size(); ++ei) {
        const fx::EffectEntry& e = md.effects[ei];
        // An effect without continuous variables keeps the factor 1, so its design columns depend
        // on the levels alone.
        double product = 1.0;
        for (int32_t j : e.cont_vars) {
            const double x = values[size_t(j)];
            if (!present(x)) return false;
            product *= x;
        }
        fx::EffectWork& w = md.effect_work[ei];
        w.value = product;
        // Position -1 marks an effect with no combination row to point at, and 0 an effect without
        // CLASS variables, which has a single row. The remaining effects look up their row by the
        // levels.
        if (e.combination_count == 0) {
            w.position = -1;
        } else if (e.class_count() == 0) {
            w.position = 0;
        } else if (e.level_table.empty()) {
            w.position = -1;
        } else {
            w.position = levelize::find_combination_row(e, levels.data());
            // The level table stores one level per CLASS variable for each row, so its size
            // divided by the class count is the number of rows. A combination outside that range
            // was not observed and has no design columns.
            if (w.position < 0 || w.position >= int32_t(e.level_table.size() / size_t(e.class_count()))) return false;
        }
    }
    return true;
}

// Values below 1 count as 1: 0 and 5 both give 8, 8 stays 8 and 9 gives 16.
int32_t raised_to_8(int32_t n) { return (std::max(n, 1) + 7) / 8 * 8; }

// A labelling column of "PhantomObs" in the form of an ID variable: the
// variable's descriptor under a name of its own, bound to a number or to a
// text of the variable's length raised to a multiple of 8; a number alone
// without a variable.
struct LabelCell {
    // A private copy, so that renaming and widening it leaves the host's descriptor untouched. Its
    // name pointer refers to `name` in this same object, so a cell must not be copied or moved
    // after make().
    HostVarDescriptor descriptor{};
    std::string name;
    // Borrowed from the host, not owned. Null means there is no variable, and the cell is then a
    // plain number column.
    const HostVarDescriptor* source = nullptr;
    int32_t number = 0;  // the variable's number in the data set
    double value = 0;
    // Stays empty for a numeric cell; copy_from relies on that to tell the two forms apart.
    std::vector<char> text;
    bool numeric() const { return source == nullptr || source->type != kHostVarCharacter; }
    // Has to precede define(), which binds the column using the descriptor and the buffer prepared
    // here.
    void make(const std::string& column, const HostVarDescriptor* var) {
        name = column;
        source = var;
        if (var == nullptr) return;
        number = var->var_number;
        descriptor = *var;
        descriptor.name = name.c_str();
        descriptor.name_length = int16_t(name.size());
        if (!numeric()) {
            // The buffer and both descriptor lengths take the same raised width, so the column
            // definition and the bytes read for a row agree.
            const int32_t width = raised_to_8(var->length);
            text.assign(size_t(width), ' ');
            descriptor.length = descriptor.length2 = width;
        }
    }
    // Binds the address of `value` or of the text buffer, so the cell must stay where it is until
    // the table is closed. The order of define() calls is the order of the columns.
    void define(OutputTableContext* h) {
        if (source == nullptr) {
            num_column(h, &value, name, "");
            return;
        }
        if (numeric()) tbl_add_descriptor_column(h, &value, &descriptor, 8, "GenericValue", 1);
        else tbl_add_descriptor_column(h, text.data(), &descriptor, int32_t(text.size()), "GenericValue", 1);
    }
    void clear() {
        value = missing_value();
        std::fill(text.begin(), text.end(), ' ');
    }
    // The current value of the variable in `data`.
    void read(HostDataSet* data) {
        // Clearing first keeps the previous observation's label from showing when there is nothing
        // to read.
        clear();
        if (source == nullptr || data == nullptr) return;
        if (numeric()) {
            // A failed read is reset to missing explicitly, whatever the call may have left in the
            // value.
            if (hostGetNumValue(data, number, 0, &value) != 0) value = missing_value();
        } else if (hostGetCharValue(data, number, int32_t(text.size()), text.data()) != 0) {
            std::fill(text.begin(), text.end(), ' ');
        }
    }
    // Both cells must have been made from the same variable: the text copy assumes this buffer is
    // at least as long as the other's. The outlier labels meet this because they are made from the
    // first ID descriptor.
    void copy_from(const LabelCell& id) {
        value = id.value;
        if (!text.empty() && !id.text.empty()) std::copy(id.text.begin(), id.text.end(), text.begin());
    }
};

// The number of rows an observation of frequency `f` stands for: the next
// integer from f, at least 1 and at most the largest 32-bit integer.
int32_t frequency_rows(double f) {
    // The negated test also catches a NaN, so a missing frequency gives one row, as do zero and
    // negative ones. A frequency of 2.3 gives 3 rows.
    if (!(f > 1)) return 1;
    const double up = std::ceil(f);
    // The bound is tested before the cast because converting a double beyond the integer range is
    // undefined.
    return up >= 2147483647.0 ? 2147483647 : int32_t(up);
}

}  // namespace

// Replaces the earlier selection as a whole. The numbers asked for are recorded even if the host
// then refuses them; the count and the descriptors describe what was accepted.
void zreg_set_id_vars(ZregGraph& g, int32_t count, const int32_t* numbers) {
    ZregRegression& r = g.regression();
    r.id_vars.assign(numbers != nullptr && count > 0 ? numbers : nullptr,
                     numbers != nullptr && count > 0 ? numbers + count : nullptr);
    // Emptied before the checks, so that an early return leaves no descriptors from a former data
    // source.
    r.id_descriptors.clear();
    r.id_var_count = 0;
    levelize::LevelContext* lc = r.level_context;
    if (lc == nullptr || lc->reader == nullptr || lc->reader->dataSet == nullptr || count < 1 || numbers == nullptr)
        return;
    HostDataSet* data = lc->reader->dataSet;
    if (hostExt39Slot3(data, 70, const_cast<int32_t*>(numbers), count) != 0) return;
    // This is the number requested and can exceed the number of descriptors, because the loop
    // below stops at the first variable without one.
    r.id_var_count = count;
    for (int32_t k = 0; k < count; ++k) {
        HostVarDescriptor* d = nullptr;
        // Stopping instead of skipping keeps "_ID1", "_ID2" and so on aligned with the order of
        // the numbers asked for.
        if (hostGetVariableDescriptor(data, numbers[k], &d) != 0 || d == nullptr) break;
        r.id_descriptors.push_back(d);
    }
}

// Copies the graph's settings into a FitSettings, classifies, and takes over the result. A refusal
// leaves an existing description in place.
int32_t zreg_classify(ZregGraph& g) {
    ZregRegression& r = g.regression();
    if (r.level_context == nullptr || r.level_context->model == nullptr) return kFitNoShape;
    FitSettings s;
    s.max_groups = r.max_groups;
    s.max_x_levels = r.max_x_levels;
    s.grid_intervals = r.grid_intervals;
    s.interaction_as_x = r.interaction_as_x;
    s.fit_box_plots = r.fit_box_plots;
    s.contour_style = r.contour_style != 0;
    s.classify_only = r.classify_only;
    s.has_weights = has_weights(r.level_context);
    std::unique_ptr<FitDescription> d;
    const int32_t kind = zreg_classify_fit(*r.level_context->model, &s, &d);
    if (kind >= 0 && d) {
        r.fit = std::move(d);
        // The classification receives the settings by pointer and may change the grid size; the
        // value is copied back because the fit pass takes its step count from it.
        r.grid_intervals = s.grid_intervals;
    }
    return kind;
}

int32_t zreg_diagnostics_data(ZregGraph& g) {
    ZregRegression& r = g.regression();
    // The default is stored in the settings, so the labels, the limits and the later fit pass all
    // use the same level.
    if (r.alpha == 0) r.alpha = 0.05;
    // The observations are already published, so neither the table nor the plot variables are
    // produced again. The kept variables are still cleared, as at the end of a full pass.
    if (g.has_data_object(0)) {
        g.clear_vars();
        return 0;
    }
    levelize::LevelContext* lc = r.level_context;
    OutputTableContext* h = r.table;
    fx::ModelInfoContext* info = lc != nullptr ? levelize::model_info_of(lc) : nullptr;
    if (info == nullptr || lc->model == nullptr || h == nullptr || info->design == nullptr) return -1;
    fx::ModelDesc& md = *lc->model;
    const int32_t resp = std::max(r.response_var_index, 0);
    if (resp >= info->q) return -1;

    FitQuantities fq;
    fq.p0 = md.column_count;
    ObsStatistics& s = r.stats;
    // Must come before the request bits are set, since it clears them. The statistics live in the
    // graph's regression state, so the addresses bound to columns below stay valid for the whole
    // pass.
    s = ObsStatistics{};
    if (!r.has_estimates) {
        if (!fit_quantities(lc, resp, &fq)) return -1;
        s.requests[0] = 0xE8;
        s.requests[1] = 0x34;
    } else {
        r.coefficient_predictions = true;
    }
    // With given coefficients this stores 0, as no rank is computed.
    r.parm_count = fq.parms;

    // Working flags.
    const size_t nc = md.cont_vars.size();
    // Regressor columns are written by default only for models of at most two continuous
    // variables; with three or more, one of the two flags has to ask for them.
    const bool regressors = !r.no_residual_plots && (nc < 3 || r.regressor_plots_always || r.simple_regressors);
    const bool influence = !r.no_diagnostics_panel && !r.no_influence;
    // The shape has to be known before the columns are defined, because it decides whether x class
    // and group columns exist and how wide they are. A refusal is not an error here: the table
    // simply goes without the fit columns.
    if (!r.no_fit_plots && !r.fit) zreg_classify(g);
    const bool fit = !r.no_fit_plots && r.fit != nullptr;
    // A fitted model gets limit columns whenever a fit plot is possible; given coefficients get
    // them only on request.
    const bool limits = fit && (!r.has_estimates || r.show_clm || r.show_cli);
    const bool cycle = r.single_diagnostics && !r.no_diagnostics_panel && !r.coefficient_predictions;
    const bool outlier_groups = r.single_diagnostics && !r.no_diagnostics_panel;

    // Row buffers bound to the columns.
    std::vector<double> x(size_t(fq.p0) + 1 + size_t(info->q) + nc, 0.0);
    // This vector and the row buffer above it are bound by address, so neither may change size
    // once its columns are defined. The row buffer holds the p0 design columns first and the
    // continuous variables on the data's scale in its last nc entries.
    std::vector<double> regressor_values;  // one per regressor effect
    std::vector<int32_t> regressor_columns;
    // Decides later whether a regressor can be returned to the data's scale: a single variable
    // can, while a product or power has no single centre and range.
    std::vector<int32_t> regressor_single;  // the variable of a one-variable regressor, else -1
    double obsnum = 0, weight_shown = 1;
    int32_t resp_num = resp;
    double outlier_index = 1;
    TextCell outlier_label, xcell, gcell;
    outlier_label.resize(20);
    const std::string percent = texts::percent(r.alpha);

    // Columns are added between this call and tbl_end_columns. The buffers they name have to be
    // final by then, as rows are later emitted by changing the buffers alone.
    tbl_new_table(h, texts::phantom_label().c_str(), 0, "PhantomObs", 0);
    if (regressors) {
        int32_t k = 0;
        for (const fx::EffectEntry& e : md.effects) {
            // The second loop below repeats this test exactly, so that value k, column k and label
            // k refer to the same effect.
            if (e.cont_vars.empty() || !e.class_vars.empty()) continue;
            regressor_columns.push_back(e.first_column);
            regressor_single.push_back(e.cont_vars.size() == 1 ? e.cont_vars[0] : -1);
            ++k;
            (void)k;
        }
        // Sized in one step before any address is taken; growing it while columns are being bound
        // would leave the earlier ones pointing at freed memory.
        regressor_values.assign(regressor_columns.size(), 0.0);
        size_t at = 0;
        for (const fx::EffectEntry& e : md.effects) {
            if (e.cont_vars.empty() || !e.class_vars.empty()) continue;
            const std::string label = e.cont_vars.size() == 1
                                          ? texts::variable_text(md.cont_vars[size_t(e.cont_vars[0])], r.raw_variables)
                                          : texts::effect_text(e.name, r.raw_variables);
            num_column(h, &regressor_values[at], numbered("_X%d", int32_t(at) + 1), label);
            ++at;
        }
    }
    // These names start at p0 + 1 to keep clear of the regressor columns, which are numbered from
    // 1 and cannot outnumber the design columns. With p0 of 3 the first continuous variable is
    // "_X4".
    if (fit)
        for (size_t j = 0; j < nc; ++j)
            num_column(h, &x[size_t(fq.p0) + 1 + size_t(info->q) + j], numbered("_X%d", fq.p0 + int32_t(j) + 1),
                       texts::variable_text(md.cont_vars[j], r.raw_variables));
    num_column(h, &obsnum, "Observation", texts::observation());
    num_column(h, &s.observed, "_YVAR", texts::response_label(g));
    if (fit && r.fit->x_text_length > 0) {
        xcell.resize(r.fit->x_text_length);
        tbl_add_text_column_titled(h, xcell.width(), xcell.bytes.data(), r.fit->x_label.c_str(),
                                   int32_t(r.fit->x_label.size()), "_XCLAS_OBS");
    }
    if (fit && r.fit->group_text_length > 0) {
        gcell.resize(r.fit->group_text_length);
        tbl_add_text_column_titled(h, gcell.width(), gcell.bytes.data(), r.fit->group_label.c_str(),
                                   int32_t(r.fit->group_label.size()), "_GROUP_OBS");
        // Bound to the description's own field, so the description must not be replaced before the
        // table is closed.
        tbl_add_int_column_t(h, &r.fit->group_index, "Index", 5, 0, "_INDEX_OBS", "GenericValue");
    }
    const std::string resp_header = texts::message(503);
    tbl_add_int_column_t(h, &resp_num, resp_header.c_str(), int32_t(resp_header.size()), 0, "RespNum", "RespNum");
    if (has_weights(lc)) num_column(h, &weight_shown, "Weight", texts::message(532));
    num_column(h, &s.predicted, "Predicted", texts::message(504));
    num_column(h, &s.residual, "Residual", texts::message(597));
    // The points' labels: the ID variables, and the outliers' labels in
    // the first one's form.
    const HostVarDescriptor* first_id = r.id_descriptors.empty() ? nullptr : r.id_descriptors[0];
    // Created at full length before make() runs, because a reallocation would move the cells and
    // break their name pointers.
    std::vector<LabelCell> ids(r.id_descriptors.size());
    for (size_t k = 0; k < ids.size(); ++k) ids[k].make(numbered("_ID%d", int32_t(k) + 1), r.id_descriptors[k]);
    const bool outlier_labels = influence && r.label_outliers;
    // Both cells are made even when they will not be columns, so the clear() calls further down
    // need no condition.
    LabelCell cooks_label, leverage_label;
    cooks_label.make("_OutCooksDLabel", first_id);
    leverage_label.make("_OutLevLabel", first_id);
    if (influence) {
        num_column(h, &s.leverage, "Leverage", texts::message(505));
        num_column(h, &s.rstudent, "RStudent", texts::message(533));
        num_column(h, &s.cooks_d, "CooksD", texts::message(506));
        if (outlier_labels) {
            cooks_label.define(h);
            leverage_label.define(h);
        }
        // The group columns exist only for single plots; in a panel the values are not bound and
        // never reach the table.
        if (r.single_diagnostics) {
            tbl_add_text_column_titled(h, outlier_label.width(), outlier_label.bytes.data(), "", 0, "_RsByLevGroup");
            num_column(h, &outlier_index, "_RsByLevIndex", "");
        }
    }
    if (limits) {
        num_column(h, &s.lcl, "LCL", texts::limit_label(507, r.alpha));
        num_column(h, &s.ucl, "UCL", texts::limit_label(508, r.alpha));
        num_column(h, &s.lclm, "LCLM", texts::limit_label(509, r.alpha));
        num_column(h, &s.uclm, "UCLM", texts::limit_label(510, r.alpha));
    }
    for (LabelCell& id : ids) id.define(h);
    tbl_end_columns(h);
    tbl_bind_template(h, (g.product_proc() + ".Phantom.Diagnostics").c_str());
    // Taken while the table is open and handed to the graph after it is closed.
    void* published = h->published;

    // Codes 0 and 1 carry what is constant for the whole fit and are set once; codes 2 and 3
    // follow for each observation.
    if (!r.has_estimates) {
        set_diagnostics_option(0, &s);
        set_diagnostics_option(1, &s, t_for(r.alpha, fq.error_df), fq.error_df, double(fq.parms));
    }
    // Avoids dividing by zero when no fit was computed and n is 0.
    const double n_for_cutoffs = fq.n > 0 ? fq.n : 1;
    // Defaults are written back into the settings, and a value given by the caller is kept. With 3
    // parameters and 60 observations the leverage cutoff is 6 / 60 = 0.1 and the Cook's D cutoff 4
    // / 60, about 0.067.
    if (r.leverage_cutoff == 0) r.leverage_cutoff = 2.0 * fq.parms / n_for_cutoffs;
    if (r.rstudent_cutoff == 0) r.rstudent_cutoff = 2;
    if (r.cooks_cutoff == 0) r.cooks_cutoff = 4.0 / n_for_cutoffs;

    // Resets the statistics bound to columns together with the intermediate ones, so a row shows
    // nothing computed for the row before it.
    auto all_missing = [&] {
        for (double* v : {&s.observed, &s.predicted, &s.residual, &s.leverage, &s.one_minus_leverage, &s.stdp,
                          &s.lclm, &s.uclm, &s.stdi, &s.lcl, &s.ucl, &s.press, &s.cooks_d, &s.stdr, &s.student,
                          &s.rstudent, &s.dffits, &s.covratio, &s.rstudent_p})
            *v = missing_value();
    };

    // Placeholder rows: every x class, group and outlier group appears in
    // the data even when no observation has it.
    const bool has_x = fit && r.fit->x_text_length > 0, has_g = fit && r.fit->group_text_length > 0;
    if (has_x || has_g || cycle) {
        // Separate level vectors let the x classes and the groups advance independently; both
        // start at the first level of each variable.
        std::vector<int32_t> xl(md.class_vars.size(), 0), gl(md.class_vars.size(), 0);
        bool x_left = has_x, g_left = has_g;
        int32_t cycle_left = cycle ? 3 : 0;
        // The placeholder rows carry texts and indexes only. Each numeric value is made missing so
        // that they add categories without adding points.
        all_missing();
        obsnum = missing_value();
        weight_shown = missing_value();
        std::fill(regressor_values.begin(), regressor_values.end(), missing_value());
        for (size_t j = 0; j < nc; ++j) x[size_t(fq.p0) + 1 + size_t(info->q) + j] = missing_value();
        if (has_g) r.fit->group_index = 0;
        for (LabelCell& id : ids) id.clear();
        cooks_label.clear();
        leverage_label.clear();
        if (has_x) xcell.set("");
        if (has_g) gcell.set("");
        outlier_index = 1;
        outlier_label.set("");
        int32_t cycled = 0;
        // The three sequences advance side by side rather than crossed, so the number of rows is
        // that of the longest. With 4 x classes, 2 groups and the 3 outlier groups, 4 rows are
        // written. A finished x or group sequence repeats its last text.
        while (x_left || g_left || cycle_left > 0) {
            std::string t;
            if (x_left && level_text(md, *r.fit, kMarkUsed, xl.data(), &t)) xcell.set(t);
            // The index rises with each group text in odometer order, which gives the same numbers
            // as group_position does for observations.
            if (g_left && level_text(md, *r.fit, kMarkGroup, gl.data(), &t)) {
                gcell.set(t);
                ++r.fit->group_index;
            }
            if (cycle_left > 0) {
                // Groups 2, 3 and 4 take messages 588, 589 and 590, the same pairing as 586 plus
                // the group number used for the observations.
                outlier_index = 2 + cycled;
                outlier_label.set(texts::message(588 + cycled));
                ++cycled;
                --cycle_left;
            } else {
                outlier_index = 1;
                outlier_label.set("");
            }
            tbl_emit_row(h);
            // Stepping follows the emitted row, so the combination of all first levels is written
            // too.
            if (x_left) x_left = odometer_step(md, *r.fit, kMarkUsed, &xl);
            if (g_left) g_left = odometer_step(md, *r.fit, kMarkGroup, &gl);
        }
        // Back to the plain group, since observations predicted from given coefficients do not set
        // these two again.
        outlier_index = 1;
        outlier_label.set("");
    }

    // The observations.
    fx::DesignContext& design = *info->design;
    std::vector<double> responses(size_t(std::max(info->q, 1)), 0.0);
    double w = 1.0;
    // Counts each observation the source delivers, while r.used counts those kept. A point's
    // number is therefore its position in the input.
    int64_t read = 0;
    double total_frequency = 0;
    HostDataSet* data = lc->reader != nullptr ? lc->reader->dataSet : nullptr;
    const HostVarDescriptor* freq = lc->freqVar != nullptr ? lc->freqVar->var : nullptr;
    r.used = 0;
    // The range starts inverted, so the first residual sets both ends, and res_max below res_min
    // later means that none was seen.
    double res_min = std::numeric_limits<double>::max(), res_max = -res_min;
    if (fit) {
        r.fit->observed_min = std::numeric_limits<double>::max();
        r.fit->observed_max = -r.fit->observed_min;
    }
    // The source may already have been read to its end by an earlier pass, so it is restarted
    // where it supports that.
    if (info->source.rewind != nullptr) info->source.rewind(info->source.context);
    while (info->source.next(info->source.context, design, responses.data(), &w)) {
        ++read;
        // The source fills one value per response; only the selected one is used here.
        const double y = responses[size_t(resp)];
        // Observations the fit leaves out (no response, no usable weight or
        // a missing regressor) are not shown.
        if (!present(y) || !present(w) || w <= 0) continue;
        fx::design_row(design, nullptr, nullptr, x.data());
        bool usable = true;
        // Checked on the finished row rather than on the variables, so a missing value in any
        // effect is caught.
        for (int32_t j = 0; j < fq.p0; ++j) usable = usable && present(x[size_t(j)]);
        if (!usable) continue;
        ++r.used;
        // With the third observation left out, the next one is still numbered 4.
        obsnum = double(read);
        weight_shown = w;
        // The labels come from the host data set at its current position, so they have to be read
        // before the source moves on.
        for (LabelCell& id : ids) id.read(data);
        cooks_label.clear();
        leverage_label.clear();
        all_missing();
        if (!r.has_estimates) {
            double estimate = missing_value(), variance = missing_value();
            // estimate_at writes nothing when it fails, so the variance is missing as well and the
            // statistics are computed from missing inputs.
            if (!estimate_at(lc, fq.p0, resp, x.data(), &estimate, &variance)) estimate = missing_value();
            // The variance with the weight goes in first, then the response with the estimate and
            // the MSE; compute_obs_diagnostics needs both sets.
            set_diagnostics_option(2, &s, variance, w, 1.0);
            set_diagnostics_option(3, &s, y, estimate, fq.mse);
            compute_obs_diagnostics(&s);
            // The group combines two tests: 1 neither, 2 a large studentized residual, 3 high
            // leverage, 4 both. With the cutoffs 2 and 0.1, a residual of -2.5 gives 2 and a
            // leverage of 0.3 adds 2, so the group is 4 with message 590.
            double group = present(s.rstudent) && std::fabs(s.rstudent) > r.rstudent_cutoff ? 2 : 1;
            if (present(s.leverage) && s.leverage > r.leverage_cutoff) group += 2;
            if (outlier_groups) {
                outlier_index = group;
                outlier_label.set(group > 1 ? texts::message(586 + int32_t(group)) : std::string());
            }
            // An outlying point is named by its first ID, else its number.
            auto name_point = [&](LabelCell& label) {
                // The cell was made from the first ID variable, so it has the same form and width;
                // without ID variables it is a plain number.
                if (!ids.empty()) label.copy_from(ids[0]);
                else label.value = obsnum;
            };
            // Points flagged for the residual alone are labelled as well, because the test is on
            // the group and not on the leverage.
            if (outlier_labels && group > 1) name_point(leverage_label);
            if (outlier_labels && present(s.cooks_d) && s.cooks_d > r.cooks_cutoff) name_point(cooks_label);
        } else {
            // Only these three values exist for given coefficients; leverage, limits and the other
            // statistics stay missing.
            s.observed = y;
            double p = r.estimate_constant;
            // Design columns beyond the given coefficients add nothing. With constant 1,
            // coefficients 2 and 0.5 and the row 1, 4 the prediction is 1 + 2 + 2 = 5, and a
            // response of 7 leaves a residual of 2.
            for (int32_t j = 0; j < fq.p0 && size_t(j) < r.estimates.size(); ++j) p += r.estimates[size_t(j)] * x[size_t(j)];
            s.predicted = p;
            s.residual = y - p;
        }
        if (fit) {
            if (r.fit->kind == kFitContour && present(s.residual)) {
                res_min = std::min(res_min, s.residual);
                res_max = std::max(res_max, s.residual);
            }
            r.fit->observed_min = std::min(r.fit->observed_min, y);
            r.fit->observed_max = std::max(r.fit->observed_max, y);
            std::string t;
            // An observation with a missing level gets a blank text instead of the one left from
            // the row before.
            if (has_x) xcell.set(level_text(md, *r.fit, kMarkUsed, design.levels.data(), &t) ? t : std::string());
            if (has_g) {
                gcell.set(level_text(md, *r.fit, kMarkGroup, design.levels.data(), &t) ? t : std::string());
                r.fit->group_index = group_position(md, *r.fit, design.levels.data());
            }
        }
        for (size_t j = 0; j < nc; ++j)
            x[size_t(fq.p0) + 1 + size_t(info->q) + j] =
                j < design.values.size() ? to_data(md, md.cont_vars[j], design.values[j]) : missing_value();
        // Regressors of one variable are shown on the data's scale.
        for (size_t k = 0; k < regressor_columns.size(); ++k) {
            // Design columns hold the scaled value. A product of variables is shown as it stands
            // in the design.
            const double v = x[size_t(regressor_columns[k])];
            const int32_t single = regressor_single[k];
            regressor_values[k] = single >= 0 ? to_data(md, md.cont_vars[size_t(single)], v) : v;
        }
        // A FREQ variable repeats the row; in a box plot the repeats carry
        // no observation number or ID.
        double f = 1;
        if (freq != nullptr && (data == nullptr || hostGetNumValue(data, freq->var_number, 0, &f) != 0)) f = 1;
        // The frequency repeats rows only; the statistics are not computed again and r.used still
        // rises by one.
        const int32_t rows = freq != nullptr ? frequency_rows(f) : 1;
        // Adds the frequency itself, not the number of rows: 2.3 adds 2.3 although 3 rows are
        // written. A missing, zero or negative frequency adds 1, in line with its single row.
        total_frequency += freq != nullptr && present(f) && f > 0 ? f : 1;
        tbl_emit_row(h);
        if (rows > 1 && fit && r.fit->kind == kFitBox) {
            obsnum = missing_value();
            for (LabelCell& id : ids) id.clear();
        }
        for (int32_t k = 1; k < rows; ++k) tbl_emit_row(h);
    }
    if (fit && r.fit->kind == kFitContour) {
        all_missing();
        if ((r.contour_style == 2 || r.contour_style == 4) && res_max >= res_min) {
            // One extra row mirrors the most extreme residual so that the range becomes symmetric
            // about zero. Residuals from -3 to 5 add -5, and residuals from -7 to 5 add 7.
            s.residual = res_max > -res_min ? -res_max : -res_min;
            tbl_emit_row(h);
        }
    }
    tbl_close_table(h);
    // Index 0 starts a new list of data objects, so this must happen before the fit pass sets its
    // table at index 1.
    g.set_data_object("PhantomObs", 0, published);

    // These go into the variables of the next request, which the clear_vars call at the end does
    // not touch.
    g.add_plot_number_var("_NOBS", double(r.used));
    g.add_plot_number_var("_SHOWTOTFREQ", freq != nullptr ? 1.0 : 0.0);
    // Without a FREQ variable the total frequency is the number of observations used.
    g.add_plot_number_var("_TOTFREQ", freq != nullptr ? total_frequency : double(r.used));
    g.add_plot_number_var("_NPARM", double(fq.parms));
    g.add_plot_number_var("_ALPHA", r.alpha);
    if (!r.has_estimates) {
        // The summary is left out for given coefficients because the sums of squares and df were
        // not computed.
        DiagnosticsFit df{fq.n, double(fq.p0), fq.error_df, fq.sse, fq.sst};
        for (const PlotNumber& v : diagnostics_fit_summary(df)) g.add_plot_number_var(v.name, v.value);
    }
    if (r.used == 0) return -1;
    g.clear_vars();
    return 0;
}

int32_t zreg_fit_pass(ZregGraph& g) {
    ZregRegression& r = g.regression();
    levelize::LevelContext* lc = r.level_context;
    if (lc == nullptr || lc->model == nullptr) {
        g.clear_vars();
        return 0;
    }
    // A description left by the diagnostics pass is reused; otherwise the model is classified here
    // and a refusal goes back to the caller.
    if (!r.fit) {
        const int32_t kind = zreg_classify(g);
        if (kind < 0) return kind;
        if (!r.fit) return 0;
    }
    if (r.alpha == 0) r.alpha = 0.05;
    // Full statistics need the linear fit. With given coefficients or predictions alone, limits
    // are included only when asked for.
    const bool full = !r.has_estimates && !r.predictions_only;
    const bool mean_limits = full || r.show_clm, pred_limits = full || r.show_cli;
    FitDescription& d = *r.fit;
    // Nothing is computed when the fitted values are already set, or for the box plot shape, which
    // takes no grid.
    if (g.has_data_object(1) || d.kind == kFitBox) {
        g.clear_vars();
        return 0;
    }
    OutputTableContext* h = r.table;
    fx::ModelInfoContext* info = levelize::model_info_of(lc);
    if (h == nullptr || info == nullptr || info->design == nullptr) return 0;
    fx::ModelDesc& md = *lc->model;
    const int32_t resp = std::max(r.response_var_index, 0);
    if (resp >= info->q) return 0;
    const size_t nc = md.cont_vars.size();

    FitQuantities fq;
    fq.p0 = md.column_count;
    ObsStatistics& s = r.stats;
    s = ObsStatistics{};
    // The value -1 stands for a test that was not computed, as opposed to a missing one, and
    // reaches the description that way when the fit is not used.
    double F = -1, P = -1;
    if (full) {
        if (!fit_quantities(lc, resp, &fq)) return 0;
        s.requests[0] = 0xBE;
        s.requests[1] = 0x90;
        if (d.kind == kFitOneRegressor) {
            // The overall test of the model against the intercept alone: the
            // model df are its parameters beyond the intercept.
            const double model_df = std::trunc(fq.n - fq.error_df) - 1;
            // An intercept-only model has nothing to test. With 20 observations and 17 error df
            // the model df are 2; a corrected total of 100 and an SSE of 34 then give a model mean
            // square of 33, an MSE of 2 and F = 16.5.
            if (model_df < 1) {
                F = P = missing_value();
            } else {
                const double msm = std::max(fq.sst > fq.sse ? (fq.sst - fq.sse) / model_df : 0.0, 0.0);
                // An MSE of 0 allows no F ratio. If the model still explains variation the p-value
                // is set to 0 and F stays missing; if it explains none, both are missing.
                if (fq.mse != 0) {
                    F = msm / fq.mse;
                    P = numeric::f_upper_prob(F, model_df, fq.error_df);
                    // A negative result cannot be a probability and is replaced by missing.
                    if (P < 0) P = missing_value();
                } else if (msm != 0) {
                    F = missing_value();
                    P = 0;
                } else {
                    F = P = missing_value();
                }
            }
        }
    }
    // The bits are added to those already set, so limits can be requested with or without the full
    // statistics.
    if (pred_limits) s.requests[0] |= 0x0C, s.requests[1] |= 0x10;
    if (mean_limits) s.requests[0] |= 0x30, s.requests[1] |= 0x10;

    // The columns.
    std::vector<int32_t> used_cont;
    // The order of this list numbers the "_XCONT" columns and decides which variable is walked
    // first and which second.
    for (size_t j = 0; j < nc; ++j)
        if (d.variable_marks[j] != kMarkUnused) used_cont.push_back(int32_t(j));
    // One entry more than the variables used; the last holds the contour plot's second copy of the
    // prediction. The size is fixed here because the addresses are bound below.
    r.grid_values.assign(used_cont.size() + 1, 0.0);
    TextCell xcell, gcell;
    tbl_new_table(h, texts::phantom_label().c_str(), 0, "PhantomFit", 0);
    for (size_t j = 0; j < used_cont.size(); ++j)
        num_column(h, &r.grid_values[j], numbered("_XCONT%d", int32_t(j) + 1),
                   texts::variable_text(md.cont_vars[size_t(used_cont[j])], r.raw_variables));
    if (d.x_text_length > 0) {
        xcell.resize(d.x_text_length);
        tbl_add_text_column_titled(h, xcell.width(), xcell.bytes.data(), d.x_label.c_str(), int32_t(d.x_label.size()),
                                   "_XCLAS");
    }
    if (d.group_text_length > 0) {
        gcell.resize(d.group_text_length);
        tbl_add_text_column_titled(h, gcell.width(), gcell.bytes.data(), d.group_label.c_str(),
                                   int32_t(d.group_label.size()), "_GROUP_FIT");
        tbl_add_int_column_t(h, &d.group_index, "Index", 5, 0, "_INDEX_FIT", "GenericValue");
    }
    num_column(h, &s.predicted, "_Predicted_FIT", texts::message(504));
    if (d.kind == kFitContour) num_column(h, &r.grid_values.back(), "_Predicted2_FIT", texts::message(504));
    if (pred_limits) {
        num_column(h, &s.lcl, "_LCL_FIT", texts::limit_label(507, r.alpha));
        num_column(h, &s.ucl, "_UCL_FIT", texts::limit_label(508, r.alpha));
    }
    if (mean_limits) {
        num_column(h, &s.lclm, "_LCLM_FIT", texts::limit_label(509, r.alpha));
        num_column(h, &s.uclm, "_UCLM_FIT", texts::limit_label(510, r.alpha));
    }
    tbl_end_columns(h);
    tbl_bind_template(h, (g.product_proc() + ".Phantom.Fit").c_str());
    void* published = h->published;

    if (full) {
        set_diagnostics_option(0, &s);
        set_diagnostics_option(1, &s, t_for(r.alpha, fq.error_df), fq.error_df, double(fq.parms));
    }
    fx::DesignContext& design = *info->design;
    // The walk works on the data's scale, which is what the table shows; the scaled copy is only
    // for building design rows.
    std::vector<double> values(nc, 0.0), design_values(nc, 0.0);
    std::vector<int32_t> levels(md.class_vars.size(), 0);
    std::vector<double> row(size_t(fq.p0) + size_t(info->q) + 1, 0.0);
    // Computes and emits one row for the current values and levels. The walks below change those
    // two vectors and then call this.
    auto point = [&] {
        for (double* v : {&s.predicted, &s.residual, &s.leverage, &s.one_minus_leverage, &s.stdp, &s.lclm, &s.uclm,
                          &s.stdi, &s.lcl, &s.ucl, &s.press, &s.cooks_d, &s.stdr, &s.student, &s.rstudent, &s.dffits,
                          &s.covratio, &s.rstudent_p})
            *v = missing_value();
        bool valid = true;
        for (double v : values) valid = valid && present(v);
        for (size_t i = 0; i < md.class_vars.size(); ++i)
            valid = valid && levels[i] >= 0 && size_t(levels[i]) < md.class_vars[i].level_texts.size();
        if (valid) {
            // Scaling comes before place_point because the products of the effects are formed from
            // the design's scale.
            for (size_t j = 0; j < nc; ++j) design_values[j] = to_design(md, md.cont_vars[j], values[j]);
            valid = place_point(md, design_values, levels);
        }
        if (valid) {
            fx::design_row(design, design_values.data(), levels.data(), row.data());
            if (!full) {
                double p = r.estimate_constant;
                for (int32_t j = 0; j < fq.p0 && size_t(j) < r.estimates.size(); ++j)
                    p += r.estimates[size_t(j)] * row[size_t(j)];
                s.predicted = r.has_estimates ? p : missing_value();
            } else {
                double estimate = missing_value(), variance = missing_value();
                if (estimate_at(lc, fq.p0, resp, row.data(), &estimate, &variance)) {
                    // A grid point is no observation: it takes the weight 1 and, in the next call,
                    // a missing response.
                    set_diagnostics_option(2, &s, variance, 1.0, 1.0);
                    set_diagnostics_option(3, &s, missing_value(), estimate, fq.mse);
                    compute_obs_diagnostics(&s);
                }
            }
        }
        // Filled for invalid points too, so a combination absent from the data still gets its row,
        // with its coordinates and a missing prediction.
        for (size_t j = 0; j < used_cont.size(); ++j) r.grid_values[j] = values[size_t(used_cont[j])];
        if (d.kind == kFitContour) r.grid_values.back() = s.predicted;
        // Only these two shapes record the range of the predictions; missing ones must not enter
        // it.
        if (present(s.predicted) && (d.kind == kFitContour || d.kind == kFitConditional)) {
            d.predicted_min = std::min(d.predicted_min, s.predicted);
            d.predicted_max = std::max(d.predicted_max, s.predicted);
        }
        tbl_emit_row(h);
    };
    // Grid point i of n over c - h .. c + h (widened by e), the last exactly
    // at the end.
    auto grid = [](const fx::ModelVarEntry& v, int32_t i, int32_t n, double e) {
        // With centre 10, half range 4 and n = 4 the points are 6, 8, 10, 12 and 14. An extension
        // of 0.1 widens the half range to 4.4, so they run from 5.6 to 14.4.
        const double c = v.centre, hw = v.half_range * (1 + e);
        return i == n ? c + hw : c - hw + i * 2 * hw / n;
    };
    // At least one interval, because the grid divides by this number.
    int32_t n = std::max(r.grid_intervals, 1);
    const bool any_limits = pred_limits || mean_limits;
    // A straight line without limits is fixed by its two end points. Limits are curved and need
    // the full grid.
    if (d.linear && !any_limits && (d.kind == kFitOneRegressor || d.kind == kFitConditional || d.kind == kFitByGroups))
        n = 1;
    // Continuous variables not walked stay at their centres.
    for (size_t j = 0; j < nc; ++j) values[j] = md.cont_vars[j].centre;
    // Walks the first used continuous variable over n + 1 points, both ends included. The list
    // must not be empty, which the callers check.
    auto walk_first = [&] {
        const fx::ModelVarEntry& t = md.cont_vars[size_t(used_cont[0])];
        for (int32_t i = 0; i <= n; ++i) {
            values[size_t(used_cont[0])] = grid(t, i, n, 0);
            point();
        }
    };
    switch (d.kind) {
        case kFitOneRegressor:
            if (!used_cont.empty()) walk_first();
            // Kept with the description for the drawing step, as the test is not a column of the
            // table.
            d.overall_f = F;
            d.overall_p = P;
            break;
        case kFitContour:
        case kFitConditional: {
            if (used_cont.size() < 2) break;
            const fx::ModelVarEntry& t = md.cont_vars[size_t(used_cont[0])];
            const fx::ModelVarEntry& u = md.cont_vars[size_t(used_cont[1])];
            const double e = d.kind == kFitContour ? d.grid_extension : 0.0;
            // The conditional shape takes nine fixed values of the second variable, one for each
            // curve. With n = 20 the contour shape writes 21 * 21 = 441 rows and the conditional
            // one 21 * 9 = 189.
            const int32_t inner = d.kind == kFitContour ? n : 8;
            for (int32_t i = 0; i <= n; ++i) {
                values[size_t(used_cont[0])] = grid(t, i, n, e);
                for (int32_t k = 0; k <= inner; ++k) {
                    values[size_t(used_cont[1])] = grid(u, k, inner, e);
                    point();
                }
            }
            break;
        }
        case kFitByGroups:
        case kFitOneWay:
        case kFitInteraction: {
            std::fill(levels.begin(), levels.end(), 0);
            d.group_index = 0;
            // The one-way shape has no groups; its outer loop runs once and only the x levels are
            // stepped.
            const bool groups = d.kind != kFitOneWay;
            bool g_left = true;
            while (g_left) {
                std::string t;
                if (groups) {
                    if (level_text(md, d, kMarkGroup, levels.data(), &t)) gcell.set(t);
                    // Numbered from 1 in odometer order, so that it matches the index written with
                    // the observations.
                    ++d.group_index;
                }
                if (d.kind == kFitByGroups) {
                    if (!used_cont.empty()) walk_first();
                } else {
                    bool x_left = true;
                    while (x_left) {
                        if (level_text(md, d, kMarkUsed, levels.data(), &t)) xcell.set(t);
                        point();
                        // When this returns false the x levels are back at 0, so the next group
                        // starts at the first x class again.
                        x_left = odometer_step(md, d, kMarkUsed, &levels);
                    }
                }
                g_left = groups && odometer_step(md, d, kMarkGroup, &levels);
            }
            // After the last group the running index equals the number of group combinations.
            if (groups) d.group_count = d.group_index;
            break;
        }
        default:
            break;
    }
    tbl_close_table(h);
    // Index 1 extends the list and leaves the observations at index 0 in place.
    g.set_data_object("PhantomFit", 1, published);
    g.clear_vars();
    return 0;
}

}  // namespace ovr::peltrax
