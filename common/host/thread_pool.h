// A pool of host threads that all run one worker routine on queued items, over the
// host's thread-pool extension.
#pragma once

#include <cstdint>

#include "common/host/abi/thread_objects.h"

struct ThreadPoolHandle {
    void* extension;  // filled by zpudi even when the load failed
    void* pool;
};

// Flag bit of zpudi: a failure is logged and ends the step with 1012.
inline constexpr int32_t kPoolFailEndsStep = 0x2;
inline constexpr int32_t kPoolNoExtension = 1;
inline constexpr int32_t kPoolNotCreated = 2;

int32_t zpudi(ThreadPoolHandle* handle, int64_t threads, int32_t flags, PoolWorkerFn worker);
// Queues one item; a refusal is logged and ends the step with 1012.
void zpudlenq(ThreadPoolHandle* handle, void* item);
// Waits until every queued item is done; returns the pool's completion result.
int64_t zpudlwt(ThreadPoolHandle* handle);
// Terminates and releases the pool, then the extension, each only when present.
void zpudlterm(ThreadPoolHandle* handle);
