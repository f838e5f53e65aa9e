#include "peltrax/driver/fit_setup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/effects/model_desc.h"
#include "common/effects/statement_nodes.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/link_values.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/driver_messages.h"
#include "peltrax/records/driver_slots.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/est_records.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/multinomial.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/inference/inference.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/results/lcomb_tables.h"
#include "peltrax/results/results.h"

namespace ovr::peltrax {
namespace {

bool integral_method(int32_t method) { return method == kMethodLaplace || method == kMethodQuad; }

// SolutionR (SOLUTION of a RANDOM statement) or OUTPUT reads the prediction
// errors of the random-effects solutions.
bool prediction_errors_read(const PelFitContext* ctx) {
    for (int32_t r = 0; r < ctx->random_count; ++r)
        if (ctx->randoms[r].node != nullptr && abi::node_flag(ctx->randoms[r].node, slots::random::kFlagSolution))
            return true;
    return ctx->output_solutions != 0;
}

// The covariance of the estimates (model-based, or the sandwich under
// EMPIRICAL), then the summary the result tables read.
int32_t fixed_final_solution(PelFitContext* ctx) {
    if (integral_method(ctx->method) && ctx->random_count > 0) {
        // The multilevel grid's gradient writes no mode derivatives: the
        // pass after the fit does, at the estimates (its status is only
        // that of those records).
        if (ctx->method_code == kMethodQuad && ctx->intapprox != nullptr && ctx->intapprox->fast_quadrature)
            intapprox_postfit_pass(ctx);
        if (intapprox_final_hessian(ctx) != 0) {
            empirical_not_formed(ctx);
            return 1;
        }
        if (integral_empirical_covariance(ctx) != 0) return 1;
        // The prediction errors of the random effects read the subjects'
        // records at the estimates (without them they are formed from the
        // fixed effects' covariance alone), and so does the joint matrix of
        // PREDVAR; a fit whose tables and OUTPUT do not show them makes no
        // pass for them.
        if (prediction_errors_read(ctx) || (ctx->intapprox != nullptr && ctx->intapprox->prediction_variance))
            intapprox_read_mode_records(ctx);
        return 0;
    }
    if (ctx->dist == kDistMultinomial) {
        empirical_not_formed(ctx);
        // With random effects the summary comes from the pseudo-likelihood
        // loop's last linear model; the optimised vector holds no fixed effects.
        // The covariance parameters' asymptotic covariance is that model's,
        // as for any pseudo-likelihood fit.
        if (ctx->method_code == -1) return multinomial_fit_summary(ctx);
        return ctx->method_code == 1 ? pl_covparm_covariance(ctx) : 0;
    }
    // The tables and every pass after the fit read the columns as given.
    const int32_t rc = final_solution(ctx);
    leave_scaled_columns(ctx);
    if (rc != 0) return 1;
    return fixed_fit_summary(ctx);
}

// The records every group's fit starts from: the fixed-effects columns of
// the data pass, the counts, the solution and the optimiser's state.
void reset_group_records(PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    const int32_t p = d->q;
    ctx->fixed_column_count = p;
    ctx->fixed_count = p;
    ctx->fixed_param_count = d->rank;
    ctx->optimized_fixed_count = d->rank;
    ctx->fixed_pivot_mask = group_new<char>(ctx, int64_t(p) + 1);
    std::memcpy(ctx->fixed_pivot_mask, d->pivots, size_t(p));
    ctx->fixed_solution = group_new<double>(ctx, int64_t(p) + 1);
    ctx->obs_count = d->obs_used;
    ctx->used_obs = d->freq_total;
    ctx->residual_df = d->residual_df;
    ctx->fit_summary = nullptr;
    // The levels of a CLASS response in this group (0 otherwise).
    ResponseSpec* r = ctx->response;
    if (r != nullptr)
        r->level_count = r->is_class && r->class_index >= 0 && ctx->model != nullptr &&
                                 size_t(r->class_index) < ctx->model->class_vars.size()
                             ? int32_t(ctx->model->class_vars[size_t(r->class_index)].level_texts_padded.size())
                             : 0;
    ctx->layout_method = -2;
    // One distribution, unless the fit without random effects takes each
    // observation's own (by_observation_accumulators).
    ctx->dist_variable = 0;
    if (ctx->dist_set != nullptr) {
        ctx->dist_set->count = 1;
        for (int32_t c = 0; c < kMaxDistCode; ++c) ctx->dist_set->accumulator_index[c] = 0;
    }
    ctx->fixed_leading = 0;
    ctx->solution_tag = ctx->stored_solution_tag = 0;
    ctx->scaled_columns = 0;
    ctx->hessian_in_iteration = 0;
    ctx->convergence_status = 1;
    ctx->status_text_length = 0;
    if (ctx->status_text != nullptr) ctx->status_text[0] = '\0';

    OptimState* os = ctx->optim;
    os->hessian = nullptr;
    os->gradient = nullptr;
    os->gradient_copy = nullptr;
    os->objective = os->final_objective = effects::missing_value();
    os->evaluations = os->run_evaluations = os->gradient_evaluations = os->hessian_evaluations = 0;
}

// The models the integral approximation fits: G-side RANDOM statements
// (several, with or without SUBJECT= or GROUP=; nested ones for FASTQUAD),
// the distributions and links of integral_pair_served below, a multinomial
// response (generalized logits with random
// effects shared by the categories or, through GROUP= on the response, of
// their own for each), the user's own log likelihood, or the normal log
// likelihood at the user's own variance;
// level weights of METHOD=QUAD when the first statement's weight belongs to
// the subjects of the fit. The scale of a distribution
// that has one is the last parameter of the vector.
// A distribution and link whose log likelihood the integral approximation
// writes out: every built-in distribution but the multinomial with every
// built-in link (a link other than the one the distribution's terms are
// written for is carried through the mean). An exponential response whose
// censored rows the statements mark (_CENSOR_) is not written out here: its
// statements' log likelihood serves it (censored_exponential_served), not
// per row of a distribution taken from the data.
bool integral_pair_served(int32_t dist, int32_t link, bool censor) {
    const bool built_in_link = link >= kLinkIdentity && link <= kLinkPower;
    const bool built_in_dist = dist >= kDistNormal && dist <= kDistBeta;
    return built_in_link && built_in_dist && !(dist == kDistExponential && censor);
}

// A distribution taken from the data: every used observation's distribution
// and link are served; each distribution that has a scale has a scale
// parameter of its own after the covariance parameters. Its exponential rows
// whose censoring the statements mark take the statements' log likelihood
// (censored_by_observation).
bool by_observation_served(const PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    if (ctx->dist != kDistByObs || d == nullptr || d->obs_dist_code == nullptr) return false;
    const bool censor = ctx->sym_censor != nullptr && !censored_by_observation(ctx);
    for (int64_t i = 0; i < d->obs_read; ++i)
        if ((d->obs_status[i] & kObsUsed) != 0 && !integral_pair_served(d->obs_dist_code[i], d->obs_link_code[i], censor))
            return false;
    return true;
}

bool integral_model_served(const PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    // An exponential response with censored rows takes the log likelihood
    // its statements generate.
    const bool pair = integral_pair_served(ctx->dist, ctx->link, ctx->sym_censor != nullptr) ||
                      censored_exponential_served(ctx);
    const bool by_obs = by_observation_served(ctx);
    const bool ordinal = ctx->dist == kDistMultinomial && ctx->cumulative &&
                         (ctx->link == kLinkCumLogit || ctx->link == kLinkCumProbit || ctx->link == kLinkCumCll ||
                          ctx->link == kLinkCumLoglog);
    // Generalized logits (their link is held as the log link of the category means).
    const bool nominal = ctx->dist == kDistMultinomial && !ctx->cumulative;
    // A log likelihood of the user's own is run per observation and point of
    // the random effects through its statements, with any built-in link; a
    // variance of the user's own is not taken.
    const bool user_logl = ctx->dist == kDistUserLogL && ctx->specials != nullptr && ctx->specials->logl_assigned &&
                           ctx->sym_logl != nullptr && ctx->link != kLinkByObs;
    // A mean of the user's own for a binary, binomial, Poisson, normal,
    // gamma, negative binomial or beta response: the statements give the log
    // likelihood at it, with its derivatives by the linear predictor and the
    // scale.
    const bool user_mean = ctx->sym_logl != nullptr && user_mean_served(ctx);
    // A variance of the user's own for a normal response: the statements'
    // normal log likelihood at that variance (which may read _PHI_, the
    // scale parameter of the vector).
    const bool user_variance = ctx->sym_logl != nullptr && user_variance_served(ctx);
    const bool own_likelihood = ctx->specials != nullptr &&
                                ((ctx->specials->variance_assigned && !user_variance) ||
                                 (ctx->specials->mu_assigned && !user_mean && !user_variance) ||
                                 (ctx->specials->logl_assigned && !user_logl));
    const bool fast = ctx->intapprox != nullptr && ctx->intapprox->fast_quadrature;
    const RandomEffectsSetup* re = d->random;
    // The weight of the outermost level multiplies a subject's marginal term:
    // the first statement's subjects must be the subjects of the fit, not
    // units inside one subject made of the whole group.
    bool outer_weight_unplaced = false;
    for (int32_t r = 0; r < ctx->random_count && re != nullptr; ++r) {
        if (ctx->randoms[r].residual) continue;
        if (ctx->randoms[r].weight_name != nullptr)
            for (int32_t k = 0; k < re->effect_count; ++k)
                outer_weight_unplaced = outer_weight_unplaced || re->effects[k].subject_var >= 0;
        break;
    }
    // The scale parameters (one per scaled distribution taken from the data)
    // are the only R-side parameters allowed, the last of the vector.
    const int32_t scales = re != nullptr ? re->scale_count : 0;
    const bool scale = re != nullptr && fit_has_scale(ctx) && !re->r_structures && scales >= 1 &&
                       re->r_params == scales && re->residual_position == re->covparms - scales &&
                       !re->residual_profiled;
    const bool r_side = re != nullptr && re->r_params != (scale ? scales : 0);
    // Random effects per response category have no multilevel grid.
    bool category_effects = false;
    for (int32_t k = 0; re != nullptr && k < re->effect_count; ++k)
        category_effects = category_effects || re->effects[k].by_category;
    bool g_side = ctx->random_count >= 1;
    for (int32_t r = 0; r < ctx->random_count; ++r) g_side = g_side && !ctx->randoms[r].residual;
    return (pair || by_obs || ordinal || nominal || user_logl || user_mean || user_variance) && !own_likelihood &&
           (!fast || (ctx->method_code == kMethodQuad && !category_effects)) &&
           !outer_weight_unplaced && g_side && re != nullptr && !r_side && ctx->re_count >= 1 &&
           d->subject_count >= 1;
}

// The fixed effects of the fit without random effects lead the vector of a
// fit by the Laplace approximation or quadrature, the starting covariance
// parameters follow, solved as every method's are.
int32_t integral_or_default_starts(PelFitContext* ctx) {
    if (!integral_method(ctx->method_code)) return default_est_neighbours().start_fixed_effects(ctx);
    OptimState* os = ctx->optim;
    const int32_t p = ctx->fixed_column_count;
    if (os == nullptr || os->params == nullptr || ctx->fixed_solution == nullptr || ctx->covparms == nullptr) return 1;
    // A multinomial response starts from the intercepts of its category
    // frequencies and its slopes at 0 (the fit without random effects lays
    // its columns out otherwise).
    std::vector<double> table;
    if (ctx->dist == kDistMultinomial) {
        table.resize(size_t(p) + 1);
        if (multinomial_table_starts(ctx, table.data()) != 0) return 1;
    }
    const double* start = ctx->dist == kDistMultinomial ? table.data() : ctx->fixed_solution;
    int32_t k = 0;
    for (int32_t j = 0; j < p && k < ctx->optimized_fixed_count; ++j)
        if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] == '1') os->params[k++] = start[j];
    for (int32_t i = 0; i < ctx->covparm_count && k + i < os->param_count; ++i) os->params[k + i] = ctx->covparms[i];
    // Each scale starts from the moments of the residuals of the fixed
    // effects on its distribution's rows; it is not negative.
    const RandomEffectsSetup* re = ctx->data != nullptr ? ctx->data->random : nullptr;
    for (int32_t a = 0; re != nullptr && fit_has_scale(ctx) && re->residual_position >= 0 && a < re->scale_count &&
                        k + re->residual_position + a < os->param_count;
         ++a) {
        const int32_t at = k + re->residual_position + a;
        const double start = intapprox_scale_start(ctx, a);
        os->params[at] = start;
        ctx->covparms[re->residual_position + a] = start;
        if (os->lower != nullptr && !ctx->no_bounds) os->lower[at] = 0.0;
    }
    // The covariance parameters then start from the solution of the linear
    // model of the pseudo-data, as a pseudo-likelihood fit's do.
    return default_est_neighbours().start_fixed_effects(ctx);
}

// The records of a fit by the Laplace approximation or adaptive quadrature:
// the fixed effects lead the optimisation vector, then the covariance
// parameters of the RANDOM statement; no scale is profiled. The fixed
// effects start from the fit without random effects that the estimation
// runs first, its starting values from the data pass's least squares.
int32_t prepare_integral_fit(PelFitContext* ctx) {
    GroupData* d = ctx->data;
    if (ctx->re_records == nullptr || d->random == nullptr || ctx->dist_set == nullptr || !integral_model_served(ctx)) {
        hostIssueMessage(kCataloguePeltrax, msg::kIntegralNotFitted);
        raise_status(ctx, kStepError);
        return 1;
    }
    reset_group_records(ctx);
    ctx->subject_count = d->subject_count;
    ctx->max_subject_rows = d->max_subject_rows;
    ctx->fixed_effects_optimized = 1;
    ctx->fixed_refit_flag = 0;
    ctx->no_hessian = 1;
    ctx->processing_mode = kModeInMemory;
    // A normal response's fixed effects start from least squares.
    ctx->xy_store = d->swept ? d->xpx : nullptr;
    ctx->re_solution = nullptr;
    ctx->re_solution_length = 0;
    if (ctx->quadrature != nullptr)
        ctx->quadrature->multilevel = ctx->intapprox != nullptr && ctx->intapprox->fast_quadrature;

    DistributionSet* ds = ctx->dist_set;
    ds->accumulators[0] = DistributionAccumulator{};
    ds->accumulators[1] = DistributionAccumulator{};
    ds->accumulators[0].acc_dist_code = ctx->dist;
    for (int32_t e = 0; e < d->dist.entry_count; ++e) {
        ds->accumulators[0].obs_total += d->dist.entries[e].frequency_total;
        ds->accumulators[0].loglik_extra += d->dist.entries[e].loglik_constant;
    }
    for (int32_t k = 0; k < kMaxDistCode; ++k) {
        ds->scale_index[k] = -1;
        ds->accumulator_index[k] = 0;
    }
    ds->scale_count = 0;
    ctx->profiled_param_count = 0;
    // The scale of the distribution, when it has one, follows the covariance
    // parameters (the data pass lays it out as their last).
    ctx->scale_param_total = d->random->scale_count;
    ctx->scale_in_covparms = 0;
    ctx->scale_in_optimisation = 0;
    ctx->covparms = group_new<double>(ctx, int64_t(ctx->covparm_count) + 1);
    ctx->covparm_values = nullptr;
    // Room for a PARMS point's scales after the covariance parameters.
    ctx->objective_params = group_new<double>(ctx, std::max(ctx->covparm_count, 1) + 2);
    // A multinomial response: an ordinal one's cut-points lead the fixed
    // effects, a nominal one has each column once per category but the
    // reference one.
    if (ctx->dist == kDistMultinomial && prepare_multinomial_integral_fit(ctx) != 0) {
        raise_status(ctx, kStepError);
        return 1;
    }
    return 0;
}

// Whether the linearisation forms the pseudo-data of the model: one
// distribution whose variance is the scale times a function of the mean (the
// t's df / (df - 2) included, or a user's _VARIANCE_ of any distribution),
// the negative binomial with its own variance function, whose scale adds
// k mu^2 to the variance and is a covariance parameter of the pseudo-data
// (R-side structures then correlate the rows), a multinomial response
// (k - 1 correlated rows per observation), or a beta response with the
// built-in variance, whose profiled scale is 1 / (1 + phi).
bool pseudo_data_formed(const PelFitContext* ctx) {
    switch (ctx->dist) {
        case kDistNegBin:
            return ctx->user_variance || ctx->data->random->residual_position >= 0;
        case kDistNormal:
        case kDistLognormal:
        case kDistPoisson:
        case kDistBinomial:
        case kDistBinary:
        case kDistGamma:
        case kDistInvGauss:
        case kDistGeometric:
        case kDistExponential:
        case kDistT:
            return true;
        case kDistMultinomial:
            return true;
        case kDistBeta:
            return true;
        // A quasi-likelihood: the variance of the statements alone.
        case kDistNotGiven:
            return ctx->user_variance != 0;
        // Each row by its own distribution and link through the generated
        // statements, when no distribution present has a scale.
        case kDistByObs:
            return ctx->data->dist.scale_count == 0 ||
                   (by_observation_added_scale(ctx) && ctx->data->random->residual_position >= 0);
        default:
            return false;
    }
}

}  // namespace

// A fit without random effects, and a pseudo-likelihood or composite fit
// with them, works with its design columns centred and scaled, (x - c) / s,
// when they are centred (without an intercept divided only, x / s): c and s
// the mean and the standard deviation of the data pass (0 and 1 for a column
// without spread), the random-effects columns at 0 and 1. A design whose columns all have 0 and 1 has no other form to work in.
// The restricted objective of the working form is lower by 2 sum log s_j over
// the estimable columns (log|X'V^-1X| takes 1 / s_j^2 per column):
// column_scale_term, -sum log s_j, gives it back.
void centre_and_scale_columns(PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    ctx->scaled_columns = 0;
    ctx->column_centres_scales = nullptr;
    ctx->column_scale_term = 0.0;
    // The fits of the linear models of pseudo-data (the pseudo-likelihood
    // loop and the composite fit) work in the same form; without an
    // intercept the columns are divided by their scales only.
    const bool working_form = ctx->method_code == -1 || ctx->method_code == 1 || ctx->method_code == 5;
    if (!ctx->centre_design || !working_form || ctx->dist == kDistMultinomial || d->column_means == nullptr ||
        d->column_sds == nullptr || d->q < 1)
        return;
    const int32_t p = d->q;
    bool moved = false;
    for (int32_t j = 0; j < p; ++j) moved = moved || d->column_means[j] != 0.0 || d->column_sds[j] != 1.0;
    if (!moved) return;
    const int64_t re = ctx->method_code == -1 ? 0 : int64_t(ctx->subject_count) * std::max(ctx->re_count, 0);
    const int64_t N = p + re;
    ctx->re_total = int32_t(re);
    double* cs = group_new<double>(ctx, 2 * N);
    std::copy_n(d->column_means, p, cs);
    std::fill(cs + p, cs + N, 0.0);
    std::copy_n(d->column_sds, p, cs + N);
    std::fill(cs + N + p, cs + 2 * N, 1.0);
    double term = 0.0;
    for (int32_t j = 0; j < p; ++j)
        if (ctx->fixed_pivot_mask == nullptr || ctx->fixed_pivot_mask[j] == '1') term -= std::log(cs[N + j]);
    ctx->column_centres_scales = cs;
    ctx->column_scale_term = term;
    ctx->scaled_columns = 1;
}

namespace {

// The work records of a fit with random effects by pseudo-likelihood: the
// engine's cross-product stores, its derivative stores, one subject's work
// record, and the covariance parameters of the group's layout.
int32_t prepare_random_fit(PelFitContext* ctx) {
    GroupData* d = ctx->data;
    const bool composite = ctx->method == kMethodComposite;
    const bool pseudo = (ctx->method >= kMethodRspl && ctx->method <= kMethodMmpl) || composite;
    // A layout the data pass could not make was named there, and the fit
    // says so; a method other than pseudo-likelihood, or a distribution
    // whose pseudo-data the linearisation does not form, are not fitted in
    // this build.
    if (ctx->re_records == nullptr || d->random == nullptr) {
        hostIssueMessage(kCataloguePeltrax, kRandomNotLaidOut);
        raise_status(ctx, kStepError);
        return 1;
    }
    if (!pseudo || !pseudo_data_formed(ctx) || ctx->dist_set == nullptr || ctx->fit_terms == nullptr) {
        hostIssueMessage(kCataloguePeltrax, msg::kRandomNotFitted);
        raise_status(ctx, kStepError);
        return 1;
    }
    // The composite pairs are single rows: the correlated rows of a
    // multinomial observation and the rows' own distributions of DIST=BYOBS
    // are not formed for a pair.
    if (composite && (ctx->composite_options == nullptr || ctx->dist == kDistMultinomial ||
                      ctx->dist == kDistByObs)) {
        hostIssueMessage(kCataloguePeltrax, msg::kCompositeNotFitted);
        raise_status(ctx, kStepError);
        return 1;
    }
    const int32_t c = ctx->covparm_count;
    reset_group_records(ctx);
    ctx->subject_count = d->subject_count;
    ctx->max_subject_rows = d->max_subject_rows;
    if (ctx->dist == kDistMultinomial && prepare_multinomial_random_fit(ctx) != 0) {
        raise_status(ctx, kStepError);
        return 1;
    }
    const int32_t p = ctx->fixed_count;
    ctx->xy_response_offset = int64_t(p) * (p + 1) / 2;
    ctx->xy_packed_size = int64_t(p + 1) * (p + 2) / 2;
    ctx->xy_store = group_new<double>(ctx, ctx->xy_packed_size);
    ctx->xy_swept = group_new<double>(ctx, ctx->xy_packed_size);
    ctx->xy_swept_len = ctx->xy_packed_size;
    // A PARMS point carries the profiled and the separate scale after the
    // covariance parameters.
    ctx->objective_params = group_new<double>(ctx, std::max(c, 1) + 2);
    // The random-effects solutions about which the pseudo-data are formed,
    // re_count values per subject in subject order, zero at the start.
    ctx->re_solution_length = int64_t(d->subject_count) * std::max(ctx->re_count, 0);
    ctx->re_solution = group_new<double>(ctx, std::max<int64_t>(ctx->re_solution_length, 1));
    ctx->engine_subject = group_new<EngineSubject>(ctx, 1);
    ctx->engine_callees = nullptr;
    ctx->subject_messages = 1;
    ctx->accumulate_logdet_v = 1;
    ctx->inverse_scale = 1.0;
    ctx->phi_value = 1.0;
    ctx->processing_mode = kModeInMemory;
    ctx->pl_variant = ctx->pl_variant != 0 ? ctx->pl_variant : (ctx->restricted ? 1 : 2);
    ctx->method_code = composite ? 5 : 1;
    // The final solutions of a pseudo-likelihood fit come with the
    // covariance of their prediction errors when SolutionR or OUTPUT read
    // it; OUTPUT also reads its covariance with the fixed effects.
    ctx->predict_by_subject = !composite && !ctx->full_joint_solution && prediction_errors_read(ctx) ? 1 : 0;
    ctx->re_fixed_cov_present = ctx->predict_by_subject && ctx->output_solutions ? 1 : 0;
    ctx->re_cov_blocks = nullptr;
    ctx->re_fixed_cov_blocks = nullptr;
    ctx->re_cov_ready = 0;
    ctx->no_hessian = 1;
    ctx->fixed_refit_flag = 1;

    new_linear_fit_stores(ctx, c);
    LinearFitTerms* t = ctx->fit_terms;
    // The terms of -2 log likelihood that do not depend on the parameters:
    // with the scale profiled, n'(1 + log 2 pi - log n') for n' the residual
    // degrees of freedom (restricted) or the observations used.
    const double np = ctx->restricted ? ctx->residual_df : ctx->used_obs;
    t->constant = ctx->scale_handling == 2 && np > 0 ? np * (2.8378770664093453 - std::log(np))
                                                     : 1.8378770664093453 * np;


    // The residual scale of a normal model is profiled out of the criterion.
    DistributionSet* ds = ctx->dist_set;
    ds->accumulators[0] = DistributionAccumulator{};
    ds->accumulators[1] = DistributionAccumulator{};
    ds->accumulators[0].acc_dist_code = ctx->dist;
    for (int32_t k = 0; k < kMaxDistCode; ++k) ds->scale_index[k] = -1;
    const bool profiled = ctx->scale_handling == 2;
    ds->scale_count = profiled ? 1 : 0;
    if (profiled) ds->scale_index[ctx->dist - 1] = 0;
    ctx->profiled_param_count = profiled ? 1 : 0;
    // A scale that is not profiled (the negative binomial's) is the last
    // covariance parameter of the layout.
    ctx->scale_param_total = profiled ? 1 : d->random->scale_count;
    ctx->scale_in_covparms = 0;
    ctx->scale_in_optimisation = 0;
    // The optimiser reads its starting values from here: the structure's
    // parameters, then the profiled and scale positions.
    ctx->covparms = group_new<double>(
        ctx, int64_t(c) + ctx->profiled_param_count + ctx->scale_param_total + 1);
    ctx->covparm_values = nullptr;
    // How each covariance parameter follows the profiled scale (1 as a
    // variance, 2 as a standard deviation, 0 not at all): a PARMS point of
    // variances is divided by its scale into the ratios the fit optimises.
    // The scale's own position follows nothing.
    int8_t* powers = group_new<int8_t>(ctx, int64_t(c) + 2);
    for (int32_t k = 0; profiled && k < c && k < d->random->descriptor_count; ++k)
        powers[k] = int8_t(d->random->descriptors[k].scale_type);
    ctx->covparm_scale_power = powers;
    centre_and_scale_columns(ctx);
    return 0;
}

// The random-effects solution of a fit by the Laplace approximation or
// quadrature: each subject's mode at the estimates, kept in the group's pool
// where the OUTPUT statement reads the conditional statistics. Left unset
// when the integration's layout is not one block of random effects per
// subject in subject order.
void keep_subject_modes(PelFitContext* ctx) {
    const IntegralApproxState* st = ctx->intapprox;
    const int64_t length = int64_t(ctx->subject_count) * std::max(ctx->re_count, 0);
    if (st == nullptr || length <= 0 || st->q != ctx->re_count || st->subjects != ctx->subject_count) return;
    // Once the run has converged the saved modes are those at the
    // estimates; the last evaluation may have been a probe beside them.
    const double* modes = st->converged && st->saved_modes != nullptr ? st->saved_modes : st->modes;
    if (modes == nullptr) return;
    ctx->re_solution = group_new<double>(ctx, length);
    std::copy_n(modes, length, ctx->re_solution);
    ctx->re_solution_length = length;
}

// The modes the integral approximation's next evaluation starts from.
double* integral_modes(PelFitContext* ctx, int64_t* length) {
    IntegralApproxState* st = ctx->intapprox;
    *length = 0;
    if (st == nullptr || st->modes == nullptr || st->q < 1 || st->subjects < 1) return nullptr;
    *length = int64_t(st->subjects) * st->q;
    return st->modes;
}

// A multinomial response's estimates keep every position of the tables'
// layout (cut-points, then the columns after the intercept), a dropped
// column with 0 and no covariance.
void expand_to_layout(PelFitContext* ctx, PelFitSummary* s) {
    const int32_t w = ctx->fixed_column_count;
    std::vector<int32_t> at;
    for (int32_t j = 0; j < w; ++j)
        if (s->pivots == nullptr || s->pivots[j] == '1') at.push_back(j);
    if (int32_t(at.size()) != s->rank) return;
    const auto spread = [&](const double* m) {
        if (m == nullptr) return static_cast<double*>(nullptr);
        double* out = group_new<double>(ctx, std::max<int64_t>(int64_t(w) * (w + 1) / 2, 1));
        for (size_t a = 0; a < at.size(); ++a)
            for (size_t b = 0; b <= a; ++b)
                out[numeric::packed_index(at[a], at[b])] = m[numeric::packed_index(int64_t(a), int64_t(b))];
        return out;
    };
    double* solution = group_new<double>(ctx, std::max(w, 1));
    for (size_t a = 0; a < at.size(); ++a) solution[at[a]] = s->solution[a];
    s->solution = solution;
    s->covb = spread(s->covb);
    s->covb_model = spread(s->covb_model);
    s->rank = w;
    s->compressed = 0;
}

// What a fit by the Laplace approximation or quadrature leaves for its
// tables: the fixed effects and the covariance parameters as the optimiser
// left them, their covariance from the final Hessian, -2 log L with the
// information criteria, and the optimiser's verdict.
int32_t integral_fit_summary(PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    OptimState* os = ctx->optim;
    const int32_t n = os->param_count;
    const int32_t r = ctx->optimized_fixed_count;
    if (d == nullptr || d->random == nullptr || ctx->fixed_covariance == nullptr || n < r || r < 0) return 1;
    PelFitSummary* s = group_new<PelFitSummary>(ctx, 1);
    s->solution = group_new<double>(ctx, std::max(r, 1));
    std::copy_n(os->params, r, s->solution);
    // The leading r rows of the packed covariance are the fixed effects' block.
    s->covb = ctx->fixed_covariance;
    s->covb_model = ctx->empirical_covariance ? ctx->model_covariance : nullptr;
    s->pivots = ctx->fixed_pivot_mask;
    s->rank = r;
    s->compressed = 1;
    if (ctx->dist == kDistMultinomial) expand_to_layout(ctx, s);
    s->fixed_optimised = 1;
    summary_requests(ctx, s);
    s->singular_tolerance = ctx->singular_tolerance;
    summary_tests_and_statistics(ctx, s);
    PelDistStats* st = s->dist_stats;
    st->cond_objective = ctx->dist_set->accumulators[0].conditional_sum;
    st->obs_count = ctx->used_obs;
    s->true_likelihood = 1;
    s->variance_function = 1;
    s->objective_factor = 1.0;
    s->residual_df = ctx->residual_df;
    s->freq_used = ctx->used_obs;
    // The design's cross-products: the hypotheses of the tests of fixed
    // effects and the estimability of LS-means and odds ratios.
    // A multinomial response's columns (cut-points, then slopes) are not the
    // design's.
    s->xpx = ctx->dist == kDistMultinomial ? nullptr : design_cross_products(ctx);
    keep_subject_modes(ctx);

    // The covariance parameters follow the fixed effects in the vector; their
    // block of the covariance is the asymptotic covariance of the parameters.
    const RandomEffectsSetup* re = d->random;
    const int32_t c = n - r;
    PelCovParmRow* rows = group_new<PelCovParmRow>(ctx, std::max(c, 1));
    double* asy = group_new<double>(ctx, std::max<int64_t>(int64_t(c) * (c + 1) / 2, 1));
    for (int32_t k = 0; k < c && k < re->descriptor_count; ++k) {
        const CovParmDescriptor& dsc = re->descriptors[k];
        // The scale of a distribution other than the normal is its Scale
        // (with the distribution taken from the data, of the one that has it).
        const bool scale =
            k == re->residual_position && re->scale_count == 1 && scaled_distribution(ctx) != kDistNormal;
        rows[k].name = scale ? "Scale" : dsc.label;
        rows[k].subject = covparm_row_subject(ctx, dsc);
        rows[k].group = re->group_texts != nullptr ? re->group_texts[k] : nullptr;
        rows[k].index = k;
        rows[k].has_se = 1;
        rows[k].one_sided = dsc.variance;
        for (int32_t m = 0; m <= k; ++m)
            asy[numeric::packed_index(k, m)] = ctx->fixed_covariance[numeric::packed_index(r + k, r + m)];
    }
    s->cov_parms = rows;
    s->cov_parm_count = std::min(c, re->descriptor_count);
    s->cov_values = os->params + r;
    s->asy_cov = asy;
    covtest_summary_requests(ctx, s);
    s->convergence_reason = ctx->status_text;
    s->convergence_status = ctx->convergence_status;
    s->g_side = ctx->g_param_count > 0;
    s->g_positive_definite = g_positive_definite(ctx);
    ctx->fit_summary = s;
    return 0;
}

// The fit statistics of a fit with random effects, then the summary the
// result tables read.
int32_t random_fit_statistics_and_summary(PelFitContext* ctx) {
    if (integral_method(ctx->method_code)) return integral_fit_summary(ctx);
    if (post_fit_statistics(ctx) != 0) return 1;
    // The summary reads the pseudo-likelihood fit's records; the fits without
    // random effects make their own, the integral approximation none yet.
    if (ctx->method_code != 1 && ctx->method_code != 5) return 0;
    if (random_fit_summary(ctx) != 0) return 1;
    pl_kenward_roger_solution(ctx);
    return 0;
}

// The tables after a fit: a fit with random effects writes its estimates
// here when SOLUTION asks (a fit without them has written them already).
int32_t random_postfit_tables(PelFitContext* ctx) {
    if (ctx->method_code != -1 && ctx->fit_summary != nullptr && ctx->standardized_coefficients)
        print_result_tables(ctx, kTableStandardized);
    if (ctx->method_code != -1 && ctx->fit_summary != nullptr && ctx->print_requests != nullptr &&
        ctx->print_requests->solution)
        print_result_tables(ctx, kTableParameterEstimates);
    if (integral_method(ctx->method) && ctx->intapprox != nullptr &&
        ctx->intapprox->prediction_variance)
        write_prediction_variance(ctx);
    return postfit_tables(ctx);
}

}  // namespace

void forget_group_fit(PelFitContext* ctx) {
    ctx->fit_summary = nullptr;
    ctx->lcomb_terms_cache = nullptr;
    ctx->fixed_pivot_mask = nullptr;
    ctx->fixed_solution = nullptr;
    ctx->covparms = nullptr;
    ctx->xy_store = nullptr;
    ctx->re_solution = nullptr;
    ctx->re_solution_length = 0;
    ctx->re_cov_blocks = nullptr;
    ctx->re_fixed_cov_blocks = nullptr;
    ctx->re_cov_ready = 0;
    ctx->predict_by_subject = 0;
    ctx->fixed_covariance = nullptr;
    ctx->model_covariance = nullptr;
    ctx->mode_records = nullptr;
    ctx->covparm_asy_cov = nullptr;
    ctx->covparm_asy_order = 0;
    ctx->covparm_scale_power = nullptr;
    // The row files close with the group's work files, and their index is
    // the group pool's.
    for (HostUtilFile*& f : ctx->row_files) f = nullptr;
    ctx->work_row_index = nullptr;
    ctx->rows_ready = 0;
}

int32_t method_code_of(int32_t method) {
    switch (method) {
        case kMethodNone: return -1;
        case kMethodLaplace: return 0;
        case kMethodComposite: return 5;
        case kMethodQuad: return 6;
        default: return 1;
    }
}

bool parms_keep_scale_in_optimisation(const PelFitContext* ctx) {
    const ParmsOptions* po = ctx->parms;
    if (po == nullptr) return false;
    // LOWERB= and UPPERB= bound the variances themselves, whether or not
    // values are given: a profiled scale would make them bound the ratios.
    const bool bounds = ctx->lowerb_count > 0 || ctx->upperb_count > 0;
    // Without values (or a data set) the starting values are the ratios of
    // the profiled fit, and the scale stays profiled.
    if (po->value_count == 0 && po->data_set == nullptr && !po->data_set_unbound)
        return bounds && ctx->technique != kNloTechNone;
    // Without iterations every value given, the residual variance too, is
    // where the criterion is evaluated.
    if (ctx->parms_noiter) return true;
    return (ctx->hold_count > 0 || bounds) && ctx->technique != kNloTechNone;
}

void attach_fit_records(PelFitContext* ctx, const FitRequests& requests) {
    ctx->fit_requests = proc_new<FitRequests>(ctx);
    *ctx->fit_requests = requests;
    PrintRequests* pr = proc_new<PrintRequests>(ctx);
    pr->solution = requests.solution;
    pr->covb = requests.covb;
    pr->covbi = requests.covbi;
    pr->covb_details = requests.covb_details;
    pr->corrb = requests.corrb;
    pr->oddsratio = requests.oddsratio;
    pr->hessian = requests.hessian;
    pr->gradient = requests.gradient;
    ctx->print_requests = pr;

    OptimState* os = proc_new<OptimState>(ctx);
    os->objective_label = static_cast<char*>(proc_alloc(ctx, 2));
    os->objective = os->final_objective = effects::missing_value();
    ctx->optim = os;
    ctx->fit_terms = proc_new<LinearFitTerms>(ctx);
    DistributionSet* ds = proc_new<DistributionSet>(ctx);
    ds->count = 1;
    ds->max_code = kMaxDistCode;
    for (int32_t c = 0; c < kMaxDistCode; ++c) ds->scale_index[c] = -1;
    // One distribution record, or one per distribution of a model whose
    // distribution varies by observation and the totals record after them.
    ds->accumulators = proc_new<DistributionAccumulator>(ctx, kMaxDistCode + 1);
    ctx->dist_set = ds;
    ctx->loglik_bounds = proc_new<LoglikBounds>(ctx);
    *ctx->loglik_bounds = LoglikBounds{ctx->bounds->small, ctx->bounds->big, ctx->bounds->floor};
    ctx->engine_obs = proc_new<EngineObservation>(ctx);
    ctx->procedure_pool = procedure_pool();

    ctx->method_code = method_code_of(ctx->method);
    ctx->layout_method = -2;
    ctx->singular_tolerance = ctx->singular;
    ctx->zero_tolerance = ctx->singular;
    ctx->chol_tolerance = ctx->singchol;
    ctx->relative_tolerance = ctx->pconv;
    ctx->absolute_tolerance = ctx->abspconv;
    ctx->max_outer_iterations = ctx->maxopt;
    ctx->init_iterations = ctx->inititer;
    ctx->objective_limit = effects::missing_value();
    ctx->scale_parm_factor = 1.0;
    ctx->user_variance = ctx->specials->variance_assigned;
    ctx->events_trials = ctx->has_trials;
    ctx->intercept_column = ctx->no_intercept ? -1 : 0;
    // With random effects the residual scale of a distribution that has one
    // is profiled out of the criterion; the data pass lays out the covariance
    // parameters accordingly.
    // The Laplace approximation and quadrature never profile it, nor does a
    // fit under NOPROFILE, where it is a covariance parameter like the others.
    // The negative binomial scale does not multiply the variance: it is
    // estimated with the covariance parameters.
    // PARMS values that are held, bounded or not iterated are variances:
    // the scale is then one of the optimised parameters. GROUP= on an R-side
    // statement gives each level residual variances of its own, with no
    // common scale, and so do the R-side structures whose parameters are
    // the variances themselves.
    ctx->scale_handling = ctx->random_count > 0 && distribution_has_scale(ctx->dist) &&
                                  (ctx->dist != kDistNegBin || ctx->user_variance) && !integral_method(ctx->method) &&
                                  !ctx->no_profile &&
                                  !parms_keep_scale_in_optimisation(ctx) && !residual_structure_has_variances(ctx)
                              ? 2
                              : 0;

    // What a fit without random effects leaves for its tables.
    PelEstNeighbours& nb = pel_est_neighbours();
    nb.final_solution = &fixed_final_solution;
    nb.fixed_effects_start_values = &fixed_effects_start_values;
    nb.postfit_inference = &random_postfit_tables;
    nb.post_fit_statistics = &random_fit_statistics_and_summary;
    nb.start_fixed_effects = &integral_or_default_starts;
    nb.parm_search_row = &parm_search_row;
    nb.parm_search_end = &parm_search_end;
    nb.integral_modes = &integral_modes;
}

// The accumulators of a fit without random effects whose distribution is
// taken from the data: one per distribution present, in the order of first
// occurrence, each with its observations, its log-likelihood constant, the
// moments its scale starts from and, for a distribution with a scale, the
// position of its own scale parameter (in order of first occurrence after
// the fixed effects); the totals record follows them.
void by_observation_accumulators(PelFitContext* ctx) {
    const GroupData* d = ctx->data;
    DistributionSet* ds = ctx->dist_set;
    const int32_t n = std::min(d->dist.entry_count, kMaxDistCode);
    ctx->dist_variable = 1;
    ds->count = n;
    for (int32_t c = 0; c < kMaxDistCode; ++c) {
        ds->scale_index[c] = -1;
        ds->accumulator_index[c] = -1;
    }
    DistributionAccumulator& total = ds->accumulators[n];
    total = DistributionAccumulator{};
    for (int32_t e = 0; e < n; ++e) {
        const DistributionEntry& en = d->dist.entries[e];
        DistributionAccumulator& a = ds->accumulators[e];
        a = DistributionAccumulator{};
        a.acc_dist_code = en.code;
        a.obs_total = en.frequency_total;
        a.loglik_extra = en.loglik_constant;
        // After the data pass the entry holds the mean response and the
        // variance about it.
        a.weighted_stat = en.weighted_sum;
        a.stat_weight = en.frequency_total;
        a.scale_estimate = en.variance_estimate;
        a.has_scale = en.has_scale;
        if (en.code < 1 || en.code > kMaxDistCode) continue;
        ds->accumulator_index[en.code - 1] = e;
        if (en.has_scale && en.code <= kDistCodeCount) ds->scale_index[en.code - 1] = d->dist.scale_of_code[en.code - 1];
        total.obs_total += en.frequency_total;
    }
    const int32_t scales = d->dist.scale_count;
    ds->scale_count = scales;
    ctx->scale_in_covparms = scales;
    ctx->scale_param_total = scales;
    ctx->scale_in_optimisation = scales > 0 ? 1 : 0;
    ctx->covparms = group_new<double>(ctx, std::max(scales, 1));
    for (int32_t k = 0; k < std::max(scales, 1); ++k) ctx->covparms[k] = 1.0;
    ctx->covparm_values = nullptr;
}

// Whether the fit takes each observation's distribution from the data by a
// method that forms it: without random effects, by the Laplace
// approximation or quadrature, or by pseudo-likelihood (the pseudo-data of
// every row have the variance of their own distribution, a scaled
// distribution's rows that of its own scale).
bool by_observation_fitted(const PelFitContext* ctx) {
    if (ctx->random_count == 0 || integral_method(ctx->method)) return true;
    return ctx->data != nullptr && (ctx->data->dist.scale_count == 0 || by_observation_added_scale(ctx));
}

int32_t prepare_group_fit(PelFitContext* ctx) {
    GroupData* d = ctx->data;
    if (d == nullptr || ctx->optim == nullptr) return 1;
    if (ctx->dist == kDistByObs && !by_observation_fitted(ctx)) {
        hostIssueMessage(kCataloguePeltrax, msg::kDistributionNotFitted);
        raise_status(ctx, kStepError);
        return 1;
    }
    if (ctx->random_count > 0) return integral_method(ctx->method) ? prepare_integral_fit(ctx) : prepare_random_fit(ctx);
    reset_group_records(ctx);
    centre_and_scale_columns(ctx);
    ctx->xy_store = d->swept ? d->xpx : nullptr;
    if (ctx->dist == kDistByObs) {
        by_observation_accumulators(ctx);
        return 0;
    }
    // The swept cross-products of the design with the response appended.
    ctx->xy_store = d->swept ? d->xpx : nullptr;

    // The one distribution: its observations, its log-likelihood constant
    // (the terms of the log likelihood that do not depend on the mean) and
    // its scale parameter, which follows the fixed effects.
    DistributionSet* ds = ctx->dist_set;
    DistributionAccumulator& a = ds->accumulators[0];
    a = DistributionAccumulator{};
    ds->accumulators[1] = DistributionAccumulator{};
    a.acc_dist_code = ctx->dist;
    for (int32_t c = 0; c < kMaxDistCode; ++c) ds->scale_index[c] = -1;
    for (int32_t e = 0; e < d->dist.entry_count; ++e) {
        a.obs_total += d->dist.entries[e].frequency_total;
        a.loglik_extra += d->dist.entries[e].loglik_constant;
    }
    // The moments the scale starts read: the mean response, and the residual
    // variance of the response about its least-squares fit on the design.
    a.weighted_stat = d->mean_response;
    a.stat_weight = d->freq_total;
    if (d->swept && d->xpx != nullptr) {
        const int64_t order = int64_t(d->q) + 1;
        const double denominator = d->residual_df > 0 ? d->residual_df : d->freq_total;
        a.scale_estimate = denominator > 0 ? d->xpx[order * (order + 1) / 2 - 1] / denominator : 0.0;
    }
    const bool scale = distribution_has_scale(ctx->dist);
    a.has_scale = scale;
    ds->scale_count = scale ? 1 : 0;
    ctx->scale_in_covparms = scale ? 1 : 0;
    ctx->scale_param_total = scale ? 1 : 0;
    ctx->scale_in_optimisation = scale ? 1 : 0;
    if (scale && ctx->dist >= 1 && ctx->dist <= kMaxDistCode) ds->scale_index[ctx->dist - 1] = 0;
    ctx->covparms = group_new<double>(ctx, 1);
    ctx->covparms[0] = 1.0;
    ctx->covparm_values = nullptr;
    // A multinomial response: its categories' records and parameters.
    return ctx->dist == kDistMultinomial ? prepare_multinomial_fit(ctx) : 0;
}

}  // namespace ovr::peltrax
