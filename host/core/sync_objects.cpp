/*
 * Builds the events and locks that callers use through function pointers stored in the objects'
 * words, and the single wait mechanism behind events and threads. A wait sleeps on one shared
 * condition variable and rechecks a map from object address to signalled flag; setSignaled,
 * removeWaitable and interruptTasks change what it checks under the same mutex and then wake the
 * waiters. Locks stay out of that map and block on a shared mutex of their own. Events and locks
 * are also tracked per step, so that a step-end hook can free those still left.
 */
#include "host/core/sync_objects.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "host/core/host_runtime.h"
#include "host/core/step_runner.h"

namespace host {
namespace {

// A wait that ends early because the task was interrupted, or ran out of time.
inline constexpr int32_t kWaitFailed = kStatusWaitInterrupted;
inline constexpr int kEventWords = 6;
inline constexpr int kLockWords = 5;

struct WaitState {
    std::mutex mutex;
    std::condition_variable cv;
    std::unordered_map<const void*, bool> signaled;  // every live waitable object
};

WaitState& waits() {
    static WaitState w;
    return w;
}

// Events and locks a step made and has not released yet; the host releases
// them when the step ends (a step that ends early leaves them behind).
struct StepObjects {
    std::mutex mutex;
    std::unordered_set<void*> events, locks;
};

StepObjects& stepObjects() {
    static StepObjects s;
    return s;
}

// The pointer to member picks the events or the locks, so both kinds share one mutex and one
// insert-or-erase path.
void track(std::unordered_set<void*> StepObjects::*set, void* object, bool live) {
    StepObjects& s = stepObjects();
    std::lock_guard lock(s.mutex);
    if (live)
        (s.*set).insert(object);
    else
        (s.*set).erase(object);
}

// ---- events: manual reset ----
struct EventObject {
    void* words[kEventWords];
};

int32_t eventRelease(void* ev) {
    // Untracked first, so that releaseStepObjects does not delete the event a second time. The
    // wait entry goes before the memory does, because a new event may get the same address.
    track(&StepObjects::events, ev, false);
    removeWaitable(ev);
    delete static_cast<EventObject*>(ev);
    return 0;
}
int32_t eventReset(void* ev) {
    setSignaled(ev, false);
    return 0;
}
int32_t eventSignal(void* ev, int64_t) {
    setSignaled(ev, true);
    return 0;
}

// ---- locks: a shared mutex ----
struct LockObject {
    void* words[kLockWords];
    std::shared_mutex mutex;
    std::mutex ownerMutex;
    // Holds the default id, which no running thread has, while nobody owns the lock exclusively.
    // Guarded by ownerMutex.
    std::thread::id exclusiveOwner;
};

int32_t lockDestroy(void* l) {
    track(&StepObjects::locks, l, false);
    delete static_cast<LockObject*>(l);
    return 0;
}
int32_t lockAcquire(void* l, int64_t exclusive, int64_t) {
    auto* lock = static_cast<LockObject*>(l);
    if (exclusive) {
        lock->mutex.lock();
        std::lock_guard g(lock->ownerMutex);
        // Written only once the lock is held, so a thread still queueing cannot replace the
        // holder's id.
        lock->exclusiveOwner = std::this_thread::get_id();
    } else {
        lock->mutex.lock_shared();
    }
    return 0;
}
int32_t lockRelease(void* l) {
    auto* lock = static_cast<LockObject*>(l);
    bool exclusive = false;
    {
        // The caller does not say how it acquired the lock, so the owner id decides which unlock
        // is due. It is cleared before the unlock; cleared afterwards, it could wipe the id of the
        // next exclusive holder.
        std::lock_guard g(lock->ownerMutex);
        if (lock->exclusiveOwner == std::this_thread::get_id()) {
            lock->exclusiveOwner = {};
            exclusive = true;
        }
    }
    if (exclusive)
        lock->mutex.unlock();
    else
        lock->mutex.unlock_shared();
    return 0;
}

}  // namespace

void addWaitable(const void* obj) {
    std::lock_guard lock(waits().mutex);
    waits().signaled[obj] = false;
}

void removeWaitable(const void* obj) {
    {
        std::lock_guard lock(waits().mutex);
        waits().signaled.erase(obj);
    }
    waits().cv.notify_all();
}

void setSignaled(const void* obj, bool on) {
    {
        std::lock_guard lock(waits().mutex);
        auto it = waits().signaled.find(obj);
        // A signal for an object already released is dropped, so no entry appears for a dead
        // address.
        if (it == waits().signaled.end()) return;
        it->second = on;
    }
    waits().cv.notify_all();
}

void* kernelCreateEvent(HostKernel*, const void*, int64_t, int64_t) {
    auto* ev = new EventObject{};
    ev->words[kEventRelease] = reinterpret_cast<void*>(&eventRelease);
    ev->words[kEventReset] = reinterpret_cast<void*>(&eventReset);
    ev->words[kEventSignal] = reinterpret_cast<void*>(&eventSignal);
    addWaitable(ev);
    track(&StepObjects::events, ev, true);
    return ev;
}

void* kernelCreateLock(HostKernel*, int64_t, int64_t, int64_t) {
    auto* l = new LockObject;
    // Without braces, new leaves this array uninitialized, so the slots not set below need an
    // explicit null.
    std::fill(std::begin(l->words), std::end(l->words), nullptr);
    l->words[kLockDestroy] = reinterpret_cast<void*>(&lockDestroy);
    l->words[kLockAcquire] = reinterpret_cast<void*>(&lockAcquire);
    l->words[kLockRelease] = reinterpret_cast<void*>(&lockRelease);
    track(&StepObjects::locks, l, true);
    return l;
}

namespace {

// Runs after the step's threads are joined, so nothing waits on these any more.
void releaseStepObjects(int32_t) {
    std::unordered_set<void*> events, locks;
    {
        StepObjects& s = stepObjects();
        std::lock_guard lock(s.mutex);
        events.swap(s.events);
        locks.swap(s.locks);
    }
    for (void* ev : events) {
        removeWaitable(ev);
        delete static_cast<EventObject*>(ev);
    }
    for (void* l : locks) delete static_cast<LockObject*>(l);
}

struct Registration {
    Registration() { addStepEndHook(StepEndPhase::Threads, &releaseStepObjects); }
} const g_registration;

}  // namespace

int32_t waitForObjects(TaskObject* task, int32_t count, void* const* objects, int32_t* index,
                       bool all, int64_t timeout) {
    if (count <= 0 || !objects) return kStatusNoTask;
    WaitState& w = waits();
    std::unique_lock lock(w.mutex);
    // Runs with the mutex held, before sleeping and after each wake. If objects 1 and 2 of three
    // are signalled, setCount is 2 and firstSet is 1: a wait for any ends with index 1, a wait for
    // all sleeps on. An interrupt ends the wait without writing the index.
    auto ready = [&]() -> bool {
        if (task && task->interrupt) return true;
        int firstSet = -1, setCount = 0;
        for (int32_t i = 0; i < count; ++i) {
            auto it = w.signaled.find(objects[i]);
            if (it == w.signaled.end() || it->second) {
                ++setCount;
                if (firstSet < 0) firstSet = i;
            }
        }
        if (all ? setCount == count : setCount > 0) {
            if (index) *index = all ? 0 : firstSet;
            return true;
        }
        return false;
    };
    if (timeout < 0) {
        w.cv.wait(lock, ready);
    } else if (!w.cv.wait_for(lock, std::chrono::milliseconds(timeout), ready)) {
        return kWaitFailed;
    }
    // An interrupt wins even if the objects are signalled as well. Clearing the flag makes one
    // interrupt end one wait.
    if (task && task->interrupt) {
        task->interrupt = 0;
        return kWaitFailed;
    }
    return 0;
}

void interruptTasks(TaskObject* const* tasks, std::size_t count, bool stop) {
    {
        // The flags change under the waiters' mutex; otherwise a task that has just tested its
        // flag but is not yet asleep would miss the wake.
        std::lock_guard lock(waits().mutex);
        for (std::size_t i = 0; i < count; ++i) {
            tasks[i]->interrupt = 1;
            if (stop) tasks[i]->state = 1;
        }
    }
    waits().cv.notify_all();
}

}  // namespace host
