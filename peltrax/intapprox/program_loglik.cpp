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
    // A t response's user mean is taken by quadrature only: the Laplace
    // approximation at a rescaled mean does not yet reproduce the
    // reparameterised fit.
    if (ctx->dist == kDistT && ctx->method_code != kMethodQuad) return false;
    return ctx->link == kLinkUserMean && sp->mu_assigned && user_mean_distribution(ctx->dist);
}

bool user_mean_distribution(int32_t dist) {
    return dist == kDistBinary || dist == kDistBinomial || dist == kDistPoisson || dist == kDistNormal ||
           dist == kDistGamma || dist == kDistNegBin || dist == kDistBeta || dist == kDistInvGauss ||
           dist == kDistGeometric || dist == kDistExponential || dist == kDistLognormal || dist == kDistT;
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

// The statements' log likelihood of an observation outside the range.
constexpr double kLoglikFloor = -1e20;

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
    // A mean beyond the distribution's range leaves the statements' log
    // likelihood at the floor: it is continued as the PROC options ask.
    const LoglikBounds* b = ctx->loglik_bounds;
    if (v.logl <= (b != nullptr ? b->floor : kLoglikFloor)) {
        const double y = ctx->dist == kDistBinomial && v.trials > 0 ? v.y / v.trials : v.y;
        double l = 0;
        if (ia_continued_loglik(ctx, &v, ctx->dist, y, phi, &l, d)) {
            v.logl = l;
            ds[0] = ds[1] = ds[2] = 0;
        }
    }
    // A user's log likelihood is the whole term: no constant is added. The
    // log likelihood the statements make of a user's mean leaves out the
    // distribution's terms free of the mean: its constant is added.
    return v.logl + ia_loglik_constant(ctx->dist, v.y, v.trials, o.weight, o.freq);
}

double ia_loglik_constant(int32_t dist, double y, double trials, double weight, double freq) {
    switch (dist) {
        case kDistNormal:
        case kDistLognormal: return -0.5 * kLog2PiIa * freq;
        case kDistPoisson: return -std::lgamma(y + 1.0) * freq * weight;
        case kDistBinomial:
            return (std::lgamma(trials + 1.0) - std::lgamma(y + 1.0) - std::lgamma(trials - y + 1.0)) * freq * weight;
        case kDistInvGauss: return -0.5 * (3.0 * std::log(y) + kLog2PiIa) * freq;
        case kDistNegBin: return -std::lgamma(y + 1.0) * freq;
        case kDistGeometric: return (std::lgamma(y + weight) - std::lgamma(y + 1.0) - std::lgamma(weight)) * freq;
        default: return 0.0;
    }
}

bool ia_continued_loglik(PelFitContext* ctx, EngineObservation* v, int32_t dist, double y, double phi, double* value,
                         double* d) {
    if (ctx->loglik_continuation == nullptr) return false;
    // The continuation rewrites the derivatives of the observation it is
    // handed, and only on a continued branch: a first derivative left
    // missing says the value is the ordinary one or the floor.
    EngineObservation* const held = ctx->engine_obs;
    const int32_t level = ctx->request_level;
    const double held_phi = ctx->phi_value;
    const double d1 = v->d1, d2 = v->d2;
    v->d1 = v->d2 = ia_missing();
    ctx->engine_obs = v;
    ctx->request_level = 3;
    ctx->phi_value = phi;
    const double l = obs_log_likelihood(ctx, dist, v->f, v->w, y, v->mu, ctx->loglik_continuation->tolerance);
    ctx->engine_obs = held;
    ctx->request_level = level;
    ctx->phi_value = held_phi;
    const LoglikBounds* b = ctx->loglik_bounds;
    if (std::isnan(v->d1) || !std::isfinite(l) || l <= (b != nullptr ? b->floor : kLoglikFloor)) {
        v->d1 = d1;
        v->d2 = d2;
        return false;
    }
    *value = l;
    d[0] = v->d1;
    d[1] = d[2] = 0;
    return true;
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
