/*
 * Requests pool blocks under the ordinary flag, so their contents start undefined.
 */
#include "common/host/pool_alloc_unzeroed.h"

#include "common/host/host_pool.h"

void* pool_alloc_unzeroed(HostPool* pool, int64_t bytes) {
    return pool_allocate(pool, bytes, kPoolOrdinary);
}
