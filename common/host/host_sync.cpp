/*
 * Wraps atomic word operations, a list guarded by a tag bit, and calls through kernel and task
 * slots. A pop sets bit 0 of the list head while it reads the first node's link; pushes and other
 * pops compare against an untagged head, so they retry until the bit is cleared. The wait and the
 * queries keep no state here and take the kernel from g_host on each call.
 */
#include "common/host/host_sync.h"

#include "common/host/host_context.h"

int64_t atomic_add(int64_t* word, int64_t n) {
    return __atomic_add_fetch(word, n, __ATOMIC_SEQ_CST);
}

void atomic_and(int64_t* word, int64_t mask) { __atomic_and_fetch(word, mask, __ATOMIC_SEQ_CST); }

void atomic_or(int64_t* word, int64_t mask) { __atomic_or_fetch(word, mask, __ATOMIC_SEQ_CST); }

int32_t compare_and_swap(int64_t* word, int64_t expected, int64_t desired) {
    // expected is a local copy, so the value the builtin writes back on failure does not reach the
    // caller.
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

namespace {

constexpr uint64_t kPopBit = 1;

inline uint64_t* link_of(void* node, int64_t link_offset) {
    return reinterpret_cast<uint64_t*>(static_cast<char*>(node) + link_offset);
}

}  // namespace

void* lockfree_push(uint64_t* head, void* node, int64_t link_offset) {
    const auto value = reinterpret_cast<uint64_t>(node);
    for (;;) {
        uint64_t first = __atomic_load_n(head, __ATOMIC_SEQ_CST) & ~kPopBit;
        // Linked before the exchange publishes the node, so no pop can find it with an old link.
        // In an empty list the link becomes 0.
        __atomic_store_n(link_of(node, link_offset), first, __ATOMIC_SEQ_CST);
        // Succeeds only while no pop holds bit 0.
        if (__atomic_compare_exchange_n(head, &first, value, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            return reinterpret_cast<void*>(first);
        }
    }
}

void* lockfree_pop(uint64_t* head, int64_t link_offset) {
    for (;;) {
        uint64_t first = __atomic_load_n(head, __ATOMIC_SEQ_CST) & ~kPopBit;
        if (first == 0) return nullptr;
        // With nodes at 0x1000 and 0x2000 the head goes from 0x1000 to 0x1001 and then to 0x2000.
        // The tag keeps the node first until its link has been read.
        if (__atomic_compare_exchange_n(head, &first, first | kPopBit, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            void* node = reinterpret_cast<void*>(first);
            const uint64_t next = __atomic_load_n(link_of(node, link_offset), __ATOMIC_SEQ_CST);
            // A plain store is enough, since the exchanges of other threads fail while the tag is
            // set.
            __atomic_store_n(head, next, __ATOMIC_SEQ_CST);  // also clears bit 0
            return node;
        }
    }
}

int32_t wait_for_objects(void* task, int32_t count, void* const* objects, int32_t* index,
                         int32_t wait_all, int64_t timeout) {
    HostKernel* kernel = g_host.kernel;
    if (task == nullptr || task == kernel) {
        auto current = reinterpret_cast<KernelCurrentTaskFn>(kernel->slot[kKernelCurrentTask]);
        task = current(kernel, count, objects, index);
        if (task == nullptr) task = kernel->slot[kKernelMainTask];
        if (task == nullptr) return kStatusNoTask;
    }
    // Only the low byte of wait_all counts: 256 is passed on as 0.
    auto wait = slot_entry<TaskWaitFn>(task, kTaskWait);
    return wait(task, count, objects, index, wait_all & 0xFF, timeout);
}

int32_t kernel_query8(void* record) {
    auto query = reinterpret_cast<KernelSystemQueryFn>(g_host.kernel->slot[kKernelSystemQuery]);
    return query(kQuerySystemRecord, record, kQueryFlags);
}

uint32_t kernel_query33() {
    uint32_t word = 0;
    auto query = reinterpret_cast<KernelSystemQueryFn>(g_host.kernel->slot[kKernelSystemQuery]);
    query(kQueryTrappedError, &word, kQueryFlags);
    return word;
}
