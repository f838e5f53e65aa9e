/*
 * Gives each worker thread a task object and follows it from start to join. kernelStartThread
 * lists the thread and makes it waitable before it runs; the trampoline binds the task to the
 * thread, runs the routine and signals the end. A thread is freed by whoever takes it off the
 * list, either threadJoin or joinStepThreads at the end of the step. Worker failures do not cross
 * threads as exceptions: they are raised into one pending status, which takePendingWorkerStatus
 * hands over and clears.
 */
#include "host/core/task_threads.h"

#include <climits>

#include "common/host/abi/thread_objects.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "host/core/host_messages.h"
#include "host/core/host_runtime.h"
#include "host/core/issue_message.h"
#include "host/core/kernel.h"
#include "host/core/log.h"
#include "host/core/step_exit.h"
#include "host/core/step_runner.h"
#include "host/core/sync_objects.h"
#include "host/core/thread_start.h"

namespace host {
namespace {

inline constexpr int kThreadWords = 28;
inline constexpr int64_t kFirstWorkerTaskId = 2;

// ---- tasks ----
using ErrorCallbackFn = int32_t (*)(void* task, void* record, int64_t code, int64_t extra);

struct TaskExtra {
    ErrorCallbackFn callback = nullptr;
    void* record = nullptr;
};

std::mutex g_taskMutex;
// Keyed by task address and guarded by g_taskMutex. An entry must go before its task is freed, or
// a later task at the same address would inherit the callback.
std::map<const TaskObject*, TaskExtra> g_taskExtras;
TaskObject* g_mainTask = nullptr;
thread_local TaskObject* t_task = nullptr;

int32_t taskRegisterErrorCallback(void* task, void* cb, void* record, int64_t) {
    std::lock_guard lock(g_taskMutex);
    g_taskExtras[static_cast<TaskObject*>(task)] = {reinterpret_cast<ErrorCallbackFn>(cb), record};
    return 0;
}
int32_t taskRemoveErrorCallback(void* task) {
    std::lock_guard lock(g_taskMutex);
    g_taskExtras.erase(static_cast<TaskObject*>(task));
    return 0;
}
[[noreturn]] void taskReturnToTrap(void* /*task*/, void* trap, int64_t value, int64_t /*extra*/) {
    // setjmp returns 0 on its first pass, so a 0 is sent as 1 to keep the two apart. The jump runs
    // no destructors, so the frames it leaves must not own objects that need them.
    std::longjmp(*static_cast<std::jmp_buf*>(trap), static_cast<int>(value == 0 ? 1 : value));
}

int32_t taskWait(void* task, int32_t count, void* const* objects, int32_t* index, int32_t waitAll,
                 int64_t timeout) {
    // Only the low byte of waitAll counts: 0x100 waits for any object, 0x101 for all.
    return waitForObjects(static_cast<TaskObject*>(task), count, objects, index,
                          (waitAll & 0xFF) != 0, timeout);
}
// The request form: {count, events, index pointer, wait-all byte, timeout,
// mode}. Mode bit 4 lets an interrupt of the task end the wait; without it
// the wait ignores interrupts.
int32_t taskWaitAll(void* task, const TaskWaitRequest* request) {
    // The upper limit comes before the cast to 32 bits, which could otherwise turn a huge count
    // into a small one.
    if (!request || request->count <= 0 || request->count > INT32_MAX) return kStatusNoTask;
    const bool interruptible = (request->mode & kWaitModeInterruptible) != 0;
    return waitForObjects(interruptible ? static_cast<TaskObject*>(task) : nullptr,
                          static_cast<int32_t>(request->count), request->events, request->index, true,
                          request->timeout < 0 ? -1 : request->timeout);
}
int32_t taskInterrupt(void* task) {
    TaskObject* t = static_cast<TaskObject*>(task);
    interruptTasks(&t, 1, false);
    return 0;
}

// ---- threads ----
using ThreadRoutine = int64_t (*)(void* argument);

struct ThreadObject {
    void* words[kThreadWords];
    TaskObject task;
    std::thread thread;
    bool failed = false;
};

std::mutex g_threadMutex;
std::vector<ThreadObject*> g_stepThreads;
// Guarded by g_threadMutex and not reset between steps, so worker ids keep rising through the run.
int64_t g_nextTaskId = kFirstWorkerTaskId;
std::atomic<int32_t> g_pendingWorkerStatus{0};

void joinAndFree(ThreadObject* t) {
    // The join comes first, because the trampoline uses the object until its last lines.
    if (t->thread.joinable()) t->thread.join();
    removeWaitable(t);
    taskRemoveErrorCallback(&t->task);
    delete t;
}

int32_t threadJoin(void* th) {
    auto* t = static_cast<ThreadObject*>(th);
    {
        std::lock_guard lock(g_threadMutex);
        auto it = std::find(g_stepThreads.begin(), g_stepThreads.end(), t);
        // The handle is only compared, not dereferenced, so one that was already joined gives a
        // status instead of touching freed memory. Erasing it under the mutex leaves a single
        // owner for the join and the delete.
        if (it == g_stepThreads.end()) return kStatusNoTask;
        g_stepThreads.erase(it);
    }
    // Done without the mutex, since the thread being joined may itself need it to start or join
    // another.
    joinAndFree(t);
    return 0;
}
int32_t threadRequestStop(void* th, int64_t, int64_t) {
    // Changes only the state word; a wait the thread is blocked in goes on until it is signalled
    // or interrupted.
    static_cast<ThreadObject*>(th)->task.state = 1;
    return 0;
}
int32_t threadResume(void*, int64_t, int64_t) { return 0; }

void trampoline(ThreadObject* t, ThreadRoutine routine, void* argument, void* endEvent) {
    t_task = &t->task;
    try {
        routine(argument);
    } catch (const StepExit& e) {
        t->failed = true;
        issueMessage(kHostCatalogue, kMsgWorkerEnded, {e.status});
    } catch (const std::bad_alloc&) {
        // The step reports the memory that could not be had.
        t->failed = true;
        raisePendingWorkerStatus(kStepNoMemory);
    }
    t_task = nullptr;
    setSignaled(t, true);
    if (endEvent) setSignaled(endEvent, true);
}

std::atomic<int64_t> g_lastTrappedError{0};

}  // namespace

void reportThreadNotStarted(const std::system_error& e) {
    static std::atomic<int64_t> reportedInRun{-1};
    const int64_t step = stepSerial();
    // exchange hands back the previous serial, so when several threads fail at once in step 7,
    // only the first sees another number and writes the message.
    if (reportedInRun.exchange(step) == step) return;  // once in a step
    issueMessage(kHostCatalogue, kMsgThreadNotStarted, {e.code().message().c_str()});
}

void* kernelStartThread(HostKernel*, void* startBlock, int64_t, int64_t) {
    if (!startBlock) return nullptr;
    void* const* block = static_cast<void* const*>(startBlock);
    auto routine = reinterpret_cast<ThreadRoutine>(block[kStartBlockRoutine]);
    if (!routine) return nullptr;
    auto* t = new ThreadObject{};
    t->words[kThreadJoin] = reinterpret_cast<void*>(&threadJoin);
    t->words[kThreadRequestStop] = reinterpret_cast<void*>(&threadRequestStop);
    t->words[kThreadResume] = reinterpret_cast<void*>(&threadResume);
    {
        std::lock_guard lock(g_threadMutex);
        initTaskObject(t->task, g_nextTaskId++);
        g_stepThreads.push_back(t);
    }
    // Must precede the start: a short routine may end before startHostThread returns, and
    // setSignaled ignores an object that is not registered, so the end would be lost.
    addWaitable(t);
    try {
        t->thread = startHostThread(trampoline, t, routine, block[kStartBlockArgument],
                                    block[kStartBlockEndEvent]);
    } catch (const std::system_error& e) {
        // No thread: the caller gets null, as for any failed start.
        reportThreadNotStarted(e);
        {
            std::lock_guard lock(g_threadMutex);
            g_stepThreads.erase(std::find(g_stepThreads.begin(), g_stepThreads.end(), t));
        }
        removeWaitable(t);
        delete t;
        return nullptr;
    }
    return t;
}

void* kernelCurrentTask(HostKernel*, int32_t, void* const*, int32_t*) {
    return currentTaskObject();
}

void initTaskObject(TaskObject& task, int64_t id) {
    std::fill(std::begin(task.words), std::end(task.words), nullptr);
    task.words[kTaskIdWord] = reinterpret_cast<void*>(id);
    task.words[kTaskRemoveErrorCallback] = reinterpret_cast<void*>(&taskRemoveErrorCallback);
    task.words[kTaskRegisterErrorCallback] = reinterpret_cast<void*>(&taskRegisterErrorCallback);
    task.words[kTaskReturnToTrap] = reinterpret_cast<void*>(&taskReturnToTrap);
    // The static_cast compiles only while taskWait matches the table's function type, a check that
    // reinterpret_cast alone would not make.
    task.words[kTaskWait] = reinterpret_cast<void*>(static_cast<TaskWaitFn>(&taskWait));
    task.words[kTaskWaitAll] = reinterpret_cast<void*>(static_cast<TaskWaitRequestFn>(&taskWaitAll));
    task.words[kTaskInterrupt] = reinterpret_cast<void*>(&taskInterrupt);
    task.state = 0;
    task.interrupt = 0;
}

void setMainTaskObject(TaskObject* task) {
    g_mainTask = task;
    kernelObject()->slot[kKernelMainTask] = task;
}

// Threads that did not come through the trampoline count as the main task.
TaskObject* currentTaskObject() { return t_task ? t_task : g_mainTask; }

void raisePendingWorkerStatus(int32_t status) {
    // Keeps the highest status. If the value is 4 and two workers raise 8 and 12, a failed
    // exchange reloads cur and the loop tries again, so 12 remains in either order. Statuses of 0
    // or less leave no trace.
    int32_t cur = g_pendingWorkerStatus.load();
    while (status > cur && !g_pendingWorkerStatus.compare_exchange_weak(cur, status)) {
    }
}

int32_t takePendingWorkerStatus() { return g_pendingWorkerStatus.exchange(0); }

// Runs on the worker that called hostExitStep. Nothing here owns an object
// with a destructor: the callback may leave by longjmp.
bool exitOnWorkerThread(int32_t status) {
    TaskObject* task = t_task;
    // False tells the caller that this is not a worker; on a worker the function does not return.
    if (!task) return false;
    // Both statuses are recorded before the callback runs, because it may not come back.
    raisePendingWorkerStatus(status);
    g_lastTrappedError.store(status);
    ErrorCallbackFn cb = nullptr;
    void* record = nullptr;
    {
        // The callback is copied out and called after the mutex is released: a longjmp past the
        // guard would leave it locked, and the callback may want to remove itself, which takes the
        // same mutex.
        std::lock_guard lock(g_taskMutex);
        auto it = g_taskExtras.find(task);
        if (it != g_taskExtras.end()) {
            cb = it->second.callback;
            record = it->second.record;
        }
    }
    if (cb) cb(task, record, status, 0);
    throw StepExit{status};
}

void joinStepThreads() {
    std::vector<ThreadObject*> threads;
    {
        std::lock_guard lock(g_threadMutex);
        // Taking the whole list makes this function the owner; a later threadJoin on one of these
        // handles finds nothing.
        threads.swap(g_stepThreads);
    }
    // Threads still running when their step ends are asked to stop, and any
    // wait they are blocked in is interrupted, so the run cannot hang here.
    std::vector<TaskObject*> tasks;
    for (ThreadObject* t : threads) tasks.push_back(&t->task);
    // All are told to stop before the first join, since one thread may be waiting for another
    // further down the list.
    interruptTasks(tasks.data(), tasks.size(), true);
    for (ThreadObject* t : threads) joinAndFree(t);
}

int64_t lastTrappedError() { return g_lastTrappedError.load(); }

}  // namespace host
