// Passes of the derivative drivers shared between the engine's files.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct PelFitContext;
struct DerivativeWork;

// The per-subject route: the same accumulators as the in-memory route, formed
// from q-order terms of each subject (Z'R^-1Z, Z'R^-1X, Z'R^-1r and G^-1)
// without forming V; only G-side parameters receive terms. 0, 13 or 14, or
// 32 when G cannot be used (the caller falls back to the in-memory route).
int32_t subject_route_pass(PelFitContext* ctx, DerivativeWork* w, bool refresh_terms);

// The objective of modes 1 and 3 from each subject's cross-products with its
// random effects absorbed; 32 when G cannot be inverted (retried in memory).
int32_t subject_route_objective(PelFitContext* ctx);
// The fixed-effects sweep and the solution store after an accumulation.
int32_t finish_objective(PelFitContext* ctx);

}  // namespace ovr::peltrax
