/*
 * Reaches the host's thread, event, lock and wait services through function pointers kept in
 * slots. Creating an object, starting a thread or asking for the current task looks up a slot of
 * the kernel and gives null when the kernel or the slot is absent. Work on an existing object goes
 * through that object's own slots instead. The kernel pointer is read anew from g_host on each
 * call, and kor_relax alone needs no host at all.
 */
#include "korvel/matrix/kor_threads.h"

#include <time.h>

#include "common/host/host_context.h"

namespace {

HostKernel* kernel() { return g_host.kernel; }

}  // namespace

bool kor_kernel_has_threads() {
    HostKernel* k = kernel();
    return k && k->slot[kKernelCreateEvent] && k->slot[kKernelCreateLock] &&
           k->slot[kKernelStartThread] && k->slot[kKernelCurrentTask];
}

void* kor_current_task() {
    HostKernel* k = kernel();
    if (!k || !k->slot[kKernelCurrentTask]) return nullptr;
    return reinterpret_cast<KernelCurrentTaskFn>(k->slot[kKernelCurrentTask])(k, 0, nullptr,
                                                                              nullptr);
}

void* kor_create_event() {
    HostKernel* k = kernel();
    if (!k || !k->slot[kKernelCreateEvent]) return nullptr;
    EventAttributes attributes{};
    return reinterpret_cast<KernelCreateEventFn>(k->slot[kKernelCreateEvent])(k, &attributes, 0,
                                                                              0);
}

void kor_release_event(void* event) {
    if (event) slot_entry<EventReleaseFn>(event, kEventRelease)(event);
}

void kor_reset_event(void* event) {
    if (event) slot_entry<EventResetFn>(event, kEventReset)(event);
}

void* kor_create_lock() {
    HostKernel* k = kernel();
    if (!k || !k->slot[kKernelCreateLock]) return nullptr;
    int64_t attributes[4] = {};
    return reinterpret_cast<KernelCreateLockFn>(k->slot[kKernelCreateLock])(
        k, reinterpret_cast<int64_t>(attributes), 0, 0);
}

// Unlike the release and destroy calls, locking and unlocking make no null test, so a caller must
// check the result of kor_create_lock first.
void kor_lock(void* lock) { slot_entry<LockAcquireFn>(lock, kLockAcquire)(lock, 1, 1); }
void kor_unlock(void* lock) { slot_entry<LockReleaseFn>(lock, kLockRelease)(lock); }
void kor_destroy_lock(void* lock) {
    if (lock) slot_entry<LockDestroyFn>(lock, kLockDestroy)(lock);
}

void* kor_start_thread(ThreadRoutineFn routine, void* argument, void* end_event) {
    HostKernel* k = kernel();
    if (!k || !k->slot[kKernelStartThread]) return nullptr;
    // Zeroed first, so the words of the block other than the three set below reach the host as 0.
    void* block[kStartBlockWords] = {};
    block[kStartBlockRoutine] = reinterpret_cast<void*>(routine);
    block[kStartBlockArgument] = argument;
    block[kStartBlockEndEvent] = end_event;
    return reinterpret_cast<KernelStartThreadFn>(k->slot[kKernelStartThread])(k, block, 0, 0);
}

void kor_close_thread(void* thread) {
    if (thread) slot_entry<ThreadJoinFn>(thread, kThreadJoin)(thread);
}

int32_t kor_wait_all(void* task, int32_t count, void* const* events, int32_t mode) {
    // With nothing to wait for, neither the task nor the event array is touched, so both may be
    // null then.
    if (count <= 0) return 0;
    int32_t index = 0;
    TaskWaitRequest request{};
    request.count = count;
    request.events = events;
    request.index = &index;
    request.wait_all = 1;
    request.timeout = -1;
    request.mode = mode;
    return slot_entry<TaskWaitRequestFn>(task, kTaskWaitAll)(task, &request);
}

void kor_interrupt_task(void* task) {
    if (task) slot_entry<TaskInterruptFn>(task, kTaskInterrupt)(task, 0, 0);
}

bool kor_task_interrupted(void* task) {
    if (!task) return false;
    // Reads the word straight from the task object, with no host call, so a worker can poll it
    // cheaply.
    return __atomic_load_n(static_cast<int64_t*>(task) + kTaskInterruptWord, __ATOMIC_ACQUIRE) != 0;
}

void kor_relax(int64_t* spins) {
    // The count is a plain increment, so each waiting thread needs its own counter.
    const int64_t round = ++*spins;
    if (round <= kRelaxSpinRounds) {
        __builtin_ia32_pause();
        return;
    }
    // Past the spin: sleep, from a few microseconds doubling up to a
    // millisecond, so a waiting worker leaves its core to those with work.
    const int64_t doublings = (round - kRelaxSpinRounds) / 8;
    // Eight rounds share each length: rounds 4097 to 4103 sleep 4000 ns, 4104 to 4111 sleep 8000
    // ns, and from round 4160 on it is 1000000 ns. Testing for 8 before shifting also keeps the
    // shift small however long the wait lasts.
    const long ns = doublings >= 8 ? 1000000L : 4000L << doublings;
    timespec pause{0, ns < 1000000L ? ns : 1000000L};
    nanosleep(&pause, nullptr);
}
