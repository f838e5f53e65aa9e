// The serial level-combination pass over an input with column access: the level
// index of each raw CLASS value is looked up in a per-variable cache (a raw value
// is formatted and looked up by its text only the first time), and whole blocks
// of observations are read at once instead of one observation per callback.
#pragma once

#include <cstdint>
#include <vector>

#include "common/levelize/level_context.h"

namespace ovr::levelize {

// Fills keys[k] with the distinct keys of combination effect k, as the serial
// pass through the observation callbacks does; false when the input or the model
// needs that pass (nothing has been read then).
bool combination_pass_from_columns(LevelContext* ctx, std::vector<FixedKeyMap>* keys,
                                   const std::vector<int32_t>& comboEffects, double* responses,
                                   double* weight, double* frequency);

}  // namespace ovr::levelize
