/*
 * Runs the table pass and the combination pass on host threads, with the calling thread feeding
 * them or sharing the work. start_table_threads makes the workers, run_threaded_table_pass finds
 * the levels and keeps the raw values, and label_raw_maps turns those into level indexes that the
 * combination pass looks up. LevelThreadState is shared, while each worker has its own maps and
 * one chunk, whose ownership passes back and forth through the work flag. A worker's failure is
 * left in its error code; the main thread meets it while waiting and fails the pass.
 * stop_level_workers or release_level_threads ends the threads.
 */
#include "common/levelize/level_threads.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <thread>

#include "common/host/abi/host_abi.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "common/host/host_sync.h"
#include "common/host/thread_runner.h"
#include "common/levelize/classify.h"
#include "common/levelize/column_access.h"
#include "common/levelize/combination_columns.h"
#include "common/levelize/combination_keys.h"
#include "common/levelize/level_cache.h"
#include "common/levelize/levelize_messages.h"

namespace ovr::levelize {

namespace {

// The main thread writes one of these codes to the shared state before it dispatches. worker_body
// chooses its routine by it, and a code that is neither of the table passes goes to
// combination_chunk.
constexpr int32_t kPassTable = 1;
constexpr int32_t kPassCombination = 2;
constexpr int32_t kPassTableRanges = 3;
constexpr int32_t kHeaderBytes = 8;

// Rounds up to a multiple of 8, for n of 0 or more: 1 gives 8, 8 stays 8 and 13 gives 16.
int32_t round8(int32_t n) { return (n + 7) / 8 * 8; }

// ---- The table pass in a worker ----------------------------------------------------------

bool table_chunk(LevelThreadState* st, LevelWorker* w) {
    // Goes from raw value to level: a raw value this worker has met adds its weight to a known
    // node, and a new one is formatted first. If 1.01 and 1.04 both print as 1.0, they cost two
    // format calls however many observations hold them. The worker writes just its own maps, so no
    // lock is needed.
    ModelDesc* m = st->model;
    LevelContext* ctx = st->ctx;
    size_t nc = m->class_vars.size();
    const char* rec = w->chunk.buffer.data();
    int32_t offerOffset = st->recordOffsets.empty() ? 0 : st->recordOffsets.back();
    for (int32_t r = 0; r < w->chunk.count; ++r, rec += st->recordStride) {
        int64_t obs;
        std::memcpy(&obs, rec, 8);
        int64_t weight = 1;
        if (m->freq_var) {
            double f;
            std::memcpy(&f, rec + kHeaderBytes, 8);
            weight = freq_weight(f);
        }
        for (size_t i = 0; i < nc; ++i) {
            // A zero offer byte means that observation_rule left this variable out for the
            // observation, so the raw bytes are not looked at.
            if (!rec[offerOffset + int32_t(i)]) continue;
            const ModelVarEntry& e = m->class_vars[i];
            const char* raw = rec + st->recordOffsets[i];
            int32_t rawLength = st->recordLengths[i];
            bool numeric = e.var->type == kHostVarNumeric;
            double number = 0;
            if (numeric) std::memcpy(&number, raw, 8);
            int32_t known = w->rawMaps[i].find(raw);
            if (known >= 0) {
                size_t node = size_t(w->rawMaps[i].value(known));
                LevelNode& n = w->levels[i].nodes[node];
                n.frequency += weight;
                // A missing value always replaces the stored raw value.
                if (numeric && is_missing(number)) {
                    // Different missing values can share one formatted text, so the stored one may
                    // change here. rawObs keeps the number of the observation it came from, which
                    // the merge passes on.
                    n.raw.number = number;
                    w->rawObs[i][node] = obs;
                }
                continue;
            }
            char* out = w->formatBuffer.data();
            // The first level_width bytes of this buffer become the key, so blanks must replace
            // the tail of a longer text formatted before.
            std::memset(out, ' ', size_t(e.level_width));
            if (ctx->formatValue(ctx->formatState, int32_t(i), number, numeric ? nullptr : raw,
                                 numeric ? 0 : uint32_t(rawLength), out, e.level_width) != 0) {
                // The error is stored before the return, because the main thread polls it;
                // returning false then ends the loop in worker_body.
                w->error.store(kWorkerTrapped);
                return false;
            }
            ClassLevelTable& t = w->levels[i];
            add_level_value(&t, e, out, number, numeric ? nullptr : raw,
                            numeric ? 0 : uint32_t(rawLength), weight, obs, &w->levelCounts[i]);
            // add_level_value does not say which node it used, so the text is looked up again. It
            // may be an older node when another raw value has the same text.
            int32_t node = t.map.value(t.map.find(out));
            if (w->rawObs[i].size() < t.nodes.size()) w->rawObs[i].resize(t.nodes.size(), obs);
            // The raw value is new to this worker, so equal bits mean that add_level_value has
            // just stored it. Its observation number then replaces the one of the value it
            // displaced.
            if (numeric && std::memcmp(&t.nodes[size_t(node)].raw.number, &number, 8) == 0)
                w->rawObs[i][size_t(node)] = obs;
            bool inserted;
            // From now on the same raw bytes are found above and need no formatting.
            w->rawMaps[i].insert(raw, node, &inserted);
        }
    }
    return true;
}

// ---- The combination pass in a worker ----------------------------------------------------

// The combination pass over blocks of columns (the pass code of the workers,
// apart from the codes of the table passes).
constexpr int32_t kPassCombinationRanges = 12;

}  // namespace

// What the threads of the combination pass over blocks share: one block reader
// and key scratch per thread (the workers', then the main thread's), and the
// next block to take.
struct CombinationRangePass {
    LevelSeeds seeds;
    std::vector<std::unique_ptr<CombinationBlockReader>> readers;
    std::vector<std::vector<int32_t>> scratch;
    // Row number of the next block to hand out. Threads advance it atomically, so no two of them
    // get the same block.
    std::atomic<int64_t> next{0};
    std::atomic<int32_t> abort{0};
    int64_t rows = 0;
};

namespace {

// Takes blocks until none are left; false when one could not be read (the
// other threads then stop taking blocks).
bool combination_blocks(LevelThreadState* st, CombinationRangePass* pass, size_t thread,
                        std::vector<FixedKeyMap>* local) {
    // Workers pass their own index, from 0 to one less than their number; the main thread passes
    // the number of workers and so gets the last reader and scratch.
    CombinationBlockReader& reader = *pass->readers[thread];
    int32_t* scratch = pass->scratch[thread].data();
    while (pass->abort.load(std::memory_order_relaxed) == 0) {
        // The addition returns the old value as this thread's start. If kSweepBlockRows were 1000,
        // 2500 rows would give starts 0, 1000 and 2000, a last block of 500 rows, and 3000 as the
        // sign to stop.
        int64_t first = pass->next.fetch_add(kSweepBlockRows);
        if (first >= pass->rows) return true;
        int32_t n = int32_t(std::min<int64_t>(kSweepBlockRows, pass->rows - first));
        if (!reader.read(first, n)) {
            pass->abort.store(1);
            return false;
        }
        add_block_keys(st->comboKeys, reader.levels(), reader.use(), n, local, scratch, true);
    }
    return true;
}

bool combination_chunk(LevelThreadState* st, LevelWorker* w) {
    // In the pass over blocks the chunk buffer is not used: one dispatch keeps the worker busy
    // until the blocks run out.
    if (st->pass == kPassCombinationRanges) {
        if (combination_blocks(st, st->comboRanges, size_t(w->index), &w->combos)) return true;
        w->error.store(kWorkerTrapped);
        return false;
    }
    // A record here is the level index of each CLASS variable for one observation, 4 bytes apiece,
    // written by run_threaded_combination_pass after it applied its missing-value rules.
    const char* rec = w->chunk.buffer.data();
    for (int32_t r = 0; r < w->chunk.count; ++r, rec += st->recordStride)
        add_observation_keys(st->comboKeys, reinterpret_cast<const int32_t*>(rec), &w->combos,
                             w->key.data(), true);
    return true;
}

// ---- Host threads and events ------------------------------------------------------------

bool kernel_has_threads() {
    // All three entries must be there, since current_task, create_event and start_workers call
    // them without another test. Without them start_workers gives up and the threads are refused.
    HostKernel* k = g_host.kernel;
    return k != nullptr && k->slot[kKernelCreateEvent] != nullptr &&
           k->slot[kKernelStartThread] != nullptr && k->slot[kKernelCurrentTask] != nullptr;
}

void* current_task() {
    return reinterpret_cast<KernelCurrentTaskFn>(g_host.kernel->slot[kKernelCurrentTask])(
        g_host.kernel, 0, nullptr, nullptr);
}

void* create_event() {
    EventAttributes attributes{};
    return reinterpret_cast<KernelCreateEventFn>(g_host.kernel->slot[kKernelCreateEvent])(
        g_host.kernel, &attributes, 0, 0);
}

void signal_event(void* event, int64_t code) {
    if (event) slot_entry<EventSignalFn>(event, kEventSignal)(event, code);
}
void reset_event(void* event) {
    if (event) slot_entry<EventResetFn>(event, kEventReset)(event);
}
void release_event(void** event) {
    // Null is skipped and the pointer is cleared afterwards, so releasing twice, or releasing an
    // event that could not be created, does nothing.
    if (*event) slot_entry<EventReleaseFn>(*event, kEventRelease)(*event);
    *event = nullptr;
}

// Reports a failure through the error event; the main thread sees the code.
void report_error(LevelWorker* w, uint32_t code) {
    // The code is stored before the signal. The work flag stays 1 when a worker leaves this way,
    // so a loop that waits for idle workers must test error too or it would never end.
    w->error.store(code);
    signal_event(w->errorEvent, int64_t(code));
}

// The error callback a worker registers with its task: records the code and
// returns to the worker's trap point.
int32_t worker_trap_handler(void* task, void* worker, int64_t code, int64_t extra) {
    auto* w = static_cast<LevelWorker*>(worker);
    // One is added so that a code of 0 still leaves a nonzero errorCode, as stop_level_workers
    // reads 0 as no trapped error.
    w->errorCode = int32_t(code + 1);
    slot_entry<TaskReturnToTrapFn>(task, kTaskReturnToTrap)(task, w->trap, code + 1, extra);
    // Reached just when the call above comes back instead of jumping to the trap point.
    return 2;
}

// setjmp writes through a cast into the worker's trap bytes, so they must be large enough for the
// jmp_buf of the platform.
static_assert(sizeof(std::jmp_buf) <= size_t(kTrapBufferBytes));

// Waits for work or stop; after each chunk resets the work event and goes idle.
// Nothing in this frame owns an object with a destructor: a trapped error
// returns here by a jump.
void worker_body(LevelWorker* worker) {
    // The volatile copy is read from memory again after a jump back, where a value held in a
    // register could be stale.
    LevelWorker* volatile w = worker;
    void* task = current_task();
    slot_entry<TaskRegisterErrorCallbackFn>(task, kTaskRegisterErrorCallback)(
        task, reinterpret_cast<void*>(&worker_trap_handler), w, 0);
    // The first call gives 0 and goes on. A jump from the handler arrives here with a nonzero
    // value; the worker then reports the error and leaves its loop for good.
    if (setjmp(*reinterpret_cast<std::jmp_buf*>(w->trap)) != 0) {
        kernel_query33();
        report_error(w, kWorkerTrapped);
        return;
    }
    for (;;) {
        void* objects[2] = {w->stopEvent, w->workEvent};
        int32_t which = -1;
        if (wait_for_objects(nullptr, 2, objects, &which, 0, kWaitForever) != 0) {
            report_error(w, kWorkerTrapped);
            return;
        }
        // Tested before work, so that a worker told to end does not begin another chunk.
        if (w->stop.load() != 0) return;
        // dispatch sets the flag before it signals, so waking up with the flag at 0 means that
        // there is nothing to do.
        if (w->work.load() == 0) continue;
        w->errorCode = 0;
        LevelThreadState* st = w->state;
        bool ok = st->pass == kPassTable         ? table_chunk(st, w)
                  : st->pass == kPassTableRanges ? range_table_chunk(st, w)
                                                 : combination_chunk(st, w);
        w->chunk.count = 0;
        // The event must be reset before the flag is cleared. Once work is 0 the main thread may
        // dispatch again, and a reset after that would wipe out the new signal and leave the
        // worker asleep with work waiting.
        reset_event(w->workEvent);
        // Gives the chunk and the worker's results back to the main thread. table_chunk and
        // combination_chunk store a failure before they return, so whoever sees 0 here also sees
        // the error.
        w->work.store(0);
        if (!ok) return;
    }
}

int64_t level_worker(void* argument) {
    auto* w = static_cast<LevelWorker*>(argument);
    // The trap point lives in the frame of worker_body, so the callback is removed here, after
    // each of its ways out, and cannot lead back to a frame that is gone.
    worker_body(w);
    void* task = current_task();
    slot_entry<TaskRemoveErrorCallbackFn>(task, kTaskRemoveErrorCallback)(task);
    reset_event(w->stopEvent);
    reset_event(w->workEvent);
    return w->error.load() != 0 ? int64_t(kWorkerTrapped) : 0;
}

void dispatch(LevelWorker* w) {
    // The chunk must be complete by now: from the moment work is 1 it belongs to the worker, until
    // the flag is 0 again.
    ++w->chunk.dispatched;
    w->work.store(1);
    signal_event(w->workEvent, 0);
}

// Ends a worker's thread and releases its events; true when its error event was set.
bool end_worker(LevelWorker* w) {
    // After a start that broke off halfway, some workers have no thread; for them there is nothing
    // to stop, and just the events are released.
    if (w->thread) {
        // The flag comes before the signal, because the worker reads it when stopEvent wakes it.
        w->stop.store(1);
        slot_entry<ThreadRequestStopFn>(w->thread, kThreadRequestStop)(w->thread, 0, 0);
        signal_event(w->stopEvent, 0);
        void* finished[1] = {w->finishedEvent};
        // The events may be released only after this wait and the join, since level_worker still
        // resets two of them on its way out.
        wait_for_objects(nullptr, 1, finished, nullptr, 1, kWaitForever);
        slot_entry<ThreadJoinFn>(w->thread, kThreadJoin)(w->thread);
        w->thread = nullptr;
    }
    bool failed = w->error.load() != 0;
    w->error.store(0);
    release_event(&w->workEvent);
    release_event(&w->errorEvent);
    release_event(&w->finishedEvent);
    release_event(&w->stopEvent);
    return failed;
}

// The first idle worker, or null when one has failed (failed set to its index).
LevelWorker* idle_worker(LevelThreadState* st, int32_t* failed) {
    // Polls instead of waiting on an event, and takes the lowest idle index: with workers 0 and 2
    // idle, worker 0 gets the next chunk.
    for (;;) {
        for (auto& w : st->workers) {
            if (w->error.load() != 0) {
                *failed = w->index;
                return nullptr;
            }
            if (w->work.load() == 0) return w.get();
        }
        std::this_thread::yield();
    }
}

// Waits until every worker is idle; false when one has failed.
bool wait_all_idle(LevelThreadState* st, int32_t* failed) {
    // Returns at the first failed worker, so later ones may still be running. The caller must end
    // them, as fail_pass does, before it touches what they use.
    for (auto& w : st->workers) {
        while (w->work.load() != 0 && w->error.load() == 0) std::this_thread::yield();
        if (w->error.load() != 0) {
            *failed = w->index;
            return false;
        }
    }
    return true;
}

void fail_pass(LevelThreadState* st, int32_t failed) {
    // Read first, because stop_level_workers clears the error codes and empties the worker list.
    uint32_t code = st->workers[size_t(failed)]->error.load();
    st->status = code == kWorkerNoMemory ? kThreadStatusNoMemory : kThreadStatusFailed;
    st->rawMapsWanted = 0;
    stop_level_workers(st, st->model, true);
}

int32_t chunk_capacity(const LevelThreadState* st, int64_t observations) {
    // Aims at about two chunks per worker, or four for a large data set. With 4 workers, 8000
    // observations give 8000 / 8 = 1000 below kLargeDataSet and 8000 / 16 = 500 otherwise, before
    // the minimum is applied. workerCount divides here and must be above 0.
    int64_t a;
    if (observations <= 0)
        a = kUnknownSizeChunk;
    else if (observations < kLargeDataSet)
        a = observations / (2 * st->workerCount);
    else
        a = observations / (4 * st->workerCount);
    return int32_t(std::max<int64_t>(kMinChunkCapacity, a));
}

// Starts one host thread per worker, each with its four events; false when
// any of them cannot be made (the workers made so far are then ended).
bool start_workers(LevelThreadState* st) {
    st->workers.clear();
    if (!kernel_has_threads()) return false;
    // The list is completed before the first thread starts, so it does not grow while a worker
    // runs. Each worker sits behind a pointer, and the address given to its thread stays valid.
    for (int32_t i = 0; i < st->workerCount; ++i) {
        auto w = std::make_unique<LevelWorker>();
        w->index = i;
        w->state = st;
        w->chunk.owner = i;
        st->workers.push_back(std::move(w));
    }
    auto start_thread =
        reinterpret_cast<KernelStartThreadFn>(g_host.kernel->slot[kKernelStartThread]);
    bool ok = true;
    for (auto& w : st->workers) {
        w->workEvent = create_event();
        w->errorEvent = create_event();
        w->finishedEvent = create_event();
        w->stopEvent = create_event();
        if (!w->workEvent || !w->errorEvent || !w->finishedEvent || !w->stopEvent) {
            ok = false;
            break;
        }
        void* block[kStartBlockWords] = {};
        block[kStartBlockRoutine] = reinterpret_cast<void*>(&level_worker);
        block[kStartBlockArgument] = w.get();
        // This is the event end_worker waits for before it joins the thread.
        block[kStartBlockEndEvent] = w->finishedEvent;
        w->thread = start_thread(g_host.kernel, block, 0, 0);
        if (!w->thread) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        for (auto& w : st->workers) end_worker(w.get());
        st->workers.clear();
        return false;
    }
    st->workersAllocated = 1;
    return true;
}

void size_chunks(LevelThreadState* st) {
    for (auto& w : st->workers) {
        // Callers set recordStride for their pass first, and the workers must be idle, since their
        // buffers are replaced. A stride of 40 and a capacity of 1000 take 40000 bytes per worker.
        w->chunk.stride = st->recordStride;
        w->chunk.capacity = st->chunkCapacity;
        w->chunk.count = 0;
        w->chunk.buffer.assign(size_t(st->recordStride) * size_t(st->chunkCapacity), 0);
    }
}

}  // namespace

void stop_level_workers(LevelThreadState* st, ModelDesc* m, bool failing) {
    // Saved because running is cleared below; the second message is meant for threads that stopped
    // in the middle of a pass.
    bool wasRunning = st->running != 0;
    bool reported = false;
    for (auto& w : st->workers) {
        // A status above 1 stands for a failed pass, which the trapped error code can make more
        // exact. The values 0 and 1, for ready and refused, are left as they are. This must
        // precede the clearing of the worker list, which holds the codes.
        if (st->status > 1 && w->errorCode != 0) st->status = map_worker_status(w->errorCode);
        if (end_worker(w.get())) {
            // One message is issued however many workers failed.
            if (!reported) issue_message(kCatConstructed, kMsgThreadFailed);
            reported = true;
            raise_status(m, kStatusError);
        }
    }
    st->running = 0;
    if (failing && wasRunning && st->status > 42) {
        issue_message(kCatConstructed, st->status);
        raise_status(m, kStatusError);
    }
    st->workers.clear();
    st->workersAllocated = 0;
    // A count of 0 makes build_level_tables skip the threads, while an ordinary stop keeps the
    // count.
    st->workerCount = failing ? 0 : st->workerCount;
    if (failing) {
        // With the kept raw values gone and these flags at 0, start_combination_threads refuses to
        // start.
        st->tableReady = 0;
        st->combinationReady = 0;
        st->rawMapsKept = 0;
        st->rawToLevel.clear();
        st->rawText.clear();
    }
}

int32_t start_table_threads(LevelContext* ctx, LevelTableBuilder* b) {
    ModelDesc* m = ctx->model;
    LevelThreadState* st = ctx->levelTrees;
    // Refusing also switches useThreads off in the context, so the combination pass will not try
    // threads either.
    auto refuse = [&]() {
        if (st) {
            st->status = 1;
            st->workerCount = 0;
        }
        ctx->useThreads = 0;
        return 0;
    };
    if (!ctx->useThreads || m->class_vars.empty() || !ctx->formatValue) return refuse();
    // After this check the threaded table code uses e.var without testing it for null.
    for (const ModelVarEntry& e : m->class_vars)
        if (!e.var || e.var->var_number < 1) return refuse();
    if (ctx->threadCount <= 0) return refuse();
    if (!st) {
        ctx->levelTrees = new LevelThreadState();
        st = ctx->levelTrees;
        // Marks the state as made here; release_level_threads deletes such a state and leaves one
        // supplied from outside in place.
        st->allocatedHere = 1;
    }
    // Workers kept from an earlier levelization end before a new table pass.
    if (!st->workers.empty()) stop_level_workers(st, m, false);
    st->status = 0;
    st->rawMapsWanted = st->tableReady = st->combinationReady = 0;
    st->ctx = ctx;
    st->model = m;
    b->threads = st;
    // A threadCount of 4 gives 8 workers.
    st->workerCount = 2 * ctx->threadCount;
    bool anyCombo = false;
    for (const EffectEntry& e : m->effects) anyCombo |= e.class_count() > 0;
    // Raw values are worth keeping when the threads outlive this levelization or when an effect
    // has CLASS variables, whose combinations are looked up from them.
    st->rawMapsWanted = (st->keepThreads || anyCombo) ? 1 : 0;
    // Layout of a buffered observation: number, FREQ value, raw values, offer bytes.
    size_t nc = m->class_vars.size();
    int32_t at = kHeaderBytes + (m->freq_var ? 8 : 0);
    st->recordOffsets.assign(nc + 1, 0);
    st->recordLengths.assign(nc, 0);
    st->maxRawLength = 0;
    // Each raw value starts at a multiple of 8. With a FREQ value, a numeric variable and a text
    // of 5 bytes, the offsets are 16 and 24, the offer bytes start at 32, and the stride is 34
    // rounded up to 40.
    for (size_t i = 0; i < nc; ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        int32_t len = e.var->type == kHostVarNumeric ? 8 : std::max(e.var->length, 1);
        if (e.var->type != kHostVarNumeric) st->maxRawLength = std::max(st->maxRawLength, len);
        st->recordOffsets[i] = at;
        st->recordLengths[i] = len;
        at += round8(len);
    }
    st->recordOffsets[nc] = at;  // the offer bytes
    st->recordStride = round8(at + int32_t(nc));
    st->chunkCapacity = chunk_capacity(st, ctx->observationCount);
    st->itemCount = int32_t(nc);
    if (!start_workers(st)) return refuse();
    // The threads already run, but they sleep until the first dispatch, so their maps can still be
    // set up here without a lock.
    for (auto& w : st->workers) {
        w->rawMaps.resize(nc);
        w->levels.resize(nc);
        w->levelCounts.assign(nc, 0);
        w->rawObs.assign(nc, {});
        for (size_t i = 0; i < nc; ++i) {
            w->rawMaps[i].reset(st->recordLengths[i]);
            w->levels[i].map.reset(m->class_vars[i].level_width);
        }
        // One buffer serves all the variables of a worker, so it is as wide as the widest of them.
        w->formatBuffer.assign(size_t(std::max(m->level_width_max, 1)), ' ');
    }
    st->tableReady = 1;
    return 1;
}

namespace {

// Waits until no worker reads the state of a pass any more: each is idle or has
// failed.
void wait_workers_left(LevelThreadState* st) {
    // Unlike wait_all_idle, this goes on past a failed worker, so that none is still at work
    // afterwards.
    for (auto& w : st->workers)
        while (w->work.load() != 0 && w->error.load() == 0) std::this_thread::yield();
}

// Leaves the table pass over ranges only when no worker reads its state: when
// the main thread leaves by an exception (a step that ends inside a callback
// while it gathers), the workers stop taking blocks and the main thread waits
// for them.
struct TablePassExit {
    LevelThreadState* st;
    RangePass* ranges;
    ~TablePassExit() {
        // The order matters: abort keeps the wait short, and st->ranges is cleared last because
        // the workers read it. After an ordinary end they are idle, and after fail_pass the list
        // is empty, so the wait ends at once.
        ranges->abort.store(1);
        wait_workers_left(st);
        st->ranges = nullptr;
    }
};

// The table pass when the input has column access: the workers and the main
// thread read blocks of observations themselves, then each worker formats its
// share of the distinct raw values and merges its part of the formatted texts,
// and the main thread joins the parts.
bool run_range_table_pass(LevelTableBuilder* b, ModelDesc* m, RangePass* ranges) {
    LevelContext* ctx = b->owner;
    LevelThreadState* st = b->threads;
    st->pass = kPassTableRanges;
    st->ranges = ranges;
    // Declared before the first dispatch, so it covers each way out from there on.
    TablePassExit exit{st, ranges};
    st->running = 1;
    st->observationNumber = 0;
    b->wantFormatted = 0;
    ctx->wantFormatted = 0;
    ctx->rewind(ctx);
    // First the workers gather raw-value statistics over ranges, then each
    // formats its share of the raw values, then each merges the levels whose
    // formatted text falls to it.
    int32_t failed = -1;
    bool idleOk = true;
    for (int32_t step = 1; step <= 3 && idleOk; ++step) {
        // The step changes while all workers are idle, and all finish it before the next begins,
        // because each step works on what the one before produced.
        ranges->step = step;
        for (auto& w : st->workers) dispatch(w.get());
        // The main thread gathers too rather than wait.
        if (step == 1 && !range_gather(ranges, st->workerCount)) ranges->abort.store(1);
        idleOk = wait_all_idle(st, &failed);
        if (idleOk && ranges->abort.load()) {
            idleOk = false;
            // An abort can come from the main thread's own gathering, with no error in any worker.
            // fail_pass needs an index to look at, and 0 is a valid one.
            failed = 0;
        }
    }
    if (!idleOk) {
        ranges->abort.store(1);
        fail_pass(st, failed);
        st->ranges = nullptr;
        return false;
    }
    // The first worker moves the level nodes while the main thread merges.
    ranges->step = 4;
    // Builder and step are set before the dispatch because the worker needs both for the step it
    // is about to run.
    ranges->builder = b;
    dispatch(st->workers[0].get());
    merge_range_pass(ranges, b, m, st);
    if (!wait_all_idle(st, &failed)) {
        fail_pass(st, failed);
        st->ranges = nullptr;
        return false;
    }
    st->ranges = nullptr;
    for (auto& w : st->workers) {
        w->rawMaps.clear();
        w->levels.clear();
    }
    st->running = 0;
    return true;
}

}  // namespace

bool run_threaded_table_pass(LevelTableBuilder* b, ModelDesc* m) {
    // A null result means that blocks cannot be used, and the main thread then reads the
    // observations and fills chunks. If the pass over blocks starts and fails, false goes straight
    // back to build_level_tables, because the failure has ended the workers.
    if (std::unique_ptr<RangePass> ranges = prepare_range_pass(b, m, b->threads->workerCount))
        return run_range_table_pass(b, m, ranges.get());
    LevelContext* ctx = b->owner;
    LevelThreadState* st = b->threads;
    size_chunks(st);
    st->pass = kPassTable;
    st->running = 1;
    st->observationNumber = 0;
    b->wantFormatted = 0;
    ctx->wantFormatted = 0;
    size_t nc = m->class_vars.size();
    int32_t failed = -1;
    // The main thread holds the chunk of one idle worker and fills it while the others work.
    // Worker 0 is idle at this point, so it can be first.
    LevelWorker* cur = st->workers[0].get();
    cur->chunk.count = 0;
    std::vector<uint8_t> offer;
    ctx->rewind(ctx);
    bool more = true;
    while (more) {
        while (cur->chunk.count < cur->chunk.capacity) {
            if (!ctx->nextObservation(ctx)) {
                more = false;
                break;
            }
            // Observations dropped below are counted too, so the number is the position in the
            // input, starting at 1. That makes it comparable between workers.
            ++st->observationNumber;
            read_builder_values(b, m);
            if (ctx->classFilter) {
                std::fill(b->useVariable.begin(), b->useVariable.end(), 1);
                if (!ctx->classFilter(b->useVariable.data(), m->owner)) continue;
            }
            if (!observation_rule(b, m, &offer)) continue;
            char* rec =
                cur->chunk.buffer.data() + size_t(cur->chunk.count) * size_t(st->recordStride);
            std::memcpy(rec, &st->observationNumber, 8);
            if (m->freq_var) std::memcpy(rec + kHeaderBytes, &m->freq_value, 8);
            for (size_t i = 0; i < nc; ++i) {
                char* dst = rec + st->recordOffsets[i];
                if (m->class_vars[i].var->type == kHostVarNumeric) {
                    std::memcpy(dst, &b->numericValues[size_t(b->slotOf[i])], 8);
                } else {
                    const CharValueItem& c = b->characterValues[size_t(b->slotOf[i])];
                    uint32_t len = std::min<uint32_t>(c.length, uint32_t(st->recordLengths[i]));
                    // Padding to the full length turns a short value and its blank-padded form
                    // into the same bytes, and so into one raw key.
                    std::memset(dst, ' ', size_t(st->recordLengths[i]));
                    std::memcpy(dst, c.buffer, len);
                }
                rec[st->recordOffsets[nc] + int32_t(i)] = char(offer[i]);
            }
            // Raised when the record is complete; a dropped observation leaves its place to the
            // next one.
            ++cur->chunk.count;
            // The ranges stay with the main thread, so they need no merging afterwards.
            for (size_t j = 0; j < b->continuousValues.size(); ++j) {
                double x = b->continuousValues[j];
                if (is_missing(x)) continue;
                b->minimum[j] = std::min(b->minimum[j], x);
                b->maximum[j] = std::max(b->maximum[j], x);
            }
        }
        // At the end of the input this sends the partly filled chunk. An empty one is not sent.
        if (cur->chunk.count > 0) dispatch(cur);
        if (more) {
            cur = idle_worker(st, &failed);
            if (!cur) break;
            cur->chunk.count = 0;
        }
    }
    // The merge below reads the workers' tables without locks, so all of them must be idle first.
    if (failed >= 0 || !wait_all_idle(st, &failed)) {
        fail_pass(st, failed);
        return false;
    }
    // Merge the workers' levels, and their raw maps into one.
    for (size_t i = 0; i < nc; ++i) {
        b->levelCounts[i] = 0;
        const ModelVarEntry& e = m->class_vars[i];
        bool numeric = e.var->type == kHostVarNumeric;
        std::vector<int64_t> rawObs;
        for (auto& w : st->workers) {
            const ClassLevelTable& t = w->levels[i];
            for (int32_t k = 0; k < t.map.size(); ++k) {
                size_t node = size_t(t.map.value(k));
                const LevelNode& n = t.nodes[node];
                // The first position and the rawObs entry are observation numbers, so they can be
                // compared across workers whatever part of the data each one got.
                add_raw_level(&b->tables[i], &rawObs, t.map.key(k), numeric, n.raw.number,
                              n.raw.bytes.data(), uint32_t(n.raw.bytes.size()), n.frequency,
                              n.first, node < w->rawObs[i].size() ? w->rawObs[i][node] : n.first,
                              &b->levelCounts[i]);
            }
        }
    }
    if (st->rawMapsWanted) {
        st->rawToLevel.assign(nc, FixedKeyMap());
        st->rawText.assign(nc, {});
        for (size_t i = 0; i < nc; ++i) {
            st->rawToLevel[i].reset(st->recordLengths[i]);
            for (auto& w : st->workers) {
                const FixedKeyMap& raw = w->rawMaps[i];
                const ClassLevelTable& t = w->levels[i];
                // Raw maps lead to nodes, but the text belongs to a key of the level map, so that
                // relation is turned round here. If key 0 has node 1 and key 1 has node 0,
                // keyOfNode holds 1, 0.
                std::vector<int32_t> keyOfNode(t.nodes.size(), 0);
                for (int32_t q = 0; q < t.map.size(); ++q) keyOfNode[size_t(t.map.value(q))] = q;
                for (int32_t k = 0; k < raw.size(); ++k) {
                    bool inserted;
                    // For now the value is a position in rawText; label_raw_maps replaces it. A
                    // raw value met by several workers is entered once, with the text from the
                    // first of them.
                    st->rawToLevel[i].insert(raw.key(k), int32_t(st->rawText[i].size()), &inserted);
                    if (!inserted) continue;
                    st->rawText[i].emplace_back(t.map.key(keyOfNode[size_t(raw.value(k))]),
                                                size_t(m->class_vars[i].level_width));
                }
            }
        }
        st->rawMapsKept = 1;
    }
    // The maps are dropped to free their memory, but the threads stay alive and can serve the
    // combination pass.
    for (auto& w : st->workers) {
        w->rawMaps.clear();
        w->levels.clear();
    }
    st->running = 0;
    return true;
}

void label_raw_maps(LevelThreadState* st, const ModelDesc* m, int32_t i) {
    if (!st || !st->rawMapsKept || size_t(i) >= st->rawToLevel.size()) return;
    const ModelVarEntry& e = m->class_vars[size_t(i)];
    FixedKeyMap& raw = st->rawToLevel[size_t(i)];
    for (int32_t k = 0; k < raw.size(); ++k) {
        // A copy, because find_level_index may justify the text in place.
        std::string text = st->rawText[size_t(i)][size_t(raw.value(k))];
        // From here on the values are level indexes, or -1 for a text without a level. This must
        // run once per variable, when its levels are final: a second run would take a level index
        // for a position in rawText.
        raw.setValue(k, find_level_index(e, text.data()));
    }
}

int32_t start_combination_threads(LevelContext* ctx) {
    LevelThreadState* st = ctx->levelTrees;
    ModelDesc* m = ctx->model;
    // The combination pass finds levels by raw value, so it cannot start without the maps kept by
    // the table pass.
    if (!st || !ctx->useThreads || m->class_vars.empty() || !st->tableReady || !st->rawMapsKept)
        return 0;
    // Effects without CLASS variables are left out, so a position in this list is not an effect
    // number: class counts of 0, 2 and 1 give the list 1, 2. The workers' combos follow this list.
    st->comboEffects.clear();
    for (size_t k = 0; k < m->effects.size(); ++k)
        if (m->effects[k].class_count() > 0) st->comboEffects.push_back(int32_t(k));
    if (st->comboEffects.empty()) return 0;
    // Threads still alive from the table pass are used again; if they were ended, new ones start
    // by the same rule of two per thread.
    if (st->workers.empty()) {
        st->workerCount = 2 * std::max(ctx->threadCount, 1);
        if (!start_workers(st)) return 0;
    }
    st->ctx = ctx;
    st->model = m;
    st->itemCount = int32_t(st->comboEffects.size());
    // Records are smaller now, 4 bytes per CLASS variable: three variables need 12 bytes and get
    // 16. The chunks must be sized again before they are filled.
    st->recordStride = round8(4 * int32_t(m->class_vars.size()));
    for (auto& w : st->workers) {
        w->combos.assign(st->comboEffects.size(), FixedKeyMap());
        size_t longest = 0;
        for (size_t k = 0; k < st->comboEffects.size(); ++k) {
            size_t n = size_t(m->effects[size_t(st->comboEffects[k])].class_count());
            // A key holds one 4-byte level index for each CLASS variable of the effect.
            w->combos[k].reset(int32_t(4 * n));
            longest = std::max(longest, n);
        }
        w->key.assign(longest, 0);
    }
    st->combinationReady = 1;
    return 1;
}

namespace {

// Leaves the combination pass only when no worker reads its state any more:
// when the main thread leaves by an exception (a step that ends inside a
// callback), the workers stop taking blocks and the main thread waits until
// each is idle or has failed.
struct CombinationPassExit {
    LevelThreadState* st;
    CombinationRangePass* pass = nullptr;
    ~CombinationPassExit() {
        // pass is null when the main thread fills chunks itself, as there are then no blocks to
        // stop.
        if (pass) pass->abort.store(1);
        wait_workers_left(st);
        st->comboRanges = nullptr;
        st->comboKeys = nullptr;
    }
};

// The threaded pass over blocks of columns: every worker and the main thread
// take blocks of observations and add their keys.
bool run_range_combination_pass(LevelContext* ctx, CombinationKeys* keys,
                                std::vector<FixedKeyMap>* local, double* frequency) {
    LevelThreadState* st = ctx->levelTrees;
    ModelDesc* m = ctx->model;
    for (EffectEntry& e : m->effects) e.level_table.clear();
    size_t workers = st->workers.size();
    CombinationRangePass pass;
    pass.rows = ctx->columns->rows;
    seed_levels(&pass.seeds, *m);
    for (size_t t = 0; t <= workers; ++t) {
        pass.readers.push_back(std::make_unique<CombinationBlockReader>());
        pass.readers.back()->prepare(ctx, frequency != nullptr, &pass.seeds);
        pass.scratch.emplace_back(size_t(keys->longestKey), 0);
    }
    for (auto& w : st->workers) reset_local_keys(*keys, &w->combos);
    // Declared after pass and therefore destroyed before it: the workers have left by the time the
    // readers and the scratch go away.
    CombinationPassExit exit{st, &pass};
    st->comboKeys = keys;
    st->comboRanges = &pass;
    st->pass = kPassCombinationRanges;
    st->status = 0;
    st->running = 1;
    st->observationNumber = 0;
    ctx->rewind(ctx);
    for (auto& w : st->workers) dispatch(w.get());
    // The main thread takes blocks too rather than wait.
    bool mainOk = combination_blocks(st, &pass, workers, local);
    int32_t failed = -1;
    bool ok = wait_all_idle(st, &failed);
    // A worker that cannot read a block reports an error of its own, but a failure in the main
    // thread shows just in mainOk and abort. Index 0 merely gives fail_pass a worker to look at.
    if (ok && (!mainOk || pass.abort.load() != 0)) {
        ok = false;
        failed = 0;
    }
    if (!ok) {
        pass.abort.store(1);
        fail_pass(st, failed);
        return false;
    }
    for (auto& w : st->workers) {
        // local already holds the keys the main thread added, and those of the workers join them.
        merge_local_keys(local, w->combos);
        w->combos.clear();
    }
    // No thread counts observations in this pass, so the total is set from the number of rows.
    st->observationNumber = pass.rows;
    st->running = 0;
    return true;
}

}  // namespace

bool run_threaded_combination_pass(LevelContext* ctx, CombinationKeys* keys,
                                   std::vector<FixedKeyMap>* local, double* responses,
                                   double* weight, double* frequency) {
    // Blocks are taken when the columns can supply everything the caller asked for. Otherwise the
    // main thread reads observations below, turns raw values into level indexes and hands those to
    // the workers.
    if (ctx->columns && ctx->columns->rows > 0 &&
        columns_serve_combinations(ctx, responses, weight, frequency))
        return run_range_combination_pass(ctx, keys, local, frequency);
    LevelThreadState* st = ctx->levelTrees;
    ModelDesc* m = ctx->model;
    size_chunks(st);
    for (auto& w : st->workers) {
        reset_local_keys(*keys, &w->combos);
        w->key.assign(size_t(keys->longestKey), 0);
    }
    CombinationPassExit exit{st};
    st->comboKeys = keys;
    st->pass = kPassCombination;
    st->status = 0;
    st->running = 1;
    st->observationNumber = 0;
    size_t nc = m->class_vars.size();
    std::vector<double> numeric, rawScratch;
    std::vector<int32_t> slotOf(nc, 0);
    std::vector<CharValueItem> chars;
    std::vector<std::vector<char>> charBuffers;
    for (size_t i = 0; i < nc; ++i) {
        const ModelVarEntry& e = m->class_vars[i];
        if (e.var->type == kHostVarNumeric) {
            slotOf[i] = int32_t(numeric.size());
            numeric.push_back(0);
        } else {
            slotOf[i] = int32_t(chars.size());
            charBuffers.emplace_back(size_t(st->recordLengths[i]) + 1, ' ');
            chars.push_back({charBuffers.back().data(), uint32_t(st->recordLengths[i]), 0});
        }
    }
    // Growing charBuffers moves its inner vectors, so the addresses are taken again when it has
    // its final size.
    for (size_t i = 0; i < chars.size(); ++i) chars[i].buffer = charBuffers[i].data();
    std::vector<char> padded(size_t(std::max(st->maxRawLength, 8)), ' ');
    std::vector<int32_t> filter(nc, 1);
    bool perVariable = (m->model_flags2 & kModelPerVariableLevels) != 0;
    bool zeroOk = (m->model_flags2 & kModelZeroWeightsAllowed) != 0;
    // With zero weights allowed, 0 passes and -1 does not; without them both are bad. A missing
    // value is bad either way.
    auto bad = [zeroOk](double v) { return is_missing(v) || (zeroOk ? v < 0 : v <= 0); };
    int32_t failed = -1;
    LevelWorker* cur = st->workers[0].get();
    cur->chunk.count = 0;
    ctx->rewind(ctx);
    bool more = true;
    while (more) {
        while (cur->chunk.count < cur->chunk.capacity) {
            if (!ctx->nextObservation(ctx)) {
                more = false;
                break;
            }
            ctx->observationValues(ctx, "zubywf", ctx->values.data(), numeric.data(), chars.data(),
                                   responses, weight, frequency);
            ++st->observationNumber;
            // The tests form a chain in which the first hit decides: a missing response hides a
            // bad weight, and either hides a missing continuous value.
            int32_t flags = 0;
            if (responses && has_nan(responses, ctx->responseCount))
                flags = kObsResponseMissing;
            else if ((weight && ctx->weights && bad(*weight)) ||
                     (frequency && ctx->freqVar && bad(*frequency)))
                flags = kObsBadWeight;
            else
                for (size_t j = 0; j < ctx->values.size(); ++j)
                    if (m->cont_vars[j].var && is_missing(ctx->values[j]))
                        flags = kObsEffectMissing;
            // Without per-variable levels a flagged observation is dropped before any level is
            // looked up.
            if (flags && !perVariable) continue;
            if (ctx->classFilter) {
                std::fill(filter.begin(), filter.end(), 1);
                ctx->classFilter(filter.data(), m->owner);
            }
            for (size_t i = 0; i < nc && !(flags && m->constructs.empty()); ++i) {
                const ModelVarEntry& e = m->class_vars[i];
                const char* key;
                if (e.var->type == kHostVarNumeric) {
                    key = reinterpret_cast<const char*>(&numeric[size_t(slotOf[i])]);
                } else {
                    const CharValueItem& c = chars[size_t(slotOf[i])];
                    // Must pad exactly as run_threaded_table_pass padded its records, or the
                    // lookup by raw bytes would miss.
                    std::memset(padded.data(), ' ', size_t(st->recordLengths[i]));
                    std::memcpy(padded.data(), c.buffer,
                                std::min<size_t>(c.length, size_t(st->recordLengths[i])));
                    key = padded.data();
                }
                int32_t pos = st->rawToLevel[i].find(key);
                // The result is -1 when the table pass did not meet the raw value, and also when
                // its text has no level.
                int32_t level = pos >= 0 ? st->rawToLevel[i].value(pos) : -1;
                ctx->classIndex[i] = level;
                // A variable that the filter switched off does not make the observation
                // incomplete.
                if (level < 0 && !(ctx->classFilter && filter[i] == 0)) flags |= kObsEffectMissing;
            }
            // With constructs present, a missing level is judged effect by effect. The flag is
            // lifted if each effect passes its own check and all the variables it crosses or nests
            // have a level, so a variable that no effect uses does not cost the observation.
            if ((flags & kObsEffectMissing) && !m->constructs.empty()) {
                bool pass = true;
                for (size_t ei = 0; ei < m->effects.size() && pass; ++ei) {
                    const EffectEntry& e = m->effects[ei];
                    if (!e.construct_refs.empty() &&
                        !check_effect_missing(&flags, ctx, m, int32_t(ei)))
                        pass = false;
                    for (int32_t j : e.cross_vars) pass &= ctx->classIndex[size_t(j)] != -1;
                    for (int32_t j : e.nest_vars) pass &= ctx->classIndex[size_t(j)] != -1;
                }
                if (pass) flags &= ~(kObsEffectMissing | kObsAllMembersMissing);
            }
            if (flags && !perVariable) continue;
            char* rec =
                cur->chunk.buffer.data() + size_t(cur->chunk.count) * size_t(st->recordStride);
            std::memcpy(rec, ctx->classIndex.data(), 4 * nc);
            ++cur->chunk.count;
        }
        if (cur->chunk.count > 0) dispatch(cur);
        if (more) {
            cur = idle_worker(st, &failed);
            if (!cur) break;
            cur->chunk.count = 0;
        }
    }
    if (failed >= 0 || !wait_all_idle(st, &failed)) {
        fail_pass(st, failed);
        return false;
    }
    for (auto& w : st->workers) {
        merge_local_keys(local, w->combos);
        w->combos.clear();
    }
    st->running = 0;
    return true;
}

void release_level_threads(LevelContext* ctx) {
    LevelThreadState* st = ctx->levelTrees;
    if (!st) return;
    // Kept threads wait for another levelization, and just their combination keys are dropped.
    if (st->keepThreads) {
        for (auto& w : st->workers) w->combos.clear();
        return;
    }
    // A status above 1 makes this a failing stop, which also sets the worker count to 0.
    stop_level_workers(st, ctx->model, st->status > 1);
    st->rawToLevel.clear();
    st->rawText.clear();
    st->rawMapsKept = 0;
    st->tableReady = 0;
    st->combinationReady = 0;
    if (st->allocatedHere) {
        delete st;
        ctx->levelTrees = nullptr;
    }
}

}  // namespace ovr::levelize
