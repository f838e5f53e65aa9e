// An uninitialised block from a host pool: for work arrays that the caller
// fills completely before it reads them.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"

// A block of the given size without zero fill (flags kPoolOrdinary), or null
// when the pool refuses.
void* pool_alloc_unzeroed(HostPool* pool, int64_t bytes);
