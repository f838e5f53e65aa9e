// The task scheduler of the threaded tile factorisations: per-thread bounded
// queues, a shared pool that takes the overflow of full queues and the work an
// idle thread steals, and a stop flag that ends the whole factorisation.
#pragma once

#include <cstdint>

#include "korvel/matrix/kor_matlib.h"

// A task: its kind (-1 = none) and five operands the factorisation defines.
struct TileTask {
    int32_t kind;
    int32_t operand[5];
};
static_assert(sizeof(TileTask) == 24);
inline constexpr int32_t kNoTask = -1;

// A thread's own queue: entries 0 .. count-1, the oldest first.
inline constexpr int32_t kTileQueueRoom = 100;
struct TileTaskQueue {
    int32_t count;
    TileTask tasks[kTileQueueRoom];
};

// The shared pool: capacity records and capacity links in one block from the
// allocator; a list per task kind and a free list, all guarded by lock.
inline constexpr int32_t kTilePoolKinds = 4;
inline constexpr int32_t kTilePoolInitialRoom = 1000;
struct SharedTaskPool {
    TileTask* nodes;
    int32_t* links;
    void* lock;
    int32_t kindHeads[kTilePoolKinds];
    int32_t freeHead;
    int32_t capacity;
    int32_t stopFlag;  // 1: the factorisation must stop
    KorMatAllocator* allocator;
};

// Allocates the block (room records) and creates the pool lock; 0, or 1 with
// nothing left allocated. The pool is then reset.
int32_t shared_pool_create(SharedTaskPool* pool, KorMatAllocator* allocator, int32_t room);
// Empty kind lists, the free list 0 .. capacity-1 in order, stop flag 0.
void shared_pool_reset(SharedTaskPool* pool);
void shared_pool_destroy(SharedTaskPool* pool);
// Stores a task in the pool; call with the pool lock held. 0, or 1 when the
// pool could not grow (stop flag set, task dropped).
int32_t shared_pool_put(SharedTaskPool* pool, const TileTask& task);
int32_t shared_pool_stopped(const SharedTaskPool* pool);

// Moves the older half of a queue into the pool; call with the queue's lock
// held. scratch has room for kTileQueueRoom tasks. 0, or 1 when the pool could
// not grow (the stop flag carries the failure).
int32_t spill_task_queue(TileTaskQueue* queue, SharedTaskPool* pool, TileTask* scratch);

// What a worker's fetch sees: every thread's queue and lock, the pool, and
// (supernodal factorisation only) the start list with its cursor and lock.
struct TileTaskWorkerView {
    int32_t thread;       // the calling thread's index
    int32_t threadCount;
    TileTaskQueue* queues;   // threadCount queues
    void* const* queueLocks;  // threadCount host locks
    SharedTaskPool* pool;
    TileTask* scratch;  // this thread's steal buffer, kTileQueueRoom records
    const int32_t* startList;
    int32_t startCount;
    int32_t* startCursor;
    void* startLock;
};

// Pushes a task on the calling thread's own queue, spilling first when it
// already holds more than 99 tasks.
void push_tile_task(const TileTaskWorkerView* worker, const TileTask& task);
// The next task of the supernodal factorisation: own queue (newest), start
// list, pool (kinds 0..3, unless stopped), steal from the fullest queue.
void supernodal_next_task(TileTask* task, const TileTaskWorkerView* worker);
// The dense tile factorisation's fetch: no start list, kinds 0..2, nothing
// once the stop flag is set, the victim's lock released before the pool's is
// taken.
void tiled_next_task(TileTask* task, const TileTaskWorkerView* worker);
