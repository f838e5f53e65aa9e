// What the estimation control calls once the parameters of a fit are final:
// the final solution with the covariance of the estimates, and the post-fit
// statistics (information, rank, residual degrees of freedom).
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct PelFitContext;

// The covariance of the estimates at the final parameters: the optimiser's
// inverse Hessian over the fixed effects (times the Pearson scale factor when
// one is in force), replaced by the empirical covariance when EMPIRICAL is in
// force (the fit context's empirical_covariance holds the kind plus one).
// 0, or 1 when the optimiser's Hessian request fails.
int32_t final_solution(PelFitContext* ctx);

// The information matrix of the fixed effects, its rank and the residual
// degrees of freedom N - rank. 0, or 1 when an observation cannot be loaded.
int32_t post_fit_statistics(PelFitContext* ctx);

// Message of catalogue 839: the empirical covariance could not be formed.
inline constexpr int32_t kMsgEmpiricalDropped = 875;

}  // namespace ovr::peltrax
