// The threaded tile inversion and L'L product, and the threaded sweep built on
// them: tiles are dealt cyclically to the workers in a fixed order and every
// read of another worker's tile waits on that tile's counter.

#include "common/numeric/blas_wrappers.h"
#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/dense_inverse.h"
#include "korvel/matrix/dense_threads_internal.h"
#include "korvel/matrix/kor_threads.h"

namespace blas = ovr::numeric::blas;
using blas::Diag;
using blas::Side;
using blas::Trans;
using blas::Uplo;

namespace {

constexpr blas::Layout kCol = blas::Layout::ColMajor;
constexpr int64_t kRecordTag = 3157;

// Progress of one tile. The inversion uses count as a done flag, 0 and then 1. The product counts
// finished reads of the tile, and lets it be overwritten once the count equals its row (lower) or
// its column (upper).
struct TileCounter {
    int64_t count;
    int64_t tag;
};

// State shared by the workers of one run. It lives on the stack of run_tiles, so started workers
// must be waited for before that function returns. The order n is cut into T tiles a side of size
// t, the last one of size last: n = 10 and t = 4 give T = 3 and last = 2. X is the number of
// workers, the caller included.
struct TileRun {
    int32_t upper, n, ld, T, t, last, X;
    double* a;
    TileCounter* counters;
    int64_t stop;         // set by a worker that ends early; read by every wait
    int64_t interrupted;  // a worker ended because its task was interrupted
    void** tasks;
};

}  // namespace

struct TileWorkerState {
    TileRun* run;
    int32_t index;
    int32_t status;
};

namespace {

int32_t size_of(const TileRun* r, int32_t i) { return i == r->T - 1 ? r->last : r->t; }

double* tile(const TileRun* r, int32_t row, int32_t col) {
    // The lower form is an ordinary column-major square, so the tile is found by plain offsets and
    // its leading dimension is ld.
    if (!r->upper) return r->a + int64_t(row) * r->t + int64_t(col) * r->t * r->ld;
    const int64_t n = r->n, t = r->t;
    // The upper form stores block rows one after another, each without the part left of its
    // diagonal tile, so i earlier rows take i*n*t - t*t*i*(i-1)/2 elements. With n = 10 and t = 4,
    // rows 0 and 1 take 40 and 24, and row 2 starts at 80 - 16 = 64. A tile's leading dimension is
    // its own row count.
    return r->a + row * n * t - t * t * row * (row - 1) / 2 + int64_t(col - row) * t * size_of(r, row);
}

TileCounter* counter(TileRun* r, int32_t row, int32_t col) {
    // A lower tile (row, col) and the upper tile (col, row) get the same slot, which matches the
    // mirrored loops of the two forms.
    return &r->counters[r->upper ? int64_t(row) * r->T + col : int64_t(col) * r->T + row];
}

// Call this only after the BLAS work it reports: a waiter goes on to use the tile's elements with
// no lock, relying on the count alone.
void add(TileRun* r, int32_t row, int32_t col, int64_t n) { kor_add(&counter(r, row, col)->count, n); }

// Waits (kor_relax) until the tile's counter reaches value; false when the run stops or
// the worker's task is interrupted (which stops the run).
bool wait_for(TileRun* r, void* task, int32_t row, int32_t col, int64_t value) {
    const int64_t* word = &counter(r, row, col)->count;
    int64_t spins = 0;
    // The stop flag is looked at only while the count is short. A worker whose tiles are ready
    // therefore carries on after a stop until it meets a wait that is not yet met.
    while (kor_load(word) < value) {
        if (kor_load(&r->stop)) return false;
        if (kor_task_interrupted(task)) {
            // Kept apart from stop, which is also raised when a thread cannot be started;
            // run_tiles reports an interruption only from this flag or from its own task.
            __atomic_store_n(&r->interrupted, 1, __ATOMIC_RELEASE);
            __atomic_store_n(&r->stop, 1, __ATOMIC_RELEASE);
            return false;
        }
        kor_relax(&spins);
    }
    return true;
}

// Inverts L in place, bottom row first and from the diagonal leftwards. With X for the inverse,
// tile (i, c) becomes -(sum of X(i, j) L(j, c) for j = c+1..i) times the inverse of L(c, c). Row i
// thus needs finished tiles to its right and the old tiles above it.
int32_t inverse_lower(TileRun* r, int32_t index, void* task) {
    const int32_t T = r->T, t = r->t, ld = r->ld;
    int64_t number = 0;
    for (int32_t row = T - 1; row >= 0; --row) {
        const int32_t h = size_of(r, row);
        for (int32_t col = row; col >= 0; --col) {
            // Every worker walks the same sequence and takes the tiles whose number fits its
            // index. With T = 3 and two workers, worker 0 takes (2,2), (2,0), (1,0) and worker 1
            // takes (2,1), (1,1), (0,0). Waits point only to earlier numbers, so the earliest
            // unfinished tile can always proceed.
            if (number++ % r->X != index) continue;
            // Lower rows of this column still read the old contents of this tile. The tile below
            // waited for the one below it in turn, so its count alone shows that all those readers
            // are done.
            if (row < T - 1 && !wait_for(r, task, row + 1, col, 1)) return kMatInterrupted;
            if (col == row) {
                dense_triangular_inverse('L', h, tile(r, row, row), ld);
            } else {
                if (!wait_for(r, task, row, row, 1)) return kMatInterrupted;
                double* B = tile(r, row, col);
                // B still holds the old L(row, col); this forms the j = row term in place and has
                // to precede the sums added to it.
                blas::dtrmm(kCol, Side::Left, Uplo::Lower, Trans::No, Diag::NonUnit, h, t, 1.0,
                            tile(r, row, row), ld, B, ld);
                // Tile (row, j) must already be inverted, hence the wait, while tile (j, col) must
                // still be the old one. The latter holds because (j, col) is not overwritten
                // before this tile is done.
                for (int32_t j = row - 1; j > col; --j) {
                    if (!wait_for(r, task, row, j, 1)) return kMatInterrupted;
                    blas::dgemm(kCol, Trans::No, Trans::No, h, t, t, 1.0, tile(r, row, j), ld,
                                tile(r, j, col), ld, 1.0, B, ld);
                }
                // Uses the old diagonal tile of the column, which is inverted only after the whole
                // column below it. The factor -1 supplies the sign of the formula.
                blas::dtrsm(kCol, Side::Right, Uplo::Lower, Trans::No, Diag::NonUnit, h, t, -1.0,
                            tile(r, col, col), ld, B, ld);
            }
            add(r, row, col, 1);
        }
    }
    return 0;
}

// Mirror image of inverse_lower: columns from the last to the first, and upwards from the
// diagonal. The finished tiles are those below in the same column, and the old ones are those to
// the left.
int32_t inverse_upper(TileRun* r, int32_t index, void* task) {
    const int32_t T = r->T, t = r->t;
    int64_t number = 0;
    for (int32_t col = T - 1; col >= 0; --col) {
        const int32_t w = size_of(r, col);
        for (int32_t row = col; row >= 0; --row) {
            if (number++ % r->X != index) continue;
            // The tile to the right is the last reader of this tile's old contents, by the same
            // chain as in the lower form.
            if (col < T - 1 && !wait_for(r, task, row, col + 1, 1)) return kMatInterrupted;
            if (row == col) {
                dense_triangular_inverse('U', w, tile(r, col, col), w);
            } else {
                if (!wait_for(r, task, col, col, 1)) return kMatInterrupted;
                double* B = tile(r, row, col);
                blas::dtrmm(kCol, Side::Right, Uplo::Upper, Trans::No, Diag::NonUnit, t, w, 1.0,
                            tile(r, col, col), w, B, t);
                for (int32_t j = col - 1; j > row; --j) {
                    if (!wait_for(r, task, j, col, 1)) return kMatInterrupted;
                    // Here the left operand is the old tile (row, j) and the right one the
                    // inverted tile (j, col), the reverse of the lower form.
                    blas::dgemm(kCol, Trans::No, Trans::No, t, w, t, 1.0, tile(r, row, j), t,
                                tile(r, j, col), t, 1.0, B, t);
                }
                blas::dtrsm(kCol, Side::Left, Uplo::Upper, Trans::No, Diag::NonUnit, t, w, -1.0,
                            tile(r, row, row), t, B, t);
            }
            add(r, row, col, 1);
        }
    }
    return 0;
}

// Forms L'L in place, top row first. Target (row, col) is the sum over s >= row of L(s, row)' L(s,
// col), so it reads only its own row and rows below, which must still be old. The sole wait is
// before a tile is overwritten.
int32_t ltl_lower(TileRun* r, int32_t index, void* task) {
    const int32_t T = r->T, t = r->t, ld = r->ld;
    int64_t number = 0;
    for (int32_t row = 0; row < T; ++row) {
        const int32_t h = size_of(r, row);
        for (int32_t col = 0; col <= row; ++col) {
            if (number++ % r->X != index) continue;
            // One count is due for each earlier row. Tile (2, 0) gets 1 from target (0, 0) and 1
            // from (1, 0); tile (2, 1) gets 2 at once from (1, 1). A diagonal tile gets its counts
            // from the other targets in its own row.
            if (!wait_for(r, task, row, col, row)) return kMatInterrupted;
            if (col == row) {
                dense_ltl_product('L', h, tile(r, row, row), ld);
                for (int32_t s = row + 1; s < T; ++s) {
                    blas::dsyrk(kCol, Uplo::Lower, Trans::Yes, t, size_of(r, s), 1.0,
                                tile(r, s, row), ld, 1.0, tile(r, row, row), ld);
                    // Reports the reads of tile (s, row) by all row + 1 targets of this row in one
                    // step. That is correct because the diagonal target started only after the
                    // other row targets had reported to it.
                    add(r, s, row, row + 1);
                }
            } else {
                double* B = tile(r, row, col);
                // Must read the old diagonal tile, which the product of the diagonal target will
                // overwrite.
                blas::dtrmm(kCol, Side::Left, Uplo::Lower, Trans::Yes, Diag::NonUnit, h, t, 1.0,
                            tile(r, row, row), ld, B, ld);
                for (int32_t s = row + 1; s < T; ++s) {
                    blas::dgemm(kCol, Trans::Yes, Trans::No, t, t, size_of(r, s), 1.0,
                                tile(r, s, row), ld, tile(r, s, col), ld, 1.0, B, ld);
                    add(r, s, col, 1);
                }
                // Placed after the loop, since it tells the diagonal target both that its own tile
                // has been read and that the tiles (s, row) are no longer needed here.
                add(r, row, row, 1);
            }
        }
    }
    return 0;
}

// Forms UU' in place, the mirror of ltl_lower with rows and columns exchanged: a tile may be
// overwritten once its count equals its column.
int32_t ltl_upper(TileRun* r, int32_t index, void* task) {
    const int32_t T = r->T, t = r->t;
    int64_t number = 0;
    for (int32_t col = 0; col < T; ++col) {
        const int32_t w = size_of(r, col);
        for (int32_t row = 0; row <= col; ++row) {
            if (number++ % r->X != index) continue;
            if (!wait_for(r, task, row, col, col)) return kMatInterrupted;
            if (row == col) {
                dense_ltl_product('U', w, tile(r, col, col), w);
                for (int32_t s = col + 1; s < T; ++s) {
                    blas::dsyrk(kCol, Uplo::Upper, Trans::No, t, size_of(r, s), 1.0,
                                tile(r, col, s), t, 1.0, tile(r, col, col), t);
                    add(r, col, s, col + 1);
                }
            } else {
                double* B = tile(r, row, col);
                blas::dtrmm(kCol, Side::Right, Uplo::Upper, Trans::Yes, Diag::NonUnit, t, w, 1.0,
                            tile(r, col, col), w, B, t);
                for (int32_t s = col + 1; s < T; ++s) {
                    blas::dgemm(kCol, Trans::No, Trans::Yes, t, t, size_of(r, s), 1.0,
                                tile(r, row, s), t, tile(r, col, s), t, 1.0, B, t);
                    add(r, row, s, 1);
                }
                add(r, col, col, 1);
            }
        }
    }
    return 0;
}

using WorkerBody = int32_t (*)(TileRun*, int32_t, void*);

int32_t run_share(TileWorkerState* s, WorkerBody body) {
    void* task = kor_current_task();
    // The caller's slot, the last, was filled by run_tiles before any thread started.
    if (s->index < s->run->X - 1) __atomic_store_n(&s->run->tasks[s->index], task, __ATOMIC_RELEASE);
    const int32_t st = body(s->run, s->index, task);
    if (st != 0) __atomic_store_n(&s->run->stop, 1, __ATOMIC_RELEASE);
    return st;
}

int64_t tile_inverse_worker_lower(void* p) {
    auto* s = static_cast<TileWorkerState*>(p);
    s->status = run_share(s, &inverse_lower);
    return 0;
}
int64_t tile_inverse_worker_upper(void* p) {
    auto* s = static_cast<TileWorkerState*>(p);
    s->status = run_share(s, &inverse_upper);
    return 0;
}
int64_t tile_ltl_worker_lower(void* p) {
    auto* s = static_cast<TileWorkerState*>(p);
    s->status = run_share(s, &ltl_lower);
    return 0;
}
int64_t tile_ltl_worker_upper(void* p) {
    auto* s = static_cast<TileWorkerState*>(p);
    s->status = run_share(s, &ltl_upper);
    return 0;
}

// Runs the inversion or the product on X workers, the caller being the last of them. The work is
// in place, so a run that stops early can leave a partly processed.
int32_t run_tiles(int32_t n, int32_t upper, int32_t t, int32_t ld, double* a,
                  const KorMatLibHandle* handle, bool inverse) {
    if (n < 1) return kMatOk;
    const int32_t T = t < 1 ? 1 : (n + t - 1) / t;
    // A single tile needs neither allocator nor threads, so it succeeds even with a null handle. A
    // tile size below 1 also ends up here.
    if (T == 1) {
        const char uplo = upper ? 'U' : 'L';
        const int32_t lead = upper ? n : ld;
        if (inverse)
            dense_triangular_inverse(uplo, n, a, lead);
        else
            dense_ltl_product(uplo, n, a, lead);
        return kMatOk;
    }
    if (!handle || !handle->allocator) return kMatNoStorage;
    KorMatAllocator* al = handle->allocator;
    TileRun r{};
    r.upper = upper;
    r.n = n;
    r.ld = ld;
    r.T = T;
    r.t = t;
    r.last = n - t * (T - 1);
    const int32_t threads = handle->threadCount < 1 ? 1 : handle->threadCount;
    // More workers than tiles a side are not used.
    r.X = threads < T ? threads : T;
    r.a = a;
    if (r.X > 1 && !kor_kernel_has_threads()) return kMatNoStorage;
    const ThreadRoutineFn routine =
        inverse ? (upper ? &tile_inverse_worker_upper : &tile_inverse_worker_lower)
                : (upper ? &tile_ltl_worker_upper : &tile_ltl_worker_lower);
    const WorkerBody body = inverse ? (upper ? &inverse_upper : &inverse_lower)
                                    : (upper ? &ltl_upper : &ltl_lower);

    auto zeroed = [&](int64_t bytes) { return kor_alloc_zeroed(al, bytes); };
    auto** events = static_cast<void**>(zeroed(int64_t(r.X) * 8));
    auto** threads_started = static_cast<void**>(zeroed(int64_t(r.X) * 8));
    r.counters = static_cast<TileCounter*>(zeroed(int64_t(T) * T * int64_t(sizeof(TileCounter))));
    auto* states = static_cast<TileWorkerState*>(zeroed(int64_t(r.X) * int64_t(sizeof(TileWorkerState))));
    r.tasks = static_cast<void**>(zeroed(int64_t(r.X) * 8));
    int32_t result = kMatOk;
    if (!events || !threads_started || !r.counters || !states || !r.tasks) result = kMatNoStorage;
    for (int32_t k = 0; result == kMatOk && k < r.X - 1; ++k)
        if (!(events[k] = kor_create_event())) result = kMatNoStorage;
    int32_t started = 0;
    if (result == kMatOk) {
        OpenBlasSingleThread one_blas_thread(true);
        for (int64_t e = 0; e < int64_t(T) * T; ++e) r.counters[e] = {0, kRecordTag};
        r.tasks[r.X - 1] = kor_current_task();
        for (int32_t k = 0; k < r.X; ++k) states[k] = {&r, k, 0};
        for (int32_t k = 0; k < r.X - 1; ++k) {
            threads_started[k] = kor_start_thread(routine, &states[k], events[k]);
            if (!threads_started[k]) {
                // Tiles dealt to the missing worker will not be finished, so started workers
                // waiting on them would spin forever without this. The caller then skips its own
                // share too.
                __atomic_store_n(&r.stop, 1, __ATOMIC_RELEASE);
                result = kMatNoStorage;
                break;
            }
            ++started;
        }
        if (result == kMatOk) states[r.X - 1].status = run_share(&states[r.X - 1], body);
        // Starting breaks off at the first failure, so the first started events are exactly those
        // of running threads. The wait precedes the freeing of the counters and states they use.
        if (started > 0 && kor_wait_all(kor_current_task(), started, events, kWaitModePlain) != 0 &&
            result == kMatOk)
            result = kMatWaitFailed;
        for (int32_t k = 0; k < started; ++k) kor_close_thread(threads_started[k]);
        for (int64_t e = 0; e < int64_t(T) * T; ++e) r.counters[e] = {0, 0};
    }
    if (result == kMatOk && (r.interrupted || kor_task_interrupted(kor_current_task())))
        result = kMatInterrupted;
    if (events)
        for (int32_t k = 0; k < r.X - 1; ++k) kor_release_event(events[k]);
    kor_free(al, events);
    kor_free(al, threads_started);
    kor_free(al, r.counters);
    kor_free(al, states);
    kor_free(al, r.tasks);
    return result;
}

}  // namespace

int32_t dense_triangular_inverse_threaded(int32_t n, int32_t upper, int32_t t, int32_t ld,
                                          double* a, const KorMatLibHandle* handle) {
    return run_tiles(n, upper, t, ld, a, handle, true);
}

int32_t dense_ltl_product_threaded(int32_t n, int32_t upper, int32_t t, int32_t ld, double* a,
                                   const KorMatLibHandle* handle) {
    return run_tiles(n, upper, t, ld, a, handle, false);
}

// Sweeps the first k pivots of the lower matrix. With A11 = LL', it leaves inv(A11) in A11, -A21
// inv(A11) in A21 and A22 - A21 inv(A11) A21' in A22. For k = 1 and a = (4; 2, 5) the results are
// 0.25, -0.5 and 4.
int32_t dense_sweep_threaded(int32_t n, int32_t k, int32_t ld, double* a, const double* tol,
                             char* pivots, const KorMatLibHandle* handle) {
    if (k <= 0) return kMatOk;
    int32_t t = choose_tile_size(k, 0, handle);
    if (t > k) t = k;
    int32_t st = dense_factor_threaded(k, 0, t, ld, a, tol, handle);
    if (st != 0) return st;
    // Read between the two steps, because the inversion overwrites the diagonal on which the
    // factorisation left its markers.
    if (pivots)
        for (int32_t i = 0; i < k; ++i)
            pivots[i] = a[int64_t(i) * ld + i] == kSingularMarker ? '0' : '1';
    st = dense_triangular_inverse_threaded(k, 0, t, ld, a, handle);
    if (st != 0) return st;
    if (k < n) {
        const int32_t m = n - k;
        double* a21 = a + k;
        double* a22 = a + k + int64_t(k) * ld;
        // a now holds inv(L), so A21 becomes A21 inv(L)'. The update of A22 needs exactly this
        // half-finished form, so it comes before the second multiplication.
        blas::dtrmm(kCol, Side::Right, Uplo::Lower, Trans::Yes, Diag::NonUnit, m, k, 1.0, a, ld, a21,
                    ld);
        blas::dsyrk(kCol, Uplo::Lower, Trans::No, m, k, -1.0, a21, ld, 1.0, a22, ld);
        blas::dtrmm(kCol, Side::Right, Uplo::Lower, Trans::No, Diag::NonUnit, m, k, -1.0, a, ld, a21,
                    ld);
    }
    // Last, because it replaces inv(L), which both multiplications of A21 need, by inv(L)' inv(L).
    return dense_ltl_product_threaded(k, 0, t, ld, a, handle);
}
