// Between-within denominator degrees of freedom of the fixed effects of a
// fit: which effects vary within the subjects, read from each subject's
// design rows, and the split of the residual df into a between-subject and a
// within-subject part.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

struct PelFitContext;

// Per fixed effect (MODEL effects in order) its between-within df, from the
// effects' ranks in the pivots of the design's cross-products and the
// residual df. A group without subjects gives every
// effect the residual df. False when a subject's rows cannot be loaded.
bool betwithin_effect_df(PelFitContext* ctx, double residual_df, double* effect_df);

}  // namespace ovr::peltrax
