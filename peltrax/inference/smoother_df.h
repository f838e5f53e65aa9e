// The residual degrees of freedom of a fit with a radial smoother or a
// P-spline among its random effects: the observations less the trace of the
// hat matrix of the mixed model, the containment df of the effects the
// smoother contains.
#pragma once

namespace ovr::peltrax {

struct PelFitContext;

// N - tr(H), H = [X Z] C [X Z]' R^-1 with C the generalized inverse of the
// mixed-model equations at the final estimates (R diagonal, the rows'
// pseudo-data variances). False when the joint equations are too large to
// form, G cannot be inverted or a subject cannot be loaded.
bool smoother_residual_df(PelFitContext* ctx, double* out);

}  // namespace ovr::peltrax
