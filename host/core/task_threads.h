// Task and thread objects of the kernel. Threads start at once; a thread's
// trampoline gives it its own task object, catches the step's exit and
// finally signals the thread's end event. A worker that calls hostExitStep
// raises the step's pending status and returns to its trap point through the
// error callback it registered with its task.
#pragma once

#include <cstdint>
#include <system_error>

#include "common/host/abi/host_abi.h"

namespace host {

void* kernelStartThread(HostKernel*, void* startBlock, int64_t, int64_t);
// Notes, once in a step, that a worker thread could not be started.
void reportThreadNotStarted(const std::system_error& e);
void* kernelCurrentTask(HostKernel*, int32_t, void* const*, int32_t*);

// The error of the last worker that left by hostExitStep (system query 33).
int64_t lastTrappedError();

}  // namespace host
