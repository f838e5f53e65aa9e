/*
 * Passes block requests to the pool and turns a null pool or a failed allocation into a step end
 * through cov_stop, which prefers the context's stop hook to the host's exit.
 */
#include "peltrax/covariance/cov_memory.h"

#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"

namespace ovr::peltrax {

void cov_stop(PelCovContext* ctx, int32_t status) {
    if (ctx != nullptr && ctx->stop != nullptr) {
        ctx->stop(status);
        return;
    }
    hostExitStep(status, 0);
}

void* cov_alloc(PelCovContext* ctx, HostPool* pool, int64_t bytes, bool zeroed) {
    // An empty request still gets a real block, so null means failure alone.
    if (bytes <= 0) bytes = 8;
    void* block = pool != nullptr ? pool_allocate(pool, bytes, zeroed ? kPoolZeroed : kPoolOrdinary)
                                  : nullptr;
    if (block == nullptr) cov_stop(ctx, kStepNoMemory);
    return block;
}

void cov_free(HostPool* pool, void* block) {
    if (pool != nullptr && block != nullptr) pool_release(pool, block);
}

}  // namespace ovr::peltrax
