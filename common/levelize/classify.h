// Classifying the current observation: level indices, standardized continuous
// values, LAG values, products and level-combination rows of the effects.
#pragma once

#include <cstdint>

#include "common/levelize/level_context.h"

namespace ovr::levelize {

// Flag bits of classify_observation.
inline constexpr int32_t kObsBadWeight = 0x01;
inline constexpr int32_t kObsEffectMissing = 0x02;
inline constexpr int32_t kObsResponseMissing = 0x04;
inline constexpr int32_t kObsClassMissing = 0x08;
inline constexpr int32_t kObsContinuousMissing = 0x10;
inline constexpr int32_t kObsNotPlaced = 0x20;
inline constexpr int32_t kObsAllMembersMissing = 0x40;
inline constexpr int32_t kObsUnusable =
    kObsBadWeight | kObsEffectMissing | kObsResponseMissing | kObsNotPlaced;

// 1 when the effect can be formed for the current observation; else sets 0x22.
int32_t check_effect_missing(int32_t* flags, LevelContext* ctx, ModelDesc* model, int32_t effect);

int32_t classify_observation(LevelContext* ctx, double* responses, double* weight,
                             double* frequency);
int32_t classify_with_responses(LevelContext* ctx, double* responses);
int32_t classify_with_weight(LevelContext* ctx, double* weight);

// Builds the model's usage mask ('1' for everything the effects use), inactive.
void build_usage_mask(LevelContext* ctx, ModelDesc* model);

using effects::find_lag_subject;

// Row of a key (crossed then nesting indices) in an effect's data table, or the
// row count when absent.
int32_t find_combination_row(const EffectEntry& effect, const int32_t* classIndex);

}  // namespace ovr::levelize
