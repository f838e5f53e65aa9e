// The evaluation of the pseudo-likelihood methods, the accumulators around
// every evaluation, and the fit criteria formed from the terms of a
// linear-model evaluation.
#include "peltrax/records/profile_bounds.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/est_internal.h"

namespace ovr::peltrax {
namespace {

// Marks the objective as failed and returns a code naming the failed request: 12 for the objective
// alone (level 1 or lower), 13 with the gradient, 14 for higher levels.
int32_t failed_request(PelFitContext* ctx) {
    ctx->optim->objective = kFailedObjective;
    if (ctx->request_level <= 1) return 12;
    return ctx->request_level == 2 ? 13 : 14;
}

// Distribution codes count from 1, so code 3 reads scale_index[2]. The result indexes the whole
// parameter vector, fixed effects included. A negative result means there is no scale parameter,
// and callers must test for it before reading os->params.
int32_t scale_position(const PelFitContext* ctx) {
    const DistributionSet* ds = ctx->dist_set;
    if (ds == nullptr || ctx->dist < 1 || ctx->dist > ds->max_code || ctx->dist > kMaxDistCode)
        return -1;
    return ds->scale_index[ctx->dist - 1];
}

// The divisor and log multiplier of the criteria: residual degrees of freedom for the restricted
// likelihood, the used observations otherwise.
double n_prime(const PelFitContext* ctx) {
    return ctx->restricted ? ctx->residual_df : ctx->used_obs;
}

}  // namespace

// Brackets an evaluation. A nonzero level opens it: derivatives are cleared and the parameters are
// moved between the optimiser's vector and the model's own arrays. Level 0 closes it, turning the
// accumulated log likelihoods into an objective to minimise. Both calls zero the objective first,
// so a value set by update_fit_criteria does not survive a later call.
int32_t reset_accumulators(PelFitContext* ctx, int32_t level) {
    OptimState* os = ctx->optim;
    DistributionSet* ds = ctx->dist_set;
    os->objective = 0.0;
    ctx->derivatives_wanted = ctx->request_level > 1;
    // pl_eval chooses its route by this flag, so the opening call has to come before it.
    ctx->fixed_only_mode = ctx->fixed_start_pass || ctx->method_code == -1;
    // The derivative passes read R kept from the objective's pass.
    ctx->keep_r = ctx->derivatives_wanted;
    const int32_t count = ds != nullptr ? ds->count + (ctx->dist_variable ? 1 : 0) : 0;

    if (level == 0) {
        if (ctx->request_level < 1) return 0;
        for (int32_t i = 0; i < (ds != nullptr ? ds->count : 0); ++i) {
            DistributionAccumulator& a = ds->accumulators[i];
            // Sums of -120.5 and -3.5 become 124, which is added to the objective. The sum is
            // overwritten in place, so closing the same evaluation twice would turn its sign
            // again.
            a.loglik_sum = -(a.loglik_sum + a.loglik_extra);
            os->objective += a.loglik_sum;
            // Missing is sticky: once one distribution has no usable Pearson sum, the total stays
            // missing whatever the later ones hold.
            if (is_missing(a.pearson_sum) || std::isinf(a.pearson_sum) || is_missing(ctx->pearson_total))
                ctx->pearson_total = missing_value();
            else
                ctx->pearson_total += a.pearson_sum;
        }
        // A distribution taken from the data: the totals record holds the
        // sums over the distributions.
        if (ctx->dist_variable && ds != nullptr) {
            // The totals record sits just past the ds->count ordinary ones, so the array needs
            // ds->count + 1 entries here. The log likelihoods added below were already negated by
            // the loop above.
            DistributionAccumulator& t = ds->accumulators[ds->count];
            t.loglik_sum = t.pearson_sum = t.sq_resid_sum = 0.0;
            for (int32_t i = 0; i < ds->count; ++i) {
                const DistributionAccumulator& a = ds->accumulators[i];
                t.loglik_sum += a.loglik_sum;
                t.sq_resid_sum += a.sq_resid_sum;
                t.pearson_sum = is_missing(a.pearson_sum) || is_missing(t.pearson_sum) ? missing_value()
                                                                                      : t.pearson_sum + a.pearson_sum;
            }
        }
        // The gradient was summed for the log likelihood; it changes sign to match the negated
        // objective.
        if (ctx->request_level >= 2 && os->gradient != nullptr)
            for (int32_t i = 0; i < os->param_count; ++i) os->gradient[i] = -os->gradient[i];
        return 0;
    }

    const int64_t n = os->param_count;
    if (ctx->request_level >= 2 && os->gradient != nullptr)
        std::memset(os->gradient, 0, sizeof(double) * size_t(n));
    // The Hessian is a packed triangle: 4 parameters take 4 * 5 / 2 = 10 entries.
    if (ctx->request_level >= 3 && os->hessian != nullptr)
        std::memset(os->hessian, 0, sizeof(double) * size_t(n * (n + 1) / 2));
    ctx->scale_derivatives = ctx->derivatives_wanted && ctx->scale_covparm_flag && !ctx->fixed_only_mode;

    // Fixed effects lead the vector. They are copied straight across or placed through the pivot
    // mask, so that the pass works at the optimiser's current point.
    if ((ctx->fixed_effects_optimized || ctx->fixed_start_pass) && ctx->fixed_solution != nullptr &&
        os->params != nullptr) {
        if (ctx->fixed_plain_copy)
            std::memcpy(ctx->fixed_solution, os->params, sizeof(double) * size_t(ctx->fixed_column_count));
        else if (ctx->fixed_pivot_mask != nullptr)
            mask_scatter_vector(os->params, ctx->fixed_solution, ctx->fixed_pivot_mask,
                                ctx->fixed_column_count, 0);
    }

    const int32_t q = covparm_positions(ctx);
    const int32_t lead = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
    // The covariance parameters normally go from the optimiser's vector to ctx->covparms. A trial
    // evaluation reverses this, because its values were put in ctx->covparms and the vector has to
    // follow.
    if (ctx->covparms != nullptr && os->params != nullptr && q > 0) {
        if (ctx->covparms_from_vector) {
            if (ctx->trial_evaluation)
                std::memcpy(os->params + lead, ctx->covparms, sizeof(double) * size_t(q));
            else
                std::memcpy(ctx->covparms, os->params + lead, sizeof(double) * size_t(q));
        } else if (ctx->technique == kNloTechNone && !ctx->fixed_only_mode) {
            std::memcpy(os->params, ctx->covparms, sizeof(double) * size_t(q));
        }
    }

    const int32_t s = scale_position(ctx);
    // Read only after the copies above, since a trial evaluation may just have replaced the entry
    // at s.
    if (!ctx->fixed_only_mode && ctx->scale_covparm_flag)
        ctx->phi_value = (s >= 0 && os->params != nullptr) ? os->params[s] : 1.0;

    // Uses the Pearson sums left by the previous evaluation to update the scales, and only then
    // clears them. Clearing first would lose the estimate.
    if (ctx->fixed_only_mode && ds != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            DistributionAccumulator& a = ds->accumulators[i];
            const int32_t code = a.acc_dist_code;
            const int32_t pos = (code >= 1 && code <= kMaxDistCode) ? ds->scale_index[code - 1] : -1;
            if (pos >= 0 && a.has_scale && !a.scale_fixed && !is_missing(ctx->pearson_total) &&
                !is_missing(a.pearson_sum)) {
                // With a Pearson sum of 180, 100 observations and 10 fixed effects, a restricted
                // normal model gets 180 / 90 = 2; without the restriction it gets 180 / 100 = 1.8.
                // A divisor that is not positive gives 0.
                double div = a.obs_total;
                if (ctx->restricted && (code == kDistNormal || code == kDistLognormal))
                    div -= ctx->fixed_param_count;
                a.scale_estimate = div > 0 ? a.pearson_sum / div : 0.0;
                if (ctx->normal_linear_b && !ctx->scale_in_optimisation && os->params != nullptr) {
                    // For the t distribution the estimate is a variance, which equals scale² * df
                    // / (df - 2), so the scale is solved from it: variance 2 with 4 degrees of
                    // freedom gives sqrt(2 / 4 * 2) = 1. Codes in neither branch keep their
                    // parameter.
                    if (code == 1 || code == 5 || code == 6 || code == 7 || code == 11 || code == 12)
                        os->params[pos] = a.scale_estimate;
                    else if (code == kDistT)
                        os->params[pos] = std::sqrt(a.scale_estimate / ctx->t_df * (ctx->t_df - 2.0));
                }
            }
            a.pearson_sum = 0.0;
            a.sq_resid_sum = 0.0;
            a.loglik_sum = 0.0;
        }
        // Read again because the loop may have written a new scale at s.
        ctx->phi_value = (s >= 0 && os->params != nullptr) ? os->params[s] : 1.0;
    }
    ctx->pearson_total = 0.0;
    ctx->response_ss = 0.0;
    return 0;
}

// Each case forms one quantity from the last linear-model pass: 1 the scale, 2 the objective, 3
// the Pearson scale, 4 the Pearson statistic, 5 the objective at a held scale. A case reads what
// earlier ones left, so the order of calls in pl_eval matters.
void update_fit_criteria(PelFitContext* ctx, int32_t which) {
    const LinearFitTerms* t = ctx->fit_terms;
    OptimState* os = ctx->optim;
    const double np = n_prime(ctx);
    const bool profiled = ctx->scale_handling == 2;
    switch (which) {
        case 1: {
            // A scale held by a likelihood-ratio search stays as it was set.
            if (t == nullptr || profiled_scale_held(ctx)) return;
            double phi = np > ctx->singular_tolerance ? t->resid_quad / np : 0.0;
            if (!profiled) {
                block_scale_weight(ctx, ctx->dist);
                // Here the quadratic form is already relative to the current scale, so the ratio
                // corrects that scale: a ratio of 1.2 at scale 3 gives 3.6.
                phi *= ctx->phi_value;
                const int32_t s = scale_position(ctx);
                if (s >= 0 && os->params != nullptr) os->params[s] = phi;
            }
            // One rule wherever the scale is profiled: a scale at or below the
            // tolerance is recorded as 0 with a zero inverse, and the evaluation
            // that produced it fails (pl_eval) instead of dividing by it.
            if (phi > ctx->zero_tolerance) {
                ctx->profiled_scale = phi;
                ctx->inverse_scale = 1.0 / phi;
            } else {
                ctx->profiled_scale = 0.0;
                ctx->inverse_scale = 0.0;
            }
            return;
        }
        case 2: {
            if (t == nullptr) return;
            // The profiled form takes the log of the quadratic form, so it must be positive;
            // pl_eval checks this before calling.
            double f = t->logdet_v + t->constant + (profiled ? np * std::log(t->resid_quad) : t->resid_quad);
            if (ctx->restricted) f += t->logdet_fixed;
            // Column scaling alters the determinant over the fixed effects, which only the
            // restricted criterion contains.
            if (ctx->restricted && ctx->scaled_columns) f -= 2.0 * ctx->column_scale_term;
            os->objective = f;
            return;
        }
        case 3: {
            block_scale_weight(ctx, ctx->dist);
            double ps = np > ctx->singular_tolerance ? ctx->pearson_total / np : 0.0;
            if (ctx->dist != kDistNegBin && ctx->dist != kDistBeta &&
                std::fabs(ctx->phi_value) > ctx->singular_tolerance)
                ps /= ctx->phi_value;
            // Keeps the Pearson scale from falling below the tolerance, so a perfect fit does not
            // leave 0 here.
            if (ps < ctx->zero_tolerance) ps = ctx->zero_tolerance + 1.110223024625157e-12;
            ctx->pearson_scale = ps;
            return;
        }
        case 4: {
            if (t == nullptr) return;
            double a = 1.0;
            if (profiled || ctx->scale_in_covparms > 0) {
                // The residual variance parameters are the scale positions of
                // the covariance vector when it carries them.
                const int32_t s = scale_position(ctx);
                a = (s >= 0 && os->params != nullptr && !profiled) ? os->params[s] : 1.0;
            } else {
                block_scale_weight(ctx, ctx->dist);
                a = ctx->scale_covparm_flag ? 1.0 : ctx->phi_value;
            }
            // Undoes the division by the scale: a factor of 2.5 and a quadratic form of 40 give
            // 100. The first accumulator receives the whole total.
            ctx->pearson_total = a * t->resid_quad;
            if (ctx->dist_set != nullptr && ctx->dist_set->accumulators != nullptr)
                ctx->dist_set->accumulators[0].pearson_sum = ctx->pearson_total;
            return;
        }
        case 5: {
            if (t == nullptr) return;
            if (ctx->profile_bounds == nullptr) {
                os->objective = kFailedObjective;
                return;
            }
            // With the scale held, -2 log L at that scale: the profiled form
            // with its constant n'(1 - log n') undone, the residual form over
            // the scale and the determinants of V = scale V_r.
            if (profiled && !(ctx->profiled_scale > 0)) {
                os->objective = kFailedObjective;
                return;
            }
            double f;
            if (profiled) {
                // Without the restriction, at the scale resid_quad / np the quadratic term is np;
                // together with the next term and np * log(scale) that makes np * log(resid_quad),
                // the term of case 2.
                f = t->logdet_v + t->resid_quad * ctx->inverse_scale + np * (std::log(np) - 1.0) +
                    t->constant + ctx->logdet_r + ctx->used_obs * std::log(ctx->profiled_scale);
                // With V = scale V_r, the determinant of X'V⁻¹X carries scale to the power -p,
                // hence the p logs subtracted.
                if (ctx->restricted)
                    f += t->logdet_fixed - ctx->fixed_param_count * std::log(ctx->profiled_scale);
            } else {
                f = t->logdet_v + t->constant + t->resid_quad;
                if (ctx->restricted) f += t->logdet_fixed;
            }
            if (ctx->restricted && ctx->scaled_columns) f -= 2.0 * ctx->column_scale_term;
            os->objective = f;
            return;
        }
        default: return;
    }
}

// Checks the bounds, runs the engine pass for the request level, then forms the criteria. Returns
// 0 on success and 12 to 14 through failed_request; code 33 has its own rule at the end.
int32_t pl_eval(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    const int32_t lead = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
    // Only the entries after the leading fixed effects are checked here.
    if (os->params != nullptr &&
        check_parameter_bounds(os->params + lead, os->lower ? os->lower + lead : nullptr,
                               os->upper ? os->upper + lead : nullptr, os->param_count - lead) != 0)
        return failed_request(ctx);
    if (ctx->fixed_only_mode) {
        // The quasi-likelihood of a model whose statements give the variance.
        PelEngineOps& eng = pel_engine_ops();
        if (eng.quasi_likelihood_pass == nullptr || eng.quasi_likelihood_pass(ctx) != 0)
            return failed_request(ctx);
        return 0;
    }
    PelEngineOps& eng = pel_engine_ops();
    int32_t rc = 0;
    switch (ctx->request_level) {
        case 1: rc = eng.lmm_objective(ctx); break;
        case 2: rc = eng.lmm_gradient(ctx); break;
        case 3: rc = eng.lmm_hessian(ctx); break;
        default: return 0;
    }
    const bool profiled = ctx->scale_handling == 2;
    if (rc == 0 && ctx->fit_terms != nullptr) {
        const double rq = ctx->fit_terms->resid_quad;
        // An unprofiled fit tolerates a quadratic form slightly below 0 from rounding, down to
        // minus the tolerance. A profiled one needs it strictly positive for its log. NaN fails
        // both tests and ends as 34.
        if (rq > 0.0 || (!profiled && rq >= -ctx->singular_tolerance)) {
            const bool held = profiled_scale_held(ctx);
            // A held scale must not be re-estimated, so it takes case 5 and skips case 1.
            // Otherwise the objective comes from the quadratic form itself and the scale is
            // recorded afterwards.
            update_fit_criteria(ctx, held ? 5 : 2);
            if (profiled && !held) {
                update_fit_criteria(ctx, 1);
                if (ctx->profiled_scale <= 0.0) rc = 34;
            }
            if (rc == 0) update_fit_criteria(ctx, 4);
        } else {
            rc = 34;
        }
    }
    if (rc == 0) return 0;
    // During an ordinary search 33 is reported as success with a failed objective, so the caller
    // has to look at the objective. Trial evaluations and the other two cases receive the code
    // itself.
    if (rc == 33) {
        os->objective = kFailedObjective;
        return (ctx->trial_evaluation || ctx->tolerate_g_a || ctx->profile_bounds != nullptr) ? 33 : 0;
    }
    // Other engine codes, and the 34 set above, become 12, 13 or 14, and any objective already
    // formed is replaced by the failed value.
    return failed_request(ctx);
}

}  // namespace ovr::peltrax
