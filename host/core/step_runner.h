// Runs one procedure step: sets up the step's records and pools, calls the
// module's main entry, catches the step's exit, calls the termination
// callback once, then takes the step down (threads, utility files, output,
// pools, string objects).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/host/abi/host_abi.h"
#include "host/core/pool.h"

namespace host {

struct StepResult {
    int32_t status = 0;
    bool mainReturned = false;  // the main entry returned instead of exiting
    double seconds = 0;
    int errors = 0;  // error lines the step wrote
};

// The status a run reports for a step: a step that wrote an error (a
// statement it skipped, say) and still ended with success or a warning has
// not succeeded, so it reports the error status. Its output was kept or
// dropped by its own status.
int32_t reportedStatus(const StepResult& r);

// What other parts of the host do at the end of every step, in this order.
enum class StepEndPhase { Threads, UtilityFiles, Output, Pools };
using StepHook = void (*)(int32_t status);
void addStepEndHook(StepEndPhase phase, StepHook hook);
// Called after the step's records exist, before the main entry runs.
void addStepBeginHook(StepHook hook);

// The statement text the step's parser reads (from the procedure word on).
const std::string& stepStatementText();
// The program line on which that text begins, so that the parser counts the
// lines of its messages and statement nodes as the log echo shows them; 1
// for a text of its own.
void setStepFirstLine(int line);
int stepFirstLine();

// Runs main(task handle, step record, 0, 0) as one step. body may be any
// callable; ProcedureMainFn is the usual one.
StepResult runStep(const std::string& procedure, const std::string& statementText,
                   const std::function<void(void* task, void* stepRecord)>& body);

// Output the step produced but could not keep (a saved table, an output data
// set, a file of the report): the step then ends with at least this status,
// so lost output is never reported as success.
void raiseStepOutputStatus(int32_t status);

// Writes the error of a step that ran out of memory, naming the largest
// request that failed (bytes 0: none is known) and, when it failed in a named
// phase, what was being built and the option that needs less memory.
void reportOutOfMemory(int64_t bytes);
// Counts the steps run: a number that changes at each step's start.
int64_t stepSerial();
void reportOutOfMemory(const FailedRequest& failed);

// The termination callback of the current step.
void setTerminationCallback(HostTerminationFn cb);

}  // namespace host
