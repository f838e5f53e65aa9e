// The thread-pool extension qxepdl: pools of n threads that run one worker
// routine on items taken from a FIFO queue, and the wait services 0/149 and
// 0/171 through which a module waits until a pool is idle.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "common/host/abi/thread_objects.h"
#include "host/core/kernel.h"
#include "host/core/log.h"
#include "host/core/services.h"
#include "host/core/step_exit.h"
#include "host/core/task_threads.h"
#include "host/core/thread_start.h"
#include "host/ext/runtime_extensions.h"

namespace host::ext {
namespace {

inline constexpr int kObjectWords = 10;
inline constexpr int32_t kRefused = -1;
inline constexpr int64_t kMaxPoolThreads = 1024;

struct PoolObject {
    void* words[kObjectWords] = {};
    PoolWorkerFn worker = nullptr;
    std::mutex mutex;
    std::condition_variable work;
    std::deque<void*> queue;
    int64_t active = 0;
    int64_t result = 0;
    bool stopping = false;
    void* idleEvent = nullptr;
    std::vector<std::thread> threads;
};

// An idle event is signalled once and then forgotten: its owner releases it
// after the wait and registers a new one for the next batch.
void signalIdleLocked(PoolObject* p) {
    if (p->idleEvent && p->queue.empty() && p->active == 0) {
        slot_entry<EventSignalFn>(p->idleEvent, kEventSignal)(p->idleEvent, 0);
        p->idleEvent = nullptr;
    }
}

void poolThread(PoolObject* p) {
    std::unique_lock lock(p->mutex);
    for (;;) {
        p->work.wait(lock, [&] { return p->stopping || !p->queue.empty(); });
        if (p->queue.empty()) return;  // stopping, nothing left
        void* item = p->queue.front();
        p->queue.pop_front();
        ++p->active;
        lock.unlock();
        int64_t r;
        try {
            r = p->worker(p, item);
        } catch (const StepExit& e) {
            // A worker that ends the step fails its item; the step keeps the status.
            raisePendingWorkerStatus(e.status);
            r = e.status != 0 ? e.status : kRefused;
        } catch (const std::bad_alloc&) {
            raisePendingWorkerStatus(kStepNoMemory);
            r = kStepNoMemory;
        }
        lock.lock();
        if (r != 0 && p->result == 0) p->result = r;
        --p->active;
        signalIdleLocked(p);
    }
}

int32_t poolTerminate(void* pool) {
    auto* p = static_cast<PoolObject*>(pool);
    {
        std::lock_guard lock(p->mutex);
        p->stopping = true;
    }
    p->work.notify_all();
    for (std::thread& t : p->threads)
        if (t.joinable()) t.join();
    p->threads.clear();
    return 0;
}

int32_t poolRelease(void* pool) {
    poolTerminate(pool);
    delete static_cast<PoolObject*>(pool);
    return 0;
}

int32_t poolEnqueue(void* pool, void* item) {
    auto* p = static_cast<PoolObject*>(pool);
    {
        std::lock_guard lock(p->mutex);
        if (p->stopping || p->threads.empty()) return kRefused;
        p->queue.push_back(item);
    }
    p->work.notify_one();
    return 0;
}

int64_t poolResult(void* pool) {
    auto* p = static_cast<PoolObject*>(pool);
    std::lock_guard lock(p->mutex);
    return p->result;
}

// The wait area that 0/149 prepared on this thread receives the event that is
// registered next, so that 0/171 knows what to wait for.
thread_local HostWaitBlock* t_preparedWait = nullptr;

int32_t poolRegisterIdleEvent(void* pool, void* event) {
    if (!event) return kRefused;
    auto* p = static_cast<PoolObject*>(pool);
    if (t_preparedWait) {
        t_preparedWait->event = event;
        t_preparedWait = nullptr;
    }
    std::lock_guard lock(p->mutex);
    p->idleEvent = event;
    slot_entry<EventResetFn>(event, kEventReset)(event);
    signalIdleLocked(p);
    return 0;
}

void* poolCreate(void*, const void* spec, int64_t, const void*) {
    const auto* block = static_cast<const PoolCreateBlock*>(spec);
    if (!block || !block->worker || block->threads < 1 || block->threads > kMaxPoolThreads)
        return nullptr;
    auto* p = new PoolObject;
    p->words[kPoolRelease] = reinterpret_cast<void*>(static_cast<PoolReleaseFn>(&poolRelease));
    p->words[kPoolEnqueue] = reinterpret_cast<void*>(static_cast<PoolEnqueueFn>(&poolEnqueue));
    p->words[kPoolTerminate] =
        reinterpret_cast<void*>(static_cast<PoolTerminateFn>(&poolTerminate));
    p->words[kPoolResult] = reinterpret_cast<void*>(static_cast<PoolResultFn>(&poolResult));
    p->words[kPoolRegisterIdleEvent] =
        reinterpret_cast<void*>(static_cast<PoolRegisterIdleEventFn>(&poolRegisterIdleEvent));
    p->worker = block->worker;
    try {
        for (int64_t i = 0; i < block->threads; ++i) p->threads.push_back(startHostThread(poolThread, p));
    } catch (const std::system_error& e) {
        reportThreadNotStarted(e);
        poolRelease(p);
        return nullptr;
    }
    return p;
}

struct ExtensionObject {
    void* words[kObjectWords] = {};
};

int32_t extensionRelease(void*) { return 0; }

}  // namespace

void* createThreadPoolExtension() {
    static ExtensionObject ext = [] {
        ExtensionObject e;
        e.words[kExtensionRelease] =
            reinterpret_cast<void*>(static_cast<ExtensionReleaseFn>(&extensionRelease));
        e.words[kExtensionCreate] =
            reinterpret_cast<void*>(static_cast<ExtensionCreateFn>(&poolCreate));
        return e;
    }();
    return &ext;
}

void prepareWait(HostWaitBlock* area) { t_preparedWait = area; }

}  // namespace host::ext

namespace host_svc {

inline constexpr int32_t kWaitRefused = -1;

int32_t hostExt0Slot149(void* area, void* frame) {
    if (!area) return kWaitRefused;
    auto* block = static_cast<HostWaitBlock*>(area);
    *block = HostWaitBlock{};
    if (frame) *static_cast<void**>(frame) = block;
    host::ext::prepareWait(block);
    return 0;
}

// Waits for the event of the wait block, without a time limit: the pool signals it
// once its queue is empty and no item is being processed, and a failing worker
// still completes its item.
int32_t hostExt0Slot171(int64_t, int32_t, int32_t, void* pointer) {
    if (!pointer) return kWaitRefused;
    auto* block = *static_cast<HostWaitBlock**>(pointer);
    if (!block || !block->event) return kWaitRefused;
    void* task = host::currentTaskObject();
    if (!task) return kWaitRefused;
    void* objects[1] = {block->event};
    return slot_entry<TaskWaitFn>(task, kTaskWait)(task, 1, objects, nullptr, 1, kWaitForever);
}

}  // namespace host_svc
