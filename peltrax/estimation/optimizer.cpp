// Loading the optimiser module once per invocation and configuring one run:
// objective label, parameter layout and bounds, callbacks, linear constraints,
// technique and the option record.
#include "common/host/abi/service_stubs.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/estimation/est_internal.h"

namespace ovr::peltrax {
namespace {

bool model_is_normal_identity(const PelFitContext* ctx) {
    const bool variance_assigned = ctx->specials != nullptr && ctx->specials->variance_assigned;
    return (ctx->dist == kDistNormal || ctx->dist == kDistLognormal) &&
           ctx->link == kLinkIdentity && !variance_assigned;
}

// The model's own method code (the one the estimation driver dispatches on).
int32_t model_method(const PelFitContext* ctx) {
    return ctx->method < 0 ? -1 : ctx->method_code;
}

int32_t load_module(PelFitContext* ctx) {
    OptimizerBridge* b = &ctx->optimizer;
    if (b->module != nullptr) {
        hostLogPrintf("Server is already loaded: you only load once.");
        hostLogPrintf("could not load %s bridge: Your installation of OVR is likely not correct.",
                      kOptimizerModuleName);
        return 1;
    }
    void* module = nullptr;
    void* entry = nullptr;
    int64_t scratch = 0;
    bool ok = hostLoadModule(&module, kOptimizerModuleName, 3, 1, nullptr, 1) == 0 &&
              module != nullptr;
    if (ok) {
        b->module = module;
        ok = hostModuleInterface(module, &entry) == 0;
    }
    if (ok && entry != nullptr) ok = reinterpret_cast<OptimizerEntryFn>(entry)(b, &scratch) == 0;
    if (ok) ok = b->ops != nullptr && b->problem != nullptr && b->run_state != nullptr &&
                 b->callbacks != nullptr && b->option_table != nullptr;
    if (!ok) {
        hostLogPrintf("could not load %s bridge: Your installation of OVR is likely not correct.",
                      kOptimizerModuleName);
        return 1;
    }
    ctx->bridge_loaded = 1;
    return 0;
}

void release_callbacks(OptimizerBridge* b) {
    OptimizerEvalFn* evals[] = {&b->callbacks->objective, &b->callbacks->gradient,
                                &b->callbacks->hessian};
    for (OptimizerEvalFn* e : evals) *e = nullptr;
    b->iteration_callback = nullptr;
    b->callbacks->constraint_row = nullptr;
}

int32_t technique_for(PelFitContext* ctx, int32_t method) {
    const int32_t model = model_method(ctx);
    const bool given = ctx->specials != nullptr && ctx->specials->technique_given &&
                       ctx->technique != -1;
    if (!given) {
        if (method == -1) return model_is_normal_identity(ctx) ? kNloTechNone : kNloTechNewton;
        int32_t t = kNloTechQuasiNewton;
        if (model == 0 || model == 6) t = kNloTechQuasiNewton;
        else if (ctx->parms_noiter) t = kNloTechNone;
        else if (method == 1 && ctx->dist == kDistBinary) t = kNloTechNewtonRidge;
        ctx->technique = t;
        return t;
    }
    if (method == -1 && (model == 0 || model == 6)) {
        return (ctx->technique == kNloTechNone && !ctx->normal_linear_b) ? kNloTechNewton
                                                                         : ctx->technique;
    }
    if (model != 0 && model != 6 && ctx->parms_noiter) {
        ctx->technique = kNloTechNone;
        return kNloTechNone;
    }
    return ctx->technique;
}

}  // namespace

void close_optimizer(PelFitContext* ctx) {
    if (ctx == nullptr || !ctx->bridge_loaded) return;
    OptimizerBridge* b = &ctx->optimizer;
    if (b->ops != nullptr && b->ops->slot[kNloOpClose] != nullptr)
        b->ops->slot[kNloOpClose](b, nullptr);
    ctx->bridge_loaded = 0;
}

void register_constraints(PelFitContext* ctx) {
    OptimizerBridge* b = &ctx->optimizer;
    OptimizerProblem* pb = b->problem;
    const int32_t e = ctx->equality_constraints ? ctx->equality_constraints->row_count : 0;
    const int32_t o = ctx->ordinal_constraints ? ctx->ordinal_constraints->row_count : 0;
    pb->constraints_present = 0;
    pb->constraint_count = 0;
    pb->equality_count = 0;
    if (e >= 0 && o >= 0 && e + o > 0) {
        b->callbacks->constraint_row = &optimizer_constraint_row_callback;
        pb->constraints_present = 1;
        pb->equality_count = e;
        pb->constraint_count = e + o;
    }
}

int32_t prepare_optimizer(PelFitContext* ctx, int32_t method, int32_t keep) {
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    os->objective_factor = (method == 0 || method == 1 || method == 5 || method == 6) ? 1.0 : 2.0;
    os->evaluations = 0;
    os->eval_kind = 1;
    os->iteration = -1;
    os->marker_a = os->marker_b = -1;
    os->iteration_offset = 0;
    os->previous_objective = os->objective = missing_value();
    os->status_by_procedure = 1;
    os->subject_message_done = 0;
    if (!keep) {
        os->subiterations = 0;
        os->previous_subiterations = -1;
        os->change = missing_value();
        os->scoring_stop_iteration = -1;
    }
    if (os->objective_label != nullptr) {
        const char* label = (method == -1 || method == 0 || method == 6) ? "ML"
                            : method == 1                                ? "PL"
                                                                         : "  ";
        os->objective_label[0] = label[0];
        os->objective_label[1] = label[1];
    }

    if (!ctx->bridge_loaded) {
        if (load_module(ctx) != 0) return 1;
        if (!keep) setup_optimizer_parameters(ctx, -2, method);
    } else {
        release_callbacks(b);
        if (!keep) {
            b->ops->slot[kNloOpReset](b, nullptr);
            setup_optimizer_parameters(ctx, ctx->layout_method, method);
        } else if (ctx->tolerate_g_a || ctx->profile_bounds != nullptr) {
            b->ops->slot[kNloOpReset](b, nullptr);
        } else {
            b->ops->slot[kNloOpResetKeep](b, nullptr);
        }
    }
    if (method == -1 && os->param_count == 0) return 16;

    OptimizerProblem* pb = b->problem;
    pb->param_count = os->param_count;
    pb->params = os->params;
    pb->flags &= ~kNloProblemFromStatement;
    pb->callback_mode_a = 1;
    pb->callback_mode_b = 1;
    pb->user_data = ctx;
    pb->bounds_present = 0;
    if (os->lower != nullptr && os->upper != nullptr) {
        pb->bounds_present = 1;
        pb->lower = os->lower;
        pb->upper = os->upper;
    }

    b->callbacks->objective = &optimizer_objective_callback;
    if (method == 0 || method == 6) {
        if (!ctx->no_gradient) b->callbacks->gradient = &optimizer_gradient_callback;
        // The marginal likelihood has no Hessian of its own: what a fit
        // without random effects left here must not answer for it.
        b->callbacks->hessian = nullptr;
    } else if (method == -1 || method == 1 || method == 5) {
        if (!ctx->no_gradient) {
            b->callbacks->gradient = &optimizer_gradient_callback;
            // A fit without random effects has its Hessian from the same
            // pass as its gradient, also when the fit it starts (the Laplace
            // approximation, quadrature) has none: differences of gradients
            // would take a pass over the data per parameter instead.
            if (!ctx->no_hessian || method == -1) b->callbacks->hessian = &optimizer_hessian_callback;
        }
    }

    register_constraints(ctx);

    if (ctx->counts != nullptr && ctx->counts->nloptions_node != nullptr &&
        b->ops->slot[kNloOpApplyNloptions](b, ctx->counts->nloptions_node) != 0)
        return 1;
    if (!is_missing(ctx->objective_limit)) pb->objective_limit = ctx->objective_limit;
    // The Laplace likelihood's quasi-Newton search starts from the Hessian at
    // the start (differences of the analytic gradient) unless HESCAL= says
    // otherwise: a handful of gradients there saves dozens of iterations spent
    // learning the scales of fixed effects and variances.
    constexpr double kHessianByDifferences = 1.0;  // HESCAL=1
    // Quadrature too, when its start is the solution of the linear model of
    // the pseudo-data: that start lies near the optimum in the directions
    // the data pin down, and a search from a multiple of the identity takes
    // its secant pairs from those directions alone, so that its steps along
    // a flat variance change the objective by less than its rounding.
    const bool pseudo_data_start = method == 6 && ctx->dist != kDistMultinomial;
    if ((method == 0 || pseudo_data_start) && is_missing(pb->hessian_scaling))
        pb->hessian_scaling = kHessianByDifferences;
    // So does the search over R-side structures that hold the residual
    // variances among their parameters (no scale is profiled beside them):
    // variances in the thousands beside correlations below 1 leave a search
    // from a multiple of the identity with no curvature along the variances,
    // and its gradient criterion is met long before the optimum.
    if (method == 1 && is_missing(pb->hessian_scaling) && fit_has_scale(ctx) &&
        residual_structure_has_variances(ctx))
        pb->hessian_scaling = kHessianByDifferences;

    pb->technique = technique_for(ctx, method);
    // Without a parameter to move (a structure of none beside a profiled
    // scale) the fit is its one evaluation.
    if (os->param_count == 0) pb->technique = kNloTechNone;
    ctx->technique_detail = pb->technique_detail;
    pb->status_word = 0;

    OptimizerOptions* op = bridge_options(b);
    std::memset(op->work, 0, sizeof op->work);
    op->switch_a = op->switch_b = 1;
    op->flags = 0;
    const bool technique_one = pb->technique == kNloTechNone;
    bool quiet = ctx->tolerate_g_a || ctx->profile_bounds != nullptr || ctx->initpl_pass;
    if (method == -1) quiet = quiet || !ctx->normal_linear_b;
    else if (method == 0 || method == 6) quiet = quiet || technique_one;
    else quiet = quiet || technique_one || !ctx->normal_linear;
    if (quiet) {
        op->flags |= kNloOptionQuiet;
        os->status_by_procedure = 0;
    }
    op->flags |= kNloOptionReevaluate | kNloOptionProject;
    if (b->ops->slot[kNloOpApplyOptions](b, op) != 0) return 1;
    if (method != -1 && b->run_state->technique != nullptr &&
        *b->run_state->technique == kNloTechNone)
        ctx->technique = kNloTechNone;

    op->output_manager = ctx->output_manager;
    std::memset(op->product_word, 0, sizeof op->product_word);
    std::memcpy(op->product_word, "Vell", 4);
    op->product_word_length = 4;
    std::memset(op->procedure_label, 0, sizeof op->procedure_label);
    std::memcpy(op->procedure_label, "Peltrax", 7);
    op->procedure_label_length = 7;
    b->iteration_callback = &optimizer_iteration_callback;
    return os->param_count == 0 ? 16 : 0;
}

int32_t setup_optimizer_parameters(PelFitContext* ctx, int32_t from, int32_t to) {
    OptimState* os = ctx->optim;
    DistributionSet* ds = ctx->dist_set;
    const bool multinomial = ctx->dist == kDistMultinomial;
    int32_t f = 0, m = 0, n = 0;
    if (to == 0 || to == 6) {
        f = ctx->fixed_effects_optimized
                ? (multinomial ? ctx->optimized_fixed_count : ctx->fixed_param_count)
                : 0;
        m = ctx->covparm_count + f;
        n = ctx->structure_param_count + ctx->profiled_param_count + ctx->scale_param_total + f;
        ctx->fixed_leading = ctx->fixed_effects_optimized;
    } else if (to == 1 || to == 5) {
        m = ctx->covparm_count;
        n = ctx->structure_param_count + ctx->profiled_param_count + ctx->scale_param_total;
        ctx->fixed_leading = 0;
    } else if (to == -1) {
        f = ctx->optimized_fixed_count;
        m = f + (ctx->scale_in_optimisation ? ctx->scale_in_covparms : 0);
        n = m + ctx->scale_in_covparms + ctx->profiled_param_count +
            ((ctx->scale_in_optimisation && ctx->scale_start_pending) ? 1 : 0);
        ctx->fixed_leading = 1;
    } else {
        m = ctx->structure_param_count + (ctx->scale_in_optimisation ? ctx->scale_in_covparms : 0);
        n = m;
    }
    if (n < m) n = m;

    double* x = est_doubles(ctx, n);
    double* lo = est_doubles(ctx, n);
    double* up = est_doubles(ctx, n);
    for (int32_t i = 0; i < n; ++i) {
        lo[i] = -kBig;
        up[i] = kBig;
    }
    ctx->second_mask = est_chars(ctx, n);
    std::memset(ctx->second_mask, '0', size_t(n));
    os->gradient_copy = est_doubles(ctx, m);

    const int32_t fixed_old = ctx->optimized_fixed_count;
    if (from == -1 && to != -1 && os->params != nullptr) {
        if (!multinomial && (!ctx->fixed_refit_flag || to == 5) && ctx->fixed_solution != nullptr &&
            ctx->fixed_pivot_mask != nullptr)
            mask_scatter_vector(os->params, ctx->fixed_solution, ctx->fixed_pivot_mask,
                                ctx->fixed_column_count, 0);
        if (ds != nullptr) {
            const int32_t last = (ctx->scale_handling == 2
                                      ? ctx->covparm_count + ctx->profiled_param_count
                                      : ctx->structure_param_count) - 1;
            for (int32_t c = 0; c < ds->max_code && c < kMaxDistCode; ++c) {
                if (ds->scale_index[c] < 0) continue;
                int32_t pos = ds->scale_index[c] - fixed_old + f;
                pos += ctx->g_param_count + (ctx->scale_in_optimisation ? 0 : ctx->r_param_count);
                if (pos > last) pos = last;
                ds->scale_index[c] = pos;
            }
        }
        const int32_t cov = n - f;
        if (ctx->covparms != nullptr)
            for (int32_t i = 0; i < cov; ++i) x[f + i] = ctx->covparms[i];
    } else if ((from == 0 || from == 6) && to == 1 && os->params != nullptr) {
        const int32_t old_f = ctx->fixed_param_count;
        for (int32_t i = 0; i < n; ++i) {
            x[i] = os->params[old_f + i];
            lo[i] = os->lower[old_f + i];
            up[i] = os->upper[old_f + i];
        }
        if (!multinomial && ctx->fixed_solution != nullptr && ctx->fixed_pivot_mask != nullptr)
            mask_scatter_vector(os->params, ctx->fixed_solution, ctx->fixed_pivot_mask,
                                ctx->fixed_column_count, 0);
    } else if (from == -2 && ds != nullptr) {
        for (int32_t c = 0; c < ds->max_code && c < kMaxDistCode; ++c) {
            if (ds->scale_index[c] < 0) continue;
            if (to == -1) ds->scale_index[c] += ctx->optimized_fixed_count;
            else if (to == 1 || to == 5) ds->scale_index[c] += ctx->g_param_count + ctx->r_active_count;
        }
        if ((to == 1 || to == 5) && ctx->covparms != nullptr)
            for (int32_t i = 0; i < n; ++i) x[i] = ctx->covparms[i];
    } else if (os->params != nullptr && ctx->covparms != nullptr) {
        for (int32_t i = f; i < n; ++i) x[i] = ctx->covparms[i - f];
    }

    if (from != -2) {
        est_release(os->params);
        est_release(os->lower);
        est_release(os->upper);
    }
    os->params = x;
    os->lower = lo;
    os->upper = up;
    os->param_count = m;
    os->capacity = n;
    ctx->params = x;
    ctx->layout_method = to;
    return 0;
}

}  // namespace ovr::peltrax
