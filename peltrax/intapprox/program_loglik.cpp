// The log likelihood of one observation at a point of the random effects
// when the user's programming statements give it (_LOGL_): the statements run
// with _LINP_, _XBETA_ and _ZGAMMA_ set, and their derivative programs give
// the derivatives with respect to the linear predictor up to the third, which
// the mode search, the quadrature and the analytic gradient need.
#include <cmath>
#include <limits>

#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/observation_loader.h"
#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {

bool ia_user_mean(const PelFitContext* ctx) { return user_mean_served(ctx); }

bool user_mean_served(const PelFitContext* ctx) {
    // A variance of the user's own has no scale parameter in the vector of
    // these fits: it is not taken.
    const SpecialVarFlags* sp = ctx->specials;
    if (sp == nullptr || sp->logl_assigned || sp->variance_assigned) return false;
    return ctx->link == kLinkUserMean && sp->mu_assigned && user_mean_distribution(ctx->dist);
}

bool user_mean_distribution(int32_t dist) {
    return dist == kDistBinary || dist == kDistBinomial || dist == kDistPoisson || dist == kDistNormal ||
           dist == kDistGamma || dist == kDistNegBin || dist == kDistBeta || dist == kDistInvGauss ||
           dist == kDistGeometric || dist == kDistExponential;
}

bool user_variance_served(const PelFitContext* ctx) {
    // The normal log likelihood at the statements' variance; the scale is
    // the last parameter of the vector when the variance reads _PHI_.
    const SpecialVarFlags* sp = ctx->specials;
    return sp != nullptr && sp->variance_assigned && !sp->logl_assigned &&
           ctx->dist == kDistNormal && ctx->link != kLinkByObs &&
           (ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad);
}

bool censored_exponential_served(const PelFitContext* ctx) {
    return ctx->dist == kDistExponential && ctx->link == kLinkLog && ctx->sym_censor != nullptr &&
           ctx->sym_logl != nullptr && ctx->logl_code_wanted;
}

bool censored_by_observation(const PelFitContext* ctx) {
    return ctx->dist == kDistByObs && ctx->sym_censor != nullptr && ctx->sym_logl != nullptr &&
           ctx->logl_code_wanted;
}

bool ia_user_loglik(const PelFitContext* ctx) {
    return (ctx->dist == kDistUserLogL || ia_user_mean(ctx) || user_variance_served(ctx) ||
            censored_exponential_served(ctx)) &&
           ctx->program != nullptr &&
           ctx->sym_logl != nullptr;
}

namespace {

// The observation as the statements read it, its data values put in place:
// the response as the data hold it (the events of events/trials, not their
// proportion).
EngineObservation statement_observation(PelFitContext* ctx, const IaObservation& o) {
    EngineObservation v{};
    v.dist_code = ctx->dist;
    v.trials = o.trials;
    v.y = ctx->data != nullptr && ctx->data->at_trials >= 0 ? o.y * o.trials : o.y;
    v.w = o.weight;
    v.f = o.freq;
    put_program_values(ctx, o.number);
    return v;
}

}  // namespace

double program_obs_loglik(PelFitContext* ctx, const IaObservation& o, double eta_f, double eta_r, double phi,
                          double* d, double* ds) {
    d[0] = d[1] = d[2] = 0;
    ds[0] = ds[1] = ds[2] = 0;
    EngineObservation v = statement_observation(ctx, o);
    ctx->cell_xbeta = eta_f - o.offset;
    ctx->cell_zgamma = eta_r;
    const double eta = eta_f + eta_r;
    // The statements run at the scale of the approximation's vector.
    ctx->phi_value = phi;
    ctx->phi_given = 1;
    const bool ran = program_observation_terms(ctx, eta, &v);
    ctx->phi_given = 0;
    if (!ran) return std::numeric_limits<double>::quiet_NaN();
    // The first derivatives are by _LINP_ and _PHI_, the second ones row by
    // row of that pair, the third ones of each second one by the pair.
    d[0] = v.d1;
    d[1] = v.d2;
    d[2] = derivative_entry(ctx->d_logl[2], 0);
    ds[0] = v.d1s;
    ds[1] = v.d2s;
    ds[2] = derivative_entry(ctx->d_logl[2], 1);
    // A user's log likelihood is the whole term: no constant is added. The
    // log likelihood the statements make of a user's mean leaves out the
    // distribution's terms free of the mean: its constant is added.
    if (ctx->dist == kDistPoisson) return v.logl - std::lgamma(v.y + 1.0) * o.freq * o.weight;
    if (ctx->dist == kDistNegBin) return v.logl - std::lgamma(v.y + 1.0) * o.freq;
    if (ctx->dist == kDistNormal) return v.logl - 0.5 * kLog2PiIa * o.freq;
    if (ctx->dist == kDistInvGauss) return v.logl - 0.5 * (3.0 * std::log(v.y) + kLog2PiIa) * o.freq;
    if (ctx->dist == kDistGeometric)
        return v.logl + (std::lgamma(v.y + o.weight) - std::lgamma(v.y + 1.0) - std::lgamma(o.weight)) * o.freq;
    if (ctx->dist == kDistBinomial)
        return v.logl + (std::lgamma(v.trials + 1.0) - std::lgamma(v.y + 1.0) - std::lgamma(v.trials - v.y + 1.0)) *
                            o.freq * o.weight;
    return v.logl;
}

double program_obs_mean(PelFitContext* ctx, const IaObservation& o, double eta, double* variance) {
    EngineObservation v = statement_observation(ctx, o);
    ctx->cell_xbeta = eta;
    ctx->cell_zgamma = 0;
    ctx->phi_value = 1.0;
    ctx->phi_given = 1;
    program_observation_terms(ctx, eta, &v);
    ctx->phi_given = 0;
    if (variance != nullptr) *variance = v.variance;
    return v.mu;
}

}  // namespace ovr::peltrax
