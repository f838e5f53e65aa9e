// The state of a fit that an evaluation or a refit at other covariance
// parameters changes and the tables read: the optimisation vector with its
// bounds, the covariance parameters and their activity mask, the swept
// cross-products with the solutions, the terms of the criterion, the scale,
// and the optimiser's outputs. Saved before, put back after, on every path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "peltrax/records/fit_context.h"
#include "peltrax/records/fit_records.h"

namespace ovr::peltrax {

struct FitSnapshot {
    std::vector<double> swept, fixed, random, params, lower, upper, covparms;
    std::string activity;
    LinearFitTerms terms{};
    double profiled_scale = 0, inverse_scale = 0, phi = 0, objective = 0, final_objective = 0;
    double* hessian = nullptr;
    double* gradient = nullptr;
    int32_t request_level = 0, scoring = 0, evaluations = 0;
    uint8_t suspend_iteration_callback = 0;

    static void take(std::vector<double>& to, const double* from, int64_t n) {
        if (from != nullptr && n > 0) to.assign(from, from + n);
    }
    static void give(const std::vector<double>& from, double* to) {
        if (to != nullptr) std::copy(from.begin(), from.end(), to);
    }

    void save(const PelFitContext* ctx) {
        const OptimState* os = ctx->optim;
        take(swept, ctx->xy_swept, ctx->xy_swept_len);
        take(fixed, ctx->fixed_solution, ctx->fixed_column_count);
        take(random, ctx->re_solution, ctx->re_solution_length);
        take(params, os->params, os->param_count);
        take(lower, os->lower, os->param_count);
        take(upper, os->upper, os->param_count);
        take(covparms, ctx->covparms, int64_t(ctx->covparm_count) + ctx->profiled_param_count);
        if (ctx->deriv_mask != nullptr) activity.assign(ctx->deriv_mask, size_t(ctx->covparm_count));
        if (ctx->fit_terms != nullptr) terms = *ctx->fit_terms;
        profiled_scale = ctx->profiled_scale;
        inverse_scale = ctx->inverse_scale;
        phi = ctx->phi_value;
        objective = os->objective;
        final_objective = os->final_objective;
        hessian = os->hessian;
        gradient = os->gradient;
        evaluations = os->evaluations;
        request_level = ctx->request_level;
        scoring = ctx->scoring;
        suspend_iteration_callback = ctx->suspend_iteration_callback;
    }
    void restore(PelFitContext* ctx) const {
        OptimState* os = ctx->optim;
        give(swept, ctx->xy_swept);
        give(fixed, ctx->fixed_solution);
        give(random, ctx->re_solution);
        give(params, os->params);
        give(lower, os->lower);
        give(upper, os->upper);
        give(covparms, ctx->covparms);
        if (ctx->deriv_mask != nullptr) std::copy(activity.begin(), activity.end(), ctx->deriv_mask);
        if (ctx->fit_terms != nullptr) *ctx->fit_terms = terms;
        ctx->profiled_scale = profiled_scale;
        ctx->inverse_scale = inverse_scale;
        ctx->phi_value = phi;
        os->objective = objective;
        os->final_objective = final_objective;
        os->hessian = hessian;
        os->gradient = gradient;
        os->evaluations = evaluations;
        ctx->request_level = request_level;
        ctx->scoring = scoring;
        ctx->suspend_iteration_callback = suspend_iteration_callback;
    }
};

}  // namespace ovr::peltrax
