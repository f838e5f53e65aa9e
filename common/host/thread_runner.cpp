/*
 * Runs a set of items with one thread each, passing every item back and forth between a step
 * callback on the calling thread and a work callback on the item's own thread. run_thread_pool
 * checks the spec and creates a memory pool, then set_up starts the workers, serve steps items
 * whose request bit is set, and clean_up stops and joins the threads. Each worker sleeps on its
 * own wake event, while serve sleeps on the control block's. The request bits say whose turn an
 * item is, and the pending count tells serve whether it must sleep.
 */
#include "common/host/thread_runner.h"

#include <csetjmp>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/thread_objects.h"
#include "common/host/host_context.h"
#include "common/host/host_sync.h"

namespace {

constexpr char kMainThreadPoolName[] = "Main Thread pool";
constexpr int64_t kPendingTag = 3157;
constexpr int64_t kRequestPending = 1;
constexpr int64_t kRequestClearMask = -2;

struct ControlBlock;

}  // namespace

struct ThreadWorkerRecord {
    void* item;
    ThreadWorkFn work;
    ThreadFinishFn finish;
    void* wake;
    int32_t status;
    void* trap;  // kTrapBufferBytes, holds the jmp_buf
    void* registered_task;
    ControlBlock* control;
    // Bit 0 set means the item waits for a step; clear means its worker has work to do.
    int64_t request;
    int64_t tag;
    int64_t step_time;
};

namespace {

struct ControlBlock {
    void** threads;
    ThreadWorkerRecord* workers;
    void* wake;
    void** end_events;
    int64_t abort;
    int64_t tag_before;
    // Counts the requests serve has not taken yet; it is -1 while serve waits for one.
    int64_t pending;
    int64_t tag_after;
    void* timer;
    int64_t result;
};

HostKernel* kernel() { return g_host.kernel; }

void* current_task() {
    return reinterpret_cast<KernelCurrentTaskFn>(kernel()->slot[kKernelCurrentTask])(
        kernel(), 0, nullptr, nullptr);
}

void* create_event() {
    EventAttributes attributes{};
    return reinterpret_cast<KernelCreateEventFn>(kernel()->slot[kKernelCreateEvent])(
        kernel(), &attributes, 0, 0);
}

int32_t signal_event(void* event, int64_t code) {
    return slot_entry<EventSignalFn>(event, kEventSignal)(event, code);
}
int32_t reset_event(void* event) { return slot_entry<EventResetFn>(event, kEventReset)(event); }
void release_object(void* object) { slot_entry<EventReleaseFn>(object, kEventRelease)(object); }

int64_t task_state(void* task) {
    return __atomic_load_n(static_cast<int64_t*>(task) + kTaskStateWord, __ATOMIC_SEQ_CST);
}

// Waits for one object, then resets it: false on any failure.
bool wait_and_reset(void* task, void* event) {
    void* objects[1] = {event};
    if (wait_for_objects(task, 1, objects, nullptr, 1, kWaitForever) != 0) return false;
    // The reset comes before callers look at the shared state again. A signal swallowed by it is
    // not missed, because the change it announces was stored before the signal.
    return reset_event(event) == 0;
}

// The failure exit of a worker: it never returns through the worker's normal end.
int64_t worker_failed(ThreadWorkerRecord* w) {
    // The flag is stored before serve is woken, so the failure is visible by then. The item's
    // finish callback does not run on this path.
    atomic_or(&w->control->abort, kWorkerAbortBits);
    signal_event(w->control->wake, kWorkerFailed);
    return static_cast<uint32_t>(kWorkerFailed);
}

}  // namespace

// Statuses 1 to 9 map by offset, so 3 gives kRunWorkerStatusBase + 3. 11 to 13 have codes of their
// own, and the rest, 10 included, become kRunFailed.
int32_t map_worker_status(int32_t status) {
    if (status >= 1 && status <= 9) return kRunWorkerStatusBase + status;
    if (status == 11) return kRunWorkerStatus11;
    if (status == 12) return kRunWorkerStatus12;
    if (status == 13) return kRunWorkerStatus13;
    return kRunFailed;
}

int32_t thread_error_callback(void* task, void* record, int64_t code, int64_t extra) {
    auto* w = static_cast<ThreadWorkerRecord*>(record);
    w->status = static_cast<int32_t>(code + 1);
    slot_entry<TaskReturnToTrapFn>(task, kTaskReturnToTrap)(task, w->trap, code + 1, extra);
    return 2;
}

int64_t thread_pool_worker(ThreadWorkerRecord* worker) {
    // Everything read after a return to the trap point lives in the record.
    ThreadWorkerRecord* volatile w = worker;
    void* task = current_task();
    w->status = kWorkerOk;
    w->step_time = 0;
    w->registered_task = task;
    slot_entry<TaskRegisterErrorCallbackFn>(task, kTaskRegisterErrorCallback)(
        task, reinterpret_cast<void*>(&thread_error_callback), w, 0);
    // setjmp gives 0 when it fills the buffer; a non-zero value means control came back here after
    // an error, and the worker ends as failed.
    if (setjmp(*static_cast<std::jmp_buf*>(w->trap)) != 0) {
        kernel_query33();
        w->status = kWorkerTrapped;
        return worker_failed(w);
    }
    ControlBlock* c = w->control;
    for (;;) {
        if (!wait_and_reset(task, w->wake)) {
            w->status = kWorkerTrapped;
            return worker_failed(w);
        }
        for (;;) {
            if ((__atomic_load_n(&w->request, __ATOMIC_SEQ_CST) & kRequestPending) == 0) {
                if (w->work(w->item) != 0) {
                    w->status = kWorkerWorkFailed;
                    return worker_failed(w);
                }
                // The bit is set before the count is raised, because serve scans for a set bit
                // once the count lets it pass and fails the run if it finds none.
                atomic_or(&w->request, kRequestPending);
                // A sum of 0 means the count was -1, so serve is waiting; at higher counts it has
                // requests left to take and needs no signal.
                if (atomic_add(&c->pending, 1) == 0) signal_event(c->wake, 0);
            }
            if (task_state(task) != kTaskStopRequested) break;
            // A stop does not drop work: if serve has cleared the bit meanwhile, the loop runs
            // that work first and only then finishes the item.
            if ((__atomic_load_n(&w->request, __ATOMIC_SEQ_CST) & kRequestPending) == 0) continue;
            if (w->finish != nullptr) w->finish(w->item);
            slot_entry<TaskRemoveErrorCallbackFn>(task, kTaskRemoveErrorCallback)(task);
            return 0;
        }
    }
}

namespace {

struct Run {
    ThreadRunSpec* spec;
    void* task = nullptr;
    void* pool = nullptr;
    ControlBlock* c = nullptr;
    int32_t started = 0;   // threads running
    int32_t prepared = 0;  // worker records with their events

    void* allocate(int64_t bytes) {
        return slot_entry<NamedPoolAllocateFn>(pool, kNamedPoolAllocate)(pool, bytes,
                                                                         kNamedPoolZeroed);
    }

    int32_t set_up() {
        const int32_t n = spec->item_count;
        c = static_cast<ControlBlock*>(allocate(sizeof(ControlBlock)));
        if (c == nullptr) return kRunNoResource;
        c->threads = static_cast<void**>(allocate(sizeof(void*) * n));
        c->workers = static_cast<ThreadWorkerRecord*>(allocate(sizeof(ThreadWorkerRecord) * n));
        c->end_events = static_cast<void**>(allocate(sizeof(void*) * n));
        if (c->threads == nullptr || c->workers == nullptr || c->end_events == nullptr)
            return kRunNoResource;
        c->wake = create_event();
        if (c->wake == nullptr) return kRunNoResource;
        c->abort = 0;
        c->tag_before = c->tag_after = kPendingTag;
        // Every request bit starts set, so the count starts at n. With two items, the first two
        // passes of serve leave 1 and 0 and do not wait; a third reaches -1 and sleeps unless a
        // worker has raised the count.
        c->pending = n;
        auto start_thread =
            reinterpret_cast<KernelStartThreadFn>(kernel()->slot[kKernelStartThread]);
        for (int32_t i = 0; i < n; ++i) {
            ThreadWorkerRecord* w = &c->workers[i];
            w->request = kRequestPending;
            w->tag = kPendingTag;
            w->wake = create_event();
            c->end_events[i] = w->wake != nullptr ? create_event() : nullptr;
            if (w->wake == nullptr || c->end_events[i] == nullptr) {
                // This record is not counted in prepared yet, so clean_up will not see it and its
                // one event has to be released here.
                if (w->wake != nullptr) release_object(w->wake);
                w->wake = nullptr;
                return kRunNoResource;
            }
            // From here clean_up releases both events, even if the thread never starts; prepared
            // can then be one ahead of started.
            ++prepared;
            w->item = spec->items[i];
            w->work = spec->work;
            w->finish = spec->finish;
            w->control = c;
            w->trap = allocate(kTrapBufferBytes);
            if (w->trap == nullptr) return kRunNoResource;
            void* block[kStartBlockWords] = {};
            block[kStartBlockRoutine] = reinterpret_cast<void*>(&thread_pool_worker);
            block[kStartBlockArgument] = w;
            block[kStartBlockEndEvent] = c->end_events[i];
            c->threads[i] = start_thread(kernel(), block, 0, 0);
            if (c->threads[i] == nullptr) return kRunNoResource;
            ++started;
        }
        return kRunDone;
    }

    int32_t serve() {
        const int32_t n = spec->item_count;
        for (;;) {
            if (__atomic_load_n(&c->abort, __ATOMIC_SEQ_CST) != 0) return kRunFailed;
            if (atomic_add(&c->pending, -1) < 0 && !wait_and_reset(task, c->wake))
                return kRunFailed;
            int32_t k = -1;
            for (int32_t i = 0; i < n && k < 0; ++i)
                if ((__atomic_load_n(&c->workers[i].request, __ATOMIC_SEQ_CST) & kRequestPending) !=
                    0)
                    k = i;
            if (k < 0) return kRunFailed;
            int32_t status = kStepContinue;
            spec->step(spec->items[k], &status, k);
            if (status != kStepContinue && status != kStepEndRun) return kRunFailed;
            // The bit is cleared before the signal, since a worker that wakes with it still set
            // skips the work. This happens for kStepEndRun too, so that item's work still runs
            // once before its worker stops.
            atomic_and(&c->workers[k].request, kRequestClearMask);
            if (signal_event(c->workers[k].wake, 0) != 0) return kRunFailed;
            if (status == kStepEndRun) {
                spec->result = 0;
                return kRunDone;
            }
        }
    }

    int32_t clean_up(int32_t result) {
        for (int32_t i = 0; i < started; ++i) {
            // The stop is requested before the wake-up, so the worker finds the request when it
            // next reads its state.
            slot_entry<ThreadRequestStopFn>(c->threads[i], kThreadRequestStop)(c->threads[i], 0, 0);
            signal_event(c->workers[i].wake, 0);
        }
        if (started > 0) wait_for_objects(task, started, c->end_events, nullptr, 1, kWaitForever);
        spec->result = 0;
        for (int32_t i = 0; i < started; ++i) {
            spec->elapsed += c->workers[i].step_time;
            if (c->workers[i].status != kWorkerOk) {
                // The first worker failure replaces the result of set_up or serve, even a
                // successful one.
                result = map_worker_status(c->workers[i].status);
                break;
            }
        }
        for (int32_t i = 0; i < prepared; ++i) {
            ThreadWorkerRecord* w = &c->workers[i];
            // The thread is joined before its events are released, as the worker waits on wake
            // until it ends.
            if (i < started) slot_entry<ThreadJoinFn>(c->threads[i], kThreadJoin)(c->threads[i]);
            w->request = 0;
            w->tag = 0;
            release_object(w->wake);
            release_object(c->end_events[i]);
        }
        if (c->wake != nullptr) release_object(c->wake);
        return result;
    }
};

}  // namespace

int32_t run_thread_pool(ThreadRunSpec* spec) {
    if (spec == nullptr || spec->item_count <= 0 || spec->items == nullptr) return kRunRefused;
    for (int32_t i = 0; i < spec->item_count; ++i)
        if (spec->items[i] == nullptr) return kRunRefused;
    Run run{spec};
    run.task = current_task();
    int32_t status = 0;
    run.pool = reinterpret_cast<KernelNamedPoolCreateFn>(kernel()->slot[kKernelNamedPoolCreate])(
        kernel(), &status, 0, kMainThreadPoolName);
    if (run.pool == nullptr) return kRunNoResource;
    int32_t result = run.set_up();
    if (result == kRunDone) result = run.serve();
    // Needed after a failed set_up or serve too; started and prepared limit it to what exists. It
    // must precede the release of the pool, which holds the control block and the records.
    if (run.c != nullptr) result = run.clean_up(result);
    slot_entry<NamedPoolReleaseFn>(run.pool, kNamedPoolRelease)(run.pool);
    return result;
}
