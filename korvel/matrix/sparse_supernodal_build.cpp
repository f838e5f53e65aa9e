// Building and releasing a supernodal factor record: fundamental supernodes of
// a factor pattern, row lists, tile storage, the tile counters found by a dry
// run of the task graph, the start list, and the host objects of the threads.
#include <algorithm>
#include <cstring>

#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/sparse_supernodal_factor.h"
#include "korvel/matrix/sparse_supernodes_internal.h"

namespace {

// Builds and frees the record that a tiled supernodal factorization works on. Build groups columns
// into supernodes, sizes shared arrays for all of them, fills the row lists, and has
// count_subtractions find how many updates each tile waits for; supernodes whose first tile waits
// for none form the start list. Locks, events, queues, the pool and the work areas come with it.
// Storage must start zeroed and is hooked into the record as it is obtained, because release is
// also the path for a build that fails midway.
template <class T>
T* take(KorMatAllocator* al, int64_t count) {
    // An empty request still gets one element, so a null result can only mean failure.
    if (count < 1) count = 1;
    return static_cast<T*>(kor_alloc_zeroed(al, count * int64_t(sizeof(T))));
}

// Counts, on the initial counters, every subtraction the tiles will receive.
void count_subtractions(KorSupernodalFactor* f) {
    const int32_t b = f->tileSize;
    for (int32_t s = 0; s < f->supernodeCount; ++s) {
        const SupernodeShape sh = supernode_shape(f, s);
        // Counter e * R + d belongs to block column e and tile row d. With K = 1 and R = 3, column
        // 0 starts with 0, 1, 1 and column 1 with 1, 2 for rows 1 and 2; its slot for row 0 lies
        // above the diagonal and is not counted.
        int32_t* c = f->initialCounters[s];
        // Updates from the earlier blocks of the own supernode, and the wait of
        // an off-diagonal tile for its block's diagonal factor.
        for (int32_t e = 0; e <= sh.K; ++e)
            for (int32_t d = e; d < sh.R; ++d) c[e * sh.R + d] += e + (d > e ? 1 : 0);
    }
    int32_t* map = take<int32_t>(f->allocator, 2 * int64_t(b));
    for (int32_t s = 0; map && s < f->supernodeCount; ++s) {
        const SupernodeShape sh = supernode_shape(f, s);
        if (sh.h == sh.w) continue;
        // First tile row with rows below the triangle. For b = 4 and w = 6, tile 1 also covers
        // rows 6 and 7, so i0 = K = 1; for w = 8 the triangle ends on a tile edge and i0 = 2.
        const int32_t i0 = sh.w < b * (sh.K + 1) ? sh.K : sh.K + 1;
        const int64_t first = f->rowStart[s];
        // Each of the K + 1 block columns sends its own update, so the same ranges are counted
        // once per k although the body does not read k.
        for (int32_t k = 0; k <= sh.K; ++k)
            for (int32_t Z = i0; Z < sh.R; ++Z) {
                // With b = 4, w = 6 and h = 11, tile 1 contributes rows 6 to 7 and tile 2 rows 8
                // to 10.
                const int32_t oZ = Z == sh.K ? sh.w : b * Z;
                const int32_t nZ = Z == sh.K ? std::min(b * (Z + 1), sh.h) - sh.w
                                             : (Z == sh.R - 1 ? sh.h - b * Z : b);
                for (int32_t Y = Z; Y < sh.R; ++Y) {
                    const int64_t fb = Y == Z ? first + oZ : first + int64_t(b) * Y;
                    const int64_t eb = Y == Z ? first + oZ + nZ : fb + sh.rows(Y);
                    scatter_update_to_ancestors(nullptr, nullptr, f, first + oZ, first + oZ + nZ,
                                                fb, eb, nullptr, f->initialCounters, map);
                }
            }
    }
    kor_free(f->allocator, map);
}

}  // namespace

int32_t supernodal_factor_build(KorMatAllocator* al, int32_t n, const int32_t* fp,
                                int32_t tile_size, int32_t threads, double pivot_tolerance,
                                KorSupernodalFactor** out) {
    // Cleared before the checks and set again only at the very end, so the caller sees either a
    // complete record or null.
    if (out) *out = nullptr;
    if (!al || !out || !fp || n <= 0 || tile_size < 1 || threads < 1) return kMatNoStorage;
    auto* f = take<KorSupernodalFactor>(al, 1);
    if (!f) return kMatNoStorage;
    f->allocator = al;
    f->order = n;
    f->storageKind = 0;
    f->phase = -1;
    f->tiled = 1;
    f->tileSize = tile_size;
    f->threadCount = threads;
    f->workDoubles = tile_size * tile_size;
    f->pivotTolerance = pivot_tolerance;
    f->poolCapacity = kTilePoolInitialRoom;
    auto fail = [&] {
        supernodal_factor_release(al, &f);
        return kMatNoStorage;
    };

    // Supernodes, their row lists and columns.
    const int32_t S = korvel::matrix::sparse_supernode_partition(n, fp, nullptr);
    f->supernodeCount = S;
    f->supernodeStart = take<int32_t>(al, S + 1);
    f->columnSupernode = take<int32_t>(al, n);
    f->rowStart = take<int64_t>(al, S + 1);
    f->valueOffset = take<int64_t>(al, S);
    f->initialCounters = take<int32_t*>(al, S);
    f->tileCounters = take<int32_t*>(al, S);
    f->tileLocks = take<void**>(al, S);
    if (!f->supernodeStart || !f->columnSupernode || !f->rowStart || !f->valueOffset ||
        !f->initialCounters || !f->tileCounters || !f->tileLocks)
        return fail();
    korvel::matrix::sparse_supernode_partition(n, fp, f->supernodeStart);
    int64_t rows = 0, values = 0, counters = 0;
    for (int32_t s = 0; s < S; ++s) {
        const int32_t last = f->supernodeStart[s + 1] - 1;
        f->rowStart[s] = rows;
        f->valueOffset[s] = values;
        const int32_t w = last + 1 - f->supernodeStart[s];
        // Columns of a supernode share the rows below its triangle, so the last column's list
        // stands for them all.
        const int64_t h = w + (fp[last + 1] - fp[last]);
        rows += h;
        const int32_t K = (w - 1) / tile_size;
        // Block column k stores rows from its own diagonal tile down. Tile size 4, w = 6 and h =
        // 11 give 4 * 11 + 2 * 7 = 58 values, and 2 * 3 = 6 counters.
        for (int32_t k = 0; k <= K; ++k)
            values += int64_t(k < K ? tile_size : w - tile_size * K) * (h - int64_t(tile_size) * k);
        counters += int64_t(K + 1) * ((h + tile_size - 1) / tile_size);
        for (int32_t j = f->supernodeStart[s]; j <= last; ++j) f->columnSupernode[j] = s;
    }
    f->rowStart[S] = rows;
    // Must precede the narrowing below. counterCount is still 0 here, and release uses it as the
    // number of locks to destroy.
    if (counters > INT32_MAX) return fail();
    f->counterCount = static_cast<int32_t>(counters);
    f->rowIndex = take<int32_t>(al, rows);
    f->values = take<double>(al, values);
    int32_t* initial = take<int32_t>(al, counters);
    int32_t* working = take<int32_t>(al, counters);
    void** locks = take<void*>(al, counters);
    // Slot 0 holds the start of each shared block and is set before the null check, so release can
    // free whichever of the three were obtained. Later slots point into the same blocks.
    if (initial) f->initialCounters[0] = initial;
    if (working) f->tileCounters[0] = working;
    if (locks) f->tileLocks[0] = locks;
    if (!f->rowIndex || !f->values || !initial || !working || !locks) return fail();
    for (int32_t s = 0, at = 0; s < S; ++s) {
        const int32_t first = f->supernodeStart[s], last = f->supernodeStart[s + 1] - 1;
        int32_t* list = f->rowIndex + f->rowStart[s];
        int32_t p = 0;
        for (int32_t j = first; j <= last; ++j) list[p++] = j;
        for (int32_t e = fp[last]; e < fp[last + 1]; ++e) list[p++] = fp[e];
        const SupernodeShape sh = supernode_shape(f, s);
        f->initialCounters[s] = initial + at;
        f->tileCounters[s] = working + at;
        f->tileLocks[s] = locks + at;
        at += (sh.K + 1) * sh.R;
    }
    for (int64_t e = 0; e < counters; ++e)
        if (!(locks[e] = kor_create_lock())) return fail();

    count_subtractions(f);
    int32_t leaves = 0;
    // A zero on the first diagonal tile means no other supernode updates it, so work can begin
    // there.
    for (int32_t s = 0; s < S; ++s) leaves += f->initialCounters[s][0] == 0;
    f->leafList = take<int32_t>(al, leaves);
    if (!f->leafList) return fail();
    for (int32_t s = 0; s < S; ++s)
        if (f->initialCounters[s][0] == 0) f->leafList[f->leafCount++] = s;

    // Threads: handles, workers, queues with their locks, events, the pool and
    // the work areas.
    f->threadHandles = take<void*>(al, threads);
    f->workers = take<SupernodalWorker>(al, threads);
    f->taskQueues = take<TileTaskQueue>(al, threads);
    f->queueLocks = take<void*>(al, threads);
    f->doneEvents = take<void*>(al, threads);
    f->taskPool = take<SharedTaskPool>(al, 1);
    if (!f->threadHandles || !f->workers || !f->taskQueues || !f->queueLocks || !f->doneEvents ||
        !f->taskPool)
        return fail();
    for (int32_t t = 0; t < threads; ++t)
        if (!(f->queueLocks[t] = kor_create_lock())) return fail();
    // One event fewer than there are threads, and none for a single thread; release counts the
    // same way.
    for (int32_t t = 0; t + 1 < threads; ++t)
        if (!(f->doneEvents[t] = kor_create_event())) return fail();
    if (shared_pool_create(f->taskPool, al, f->poolCapacity) != 0) return fail();
    f->workAreas = take<unsigned char>(al, threads * supernodal_work_area_stride(f) + 32);
    if (!f->workAreas) return fail();
    *out = f;
    return kMatOk;
}

// al must be the allocator the record was built with, since the one stored in the record is not
// consulted. A null handle or record returns 0.
int32_t supernodal_factor_release(KorMatAllocator* al, KorSupernodalFactor** handle) {
    if (!handle || !*handle) return 0;
    KorSupernodalFactor* f = *handle;
    const int32_t T = f->threadCount;
    // Build leaves phase at -1, so a failed build skips this block. The stop flag is raised before
    // the handles are closed, and both happen before the pool that holds the flag is freed.
    if (f->phase == 1 && T > 1 && f->threadHandles) {
        if (f->taskPool) kor_store32(&f->taskPool->stopFlag, 1);
        for (int32_t t = 0; t < T - 1; ++t) {
            kor_close_thread(f->threadHandles[t]);
            f->threadHandles[t] = nullptr;
        }
    }
    if (f->doneEvents)
        for (int32_t t = 0; t + 1 < T; ++t) kor_release_event(f->doneEvents[t]);
    kor_free(al, f->doneEvents);
    kor_free(al, f->rowIndex);
    kor_free(al, f->values);
    kor_free(al, f->workAreas);
    if (f->tileCounters) kor_free(al, f->tileCounters[0]);
    kor_free(al, f->tileCounters);
    if (f->initialCounters) kor_free(al, f->initialCounters[0]);
    kor_free(al, f->initialCounters);
    if (f->tileLocks && f->tileLocks[0]) {
        for (int32_t e = 0; e < f->counterCount; ++e) kor_destroy_lock(f->tileLocks[0][e]);
        kor_free(al, f->tileLocks[0]);
    }
    kor_free(al, f->tileLocks);
    kor_free(al, f->leafList);
    kor_free(al, f->supernodeStart);
    kor_free(al, f->columnSupernode);
    kor_free(al, f->rowStart);
    kor_free(al, f->valueOffset);
    kor_free(al, f->threadHandles);
    // The zeroed pool has a null lock until shared_pool_create runs, so a build that stopped
    // earlier skips the destroy and just frees the memory.
    if (f->taskPool && f->taskPool->lock) shared_pool_destroy(f->taskPool);
    kor_free(al, f->taskPool);
    kor_free(al, f->taskQueues);
    if (f->queueLocks)
        for (int32_t t = 0; t < T; ++t) kor_destroy_lock(f->queueLocks[t]);
    kor_free(al, f->queueLocks);
    kor_free(al, f->workers);
    kor_free(al, f);
    *handle = nullptr;
    return 0;
}
