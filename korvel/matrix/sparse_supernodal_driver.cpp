// The threaded supernodal Cholesky: assembly of the input into the tiles on
// started threads while the caller prepares the task graph, then the worker
// loop on every thread, the caller's included; and the log-determinant and
// rank of the finished factor.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/dense_threads_internal.h"
#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/sparse_supernodal_factor.h"

namespace {

// Copies a sparse symmetric matrix into tile panels, factors it in place with a pool of tile
// tasks, and reads the log-determinant and rank from the factor's diagonal. The driver runs two
// phases, assembly and factorisation, and joins the started threads after each, because both
// phases use the same thread handles, events and work areas. During factorisation the threads
// share tile counters, task queues, a completion count and a stop flag. A worker that fails or
// sees an interruption raises that flag, and the driver then turns the recorded state into one
// return code.
bool stopped(const SharedTaskPool* pool) { return shared_pool_stopped(pool) != 0; }
void stop(SharedTaskPool* pool) { kor_store32(&pool->stopFlag, 1); }

int64_t assemble_entry(void* argument) {
    assemble_supernodes(static_cast<AssembleRange*>(argument));
    return 0;
}

int64_t worker_entry(void* argument) {
    supernodal_factor_worker(static_cast<SupernodalWorker*>(argument));
    return 0;
}

// The map is indexed by global row number, which needs order entries; the 2 * tileSize floor
// matters when the matrix is smaller than two tiles.
int32_t map_entries(const KorSupernodalFactor* f) { return std::max(2 * f->tileSize, f->order); }

}  // namespace

// The three parts are the product buffer, the steal records and the row map, in the order the
// driver carves them out. The sum is rounded up so that every area keeps the alignment of the
// first: 100 bytes become 131 & ~31 = 128.
int64_t supernodal_work_area_stride(const KorSupernodalFactor* f) {
    const int64_t bytes = 8 * int64_t(f->workDoubles) + int64_t(kTileQueueRoom) * sizeof(TileTask) +
                          4 * int64_t(map_entries(f));
    return (bytes + 31) & ~int64_t{31};
}

// Rounding the base up can skip as many as 31 bytes, so the allocation behind workAreas must have
// that much to spare beyond the strides.
unsigned char* supernodal_work_area(const KorSupernodalFactor* f, int32_t thread) {
    auto base = reinterpret_cast<uintptr_t>(f->workAreas);
    base = (base + 31) & ~uintptr_t{31};
    return reinterpret_cast<unsigned char*>(base) + thread * supernodal_work_area_stride(f);
}

// Needs no lock, since ranges are disjoint and a supernode's panels are written only by the thread
// that owns it. The map is not cleared between supernodes, so each input row must occur in its
// supernode's row list; otherwise a stale position would be used. Repeated entries overwrite each
// other and are not summed.
int32_t assemble_supernodes(AssembleRange* range) {
    KorSupernodalFactor* f = range->factor;
    const SupernodalInput* in = range->input;
    int32_t* map = range->scratch;
    const int32_t b = f->tileSize;
    for (int32_t s = range->first; s < range->end; ++s) {
        const SupernodeShape sh = supernode_shape(f, s);
        for (int32_t k = 0; k <= sh.K; ++k) {
            const int32_t wk = sh.width(k);
            double* panel = supernode_panel(f, s, k);
            // Only the upper triangle of the diagonal square is cleared; what lies below it keeps
            // its old contents.
            for (int32_t c = 0; c < wk; ++c)
                for (int32_t i = 0; i <= c; ++i) panel[i + int64_t(wk) * c] = 0.0;
            // With w = 6, h = 10, b = 4 and k = 1, the panel is 2 wide with 10 - 4 = 6 columns:
            // the square takes doubles 0 to 3 and the fill clears 4 to 11.
            const int64_t columns = sh.h - int64_t(b) * k;
            std::fill(panel + int64_t(wk) * wk, panel + columns * wk, 0.0);
        }
        const int32_t first = f->supernodeStart[s], end = f->supernodeStart[s + 1];
        const int32_t* rows = f->rowIndex + f->rowStart[s];
        // The supernode's own columns are skipped because their positions follow by subtracting
        // first.
        for (int32_t r = sh.w; r < sh.h; ++r) map[rows[r]] = r;
        for (int32_t j = first; j < end; ++j) {
            const int32_t k = (j - first) / b, i = j - first - b * k, wk = sh.width(k);
            double* panel = supernode_panel(f, s, k);
            for (int32_t e = in->columnStart[j]; e < in->columnStart[j + 1]; ++e) {
                const int32_t row = in->rowIndex[e];
                // The lower entry (row, j) is stored transposed, as U(j, row). With first = 10, w
                // = 8 and b = 4, column 15 gives k = 1 and i = 1; row 17 gives c = 7 - 4 = 3, so
                // the value lands at 1 + 4 * 3 = 13.
                const int32_t c = (row < end ? row - first : map[row]) - b * k;
                std::memcpy(panel + i + int64_t(wk) * c, in->values + e, sizeof(double));
            }
        }
    }
    return 0;
}

// Runs until every supernode is counted complete and no task is found, or until the pool stops.
// The caller's handle must already be in the last threadHandles entry, because every thread polls
// that task for interruption, not itself.
int32_t supernodal_factor_worker(SupernodalWorker* w) {
    KorSupernodalFactor* f = w->factor;
    SharedTaskPool* pool = w->taskPool;
    const int64_t S = f->supernodeCount;
    void* caller = f->threadHandles[f->threadCount - 1];
    auto done = [&] { return kor_load(w->completion) >= S; };
    while (!stopped(pool)) {
        if (kor_task_interrupted(caller)) {
            stop(pool);
            break;
        }
        TileTask t;
        supernodal_next_task(&t, &w->view);
        if (t.kind == kNoTask) {
            if (done()) return 0;
            // One idle thread at a time polls for work while the others block here, which keeps
            // them from all contending for the queues.
            kor_lock(*w->idleLock);
            int64_t spins = 0;
            while (t.kind == kNoTask && !done() && !stopped(pool) &&
                   !kor_task_interrupted(caller)) {
                kor_relax(&spins);
                supernodal_next_task(&t, &w->view);
            }
            kor_unlock(*w->idleLock);
            // Waiting can also end by completion, stop or interruption; the outer loop tests again
            // which of them it was.
            if (t.kind == kNoTask) continue;
        }
        // Each task overwrites t with its first ready successor, so a chain runs on one thread
        // without passing through a queue. This loop does not test the stop flag between links.
        while (t.kind != kNoTask) {
            switch (t.kind) {
                case 0: {
                    const int32_t r = task_factor_diagonal_tile(&t, w);
                    if (r != 0) {
                        stop(pool);
                        // worker_entry drops the return value, so the code travels negated in
                        // leafCount: 5 is kept as -5 and the driver returns 5. The view has its
                        // own copy of the leaf count and is not affected.
                        w->leafCount = -r;
                        return r;
                    }
                    break;
                }
                case 1:
                    task_solve_tile(&t, w);
                    break;
                case 2:
                    task_update_own_tile(&t, w);
                    break;
                default:
                    task_update_ancestors(&t, w);
                    break;
            }
        }
    }
    return 0;
}

namespace {

// Joins the started threads of one phase; false when the wait failed.
bool join(KorSupernodalFactor* f, int32_t started) {
    // Nothing is waited for when no thread was started, as with a single-threaded factor.
    const bool waited = started == 0 || kor_wait_all(kor_current_task(), started, f->doneEvents,
                                                     kWaitModePlain) == 0;
    // Resetting the events lets the second phase use them again. The caller's own handle sits at T
    // - 1, beyond the started entries, and is left alone.
    for (int32_t i = 0; i < started; ++i) {
        kor_reset_event(f->doneEvents[i]);
        kor_close_thread(f->threadHandles[i]);
        f->threadHandles[i] = nullptr;
    }
    return waited;
}

}  // namespace

int32_t supernodal_factor_threaded(const KorMatLibHandle* handle, KorSupernodalFactor* f,
                                   const SupernodalInput* input) {
    if (!handle || !f || !input || !f->tiled) return kMatNoStorage;
    const int32_t T = f->threadCount, S = f->supernodeCount, n = f->order;
    if (T > 1 && !kor_kernel_has_threads()) return kMatNoStorage;
    OpenBlasSingleThread one_blas_thread(true);
    void* self = kor_current_task();
    f->threadHandles[T - 1] = self;
    f->phase = 1;

    // Assembly: the caller alone, or T - 1 started threads over column chunks.
    int32_t started = 0;
    bool start_failed = false;
    if (T == 1) {
        AssembleRange& r = f->workers[0].range;
        // The map borrows the start of work area 0, which is free until the factorisation begins.
        r = {0, S, f, input, reinterpret_cast<int32_t*>(supernodal_work_area(f, 0))};
        assemble_supernodes(&r);
    } else {
        // Rounding up makes the chunks cover all columns: n = 10 and T = 4 give q = 4 and starts
        // 0, 4, 8. Each range ends at the supernode where the next begins, so a supernode cut by a
        // chunk border belongs to exactly one range, and a range may be empty.
        const int32_t q = n / (T - 1) + 1;
        for (int32_t i = 0; i < T - 1; ++i) {
            const int64_t lo = int64_t(i) * q, hi = int64_t(i + 1) * q;
            AssembleRange& r = f->workers[i].range;
            r.first = lo < n ? f->columnSupernode[lo] : S;
            r.end = hi < n ? f->columnSupernode[hi] : S;
            r.factor = f;
            r.input = input;
            r.scratch = reinterpret_cast<int32_t*>(f->workAreas) + int64_t(i) * map_entries(f);
            f->threadHandles[i] = kor_start_thread(&assemble_entry, &r, f->doneEvents[i]);
            if (!f->threadHandles[i]) {
                start_failed = true;
                break;
            }
            ++started;
        }
    }

    // Meanwhile the task graph: counters, queues, pool, locks, seeds.
    std::memcpy(f->tileCounters[0], f->initialCounters[0], sizeof(int32_t) * f->counterCount);
    for (int32_t t = 0; t < T; ++t) f->taskQueues[t].count = 0;
    f->taskPool->allocator = handle->allocator;
    shared_pool_reset(f->taskPool);
    f->completion = 0;
    void* start_lock = kor_create_lock();
    void* idle_lock = start_lock ? kor_create_lock() : nullptr;
    // Each queue gets at most one leaf, and startCursor marks the first leaf not handed out: 4
    // threads and 10 leaves seed leaves 0 to 3 and leave the cursor at 4.
    const int32_t seeded = std::min(T, f->leafCount);
    for (int32_t j = 0; j < seeded; ++j)
        f->taskQueues[j].tasks[f->taskQueues[j].count++] =
            TileTask{0, {f->leafList[j], 0, 0, 0, 0}};
    f->startCursor = seeded;

    auto finish = [&](int32_t code) {
        kor_destroy_lock(start_lock);
        kor_destroy_lock(idle_lock);
        f->phase = -1;
        f->completion = 0;
        return code;
    };
    // The assembly threads write the factor: they end before any return.
    const bool waited = join(f, started);
    if (!idle_lock) return finish(kMatNoStorage);
    if (!waited) return finish(kMatWaitFailed);
    if (start_failed) return finish(kMatNoStorage);
    if (kor_task_interrupted(self)) return finish(kMatInterrupted);

    // Factorisation.
    for (int32_t t = 0; t < T; ++t) {
        SupernodalWorker& w = f->workers[t];
        unsigned char* area = supernodal_work_area(f, t);
        w.factor = f;
        w.thread = t;
        w.threadCount = T;
        w.strictPivots = handle->strictPivots;
        w.completion = &f->completion;
        w.tileCounters = f->tileCounters;
        w.taskQueues = f->taskQueues;
        w.taskPool = f->taskPool;
        w.queueLocks = f->queueLocks;
        w.idleLock = &idle_lock;
        w.startLock = &start_lock;
        w.tileLocks = f->tileLocks;
        w.leafList = f->leafList;
        // This also clears a negated error code left by an earlier run.
        w.leafCount = f->leafCount;
        w.product = reinterpret_cast<double*>(area);
        w.steal = reinterpret_cast<TileTask*>(area + 8 * int64_t(f->workDoubles));
        w.map = reinterpret_cast<int32_t*>(area + 8 * int64_t(f->workDoubles) +
                                           int64_t(kTileQueueRoom) * sizeof(TileTask));
        w.view =
            TileTaskWorkerView{t,       T,           f->taskQueues, f->queueLocks,   f->taskPool,
                               w.steal, f->leafList, f->leafCount,  &f->startCursor, start_lock};
    }
    started = 0;
    for (int32_t t = 0; t < T - 1; ++t) {
        f->threadHandles[t] = kor_start_thread(&worker_entry, &f->workers[t], f->doneEvents[t]);
        if (!f->threadHandles[t]) {
            // Threads already running would otherwise wait for work that cannot be finished; the
            // caller's own worker call below then returns as well.
            stop(f->taskPool);
            start_failed = true;
            break;
        }
        ++started;
    }
    supernodal_factor_worker(&f->workers[T - 1]);
    if (!join(f, started)) return finish(kMatWaitFailed);
    // Tile failures are looked at first because they also stop the pool, and the plain stop test
    // below would hide their code. If several workers failed, the lowest thread number decides.
    for (int32_t t = 0; t < T; ++t)
        if (f->workers[t].leafCount < 0) return finish(-f->workers[t].leafCount);
    if (start_failed) return finish(kMatNoStorage);
    if (stopped(f->taskPool))
        return finish(kor_task_interrupted(self) ? kMatInterrupted : kMatNoStorage);
    return finish(kMatOk);
}

// On overflow rank and logdet stay unwritten, though flags may be partly filled. Diagonals 2 and 4
// give sum = ln 8 and a result of 2 ln 8 = ln 64, the logarithm of 4 * 16.
int32_t supernodal_logdet_rank(const KorSupernodalFactor* f, int32_t* rank, unsigned char* flags,
                               double* logdet) {
    int32_t count = 0;
    double sum = 0.0;
    int32_t column = 0;
    auto visit = [&](double d) {
        const bool taken = d != kSingularMarker;
        if (taken) {
            ++count;
            sum += std::log(d);
        }
        // Columns are visited in ascending order in every storage form, so the running index is
        // the column number.
        if (flags) flags[column] = taken ? 1 : 0;
        ++column;
    };
    if (!f->tiled && f->storageKind == 2) {
        for (int32_t j = 0; j < f->order; ++j) visit(f->values[f->rowStart[j]]);
    } else {
        for (int32_t s = 0; s < f->supernodeCount; ++s) {
            if (f->tiled) {
                const SupernodeShape sh = supernode_shape(f, s);
                for (int32_t k = 0; k <= sh.K; ++k) {
                    const int32_t wk = sh.width(k);
                    const double* panel = supernode_panel(f, s, k);
                    // The leading dimension is wk, so diagonal entries lie wk + 1 apart: 0, 5, 10,
                    // 15 for wk = 4.
                    for (int32_t i = 0; i < wk; ++i) visit(panel[int64_t(i) * (wk + 1)]);
                }
            } else {
                const int64_t w = f->supernodeStart[s + 1] - f->supernodeStart[s];
                const int64_t h = f->rowStart[s + 1] - f->rowStart[s];
                // Here a supernode is one block with leading dimension h, its full row count, so
                // the step is h + 1.
                for (int64_t i = 0; i < w; ++i) visit(f->values[f->valueOffset[s] + i * (h + 1)]);
            }
            if (sum >= kSingularMarker) return kMatOverflow;
        }
    }
    *rank = count;
    *logdet = 2.0 * sum;
    return kMatOk;
}
