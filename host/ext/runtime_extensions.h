// The host's runtime extensions loadable by name (the thread pool qxepdl, the tree
// extension dovuzu, the map qxeaa) and the host-side records of utility files
// that the sort service shares.
#pragma once

#include <cstdint>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/thread_objects.h"

namespace host::ext {

// Registers the extensions with the kernel; called before every step, and by
// tests that load extensions outside a step.
void registerRuntimeExtensions();

void* createThreadPoolExtension();
void* createTreeExtension();
void* createMapExtension();

// The size of a utility file in bytes, for the sort service; -1 when the file is
// not open or cannot be examined.
int64_t utilityFileSize(HostUtilFile* file);

// The record sort (481/2) sorts runs of at most this many records in memory
// (the system option SORTRUN; at least 1) and merges at most this many runs at
// once (the system option SORTMERGE; at least 2). Larger inputs go through
// temporary run files in the utility files' private directory.
inline constexpr char kSortRunOption[] = "SORTRUN";
inline constexpr char kSortMergeOption[] = "SORTMERGE";
inline constexpr int64_t kSortRunRecordsDefault = int64_t{1} << 20;
inline constexpr int64_t kSortMergeWidthDefault = 64;

// Remembers the wait area of 0/149 for the idle event registered next.
void prepareWait(HostWaitBlock* area);

// Closes every utility file still open (the end of a step).
void closeAllUtilityFiles();
// The number of utility files open.
int openUtilityFileCount();

}  // namespace host::ext
