// The state an evaluation of the objective reads while likelihood-ratio
// limits of the covariance parameters are searched (the fit context's
// `profile_bounds`, set only for the search).
#pragma once

#include <cstdint>

#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {

struct ProfileBoundsState {
    // The residual scale the objective is evaluated at.
    double scale = 0;
    // 1: the scale is still profiled out of the objective (re-estimated at
    // every evaluation); 0: it is held at `scale`, and the objective is
    // -2 log L at that scale with its profiled form's constant.
    uint8_t scale_profiled = 0;
};

// Whether an evaluation holds the profiled residual scale at a given value
// instead of profiling it out: the profiled scale and its inverse then stay
// as the search set them, and the objective is -2 log L at that scale.
inline bool profiled_scale_held(const PelFitContext* ctx) {
    return ctx->profile_bounds != nullptr && ctx->profile_bounds->scale_profiled == 0;
}

}  // namespace ovr::peltrax
