/*
 * Runs one step from start to finish and turns a normal return, an early exit or exhausted memory
 * into a StepResult. runStep resets the shared state, calls the begin hooks and the body, reports
 * refused memory, calls the termination callback, joins the threads, runs the end hooks phase by
 * phase and then frees pools and strings. The state of the running step lives in file-level
 * variables, so one step must end before the next starts. Hooks stay registered for later steps,
 * while the termination callback lasts for one.
 */
#include "host/core/step_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/host/abi/host_status.h"
#include "host/core/host_messages.h"
#include "host/core/host_runtime.h"
#include "host/core/issue_message.h"
#include "host/core/kernel.h"
#include "host/core/log.h"
#include "host/core/pool.h"
#include "host/core/step_exit.h"
#include "host/messages/catalogue.h"
#include "host/text/string_object.h"

namespace host {
namespace {

// Function-local so that static objects in other files can add hooks from their constructors,
// whatever order those run in.
std::multimap<StepEndPhase, StepHook>& endHooks() {
    static std::multimap<StepEndPhase, StepHook> hooks;
    return hooks;
}
std::vector<StepHook>& beginHooks() {
    static std::vector<StepHook> hooks;
    return hooks;
}

HostTerminationFn g_termination = nullptr;
std::atomic<int64_t> g_stepSerial{0};
std::string g_statementText;
int32_t g_outputStatus = 0;
int g_firstLine = 1;

// Counts the failure with the phase it happened in, then fails the request.
void heapExhausted() {
    // The handler must not simply return, because operator new would then try the same request
    // again.
    recordHeapFailure();
    throw std::bad_alloc();
}

// Hooks of one phase run in the order they were added, which a multimap keeps for equal keys.
void runEndHooks(StepEndPhase phase, int32_t status) {
    auto range = endHooks().equal_range(phase);
    for (auto it = range.first; it != range.second; ++it) it->second(status);
}

}  // namespace

int64_t stepSerial() { return g_stepSerial.load(); }
void addStepEndHook(StepEndPhase phase, StepHook hook) { endHooks().emplace(phase, hook); }
void addStepBeginHook(StepHook hook) { beginHooks().push_back(hook); }
const std::string& stepStatementText() { return g_statementText; }
void setStepFirstLine(int line) { g_firstLine = line > 0 ? line : 1; }
int stepFirstLine() { return g_firstLine; }
void setTerminationCallback(HostTerminationFn cb) { g_termination = cb; }

void reportOutOfMemory(int64_t bytes) { reportOutOfMemory(FailedRequest{bytes, {}}); }

void reportOutOfMemory(const FailedRequest& failed) {
    // The phase the request failed in names what was being built.
    const MemoryPhase& phase = failed.phase;
    // Phase number 0 means that no phase is known. A number without a text also leaves what empty,
    // and both cases get the wording that names no activity.
    const std::optional<std::string> found =
        phase.number != 0 ? msg::messageText(phase.catalogue, phase.number) : std::nullopt;
    const std::string what = found.value_or("");
    const char* option = phase.lessMemoryOption.c_str();
    const int64_t bytes = failed.bytes;
    if (bytes <= 0) {
        // A request of the C++ heap: its size is not known.
        if (what.empty())
            issueMessage(kHostCatalogue, kMsgOutOfMemory, {});
        else if (phase.lessMemoryOption.empty())
            issueMessage(kHostCatalogue, kMsgOutOfMemoryWhile, {what.c_str()});
        else
            issueMessage(kHostCatalogue, kMsgOutOfMemoryWhileOption, {what.c_str(), option});
        return;
    }
    // "5,153,960,755 bytes (4.8 GB)"
    std::string digits = std::to_string(bytes), grouped;
    // A comma goes in where the digits left are a multiple of 3: 1234567 gets one at i = 1 (6
    // left) and at i = 4 (3 left), giving 1,234,567. The test for i > 0 keeps 123456 from starting
    // with a comma.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB"};
    double v = double(bytes);
    int u = 0;
    // 5153960755 is divided three times and shows as 4.8 GB. The limit of 4 is the last index of
    // kUnits, so still larger sizes stay in TB.
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    char shown[32];
    std::snprintf(shown, sizeof shown, u == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[u]);
    // A small request needs no second unit.
    const std::string text = u == 0 ? grouped + " bytes" : grouped + " bytes (" + shown + ")";
    if (what.empty())
        issueMessage(kHostCatalogue, kMsgOutOfMemoryRequest, {text.c_str()});
    else if (phase.lessMemoryOption.empty())
        issueMessage(kHostCatalogue, kMsgOutOfMemoryBuilding, {what.c_str(), text.c_str()});
    else
        issueMessage(kHostCatalogue, kMsgOutOfMemoryBuildingOption, {what.c_str(), text.c_str(), option});
}

// Logged errors raise a status of ok or warning to kStepError; a status that already says
// something else is kept, so its cause is not hidden.
int32_t reportedStatus(const StepResult& r) {
    return (r.status == kStepOk || r.status == kStepWarning) && r.errors > 0 ? kStepError : r.status;
}

// Keeps the highest value raised. runStep adds it after the last end hooks, so a hook can still
// raise it, but the hooks themselves are passed the status without it.
void raiseStepOutputStatus(int32_t status) { g_outputStatus = std::max(g_outputStatus, status); }

StepResult runStep(const std::string& procedure, const std::string& statementText,
                   const std::function<void(void* task, void* stepRecord)>& body) {
    const auto start = std::chrono::steady_clock::now();
    StepResult result;
    g_statementText = statementText;
    ++g_stepSerial;
    g_termination = nullptr;
    g_outputStatus = 0;
    // The results of both take calls are dropped on purpose: what was left from before must not
    // count against this step.
    takePendingWorkerStatus();
    takeLargestFailure();
    resetMemoryPhases();
    std::set_new_handler(&heapExhausted);
    // The log's error count is not reset per step, so the step's own errors are the difference
    // from this value.
    const int errorsBefore = hostLog().errors();
    StepRecords& records = beginStepRecords();
    void* task = records.task.task_handle;
    void* stepRecord = &records.task;
    try {
        // Inside the try, so that a hook which exits or runs out of memory ends the step just as
        // the body would.
        for (StepHook h : beginHooks()) h(0);
        body(task, stepRecord);
        result.mainReturned = true;
        issueMessage(kHostCatalogue, kMsgMainReturned, {procedure.c_str()});
    } catch (const StepExit& e) {
        result.status = e.status;
    } catch (const std::bad_alloc&) {
        // The C++ heap could not meet a request: the step ends as for a
        // refused pool block (the new-handler has counted it).
        result.status = kStepNoMemory;
    }
    // The higher status wins: 0 from the main routine and 120 from a worker give 120.
    result.status = std::max(result.status, takePendingWorkerStatus());
    // A step that ran out of memory without a word of its own still says so,
    // and so does a step that failed for another reason after a request for
    // memory was refused: its own error may name only what could not be done.
    const FailedRequest failed = takeLargestFailure();
    // A step that ended for lack of memory is reported only if it logged no error itself.
    // Otherwise a refused request of known size must come with a failing status or a logged error,
    // so a step that recovered and ended well says nothing.
    if (result.status == kStepNoMemory ? hostLog().errors() == errorsBefore
                                       : failed.bytes > 0 && (result.status >= kStepError ||
                                                              hostLog().errors() > errorsBefore))
        reportOutOfMemory(failed);
    if (HostTerminationFn cb = g_termination) {
        g_termination = nullptr;  // once, whatever happens inside it
        // A StepExit must not leave runStep from here, or the threads would not be joined and the
        // pools not freed. It can raise the status but not lower it.
        try {
            cb(task, result.status, 0, 0);
        } catch (const StepExit& e) {
            hostLog().internalError("the termination callback of " + procedure +
                                    " ended with status " + std::to_string(e.status));
            result.status = std::max(result.status, e.status);
        }
    }
    // Comes before the hooks and before the pools are destroyed, since a running worker could
    // still use the step's memory.
    joinStepThreads();
    runEndHooks(StepEndPhase::Threads, result.status);
    runEndHooks(StepEndPhase::UtilityFiles, result.status);
    runEndHooks(StepEndPhase::Output, result.status);
    runEndHooks(StepEndPhase::Pools, result.status);
    result.status = std::max(result.status, g_outputStatus);
    g_outputStatus = 0;
    // Taken after the end hooks, so errors they log belong to this step.
    result.errors = hostLog().errors() - errorsBefore;
    clearStepRecords();
    // Pools and strings go after the callback and the hooks, which may still use them.
    destroyStepPools();
    text::releaseAllStrings();
    g_statementText.clear();
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace host
