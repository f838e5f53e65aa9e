/*
 * Factors symmetric matrices by Cholesky in double (upper or lower) and float (lower) and works
 * with tiled upper factors. The factorizations halve the matrix until a block fits a leaf, then
 * combine the halves with a triangular solve and a rank-k update. Unless strict is set, a pivot
 * within tolerance does not stop the run: its diagonal becomes a marker, which dense_logdet_rank
 * later reads to count the rank and sum the logs. The tiled routines share one packed layout of
 * row panels, placed by tiled_panel_start, and choose_tile_size picks the tile width from a table.
 */
#include "korvel/matrix/dense_cholesky.h"

#include <cmath>

#include "common/numeric/blas_wrappers.h"

namespace blas = ovr::numeric::blas;
using blas::Diag;
using blas::Layout;
using blas::Side;
using blas::Trans;
using blas::Uplo;

namespace {

// Blocks up to this order go to a leaf. For n = 200 the halves of 100 are still too large, so four
// leaves of 50 do the work.
constexpr int32_t kLeafSize = 96;
constexpr Layout kCol = Layout::ColMajor;

// Precision traits of the lower form.
template <class T>
struct Prec;
template <>
struct Prec<double> {
    static constexpr double marker = kSingularMarker;
    static constexpr double overflow = kPivotOverflow;
    static void gemv(Trans t, int m, int n, double al, const double* a, int lda, const double* x,
                     int incx, double be, double* y, int incy) {
        blas::dgemv(kCol, t, m, n, al, a, lda, x, incx, be, y, incy);
    }
    static void trsm(Side s, Uplo u, Trans t, int m, int n, const double* a, int lda, double* b,
                     int ldb) {
        blas::dtrsm(kCol, s, u, t, Diag::NonUnit, m, n, 1.0, a, lda, b, ldb);
    }
    // The fixed factors -1 and 1 make this C - A A' for Trans::No. Just the triangle named by u is
    // updated.
    static void syrk(Uplo u, Trans t, int n, int k, const double* a, int lda, double* c, int ldc) {
        blas::dsyrk(kCol, u, t, n, k, -1.0, a, lda, 1.0, c, ldc);
    }
};
template <>
struct Prec<float> {
    static constexpr float marker = kSingularMarkerF32;
    static constexpr float overflow = kPivotOverflowF32;
    static void gemv(Trans t, int m, int n, float al, const float* a, int lda, const float* x,
                     int incx, float be, float* y, int incy) {
        blas::sgemv(kCol, t, m, n, al, a, lda, x, incx, be, y, incy);
    }
    static void trsm(Side s, Uplo u, Trans t, int m, int n, const float* a, int lda, float* b,
                     int ldb) {
        blas::strsm(kCol, s, u, t, Diag::NonUnit, m, n, 1.0f, a, lda, b, ldb);
    }
    static void syrk(Uplo u, Trans t, int n, int k, const float* a, int lda, float* c, int ldc) {
        blas::ssyrk(kCol, u, t, n, k, -1.0f, a, lda, 1.0f, c, ldc);
    }
};

// Row by row, upper form: row i of U is scaled (or zeroed when singular) and
// the next row is updated from all finished rows.
int32_t upper_leaf(int32_t n, double* a, int64_t lda, double scalar_tol, const double* tol,
                   int32_t strict) {
    for (int32_t i = 0; i < n; ++i) {
        // lda is 64-bit here so that offsets such as j * lda do not overflow: 50000 * 50000 is
        // already beyond a 32-bit int.
        double* aii = a + i + i * lda;
        const double d = *aii;
        // Tested before the tolerance, so an infinite pivot ends here. A NaN fails this comparison
        // and the next one too, and so takes the singular branch.
        if (std::fabs(d) >= kPivotOverflow) return kMatOverflow;
        const double t = tol ? tol[i] : scalar_tol;
        const bool last = i == n - 1;
        if (std::fabs(d) > t) {
            // A negative pivot is an error only when its size exceeds the tolerance; a smaller
            // one, such as rounding may leave, counts as singular.
            if (d < 0) return kMatNotPosDef;
            const double s = std::sqrt(d);
            *aii = s;
            if (last) return kMatOk;
            const double inv = 1.0 / s;
            for (int32_t j = i + 1; j < n; ++j) a[i + j * lda] *= inv;
        } else {
            // Without strict a singular pivot still ends in kMatOk, so that status does not mean
            // full rank; the markers on the diagonal tell.
            if (strict) return kMatNotPosDef;
            *aii = kSingularMarker;
            if (last) return kMatOk;
            // The zeroed row adds nothing to the updates of later rows in this leaf.
            for (int32_t j = i + 1; j < n; ++j) a[i + j * lda] = 0.0;
        }
        const double* col = a + (i + 1) * lda;
        // Subtracts from row i + 1, from its diagonal rightwards, the products of the finished
        // rows 0..i with their entries in column i + 1. Rows further down stay untouched until
        // their turn, so the pivot read at the top of the loop is fully updated.
        blas::dgemv(kCol, Trans::Yes, i + 1, n - i - 1, -1.0, col, int(lda), col, 1, 1.0,
                    a + (i + 1) + (i + 1) * lda, int(lda));
    }
    return kMatOk;
}

// The transposed scheme of upper_leaf: column i of L is finished, then column i + 1 is updated
// from columns 0..i. Pivot rules and return codes are the same.
template <class T>
int32_t lower_leaf(int32_t n, T* a, int64_t lda, T scalar_tol, const T* tol, int32_t strict) {
    for (int32_t i = 0; i < n; ++i) {
        T* aii = a + i + i * lda;
        const T d = *aii;
        if (std::fabs(d) >= Prec<T>::overflow) return kMatOverflow;
        const T t = tol ? tol[i] : scalar_tol;
        const bool last = i == n - 1;
        if (std::fabs(d) > t) {
            if (d < 0) return kMatNotPosDef;
            const T s = std::sqrt(d);
            *aii = s;
            if (last) return kMatOk;
            const T inv = T(1) / s;
            for (int32_t r = i + 1; r < n; ++r) aii[r - i] *= inv;
        } else {
            if (strict) return kMatNotPosDef;
            *aii = Prec<T>::marker;
            if (last) return kMatOk;
            for (int32_t r = i + 1; r < n; ++r) aii[r - i] = T(0);
        }
        Prec<T>::gemv(Trans::No, n - i - 1, i + 1, T(-1), a + (i + 1), int(lda), a + (i + 1),
                      int(lda), T(1), a + (i + 1) + (i + 1) * lda, 1);
    }
    return kMatOk;
}

// Factors A = L L' in place, in the lower triangle. A non-null tol holds one absolute threshold
// per pivot and replaces scalar_tol, so it must advance with the block.
template <class T>
int32_t lower_recursive(int32_t n, T* a, int64_t lda, T scalar_tol, const T* tol, int32_t strict) {
    if (n <= 0) return kMatOk;
    if (n <= kLeafSize) return lower_leaf(n, a, lda, scalar_tol, tol, strict);
    const int32_t na = n / 2, nb = n - na;
    const int32_t first = lower_recursive(na, a, lda, scalar_tol, tol, strict);
    if (first != 0 && strict) return first;
    T* a21 = a + na;
    T* a22 = a + na + na * lda;
    // Solves L21 L11' = A21 in place. It divides by the diagonal of L11, so in a singular column
    // the entries of L21 are divided by the marker, not set to zero as inside a leaf.
    Prec<T>::trsm(Side::Right, Uplo::Lower, Trans::Yes, nb, na, a, int(lda), a21, int(lda));
    Prec<T>::syrk(Uplo::Lower, Trans::No, nb, na, a21, int(lda), a22, int(lda));
    // The trailing block is factored even after a failure of the leading one;
    // the caller is told of the first failure.
    const int32_t second = lower_recursive(nb, a22, lda, scalar_tol, tol ? tol + na : nullptr, strict);
    return first != 0 ? first : second;
}

// Factors A = U' U in the upper triangle. Unlike the lower form it returns on a failure of the
// leading block whether or not strict is set, and then A12 and A22 are left as they were.
int32_t upper_recursive(int32_t n, double* a, int64_t lda, double scalar_tol, const double* tol,
                        int32_t strict) {
    if (n <= 0) return kMatOk;
    if (n <= kLeafSize) return upper_leaf(n, a, lda, scalar_tol, tol, strict);
    const int32_t na = n / 2, nb = n - na;
    const int32_t first = upper_recursive(na, a, lda, scalar_tol, tol, strict);
    if (first != 0) return first;
    double* a12 = a + na * lda;
    double* a22 = a + na + na * lda;
    // Solves U11' U12 = A12, and the update after it forms A22 - U12' U12. The order matters,
    // since the update needs the finished U12.
    blas::dtrsm(kCol, Side::Left, Uplo::Upper, Trans::Yes, Diag::NonUnit, na, nb, 1.0, a, int(lda),
                a12, int(lda));
    blas::dsyrk(kCol, Uplo::Upper, Trans::Yes, nb, na, -1.0, a12, int(lda), 1.0, a22, int(lda));
    return upper_recursive(nb, a22, lda, scalar_tol, tol ? tol + na : nullptr, strict);
}

}  // namespace

int32_t cholesky_recursive(int32_t n, double* a, int32_t lda, double scalar_tol, const double* tol,
                           int32_t strict) {
    return upper_recursive(n, a, lda, scalar_tol, tol, strict);
}

int32_t cholesky_recursive_lower(int32_t n, double* a, int32_t lda, double scalar_tol,
                                 const double* tol, int32_t strict) {
    return lower_recursive<double>(n, a, lda, scalar_tol, tol, strict);
}

int32_t cholesky_recursive_lower_f32(int32_t n, float* a, int32_t lda, float scalar_tol,
                                     const float* tol, int32_t strict) {
    return lower_recursive<float>(n, a, lda, scalar_tol, tol, strict);
}

// Number of elements in the tiled layout: panel k holds its rows from its own diagonal tile to the
// right edge. For n = 10, b = 4 the panels take 4 * 10, 4 * 6 and 2 * 2 elements; the formula
// gives 16 * 2 * 3 / 2 + 10 * 2 = 68.
int64_t tiled_size(int64_t n, int64_t b) {
    if (n <= 0 || b <= 0) return 0;
    const int64_t q = n / b, r = n % b;
    return b * b * q * (q + 1) / 2 + n * r;
}

// Offset of panel k, the total size of the full panels before it. With n = 10, b = 4, panel 2
// starts at 80 - 16 = 64, after 40 + 24 elements.
int64_t tiled_panel_start(int64_t n, int64_t b, int64_t k) {
    return k * b * n - b * b * k * (k - 1) / 2;
}

// Walks the diagonal of a finished factor, tiled or full with leading dimension lda. The outputs
// rank, pivots and logdet may each be null; pivots receives n characters and no terminator.
int32_t dense_logdet_rank(int32_t n, int32_t tiled, int32_t b, int32_t lda, int32_t clear,
                          double* f, int32_t* rank, char* pivots, double* logdet) {
    int32_t r = 0;
    double sum = 0.0;
    auto visit = [&](int32_t i, double* pivot, int64_t below, int64_t stride) -> bool {
        const double d = *pivot;
        const bool taken = d != kSingularMarker;  // a NaN counts as taken, as it differs
        if (taken) {
            ++r;
            sum += std::log(d);
        } else if (clear) {
            // Clears the pivot and the rest of its row (tiled, stride wk) or of its column below
            // it (full, stride 1). This erases the marker, so a later pass can no longer recognise
            // the pivot as singular.
            for (int64_t k = 0; k <= below; ++k) pivot[k * stride] = 0.0;
        }
        // On this exit rank and logdet are not written, and pivots is filled only up to the
        // previous index.
        if (logdet && sum >= kSingularMarker) return false;
        if (pivots) pivots[i] = taken ? '1' : '0';
        return true;
    };
    if (n > 0 && tiled) {
        const int32_t w = b > 0 ? (n + b - 1) / b : 1;
        if (b <= 0) b = n;
        for (int32_t k = 0; k < w; ++k) {
            // The last panel has just the remaining rows, and its leading dimension shrinks with
            // it: 2 for n = 10, b = 4.
            const int32_t wk = k == w - 1 ? n - b * (w - 1) : b;
            double* panel = f + tiled_panel_start(n, b, k);
            const int32_t rows = n - k * b;
            for (int32_t j = 0; j < wk; ++j)
                if (!visit(k * b + j, panel + int64_t(j) * wk + j, rows - 1 - j, wk))
                    return kMatOverflow;
        }
    } else {
        for (int32_t i = 0; i < n; ++i)
            if (!visit(i, f + int64_t(i) * lda + i, n - 1 - i, 1)) return kMatOverflow;
    }
    if (rank) *rank = r;
    // The determinant of the matrix is the square of the factor's, hence the 2.
    if (logdet) *logdet = 2.0 * sum;
    return kMatOk;
}

// Solves U' U x = rhs, with x holding the right-hand side on entry. The diagonal is divided by, so
// the factor must not have had its singular pivots cleared to zero by dense_logdet_rank.
void dense_tiled_solve(int32_t n, int32_t b, const double* f, double* x) {
    if (n <= 0) return;
    if (b <= 0 || b > n) b = n;
    const int32_t w = (n + b - 1) / b;
    auto height = [&](int32_t i) { return i == w - 1 ? n - b * (w - 1) : b; };
    // Forward pass with U': each solved tile is at once subtracted from all later parts of x. With
    // n = 10, b = 4, tile 0 updates x[4] to x[9].
    for (int32_t i = 0; i < w; ++i) {
        const double* panel = f + tiled_panel_start(n, b, i);
        const int32_t h = height(i);
        blas::dtrsv(kCol, Uplo::Upper, Trans::Yes, Diag::NonUnit, h, panel, h, x + int64_t(i) * b, 1);
        if (i < w - 1)
            blas::dgemv(kCol, Trans::Yes, b, n - (i + 1) * b, -1.0, panel + int64_t(b) * b, b,
                        x + int64_t(i) * b, 1, 1.0, x + int64_t(i + 1) * b, 1);
    }
    // Backward pass with U: the later tiles are already final, so their share is removed before
    // the tile itself is solved.
    for (int32_t i = w - 1; i >= 0; --i) {
        const double* panel = f + tiled_panel_start(n, b, i);
        const int32_t h = height(i);
        if (i < w - 1)
            blas::dgemv(kCol, Trans::No, b, n - (i + 1) * b, -1.0, panel + int64_t(b) * b, b,
                        x + int64_t(i + 1) * b, 1, 1.0, x + int64_t(i) * b, 1);
        blas::dtrsv(kCol, Uplo::Upper, Trans::No, Diag::NonUnit, h, panel, h, x + int64_t(i) * b, 1);
    }
}

namespace {

// Tile sizes: per cell, (size, bound) pairs; a bound of 0 ends the cell.
struct Step {
    // bound is the largest n, inclusive, for which size is used. Entries after the one with bound
    // 0 are zero-filled and not reached.
    int32_t size, bound;
};
using Cell = Step[7];
// [thread row][operation * 2 + variant]
const Cell kTileTable[6][4] = {
    {{{1936, 0}}, {{1936, 0}}, {{464, 1500}, {968, 4000}, {1936, 0}},
     {{464, 1500}, {968, 4000}, {1936, 0}}},
    {{{320, 4000}, {464, 0}}, {{232, 1500}, {464, 4200}, {968, 10500}, {1936, 0}},
     {{272, 3000}, {384, 4500}, {464, 0}}, {{232, 2000}, {464, 7000}, {968, 14000}, {1936, 0}}},
    {{{272, 4000}, {320, 8000}, {464, 0}}, {{168, 2500}, {232, 3500}, {464, 15000}, {968, 0}},
     {{272, 5300}, {384, 8000}, {464, 0}}, {{136, 1800}, {232, 4400}, {464, 15000}, {968, 0}}},
    {{{136, 6500}, {168, 8000}, {464, 0}},
     {{104, 1800}, {136, 3500}, {168, 4500}, {232, 7500}, {464, 19500}, {968, 0}},
     {{136, 4100}, {168, 9000}, {464, 0}}, {{80, 2600}, {232, 7500}, {464, 20000}, {968, 0}}},
    {{{136, 4000}, {168, 7000}, {272, 12000}, {464, 0}},
     {{80, 2000}, {104, 4200}, {168, 5000}, {232, 8200}, {464, 0}},
     {{136, 4100}, {168, 5400}, {200, 8000}, {272, 15000}, {384, 18000}, {464, 0}},
     {{80, 3000}, {168, 5000}, {232, 9000}, {464, 0}}},
    {{{136, 2500}, {168, 4500}, {200, 9500}, {232, 0}},
     {{80, 3000}, {104, 4500}, {136, 5000}, {168, 6500}, {232, 8200}, {320, 0}},
     {{136, 4500}, {200, 6900}, {232, 0}}, {{80, 4200}, {168, 6500}, {232, 10000}, {320, 0}}},
};

}  // namespace

// A null handle counts as one thread with variant 1. For n = 5000, 4 threads, operation 1 and
// variant 1, the cell is row 2, column 3; 5000 exceeds 1800 and 4400 but not 15000, giving 464.
int32_t choose_tile_size(int32_t n, int32_t operation, const KorMatLibHandle* handle) {
    if (n <= 0) return 0;
    const int32_t threads = handle ? handle->threadCount : 1;
    const int32_t variant = handle ? handle->tiledVariant : 1;
    const int row = threads == 1 ? 0 : threads == 2 ? 1 : threads <= 4 ? 2 : threads <= 8 ? 3
                  : threads <= 16 ? 4 : 5;
    const int col = (operation == 1 ? 2 : 0) + (variant == 1 ? 1 : 0);
    const Cell& cell = kTileTable[row][col];
    int32_t size = cell[0].size;
    for (const Step& s : cell) {
        size = s.size;
        if (s.bound == 0 || n <= s.bound) break;
    }
    // A tile never exceeds the matrix, so a small n gives a single tile.
    return n < size ? n : size;
}
