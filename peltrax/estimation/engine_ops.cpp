#include "peltrax/estimation/engine_ops.h"

#include <cmath>

namespace ovr::peltrax {
namespace {

int32_t unbound(PelFitContext*) { return kEngineNotBound; }
int32_t unbound_summary(const double*, double*, MatrixSummary*, int32_t, double) {
    return kEngineNotBound;
}
double unbound_quadform(PelFitContext*, const double*, const double*, const double*, int32_t,
                        double*, double) {
    return std::nan("");
}
void no_buffers(PelFitContext*) {}

}  // namespace

PelEngineOps standin_engine_ops() {
    PelEngineOps ops{};
    ops.lmm_objective = &unbound;
    ops.lmm_hessian = &unbound;
    ops.lmm_gradient = &unbound;
    ops.fixed_only_derivs = &unbound;
    ops.fixed_only_derivs_multinomial = &unbound;
    ops.composite_pair_pass = &unbound;
    ops.packed_trace_summary = &unbound_summary;
    ops.prediction_quadratic_form = &unbound_quadform;
    ops.reset_obs_buffers = &no_buffers;
    return ops;
}

PelEngineOps& pel_engine_ops() {
    static PelEngineOps table = standin_engine_ops();
    return table;
}

}  // namespace ovr::peltrax
