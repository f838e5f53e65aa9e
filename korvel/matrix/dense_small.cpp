/*
 * Small serial linear algebra on row-major and packed arrays, with scratch space supplied by the
 * caller. The LU routines share one factorisation that leaves rows in place and records their
 * order in a permutation inside the work array; solving, determinant and log-determinant all read
 * the factor through it. The Householder pair shares a packed store of reflectors: one routine
 * writes a reflector and its beta, the other applies them to further columns. Singular cases are
 * reported by status codes, zeros or missing values.
 */
#include "korvel/matrix/dense_small.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "common/host/float_utils.h"
#include "common/numeric/blas_wrappers.h"
#include "common/numeric/exp_pow.h"
#include "common/numeric/vector_kernels.h"

namespace blas = ovr::numeric::blas;

namespace {

// Smallest scaled pivot accepted; it is compared after multiplication by the row scale, so it is
// relative to the row's original size.
constexpr double kLuTolerance = 5.684341886080804e-14;
constexpr double kPivotHuge = 1.3407807929943e154;
constexpr double kPivotTiny = 1.491668147e-154;
// Above this sum the exponential would exceed the largest finite double.
constexpr double kLogLimit = 709.782712893384;
constexpr double kLargest = 1.7976931348623157e308;

double bits_to_double(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Steps 2 to 4 of the scaled-pivot LU: 0, 2 or 3; sign gets the permutation sign.
int32_t lu_factor(double* a, int32_t n, double* scale, int32_t* perm, int32_t* sign) {
    *sign = 1;
    for (int32_t i = 0; i < n; ++i) {
        perm[i] = i;
        double big = 0;
        for (int32_t j = 0; j < n; ++j) big = std::max(big, std::fabs(a[int64_t(i) * n + j]));
        // An all-zero row gets scale 0, so it can never reach the tolerance as a pivot.
        scale[i] = big > 0 ? 1.0 / big : 0.0;
    }
    auto at = [&](int32_t r, int32_t c) -> double& { return a[int64_t(r) * n + c]; };
    for (int32_t i = 0; i + 1 < n; ++i) {
        int32_t best = i;
        double best_value = -1;
        // The pivot is the row with the largest element relative to its own original maximum; ties
        // keep the earlier row. For rows (2, 100) and (1, 1) the candidates are 0.02 and 1, so the
        // second row is taken, perm becomes {1, 0} and the sign -1.
        for (int32_t k = i; k < n; ++k) {
            const double v = std::fabs(at(perm[k], i)) * scale[perm[k]];
            if (v > best_value) {
                best_value = v;
                best = k;
            }
        }
        // best_value stays -1 when no candidate compares greater, as with NaN, so that column is
        // reported singular too.
        if (!(best_value >= kLuTolerance)) return 2;
        if (best != i) {
            std::swap(perm[i], perm[best]);
            *sign = -*sign;
        }
        const int32_t p = perm[i];
        for (int32_t j = i + 1; j < n; ++j) {
            const int32_t r = perm[j];
            const double l = at(r, i) / at(p, i);
            // The multiplier is kept in the eliminated position, as the solve reads it later. In
            // the example above it is 2, and the remaining element becomes 100 - 2 = 98.
            at(r, i) = l;
            for (int32_t c = i + 1; c < n; ++c) at(r, c) -= l * at(p, c);
        }
    }
    // The elimination loop stops before the last pivot, so it is tested here with its own status.
    // The negated comparison also catches NaN.
    if (n > 0 && !(std::fabs(at(perm[n - 1], n - 1)) * scale[perm[n - 1]] >= kLuTolerance)) return 3;
    return 0;
}

}  // namespace

int32_t kor_lu_scaled_pivot(double* a, double* rhs, int32_t n, int32_t m, double* work,
                            int32_t mode) {
    double* y = work;
    double* b = work + n;
    double* scale = work + 2 * int64_t(n);
    // A later kLuSolveAgain call reads this permutation and the factor in a, so both arrays must
    // be kept unchanged between the calls.
    auto* perm = reinterpret_cast<int32_t*>(work + 3 * int64_t(n));
    auto at = [&](int32_t r, int32_t c) { return a[int64_t(r) * n + c]; };
    if (mode == kLuFactorSolve || mode == kLuDeterminant) {
        int32_t sign = 1;
        const int32_t st = lu_factor(a, n, scale, perm, &sign);
        if (st != 0) {
            if (mode == kLuDeterminant) rhs[0] = 0.0;
            return st;
        }
        if (mode == kLuDeterminant) {
            double sum = 0;
            // Logarithms are summed so that the product of pivots cannot overflow midway. The
            // first extreme pivot in order settles the result at once: a tiny one gives
            // determinant 0 with status 0, a huge one gives status 100.
            for (int32_t i = 0; i < n; ++i) {
                const double v = at(perm[i], i);
                if (std::fabs(v) > kPivotHuge) {
                    rhs[0] = kLargest;
                    return 100;
                }
                if (std::fabs(v) < kPivotTiny) {
                    rhs[0] = 0.0;
                    return 0;
                }
                sum += std::log(std::fabs(v));
                if (v < 0) sign = -sign;
            }
            if (sum > kLogLimit) {
                rhs[0] = kLargest;
                return 100;
            }
            rhs[0] = sign * ovr::numeric::safe_exp(sum);
            return 0;
        }
    }
    for (int32_t c = 0; c < m; ++c) {
        for (int32_t i = 0; i < n; ++i) b[i] = rhs[int64_t(i) * m + c];
        // Forward substitution with the unit lower factor, taking right-hand sides in pivot order.
        // For the example matrix and rhs (102, 2), y becomes 2 and 102 - 2 * 2 = 98; the back
        // substitution then gives (1, 1).
        for (int32_t i = 0; i < n; ++i) {
            double s = b[perm[i]];
            for (int32_t k = 0; k < i; ++k) s -= at(perm[i], k) * y[k];
            y[i] = s;
        }
        for (int32_t h = n - 1; h >= 0; --h) {
            double s = y[h];
            for (int32_t k = h + 1; k < n; ++k) s -= at(perm[h], k) * y[k];
            y[h] = s / at(perm[h], h);
        }
        // Only rows were permuted, so the unknowns are already in their natural order.
        for (int32_t i = 0; i < n; ++i) rhs[int64_t(i) * m + c] = y[i];
    }
    return 0;
}

int32_t kor_lu_logdet(double* a, KorLuLogdet* result, int32_t n, double* work) {
    // Same work layout as kor_lu_scaled_pivot, so its kLuSolveAgain mode can use this factor too.
    double* scale = work + 2 * int64_t(n);
    auto* perm = reinterpret_cast<int32_t*>(work + 3 * int64_t(n));
    int32_t sign = 1;
    const int32_t st = lu_factor(a, n, scale, perm, &sign);
    if (st != 0) {
        result->sign = 0;
        result->logdet = kor_missing_for_char(u'M');
        return st;
    }
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double v = a[int64_t(perm[i]) * n + i];
        sum += std::log(std::fabs(v));
        if (v < 0) sign = -sign;
    }
    result->sign = sign;
    result->logdet = sum;
    return 0;
}

double kor_missing_for_char(char16_t c) {
    if (c == u'_' || c == u'-') return bits_to_double(kMissingUnderscoreBits);
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c >= u'A' && c <= u'Z') return bits_to_double(missing_letter_bits(char(c)));
    return bits_to_double(kMissingBits);
}

int64_t kor_text_length(const char* text) { return text ? int64_t(std::strlen(text)) : 0; }

void kor_inplace_inverse(int32_t n, int32_t stride, double* a, const int32_t* pivot, double* work) {
    auto at = [&](int32_t r, int32_t c) -> double& { return a[int64_t(r) * stride + c]; };
    // First inverts U in place, column by column. For U with rows (2, 3) and (0, 4) the upper
    // element goes from 3 to 1.5 and then to 1.5 * -0.25 = -0.375.
    for (int32_t k = 0; k < n; ++k) {
        at(k, k) = 1.0 / at(k, k);
        const double d = -at(k, k);
        for (int32_t i = 0; i < k; ++i) at(i, k) *= d;
        for (int32_t j = k + 1; j < n; ++j) {
            const double t = at(k, j);
            at(k, j) = 0.0;
            for (int32_t i = 0; i <= k; ++i) at(i, j) += t * at(i, k);
        }
    }
    // Then multiplies by the inverse of the lower factor from the right. Each column of
    // multipliers is saved in work and cleared, because its places receive elements of the result.
    for (int32_t k = n - 2; k >= 0; --k) {
        for (int32_t i = k + 1; i < n; ++i) {
            work[i] = at(i, k);
            at(i, k) = 0.0;
        }
        for (int32_t j = k + 1; j < n; ++j) {
            const double f = work[j];
            if (f != 0.0)
                for (int32_t r = 0; r < n; ++r) at(r, k) += f * at(r, j);
        }
        // Row exchanges of the factorisation become column exchanges of the inverse, undone in
        // reverse order. Pivot indices are 0-based, and the last one is not read.
        const int32_t p = pivot[k];
        if (p != k)
            for (int32_t r = 0; r < n; ++r) std::swap(at(r, k), at(r, p));
    }
}

void kor_strided_to_packed(const double* a, double* packed, int32_t s, int32_t n, int32_t stride) {
    const int32_t first = s - 1;
    int64_t pos = 0;
    // With n 4 and s 3 this copies (2,2), (3,2) and (3,3), the packed triangle of order 2.
    for (int32_t i = first; i < n; ++i)
        for (int32_t j = first; j <= i; ++j) packed[pos++] = a[int64_t(i) * stride + j];
}

void kor_packed_to_square(const double* packed, double* square, int32_t n) {
    // Rows move towards the back, so the last goes first. The mirroring has to wait for this loop,
    // since upper elements can lie where packed rows are still stored.
    for (int32_t i = n - 1; i >= 0; --i)
        std::memmove(square + int64_t(i) * n, packed + int64_t(i) * (i + 1) / 2,
                     size_t(i + 1) * sizeof(double));
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j) square[int64_t(j) * n + i] = square[int64_t(i) * n + j];
}

int64_t kor_packed_forward_solve(int32_t n, const double* L, double* x) {
    for (int32_t i = 0; i < n; ++i) {
        const double* row = L + int64_t(i) * (i + 1) / 2;
        double s = x[i];
        for (int32_t j = 0; j < i; ++j) s -= row[j] * x[j];
        x[i] = row[i] != 0.0 ? s / row[i] : 0.0;
    }
    return 0;
}

void kor_packed_back_solve(int32_t n, const double* L, double* x) {
    for (int32_t k = n - 1; k >= 0; --k) {
        double s = x[k];
        // Row k of L' is column k of L, so the elements are picked from successive packed rows.
        for (int32_t j = k + 1; j < n; ++j) s -= L[int64_t(j) * (j + 1) / 2 + k] * x[j];
        const double d = L[int64_t(k) * (k + 1) / 2 + k];
        x[k] = d != 0.0 ? s / d : 0.0;
    }
}

void kor_vec_mul(double* z, const double* x, const double* y, int32_t n) {
    for (int32_t i = 0; i < n; ++i) z[i] = x[i] * y[i];
}

void kor_packed_row_axpy(double* y, const double* x, int32_t r, int32_t n, double a) {
    if (n < 1 || a == 0.0) return;
    for (int32_t j = 0; j <= r && j < n; ++j) y[j] += a * x[j];
    // Past the diagonal, symmetry supplies element (j, r) from the later packed rows, which must
    // therefore follow x in memory. With r 1 and j 2 the offset is 3 + 1 - 1 = 3.
    const int64_t row_start = int64_t(r) * (r + 1) / 2;
    for (int32_t j = r + 1; j < n; ++j) y[j] += a * x[int64_t(j) * (j + 1) / 2 + r - row_start];
}

void kor_vec_add_scaled(double* z, const double* y, const double* x, int32_t n, double a) {
    if (n < 1) return;
    // Skipping the product also keeps infinities and NaN in x out of the result.
    if (a == 0.0) {
        std::memmove(z, y, size_t(n) * sizeof(double));
        return;
    }
    for (int32_t i = 0; i < n; ++i) z[i] = y[i] + a * x[i];
}

void kor_daxpy_call(double* y, const double* x, int32_t incx, int32_t n, double a) {
    if (n < 1 || a == 0.0) return;
    blas::daxpy(n, a, x, incx, y, 1);
}

void kor_daxpy_call_strided_y(double* y, int32_t incy, const double* x, int32_t n, double a) {
    if (n < 1 || a == 0.0) return;
    blas::daxpy(n, a, x, 1, y, incy);
}

int32_t householder_make(double* a, double* store, int32_t column, int32_t stride, int32_t n,
                         double* beta) {
    const int32_t m = n - column;
    double* x = a + int64_t(column) * stride + column;
    const double b = ovr::numeric::max_abs_strided(x, stride, m);
    if (!(b != 0.0)) {
        *beta = 0.0;
        return 1;
    }
    // Reflectors are packed one after another with lengths n, n-1 and so on; for n 3 they start at
    // 0, 3 and 5.
    double* v = store + int64_t(column) * n - int64_t(column) * (column - 1) / 2;
    std::memset(v, 0, size_t(m) * sizeof(double));
    // Dividing by the largest magnitude keeps the squares in the norm from overflowing.
    kor_daxpy_call(v, x, stride, m, 1.0 / b);
    double c = ovr::numeric::scaled_norm(m, 1, v);
    for (int32_t k = 0; k < m; ++k) x[int64_t(k) * stride] = 0.0;
    // c takes the sign of v[0], so the addition below cannot cancel, and beta equals v'v / 2. For
    // the column (3, 4): b is 4, v is (0.75, 1), c is 1.25, v[0] becomes 2, beta 2.5 and the new
    // diagonal -5.
    if (!(v[0] > 0)) c = -c;
    v[0] += c;
    *beta = v[0] * c;
    x[0] = -b * c;
    return 0;
}

int32_t householder_apply(double* y, const double* store, int32_t a, double beta, int32_t stride,
                          int32_t n) {
    if (beta == 0.0) return 1;
    const int32_t m = n - a;
    const double* v = store + int64_t(a) * n - int64_t(a) * (a - 1) / 2;
    double* seg = y + int64_t(a) * stride;
    const double s = ovr::numeric::dot_product_strided(seg, stride, v, uint64_t(m));
    // Subtracts v (v'y) / beta. With v (2, 1) and beta 2.5, y = (3, 4) has dot product 10 and
    // becomes (3 - 8, 4 - 4) = (-5, 0).
    kor_daxpy_call_strided_y(seg, stride, v, m, -s / beta);
    return 0;
}

int32_t kor_block_times_matrix(double* out, const double* block, const double* matrix, int32_t c,
                               int32_t e, int32_t m) {
    if (c < 1) return c;
    // An empty inner dimension makes the product a zero matrix, so out is cleared rather than left
    // unset.
    if (e < 1) {
        std::memset(out, 0, size_t(c) * size_t(m > 0 ? m : 0) * sizeof(double));
        return c;
    }
    blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::No, c, m, e, 1.0, block, e,
                matrix, m, 0.0, out, m);
    return c;
}

double kor_fp_fault() {
    // volatile forces the multiplications to happen at run time. The first two stay finite, near
    // 1.3e153 and 1.8e307; the third overflows and raises the condition.
    volatile double x = kPivotHuge;
    x = x * 0.1;
    x = x * kPivotHuge;
    x = x * kPivotHuge;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return bits_to_double(kMissingBits);
}
