// The pools of one BY group: the host memory pool `group_memory_pool` and the
// kernel pool objects `group_pool` and `fit_pool`, renewed at the start of
// every group and released by the termination callback.
#pragma once

#include <cstdint>

#include "korvel/records/kor_fit_context.h"

// Releases the previous group's pools and creates new ones (1016 on failure).
void kor_renew_group_pools(KorFitContext* ctx);
// Releases whatever pools the context still holds.
void kor_release_group_pools(KorFitContext* ctx);
// A zero-filled block of count x size bytes from a pool object; the size is
// checked (337/351, 337/349) and a null block ends the step with 1016.
void* kor_group_alloc(KorPoolObject* pool, double count, double size);
