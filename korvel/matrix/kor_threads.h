// Host threads, events, locks, waits and task interrupts as the matrix
// library's threaded drivers use them: thin calls through the kernel slots.
#pragma once

#include <cstdint>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/host_kernel.h"
#include "common/host/abi/thread_objects.h"

// The host answers an interrupted wait with this status.
inline constexpr int32_t kWaitInterrupted = static_cast<int32_t>(0x803fc211u);

// True when the kernel offers threads, events, locks and the current task.
bool kor_kernel_has_threads();
void* kor_current_task();
void* kor_create_event();
void kor_release_event(void* event);
// Returns a signalled event to the unsignalled state.
void kor_reset_event(void* event);
void* kor_create_lock();
void kor_lock(void* lock);
void kor_unlock(void* lock);
void kor_destroy_lock(void* lock);
// Starts routine(argument) on a host thread that signals end_event when the
// routine returns; the thread object, or null when the start failed.
void* kor_start_thread(ThreadRoutineFn routine, void* argument, void* end_event);
// Joins and frees a started thread.
void kor_close_thread(void* thread);
// Waits for all events through the task's wait-all slot (mode 2, or 2 + 4 to
// let an interrupt of the task end the wait).
int32_t kor_wait_all(void* task, int32_t count, void* const* events, int32_t mode);
void kor_interrupt_task(void* task);
// The task's interrupt word, read atomically (0 for a null task).
bool kor_task_interrupted(void* task);

// One round of a wait for work (*spins counts the rounds, from 0): the first
// kRelaxSpinRounds rounds spin with a pause, later ones sleep a few
// microseconds, longer as the wait goes on (at most a millisecond). Never
// yields in a loop: an idle worker costs no processor time.
inline constexpr int64_t kRelaxSpinRounds = 4096;
void kor_relax(int64_t* spins);

// Atomic loads and stores of the shared words the workers spin on.
inline int64_t kor_load(const int64_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
inline int32_t kor_load32(const int32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
inline void kor_store32(int32_t* word, int32_t v) { __atomic_store_n(word, v, __ATOMIC_RELEASE); }
inline int64_t kor_add(int64_t* word, int64_t n) {
    return __atomic_add_fetch(word, n, __ATOMIC_SEQ_CST);
}
