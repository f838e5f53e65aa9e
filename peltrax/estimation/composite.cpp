// The composite outer loop: one optimiser run on the pairwise composite
// objective per pass, then the linear model of the pseudo-data re-solved at
// the new parameters; and the request routine of the composite method.
#include "common/host/abi/service_stubs.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/neighbours.h"

namespace ovr::peltrax {
namespace {

// Writes the text of a catalogue message as the status text of the fit.
template <class... Args>
void status_line(PelFitContext* ctx, int32_t number, Args... args) {
    char buffer[256];
    const int32_t n = hostFormatMessage(buffer, int32_t(sizeof buffer), kCatPeltrax, number, args...);
    if (ctx->status_text == nullptr) {
        ctx->status_text = est_chars(ctx, 256);
        ctx->label_buffer_size = 256;
    }
    const int32_t len = n < 0 ? 0 : (n < ctx->label_buffer_size ? n : ctx->label_buffer_size - 1);
    std::memcpy(ctx->status_text, buffer, size_t(len));
    ctx->status_text[len] = '\0';
    ctx->status_text_length = len;
}

int32_t failed(PelFitContext* ctx) {
    ctx->optim->objective = kFailedObjective;
    if (ctx->request_level <= 1) return 12;
    return ctx->request_level == 2 ? 13 : 14;
}

// The composite pass forms G without factoring it, so whether G is positive
// definite (the "pdG" of ConvergenceStatus) is settled by factoring it once
// at the parameters the fit ends with.
void factor_final_g(PelFitContext* ctx) {
    const EngineCallees* calls = engine_callees(ctx);
    const int64_t q = ctx->re_count;
    if (calls == nullptr || calls->g_inverse == nullptr || q < 1) return;
    double* g_inverse = est_doubles(ctx, q * (q + 1) / 2);
    double log_det = 0;
    calls->g_inverse(ctx, g_inverse, &log_det);
    est_release(g_inverse);
}

}  // namespace

int32_t composite_eval(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    if (os->params != nullptr &&
        check_parameter_bounds(os->params, os->lower, os->upper, os->param_count) != 0)
        return failed(ctx);
    if (ctx->request_level < 1 || ctx->request_level > 3) return 0;
    if (pel_engine_ops().composite_pair_pass(ctx) != 0) return failed(ctx);
    return 0;
}

int32_t composite_outer_loop(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    PelEngineOps& eng = pel_engine_ops();
    PelEstNeighbours& nb = pel_est_neighbours();
    ctx->procedure_history = 0;
    ctx->transform_response = 0;
    ctx->work_file_flag = 0;
    // Without parameters of R of its own the pass reads the stored rows (the
    // damping evaluation asks for the gradient too). The linear model of the
    // pseudo-data keeps the processing mode of the fit: its routes hold the
    // solutions the re-solve reads.
    const bool row_pass = (ctx->r_param_count == 0 || ctx->scale_start_pending) &&
                          (ctx->scale_handling == 0 || ctx->scale_handling == 2);
    const int32_t p = ctx->fixed_column_count;
    const int32_t q = covparm_positions(ctx);
    double* work = est_doubles(ctx, int64_t(p) + q);
    double* prev_fixed = work;
    double* prev_cov = work + p;
    auto refresh = [&] {
        if (ctx->fixed_solution != nullptr && p > 0)
            std::memcpy(prev_fixed, ctx->fixed_solution, sizeof(double) * size_t(p));
        if (ctx->covparms != nullptr && q > 0)
            std::memcpy(prev_cov, ctx->covparms, sizeof(double) * size_t(q));
    };
    refresh();
    if (is_missing(ctx->max_outer_iterations))
        ctx->max_outer_iterations = is_missing(b->problem->max_iterations) ? 20.0 : b->problem->max_iterations;
    const int32_t passes = int32_t(ctx->max_outer_iterations) + 1;

    bool converged = false;
    int32_t i = 0;
    for (; i < passes; ++i) {
        uint8_t absolute = 0;
        const int32_t c = b->ops->slot[kNloOpRun](b, nullptr);
        if (c == 10) {
            // Damped towards the previous pass, evaluated again.
            for (int32_t j = 0; j < os->param_count && j < q; ++j)
                os->params[j] = 0.2 * (prev_cov[j] + os->params[j]);
            int32_t rc;
            if (row_pass) {
                ctx->request_level = 2;
                reset_accumulators(ctx, 1);
                rc = eng.composite_pair_pass(ctx);
            } else {
                const int32_t kind = os->eval_kind;
                os->eval_kind = 3;
                ctx->work_file_flag = 0;
                reset_accumulators(ctx, 1);
                rc = eng.composite_pair_pass(ctx);
                os->eval_kind = kind;
            }
            if (rc != 0) break;
        } else if (!(c == -8 || (c >= 1 && c <= 9))) {
            if (nb.start_fixed_effects(ctx) != 0) {
                hostIssueMessage(kCatPeltrax, 83, os->iteration);
                break;
            }
        }
        // Re-solve: the linear mixed model of the pseudo-data at the new
        // parameters gives the fixed effects (generalised least squares) and
        // the random-effects solutions, about which the next pass forms the
        // pseudo-data.
        os->normal_linear_fit = 0;
        os->eval_kind = 1;
        ctx->request_level = 1;
        reset_accumulators(ctx, 1);
        int32_t rc = eng.lmm_objective(ctx);
        if (rc == 0) rc = update_solutions(ctx, 1, 0);
        update_fit_criteria(ctx, 4);
        if (rc != 0) break;
        // The composite objective (and its profiled scale) about the new
        // solutions: what the history shows and the fit reports, in place of
        // the re-solve's criterion.
        ctx->request_level = 1;
        reset_accumulators(ctx, 1);
        if (eng.composite_pair_pass(ctx) != 0) break;
        copy_run_gradient(b->run_state, b->run_state->gradient, os->gradient_copy, os->param_count);
        auto measure = [&] {
            const double a = (p > 0 && ctx->fixed_solution != nullptr)
                                 ? max_parameter_change(prev_fixed, ctx->fixed_solution, p,
                                                        ctx->singular_tolerance, &absolute)
                                 : 0.0;
            const double d = max_parameter_change(prev_cov, ctx->covparms, q, ctx->singular_tolerance, &absolute);
            return a > d ? a : d;
        };
        double change = measure();
        const bool abs_given = !is_missing(ctx->absolute_tolerance);
        bool done = (abs_given && absolute) ? change < ctx->absolute_tolerance : change < ctx->relative_tolerance;
        if (abs_given && !done) {
            absolute = 1;
            change = measure();
            done = change < ctx->absolute_tolerance;
        }
        os->change = change;
        os->iteration = i;
        nb.iteration_history_table(ctx);
        refresh();
        if (done) {
            ctx->work_file_flag = row_pass;
            converged = true;
            break;
        }
        prepare_optimizer(ctx, ctx->method_code, 1);
        if (ctx->objective_params != nullptr)
            for (int32_t j = 0; j < os->param_count; ++j) ctx->objective_params[j] = -kBig;
        ctx->work_file_flag = 0;
    }
    est_release(work);
    nb.end_iteration_history(ctx);
    factor_final_g(ctx);
    if (converged) {
        if (ctx->relative_tolerance > os->change) status_line(ctx, 102, ctx->relative_tolerance);
        else status_line(ctx, 103, ctx->absolute_tolerance);
        ctx->convergence_status = 0;
        return 0;
    }
    os->iteration = i - 1;
    status_line(ctx, 104);
    ctx->convergence_status = 1;
    return -8;
}

}  // namespace ovr::peltrax
