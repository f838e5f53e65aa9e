// Helpers shared by the variate routines.
#pragma once

#include <cstdint>

#include "peltrax/rng/rng_types.h"

namespace ovr::rng {

// Rejection and search loops give up (and the draw is missing) after this
// many rounds. A working generator never comes near it; a degenerate one
// (a constant output) would otherwise hang the caller.
inline constexpr int64_t kMaxRejections = 10000000;

// One standard uniform through the stream's copy of next_uniform.
inline double draw(RngStream* s) { return s->next_uniform(s->state); }

// The result of Cheng's BC draw for the pair whose larger member is a0.
inline double beta_bc_result(double a, double a0, double b0, double w) {
    constexpr double kLargest = 1.7976931348623157e308;
    if (a == a0) return w == kLargest ? 1.0 : w / (b0 + w);
    return w == kLargest ? 0.0 : b0 / (b0 + w);
}

}  // namespace ovr::rng
