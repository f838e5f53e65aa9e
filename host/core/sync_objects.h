// Events, locks and waits. Every waitable object is registered here, and
// all waits share one mutex and one condition variable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/host_abi.h"

namespace host {

struct TaskObject;

void* kernelCreateEvent(HostKernel*, const void* attributes, int64_t, int64_t);
void* kernelCreateLock(HostKernel*, int64_t, int64_t, int64_t);

void addWaitable(const void* object);
void removeWaitable(const void* object);
void setSignaled(const void* object, bool on);

// Waits until any (or all) of the objects is signalled; an object no longer
// registered counts as signalled. A negative timeout waits without limit;
// otherwise it is in milliseconds. Returns 0, or a failure status when the
// time ran out or the task was interrupted.
int32_t waitForObjects(TaskObject* task, int32_t count, void* const* objects, int32_t* index,
                       bool all, int64_t timeout);

// Interrupts the tasks' waits; with stop, also sets their state word to 1.
void interruptTasks(TaskObject* const* tasks, std::size_t count, bool stop);

}  // namespace host
