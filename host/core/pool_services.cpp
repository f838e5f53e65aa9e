/*
 * Exposes the pools as plain functions that callers reach through entry words or the service list.
 * An incoming pool pointer is first looked up among the live pools; an unknown one becomes null,
 * which the calls answer with a null block or kPoolRefused. poolCreate copies the entry words into
 * each pool, so they have to be installed before a pool is made: this happens at static
 * initialisation and again in the service calls that create pools.
 */
#include "host/core/pool_services.h"

#include "host/core/interrupts.h"
#include "host/core/pool.h"
#include "host/core/services.h"

namespace host {
namespace {

inline constexpr int32_t kPoolRefused = -1;

// The lookup's lock is released before the pool is used, so a caller must not let another thread
// destroy the pool during its call.
Pool* asPool(const void* p) {
    return isLivePool(p) ? static_cast<Pool*>(const_cast<void*>(p)) : nullptr;
}

void* hostPoolAllocate(HostPool* pool, int64_t bytes, uint32_t flags) {
    pollInterrupt();
    return poolAllocate(asPool(pool), bytes, (flags & kPoolFlagZero) != 0);
}
int32_t hostPoolRelease(HostPool* pool, void* block, int64_t, int32_t) {
    Pool* p = asPool(pool);
    return p && poolFree(p, block) ? 0 : kPoolRefused;
}
int32_t namedPoolRelease(void* pool) { return poolDestroy(asPool(pool)) ? 0 : kPoolRefused; }
void* namedPoolAllocate(void* pool, int64_t bytes, uint32_t flags) {
    pollInterrupt();
    return poolAllocate(asPool(pool), bytes, (flags & kNamedPoolZeroed) != 0);
}
int32_t namedPoolFree(void* pool, void* block) {
    Pool* p = asPool(pool);
    return p && poolFree(p, block) ? 0 : kPoolRefused;
}

void* namedPoolCreate(HostKernel*, int32_t* status, int64_t, const char* name) {
    // A string_view cannot be built from a null pointer, hence the substitute name.
    Pool* p = poolCreate(nullptr, name ? name : "named pool");
    if (status) *status = 0;
    return p;
}

}  // namespace

void installPoolEntries() {
    // The position in this row is the slot number callers use. The casts make the compiler check
    // each signature before the type is lost, and the assertion ties the last three positions to
    // their constants.
    void* const entries[kPoolEntryWords] = {
        reinterpret_cast<void*>(static_cast<HostPoolAllocateFn>(&hostPoolAllocate)),
        reinterpret_cast<void*>(static_cast<HostPoolReleaseFn>(&hostPoolRelease)),
        reinterpret_cast<void*>(static_cast<NamedPoolReleaseFn>(&namedPoolRelease)),
        reinterpret_cast<void*>(static_cast<NamedPoolAllocateFn>(&namedPoolAllocate)),
        reinterpret_cast<void*>(static_cast<NamedPoolFreeFn>(&namedPoolFree)),
    };
    static_assert(kNamedPoolRelease == 2 && kNamedPoolAllocate == 3 && kNamedPoolFree == 4);
    setPoolEntryTemplate(entries);
}

KernelNamedPoolCreateFn namedPoolCreateEntry() { return &namedPoolCreate; }

namespace {
// Every pool carries its entry words, even one made before the host object.
[[maybe_unused]] const bool g_entriesInstalled = (installPoolEntries(), true);
}  // namespace

}  // namespace host

namespace host_svc {

using host::asPool;
using host::kPoolRefused;

// A parent that is null or no longer live is not an error: the pool becomes a top-level one and
// the result is still 0.
int32_t hostPoolNew(HostPool** out, int64_t, int32_t, uint32_t, void* parent) {
    if (!out) return kPoolRefused;
    host::installPoolEntries();
    *out = reinterpret_cast<HostPool*>(host::poolCreate(asPool(parent), "pool"));
    return 0;
}

HostPool* hostPoolCreate(int64_t, int32_t, uint32_t) {
    host::installPoolEntries();
    return reinterpret_cast<HostPool*>(host::poolCreate(nullptr, "work pool"));
}

// The first size is ignored, since the block's header already records it. A null block makes this
// a plain zeroed allocation.
void* hostPoolRealloc(HostPool* pool, void* block, int64_t, int64_t bytes, uint32_t) {
    return host::poolRealloc(asPool(pool), block, bytes);
}

int32_t hostPoolDestroy(HostPool* pool) {
    return host::poolDestroy(asPool(pool)) ? 0 : kPoolRefused;
}

int32_t hostAllocFailureCount() { return static_cast<int32_t>(host::allocationFailureCount()); }

// Told about failures the module has seen; the host keeps its own count.
int32_t hostExt39Slot38(int64_t) { return 0; }

int32_t hostMemoryPhaseBegin(int32_t catalogue, int32_t number, const char* lessMemoryOption) {
    return host::beginMemoryPhase(catalogue, number, lessMemoryOption);
}

int32_t hostMemoryPhaseEnd(int32_t mark) {
    host::endMemoryPhase(mark);
    return 0;
}

}  // namespace host_svc
