/*
 * Gives each BY group fresh memory: a renewal drops what the last group left, then makes one host
 * memory pool and two kernel pool objects, from which blocks are later drawn. The handles sit in
 * the fit context and are nulled as they are released, so a repeated release finds nothing to do.
 * A pool or block that cannot be had ends the step.
 */
#include "korvel/records/kor_group_pools.h"

#include <algorithm>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "korvel/records/kor_memory.h"

namespace {

constexpr int32_t kStatusNoMemory = 1016;
constexpr uint32_t kZeroFilled = 0x80000000u;

KorPoolObject* new_pool_object() {
    HostKernel* kernel = g_host.kernel;
    auto create = kernel ? slot_entry<KernelNamedPoolCreateFn>(kernel, kKernelNamedPoolCreate) : nullptr;
    int32_t one = 1;
    void* pool = create ? create(kernel, &one, 0, nullptr) : nullptr;
    if (!pool) hostExitStep(kStatusNoMemory, 0);
    return static_cast<KorPoolObject*>(pool);
}

void release_pool_object(KorPoolObject** pool) {
    if (*pool) slot_entry<NamedPoolReleaseFn>(*pool, kNamedPoolRelease)(*pool);
    *pool = nullptr;
}

}  // namespace

void kor_release_group_pools(KorFitContext* ctx) {
    release_pool_object(&ctx->group_pool);
    release_pool_object(&ctx->fit_pool);
    if (ctx->group_memory_pool) hostPoolDestroy(ctx->group_memory_pool);
    ctx->group_memory_pool = nullptr;
}

void kor_renew_group_pools(KorFitContext* ctx) {
    kor_release_group_pools(ctx);
    ctx->group_memory_pool = hostPoolCreate(0, 1024, 0);
    if (!ctx->group_memory_pool) hostExitStep(kStatusNoMemory, 0);
    ctx->group_pool = new_pool_object();
    ctx->fit_pool = new_pool_object();
}

void* kor_group_alloc(KorPoolObject* pool, double count, double size) {
    // A count of 0 becomes 1, so an empty request still gets a block. A NaN passes through
    // std::max unchanged and is stopped by the count check.
    const int32_t n = kor_checked_count(std::max(count, 1.0), size);
    void* block = pool ? slot_entry<NamedPoolAllocateFn>(pool, kNamedPoolAllocate)(
                             pool, int64_t(n) * int64_t(size), kZeroFilled)
                       : nullptr;
    if (!block) hostExitStep(kStatusNoMemory, 0);
    return block;
}
