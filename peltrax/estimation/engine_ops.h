// The linearised engine as the estimation control calls it: one table of entry
// points, bound to the engine's routines; tests install a dense engine of their
// own in its entries.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

struct MatrixSummary;

struct PelEngineOps {
    // Objective of the linear model fitted to the pseudo-data (0, 2, 6, 12, 33, 40, ...).
    int32_t (*lmm_objective)(PelFitContext* ctx);
    // Hessian and gradient at the parameters of the last objective.
    int32_t (*lmm_hessian)(PelFitContext* ctx);
    // Gradient of the linearised objective (c values into OptimState gradient).
    int32_t (*lmm_gradient)(PelFitContext* ctx);
    // Likelihood without G-side random effects: 0, or 12/13/14 by request level.
    int32_t (*fixed_only_derivs)(PelFitContext* ctx);
    int32_t (*fixed_only_derivs_multinomial)(PelFitContext* ctx);
    // Pairwise composite likelihood.
    int32_t (*composite_pair_pass)(PelFitContext* ctx);
    // Summary of a packed matrix: 0, or the eigenvalue routine's code.
    int32_t (*packed_trace_summary)(const double* a, double* work, MatrixSummary* summary,
                                    int32_t n, double tolerance);
    // Variance of x'b + z'u for subject a, times s.
    double (*prediction_quadratic_form)(PelFitContext* ctx, const double* x, const double* z,
                                        const double* c, int32_t subject, double* work,
                                        double s);
    // Releases the chunk buffers of the threaded observation passes.
    void (*reset_obs_buffers)(PelFitContext* ctx);
    // Quasi-likelihood without random effects (statements give _VARIANCE_
    // but no _LOGL_): 0, or 12/13/14 by request level.
    int32_t (*quasi_likelihood_pass)(PelFitContext* ctx);
};

struct EngineCallees;

// The table the estimation calls through, and the engine's own entries (for
// tests that put them back).
PelEngineOps& pel_engine_ops();
PelEngineOps default_engine_ops();

// The engine's callee table with the estimation's scaling and fit criteria;
// bind_engine_callees gives it to a fit context that names no table.
const EngineCallees* estimation_engine_callees();
void bind_engine_callees(PelFitContext* ctx);

}  // namespace ovr::peltrax
