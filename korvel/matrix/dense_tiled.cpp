// The tiled Cholesky factorisation on host threads: a static cyclic schedule
// with per-tile completion flags, and a dynamic schedule of tile tasks.
#include <cstring>

#include "common/numeric/blas_wrappers.h"
#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/dense_threads_internal.h"
#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/tile_tasks.h"

namespace blas = ovr::numeric::blas;
using blas::Diag;
using blas::Layout;
using blas::Side;
using blas::Trans;
using blas::Uplo;

namespace {

constexpr Layout kCol = Layout::ColMajor;
constexpr int64_t kRecordTag = 3157;
// Far above the 1 that marks a normal end of the dynamic schedule, so one counter carries both: a
// failure in the last tile gives 1000001 and is still seen as a failure.
constexpr int64_t kWorkerFailure = 1000000;

// One record of the failure counter and of the completion flags.
struct CountRecord {
    int64_t count;
    int64_t tag;
};

// State of one factorisation, shared by its workers. The matrix has w tiles a side of size b, the
// last of size rlast, and T workers: n = 10 and b = 4 give w = 3 and rlast = 2. A non-null flags
// selects the static schedule in thread_entry, so it has to be set before threads start.
struct DenseShared {
    int32_t form;  // 1 tiled storage (upper), 0 square (lower)
    int32_t n, lda, w, b, rlast, T, strict;
    double* a;
    const double* tol;
    double scalarTol;
    CountRecord failure;
    int64_t stop;         // read by every spin: set by any worker that ends early
    int64_t interrupted;  // a worker ended because its task was interrupted
    void** tasks;         // T task objects, the caller's last
    CountRecord* flags;   // static: w x w, row-major
    // dynamic schedule
    int32_t* deps;
    // One lock a tile of the lower triangle. The one at (k, k) also guards the pairing of solved
    // tiles in column k.
    void** counterLocks;
    // Held while a tile's elements are updated, as updates from different columns may reach it at
    // the same time.
    void** updateLocks;
    TileTaskQueue* queues;
    void** queueLocks;
    TileTask* scratch;  // T x kTileQueueRoom
    SharedTaskPool pool;
    void* idleLock;
};

}  // namespace

// One per thread.
struct DenseTileWorker {
    DenseShared* s;
    int32_t thread;
    int32_t status;
    TileTaskWorkerView view;
};

namespace {

int32_t height(const DenseShared* s, int32_t i) { return i == s->w - 1 ? s->rlast : s->b; }

// Tile (i, k), i >= k: its first element and leading dimension.
double* tile(const DenseShared* s, int32_t i, int32_t k) {
    if (s->form == 0) return s->a + int64_t(i) * s->b + int64_t(k) * s->b * s->lda;
    const int64_t wk = height(s, k);
    // Form 1 keeps a tile transposed, wk rows by height(i) columns. Tiles before it in panel k are
    // all b wide, so with b = 4 tile (2, 1) starts 16 elements into panel 1.
    return s->a + tiled_panel_start(s->n, s->b, k) + int64_t(i - k) * s->b * wk;
}

int32_t factor_diagonal(const DenseShared* s, int32_t i) {
    // Tolerances run over the whole matrix, so they are moved to the tile's first column: tile 2
    // with b = 4 starts at tol[8].
    const double* tol = s->tol ? s->tol + int64_t(i) * s->b : nullptr;
    const int32_t h = height(s, i);
    if (s->form == 1) return cholesky_recursive(h, tile(s, i, i), h, s->scalarTol, tol, s->strict);
    return cholesky_recursive_lower(h, tile(s, i, i), s->lda, s->scalarTol, tol, s->strict);
}

// Tile (m, k), m > k, from the factored diagonal tile (k, k).
void solve_tile(const DenseShared* s, int32_t m, int32_t k) {
    // Only row m can be the short last one. Column k lies before it and so has the full width b,
    // which is why b serves as size and leading dimension below.
    const int32_t hm = height(s, m), b = s->b;
    if (s->form == 1)
        blas::dtrsm(kCol, Side::Left, Uplo::Upper, Trans::Yes, Diag::NonUnit, b, hm, 1.0,
                    tile(s, k, k), b, tile(s, m, k), b);
    else
        blas::dtrsm(kCol, Side::Right, Uplo::Lower, Trans::Yes, Diag::NonUnit, hm, b, 1.0,
                    tile(s, k, k), s->lda, tile(s, m, k), s->lda);
}

// Target (i, j), i >= j, less the product of tiles (i, k) and (j, k).
void update_tile(const DenseShared* s, int32_t i, int32_t j, int32_t k) {
    // Since k < j <= i, only row i can be short. In form 1 the tiles are transposed, so the
    // operands change places and the target is b by hi.
    const int32_t hi = height(s, i), b = s->b;
    if (i == j) {
        if (s->form == 1)
            blas::dsyrk(kCol, Uplo::Upper, Trans::Yes, hi, b, -1.0, tile(s, i, k), b, 1.0,
                        tile(s, i, i), hi);
        else
            blas::dsyrk(kCol, Uplo::Lower, Trans::No, hi, b, -1.0, tile(s, i, k), s->lda, 1.0,
                        tile(s, i, i), s->lda);
    } else if (s->form == 1) {
        blas::dgemm(kCol, Trans::Yes, Trans::No, b, hi, b, -1.0, tile(s, j, k), b, tile(s, i, k), b,
                    1.0, tile(s, i, j), b);
    } else {
        blas::dgemm(kCol, Trans::No, Trans::Yes, hi, b, b, -1.0, tile(s, i, k), s->lda,
                    tile(s, j, k), s->lda, 1.0, tile(s, i, j), s->lda);
    }
}

void stop_all(DenseShared* s) { __atomic_store_n(&s->stop, 1, __ATOMIC_RELEASE); }
bool stopped(const DenseShared* s) { return __atomic_load_n(&s->stop, __ATOMIC_ACQUIRE) != 0; }


// ---- static schedule -----------------------------------------------------------------

// Waits (kor_relax) until the tile is final; false when the factorisation stops or the
// thread's task is interrupted.
bool wait_final(DenseShared* s, void* task, int32_t i, int32_t k) {
    const CountRecord* f = &s->flags[int64_t(i) * s->w + k];
    int64_t spins = 0;
    while (kor_load(&f->count) == 0) {
        if (stopped(s)) return false;
        if (kor_task_interrupted(task)) {
            // Lets the caller tell an interruption from a stop after a failed pivot or a failed
            // thread start.
            __atomic_store_n(&s->interrupted, 1, __ATOMIC_RELEASE);
            stop_all(s);
            return false;
        }
        kor_relax(&spins);
    }
    return true;
}

// Left-looking factorisation: a tile takes all its updates from earlier columns, is then factored
// or solved, and is flagged final. Only its owner writes to it, so the flags suffice without
// locks.
int32_t static_worker(DenseTileWorker* wk) {
    DenseShared* s = wk->s;
    void* task = kor_current_task();
    __atomic_store_n(&s->tasks[wk->thread], task, __ATOMIC_RELEASE);
    int64_t number = 0;
    for (int32_t i = 0; i < s->w; ++i) {
        for (int32_t y = i; y < s->w; ++y, ++number) {
            // The count advances for skipped tiles too, so all workers agree on the numbering.
            // With w = 3 and two workers, thread 0 owns (0,0), (2,0), (2,1) and thread 1 owns
            // (1,0), (1,1), (2,2). Waits point only to earlier numbers, so the order cannot
            // deadlock.
            if (number % s->T != wk->thread) continue;
            for (int32_t j = 0; j < i; ++j) {
                // Also returned when another worker's failed pivot caused the stop. The caller
                // derives its result from the shared flags and the failure counter, not from this
                // status.
                if (!wait_final(s, task, i, j)) return kMatInterrupted;
                if (y != i && !wait_final(s, task, y, j)) return kMatInterrupted;
                update_tile(s, y, i, j);
            }
            if (y == i) {
                const int32_t st = factor_diagonal(s, i);
                if (st != 0) {
                    // Counted before the stop is raised; the other workers then leave at their
                    // next unmet wait.
                    kor_add(&s->failure.count, kWorkerFailure);
                    stop_all(s);
                    return st;
                }
            } else {
                if (!wait_final(s, task, i, i)) return kMatInterrupted;
                solve_tile(s, y, i);
            }
            // Only now may others read the tile, since they take it as final as soon as the count
            // is not 0.
            kor_add(&s->flags[int64_t(y) * s->w + i].count, 1);
        }
    }
    return kMatOk;
}

// ---- dynamic schedule ----------------------------------------------------------------

int32_t* dep(DenseShared* s, int32_t i, int32_t k) { return &s->deps[int64_t(i) * s->w + k]; }
int32_t dep_add(int32_t* d, int32_t n) { return __atomic_add_fetch(d, n, __ATOMIC_ACQ_REL); }

// Collects the tasks a body makes: the first runs next on this thread, the
// others go on its queue.
struct Made {
    const TileTaskWorkerView* view;
    TileTask next{kNoTask, {0, 0, 0, 0, 0}};
    void add(const TileTask& t) {
        if (next.kind == kNoTask)
            next = t;
        else
            push_tile_task(view, t);
    }
};

// Carries out one task and passes on those it makes ready: 0 factors a diagonal tile, 1 solves
// tile (m, k), 2 updates tile (i, j) from column k. A task is made by whichever step removes the
// last thing it waited for.
int32_t run_task(DenseShared* s, const TileTask& t, Made* made) {
    const int32_t w = s->w;
    switch (t.kind) {
    case 0: {
        const int32_t k = t.operand[0];
        // The last diagonal tile depends, directly or not, on every other task, so once it is
        // reached there is nothing left to fetch and the idle workers can leave.
        if (k == w - 1) kor_add(&s->failure.count, 1);
        const int32_t st = factor_diagonal(s, k);
        if (st != 0) {
            kor_add(&s->failure.count, kWorkerFailure);
            stop_all(s);
            return st;
        }
        for (int32_t i = k + 1; i < w; ++i) {
            void* lock = s->counterLocks[int64_t(i) * w + k];
            kor_lock(lock);
            // The solve is made here only if the tile's updates are already in; otherwise the last
            // update makes it.
            if (dep_add(dep(s, i, k), -1) == 0) made->add(TileTask{1, {i, k, 0, 0, 0}});
            kor_unlock(lock);
        }
        return kMatOk;
    }
    case 1: {
        const int32_t m = t.operand[0], k = t.operand[1];
        solve_tile(s, m, k);
        // One lock for the whole column k. Without it, two tiles solved at the same time could
        // each see the other's -2 and both make the update for the pair, which would then be
        // subtracted twice.
        void* lock = s->counterLocks[int64_t(k) * w + k];
        kor_lock(lock);
        __atomic_store_n(dep(s, m, k), -2, __ATOMIC_RELEASE);
        // Pairs this tile with the solved ones up to and including itself, then with those below,
        // so the later of two solved tiles makes their update. If tile 1 of column 0 is solved
        // before tile 2, it makes the update of (1, 1), and tile 2 makes those of (2, 1) and (2,
        // 2).
        for (int32_t j = k + 1; j <= m; ++j)
            if (__atomic_load_n(dep(s, j, k), __ATOMIC_ACQUIRE) == -2)
                made->add(TileTask{2, {m, k, j, 0, 0}});
        for (int32_t i = m + 1; i < w; ++i)
            if (__atomic_load_n(dep(s, i, k), __ATOMIC_ACQUIRE) == -2)
                made->add(TileTask{2, {i, k, m, 0, 0}});
        kor_unlock(lock);
        return kMatOk;
    }
    case 2: {
        const int32_t i = t.operand[0], k = t.operand[1], j = t.operand[2];
        void* ulock = s->updateLocks[int64_t(i) * w + j];
        kor_lock(ulock);
        update_tile(s, i, j, k);
        kor_unlock(ulock);
        void* lock = s->counterLocks[int64_t(i) * w + j];
        kor_lock(lock);
        // Counted after the update is written, so whoever brings the count to 0 knows that all the
        // others are in. A diagonal tile can then be factored and any other one solved.
        if (dep_add(dep(s, i, j), -1) == 0)
            made->add(i == j ? TileTask{0, {i, 0, 0, 0, 0}} : TileTask{1, {i, j, 0, 0, 0}});
        kor_unlock(lock);
        return kMatOk;
    }
    default:
        return kMatOk;
    }
}

// True while the workers should keep fetching.
bool keep_going(const DenseShared* s) {
    return kor_load(&s->failure.count) < 1 && !stopped(s) && !shared_pool_stopped(&s->pool);
}

int32_t dynamic_worker(DenseTileWorker* wk) {
    DenseShared* s = wk->s;
    void* task_object = kor_current_task();
    __atomic_store_n(&s->tasks[wk->thread], task_object, __ATOMIC_RELEASE);
    while (keep_going(s)) {
        if (kor_task_interrupted(task_object)) {
            __atomic_store_n(&s->interrupted, 1, __ATOMIC_RELEASE);
            stop_all(s);
            return kMatInterrupted;
        }
        TileTask t;
        tiled_next_task(&t, &wk->view);
        if (t.kind == kNoTask) {
            // One idle worker at a time polls for tasks; the others block on this lock instead of
            // spinning as well.
            kor_lock(s->idleLock);
            int64_t spins = 0;
            for (;;) {
                tiled_next_task(&t, &wk->view);
                // The poll has to end on a stop or an interruption as well as on a task, or the
                // workers queued on the lock would be held up with it.
                if (t.kind != kNoTask || !keep_going(s) || kor_task_interrupted(task_object)) break;
                kor_relax(&spins);
            }
            kor_unlock(s->idleLock);
            if (t.kind == kNoTask) {
                // Goes back to the top, where the interruption is recorded and the other workers
                // are stopped, unless the run has already ended.
                if (kor_task_interrupted(task_object)) continue;
                return kMatOk;
            }
        }
        // Follows a chain of ready tasks to its end. Stop and interruption are checked only
        // between chains.
        while (t.kind != kNoTask) {
            Made made{&wk->view};
            const int32_t st = run_task(s, t, &made);
            if (st != 0) return st;
            t = made.next;
        }
    }
    return kMatOk;
}

int64_t thread_entry(void* argument) {
    auto* wk = static_cast<DenseTileWorker*>(argument);
    wk->status = wk->s->flags ? static_worker(wk) : dynamic_worker(wk);
    return 0;
}

// ---- set-up and clean-up -------------------------------------------------------------

struct Setup {
    KorMatAllocator* al;
    DenseShared s{};
    DenseTileWorker* workers = nullptr;
    void** events = nullptr;
    void** threads = nullptr;
    int32_t started = 0;
    int64_t lockCount = 0;

    template <class T>
    T* zeroed(int64_t count) {
        return static_cast<T*>(kor_alloc_zeroed(al, count * int64_t(sizeof(T))));
    }

    // Dynamic structures; false when any part is not available.
    bool make_dynamic() {
        const int64_t w = s.w, T = s.T;
        s.deps = zeroed<int32_t>(w * w);
        s.counterLocks = zeroed<void*>(w * w);
        s.updateLocks = zeroed<void*>(w * w);
        s.queues = zeroed<TileTaskQueue>(T);
        s.queueLocks = zeroed<void*>(T);
        s.scratch = zeroed<TileTask>(T * kTileQueueRoom);
        if (!s.deps || !s.counterLocks || !s.updateLocks || !s.queues || !s.queueLocks || !s.scratch)
            return false;
        for (int64_t t = 0; t < T; ++t)
            if (!(s.queueLocks[t] = kor_create_lock())) return false;
        if (shared_pool_create(&s.pool, al, kTilePoolInitialRoom) != 0) return false;
        for (int64_t i = 0; i < w; ++i)
            for (int64_t k = 0; k <= i; ++k) {
                // Tile (3, 2) starts at 3: updates from columns 0 and 1 and the factoring of (2,
                // 2). Diagonal tile (3, 3) also starts at 3, for its three updates.
                s.deps[i * w + k] = k < i ? int32_t(k + 1) : int32_t(i);
                if (!(s.counterLocks[i * w + k] = kor_create_lock())) return false;
                if (!(s.updateLocks[i * w + k] = kor_create_lock())) return false;
            }
        if (!(s.idleLock = kor_create_lock())) return false;
        // Tile (0, 0) is factored: its column's solves are ready.
        const int64_t queued = 100 * T < w ? 100 * T : w;
        for (int32_t j = 1; j < s.w; ++j) {
            s.deps[int64_t(j) * w] = 0;
            const TileTask t{1, {j, 0, 0, 0, 0}};
            if (j < queued) {
                TileTaskQueue* q = &s.queues[j % T];
                q->tasks[q->count++] = t;
            } else if (shared_pool_put(&s.pool, t) != 0) {
                return false;
            }
        }
        return true;
    }

    // Also runs after make_dynamic gave up halfway, so the arrays are tested before their entries
    // are visited.
    void free_dynamic() {
        const int64_t w = s.w;
        kor_destroy_lock(s.idleLock);
        if (s.counterLocks && s.updateLocks)
            for (int64_t e = 0; e < w * w; ++e) {
                kor_destroy_lock(s.counterLocks[e]);
                kor_destroy_lock(s.updateLocks[e]);
            }
        if (s.queueLocks)
            for (int64_t t = 0; t < s.T; ++t) kor_destroy_lock(s.queueLocks[t]);
        if (s.pool.nodes || s.pool.lock) shared_pool_destroy(&s.pool);
        kor_free(al, s.deps);
        kor_free(al, s.counterLocks);
        kor_free(al, s.updateLocks);
        kor_free(al, s.queues);
        kor_free(al, s.queueLocks);
        kor_free(al, s.scratch);
    }
};

}  // namespace

// Factors the matrix in place with T workers, the caller being the last. Any status other than
// kMatOk can leave a partly factored.
int32_t dense_factor_threaded(int32_t n, int32_t form, int32_t b, int32_t lda, double* a,
                              const double* tol, const KorMatLibHandle* handle) {
    if (n <= 0) return kMatOk;
    if (!handle || !handle->allocator) return kMatNoStorage;
    Setup u;
    u.al = handle->allocator;
    DenseShared& s = u.s;
    s.form = form;
    s.n = n;
    s.lda = lda;
    s.b = b;
    s.w = b < 1 ? 1 : (n + b - 1) / b;
    // A matrix of one tile, or a tile size below 1, is treated as a single tile of order n.
    if (b < 1 || s.w == 1) s.b = n;
    s.rlast = n - s.b * (s.w - 1);
    s.strict = handle->strictPivots;
    s.a = a;
    s.tol = tol;
    s.scalarTol = handle->pivotTolerance;
    const int32_t threads = handle->threadCount < 1 ? 1 : handle->threadCount;
    s.T = threads < s.w ? threads : s.w;
    // The static schedule needs at least two workers; with fewer, the dynamic one is used whatever
    // the variant.
    const bool static_schedule = handle->tiledVariant == 1 && s.T >= 2;

    // BLAS runs on one thread inside the tile workers, the caller's included.
    OpenBlasSingleThread one_blas_thread(true);
    if (!static_schedule) {
        // The caller factors the first tile itself; its status is final.
        const int32_t st = factor_diagonal(&s, 0);
        // Returning here is possible without clean-up, as nothing has been allocated so far.
        if (st != 0 || s.w == 1) return st;
    }
    if (s.T >= 2 && !kor_kernel_has_threads()) return kMatNoStorage;

    s.failure = {0, kRecordTag};
    int32_t result = kMatOk;
    bool ready = true;
    u.events = u.zeroed<void*>(s.T);
    u.threads = u.zeroed<void*>(s.T);
    u.workers = u.zeroed<DenseTileWorker>(s.T);
    s.tasks = u.zeroed<void*>(s.T);
    if (!u.events || !u.threads || !u.workers || !s.tasks) ready = false;
    for (int32_t t = 0; ready && t < s.T - 1; ++t)
        if (!(u.events[t] = kor_create_event())) ready = false;
    if (ready && static_schedule) {
        s.flags = u.zeroed<CountRecord>(int64_t(s.w) * s.w);
        if (!s.flags) ready = false;
        for (int64_t e = 0; ready && e < int64_t(s.w) * s.w; ++e) s.flags[e] = {0, kRecordTag};
    } else if (ready) {
        ready = u.make_dynamic();
    }
    if (ready) {
        // The caller's slot is filled before any thread starts, since the others fill theirs only
        // once they run.
        s.tasks[s.T - 1] = kor_current_task();
        for (int32_t t = 0; t < s.T; ++t) {
            DenseTileWorker& wk = u.workers[t];
            wk.s = &s;
            wk.thread = t;
            wk.view = TileTaskWorkerView{t, s.T, s.queues, s.queueLocks, &s.pool,
                                         s.scratch ? s.scratch + int64_t(t) * kTileQueueRoom : nullptr,
                                         nullptr, 0, nullptr, nullptr};
        }
        for (int32_t t = 0; t < s.T - 1; ++t) {
            u.threads[t] = kor_start_thread(&thread_entry, &u.workers[t], u.events[t]);
            if (!u.threads[t]) {
                // The others must not wait for this thread's tiles.
                stop_all(&s);
                result = kMatNoStorage;
                break;
            }
            ++u.started;
        }
        if (result == kMatOk) {
            DenseTileWorker& own = u.workers[s.T - 1];
            own.status = static_schedule ? static_worker(&own) : dynamic_worker(&own);
        }
        // Workers use s and the arrays of u, so they are waited for before anything is freed, even
        // when a later thread failed to start.
        if (u.started > 0 &&
            kor_wait_all(kor_current_task(), u.started, u.events, kWaitModePlain) != 0 &&
            result == kMatOk)
            result = kMatWaitFailed;
        for (int32_t t = 0; t < u.started; ++t) kor_close_thread(u.threads[t]);
    } else {
        result = kMatNoStorage;
    }

    // Read after the wait, when the started workers have added their counts.
    const int64_t failures = s.failure.count;
    if (!static_schedule) u.free_dynamic();
    if (result == kMatOk) {
        // An interruption takes precedence over a failed pivot, whatever the order in which they
        // occurred.
        if (kor_task_interrupted(kor_current_task()) || s.interrupted)
            result = kMatInterrupted;
        else if (failures >= kWorkerFailure)
            result = kMatNotPosDef;
        else if (!static_schedule && s.pool.stopFlag)
            result = kMatNoStorage;
    }
    if (u.events)
        for (int32_t t = 0; t < s.T - 1; ++t) kor_release_event(u.events[t]);
    if (s.flags)
        for (int64_t e = 0; e < int64_t(s.w) * s.w; ++e) s.flags[e] = {0, 0};
    kor_free(u.al, s.flags);
    kor_free(u.al, u.workers);
    kor_free(u.al, u.events);
    kor_free(u.al, u.threads);
    kor_free(u.al, s.tasks);
    s.failure = {0, 0};
    return result;
}
