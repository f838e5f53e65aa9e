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

}  // namespace ovr::peltrax
