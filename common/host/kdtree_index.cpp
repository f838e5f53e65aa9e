/*
 * Allocates and sizes the work arrays of a k-d tree index and the record buffer of its stream, and
 * releases them. kdtree_index_create puts the index itself in the procedure pool and its arrays in
 * a pool of their own, so kdtree_index_free drops the arrays in one call. The stream is borrowed:
 * only its buffer is released here. A failed allocation is signalled through signal_no_memory and
 * gives a null index.
 */
#include "common/host/kdtree_index.h"

#include <cstdint>

#include "common/host/abi/service_stubs.h"
#include "common/host/blank_text.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"

static_assert(sizeof(KdTreeIndex) == kKdTreeIndexBytes);

namespace {

constexpr int32_t kLeafPerCoordinate = 10;
constexpr uint32_t kIndexFlags = 0x2000;
constexpr uint32_t kBufferFlags = 0x2004;
constexpr int32_t kMemoryLargeKb = 0x1FFFFF;
constexpr int64_t kMemoryCap = 2147483647;
constexpr int64_t kMemoryReserve = 100;
constexpr int64_t kReleaseUnknown = -1;
constexpr int32_t kReleaseMode = 4;

int32_t signal_no_memory() {
    hostExt39Slot38(0);
    return 0;
}

template <class T>
T* take(HostPool* pool, int64_t count) {
    return static_cast<T*>(
        pool_allocate(pool, count * static_cast<int64_t>(sizeof(T)), kIndexFlags));
}

// Sizes the buffer of a file-backed stream; false when no buffer can be had.
bool size_buffer(RecordStream* s) {
    if (s->file == nullptr) return true;
    if (s->buffer != nullptr && s->capacity > 0) return true;
    int64_t capacity;
    // A capacity that is already set is kept, but cut to the record count.
    if (s->buffer == nullptr && s->capacity > 0) {
        capacity = s->capacity < s->count ? s->capacity : s->count;
    } else {
        int32_t kb = 0;
        hostAvailableMemory(&kb, 0);
        if (kb == 0) {
            capacity = s->count;
        } else {
            // The largest kb that is multiplied, 2097151, gives 2147482624 bytes, just under the
            // cap.
            const int64_t bytes =
                kb > kMemoryLargeKb ? kMemoryCap : static_cast<int64_t>(kb) * 1024;
            int64_t usable = (bytes - kMemoryReserve) / 2;
            const int64_t all = static_cast<int64_t>(s->count) * s->record_length;
            if (usable > all) usable = all;
            // With 1 KB available and 40-byte records, (1024 - 100) / 2 = 462 bytes hold 11
            // records, if the stream has that many.
            capacity = usable / s->record_length;
        }
    }
    // Reached with 0 when not even one record fits or the stream has no records; the index is then
    // not created.
    if (capacity < 1) return false;
    s->capacity = static_cast<int32_t>(capacity);
    // Rounded up to a multiple of 8: three 12-byte records take 40 bytes, not 36.
    const int64_t bytes = (capacity * s->record_length + 7) / 8 * 8;
    s->buffer = pool_allocate(procedure_pool(), bytes, kBufferFlags);
    return s->buffer != nullptr && hostAllocFailureCount() == 0;
}

}  // namespace

KdTreeIndex* kdtree_index_create(RecordStream* stream, int32_t coordinates, int32_t leaf_size) {
    if (stream == nullptr || coordinates < 1) return nullptr;
    auto* k = static_cast<KdTreeIndex*>(
        pool_allocate(procedure_pool(), sizeof(KdTreeIndex), kIndexFlags));
    if (k == nullptr) {
        signal_no_memory();
        return nullptr;
    }
    k->pool = hostPoolCreate(0, kPoolBlockGranule, 2);
    if (k->pool == nullptr) {
        signal_no_memory();
        return nullptr;
    }
    const int32_t points = stream->count;
    const int32_t s = leaf_size < 1 ? kLeafPerCoordinate * coordinates : leaf_size;
    const int32_t leaves = s > 0 ? (points + s - 1) / s : 0;
    const int32_t levels = ceil_log2(static_cast<uint32_t>(leaves < 0 ? 0 : leaves));
    const int64_t f = int64_t{1} << levels;
    // The level above the deepest has f / 2 nodes of s points, and each point beyond those can
    // split one of them in two. For 61 points in leaves of 30 there are 3 leaves, 2 levels, f = 4
    // and spread 2, which makes room for 5 nodes.
    int64_t spread = 2 * (static_cast<int64_t>(points) - static_cast<int64_t>(s) * (f / 2));
    if (spread > f) spread = f;
    k->points = points;
    k->coordinates = coordinates;
    k->leaf_size = s < points ? s : points;
    k->depth_limit = levels + 1;
    k->node_capacity = static_cast<int32_t>(spread + f - 1);
    k->node_count = 0;
    // Keeps the node arrays at one entry or more when the capacity comes out as 0.
    const int32_t g = k->node_capacity > 0 ? k->node_capacity : 1;
    k->first_point = take<int32_t>(k->pool, g);
    k->last_point = take<int32_t>(k->pool, g);
    k->split_coordinate = take<int32_t>(k->pool, g);
    k->split_value = take<double>(k->pool, g);
    k->sums = take<double>(k->pool, coordinates);
    k->sums_of_squares = take<double>(k->pool, coordinates);
    k->level_work_a = take<double>(k->pool, levels + 1);
    k->level_work_b = take<int32_t>(k->pool, levels + 1);
    k->level_work_c = take<double>(k->pool, levels + 1);
    // One test covers all the array allocations above, so none of them may be written before it.
    if (hostAllocFailureCount() != 0) {
        signal_no_memory();
        hostPoolDestroy(k->pool);
        return nullptr;
    }
    for (int32_t i = 0; i < g; ++i) k->split_coordinate[i] = -1;
    if (!size_buffer(stream)) {
        signal_no_memory();
        hostPoolDestroy(k->pool);
        return nullptr;
    }
    k->stream = stream;
    return k;
}

void kdtree_index_free(KdTreeIndex* index, RecordStream* stream) {
    if (index != nullptr) {
        // Destroyed first, because the pool pointer is read from the index.
        hostPoolDestroy(index->pool);
        procedure_pool()->release(procedure_pool(), index, kKdTreeIndexBytes, 0);
    }
    if (stream != nullptr && stream->buffer != nullptr) {
        procedure_pool()->release(procedure_pool(), stream->buffer, kReleaseUnknown, kReleaseMode);
        // The capacity stays set, so a later create on this stream asks for as many records again,
        // up to its count.
        stream->buffer = nullptr;
    }
}
