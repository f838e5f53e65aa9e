// The observation loader of the fit without G-side random effects: one used
// observation of the data work file with its design row, and the mean, log
// likelihood and derivatives with respect to the linear predictor at the
// current fixed effects.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

struct EngineObservation;

// Entry i of a derivative program as its last run left it; 0 for an entry
// that does not exist (the derivative is identically 0).
double derivative_entry(const ::DerivativeProgram* d, int32_t i);

// The mean, its slope, _LOGL_ and its first two derivatives in eta of one
// observation with a built-in distribution and link (y a proportion for the
// binomial, `trials` its denominator). false when the mean or the variance
// cannot be formed at eta or the pair is not built in.
bool glm_observation_terms(PelFitContext* ctx, int32_t dist, int32_t link, double eta,
                           EngineObservation* o);

// The same terms from the compiled statements (the built-in link, variance
// and log likelihood texts, or the user's _MU_, _VARIANCE_ and _LOGL_) run
// with _LINP_ = eta and the observation's values in their cells. false when
// the statements cannot run or give no finite mean, log likelihood or
// derivatives.
bool program_observation_terms(PelFitContext* ctx, double eta, EngineObservation* o);

// Whether the statements give the variance but no log likelihood (the
// model's likelihood is a quasi-likelihood).
bool quasi_statements(const PelFitContext* ctx);

// Loads used observation k (data order) into ctx->engine_obs at the fixed
// effects of the optimisation vector. 0, or 2.
int32_t load_data_observation(PelFitContext* ctx, int64_t k);

// The statements' _VARIANCE_ of the loaded observation at the mean t: the
// statements run at the linear predictor of that mean. 0, or 2 when the
// mean has no linear predictor or the statements give no finite variance.
int32_t variance_at_mean(PelFitContext* ctx, double t, double* v);

}  // namespace ovr::peltrax
