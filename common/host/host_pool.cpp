/*
 * Passes memory requests to a pool's own entries, frees list nodes with their arrays, and turns
 * host status words into either a return or the end of the step.
 */
#include "common/host/host_pool.h"

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

void* pool_allocate(HostPool* pool, int64_t bytes, uint32_t flags) {
    return pool->allocate(pool, bytes, flags);
}

void* pool_alloc_zeroed(HostPool* pool, int64_t bytes) {
    return pool_allocate(pool, bytes, kPoolZeroed);
}

int32_t pool_release(HostPool* pool, void* block) {
    pool->release(pool, block, kPoolSizeUnknown, kPoolReleaseMode);
    return 0;
}

void free_list_node(OwnedListNode** head, OwnedListNode* node) {
    // Walking the links themselves lets the head be removed like any other node. A node not found
    // on the list is still released below.
    for (OwnedListNode** link = head; *link != nullptr; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            break;
        }
    }
    HostPool* pool = procedure_pool();
    for (int i = 0; i < kListNodeArrays; ++i) {
        if (node->count[i] > 0) pool_release(pool, node->array[i]);
    }
    // The node goes last because its counts and array pointers are read above.
    pool_release(pool, node);
}

uint32_t check_host_status(HostStatus status) {
    hostReportReturnCode(0, status);
    if (host_status_class(status) == kHostStatusToleratedClass &&
        host_status_code(status) == kHostStatusToleratedCode) {
        return kHostStatusToleratedClass;
    }
    hostExitStep(kStepHostRequestFailed, 0);
    return 0;  // not reached: hostExitStep does not return
}
