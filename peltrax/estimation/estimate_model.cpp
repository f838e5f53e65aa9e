// The estimation driver of a model with random effects: parameter counts and
// HOLD=, configuration, starting values, the method's run, the convergence
// status, the final Hessian and solutions, fit statistics and result tables.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/records/stage_table.h"
#include "peltrax/records/table_layer.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/neighbours.h"

namespace ovr::peltrax {
namespace {

enum : int32_t {
    kTableCovB = 6, kTableCorrB = 7, kTableCovBI = 8, kTableHessian = 9, kTableFitStatistics = 12, kTableCovParms = 13, kTableAsyCov = 14,
    kTableAsyCorr = 15, kTableOptInfo = 16, kTableSolutionR = 17, kTableG = 28, kTableCovParmsPlain = 37, kTableV = 40,
    kTableHessianFull = 45, kTableCondFitStatistics = 46,
};

int32_t print_table(PelFitContext* ctx, int32_t code) {
    return peltrax_stages().print_result_tables(ctx, code);
}

// The starting covariance parameters in the log, one line per parameter set
// of each statement's last record.
void log_initial_values(PelFitContext* ctx) {
    hostLogPrintf("\nInitial Theta Values");
    for (int32_t r = 0; r < ctx->re_record_count; ++r) {
        const RandomEffectRecord* rec = ctx->re_records[r];
        if (!rec->closes_statement || rec->param_count <= 0) continue;
        const int32_t groups = rec->group_count > 0 ? rec->group_count : 1;
        const int32_t m = rec->param_count / groups;
        for (int32_t j = 0; j < groups; ++j) {
            // hostFormat returns the length it wrote; the text is ended here.
            char line[1024] = {};
            int32_t len = hostFormat(line, int32_t(sizeof line) - 1, "  Random statement No %d, group %d:",
                                     r + 1, j + 1);
            for (int32_t k = 0; k < m && len > 0 && len < int32_t(sizeof line) - 32; ++k)
                len += hostFormat(line + len, int32_t(sizeof line) - 1 - len, " %-6g",
                                  ctx->covparms[rec->first_param + j * m + k]);
            line[len > 0 && len < int32_t(sizeof line) ? len : 0] = '\0';
            hostLogPrintf("%s", line);
        }
    }
}

// The pseudo-likelihood pre-fit of METHOD=QUAD (INITPL=): an MSPL fit whose
// fixed effects and covariance parameters start the quadrature fit. 0, or 7
// after message 773; everything switched for it is restored on both roads.
int32_t initpl_prefit(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    DistributionSet* ds = ctx->dist_set;
    const int32_t n6 = os->capacity;
    double* saved_bounds = est_doubles(ctx, 2 * int64_t(n6));
    std::memcpy(saved_bounds, os->lower, sizeof(double) * size_t(n6));
    std::memcpy(saved_bounds + n6, os->upper, sizeof(double) * size_t(n6));
    const int32_t saved_rows = ctx->ordinal_constraints ? ctx->ordinal_constraints->row_count : 0;
    if (ctx->ordinal_constraints) ctx->ordinal_constraints->row_count = 0;
    const int32_t saved_variant = ctx->pl_variant;
    const uint8_t saved_restricted = ctx->restricted;

    ctx->layout_method = 6;
    ctx->method_code = 1;
    ctx->pl_variant = 2;
    ctx->restricted = 0;
    ctx->fixed_effects_optimized = 0;
    ctx->initpl_pass = 1;
    int32_t rc = prepare_optimizer(ctx, 1, 0);
    // The pre-fit's vector has no fixed effects in front of the scales.
    int32_t saved_scales[kMaxDistCode] = {};
    if (ds != nullptr) {
        std::memcpy(saved_scales, ds->scale_index, sizeof saved_scales);
        for (int32_t c = 0; c < kMaxDistCode; ++c)
            if (ds->scale_index[c] >= 0) ds->scale_index[c] -= ctx->optimized_fixed_count;
    }
    LinearFitTerms* t = ctx->fit_terms;
    const double saved_constant = t != nullptr ? t->constant : 0.0;
    const double nobs = ctx->used_obs;
    if (t != nullptr)
        t->constant = ctx->scale_handling == 2 ? nobs * (2.8378770664093453 - std::log(nobs))
                                               : 1.8378770664093456 * nobs;
    const double saved_max = b->problem->max_iterations;
    if (ctx->normal_linear) b->run_state->iteration_limit = ctx->quadrature->initpl;

    int32_t code = rc == 0 ? pl_outer_loop(ctx) : -10000000;
    const bool ok = code == -8 || code == -5 || (code >= 0 && code <= 9) || code == 123456 ||
                    code == 1234567;

    if (ctx->ordinal_constraints) ctx->ordinal_constraints->row_count = saved_rows;
    if (t != nullptr) t->constant = saved_constant;
    ctx->initpl_pass = 0;
    ctx->method_code = 6;
    ctx->pl_variant = saved_variant;
    ctx->restricted = saved_restricted;
    ctx->fixed_effects_optimized = 1;
    b->problem->max_iterations = saved_max;
    prepare_optimizer(ctx, 6, 0);
    if (ds != nullptr) std::memcpy(ds->scale_index, saved_scales, sizeof saved_scales);
    const int32_t n = os->capacity < n6 ? os->capacity : n6;
    std::memcpy(os->lower, saved_bounds, sizeof(double) * size_t(n));
    std::memcpy(os->upper, saved_bounds + n6, sizeof(double) * size_t(n));
    est_release(saved_bounds);
    // The pre-fit's fixed effects, then the covariance parameters.
    if (ctx->fixed_solution != nullptr && ctx->fixed_pivot_mask != nullptr)
        mask_scatter_vector(ctx->fixed_solution, os->params, ctx->fixed_pivot_mask,
                            ctx->fixed_column_count, 1);
    for (int32_t i = 0; i < ctx->covparm_count && ctx->optimized_fixed_count + i < os->capacity; ++i)
        os->params[ctx->optimized_fixed_count + i] = ctx->covparms[i];
    if (!ok) {
        hostIssueMessage(kCatPeltrax, 773);
        if (ctx->running_status < 4) ctx->running_status = 4;
        return 7;
    }
    return 0;
}

// Counts, the derivative mask and HOLD=; false after message 715.
bool count_parameters(PelFitContext* ctx) {
    int32_t c = ctx->structure_param_count;
    if (!ctx->scale_separate) c += ctx->scale_param_total - ctx->profiled_param_count;
    else if (ctx->scale_in_optimisation) c += ctx->scale_param_total;
    ctx->covparm_count = c;
    const int32_t g = c + (ctx->scale_handling == 2 ? ctx->profiled_param_count : 0);
    ctx->g_active_count = ctx->g_param_count;
    ctx->r_active_count = ctx->r_param_count;
    ctx->deriv_mask = est_chars(ctx, g);
    for (int32_t i = 0; i < g; ++i) ctx->deriv_mask[i] = '1';
    int32_t held = 0;
    const ParmsOptions* po = ctx->parms;
    if (po != nullptr && (po->value_count > 0 || po->data_set != nullptr)) {
        for (int32_t h = 0; h < po->hold_count; ++h) {
            const int32_t v = po->hold_positions[h] - 1;
            if (v < 0 || v >= g) continue;
            if (ctx->deriv_mask != nullptr && ctx->deriv_mask[v] == '1') {
                ctx->deriv_mask[v] = '0';
                // G-side parameters come first in the list.
                if (v < ctx->g_param_count) --ctx->g_active_count;
                else --ctx->r_active_count;
            }
            ++held;
        }
        ctx->hold_count = held;
    } else if (po != nullptr) {
        ctx->hold_count = 0;
    }
    // UN@UN is a scale too many: the second factor's first entry is held
    // at its start of 1 in every GROUP= level.
    for (int32_t r = 0; r < ctx->re_record_count && ctx->re_records != nullptr; ++r) {
        const RandomEffectRecord* rec = ctx->re_records[r];
        if (rec == nullptr || !rec->closes_statement || rec->type != kCovUNxUN) continue;
        const int32_t groups = std::max(rec->group_count, 1);
        const int32_t per = rec->param_count / groups;
        for (int32_t k = 0; k < groups; ++k) {
            const int32_t v = rec->first_param + k * per + rec->factor_a * (rec->factor_a + 1) / 2;
            if (v < 0 || v >= g || ctx->deriv_mask[v] == '0') continue;
            ctx->deriv_mask[v] = '0';
            if (v < ctx->g_param_count) --ctx->g_active_count;
            else --ctx->r_active_count;
            ++held;
        }
    }
    ctx->opt_covparm_count = ctx->technique == kNloTechNone ? g : (g - held > 0 ? g - held : 0);
    if (ctx->restricted && ctx->scale_handling == 2 && !(ctx->residual_df > 0)) {
        hostIssueMessage(kCatPeltrax, 715);
        return false;
    }
    return true;
}

}  // namespace

// The sample size of the information criteria of a fit that is one subject:
// the level count of the first G-side random effect that has levels (its
// statement's own SUBJECT= levels, else the levels of its CLASS
// variables); 0 when none has.
namespace {
int32_t random_level_count(const PelFitContext* ctx) {
    const RandomEffectsSetup* re = ctx->data->random;
    int32_t count = 0;
    for (int32_t k = 0; k < re->effect_count && count <= 0; ++k) {
        const RandomColumnEffect& e = re->effects[k];
        if (ctx->randoms != nullptr && e.statement >= 0 && e.statement < ctx->random_count &&
            ctx->randoms[e.statement].residual)
            continue;
        count = e.subject_var >= 0 ? e.subject_levels : e.class_count > 0 ? e.width : 0;
    }
    return count;
}
}  // namespace

void scoring_note(PelFitContext* ctx, int32_t last) {
    const int32_t s = ctx->optim->scoring_stop_iteration;
    char note[256];
    int32_t n = -1;
    if (s >= 0 && s <= last) n = hostFormatMessage(note, int32_t(sizeof note), kCatPeltrax, 71, s);
    else if (ctx->scoring_left >= 0) n = hostFormatMessage(note, int32_t(sizeof note), kCatPeltrax, 72);
    if (n > 0) tbl_text_line(ctx->output, std::min(n, int32_t(sizeof note)), note, 1);
}

// Fit statistics of the random-effects fit into the first accumulator.
void random_fit_statistics(PelFitContext* ctx) {
    DistributionSet* ds = ctx->dist_set;
    OptimState* os = ctx->optim;
    if (ds == nullptr || ds->accumulators == nullptr) return;
    DistributionAccumulator& a = ds->accumulators[0];
    const double K = os->final_objective;
    double nu = ctx->restricted ? ctx->residual_df : ctx->used_obs;
    if (!(nu > 0)) nu = 1;
    int32_t s = 0;
    const int32_t lead = ctx->fixed_leading ? ctx->optimized_fixed_count : 0;
    for (int32_t i = lead; i < os->param_count; ++i) {
        const double x = os->params[i];
        if (x > os->lower[i] + ctx->zero_tolerance && x < os->upper[i] - ctx->zero_tolerance) ++s;
    }
    if (ctx->scale_handling == 2) ++s;
    if (!(ctx->restricted && ctx->ic_mode != 2)) s += ctx->optimized_fixed_count;
    double N;
    if (ctx->restricted && ctx->ic_mode == 2) N = nu;
    else if (ctx->subject_count > 1) N = ctx->subject_count;
    else if (ctx->data != nullptr && ctx->data->random != nullptr) N = random_level_count(ctx);
    else N = nu;
    // Without a positive level count the sample size stays nu: a size of 0
    // would make BIC and CAIC minus infinity.
    if (!(N > 0)) N = nu;
    N = std::trunc(N);
    a.loglik_sum = K;
    a.ic_aic = K + 2.0 * s;
    a.ic_aicc = nu >= s + 2 ? K + 2.0 * s * nu / (nu - 1 - s) : K + 2.0 * s * (s + 2);
    a.ic_bic = K + s * std::log(N);
    a.ic_caic = K + s * (std::log(N) + 1.0);
    a.ic_hqic = std::log(N) > 0 ? K + 2.0 * s * std::log(std::log(N)) : os->objective;
    a.param_total = s;
    a.obs_total = N;
}

int32_t estimate_model(PelFitContext* ctx) {
    if (ctx->re_records == nullptr || (ctx->covparm_count > 0 && ctx->covparms == nullptr)) {
        // No layout of the RANDOM statements' covariance parameters, or no
        // values for them: the group cannot be fitted.
        hostIssueMessage(kCatPeltrax, kRandomNotLaidOut);
        if (ctx->status < kStepError) ctx->status = kStepError;
        return kStepError;
    }
    bind_engine_callees(ctx);
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    PelEstNeighbours& nb = pel_est_neighbours();

    ctx->fixed_start_pass = 0;
    ctx->fixed_only_mode = 0;
    ctx->covparms_from_vector = ctx->method_code == 0 || ctx->method_code == 6 || ctx->technique != kNloTechNone;
    const bool variance = ctx->specials != nullptr && ctx->specials->variance_assigned;
    ctx->normal_linear = (ctx->dist == kDistNormal || ctx->dist == kDistLognormal) &&
                         ctx->link == kLinkIdentity && !variance;
    ctx->normal_linear_b = ctx->normal_linear;
    ctx->procedure_history = ctx->normal_linear;
    ctx->convergence_status = 1;
    ctx->ls_start_rescale = ctx->scale_in_optimisation;
    ctx->re_total = ctx->subject_count * ctx->re_count;

    if (!count_parameters(ctx)) return 7;

    int32_t rc = prepare_optimizer(ctx, ctx->method_code, 0);
    if (rc != 0 && rc != 16) return rc;
    if (ctx->method_code == 1) ctx->transform_response = ctx->fixed_refit_flag && !ctx->normal_linear;
    ordinal_ordering_rows(ctx);

    // The pseudo-likelihood fit evaluates by the route its loop will take from
    // the first evaluation on: the PARMS points and the starting solution
    // too, which in memory would form each subject's V of the order of its
    // rows.
    if (ctx->method_code == 1) choose_processing_mode(ctx);

    // Starting values: the best point of the PARMS statement, or the defaults
    // of each covariance type where no value was given.
    ctx->default_starts = 1;
    if (ctx->parms != nullptr) {
        // Under METHOD=QUAD the points are evaluated with the one-point rule;
        // the number of points is chosen after the search.
        if (ctx->method_code == 6) set_one_point_rule(ctx);
        const int32_t g = pel_parms_grid_search(ctx);
        if (g == 0) ctx->default_starts = 0;
        else if (g != 22) return 18;
    }
    if (ctx->default_starts && ctx->covparms != nullptr) {
        for (int32_t r = 0; r < ctx->re_record_count; ++r) {
            const RandomEffectRecord* rec = ctx->re_records[r];
            if (!rec->closes_statement || rec->param_count <= 0) continue;
            const int32_t groups = rec->group_count > 0 ? rec->group_count : 1;
            const int32_t s = rec->param_count / groups;
            for (int32_t j = 0; j < groups; ++j) {
                const int32_t at = rec->first_param + j * s;
                default_covparm_start(rec, ctx->second_mask ? ctx->second_mask + at : nullptr,
                                      ctx->covparms + at);
                // The variance an R-side structure carries when the scale is
                // not profiled (NOPROFILE) starts where a residual variance
                // of its own would.
                if (rec->r_side && rec->has_variance && ctx->no_profile && ctx->scale_handling != 2 &&
                    (ctx->second_mask == nullptr || ctx->second_mask[at] == '0'))
                    ctx->covparms[at] = residual_variance_start(ctx);
            }
        }
        // A scale added to the rows' variances starts at 1, as variances do.
        for (int32_t a = 0, added = 0; (added = added_scale_position(ctx, a)) >= 0; ++a)
            if (ctx->second_mask == nullptr || ctx->second_mask[added] == '0') ctx->covparms[added] = 1.0;
        // A residual variance of its own (NOPROFILE) starts at the residual
        // variance of the least-squares fit.
        const int32_t residual = residual_variance_position(ctx);
        if (residual >= 0 && (ctx->second_mask == nullptr || ctx->second_mask[residual] == '0'))
            ctx->covparms[residual] = residual_variance_start(ctx);
    }
    if (ctx->scale_start_pending && ctx->dist_set != nullptr) {
        double t = 1.0;
        if (!ctx->fixed_refit_flag && ctx->residual_df > 0) t = ctx->pearson_total / ctx->residual_df;
        if (ctx->dist != kDistNegBin) {
            block_scale_weight(ctx, ctx->dist);
            if (ctx->phi_value != 0) t /= ctx->phi_value;
        }
        const int32_t s = ctx->dist_set->scale_index[ctx->dist - 1];
        if (s >= 0 && ctx->covparms != nullptr) ctx->covparms[s] = t;
        ctx->scale_start_pending = 0;
        ctx->pearson_scale = 1.0;
    }
    if (ctx->default_starts && nb.start_fixed_effects(ctx) != 0) {
        hostIssueMessage(kCatPeltrax, 79);
        skip_status(ctx);
        return 23;
    }
    if (ctx->debug_level == 2) log_initial_values(ctx);
    if (const int32_t g = ctx->covparm_count + (ctx->scale_handling == 2 ? ctx->profiled_param_count : 0);
        ctx->covparms != nullptr && g > 0) {
        ctx->start_covparms = est_doubles(ctx, g);
        std::copy(ctx->covparms, ctx->covparms + g, ctx->start_covparms);
        ctx->start_covparm_count = g;
    }
    covparm_bounds(ctx, ctx->default_starts || ctx->lowerb_count > 0 || ctx->upperb_count > 0);
    ctx->scoring = ctx->saved_scoring;
    // Each fit (each BY group) scores its own first iterations.
    if (ctx->scoring) ctx->scoring_left = ctx->scoring_count;
    const int32_t t = b->run_state->technique ? *b->run_state->technique : 0;
    if (t != 2 && t != 3 && t != 4 && ctx->saved_scoring) {
        ctx->saved_scoring = ctx->scoring = 0;
        ctx->scoring_left = 0;
        os->scoring_stop_iteration = -1;
    }

    if (ctx->method_code == 6 && ctx->quadrature != nullptr && ctx->quadrature->initpl > 0) {
        const int32_t pre = initpl_prefit(ctx);
        if (pre != 0) return pre;
    }
    if (ctx->method_code == 6) {
        const int32_t q = select_quadrature_points(ctx);
        if (q != 0) return q;
    }

    print_table(ctx, kTableOptInfo);
    int32_t code = 0;
    switch (ctx->method_code) {
        case 1:
            if (is_missing(os->objective)) optimizer_objective_callback(b);
            code = pl_outer_loop(ctx);
            break;
        case 5:
            code = composite_outer_loop(ctx);
            break;
        case 0:
        case 6:
            code = nb.intapprox_optimize(ctx);
            break;
        default:
            code = -10000000;
            break;
    }
    // The pseudo-likelihood loop counts scoring in its outer iterations, the
    // other runs in the optimiser's.
    // A run that ended at a saddle or on a bound of 0 the objective wants to
    // leave, or near one, after its own check goes on from a lower point, a
    // few times at most.
    for (int32_t again = 0; again < 3 && code >= 0 && code < 123456 && ctx->method_code != 5 &&
                            leave_saddle(ctx);
         ++again) {
        code = ctx->method_code == 1 ? pl_outer_loop(ctx) : nb.intapprox_optimize(ctx);
    }
    if (ctx->saved_scoring) scoring_note(ctx, ctx->method_code == 1 ? os->iteration : os->subiterations);

    if (convergence_status_text(b, code) != 0) {
        leave_scaled_columns(ctx);
        if (ctx->scale_handling == 2 && ctx->params_unscaled)
            scale_covparms(ctx, ctx->covparm_count, 'm', ctx->profiled_scale, 0);
        print_table(ctx, kTableCovParmsPlain);
        if (ctx->subject_gradient_spec != nullptr) {
            if (peltrax_stages().write_subject_gradients(ctx, 1, 0) != 0) return 1;
            optimizer_gradient_callback(b);
        }
        return 7;
    }

    os->final_objective = os->objective;
    if (ctx->method_code == kMethodQuad) quadrature_check(ctx);
    const bool want_hessian = ctx->print_requests != nullptr && ctx->print_requests->hessian;
    if (want_hessian) {
        ctx->saved_scoring = ctx->scoring;
        if (ctx->scoring_final_hessian) ctx->scoring = 1;
        b->run_state->hessian_mode = kNloHessianModeCallback;
        b->run_state->hessian_method = kNloHessianCallback;
        b->run_state->request_word = kNloRequestHessian;
        const int32_t hrc = b->ops->slot[kNloOpHessian](b, nullptr);
        ctx->scoring = ctx->saved_scoring;
        if (hrc != 0) {
            hostIssueMessage(kCatPeltrax, 797);
            if (ctx->running_status < kStepError) ctx->running_status = kStepError;
            return 1;
        }
        os->hessian = b->run_state->hessian;
        if (ctx->fixed_effects_optimized && ctx->scaled_columns) unscale_hessian(ctx, os->hessian);
        // The Laplace approximation and quadrature optimise the fixed effects
        // too: their Hessian has rows for both.
        const bool integral = ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad;
        print_table(ctx, integral ? kTableHessianFull : kTableHessian);
    }
    copy_run_gradient(b->run_state, b->run_state->gradient, os->gradient_copy, os->param_count);
    if (nb.final_solution(ctx) != 0) {
        hostIssueMessage(kCatPeltrax, 797);
        if (ctx->running_status < kStepError) ctx->running_status = kStepError;
        return 1;
    }
    random_fit_statistics(ctx);
    if (nb.post_fit_statistics(ctx) != 0) {
        hostIssueMessage(kCatPeltrax, 588);
        return 1;
    }
    print_table(ctx, kTableFitStatistics);
    if (ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad)
        print_table(ctx, kTableCondFitStatistics);
    print_table(ctx, kTableCovParms);
    // ASYCOV and ASYCORR of the PROC statement.
    const abi::StatementNode* proc = ctx->counts != nullptr ? ctx->counts->first_node : nullptr;
    if (proc != nullptr && abi::node_flag(proc, slots::proc::kFlagAsycov)) print_table(ctx, kTableAsyCov);
    if (proc != nullptr && abi::node_flag(proc, slots::proc::kFlagAsycorr)) print_table(ctx, kTableAsyCorr);
    // The RANDOM statements' G and V forms; each writer prints only for the
    // statements that ask for its form.
    for (int32_t k = 0; k < 5; ++k) print_table(ctx, kTableG + k);
    for (int32_t k = 0; k < 5; ++k) print_table(ctx, kTableV + k);
    nb.postfit_inference(ctx);
    print_table(ctx, kTableSolutionR);
    const PrintRequests* pr = ctx->print_requests;
    if (pr != nullptr && pr->covb) print_table(ctx, kTableCovB);
    if (pr != nullptr && pr->covbi) print_table(ctx, kTableCovBI);
    if (pr != nullptr && pr->corrb) print_table(ctx, kTableCorrB);
    return 0;
}

}  // namespace ovr::peltrax
