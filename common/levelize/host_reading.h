// The default observation callbacks of a levelization context: reading the
// input data set through the host's data-set service and delivering values by
// the letter protocol from two declared record layouts.
#pragma once

#include <cstdint>

#include "common/levelize/level_context.h"

namespace ovr::levelize {

// Next observation: 1 while one is current, 0 at the end or without a data set.
int32_t read_next_observation(LevelContext* ctx);
// Next observation through the long request form (alternate reading).
int32_t read_next_observation_by_request(LevelContext* ctx);
// Back to the first observation of the BY group.
int32_t context_rewind(LevelContext* ctx);
int32_t context_rewind_request(LevelContext* ctx);
// Declares the formatted record (when asked and not open) and the plain record.
void open_observation_records(LevelContext* ctx, bool formatted);
// The letter protocol over the records: "z c u b y w f", one pointer per letter.
int32_t fetch_observation_values(LevelContext* ctx, const char* letters, ...);
// Installs the defaults above into the empty callback slots.
void install_default_callbacks(LevelContext* ctx);

}  // namespace ovr::levelize
