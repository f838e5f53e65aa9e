// Checked memory of the set-up and of the stages: sizes are formed in doubles
// and held against the limits before any block is asked for.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

// A block from the procedure pool (zero-filled) or the group's memory pool; a
// null block ends the step with 1016.
void* kor_alloc(HostPool* pool, double count, double element_size);
// Checks an element count formed in doubles against the limits (337/351,
// 337/349, status 1012) and returns it.
int32_t kor_checked_count(double count, double element_size);
