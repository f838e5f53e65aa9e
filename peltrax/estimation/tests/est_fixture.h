// Fit contexts for the estimation tests, made inside a step of the live host
// (the records come from the procedure pool as the procedure's do), and a dense
// likelihood of small models without random effects that answers the engine's
// entry for them.
#pragma once

#include <cstdint>
#include <vector>

#include "peltrax/records/fit_context.h"
#include "peltrax/records/est_records.h"

namespace esttest {

using ovr::peltrax::PelFitContext;

// A fit context with its records: `fixed` fixed-effects columns (all kept),
// `covparms` covariance parameters, one distribution accumulator.
PelFitContext* make_context(int32_t method_code, int32_t fixed, int32_t covparms);

// y ~ x with an intercept, Poisson (log link) or binary (logit link).
struct GlmData {
    std::vector<double> x, y;
    int32_t dist = 2;
};
// Binds the engine's likelihood entry to the dense likelihood of `data`.
void install_glm_engine(const GlmData* data);
// Puts every engine and neighbour entry back to its default.
void restore_tables();

}  // namespace esttest
