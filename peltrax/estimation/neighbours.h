// Entry points of the fit that live in neighbouring subsystems (inference,
// iteration history, solutions of the swept equations, the integral
// approximation) or that the procedure binds per fit (starting values). The
// default table holds the routines of the estimation control and of the
// subsystems below it; the entries of the inference and of the integral
// approximation are empty there, and the driver fills them whenever it makes
// a fit context. The procedure rebinds
// the entries its fits answer differently, and tests install recording fakes.
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

struct PelEstNeighbours {
    // Inference: final solution and its covariance, post-fit statistics
    // (the driver binds the inference routines), and the tables after the fit.
    int32_t (*final_solution)(PelFitContext* ctx);
    int32_t (*post_fit_statistics)(PelFitContext* ctx);
    int32_t (*postfit_inference)(PelFitContext* ctx);
    // One row of the iteration history, and the end of a pass: its open
    // history table is closed and published, so the next pass gets its own.
    void (*iteration_history_table)(PelFitContext* ctx);
    void (*end_iteration_history)(PelFitContext* ctx);
    // Starting values read from the data: the fixed-effects starts (0
    // success) and the starting solution of a fit with random effects (0 or
    // 23).
    int32_t (*fixed_effects_start_values)(PelFitContext* ctx);
    int32_t (*start_fixed_effects)(PelFitContext* ctx);
    // Solutions of the joint equations: by subject, or swept as one matrix.
    int32_t (*predict_re_solutions)(PelFitContext* ctx, double* solution_row, int32_t final_pass);
    int32_t (*lmm_objective_swept)(PelFitContext* ctx);
    // The integral approximation of METHOD=LAPLACE and METHOD=QUAD: one
    // evaluation, and the whole optimisation (the driver binds those of
    // peltrax/intapprox).
    int32_t (*intapprox_eval)(PelFitContext* ctx);
    int32_t (*intapprox_optimize)(PelFitContext* ctx);
    // One row of the ParmSearch table: the point's n values and its objective
    // (missing when it could not be evaluated); the end of the search closes
    // the table.
    void (*parm_search_row)(PelFitContext* ctx, const double* point, int32_t n, double objective);
    void (*parm_search_end)(PelFitContext* ctx);
    // The random-effects modes the integral approximation's next evaluation
    // starts from, with their count (nullptr when it has none yet).
    double* (*integral_modes)(PelFitContext* ctx, int64_t* length);
};

PelEstNeighbours& pel_est_neighbours();
PelEstNeighbours default_est_neighbours();

}  // namespace ovr::peltrax
