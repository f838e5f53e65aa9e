// The map from fixed-length byte keys to 32-bit values that the level tables
// use; the model records keep one per CLASS variable.
#pragma once

#include "common/effects/model_desc.h"

namespace ovr::levelize {

using effects::FixedKeyMap;

}  // namespace ovr::levelize
