/*
 * Factors and solves packed symmetric matrices by one of two roads. With a pool at hand, the
 * matrix is copied into tiled panels, factored there on threads, and copied back over the packed
 * input; otherwise a serial loop factors the packed rows in place. The packed input stays
 * untouched until the tiled run has succeeded, which lets the serial loop start afresh from it
 * after a failure. Both roads test pivots against the same tolerances, taken from the diagonal
 * before it is overwritten.
 */
#include "korvel/matrix/packed_adapters.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/numeric/chol_row.h"
#include "korvel/matrix/dense_cholesky.h"

namespace {

constexpr int32_t kMsgMatrixTooLarge = 349;
constexpr double kPackedLimit = 2147483647.0;

// Copies between the packed rows and the panels, one contiguous row segment
// at a time. to_tiled picks the direction.
void copy_rows(const char* from, char* to, int32_t n, int32_t b, bool to_tiled) {
    if (n <= 0) return;
    // A tile size out of range means a single panel that holds the whole matrix.
    if (b <= 0 || b > n) b = n;
    const int32_t w = (n + b - 1) / b;
    for (int32_t k = 0; k < w; ++k) {
        const int32_t first = k * b;
        // The last panel takes the columns left over: n = 5 with b = 2 gives three panels of
        // widths 2, 2 and 1.
        const int32_t wk = k == w - 1 ? n - b * (w - 1) : b;
        int64_t slot = tiled_panel_start(n, b, k);
        // Panel k stores rows first to n - 1, each wk elements wide, so slot moves by wk even
        // where fewer are copied. In the diagonal tile a row ends at its diagonal: with b = 2, row
        // 2 of panel 1 copies one element and row 3 copies two, from packed position 3*4/2 + 2 =
        // 8.
        for (int32_t i = first; i < n; ++i, slot += wk) {
            const int32_t count = (i - first + 1 < wk ? i - first + 1 : wk);
            const int64_t packed_at = int64_t(i) * (i + 1) / 2 + first;
            if (to_tiled)
                std::memcpy(to + slot * 8, from + packed_at * 8, size_t(count) * 8);
            else
                std::memcpy(to + packed_at * 8, from + slot * 8, size_t(count) * 8);
        }
    }
}

void check_packed_size(int32_t n) {
    // Computed in doubles because the product would overflow 32-bit integers. Order 65535 gives
    // 2147450880 elements and passes; order 65536 gives 2147516416 and is refused.
    const double size = double(n) * (double(n) + 1.0) / 2.0;
    if (size > kPackedLimit) {
        hostIssueMessage(kCatalogueKorvel, kMsgMatrixTooLarge);
        hostExitStep(kStepNoMemory, 0);
    }
}

// A block from the pool, or the end of the step with 1016.
double* pool_doubles(HostPool* pool, int64_t count) {
    // A count of zero or less is treated like a failed allocation.
    void* p = count > 0 ? pool_allocate(pool, count * int64_t(sizeof(double)), 0) : nullptr;
    if (!p) hostExitStep(kStepNoMemory, 0);
    return static_cast<double*>(p);
}

// Must run while packed still holds the original matrix, since factoring in place replaces the
// diagonal.
void fill_tolerances(const double* packed, int32_t n, double chol_tolerance, double* tol) {
    for (int32_t i = 0; i < n; ++i)
        tol[i] = std::fabs(packed[int64_t(i) * (i + 1) / 2 + i]) * chol_tolerance;
}

// L L' x = x with the packed factor; the entry of a zero pivot is 0.
void packed_factor_solve(const double* L, int32_t n, double* x) {
    for (int32_t i = 0; i < n; ++i) {
        const double* row = L + int64_t(i) * (i + 1) / 2;
        double s = x[i];
        for (int32_t j = 0; j < i; ++j) s -= row[j] * x[j];
        x[i] = row[i] != 0.0 ? s / row[i] : 0.0;
    }
    // The second pass solves with L' and so needs column i of L, which lies scattered over the
    // later packed rows, one element in each. It runs upwards because x[k] for k > i must already
    // be final.
    for (int32_t i = n - 1; i >= 0; --i) {
        const double lii = L[int64_t(i) * (i + 1) / 2 + i];
        double s = x[i];
        for (int32_t k = i + 1; k < n; ++k) s -= L[int64_t(k) * (k + 1) / 2 + i] * x[k];
        x[i] = lii != 0.0 ? s / lii : 0.0;
    }
}

// The tiled work shared by the factorisation and the solve: 0 with the
// factor in tiled (still to be copied back), or the status of a factorisation
// that stopped (tiled released, packed untouched).
struct TiledWork {
    HostPool* pool = nullptr;
    double* tiled = nullptr;
    double* tol = nullptr;
    int32_t b = 0;
    // Frees the blocks on every return path. The tolerances therefore live until the caller
    // leaves, and the serial fallback can still use them.
    ~TiledWork() {
        if (tiled) pool_release(pool, tiled);
        if (tol) pool_release(pool, tol);
    }
};

int32_t factor_tiled(const KorMatLibHandle* handle, double chol_tolerance, const double* packed,
                     int32_t n, TiledWork* work) {
    work->pool = handle->allocator->pool;
    work->b = choose_tile_size(n, 1, handle);
    work->tiled = pool_doubles(work->pool, tiled_size(n, work->b));
    work->tol = pool_doubles(work->pool, n);
    kor_packed_to_tiled(packed, work->tiled, n, work->b);
    fill_tolerances(packed, n, chol_tolerance, work->tol);
    // Only the tiled copy is factored, so packed keeps its input whatever the status.
    return dense_factor_threaded(n, 1, work->b, 0, work->tiled, work->tol, handle);
}

}  // namespace

int32_t kor_tiled_to_packed(const void* tiled, void* packed, int32_t n, int32_t b) {
    copy_rows(static_cast<const char*>(tiled), static_cast<char*>(packed), n, b, false);
    return 0;
}

int32_t kor_packed_to_tiled(const void* packed, void* tiled, int32_t n, int32_t b) {
    copy_rows(static_cast<const char*>(packed), static_cast<char*>(tiled), n, b, true);
    return 0;
}

int32_t kor_packed_cholesky_serial(double* packed, int32_t n, const double* tol, int32_t* rank,
                                   char* pivots, double* logdet) {
    int32_t r = 0;
    double sum = 0.0;
    bool overflow = false;
    for (int32_t k = 0; k < n; ++k) {
        const double d = ovr::numeric::packed_chol_row(k, packed, tol[k]);
        const bool taken = d > tol[k];
        // A pivot equal to its tolerance counts as singular, so a zero row with tolerance 0 is not
        // taken.
        if (taken) {
            ++r;
            sum += std::log(packed[int64_t(k) * (k + 1) / 2 + k]);
        }
        // Tested only when the log-determinant is wanted, and on the sum before it is doubled.
        // Once it trips, the remaining rows are still factored, but pivot marks stop at this row
        // and neither rank nor logdet is written.
        if (logdet && !overflow && sum >= kSingularMarker) overflow = true;
        if (pivots && !overflow) pivots[k] = taken ? '1' : '0';
    }
    if (overflow) return kMatOverflow;
    if (rank) *rank = r;
    if (logdet) *logdet = 2.0 * sum;
    return kMatOk;
}

int32_t kor_packed_cholesky(const KorMatLibHandle* handle, double chol_tolerance, double* packed,
                            int32_t n, int32_t* rank, char* pivots, double* logdet) {
    if (n <= 0) return kMatOk;
    check_packed_size(n);
    if (!handle || !handle->allocator || !handle->allocator->pool) {
        // The tolerances in the thread's own buffer: the many small factors
        // of a subject pass take no pool lock, and any thread may call here.
        thread_local std::vector<double> tol;
        // Shrinking a vector keeps its capacity, so a thread allocates again only for a larger
        // order than it has met before.
        tol.resize(size_t(n));
        fill_tolerances(packed, n, chol_tolerance, tol.data());
        return kor_packed_cholesky_serial(packed, n, tol.data(), rank, pivots, logdet);
    }
    TiledWork work;
    const int32_t st = factor_tiled(handle, chol_tolerance, packed, n, &work);
    if (st != kMatOk) {
        // The packed input is still intact: the serial rows give the result.
        kor_packed_cholesky_serial(packed, n, work.tol, rank, pivots, logdet);
        // The caller gets the tiled status even when the serial loop completed; the outputs are
        // then those of the serial loop.
        return st;
    }
    const int32_t result = dense_logdet_rank(n, 1, work.b, 0, 1, work.tiled, rank, pivots, logdet);
    // The factor is copied back whatever dense_logdet_rank returned, so packed holds L even with a
    // status other than kMatOk.
    kor_tiled_to_packed(work.tiled, packed, n, work.b);
    return result;
}

int32_t kor_packed_solve(const KorMatLibHandle* handle, double chol_tolerance, double* packed,
                         int32_t n, const double* rhs, double* solution) {
    if (n <= 0) return kMatOk;
    check_packed_size(n);
    // The right-hand side is copied first because both solves work in place; memmove also allows
    // the two arrays to overlap in part.
    if (solution != rhs) std::memmove(solution, rhs, size_t(n) * sizeof(double));
    if (!handle || !handle->allocator || !handle->allocator->pool) {
        // The null handle selects the serial branch. The solve follows whatever the status is,
        // since zero pivots are handled there.
        const int32_t st = kor_packed_cholesky(nullptr, chol_tolerance, packed, n, nullptr, nullptr,
                                               nullptr);
        packed_factor_solve(packed, n, solution);
        return st;
    }
    TiledWork work;
    const int32_t st = factor_tiled(handle, chol_tolerance, packed, n, &work);
    if (st != kMatOk) {
        kor_packed_cholesky_serial(packed, n, work.tol, nullptr, nullptr, nullptr);
        packed_factor_solve(packed, n, solution);
        return st;
    }
    // Solves from the tiles directly, before they are copied back and released.
    dense_tiled_solve(n, work.b, work.tiled, solution);
    // With no outputs requested, the call serves only for its status.
    const int32_t result = dense_logdet_rank(n, 1, work.b, 0, 1, work.tiled, nullptr, nullptr, nullptr);
    kor_tiled_to_packed(work.tiled, packed, n, work.b);
    return result;
}
