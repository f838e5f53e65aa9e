// The step runner: leaving by hostExitStep, the termination callback, the
// step's clean-up, worker threads that exit, and the service table.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdarg>
#include <thread>
#include <vector>

#include "host/core/host_runtime.h"
#include "host/core/interrupts.h"
#include "host/core/issue_message.h"
#include "host/core/kernel.h"
#include "host/core/log.h"
#include "host/core/pool.h"
#include "host/core/service_table.h"
#include "host/core/services.h"
#include "host/core/step_runner.h"
#include "host/core/tests/module_calls.h"
#include "host/text/string_object.h"

using namespace host;

namespace {

// Looks the entry up the way a module does, by extension and slot in the host object's tables. The
// tables hold untyped pointers, so Fn must be the exact signature of that service; the compiler
// cannot check it.
template <class Fn>
Fn* service(int ext, int slot) {
    return reinterpret_cast<Fn*>(hostObject()->service_tables[ext]->slot[slot]);
}

// Inside a step this call does not come back: control goes to the end of the step, or on a worker
// thread to its trap or trampoline. The tests place statements after it to prove that.
void exitWith(int32_t status) {
    service<hostExitStep_t>(hostExitStep_ext, hostExitStep_slot)(status, 0);
}

int g_terminations = 0;
int64_t g_terminationStatus = -1;
// Notes how often it ran and with which status. Both globals are reset in SetUp, so a test sees
// just its own calls.
void countTermination(void*, int64_t status, int64_t, int64_t) {
    ++g_terminations;
    g_terminationStatus = status;
}
// Ends the step a second time from within the step's own termination. The count shows whether the
// callback is entered again because of that.
void exitingTermination(void*, int64_t, int64_t, int64_t) {
    ++g_terminations;
    exitWith(3000);
}

void registerTermination(HostTerminationFn fn) {
    service<hostSetTerminationCallback_t>(hostSetTerminationCallback_ext,
                                          hostSetTerminationCallback_slot)(fn, 1);
}

// Gives each test a fresh log and fresh callback counters; the tests run a lambda as the step's
// main and then look at the result, the log and the host object.
class StepTest : public ::testing::Test {
  protected:
    void SetUp() override {
        hostLog().open("");
        g_terminations = 0;
        g_terminationStatus = -1;
    }
    // Looks for the text within single lines, so a text that spans two log lines is not found.
    bool logHas(const std::string& text) {
        for (const auto& l : hostLog().lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

TEST_F(StepTest, ExitStepEndsTheStepWithItsStatusAndTheCallbackRunsOnce) {
    bool after = false;
    // The lambda stands in for a module's main and receives the task handle and the task record,
    // the same two that the host object points to while the step runs.
    StepResult r = runStep("KORVEL", "korvel;", [&](void* task, void* record) {
        EXPECT_EQ(task, hostObject()->main_task->task_handle);
        EXPECT_EQ(record, hostObject()->main_task);
        registerTermination(&countTermination);
        exitWith(1012);
        // Reached only if exitWith returned, which is what the check on after rules out.
        after = true;
    });
    EXPECT_FALSE(after);
    EXPECT_EQ(r.status, 1012);
    // Tells a step that left through hostExitStep from one whose main returned; the status alone
    // cannot, as both may be 0.
    EXPECT_FALSE(r.mainReturned);
    EXPECT_EQ(g_terminations, 1);
    EXPECT_EQ(g_terminationStatus, 1012);
}

TEST_F(StepTest, AMainThatReturnsStillGetsItsCallbackOnce) {
    StepResult r =
        runStep("KORVEL", "", [&](void*, void*) { registerTermination(&countTermination); });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.mainReturned);
    EXPECT_EQ(g_terminations, 1);
    // the callback belongs to its step: the next step does not call it
    runStep("KORVEL", "", [&](void*, void*) { exitWith(4); });
    EXPECT_EQ(g_terminations, 1);
}

TEST_F(StepTest, AnExitInsideTheCallbackIsCaughtAndLogged) {
    StepResult r = runStep("PELTRAX", "", [&](void*, void*) {
        registerTermination(&exitingTermination);
        exitWith(4);
    });
    EXPECT_EQ(g_terminations, 1);
    // The status given inside the callback, 3000, replaces the 4 that the main ended with, and the
    // callback is not run a second time.
    EXPECT_EQ(r.status, 3000);
    EXPECT_TRUE(
        logHas("ERROR: internal: the termination callback of PELTRAX ended with status 3000"));
}

TEST_F(StepTest, TheStepTakesDownItsPoolsRecordsAndStrings) {
    runStep("KORVEL", "korvel data=a;", [&](void*, void*) {
        HostObject* h = hostObject();
        // A failed ASSERT returns from the lambda only, so the step would still end in order and
        // the checks after runStep would still run.
        ASSERT_NE(h->long_lived_pool, nullptr);
        ASSERT_NE(h->procedure_pool, nullptr);
        // While the main task runs, its record holds this marker and not the address of a task.
        EXPECT_EQ(h->main_task->current_task, kTaskIsSelf);
        EXPECT_NE(h->main_task->statement_area->inner, nullptr);
        EXPECT_EQ(stepStatementText(), "korvel data=a;");
        // This block, the string and the pool below are left unreleased on purpose; the step's end
        // has to reclaim them.
        void* b = h->procedure_pool->allocate(h->procedure_pool, 400, kPoolZeroed);
        EXPECT_NE(b, nullptr);
        service<hostString_t>(hostString_ext, hostString_slot)("kept", -1);
        host_svc::hostPoolCreate(0, kPoolBlockGranule, 0);
        exitWith(0);
    });
    EXPECT_EQ(livePoolCount(), 0u);
    EXPECT_EQ(text::liveStringCount(), 0u);
    // The host object outlives the step, so its pointers to the step's record and pool must be
    // cleared, or the next user would follow them into freed memory.
    EXPECT_EQ(hostObject()->main_task, nullptr);
    EXPECT_EQ(hostObject()->procedure_pool, nullptr);
}

TEST_F(StepTest, AServiceWithoutAnEntryEndsTheStepWith120) {
    // 212 and 4 are the extension and slot; the log line shows them as 212/4 with the name, so
    // that the service can be found.
    StepResult r = runStep("KORVEL", "",
                           [&](void*, void*) { unimplementedService(212, 4, "hostNextByGroup"); });
    EXPECT_EQ(r.status, 120);
    EXPECT_TRUE(logHas("ERROR: host service 212/4 hostNextByGroup not implemented"));
}

TEST_F(StepTest, EveryServiceOfTheListHasAnEntry) {
    for (const HostServiceInfo& s : kHostServices)
        EXPECT_NE(serviceEntry(s.extension, s.slot), nullptr) << s.name;
}

// ---- worker threads ----
namespace {

// Shared between the test and the worker thread. trapped may be read once runWorker has returned,
// since that joins the thread; registerCallback must be set before the thread starts.
struct Worker {
    std::jmp_buf trap;
    int trapped = 0;
    bool registerCallback = true;
};

// Called when the worker exits. record is the Worker given at registration; the jump goes through
// the task's slot into its trap with code + 1, so an exit with 1016 arrives as 1017 and shows
// which way it came.
int32_t workerCallback(void* task, void* record, int64_t code, int64_t extra) {
    auto* w = static_cast<Worker*>(record);
    slot_entry<void (*)(void*, void*, int64_t, int64_t)>(task, kTaskReturnToTrap)(task, &w->trap,
                                                                                  code + 1, extra);
    // Reached only if the slot came back without jumping.
    return 2;
}

// The order matters: the callback is registered, then the trap is set, then the thread exits. An
// exit before setjmp would send the callback to a trap that does not exist yet.
int64_t workerBody(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    HostKernel* k = hostKernel();
    void* task = slot_entry<KernelCurrentTaskFn>(k, kKernelCurrentTask)(k, 0, nullptr, nullptr);
    if (w->registerCallback)
        slot_entry<int32_t (*)(void*, void*, void*, int64_t)>(task, kTaskRegisterErrorCallback)(
            task, reinterpret_cast<void*>(&workerCallback), w, 0);
    // setjmp returns 0 the first time and the code goes on to exitWith. The jump makes it return
    // again with 1017, which is stored, and the routine ends normally. The jump is valid because
    // this function has not returned.
    if (int v = setjmp(w->trap)) {
        w->trapped = v;
        return 0;
    }
    exitWith(1016);
    return 0;
}

// Starts one worker and returns after it has ended. The event has to outlive the thread that
// signals it, so the steps are wait, join, and then release of the event.
void runWorker(Worker& w) {
    HostKernel* k = hostKernel();
    void* end = slot_entry<KernelCreateEventFn>(k, kKernelCreateEvent)(k, nullptr, 0, 0);
    // The words not set below stay null, which the start routine takes as not given.
    void* block[8] = {};
    block[kStartBlockRoutine] = reinterpret_cast<void*>(&workerBody);
    block[kStartBlockArgument] = &w;
    block[kStartBlockEndEvent] = end;
    void* thread = slot_entry<KernelStartThreadFn>(k, kKernelStartThread)(k, block, 0, 0);
    ASSERT_NE(thread, nullptr);
    void* task = slot_entry<KernelCurrentTaskFn>(k, kKernelCurrentTask)(k, 0, nullptr, nullptr);
    // Starts at -1 so that the 0 checked below must come from the wait.
    int32_t index = -1;
    void* objects[] = {end};
    EXPECT_EQ(slot_entry<TaskWaitFn>(task, kTaskWait)(task, 1, objects, &index, 1, kWaitForever),
              0);
    EXPECT_EQ(index, 0);
    slot_entry<int32_t (*)(void*)>(thread, kThreadJoin)(thread);
    slot_entry<int32_t (*)(void*)>(end, kEventRelease)(end);
}

}  // namespace

TEST_F(StepTest, AWorkerThatExitsReturnsToItsTrapAndRaisesTheStepStatus) {
    Worker w;
    // The main itself ends with 4, yet the step reports the worker's 1016: the higher status from
    // a worker is not lost.
    StepResult r = runStep("KORVEL", "", [&](void*, void*) {
        runWorker(w);
        exitWith(4);
    });
    EXPECT_EQ(w.trapped, 1017);  // code + 1, through the task's return-to-trap slot
    EXPECT_EQ(r.status, 1016);
}

TEST_F(StepTest, AWorkerWithoutCallbackIsEndedByItsTrampoline) {
    Worker w;
    w.registerCallback = false;
    StepResult r = runStep("KORVEL", "", [&](void*, void*) { runWorker(w); });
    // The worker did set its trap, but without a callback nothing jumps to it, so trapped keeps
    // its 0. The trampoline ends the thread instead, and the end event is still signalled, or
    // runWorker would hang.
    EXPECT_EQ(w.trapped, 0);
    EXPECT_EQ(r.status, 1016);
    EXPECT_TRUE(logHas("worker thread ended with status 1016"));
}

TEST_F(StepTest, EventsWaitForAnyOrAll) {
    runStep("KORVEL", "", [&](void*, void*) {
        HostKernel* k = hostKernel();
        auto create = slot_entry<KernelCreateEventFn>(k, kKernelCreateEvent);
        void* a = create(k, nullptr, 0, 0);
        void* b = create(k, nullptr, 0, 0);
        void* task = slot_entry<KernelCurrentTaskFn>(k, kKernelCurrentTask)(k, 0, nullptr, nullptr);
        auto wait = slot_entry<TaskWaitFn>(task, kTaskWait);
        void* both[] = {a, b};
        int32_t index = -1;
        // The fifth argument chooses between any object (0) and all of them (1); the last is the
        // time limit.
        EXPECT_NE(wait(task, 2, both, &index, 0, 10), 0);  // nothing signalled: times out
        slot_entry<int32_t (*)(void*, int64_t)>(b, kEventSignal)(b, 0);
        EXPECT_EQ(wait(task, 2, both, &index, 0, kWaitForever), 0);
        EXPECT_EQ(index, 1);
        // b is still signalled but a is not, so waiting for both has to time out.
        EXPECT_NE(wait(task, 2, both, &index, 1, 10), 0);  // not all
        // An event stays signalled after a wait. Without this reset the next wait could be met by
        // b, and index would not prove that a was seen.
        slot_entry<int32_t (*)(void*)>(b, kEventReset)(b);
        slot_entry<int32_t (*)(void*, int64_t)>(a, kEventSignal)(a, 0);
        EXPECT_EQ(wait(task, 2, both, &index, 0, kWaitForever), 0);
        EXPECT_EQ(index, 0);
        slot_entry<int32_t (*)(void*)>(a, kEventRelease)(a);
        slot_entry<int32_t (*)(void*)>(b, kEventRelease)(b);
        exitWith(0);
    });
}

namespace {
// A thread routine that waits on an event nobody signals; only an interruption from outside can
// end it.
int64_t waitForever(void* event) {
    HostKernel* k = hostKernel();
    void* task = slot_entry<KernelCurrentTaskFn>(k, kKernelCurrentTask)(k, 0, nullptr, nullptr);
    void* objects[] = {event};
    int32_t index = 0;
    return slot_entry<TaskWaitFn>(task, kTaskWait)(task, 1, objects, &index, 1, kWaitForever);
}
}  // namespace

// The event is declared outside the lambda but created inside the step. No end event is given and
// the thread is not joined, so ending the step is alone responsible for waking it.
TEST_F(StepTest, AThreadLeftWaitingIsInterruptedWhenItsStepEnds) {
    void* never = nullptr;
    StepResult r = runStep("KORVEL", "", [&](void*, void*) {
        HostKernel* k = hostKernel();
        never = slot_entry<KernelCreateEventFn>(k, kKernelCreateEvent)(k, nullptr, 0, 0);
        void* block[8] = {};
        block[kStartBlockRoutine] = reinterpret_cast<void*>(&waitForever);
        block[kStartBlockArgument] = never;
        ASSERT_NE(slot_entry<KernelStartThreadFn>(k, kKernelStartThread)(k, block, 0, 0), nullptr);
        exitWith(0);
    });
    EXPECT_EQ(r.status, 0);  // reached at all: the step's end did not hang on the thread
    // The event the step left behind was released with the step (the
    // sanitizer build checks that nothing leaks).
}

TEST_F(StepTest, SystemQueriesFillTheirRecords) {
    auto query = slot_entry<KernelSystemQueryFn>(hostKernel(), kKernelSystemQuery);
    // One word longer than the record: the extra word holds a pattern that must survive the query.
    int64_t record[kQuerySystemRecordWords + 1];
    record[kQuerySystemRecordWords] = 0x5A5A;
    ASSERT_EQ(query(kQuerySystemRecord, record, kQueryFlags), 0);
    EXPECT_GT(record[6], 0);
    EXPECT_EQ(record[kQuerySystemRecordWords], 0x5A5A);  // nothing written past 25 words
    double clock[2];
    ASSERT_EQ(query(kQueryClock, clock, 0x10800000u), 0);
    // Neither number is used alone; their difference is the time in seconds since 1970. The bound
    // of 1.7e9 lies in November 2023, so the test needs a machine whose clock is set later than
    // that.
    EXPECT_GT(clock[0] - clock[1], 1.7e9);  // seconds since 1970
    uint32_t trapped[2] = {7, 0x5A5A};
    ASSERT_EQ(query(kQueryTrappedError, trapped, kQueryFlags), 0);
    EXPECT_EQ(trapped[1], 0x5A5Au);  // a 32-bit word only
}

TEST_F(StepTest, LocksAreSharedOrExclusive) {
    HostKernel* k = hostKernel();
    void* lock = slot_entry<KernelCreateLockFn>(k, kKernelCreateLock)(k, 0, 0, 0);
    auto acquire = slot_entry<int32_t (*)(void*, int64_t, int64_t)>(lock, kLockAcquire);
    auto release = slot_entry<int32_t (*)(void*)>(lock, kLockRelease);
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The second argument is 1 for exclusive and 0 for shared. With 4 threads adding
                // 10000 each, the sum is 40000 only if no increment is lost.
                acquire(lock, 1, 1);
                ++counter;  // a data race unless the lock is exclusive
                release(lock);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    // The same thread takes the lock twice without releasing it; if a shared hold kept others out,
    // the second call would block and the test would hang. Each acquire needs its own release
    // before the lock is destroyed.
    acquire(lock, 0, 1);  // two shared holders at once
    acquire(lock, 0, 1);
    release(lock);
    release(lock);
    EXPECT_EQ(slot_entry<int32_t (*)(void*)>(lock, kLockDestroy)(lock), 0);
}

// A warning that recurs within a step is written once, then once more at the
// step's end with its count; a warning written once stays as it is. Output
// the step could not keep raises its status.
TEST_F(StepTest, RepeatedWarningsAreCountedAndLostOutputFailsTheStep) {
    auto warn = [](int32_t line) { issueMessage(0, 9005, {line, "x"}); };
    StepResult r = runStep("KORVEL", "korvel;", [&](void*, void*) {
        for (int i = 0; i < 12; ++i) warn(7);
        warn(8);
        // The main returns normally after this, so the 1012 of the result can only come from here.
        raiseStepOutputStatus(1012);
    });
    EXPECT_EQ(r.status, 1012);
    int seven = 0, eight = 0;
    std::string counted;
    for (const auto& l : hostLog().lines()) {
        if (l.find("Line 7:") != std::string::npos) {
            ++seven;
            if (l.find("(12 times in this step)") != std::string::npos) counted = l;
        }
        if (l.find("Line 8:") != std::string::npos) ++eight;
    }
    EXPECT_EQ(seven, 2);
    EXPECT_FALSE(counted.empty());
    EXPECT_EQ(eight, 1);
    // The next step starts counting afresh and with status 0.
    StepResult next = runStep("KORVEL", "korvel;", [&](void*, void*) { warn(7); });
    EXPECT_EQ(next.status, 0);
}

// Ctrl-C: the main task's interrupt word rises at once (threads watching it
// stop), and the step ends at its next log line with one error and the
// interrupt status; the termination callback still runs once.
TEST_F(StepTest, AnInterruptEndsTheStepAtItsNextServiceCall) {
    bool after = false;
    int64_t word = -1;
    StepResult r = runStep("KORVEL", "korvel;", [&](void*, void*) {
        registerTermination(&countTermination);
        test::logPrintf("before");
        requestInterrupt();
        // Read inside the step, right after the request and before another service is called, to
        // show that the word rises at once. Other threads may watch it, hence the atomic load.
        word = __atomic_load_n(&currentTaskObject()->interrupt, __ATOMIC_ACQUIRE);
        // This call ends the step in place of writing its line, so neither "after" in the log nor
        // the assignment below may appear.
        test::logPrintf("after");
        after = true;
    });
    EXPECT_FALSE(after);
    EXPECT_EQ(word, 1);
    EXPECT_EQ(r.status, kStepInterrupted);
    EXPECT_EQ(g_terminations, 1);
    EXPECT_TRUE(logHas("The step was interrupted"));
    EXPECT_FALSE(logHas("after"));
    EXPECT_TRUE(interruptRequested());
    // The request outlasts the step it ended. It has to be cleared here, or the next step would be
    // interrupted at its first log line too.
    clearInterrupt();
    EXPECT_EQ(runStep("KORVEL", "korvel;", [&](void*, void*) { test::logPrintf("x"); }).status, 0);
}

// A step that ends with 1016 and wrote no error says it ran out of memory,
// with the size of the largest request that failed.
TEST_F(StepTest, RunningOutOfMemoryIsNeverSilent) {
    StepResult r = runStep("KORVEL", "korvel;", [&](void*, void*) {
        Pool* p = poolCreate(nullptr, "big");
        // 2^61 bytes is the 2,305,843,009,213,693,952 of the message; divided by 2^40 it gives
        // 2^21 = 2097152.0, so TB is counted in powers of two. The failed request returns null and
        // does not end the step by itself.
        EXPECT_EQ(poolAllocate(p, int64_t(1) << 61, false), nullptr);
        exitWith(1016);
    });
    EXPECT_EQ(r.status, 1016);
    EXPECT_TRUE(logHas("The step ran out of memory: a request for 2,305,843,009,213,693,952 bytes "
                       "(2097152.0 TB) could not be met."));
}

// An error written during a step that still ends with success or a warning
// (a statement it skipped) makes the status the run reports an error; a step
// that already ends with a failure keeps its own status, and a step without
// an error keeps success.
TEST(StepErrorStatus, AnErrorNeverEndsWithSuccess) {
    hostLog().open("");
    struct Case {
        int32_t exit;  // -1: the main returns
        bool error;
        int32_t expected;
    };
    // An error lifts an ending of 0 or 4, or a plain return, to 1012. 120, 2000 and 3000 are
    // failures already and stay, even 120, which is the smaller number. Without an error the
    // status passes through unchanged.
    const Case cases[] = {{-1, true, 1012}, {0, true, 1012}, {4, true, 1012}, {120, true, 120},
                          {2000, true, 2000}, {3000, true, 3000}, {0, false, 0}, {4, false, 4},
                          {-1, false, 0}};
    for (const Case& c : cases) {
        StepResult r = runStep("KORVEL", "korvel;", [&](void*, void*) {
            if (c.error) issueMessage(0, 9001, {"X"});
            // Issued in every case to show that a message which is not an error leaves the status
            // alone: {0, false} must still report 0.
            issueMessage(0, 9006, {"m", "1"});
            if (c.exit >= 0) exitWith(c.exit);
        });
        // The comparison is with reportedStatus(r), the status the run reports, and not with
        // r.status, the one the step ended with.
        EXPECT_EQ(reportedStatus(r), c.expected) << "exit " << c.exit << ", error " << c.error;
    }
}
