// The fixed-effects fit that opens every BY group: the whole fit of a model
// without G-side random effects (PARMS values of the scale parameters, bounds,
// the run, the convergence status, fit statistics, final Hessian and the
// result layouts), or the initial fit that starts the fixed effects of a model
// with random effects.
#include "common/host/abi/service_stubs.h"
#include "peltrax/records/stage_table.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/multinomial.h"
#include "peltrax/estimation/observation_loader.h"
#include "peltrax/estimation/neighbours.h"

namespace ovr::peltrax {
namespace {

enum : int32_t {
    kTableCorrB = 7, kTableCovB = 6, kTableCovBI = 8, kTableHessian = 9, kTableStdCoef = 10,
    kTableFitStatistics = 12, kTableOptInfo = 16, kTableEstimates = 5, kTableCovBDetails = 47,
};

[[noreturn]] void fatal(PelFitContext* ctx) { exit_procedure(kStepError, 0, ctx->program); }

int32_t print_table(PelFitContext* ctx, int32_t code) {
    return peltrax_stages().print_result_tables(ctx, code);
}

// PARMS values of the scale parameters (and the overdispersion parameter,
// last) of a model without random effects.
void read_parms_values(PelFitContext* ctx) {
    DistributionSet* ds = ctx->dist_set;
    const ParmsOptions* po = ctx->parms;
    const int32_t n = (ds != nullptr ? ds->scale_count : 0) + (ctx->scale_start_pending ? 1 : 0);
    double* values = est_doubles(ctx, n);
    uint8_t* held = reinterpret_cast<uint8_t*>(est_chars(ctx, n));
    const int32_t given = po->list_form ? po->list_count : po->value_count;
    const bool from_data = po->data_set != nullptr || po->data_set_unbound;
    if (given != n && !from_data) {
        hostIssueMessage(kCatPeltrax, 93, n, given);
        fatal(ctx);
    }
    if (from_data) {
        // One point: the first n observations of the single column, or the
        // first observation of CovP1 .. CovPn.
        if (po->data_set_unbound || po->data_set == nullptr) {
            hostIssueMessage(kCatPeltrax, 92, "PDATA=");
            fatal(ctx);
        }
        const ParmsDataPoints data = read_parms_data_points(ctx, po->data_set, n);
        if (data.complete == 0) {
            if (data.single_column && data.observations > 0)
                hostIssueMessage(kCatPeltrax, 96, int32_t(n - data.observations), int32_t(data.observations));
            else
                hostIssueMessage(kCatPeltrax, 95, "PDATA=");
            fatal(ctx);
        }
        for (int32_t i = 0; i < n; ++i) {
            values[i] = data.values[size_t(i)];
            if (is_missing(values[i])) {
                hostIssueMessage(kCatPeltrax, 97, "PDATA=");
                fatal(ctx);
            }
        }
    } else if (po->list_form) {
        bool several = false;
        int32_t start = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t end = po->list_ends[i];
            if (end <= start) {
                hostIssueMessage(kCatPeltrax, 94, i + 1);
                fatal(ctx);
            }
            values[i] = po->values[start];
            several = several || end - start > 1;
            start = end;
        }
        if (several) {
            hostIssueMessage(kCatPeltrax, 710);
            if (ctx->running_status < 4) ctx->running_status = 4;
        }
    } else {
        for (int32_t i = 0; i < n; ++i) values[i] = po->values[i];
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!(values[i] >= ctx->singular_tolerance)) {
            const bool over = i == n - 1 && ctx->scale_start_pending;
            hostIssueMessage(kCatPeltrax, 713, over ? "overdispersion" : "scale");
            fatal(ctx);
        }
    }
    int32_t valid = 0;
    for (int32_t h = 0; h < po->hold_count; ++h) {
        const int32_t p = po->hold_positions[h];
        if (p >= 1 && p <= n) {
            held[p - 1] = 1;
            ++valid;
        }
    }
    ctx->hold_count = valid;
    int32_t next = 0;
    for (int32_t i = 0; ds != nullptr && i < ds->count; ++i) {
        DistributionAccumulator& a = ds->accumulators[i];
        if (!a.has_scale || next >= n) continue;
        a.scale_start = values[next];
        a.scale_fixed = valid > 0 ? held[next] : 0;
        ++next;
    }
    if (ctx->scale_start_pending && n > 0) {
        ctx->pearson_scale = values[n - 1];
        ctx->pearson_scale_held = valid > 0 ? held[n - 1] : 0;
    }
    est_release(values);
    est_release(held);
}

// Bounds of the scale parameters; the number of bounds set from the user's values.
int32_t set_scale_bounds(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    DistributionSet* ds = ctx->dist_set;
    const int32_t f = ctx->optimized_fixed_count;
    const int32_t m = ctx->scale_in_covparms +
                      ((ctx->scale_in_optimisation && ctx->scale_start_pending) ? 1 : 0);
    for (int32_t i = 0; i < m && f + i < os->capacity; ++i) {
        os->lower[f + i] = 0.0;
        os->upper[f + i] = kBig;
    }
    int32_t set = 0;
    if (ctx->lowerb_count > 0 || ctx->upperb_count > 0) {
        for (int32_t i = 0; i < m && f + i < os->capacity; ++i) {
            if (i < ctx->lowerb_count && !is_missing(ctx->lowerb_values[i])) {
                os->lower[f + i] = ctx->lowerb_values[i];
                ++set;
            }
            if (i < ctx->upperb_count && !is_missing(ctx->upperb_values[i])) {
                os->upper[f + i] = ctx->upperb_values[i];
                ++set;
            }
            if (os->lower[f + i] > os->upper[f + i]) {
                hostIssueMessage(kCatPeltrax, 100);
                fatal(ctx);
            }
        }
    }
    for (int32_t i = 0; ds != nullptr && i < ds->count; ++i) {
        DistributionAccumulator& a = ds->accumulators[i];
        const int32_t code = a.acc_dist_code;
        const int32_t s = (code >= 1 && code <= kMaxDistCode) ? ds->scale_index[code - 1] : -1;
        // Without a scale position there is nothing to bound.
        if (s < 0 || s >= os->capacity) continue;
        if (a.scale_fixed && !is_missing(a.scale_start)) {
            os->lower[s] = os->upper[s] = a.scale_start;
            ++set;
        }
        if (code == kDistBeta) os->lower[s] = 1e-12;
        // Data less dispersed than Poisson counts take k down to its floor
        // (kNegBinScaleFloor), where the fit is the Poisson fit, instead of
        // creeping towards 0 until the iteration limit.
        if (code == kDistNegBin && !a.scale_fixed && os->lower[s] <= 0.0)
            os->lower[s] = kNegBinScaleFloor;
    }
    if (ctx->scale_start_pending && ctx->pearson_scale_held) {
        const int32_t q = f + ctx->scale_in_covparms + ctx->profiled_param_count +
                          (ctx->scale_in_optimisation ? 1 : 0);
        if (q - 1 >= 0 && q - 1 < os->capacity) {
            os->lower[q - 1] = os->upper[q - 1] = ctx->pearson_scale;
            ++set;
        }
    }
    return set;
}

}  // namespace

namespace {
// The rest of the fit without random effects after an accepted run: -1 when
// the fit, its tables and inference are complete, 1 on a failure.
int32_t finish_fit(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    PelEstNeighbours& nb = pel_est_neighbours();
    // The rest of the fit without random effects; 0 complete, else
    // the failure result less one (so the caller returns it).
    // A quasi-likelihood's covariance carries the Pearson scale.
    if ((ctx->scale_start_pending || quasi_statements(ctx)) && !ctx->pearson_scale_held)
        update_fit_criteria(ctx, 3);
    fixed_fit_statistics(ctx);
    const bool want_hessian = ctx->print_requests != nullptr && ctx->print_requests->hessian;
    if (want_hessian || ctx->dist == kDistMultinomial) {
        const bool take = ctx->hessian_in_iteration &&
                          (!ctx->scoring_final_hessian || ctx->scoring);
        if (!take) {
            ctx->saved_scoring = ctx->scoring;
            if (ctx->scoring_final_hessian) ctx->scoring = 1;
            b->run_state->hessian_mode = kNloHessianModeCallback;
            b->run_state->hessian_method = kNloHessianCallback;
            b->run_state->request_word = kNloRequestHessian;
            if (b->ops->slot[kNloOpHessian](b, nullptr) != 0) {
                hostIssueMessage(kCatPeltrax, 797);
                if (ctx->running_status < kStepError) ctx->running_status = kStepError;
                ctx->scoring = ctx->saved_scoring;
                return 1;
            }
            ctx->scoring = ctx->saved_scoring;
            ctx->hessian_in_iteration = 1;
        }
        os->hessian = b->run_state->hessian;
        if (ctx->scaled_columns) unscale_hessian(ctx, os->hessian);
        if (ctx->dist == kDistMultinomial) multinomial_reported_form(ctx, os->hessian, 1);
        if (ctx->pearson_scale != 1.0) {
            const int64_t order = ctx->fixed_leading ? ctx->optimized_fixed_count
                                                     : ctx->fixed_column_count;
            for (int64_t i = 0; i < order * (order + 1) / 2; ++i)
                os->hessian[i] /= ctx->pearson_scale;
        }
        if (want_hessian) print_table(ctx, kTableHessian);
    }
    copy_run_gradient(b->run_state, b->run_state->final_gradient, os->gradient_copy, os->param_count);
    if (nb.final_solution(ctx) != 0) {
        hostIssueMessage(kCatPeltrax, 797);
        if (ctx->running_status < kStepError) ctx->running_status = kStepError;
        return 1;
    }
    if (ctx->dist != kDistMultinomial && nb.post_fit_statistics(ctx) == 1) {
        hostIssueMessage(kCatPeltrax, 588);
        return 1;
    }
    pel_engine_ops().reset_obs_buffers(ctx);
    print_table(ctx, kTableFitStatistics);
    if (ctx->standardized_coefficients) print_table(ctx, kTableStdCoef);
    leave_scaled_columns(ctx);
    // A multinomial model's summary holds its estimates in the tables' layout.
    if (ctx->fixed_leading && ctx->fixed_solution != nullptr && ctx->fixed_pivot_mask != nullptr &&
        ctx->dist != kDistMultinomial) {
        mask_scatter_vector(os->params, ctx->fixed_solution, ctx->fixed_pivot_mask,
                            ctx->fixed_column_count, 0);
        const int32_t extra = ctx->scale_in_optimisation ? ctx->scale_in_covparms : 0;
        double* g = est_doubles(ctx, ctx->fixed_column_count + ctx->scale_in_covparms);
        if (os->gradient_copy != nullptr) {
            mask_scatter_vector(os->gradient_copy, g, ctx->fixed_pivot_mask,
                                ctx->fixed_column_count, 0);
            for (int32_t i = 0; i < extra; ++i)
                g[ctx->fixed_column_count + i] = os->gradient_copy[ctx->optimized_fixed_count + i];
            // The fit summary's Gradient column reads the kept columns' vector:
            // it stays until the group's pool goes.
        }
        os->gradient_copy = g;
        ctx->fixed_leading = 0;
    }
    const PrintRequests* pr = ctx->print_requests;
    if (pr != nullptr && pr->solution) print_table(ctx, kTableEstimates);
    nb.postfit_inference(ctx);
    if (pr != nullptr && pr->covb) print_table(ctx, kTableCovB);
    if (pr != nullptr && pr->covbi) print_table(ctx, kTableCovBI);
    if (pr != nullptr && pr->corrb) print_table(ctx, kTableCorrB);
    return -1;
}

}  // namespace

// Information criteria per distribution (each half of the usual value) and the
// totals over the distributions of a by-observation model.
void fixed_fit_statistics(PelFitContext* ctx) {
    DistributionSet* ds = ctx->dist_set;
    if (ds == nullptr) return;
    ctx->pearson_total = 0.0;
    const int32_t C = ds->count + (ctx->dist_variable ? 1 : 0);
    DistributionAccumulator* T = ctx->dist_variable ? &ds->accumulators[ds->count] : nullptr;
    // The totals count every parameter: the fixed effects and each free
    // scale of the distributions.
    if (T != nullptr) T->loglik_sum = T->pearson_sum = T->sq_resid_sum = T->stat_weight = T->weighted_stat = 0.0;
    int32_t free_scales = 0;
    for (int32_t i = 0; T != nullptr && i < C - 1; ++i)
        free_scales += ds->accumulators[i].has_scale && !ds->accumulators[i].scale_fixed ? 1 : 0;
    for (int32_t i = 0; i < C; ++i) {
        DistributionAccumulator& a = ds->accumulators[i];
        // The totals' Pearson sum is the distributions' own, counted once.
        if (!is_missing(a.pearson_sum) && &a != T) ctx->pearson_total += a.pearson_sum;
        // A multinomial model counts its cut-points or its parameters of
        // every response function.
        double k = ctx->dist == kDistMultinomial ? ctx->optimized_fixed_count : ctx->fixed_param_count;
        const double N = a.obs_total;
        const double Np = (ctx->restricted && (ctx->dist == kDistNormal || ctx->dist == kDistLognormal))
                              ? N - k
                              : N;
        if (a.has_scale && !a.scale_fixed) k += 1;
        if (&a == T) k += free_scales;
        a.param_total = int32_t(k);
        if (T != nullptr && i < C - 1) {
            T->loglik_sum += a.loglik_sum;
            if (!is_missing(a.pearson_sum)) T->pearson_sum += a.pearson_sum;
            // The totals hold sums: each distribution's sum of squared residuals
            // is added as it stands.
            T->sq_resid_sum += a.sq_resid_sum;
            T->stat_weight += a.stat_weight;
            T->weighted_stat += a.weighted_stat * a.stat_weight;
        }
        const double L = a.loglik_sum;
        a.ic_aic = L + k;
        a.ic_aicc = Np >= k + 2 ? L + k * Np / (Np - 1 - k) : L + k * (k + 2);
        a.ic_hqic = Np > 1 ? L + k * std::log(std::log(Np)) : missing_value();
        a.ic_bic = Np >= 1 ? L + 0.5 * k * std::log(Np) : missing_value();
        a.ic_caic = Np >= 1 ? L + 0.5 * k * (std::log(Np) + 1.0) : missing_value();
    }
    if (T != nullptr) {
        T->scale_estimate = T->obs_total > 0 ? T->sq_resid_sum / T->obs_total : missing_value();
        T->weighted_stat = T->stat_weight != 0 ? T->weighted_stat / T->stat_weight : missing_value();
    }
}

int32_t parms_start_values(PelFitContext* ctx) {
    // Until the statement processing attaches the fit's records the group is
    // handed to the estimation driver, which reports that it cannot fit.
    if (ctx->optim == nullptr) return -2;
    bind_engine_callees(ctx);
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    PelEstNeighbours& nb = pel_est_neighbours();
    DistributionSet* ds = ctx->dist_set;
    const bool nore = ctx->method_code == -1;

    ctx->normal_linear_b = nore;
    ctx->fixed_start_pass = !nore;
    ctx->covparms_from_vector = 0;
    ctx->ls_start_rescale = 1;
    ctx->subject_specific = 0;
    ctx->pearson_scale = 1.0;
    // A fit with random effects keeps the random-effects columns its design
    // columns' centres and scales are laid out over.
    if (nore) ctx->re_total = 0;
    ctx->saved_scoring = ctx->scoring;
    ctx->hessian_in_iteration = 0;

    if (nore && ctx->parms != nullptr) {
        read_parms_values(ctx);
    } else {
        ctx->pearson_scale = 1.0;
        for (int32_t i = 0; ds != nullptr && i < ds->count; ++i) {
            ds->accumulators[i].scale_start = missing_value();
            ds->accumulators[i].scale_fixed = 0;
        }
    }

    int32_t rc = prepare_optimizer(ctx, -1, 0);
    int32_t bounds_set = 0;
    if (rc == 0 || rc == 16) bounds_set = set_scale_bounds(ctx);
    if (rc == 16) {
        nb.fixed_effects_start_values(ctx);
        if (!nore) {
            ctx->fixed_refit_flag = 1;
            ctx->scoring = ctx->saved_scoring;
            return -2;
        }
        hostIssueMessage(kCatPeltrax, 86);
        fatal(ctx);
    }
    if (rc != 0) return rc;

    if (nore) {
        const int32_t t = *b->run_state->technique;
        if (t != 2 && t != 3 && t != 4 && ctx->scoring) {
            ctx->saved_scoring = ctx->scoring = 0;
            ctx->scoring_left = 0;
            os->scoring_stop_iteration = -1;
        }
        ctx->solution_tag = ctx->stored_solution_tag = ctx->scaled_columns ? 1 : 0;
        print_table(ctx, kTableOptInfo);
        ctx->procedure_history = 1;
    } else {
        ctx->procedure_history = 0;
    }

    if (nb.fixed_effects_start_values(ctx) != 0) {
        // Without starting values the group is not fitted: an error, not a
        // warning of a fit that went on.
        hostIssueMessage(kCatPeltrax, 42);
        skip_status(ctx);
        ctx->scoring = ctx->saved_scoring;
        return 1;
    }

    const bool linear = (ctx->dist == kDistNormal || ctx->dist == kDistLognormal) &&
                        ctx->link == kLinkIdentity;
    // A multinomial fit by the Laplace approximation or quadrature has laid
    // its fixed effects out as cut-points and slopes, and starts from its own
    // values: iterations of the fit without random effects, which reads the
    // design's layout, would have nothing to give it.
    const bool ordinal_integral = ctx->dist == kDistMultinomial && ctx->random_count > 0 &&
                                  (ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad);
    if (!nore && (linear || ctx->fixed_refit_flag || ordinal_integral)) {
        ctx->scoring = ctx->saved_scoring;
        // The pseudo-likelihood loop linearises first about these starting
        // fixed effects (the intercept at the link of the mean response):
        // about zero instead, the first mean of a log link is 1 whatever the
        // response's size, and the pseudo-data of a response in the
        // thousands start the next linear predictor in the thousands.
        if (ctx->fixed_refit_flag && ctx->dist != kDistMultinomial && ctx->fixed_solution != nullptr &&
            ctx->fixed_pivot_mask != nullptr && ctx->fixed_leading)
            mask_scatter_vector(os->params, ctx->fixed_solution, ctx->fixed_pivot_mask, ctx->fixed_column_count, 0);
    } else {
        double saved_max = b->problem->max_iterations;
        if (!nore) {
            b->run_state->iteration_limit = ctx->init_iterations >= 0 ? ctx->init_iterations : 4;
            ctx->scoring = 0;
        }
        const int32_t code = b->ops->slot[kNloOpRun](b, nullptr);
        nb.end_iteration_history(ctx);
        if (!nore) {
            if (code == -10 || code == -7 || code == -4 || code == -3 || code == -2 || code == -1) {
                hostIssueMessage(kCatPeltrax, 42);
                skip_status(ctx);
                ctx->scoring = ctx->saved_scoring;
                return 3;
            }
            b->problem->max_iterations = saved_max;
            ctx->scoring = ctx->saved_scoring;
        } else {
            if (ctx->saved_scoring) scoring_note(ctx, os->subiterations);
            if (ctx->subject_gradient_spec != nullptr &&
                peltrax_stages().write_subject_gradients(ctx, 1, 0) != 0)
                return 1;
            if (convergence_status_text(b, code) != 0) return 7;
            return finish_fit(ctx);
        }
    }

    if (ds != nullptr && bounds_set > 0 && ctx->scale_in_covparms > 0) {
        for (int32_t i = 0; i < ctx->scale_in_covparms; ++i) {
            os->lower[ctx->optimized_fixed_count + i] = 0.0;
            os->upper[ctx->optimized_fixed_count + i] = kBig;
        }
    }
    return -2;
}

}  // namespace ovr::peltrax
