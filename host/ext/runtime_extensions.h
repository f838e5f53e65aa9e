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

// Whole-file access for the sort service: the records of a utility file from its
// start, and the replacement of its contents. Both leave the file at its start.
bool readWholeFile(HostUtilFile* file, std::vector<char>& bytes);
bool replaceFileContents(HostUtilFile* file, const char* bytes, int64_t count);

// Remembers the wait area of 0/149 for the idle event registered next.
void prepareWait(HostWaitBlock* area);

// Closes every utility file still open (the end of a step).
void closeAllUtilityFiles();
// The number of utility files open.
int openUtilityFileCount();

}  // namespace host::ext
