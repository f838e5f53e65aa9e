// The tile tasks of the supernodal factorisation: factor a diagonal tile,
// solve an off-diagonal tile, update a tile from an earlier block of its own
// supernode, and update the tiles of ancestor supernodes through a product
// scattered with relative row and column maps.
#include <algorithm>

#include "common/numeric/blas_wrappers.h"
#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/sparse_supernodal_factor.h"

namespace blas = ovr::numeric::blas;
using blas::Diag;
using blas::Layout;
using blas::Side;
using blas::Trans;
using blas::Uplo;

namespace {

// Runs a tiled Cholesky factorisation as a graph of small tasks, with one counter of outstanding
// updates per tile. A finished task counts down the tiles it affects, and whichever task brings a
// counter to zero releases that tile's factor or solve step. Solved tiles are then paired to form
// the updates of later tiles, in the same supernode or in ancestors. Tiles are stored transposed:
// the supernode's columns run along the leading dimension and its row list along the panel's
// columns, hence the upper triangles and transposed products. Writes to a shared target tile
// happen under that tile's lock.
constexpr Layout kCol = Layout::ColMajor;

// Task operands: supernode, spare, row, block, other.
enum : int { kSupernode = 0, kRow = 2, kBlock = 3, kOther = 4 };

// Kind 0 factors the diagonal tile of a block and kind 1 solves tile row of that block. Kind 2
// subtracts the product of tiles other and row of the block from tile row of block column other.
// Kind 3 carries such a product to the ancestors.
TileTask make_task(int32_t kind, int32_t s, int32_t row, int32_t block, int32_t other) {
    return TileTask{kind, {s, 0, row, block, other}};
}

// The first ready successor becomes the follow-on task, the others are queued.
void emit(TileTask* task, SupernodalWorker* w, const TileTask& next) {
    if (task->kind == kNoTask)
        *task = next;
    else
        push_tile_task(&w->view, next);
}

// Tiles are numbered by block column first, so with R = 3 tile (k = 1, m = 2) has counter 5. The
// locks use the same index.
int32_t& counter(SupernodalWorker* w, int32_t s, const SupernodeShape& sh, int32_t k, int32_t m) {
    return w->tileCounters[s][k * sh.R + m];
}
// Counters are changed under their tile's lock but read for the pairing under
// the block's diagonal lock: every access is atomic.
bool count_down(int32_t* c) { return __atomic_sub_fetch(c, 1, __ATOMIC_ACQ_REL) == 0; }
// The value -2 cannot be mistaken for the zero of a tile that has been released but not yet
// solved.
void mark_solved(int32_t* c) { kor_store32(c, -2); }
bool is_solved(const int32_t* c) { return kor_load32(c) == -2; }

void* tile_lock(SupernodalWorker* w, int32_t s, const SupernodeShape& sh, int32_t k, int32_t m) {
    return w->tileLocks[s][k * sh.R + m];
}

}  // namespace

// K is the index of the last block column and R the number of tile rows. With b = 4, w = 6 and h =
// 10 this gives K = 1 and R = 3, and tile row 1 mixes own rows 4 and 5 with rows 6 and 7 from
// below the supernode.
SupernodeShape supernode_shape(const KorSupernodalFactor* f, int32_t s) {
    SupernodeShape sh;
    sh.b = f->tileSize;
    sh.w = f->supernodeStart[s + 1] - f->supernodeStart[s];
    sh.h = static_cast<int32_t>(f->rowStart[s + 1] - f->rowStart[s]);
    sh.K = (sh.w - 1) / sh.b;
    sh.R = (sh.h + sh.b - 1) / sh.b;
    return sh;
}

// Panel j keeps only the rows from b * j on, so it takes b * (h - b * j) doubles, and the offset
// is the sum of these over j < k. With b = 4, h = 10 and k = 2 it is 80 - 16 = 64, which is 40 +
// 24.
double* supernode_panel(const KorSupernodalFactor* f, int32_t s, int32_t k) {
    const int64_t b = f->tileSize, h = f->rowStart[s + 1] - f->rowStart[s];
    return f->values + f->valueOffset[s] + b * k * h - b * b * k * (k - 1) / 2;
}

double* supernode_tile(const KorSupernodalFactor* f, int32_t s, int32_t k, int32_t m) {
    const SupernodeShape sh = supernode_shape(f, s);
    return supernode_panel(f, s, k) + int64_t(m - k) * sh.b * sh.width(k);
}

// Overwrites out with x times y transposed, count rows by columns. It stands in for the BLAS
// product when a panel is one column wide, because its tiles then have leading dimension 1 and are
// plain vectors.
void outer_product_block(int32_t count, int32_t columns, const double* x, const double* y,
                         double* out) {
    int32_t j = 0;
    for (; j + 4 <= columns; j += 4) {
        double* o = out + int64_t(j) * count;
        const double y0 = y[j], y1 = y[j + 1], y2 = y[j + 2], y3 = y[j + 3];
        for (int32_t i = 0; i < count; ++i) {
            o[i] = x[i] * y0;
            o[i + count] = x[i] * y1;
            o[i + 2 * count] = x[i] * y2;
            o[i + 3 * count] = x[i] * y3;
        }
    }
    // Takes the columns left over from the groups of four, such as 4 and 5 when columns is 6.
    for (; j < columns; ++j)
        for (int32_t i = 0; i < count; ++i) out[i + int64_t(j) * count] = x[i] * y[j];
}

// Subtracts a piece of a product from a target panel. With triangle set, the piece begins with a
// rowCount square of which only the upper part is read, and rowMap then places its columns as well
// as its rows. The columnCount full columns follow, placed by columnMap. When contiguous is set
// the rows go to firstRow onwards and rowMap is not read.
void subtract_mapped_block_unlocked(int32_t contiguous, int32_t triangle, int32_t rowCount,
                                    int32_t columnCount, int64_t productOffset, int32_t targetLd,
                                    int32_t firstRow, int32_t productLd, const int32_t* rowMap,
                                    const int32_t* columnMap, double* target,
                                    const double* product) {
    const int64_t L = targetLd, P = productLd;
    int64_t f = productOffset;
    if (triangle) {
        for (int32_t jj = 0; jj < rowCount; ++jj) {
            const double* src = product + f + P * jj;
            if (contiguous) {
                double* dst = target + firstRow + L * (firstRow + jj);
                for (int32_t i = 0; i <= jj; ++i) dst[i] -= src[i];
            } else {
                double* dst = target + L * rowMap[jj];
                for (int32_t i = 0; i <= jj; ++i) dst[rowMap[i]] -= src[i];
            }
        }
        // The full columns lie directly after the square in the product, so the offset moves on by
        // rowCount columns.
        f += P * rowCount;
    }
    for (int32_t j = 0; j < columnCount; ++j) {
        const double* src = product + f + P * j;
        if (contiguous) {
            double* dst = target + firstRow + L * columnMap[j];
            for (int32_t i = 0; i < rowCount; ++i) dst[i] -= src[i];
        } else {
            double* dst = target + L * columnMap[j];
            for (int32_t i = 0; i < rowCount; ++i) dst[rowMap[i]] -= src[i];
        }
    }
}

void subtract_mapped_block(int32_t contiguous, int32_t triangle, int32_t rowCount,
                           int32_t columnCount, int64_t productOffset, int32_t targetLd,
                           int32_t firstRow, int32_t productLd, const int32_t* rowMap,
                           const int32_t* columnMap, double* target, const double* product,
                           void* lock) {
    kor_lock(lock);
    subtract_mapped_block_unlocked(contiguous, triangle, rowCount, columnCount, productOffset,
                                   targetLd, firstRow, productLd, rowMap, columnMap, target,
                                   product);
    kor_unlock(lock);
}

// Rows A select the target supernode and block column, and rows B select the places along that
// panel. Both lists and the target's row list are walked forwards only, which relies on ascending
// row numbers. The same walk serves two passes: without a worker it counts the updates each tile
// will receive, and with one it applies them.
void scatter_update_to_ancestors(TileTask* task, SupernodalWorker* worker,
                                 const KorSupernodalFactor* f, int64_t firstA, int64_t endA,
                                 int64_t firstB, int64_t endB, const double* product,
                                 int32_t** counters, int32_t* map) {
    const bool symmetric = firstA == firstB;
    const int32_t b = f->tileSize;
    const int32_t ld = static_cast<int32_t>(endA - firstA);
    // The map buffer needs 2 * b entries: a run has at most b rows, and one target tile takes at
    // most b columns.
    int32_t* rowMap = map;
    int32_t* columnMap = map + b;
    const int32_t* rows = f->rowIndex;
    int64_t p = firstA;
    while (p < endA) {
        // The run: the rows that fall into one column block k' of supernode u.
        const int32_t r = rows[p];
        const int32_t u = f->columnSupernode[r];
        const int32_t ustart = f->supernodeStart[u];
        const SupernodeShape su = supernode_shape(f, u);
        // With b = 4 and ustart = 20, rows 25, 27 and 28 give kb = 1 and end_column = 28 (if u
        // reaches that far). The run is 25 and 27, with rowMap 1 and 3, and row 28 starts the next
        // run.
        const int32_t kb = (r - ustart) / b;
        const int32_t end_column = std::min(ustart + b * (kb + 1), f->supernodeStart[u + 1]);
        int64_t q = p;
        while (q < endA && rows[q] < end_column) {
            rowMap[q - p] = rows[q] - ustart - b * kb;
            ++q;
        }
        const int32_t count = static_cast<int32_t>(q - p);
        // The rows ascend without repeats, so the span equals count - 1 exactly when there are no
        // gaps: 2, 3, 4 passes and 2, 3, 5 does not.
        const int32_t contiguous = rowMap[count - 1] - rowMap[0] == count - 1;
        const int64_t base = f->rowStart[u] + int64_t(b) * kb;
        int64_t scan = base;
        // In a symmetric product the run's own rows, taken as columns, are covered by the
        // triangle, so the full columns begin after the run.
        int64_t cursor = symmetric ? q : firstB;
        for (int32_t m = kb; m < su.R; ++m) {
            const int64_t tile_end =
                std::min(f->rowStart[u] + int64_t(b) * (m + 1), f->rowStart[u + 1]);
            const int64_t first_column = cursor;
            int32_t columns = 0;
            while (cursor < endB) {
                const int32_t row = rows[cursor];
                while (scan < tile_end && rows[scan] < row) ++scan;
                if (scan >= tile_end || rows[scan] != row) break;
                columnMap[columns++] = static_cast<int32_t>(scan - base);
                ++cursor;
            }
            const int32_t triangle = symmetric && m == kb;
            if (columns > 0 || triangle) {
                const int32_t index = kb * su.R + m;
                // This pass must visit the same tiles as the numeric one. A count that differs
                // would release a tile too early or never.
                if (!worker) {
                    ++counters[u][index];
                } else {
                    // The triangle's columns start at p and the full columns at q directly behind,
                    // so one offset serves both parts.
                    const int64_t offset = ((triangle ? p : first_column) - firstB) * ld;
                    void* lock = f->tileLocks[u][index];
                    kor_lock(lock);
                    subtract_mapped_block_unlocked(
                        contiguous, triangle, count, columns, offset, su.width(kb), rowMap[0], ld,
                        rowMap, columnMap, supernode_panel(f, u, kb), product + (p - firstA));
                    const bool ready = count_down(&counters[u][index]);
                    kor_unlock(lock);
                    if (ready)
                        emit(task, worker,
                             m == kb ? make_task(0, u, 0, kb, 0) : make_task(1, u, m, kb, 0));
                }
            }
            // Tested after the tile is handled, because the last run of a symmetric product has no
            // columns left but still owes its triangle.
            if (cursor >= endB) break;
        }
        p = q;
    }
}

int32_t task_factor_diagonal_tile(TileTask* task, SupernodalWorker* w) {
    const KorSupernodalFactor* f = w->factor;
    const int32_t s = task->operand[kSupernode], k = task->operand[kBlock];
    const SupernodeShape sh = supernode_shape(f, s);
    if (k == sh.K) kor_add(w->completion, 1);
    // The operands are already copied, so the slot can be marked empty. This lets emit place the
    // first successor in it rather than queueing them all.
    task->kind = kNoTask;
    const int32_t wk = sh.width(k);
    double* d = supernode_tile(f, s, k, k);
    const int32_t st = cholesky_recursive(wk, d, wk, f->pivotTolerance, nullptr, w->strictPivots);
    // A failed factorisation leaves here before any counter is touched, so none of this tile's
    // successors is released.
    if (st != 0) return st;
    // Rows below the supernode that share the last diagonal tile are solved here, as no solve task
    // covers them. With b = 4, w = 6, h = 10 and k = 1, wk is 2 and x is 2. For a full-width block
    // x is 0.
    const int32_t x = std::min(sh.h - sh.w, sh.b - wk);
    if (x > 0) {
        blas::dtrsm(kCol, Side::Left, Uplo::Upper, Trans::Yes, Diag::NonUnit, wk, x, 1.0, d, wk,
                    d + int64_t(wk) * wk, wk);
        void* lock = tile_lock(w, s, sh, k, k);
        kor_lock(lock);
        // This must come before the loop that releases the solves. They look for this mark to pair
        // with the diagonal tile, and this task does not search for partners itself.
        mark_solved(&counter(w, s, sh, k, k));
        kor_unlock(lock);
        emit(task, w, make_task(3, s, k, k, k));
    }
    for (int32_t m = k + 1; m < sh.R; ++m) {
        void* lock = tile_lock(w, s, sh, k, m);
        kor_lock(lock);
        // The diagonal counts as one of the updates a tile waits for, so either this step or a
        // last update may release the solve.
        const bool ready = count_down(&counter(w, s, sh, k, m));
        kor_unlock(lock);
        if (ready) emit(task, w, make_task(1, s, m, k, 0));
    }
    return 0;
}

void task_solve_tile(TileTask* task, SupernodalWorker* w) {
    const KorSupernodalFactor* f = w->factor;
    const int32_t s = task->operand[kSupernode], k = task->operand[kBlock], m = task->operand[kRow];
    const SupernodeShape sh = supernode_shape(f, s);
    const int32_t wk = sh.width(k);
    blas::dtrsm(kCol, Side::Left, Uplo::Upper, Trans::Yes, Diag::NonUnit, wk, sh.rows(m), 1.0,
                supernode_tile(f, s, k, k), wk, supernode_tile(f, s, k, m), wk);
    task->kind = kNoTask;
    // The lock of the block's diagonal tile covers both the mark and the search for partners. Of
    // two tiles solved at the same time, the later one sees the other's mark, so their product is
    // emitted once and not missed.
    void* lock = tile_lock(w, s, sh, k, k);
    kor_lock(lock);
    mark_solved(&counter(w, s, sh, k, m));
    auto solved = [&](int32_t i) { return is_solved(&counter(w, s, sh, k, i)); };
    // The range includes m itself, whose mark was just set, which yields the update of diagonal
    // tile (m, m).
    for (int32_t i = k + 1; i <= std::min(m, sh.K); ++i)
        if (solved(i)) emit(task, w, make_task(2, s, m, k, i));
    if (m <= sh.K)
        for (int32_t i = m + 1; i < sh.R; ++i)
            if (solved(i)) emit(task, w, make_task(2, s, i, k, m));
    // Only a tile reaching past row w has rows that belong to ancestors. The partners start at
    // tile K if that tile also holds rows from below, otherwise at K + 1.
    if (sh.w < sh.b * m + sh.rows(m)) {
        const int32_t i0 = sh.w < sh.b * (sh.K + 1) ? sh.K : sh.K + 1;
        for (int32_t i = i0; i <= m; ++i)
            if (solved(i)) emit(task, w, make_task(3, s, m, k, i));
        for (int32_t t = m + 1; t < sh.R; ++t)
            if (solved(t)) emit(task, w, make_task(3, s, t, k, m));
    }
    kor_unlock(lock);
}

void task_update_own_tile(TileTask* task, SupernodalWorker* w) {
    const KorSupernodalFactor* f = w->factor;
    const int32_t s = task->operand[kSupernode], d = task->operand[kRow];
    const int32_t a = task->operand[kBlock], e = task->operand[kOther];
    const SupernodeShape sh = supernode_shape(f, s);
    const int32_t b = sh.b, we = sh.width(e);
    task->kind = kNoTask;
    // Block a comes before e and is therefore a full b columns wide, which is why b serves as the
    // leading dimension of its tiles.
    const double* source = supernode_tile(f, s, a, e);
    double* target = supernode_tile(f, s, e, d);
    void* lock = tile_lock(w, s, sh, e, d);
    kor_lock(lock);
    if (d == e) {
        blas::dsyrk(kCol, Uplo::Upper, Trans::Yes, we, b, -1.0, source, b, 1.0, target, we);
        // The symmetric update reaches only the we own columns of the tile. Rows from below the
        // supernode that share it need this separate rectangular product.
        const int32_t x = std::min(sh.h - sh.w, b - we);
        if (x > 0)
            blas::dgemm(kCol, Trans::Yes, Trans::No, we, x, b, -1.0, source, b,
                        source + int64_t(b) * we, b, 1.0, target + int64_t(we) * we, we);
    } else {
        blas::dgemm(kCol, Trans::Yes, Trans::No, we, sh.rows(d), b, -1.0, source, b,
                    supernode_tile(f, s, a, d), b, 1.0, target, we);
    }
    const bool ready = count_down(&counter(w, s, sh, e, d));
    kor_unlock(lock);
    if (ready) *task = d == e ? make_task(0, s, 0, e, 0) : make_task(1, s, d, e, 0);
}

void task_update_ancestors(TileTask* task, SupernodalWorker* w) {
    const KorSupernodalFactor* f = w->factor;
    const int32_t s = task->operand[kSupernode], Y = task->operand[kRow];
    const int32_t k = task->operand[kBlock], Z = task->operand[kOther];
    const SupernodeShape sh = supernode_shape(f, s);
    const int32_t b = sh.b, wk = sh.width(k);
    task->kind = kNoTask;
    // Tile K may begin with the supernode's own rows, which must not go to ancestors. With b = 4,
    // w = 6 and h = 10, Z = 1 gives oZ = 6 and nZ = 2, and Z = 2 gives oZ = 8 and nZ = 2.
    const int32_t oZ = Z == sh.K ? sh.w : b * Z;
    const int32_t nZ =
        Z == sh.K ? std::min(b * (Z + 1), sh.h) - sh.w : (Z == sh.R - 1 ? sh.h - b * Z : b);
    const double* panel = supernode_panel(f, s, k);
    const double* AZ = panel + int64_t(oZ - b * k) * wk;
    // The product is formed in the worker's buffer without a lock. Only the subtraction from each
    // target tile is locked.
    double* P = w->product;
    const int64_t first = f->rowStart[s];
    if (Y == Z) {
        if (wk == 1)
            outer_product_block(nZ, nZ, AZ, AZ, P);
        else
            blas::dsyrk(kCol, Uplo::Upper, Trans::Yes, nZ, wk, 1.0, AZ, wk, 0.0, P, nZ);
        scatter_update_to_ancestors(task, w, f, first + oZ, first + oZ + nZ, first + oZ,
                                    first + oZ + nZ, P, w->tileCounters, w->map);
    } else {
        const int32_t rY = sh.rows(Y);
        const double* AY = panel + int64_t(Y - k) * b * wk;
        if (wk == 1)
            outer_product_block(nZ, rY, AZ, AY, P);
        else
            blas::dgemm(kCol, Trans::Yes, Trans::No, nZ, rY, wk, 1.0, AZ, wk, AY, wk, 0.0, P, nZ);
        scatter_update_to_ancestors(task, w, f, first + oZ, first + oZ + nZ, first + int64_t(b) * Y,
                                    first + int64_t(b) * Y + rY, P, w->tileCounters, w->map);
    }
}
