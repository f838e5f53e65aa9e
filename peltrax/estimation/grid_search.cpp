// The PARMS grid search of a model with random effects: every candidate point
// (the Cartesian product of the per-parameter value lists, the last parameter
// varying fastest) is evaluated through the objective callback outside an
// optimisation, and the best is kept as the starting point.
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/numeric/grid_odometer.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/neighbours.h"

namespace ovr::peltrax {
namespace {

[[noreturn]] void fatal(PelFitContext* ctx) { exit_procedure(kStepError, 0, ctx->program); }

}  // namespace

int32_t pel_parms_grid_search(PelFitContext* ctx) {
    const ParmsOptions* po = ctx->parms;
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    PelEstNeighbours& nb = pel_est_neighbours();
    const bool profiled = ctx->scale_handling == 2;
    const int32_t n = ctx->covparm_count + (profiled ? 1 : 0);
    const bool list_form = n == 1 || po->list_form;
    const int32_t count = list_form ? po->list_count : po->value_count;
    if (count == 0 && po->data_set == nullptr) return 22;
    if (po->data_set != nullptr) {
        // Candidate points from a data set are read by the data pass, which is
        // not bound to the estimation control: no point can be used.
        hostIssueMessage(kCatPeltrax, 89);
        if (ctx->running_status < 1008) ctx->running_status = 1008;
        return 18;
    }
    // A wrong count or an empty list ends the step through the procedure's
    // exit, so that the step's clean-up runs.
    if (count != n) {
        hostIssueMessage(kCatPeltrax, 93, n, count);
        fatal(ctx);
    }
    std::vector<int32_t> ends(static_cast<size_t>(n)), position(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) ends[size_t(i)] = list_form ? po->list_ends[i] : i + 1;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t start = i == 0 ? 0 : ends[size_t(i - 1)];
        if (ends[size_t(i)] <= start) {
            hostIssueMessage(kCatPeltrax, 94, i + 1);
            fatal(ctx);
        }
        position[size_t(i)] = start;
    }
    const int32_t off = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
    if (ctx->lowerb_count > 0 || ctx->upperb_count > 0) {
        for (int32_t i = 0; i < n && off + i < os->capacity; ++i) {
            if (i < ctx->lowerb_count && !is_missing(ctx->lowerb_values[i])) os->lower[off + i] = ctx->lowerb_values[i];
            if (i < ctx->upperb_count && !is_missing(ctx->upperb_values[i])) os->upper[off + i] = ctx->upperb_values[i];
            if (os->lower[off + i] > os->upper[off + i]) {
                hostIssueMessage(kCatPeltrax, 100);
                fatal(ctx);
            }
        }
    }
    ctx->trial_evaluation = 1;
    std::vector<double> point(static_cast<size_t>(n)), best(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) point[size_t(i)] = po->values[position[size_t(i)]];
    double best_objective = kBig;
    bool found = false;
    do {
        for (int32_t i = 0; i < n; ++i) ctx->covparms[i] = point[size_t(i)];
        bool valid = true;
        if (profiled) {
            const double s = point[size_t(n - 1)];
            ctx->profiled_scale = s;
            if (!(s >= ctx->zero_tolerance)) valid = false;
            else {
                ctx->inverse_scale = 1.0 / s;
                scale_covparms(ctx, n, 'r', s, 1);
            }
        } else {
            scale_covparms(ctx, n, 'r', 1.0, 1);
        }
        if (ctx->fixed_effects_optimized && ctx->fixed_solution != nullptr && ctx->fixed_pivot_mask != nullptr)
            mask_scatter_vector(ctx->fixed_solution, os->params, ctx->fixed_pivot_mask, ctx->fixed_column_count, 1);
        double f = missing_value();
        if (valid) {
            if ((ctx->method_code == 0 || ctx->method_code == 6) && ctx->re_solution != nullptr)
                std::memset(ctx->re_solution, 0, sizeof(double) * size_t(ctx->re_solution_length));
            const int32_t rc = optimizer_objective_callback(b);
            if (rc == 0 && !is_missing(os->objective)) f = os->objective;
            if (profiled) {
                for (int32_t i = 0; i < n; ++i) ctx->covparms[i] = point[size_t(i)];
                ctx->params_unscaled = 0;
            }
        }
        if (!is_missing(f) && f < kFailedObjective && f <= best_objective) {
            best_objective = f;
            best = point;
            found = true;
        }
        nb.parm_search_row(ctx, point.data(), n, f);
    } while (numeric::grid_odometer_step(n - 1, point.data(), position.data(), ends.data(), po->values) != 0);
    ctx->trial_evaluation = 0;
    if (!found) {
        hostIssueMessage(kCatPeltrax, 89);
        if (ctx->running_status < 1008) ctx->running_status = 1008;
        return 18;
    }
    for (int32_t i = 0; i < n; ++i) ctx->covparms[i] = best[size_t(i)];
    if (ctx->objective_params != nullptr)
        for (int32_t i = 0; i < n; ++i) ctx->objective_params[i] = kBig;
    os->objective = os->initial_objective = best_objective;
    if (profiled) {
        ctx->profiled_scale = best[size_t(n - 1)];
        ctx->inverse_scale = 1.0 / ctx->profiled_scale;
        scale_covparms(ctx, n, 'r', ctx->profiled_scale, 1);
    } else {
        scale_covparms(ctx, n, 'r', 1.0, 1);
    }
    return 0;
}

}  // namespace ovr::peltrax
