/*
 * Hands tile tasks to worker threads. Each worker pops its own queue from the newest end, while
 * overflow from a full queue and tasks stolen from another thread travel through one shared pool.
 * Queues are flat arrays, and the pool is a set of index-linked lists over one block. Where both
 * locks are held, the queue lock is taken first and the pool lock inside it. A pool that cannot
 * grow raises stopFlag, which the fetches read before they touch the pool or steal. A fetch that
 * finds nothing leaves kNoTask, which can happen while a queue elsewhere still holds a single
 * task.
 */
#include "korvel/matrix/tile_tasks.h"

#include <cstring>

#include "korvel/matrix/kor_threads.h"

namespace {

// Each record costs 24 bytes plus a 4-byte link, so 1000 records need 28000 bytes. Widening before
// the product keeps it in 64 bits.
int64_t block_bytes(int32_t capacity) {
    return int64_t(capacity) * int64_t(sizeof(TileTask) + sizeof(int32_t));
}

// Writers hold the queue's lock, but choose_victim reads the count without it, hence the store
// through kor_store32.
void set_count(TileTaskQueue* q, int32_t count) { kor_store32(&q->count, count); }

// Doubles the pool: records keep their places, the links move behind the new
// record area, the new records join the free list in order. false when the
// allocator cannot give the larger block (the stop flag is then set).
bool grow_pool(SharedTaskPool* pool) {
    const int32_t old_cap = pool->capacity;
    const int32_t new_cap = old_cap > 0 ? 2 * old_cap : 16;
    KorMatAllocator* a = pool->allocator;
    void* block = a ? a->reallocate(a, pool->nodes, block_bytes(new_cap), 0) : nullptr;
    if (!block) {
        kor_store32(&pool->stopFlag, 1);
        return false;
    }
    auto* nodes = static_cast<TileTask*>(block);
    auto* old_links = reinterpret_cast<int32_t*>(nodes + old_cap);
    auto* links = reinterpret_cast<int32_t*>(nodes + new_cap);
    // The old links lie where the new records begin, so they must be moved before any record from
    // old_cap on is written. With 16 records they start at byte 384 and go to byte 768.
    std::memmove(links, old_links, size_t(old_cap) * sizeof(int32_t));
    for (int32_t e = old_cap; e < new_cap; ++e) links[e] = e + 1 < new_cap ? e + 1 : -1;
    pool->nodes = nodes;
    pool->links = links;
    // This drops whatever the free list held before, so growth is right only when that list is
    // empty, as shared_pool_put checks.
    pool->freeHead = old_cap;
    pool->capacity = new_cap;
    return true;
}

// Takes the older half of a queue (call with its lock held) into scratch.
int32_t take_older_half(TileTaskQueue* q, TileTask* scratch) {
    const int32_t count = q->count;
    // Rounds down: 5 tasks give up 2 and keep 3, and a single task stays where it is.
    const int32_t u = count / 2;
    std::memcpy(scratch, q->tasks, size_t(u) * sizeof(TileTask));
    // With an odd count the kept part overlaps its destination, so this has to be memmove.
    std::memmove(q->tasks, q->tasks + u, size_t(count - u) * sizeof(TileTask));
    set_count(q, count - u);
    return u;
}

// Places tasks into the pool under its lock; 1 when the pool could not grow.
int32_t place_in_pool(SharedTaskPool* pool, const TileTask* tasks, int32_t u) {
    kor_lock(pool->lock);
    int32_t status = 0;
    for (int32_t k = 0; k < u; ++k)
        if (shared_pool_put(pool, tasks[k]) != 0) {
            // The tasks from k on are then in neither the queue nor the pool. The stop flag raised
            // by grow_pool is what tells the workers.
            status = 1;
            break;
        }
    kor_unlock(pool->lock);
    return status;
}

bool pop_own(TileTask* task, const TileTaskWorkerView* w) {
    TileTaskQueue* q = &w->queues[w->thread];
    void* lock = w->queueLocks[w->thread];
    kor_lock(lock);
    const int32_t count = q->count;
    if (count > 0) {
        *task = q->tasks[count - 1];
        set_count(q, count - 1);
        kor_unlock(lock);
        return true;
    }
    kor_unlock(lock);
    return false;
}

bool take_start(TileTask* task, const TileTaskWorkerView* w) {
    // The unlocked read spares the lock once the list is used up. Another thread may advance the
    // cursor meanwhile, so it is read again under the lock.
    if (!w->startList || !w->startCursor || kor_load32(w->startCursor) >= w->startCount)
        return false;
    bool taken = false;
    kor_lock(w->startLock);
    const int32_t e = *w->startCursor;
    if (e < w->startCount) {
        kor_store32(w->startCursor, e + 1);
        *task = TileTask{0, {w->startList[e], 0, 0, 0, 0}};
        taken = true;
    }
    kor_unlock(w->startLock);
    return taken;
}

bool take_from_pool(TileTask* task, SharedTaskPool* pool, int32_t kinds) {
    kor_lock(pool->lock);
    // Lower kinds go first, and within a kind the task stored last comes out first.
    for (int32_t kind = 0; kind < kinds; ++kind) {
        const int32_t e = pool->kindHeads[kind];
        if (e < 0) continue;
        // The link must be read before the next line reuses it for the free list. The record is
        // copied after it is freed, which works because the pool lock is still held.
        pool->kindHeads[kind] = pool->links[e];
        pool->links[e] = pool->freeHead;
        pool->freeHead = e;
        *task = pool->nodes[e];
        kor_unlock(pool->lock);
        return true;
    }
    kor_unlock(pool->lock);
    return false;
}

// The other thread with the most queued tasks (lowest index on ties), or -1
// when none holds two or more.
int32_t choose_victim(const TileTaskWorkerView* w) {
    // The counts are read without locks, so the answer is a hint that callers check again under
    // the victim's lock.
    int32_t victim = -1, best = 0;
    for (int32_t t = 0; t < w->threadCount; ++t) {
        if (t == w->thread) continue;
        const int32_t c = kor_load32(&w->queues[t].count);
        if (c > best) {
            best = c;
            victim = t;
        }
    }
    return best >= 2 ? victim : -1;
}

}  // namespace

int32_t shared_pool_create(SharedTaskPool* pool, KorMatAllocator* allocator, int32_t room) {
    std::memset(static_cast<void*>(pool), 0, sizeof *pool);
    pool->allocator = allocator;
    if (room < 1) room = 1;
    void* block = allocator ? kor_alloc(allocator, block_bytes(room)) : nullptr;
    if (!block) return kMatNoStorage;
    pool->lock = kor_create_lock();
    if (!pool->lock) {
        kor_free(allocator, block);
        return kMatNoStorage;
    }
    pool->nodes = static_cast<TileTask*>(block);
    pool->links = reinterpret_cast<int32_t*>(pool->nodes + room);
    pool->capacity = room;
    // The zeroed heads would name record 0 as a stored task, so the lists must be set to -1 before
    // first use.
    shared_pool_reset(pool);
    return kMatOk;
}

// Takes no lock and forgets stored tasks, so no worker may be using the pool.
void shared_pool_reset(SharedTaskPool* pool) {
    for (int32_t& head : pool->kindHeads) head = -1;
    for (int32_t e = 0; e < pool->capacity; ++e) pool->links[e] = e + 1 < pool->capacity ? e + 1 : -1;
    pool->freeHead = pool->capacity > 0 ? 0 : -1;
    kor_store32(&pool->stopFlag, 0);
}

void shared_pool_destroy(SharedTaskPool* pool) {
    kor_destroy_lock(pool->lock);
    pool->lock = nullptr;
    if (pool->allocator) kor_free(pool->allocator, pool->nodes);
    pool->nodes = nullptr;
    // The links share the block of the nodes and need no release of their own.
    pool->links = nullptr;
    pool->capacity = 0;
}

int32_t shared_pool_put(SharedTaskPool* pool, const TileTask& task) {
    if (pool->freeHead < 0 && !grow_pool(pool)) return 1;
    const int32_t e = pool->freeHead;
    pool->freeHead = pool->links[e];
    pool->nodes[e] = task;
    // A kind outside 0..3 is filed in list 0, while the record keeps its own kind value.
    const int32_t kind = task.kind >= 0 && task.kind < kTilePoolKinds ? task.kind : 0;
    pool->links[e] = pool->kindHeads[kind];
    pool->kindHeads[kind] = e;
    return 0;
}

int32_t shared_pool_stopped(const SharedTaskPool* pool) { return kor_load32(&pool->stopFlag); }

int32_t spill_task_queue(TileTaskQueue* queue, SharedTaskPool* pool, TileTask* scratch) {
    const int32_t u = take_older_half(queue, scratch);
    return place_in_pool(pool, scratch, u);
}

void push_tile_task(const TileTaskWorkerView* w, const TileTask& task) {
    TileTaskQueue* q = &w->queues[w->thread];
    void* lock = w->queueLocks[w->thread];
    kor_lock(lock);
    // At 100 tasks the older 50 leave, and the new one lands at index 50. The queue shrinks even
    // if the pool refuses tasks, so the index below stays in range.
    if (q->count > kTileQueueRoom - 1) spill_task_queue(q, w->pool, w->scratch);
    q->tasks[q->count] = task;
    set_count(q, q->count + 1);
    kor_unlock(lock);
}

void supernodal_next_task(TileTask* task, const TileTaskWorkerView* w) {
    task->kind = kNoTask;
    if (pop_own(task, w)) return;
    if (take_start(task, w)) return;
    SharedTaskPool* pool = w->pool;
    // Own and start-list tasks are still handed out after a stop; the pool and stealing are not.
    if (shared_pool_stopped(pool)) return;
    if (take_from_pool(task, pool, kTilePoolKinds)) return;
    const int32_t victim = choose_victim(w);
    if (victim < 0) return;
    void* lock = w->queueLocks[victim];
    kor_lock(lock);
    TileTaskQueue* q = &w->queues[victim];
    if (q->count < 2) {
        kor_unlock(lock);
        return;
    }
    // The victim's lock stays held until the stolen tasks are in the pool, so the pool lock nests
    // inside it as in push_tile_task.
    const int32_t u = take_older_half(q, w->scratch);
    const int32_t failed = place_in_pool(pool, w->scratch, u);
    kor_unlock(lock);
    if (failed || shared_pool_stopped(pool)) return;
    // Another worker may have emptied the pool by now, in which case the task stays kNoTask.
    take_from_pool(task, pool, kTilePoolKinds);
}

void tiled_next_task(TileTask* task, const TileTaskWorkerView* w) {
    constexpr int32_t kDenseKinds = 3;
    task->kind = kNoTask;
    if (pop_own(task, w)) return;
    SharedTaskPool* pool = w->pool;
    // A stopped factorisation hands out nothing more: its tasks may be lost.
    if (shared_pool_stopped(pool)) return;
    if (take_from_pool(task, pool, kDenseKinds)) return;
    const int32_t victim = choose_victim(w);
    if (victim < 0) return;
    void* lock = w->queueLocks[victim];
    kor_lock(lock);
    TileTaskQueue* q = &w->queues[victim];
    if (q->count < 2) {
        kor_unlock(lock);
        return;
    }
    const int32_t u = take_older_half(q, w->scratch);
    // The stolen tasks sit in this thread's scratch, so the victim can go on while they are put in
    // the pool.
    kor_unlock(lock);
    if (place_in_pool(pool, w->scratch, u) != 0 || shared_pool_stopped(pool)) return;
    take_from_pool(task, pool, kDenseKinds);
}
