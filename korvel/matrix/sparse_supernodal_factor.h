// A sparse symmetric matrix held as supernodes in tile storage and factored in
// place, A = U'U, by a graph of tile tasks on host threads: the record, its
// builder from a factor pattern, the tile tasks with their scatter into
// ancestors, the threaded driver, the log-determinant and rank, and release.
//
// Supernode s holds columns supernodeStart[s] .. supernodeStart[s+1]-1 (width
// w) and a row list of h positions, its own columns first. Its columns are cut
// into blocks of b (the last one w - bK wide, K = (w-1) div b) and its row list
// into tile rows of b (R = ceil(h/b)). Block k is one panel of wk x (h - bk)
// doubles, column-major with leading dimension wk: panel entry (i, c) is
// U(column bk + i, row at list position bk + c). Tile (k, m), m >= k, is the
// panel from column (m-k)b on; the diagonal tile (k, k) holds U in its upper
// triangle, and in the last block it may continue with ancestor rows.
//
// Every tile has a counter (entry kR + m of the supernode's counters): the
// subtractions it still waits for, plus 1 for an off-diagonal tile, which also
// waits for its block's diagonal factor. A counter reaching 0 makes the tile's
// task ready; a solved tile is marked -2.
#pragma once

#include <cstdint>

#include "korvel/matrix/kor_matlib.h"
#include "korvel/matrix/tile_tasks.h"

struct KorSupernodalFactor;

// The matrix to factor: its lower triangle by columns, each column holding the
// rows at or below it (the diagonal included), in the factor's column order.
struct SupernodalInput {
    const int32_t* columnStart;  // n + 1
    const int32_t* rowIndex;
    const double* values;
};

// The supernodes one assembly thread copies the input into.
struct AssembleRange {
    int32_t first;
    int32_t end;  // exclusive
    KorSupernodalFactor* factor;
    const SupernodalInput* input;
    int32_t* scratch;  // max(2b, n) entries
};

// One per thread of the factorisation.
struct SupernodalWorker {
    KorSupernodalFactor* factor;
    int32_t thread;
    int32_t threadCount;
    int32_t strictPivots;
    int64_t* completion;  // supernodes whose last diagonal tile has started
    int32_t** tileCounters;
    TileTaskQueue* taskQueues;
    SharedTaskPool* taskPool;
    void** queueLocks;
    void** idleLock;
    void** startLock;
    void*** tileLocks;
    const int32_t* leafList;
    int32_t leafCount;  // the negated code of a failed task
    double* product;    // workDoubles
    TileTask* steal;    // kTileQueueRoom records
    int32_t* map;       // max(2b, n)
    TileTaskWorkerView view;
    AssembleRange range;  // the assembly phase's record of this thread
};

struct KorSupernodalFactor {
    int32_t order;
    int32_t supernodeCount;
    int32_t storageKind;  // 2: column storage (log-determinant only)
    int32_t phase;        // 1 while a threaded factorisation runs, -1 after it
    int32_t tiled;        // nonzero: tile panels
    int32_t tileSize;
    int32_t threadCount;
    int32_t workDoubles;
    double pivotTolerance;
    int32_t counterCount;
    int32_t leafCount;
    int32_t* leafList;
    int32_t** initialCounters;
    int32_t** tileCounters;
    int32_t poolCapacity;
    void** threadHandles;  // entry T-1 is the calling host task
    SharedTaskPool* taskPool;
    SupernodalWorker* workers;
    void*** tileLocks;
    int32_t startCursor;
    TileTaskQueue* taskQueues;
    void** queueLocks;
    void** doneEvents;  // T - 1
    int32_t* supernodeStart;
    int32_t* columnSupernode;
    int64_t* rowStart;
    int32_t* rowIndex;
    int64_t* valueOffset;
    double* values;
    unsigned char* workAreas;
    int64_t completion;
    KorMatAllocator* allocator;  // every array above came from it
};

// Geometry of supernode s.
struct SupernodeShape {
    int32_t w, h, b, K, R;
    int32_t width(int32_t k) const { return k < K ? b : w - b * K; }
    int32_t rows(int32_t m) const { return m < R - 1 ? b : h - b * (R - 1); }
};
SupernodeShape supernode_shape(const KorSupernodalFactor* f, int32_t s);
// First double of panel k of supernode s, and of tile (k, m).
double* supernode_panel(const KorSupernodalFactor* f, int32_t s, int32_t k);
double* supernode_tile(const KorSupernodalFactor* f, int32_t s, int32_t k, int32_t m);

// ---------------------------------------------------------------------------
// The builder: fundamental supernodes of a factor pattern (the sparse
// library's step-order layout), row lists, tile storage, initial counters from
// a dry run of the task graph, the start list, and the host objects for
// threads threads. 0, or 1 when storage or a host object is not available
// (nothing is left allocated). n <= 0 gives 1.
int32_t supernodal_factor_build(KorMatAllocator* allocator, int32_t n,
                                const int32_t* factor_pattern, int32_t tile_size, int32_t threads,
                                double pivot_tolerance, KorSupernodalFactor** factor);

// Joins threads a factorisation may have left running, releases everything
// the record owns and the record, and clears the handle. 0.
int32_t supernodal_factor_release(KorMatAllocator* allocator, KorSupernodalFactor** factor);

// ---------------------------------------------------------------------------
// Tile tasks. Each runs its task and overwrites it with its first ready
// successor (kind -1 when none); further successors go to the own queue.

// 0, or the code of the diagonal tile's factorisation (5 or 8).
int32_t task_factor_diagonal_tile(TileTask* task, SupernodalWorker* worker);
void task_solve_tile(TileTask* task, SupernodalWorker* worker);
void task_update_own_tile(TileTask* task, SupernodalWorker* worker);
void task_update_ancestors(TileTask* task, SupernodalWorker* worker);

// Subtracts product (rows [firstA, endA), columns [firstB, endB) of positions
// of one supernode's row list) from the tiles of the ancestors those rows
// belong to, counting each subtraction down on its tile. With a null worker the
// subtractions are only counted up on counters (the builder's dry run).
void scatter_update_to_ancestors(TileTask* task, SupernodalWorker* worker,
                                 const KorSupernodalFactor* f, int64_t firstA, int64_t endA,
                                 int64_t firstB, int64_t endB, const double* product,
                                 int32_t** counters, int32_t* map);

// target[rowMap[i] + targetLd*colMap[j]] -= product[...]; see the scatter.
void subtract_mapped_block_unlocked(int32_t contiguous, int32_t triangle, int32_t rowCount,
                                    int32_t columnCount, int64_t productOffset, int32_t targetLd,
                                    int32_t firstRow, int32_t productLd, const int32_t* rowMap,
                                    const int32_t* columnMap, double* target,
                                    const double* product);
void subtract_mapped_block(int32_t contiguous, int32_t triangle, int32_t rowCount,
                           int32_t columnCount, int64_t productOffset, int32_t targetLd,
                           int32_t firstRow, int32_t productLd, const int32_t* rowMap,
                           const int32_t* columnMap, double* target, const double* product,
                           void* lock);
// out (count x columns, leading dimension count) = x y'.
void outer_product_block(int32_t count, int32_t columns, const double* x, const double* y,
                         double* out);

// ---------------------------------------------------------------------------
// The threaded driver: assembly of the input into the tiles, then the task
// graph on factor->threadCount threads. 0; 1 a lock, a thread or pool growth
// not available; 2 the wait for started threads failed; 13 interrupted; 5 or 8
// a failed diagonal tile (with the handle's strictPivots).
int32_t supernodal_factor_threaded(const KorMatLibHandle* handle, KorSupernodalFactor* factor,
                                   const SupernodalInput* input);
int32_t supernodal_factor_worker(SupernodalWorker* worker);
int32_t assemble_supernodes(AssembleRange* range);
// Thread t's work area (product buffer, steal buffer, map), 32-byte aligned,
// and the bytes between two areas.
unsigned char* supernodal_work_area(const KorSupernodalFactor* factor, int32_t thread);
int64_t supernodal_work_area_stride(const KorSupernodalFactor* factor);

// Log-determinant 2 sum ln u_jj and rank over the diagonal entries that are
// not the singular-pivot marker; flags (n bytes, optional) 1 or 0 per column.
// 0, or 8 when the sum reaches the marker (supernodal storages only).
int32_t supernodal_logdet_rank(const KorSupernodalFactor* factor, int32_t* rank,
                               unsigned char* flags, double* logdet);
