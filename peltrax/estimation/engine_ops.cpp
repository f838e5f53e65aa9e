/*
 * Fills two tables of function pointers that link the estimation and the engine in both
 * directions, each built on first use. The estimation calls the engine through a writable table,
 * so a replaced entry affects later calls made through it. The engine calls back through a const
 * table that a fit context holds by pointer.
 */
#include "peltrax/estimation/engine_ops.h"

#include "peltrax/data/fit_adapter.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/observation_loader.h"
#include "peltrax/estimation/estimation.h"

namespace ovr::peltrax {
namespace {

// The engine divides or multiplies the scale-type parameters and asks for the
// fit criteria through its callee table: both are the estimation's routines.
void engine_scale_covparms(PelFitContext* ctx, int32_t count, char direction, double scale,
                           int32_t flag) {
    // Any nonzero flag becomes 1; a bare cast to uint8_t would turn 256 into 0.
    scale_covparms(ctx, count, direction, scale, static_cast<uint8_t>(flag != 0));
}
int32_t engine_fit_criteria(PelFitContext* ctx, int32_t kind) {
    update_fit_criteria(ctx, kind);
    return 0;
}

}  // namespace

PelEngineOps default_engine_ops() {
    // Value-initialised, so an entry left unbound here is null, not indeterminate.
    PelEngineOps ops{};
    ops.lmm_objective = &lmm_objective;
    ops.lmm_hessian = &lmm_hessian;
    ops.lmm_gradient = &lmm_gradient;
    ops.fixed_only_derivs = &fixed_only_derivs;
    ops.fixed_only_derivs_multinomial = &fixed_only_derivs_multinomial;
    ops.composite_pair_pass = &composite_pair_pass;
    ops.packed_trace_summary = &packed_trace_summary;
    ops.prediction_quadratic_form = &prediction_quadratic_form;
    ops.reset_obs_buffers = &reset_obs_buffers;
    ops.quasi_likelihood_pass = &quasi_likelihood_pass;
    return ops;
}

PelEngineOps& pel_engine_ops() {
    static PelEngineOps table = default_engine_ops();
    return table;
}

const EngineCallees* estimation_engine_callees() {
    static const EngineCallees table = [] {
        // Works on a copy: the engine's default table stays unchanged, and entries not replaced
        // below keep its routines.
        EngineCallees t = *engine_default_callees();
        t.scale_covparms = &engine_scale_covparms;
        t.update_fit_criteria = &engine_fit_criteria;
        t.load_observation = &load_data_observation;
        t.variance_at_mean = &variance_at_mean;
        // Runs last, so an entry it sets overrides the assignments above.
        bind_covariance_callees(&t);
        return t;
    }();
    return &table;
}

void bind_engine_callees(PelFitContext* ctx) {
    // A table already named by the context is kept, so repeated calls change nothing.
    if (ctx->engine_callees == nullptr) ctx->engine_callees = estimation_engine_callees();
}

}  // namespace ovr::peltrax
