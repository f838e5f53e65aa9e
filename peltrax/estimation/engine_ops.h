// The linearised engine as the estimation control calls it: one table of entry
// points. Until the engine is bound every entry is a stand-in that reports an
// internal error; tests install a dense engine of their own.
#pragma once

#include <cstdint>

#include "peltrax/driver/fit_context.h"

namespace ovr::peltrax {

struct MatrixSummary;

// Status of an entry that is not bound to an engine.
inline constexpr int32_t kEngineNotBound = 1016;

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
};

// The table the estimation calls through, and the stand-ins.
PelEngineOps& pel_engine_ops();
PelEngineOps standin_engine_ops();

}  // namespace ovr::peltrax
