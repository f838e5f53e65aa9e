// The host object the modules receive, and the per-step records hanging
// from it: the main task record with its statement area, the task object,
// the long-lived and the procedure pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host/abi/host_abi.h"

namespace host {

// Kernel-style task object: entry words (slot n is word n), word 7 the id,
// then the state word (word 17; 1 once a stop was requested) and the
// interrupt word (word 18).
inline constexpr int kTaskObjectWords = 17;
inline constexpr int kTaskStateWord = 17;
inline constexpr int kTaskInterruptWord = 18;
struct TaskObject {
    void* words[kTaskObjectWords];
    int64_t state;
    int64_t interrupt;
};
static_assert(offsetof(TaskObject, state) == kTaskStateWord * sizeof(void*));
static_assert(offsetof(TaskObject, interrupt) == kTaskInterruptWord * sizeof(void*));

// The records of one step.
struct StepRecords {
    HostTaskRecord task{};
    HostStatementArea statementArea{};
    HostStepRecord inner{};
    TaskObject taskObject{};
};

HostObject* hostObject();
HostKernel* hostKernel();

// Sets up the records and pools of a new step and hangs them in the host
// object; clearStepRecords takes them down again (the pools themselves go
// with the step's pool registry).
StepRecords& beginStepRecords();
void clearStepRecords();
StepRecords* currentStepRecords();

// The capability word (bit 0x20: wide vectors), fixed at start-up.
void setCpuBaseline(bool baseline);
uint32_t capabilityWord();

}  // namespace host
