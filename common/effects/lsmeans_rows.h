// Coefficient rows of least-squares means: one row per level of the target
// effect, averaging every other effect over the levels compatible with it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/effects/coef_rows.h"
#include "common/effects/effect_messages.h"

namespace ovr::effects {

// 1 when column l of effect J agrees with column i of the target T on the
// CLASS variables they share.
int levels_compatible(const ModelDesc& md, const EffectEntry& T, int32_t i, const EffectEntry& J,
                      int32_t l);

// End (exclusive) of the group of columns of effect e that begins at start.
int32_t group_end(const ModelDesc& md, const EffectEntry& e, int32_t start);

// The rows of target t with equal weights, or weights S (one per design
// column) when given; values holds one factor per effect. Effects with
// constructed variables other than the target's kinds give message 839/792
// for the target and no rows.
std::optional<CoefRows> lsmeans_coef_rows(const ModelDesc& md, int32_t t,
                                          const std::vector<double>& values,
                                          const std::vector<double>* S,
                                          const MessageSink& messages);

// 1 when effect i cannot be an LS-means target.
int is_non_classification_effect(const ModelDesc& md, int32_t i);

}  // namespace ovr::effects
