// Words of the host's task objects beyond their slots, the thread-pool extension
// (qxepdl) and the wait request of a task's wait-for-all slot.
#pragma once

#include <cstddef>
#include <cstdint>

// A task object: slots 0..16, then the state word (1 once the thread is asked to
// stop) and the interrupt word (1 while the task is asked to stop waiting).
inline constexpr int kTaskStateWord = 17;
inline constexpr int kTaskInterruptWord = 18;
inline constexpr int64_t kTaskStopRequested = 1;

// Size of the trap buffer in which a worker records its trap point.
inline constexpr int64_t kTrapBufferBytes = 656;
// The failure a worker reports, and the abort word it ORs in.
inline constexpr int32_t kWorkerFailed = static_cast<int32_t>(0x803fc009u);
inline constexpr int64_t kWorkerAbortBits = static_cast<int64_t>(0xffffffff803fc009ull);

// The start block of kernel slot 10: word 0 the routine, word 3 its argument, word 5
// the event signalled when the routine returns.
inline constexpr int kStartBlockWords = 8;
using ThreadRoutineFn = int64_t (*)(void* argument);

// An error callback registered with a task (slot 11): (task, record, code, extra).
using TaskErrorCallbackFn = int32_t (*)(void* task, void* record, int64_t code, int64_t extra);
using TaskRegisterErrorCallbackFn = int32_t (*)(void* task, void* callback, void* record, int64_t);
using TaskRemoveErrorCallbackFn = int32_t (*)(void* task);
using TaskReturnToTrapFn = void (*)(void* task, void* trap, int64_t value, int64_t extra);
using TaskInterruptFn = int32_t (*)(void* task, int64_t, int64_t);
using ThreadJoinFn = int32_t (*)(void* thread);
using ThreadRequestStopFn = int32_t (*)(void* thread, int64_t, int64_t);
using EventReleaseFn = int32_t (*)(void* event);
using EventResetFn = int32_t (*)(void* event);
using EventSignalFn = int32_t (*)(void* event, int64_t code);
using LockDestroyFn = int32_t (*)(void* lock);
using LockAcquireFn = int32_t (*)(void* lock, int64_t exclusive, int64_t);
using LockReleaseFn = int32_t (*)(void* lock);

// The wait request of task slot 15 (wait for all).
struct TaskWaitRequest {
    int64_t count;
    void* const* events;
    int32_t* index;
    uint8_t wait_all;  // 1
    uint8_t pad[3];
    int32_t timeout;  // -1: none
    int32_t mode;     // 2 waits plainly; with 4 an interrupt ends the wait
    int32_t zero[2];
};
static_assert(offsetof(TaskWaitRequest, wait_all) == 24);
static_assert(offsetof(TaskWaitRequest, timeout) == 28);
static_assert(offsetof(TaskWaitRequest, mode) == 32);
inline constexpr int32_t kWaitModePlain = 2;
inline constexpr int32_t kWaitModeInterruptible = 4;
using TaskWaitRequestFn = int32_t (*)(void* task, const TaskWaitRequest* request);

// ---- The thread-pool extension qxepdl ----------------------------------------------------
inline constexpr char16_t kThreadPoolExtensionName[] = u"qxepdl";
inline constexpr int64_t kThreadPoolExtensionNameLength = 6;
// Extension object: slot 2 releases it, slot 9 creates a pool.
inline constexpr int kExtensionRelease = 2;
inline constexpr int kExtensionCreate = 9;
using ExtensionReleaseFn = int32_t (*)(void* extension);
using ExtensionCreateFn = void* (*)(void* extension, const void* spec, int64_t, const void* title);

// The pool's worker: worker(pool, item), 0 for success.
using PoolWorkerFn = int64_t (*)(void* pool, void* item);

// The 104-byte creation block of a pool.
struct PoolCreateBlock {
    int64_t threads;
    int64_t threads_again;
    int64_t one;
    PoolWorkerFn worker;
    int64_t zero[2];
    uint32_t flags;  // kPoolCreateFlags
    uint8_t rest[52];
};
static_assert(sizeof(PoolCreateBlock) == 104);
static_assert(offsetof(PoolCreateBlock, worker) == 24);
static_assert(offsetof(PoolCreateBlock, flags) == 48);
inline constexpr uint32_t kPoolCreateFlags = 0x80000000u;

// Pool object: slot 2 releases, 3 queues an item, 4 terminates the threads, 5 gives
// the first non-zero worker result, 7 registers the event signalled when idle.
inline constexpr int kPoolRelease = 2;
inline constexpr int kPoolEnqueue = 3;
inline constexpr int kPoolTerminate = 4;
inline constexpr int kPoolResult = 5;
inline constexpr int kPoolRegisterIdleEvent = 7;
using PoolReleaseFn = int32_t (*)(void* pool);
using PoolEnqueueFn = int32_t (*)(void* pool, void* item);
using PoolTerminateFn = int32_t (*)(void* pool);
using PoolResultFn = int64_t (*)(void* pool);
using PoolRegisterIdleEventFn = int32_t (*)(void* pool, void* event);

// The wait block that hostExt0Slot149 prepares and hostExt0Slot171 waits on; the
// event's attribute block refers to it.
struct HostWaitBlock {
    void* event;
    int64_t state;
    int64_t reserved[2];
};
struct EventAttributes {
    HostWaitBlock* wait_block;
    int64_t reserved[3];
};
static_assert(sizeof(EventAttributes) == 32);
