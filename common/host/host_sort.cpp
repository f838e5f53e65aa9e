/*
 * Turns the routine addresses in a sort job block into host-callable handles, runs the host's sort
 * and releases the handles again. run_host_sort plants rewrap_sort_callbacks as the set-up handle,
 * and the eight routine handles are made when the host calls it back. The two functions share word
 * 240 of the job, which carries the set-up address to the callback, and g_setups_run, which tells
 * afterwards whether the callback took it.
 */
#include "common/host/host_sort.h"

#include <cstring>
#include <initializer_list>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"

namespace {

using SortSetupFn = int32_t (*)(void* control, void* a, void* b, void* c);

void*& word(void* block, int offset) {
    return *reinterpret_cast<void**>(static_cast<char*>(block) + offset);
}

HostCallable make_handle(void* routine) {
    HostCallable handle = nullptr;
    // A failed handle becomes null, which the release loops skip.
    if (hostMakeCallable(routine, &handle, current_task_handle(), g_host.load_context) != 0)
        return nullptr;
    return handle;
}

// The callback receives job + 32, so job offsets 176 and 240 become 144 and 208.
constexpr int kControlRoutines = kSortJobRoutines - kSortJobControl;  // 144
constexpr int kControlHandles = kSortJobHandles - kSortJobControl;    // 208

// Counts the set-up calls, so a sort can tell whether its set-up ran.
int64_t g_setups_run = 0;

}  // namespace

int32_t rewrap_sort_callbacks(void* control, void* a, void* b, void* c) {
    auto setup = reinterpret_cast<SortSetupFn>(word(control, kControlHandles));
    // Cleared before the set-up runs: if routine 0 stays null, no handle overwrites this word, and
    // the raw address would later be released as one.
    word(control, kControlHandles) = nullptr;
    __atomic_add_fetch(&g_setups_run, 1, __ATOMIC_SEQ_CST);
    const int32_t result = setup != nullptr ? setup(control, a, b, c) : 0;
    // Done after the set-up, so that routine addresses it has just stored are picked up.
    for (int i = 0; i < kSortJobRoutineCount; ++i) {
        void* routine = word(control, kControlRoutines + 8 * i);
        if (routine != nullptr) word(control, kControlHandles + 8 * i) = make_handle(routine);
    }
    return result;
}

int32_t run_host_sort(void* job) {
    word(job, kSortJobHandles) = word(job, kSortJobSetup);
    word(job, kSortJobSetupHandle) = make_handle(reinterpret_cast<void*>(&rewrap_sort_callbacks));
    if (word(job, kSortJobSecond) != nullptr)
        word(job, kSortJobSecondHandle) = make_handle(word(job, kSortJobSecond));
    const int64_t setups_before = __atomic_load_n(&g_setups_run, __ATOMIC_SEQ_CST);
    const int32_t result = hostSortRun(job);
    // When the set-up routine never ran, word 240 still holds its raw address:
    // that is not a handle and is not released.
    if (__atomic_load_n(&g_setups_run, __ATOMIC_SEQ_CST) == setups_before)
        word(job, kSortJobHandles) = nullptr;
    for (int i = kSortJobRoutineCount - 1; i >= 0; --i) {
        void*& h = word(job, kSortJobHandles + 8 * i);
        if (h != nullptr) hostRelease(h);
        h = nullptr;
    }
    for (int offset : {kSortJobSetupHandle, kSortJobSecondHandle}) {
        void*& h = word(job, offset);
        if (h != nullptr) hostRelease(h);
        h = nullptr;
    }
    return result;
}
