// The residual degrees of freedom of a fit with a radial smoother or a
// P-spline among its random effects: the observations less the trace of the
// hat matrix of the mixed model, the containment df of the effects the
// smoother contains.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct PelFitContext;

// N - tr(H), H = [X Z] C [X Z]' R^-1 with C the generalized inverse of the
// mixed-model equations at the final estimates, whatever the method: R
// diagonal, each row's variance at its conditional mean (with a scale
// estimated beside the other parameters, or added to the variance as the
// negative binomial's), G of any rank. False, with the reason in *reason
// when given, when the joint equations are too large to form (more than
// 4000 columns), R is not diagonal, or G or a subject's rows cannot be had.
bool smoother_residual_df(PelFitContext* ctx, double* out, const char** reason = nullptr);

// Note: a smoother's containment df are the rank of its columns (the
// reason the trace is not formed).
inline constexpr int32_t kMsgSmootherDfByRank = 1937;

}  // namespace ovr::peltrax
