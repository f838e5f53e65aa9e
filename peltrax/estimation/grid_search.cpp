// The PARMS grid search of a model with random effects: every candidate point
// (the Cartesian product of the per-parameter value lists, the last parameter
// varying fastest, or the points of a PARMSDATA= data set) is evaluated
// through the objective callback outside an optimisation, listed in the
// ParmSearch table, and the best is kept as the starting point.
#include <algorithm>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/data_set_reading.h"
#include "common/numeric/grid_odometer.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/neighbours.h"

namespace ovr::peltrax {
namespace {

constexpr const char* kOption = "PDATA=";

// Does not return, so callers need no path after it.
[[noreturn]] void fatal(PelFitContext* ctx) { exit_procedure(kStepError, 0, ctx->program); }

// Returns 0 for a variable that is not found; callers use that as the absent mark.
int32_t find_variable(HostDataSet* ds, const char* name) {
    int32_t number = 0;
    return hostFindVariable(ds, name, int32_t(std::strlen(name)), &number, 0) == 0 ? number : 0;
}

// Ends the step (839/90) when the variable is not numeric.
void require_numeric(PelFitContext* ctx, HostDataSet* ds, int32_t number) {
    HostVarDescriptor* d = nullptr;
    if (hostGetVariableDescriptor(ds, number, &d) != 0 || d == nullptr || d->type == kHostVarNumeric) return;
    // The copy is cut to name_length and gains the terminating zero that the message argument
    // needs; a negative length becomes an empty name.
    const std::string name(d->name, size_t(d->name_length > 0 ? d->name_length : 0));
    hostIssueMessage(kCatPeltrax, 90, name.c_str(), kOption);
    fatal(ctx);
}

}  // namespace

// Accepts two layouts. With a column Estimate, or failing that Est, n successive observations make
// one point; otherwise CovP1 to CovPn are all required and each observation is a point. Both end
// as consecutive groups of n values in out.values.
ParmsDataPoints read_parms_data_points(PelFitContext* ctx, HostDataSet* ds, int32_t n) {
    int32_t column = find_variable(ds, "Estimate");
    if (column == 0) column = find_variable(ds, "Est");
    std::vector<int32_t> vars;
    if (column != 0) {
        vars.push_back(column);
    } else {
        for (int32_t i = 1; i <= n; ++i) {
            const std::string name = "CovP" + std::to_string(i);
            const int32_t v = find_variable(ds, name.c_str());
            if (v == 0) {
                hostIssueMessage(kCatPeltrax, 91, n);
                fatal(ctx);
            }
            vars.push_back(v);
        }
    }
    for (int32_t v : vars) require_numeric(ctx, ds, v);
    const int32_t fields = int32_t(vars.size());
    hostExt212Slot72(ds);
    void* record = nullptr;
    hostRecordOpen(ds, fields, &record);
    // Field k sits at byte 8 * k, so a loaded record lines up with the doubles in cells.
    for (int32_t k = 0; k < fields; ++k)
        hostRecordGetValue(record, vars[size_t(k)], 8 * k, nullptr, 8, kHostFieldStored, 0, 0);
    hostRecordClose(record);
    if (hostDataSetClose(nullptr, ds) != 0) {
        hostIssueMessage(kCatPeltrax, 92, kOption);
        fatal(ctx);
    }
    hostDataSetRewind(ds, kHostRewindGroup);
    ParmsDataPoints out;
    out.single_column = column != 0;
    std::vector<double> cells(size_t(fields) + 1, 0.0);
    while (next_data_set_observation(ds)) {
        hostRecordLoad(record, cells.data());
        out.values.insert(out.values.end(), cells.begin(), cells.begin() + fields);
        ++out.observations;
    }
    // For a single column with n = 3 and 7 observations, complete is 2, partial is 1, and the
    // resize below keeps 6 values. In the other layout partial is 0.
    const int64_t per_point = out.single_column ? n : 1;
    out.complete = out.observations / per_point;
    out.partial = out.observations - out.complete * per_point;
    out.values.resize(size_t(out.complete * n));
    return out;
}

// Returns 0 with the best point installed in the context, 22 when there are no candidates, and 18
// when no point could be used or the data ended inside a point. Faulty lists, bounds or variables
// end the step instead.
int32_t pel_parms_grid_search(PelFitContext* ctx) {
    const ParmsOptions* po = ctx->parms;
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    PelEstNeighbours& nb = pel_est_neighbours();
    const bool profiled = ctx->scale_handling == 2;
    // A profiled scale travels as the last entry of each point, so the per-point arrays have one
    // element more than there are covariance parameters.
    const int32_t n = ctx->covparm_count + (profiled ? 1 : 0);
    const bool list_form = n == 1 || po->list_form;
    // In list form the count is of lists, otherwise of single values. One parameter is treated as
    // list form, so its values are alternatives and not a count mismatch.
    const int32_t count = list_form ? po->list_count : po->value_count;
    const bool from_data = po->data_set != nullptr || po->data_set_unbound;
    if (count == 0 && !from_data) return 22;

    // The candidates: the points of the data set, or the grid of the lists.
    ParmsDataPoints data;
    std::vector<int32_t> ends(static_cast<size_t>(n)), position(static_cast<size_t>(n));
    std::vector<double> point(static_cast<size_t>(n)), best(static_cast<size_t>(n));
    if (from_data) {
        if (po->data_set_unbound || po->data_set == nullptr) {
            hostIssueMessage(kCatPeltrax, 92, kOption);
            fatal(ctx);
        }
        data = read_parms_data_points(ctx, po->data_set, n);
        // The data end inside a point, or hold none: the whole points are
        // still evaluated and listed, then the search fails.
        if (data.observations == 0 || (!data.single_column && data.complete == 0)) {
            hostIssueMessage(kCatPeltrax, 95, kOption);
            data.ended_inside = true;
        } else if (data.partial > 0 && data.complete == 0) {
            const int32_t k = int32_t(n - data.partial);
            hostIssueMessage(kCatPeltrax, 550, k, k == 1 ? "observation" : "observations");
            data.ended_inside = true;
        } else if (data.partial > 0) {
            // With n = 3 and 4 observations in a single column, one point is whole, 1 observation
            // is left over and 2 are lacking.
            hostIssueMessage(kCatPeltrax, 96, int32_t(n - data.partial), int32_t(data.partial));
            data.ended_inside = true;
        }
    } else {
        // A wrong count or an empty list ends the step through the
        // procedure's exit, so that the step's clean-up runs.
        if (count != n) {
            hostIssueMessage(kCatPeltrax, 93, n, count);
            fatal(ctx);
        }
        // ends[i] is one past the last value of list i, and each list starts where the previous
        // one ends. Ends {3, 5} mean values 0 to 2 and 3 to 4, hence 6 points; without list form
        // each list has one value.
        for (int32_t i = 0; i < n; ++i) ends[size_t(i)] = list_form ? po->list_ends[i] : i + 1;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t start = i == 0 ? 0 : ends[size_t(i - 1)];
            // An empty list would leave the parameter without a first value for the starting
            // point.
            if (ends[size_t(i)] <= start) {
                hostIssueMessage(kCatPeltrax, 94, i + 1);
                fatal(ctx);
            }
            position[size_t(i)] = start;
            point[size_t(i)] = po->values[start];
        }
    }
    // Optimised fixed effects come first in the bound arrays, so the covariance parameters begin
    // at this offset.
    const int32_t off = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
    if (ctx->lowerb_count > 0 || ctx->upperb_count > 0) {
        for (int32_t i = 0; i < n && off + i < os->capacity; ++i) {
            // A missing bound leaves the value already in the optimiser's array, and the order
            // check below runs on the merged pair. Equal bounds pass.
            if (i < ctx->lowerb_count && !is_missing(ctx->lowerb_values[i])) os->lower[off + i] = ctx->lowerb_values[i];
            if (i < ctx->upperb_count && !is_missing(ctx->upperb_values[i])) os->upper[off + i] = ctx->upperb_values[i];
            if (os->lower[off + i] > os->upper[off + i]) {
                hostIssueMessage(kCatPeltrax, 100);
                fatal(ctx);
            }
        }
    }
    // Stays set for the whole loop and is cleared after the table ends, before either return, so
    // that the fit itself does not run as a trial.
    ctx->trial_evaluation = 1;
    // The Laplace approximation and quadrature start each point's modes at 0;
    // the best point's modes are where the fit starts.
    const bool integral = ctx->method_code == 0 || ctx->method_code == 6;
    // Gives the storage of the modes and its length, or null with length 0 for the other methods.
    // The same access clears the modes, saves them and restores them.
    auto modes = [&](int64_t* length) -> double* {
        *length = 0;
        if (!integral) return nullptr;
        if (nb.integral_modes != nullptr) return nb.integral_modes(ctx, length);
        *length = ctx->re_solution_length;
        return ctx->re_solution;
    };
    std::vector<double> best_modes;
    double best_objective = kBig;
    bool found = false, missing_noted = false;
    // Only data points are bounded by next; a grid leaves through the odometer at the bottom.
    for (int64_t next = 0; !from_data || next < data.complete; ++next) {
        bool valid = true;
        if (from_data) {
            std::copy_n(data.values.begin() + next * n, n, point.begin());
            // A point with a missing value is listed but not evaluated.
            valid = std::none_of(point.begin(), point.end(), [](double x) { return is_missing(x); });
            if (!valid) {
                if (!missing_noted) hostIssueMessage(kCatPeltrax, 97, kOption);
                missing_noted = true;
                // The status is only raised, so a more severe one already set survives.
                if (ctx->running_status < kStepWarning) ctx->running_status = kStepWarning;
            }
        }
        for (int32_t i = 0; i < n; ++i) ctx->covparms[i] = point[size_t(i)];
        if (valid && profiled) {
            const double s = point[size_t(n - 1)];
            ctx->profiled_scale = s;
            // Written as a negation so that a NaN scale is rejected too. Such a point is still
            // listed, with a missing objective.
            if (!(s >= ctx->zero_tolerance)) valid = false;
            else {
                ctx->inverse_scale = 1.0 / s;
                scale_covparms(ctx, n, 'r', s, 1);
            }
        } else if (valid) {
            scale_covparms(ctx, n, 'r', 1.0, 1);
        }
        if (ctx->fixed_effects_optimized && ctx->fixed_solution != nullptr && ctx->fixed_pivot_mask != nullptr)
            mask_scatter_vector(ctx->fixed_solution, os->params, ctx->fixed_pivot_mask, ctx->fixed_column_count, 1);
        // Stays missing unless the callback succeeds with a usable objective, so failed points
        // appear in the table but cannot win.
        double f = missing_value();
        if (valid) {
            int64_t length = 0;
            if (double* m = modes(&length); m != nullptr) std::fill_n(m, length, 0.0);
            const int32_t rc = optimizer_objective_callback(b);
            if (rc == 0 && !is_missing(os->objective)) f = os->objective;
            if (profiled) {
                // The evaluation ran on covparms rescaled by s; this puts the point's own values
                // back.
                for (int32_t i = 0; i < n; ++i) ctx->covparms[i] = point[size_t(i)];
                ctx->params_unscaled = 0;
            }
        }
        // With <=, the later of two points with equal objectives is kept.
        if (!is_missing(f) && f < kFailedObjective && f <= best_objective) {
            best_objective = f;
            best = point;
            found = true;
            int64_t length = 0;
            // The modes must be copied now, because the next evaluated candidate clears the same
            // storage.
            if (const double* m = modes(&length); m != nullptr) best_modes.assign(m, m + length);
        }
        if (!po->no_print) nb.parm_search_row(ctx, point.data(), n, f);
        // Stepping comes after evaluation and listing, so the last combination is not lost; 0
        // means the grid is exhausted. With lists {a, b} and {c, d} the order is ac, ad, bc, bd.
        if (!from_data &&
            numeric::grid_odometer_step(n - 1, point.data(), position.data(), ends.data(), po->values) == 0)
            break;
    }
    if (!po->no_print) nb.parm_search_end(ctx);
    ctx->trial_evaluation = 0;
    // Points from data that ended inside a point are listed, but even a good one is not used. That
    // case already had its message, so 89 is issued only when nothing was found.
    if (!found || data.ended_inside) {
        if (!found) hostIssueMessage(kCatPeltrax, 89);
        skip_status(ctx);
        return 18;
    }
    // covparms still holds the last candidate, which need not be the best one.
    for (int32_t i = 0; i < n; ++i) ctx->covparms[i] = best[size_t(i)];
    int64_t length = 0;
    // The saved modes go back only if the storage still has the length they were copied with.
    if (double* m = modes(&length); m != nullptr && int64_t(best_modes.size()) == length)
        std::copy(best_modes.begin(), best_modes.end(), m);
    if (ctx->objective_params != nullptr)
        for (int32_t i = 0; i < n; ++i) ctx->objective_params[i] = kBig;
    os->objective = os->initial_objective = best_objective;
    if (profiled) {
        ctx->profiled_scale = best[size_t(n - 1)];
        // The winning scale passed the zero_tolerance test in the loop. The rescaling that follows
        // is needed again because covparms was just refilled with unscaled values.
        ctx->inverse_scale = 1.0 / ctx->profiled_scale;
        scale_covparms(ctx, n, 'r', ctx->profiled_scale, 1);
        // The fit holds the ratios from here on, as it does from default
        // starting values; the tables multiply them by the profiled scale.
        ctx->params_unscaled = 0;
    } else {
        scale_covparms(ctx, n, 'r', 1.0, 1);
    }
    return 0;
}

}  // namespace ovr::peltrax
