// The host's record sort driven from a job block whose module routines are turned
// into host-callable handles for the duration of the sort.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/tree_objects.h"

// Byte offsets in the sort job block.
inline constexpr int kSortJobSetup = 0;          // the set-up routine
inline constexpr int kSortJobSecond = 8;         // an optional second routine
inline constexpr int kSortJobSetupHandle = 16;   // handle of rewrap_sort_callbacks
inline constexpr int kSortJobSecondHandle = 24;  // handle of the second routine
inline constexpr int kSortJobControl = 32;       // what the set-up handle receives
inline constexpr int kSortJobRoutines = 176;     // eight routine addresses
inline constexpr int kSortJobHandles = 240;  // eight handles (240 first holds the set-up routine)
inline constexpr int kSortJobRoutineCount = 8;
inline constexpr int kSortJobBytes = 304;
static_assert(offsetof(SortJob, setup_handle) == kSortJobSetupHandle);
static_assert(offsetof(SortJob, second_handle) == kSortJobSecondHandle);
static_assert(offsetof(SortJob, routines) == kSortJobRoutines);
static_assert(offsetof(SortJob, handles) == kSortJobHandles);
static_assert(kSortJobControl == kSortJobControlOffset && sizeof(SortJob) == kSortJobBytes);

// Makes the handles, runs hostSortRun on the job and releases the handles;
// returns the host's result (negative: failure).
int32_t run_host_sort(void* job);

// The set-up routine the host calls with (job + 32, a, b, c): runs the job's own
// set-up routine and makes handles of its eight routines.
int32_t rewrap_sort_callbacks(void* control, void* a, void* b, void* c);
