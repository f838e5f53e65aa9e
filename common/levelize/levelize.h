// The levelization of one model: levels of the CLASS variables, ranges of the
// continuous variables, level combinations of the effects, constructed-variable
// preparations, the column layout and the names of the design columns.
#pragma once

#include <cstdint>

#include "common/levelize/level_context.h"

namespace ovr::levelize {

// Results of levelize.
inline constexpr int32_t kLevelizeOk = 0;
inline constexpr int32_t kLevelizeUnusable = 1;
inline constexpr int32_t kLevelizeBadReference = 2;
inline constexpr int32_t kLevelizeDataPassFailed = 6;

int32_t levelize(LevelContext* ctx);

}  // namespace ovr::levelize
