// The covariance of the estimates once the parameters are final.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/host/abi/optimizer_bridge.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/inference/empirical.h"
#include "peltrax/inference/inference.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kCat = 839;
// The method code of the pseudo-likelihood methods (RSPL, MSPL, RMPL, MMPL).
constexpr int32_t kPseudoLikelihoodCode = 1;

// Distributions whose variance carries the scale.
bool carries_scale(int32_t dist) {
    return dist == kDistNormal || dist == kDistGamma || dist == kDistInvGauss || dist > 9;
}

// Fixed-effects columns of the optimisation vector: the non-singular ones
// when they lead the vector, else every column.
int32_t optimised_fixed(const PelFitContext* ctx) {
    return ctx->fixed_leading ? ctx->optimized_fixed_count : ctx->fixed_column_count;
}

// The empirical covariance by observations over the fixed effects (order p,
// Sigma packed). false when it cannot be formed: the caller keeps Sigma.
bool empirical_by_observations(PelFitContext* ctx, const double* sigma, int32_t p, double* result) {
    const int32_t kind = ctx->empirical_covariance - 1;
    const EngineCallees* calls = engine_callees(ctx);
    EngineObservation* o = ctx->engine_obs;
    if (calls == nullptr || calls->load_observation == nullptr || o == nullptr || p <= 0) return false;
    const double phi = ctx->phi_value > 0.0 ? ctx->phi_value : 1.0;
    const double pearson = (ctx->pearson_scale != 0.0 && ctx->pearson_scale != 1.0) ? ctx->pearson_scale : 1.0;
    const char* mask = ctx->fixed_leading ? ctx->fixed_pivot_mask : nullptr;
    EmpiricalMeat e;
    empirical_begin(&e, kind, p, sigma, ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12,
                    ctx->empirical_bound);
    std::vector<double> x(static_cast<size_t>(p));
    double units = 0;
    for (int64_t k = 0; k < ctx->obs_count; ++k) {
        if (calls->load_observation(ctx, k) != 0) return false;
        const double* row = o->x;
        if (mask != nullptr) {
            for (int32_t j = 0, at = 0; j < ctx->fixed_column_count && at < p; ++j)
                if (mask[j] == '1') x[size_t(at++)] = row[j];
            row = x.data();
        }
        const int32_t dist = o->dist_code > 0 ? o->dist_code : ctx->dist;
        // A variance of 0 makes the factor infinite: such an observation adds
        // nothing (the accumulator skips it).
        double a = o->variance > 0.0 ? o->w / o->variance : std::nan("");
        if (carries_scale(dist)) a /= phi;
        a /= pearson;
        if (empirical_add_observation(&e, row, a, o->dmu, o->y - o->mu, o->f) != kEmpiricalOk) return false;
        units += 1;
    }
    if (kind == 5) {
        empirical_flush(&e);
        std::copy(e.meat.begin(), e.meat.end(), result);
        return adjust_empirical_cov(ctx, sigma, result, units, units, p, nullptr) == 0;
    }
    empirical_finish(&e, units, double(ctx->fixed_param_count > 0 ? ctx->fixed_param_count : p), result);
    return true;
}

// Fits without random effects.
int32_t likelihood_final_solution(PelFitContext* ctx) {
    OptimizerBridge* b = &ctx->optimizer;
    OptimState* os = ctx->optim;
    if (b->ops == nullptr || b->run_state == nullptr || os == nullptr) return 0;
    OptimizerRunState* rs = b->run_state;
    rs->hessian_mode = kNloHessianModeCallback;
    rs->hessian_method = kNloHessianCallback;
    rs->request_word = kNloRequestInverse;
    const int32_t saved_scoring = ctx->scoring;
    if (ctx->empirical_covariance || ctx->scoring_final_hessian) ctx->scoring = 1;
    const int32_t rc = b->ops->slot[kNloOpHessian](b, nullptr);
    ctx->scoring = saved_scoring;
    if (rc != 0 || rs->result == nullptr) return 1;

    const int32_t p = std::min(optimised_fixed(ctx), os->param_count);
    if (p <= 0) return 0;
    const int64_t pp = int64_t(p) * (p + 1) / 2;
    if (ctx->fixed_covariance == nullptr) ctx->fixed_covariance = proc_new<double>(ctx, pp);
    double* sigma = ctx->fixed_covariance;
    // The fixed effects lead the optimisation vector: their block is the
    // leading one of the packed inverse.
    std::copy(rs->result, rs->result + pp, sigma);
    if (ctx->pearson_scale != 0.0 && ctx->pearson_scale != 1.0)
        for (int64_t i = 0; i < pp; ++i) sigma[i] *= ctx->pearson_scale;
    ctx->stored_solution_tag = ctx->scaled_columns ? 1 : 0;
    if (ctx->empirical_covariance && ctx->dist != kDistMultinomial) {
        double* m = proc_new<double>(ctx, pp);
        if (empirical_by_observations(ctx, sigma, p, m)) {
            // The model-based matrix stays for COVB(DETAILS).
            ctx->model_covariance = proc_new<double>(ctx, pp);
            std::copy(sigma, sigma + pp, ctx->model_covariance);
            std::copy(m, m + pp, sigma);
        } else
            empirical_not_formed(ctx);
        pool_release(procedure_pool(), m);
    }
    return 0;
}

// A composite fit: the covariance of the fixed effects is the last
// re-solve's (the sandwich by subjects under EMPIRICAL); the parameters stay
// relative to a profiled scale, which the summary applies. Nothing else is
// formed: the composite objective has no asymptotic covariance of the
// covariance parameters.
int32_t composite_final_solution(PelFitContext* ctx) {
    if (ctx->empirical_covariance && pl_empirical_covariance(ctx) != 0) empirical_not_formed(ctx);
    return 0;
}

}  // namespace

void empirical_not_formed(PelFitContext* ctx) {
    if (!ctx->empirical_covariance) return;
    // The tables must not read as the sandwich when they hold the
    // model-based covariance.
    hostIssueMessage(kCat, kMsgEmpiricalDropped);
    ctx->empirical_covariance = 0;
}

int32_t final_solution(PelFitContext* ctx) {
    // LAPLACE and QUAD take their covariance from the final Hessian of the
    // integral approximation; the pseudo-likelihood methods from the
    // linear-model Hessian.
    // After pseudo-likelihood the sandwich is formed by subjects.
    if (ctx->method_code == kPseudoLikelihoodCode) {
        if (ctx->empirical_covariance && pl_empirical_covariance(ctx) != 0) empirical_not_formed(ctx);
        return pl_covparm_covariance(ctx);
    }
    if (ctx->method_code == kMethodComposite) return composite_final_solution(ctx);
    if (ctx->method_code != kMethodNone) return 0;
    return likelihood_final_solution(ctx);
}

}  // namespace ovr::peltrax
