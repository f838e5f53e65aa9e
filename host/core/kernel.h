// The kernel object and the slot objects it hands out: events, locks, task
// and thread objects, named pools. Every slot object is an array of entry
// words (slot n is word n) with its private state after the words.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/host/abi/host_abi.h"

namespace host {

struct TaskObject;

HostKernel* kernelObject();
void initTaskObject(TaskObject& task, int64_t id);
void setMainTaskObject(TaskObject* task);
TaskObject* currentTaskObject();  // the thread's own task, else the main task

// Extensions loadable by name. Only names on the host's allow-list are
// accepted; the extension's code registers its factory here.
using ExtensionFactory = void* (*)();
bool registerExtension(std::string_view name, ExtensionFactory factory);
void* loadExtension(std::string_view name);
bool isAllowedExtension(std::string_view name);

// The highest status a worker thread ended with during the step (raised by
// hostExitStep on a worker), read and reset by the step runner.
void raisePendingWorkerStatus(int32_t status);
int32_t takePendingWorkerStatus();

// Handles a hostExitStep on a worker thread: runs the thread's registered
// error callback (which leaves by longjmp) or throws StepExit to the thread's
// trampoline. Returns false on the main thread.
bool exitOnWorkerThread(int32_t status);

// Waits for every thread started during the step.
void joinStepThreads();

// The nanosecond counter and the clock (honouring --fixed-clock).
int64_t nanosecondCounter();
double clockSeconds();

}  // namespace host
