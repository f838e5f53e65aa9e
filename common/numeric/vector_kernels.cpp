// Vector kernels and dot products.
#include "common/numeric/vector_kernels.h"

#include <atomic>
#include <cmath>

#include "common/numeric/blas_wrappers.h"

namespace ovr::numeric {
namespace {

// Computes dot products, norms, scalings, rotations and packed-triangle updates over plain double
// arrays, with lengths and strides supplied by the caller. The packed-row kernels walk a symmetric
// row as a contiguous run, then down a column with growing steps. This word is the only state kept
// between calls: dot_packed_row reads it and passes the lane choice to dot_packed_row_lanes, while
// the other kernels depend on their arguments alone.
std::atomic<std::uint32_t> g_capability_word{0};

// scaled_norm switches from M to sqrt(M) as the negligibility reference above 1.
constexpr double kNormRootThreshold = 1.0;
// expm1_accurate uses the series below this magnitude.
constexpr double kExpm1SeriesBound = 0.01;

}  // namespace

// Relaxed order makes the access to the word itself atomic but orders no other memory, so it
// cannot be used to publish other data.
std::uint32_t cpu_capability_word() { return g_capability_word.load(std::memory_order_relaxed); }

void set_cpu_capability_word(std::uint32_t word) {
    g_capability_word.store(word, std::memory_order_relaxed);
}

double dot_product(const double* x, const double* y, std::int64_t n) {
    double s = 0.0;
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        s += x[i] * y[i] + x[i + 1] * y[i + 1];
        s += x[i + 2] * y[i + 2] + x[i + 3] * y[i + 3];
        s += x[i + 4] * y[i + 4] + x[i + 5] * y[i + 5];
        s += x[i + 6] * y[i + 6] + x[i + 7] * y[i + 7];
    }
    // At most 7 elements remain here, so one block of 4, one of 2 and a single finish them: n = 15
    // runs as 8 + 4 + 2 + 1.
    if (i + 4 <= n) {
        s += x[i] * y[i] + x[i + 1] * y[i + 1];
        s += x[i + 2] * y[i + 2] + x[i + 3] * y[i + 3];
        i += 4;
    }
    if (i + 2 <= n) {
        s += x[i] * y[i] + x[i + 1] * y[i + 1];
        i += 2;
    }
    if (i < n) s += x[i] * y[i];
    return s;
}

double dot_product_wide(const double* x, const double* y, std::int64_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += x[i] * y[i];
        s1 += x[i + 1] * y[i + 1];
        s2 += x[i + 2] * y[i + 2];
        s3 += x[i + 3] * y[i + 3];
    }
    for (; i < n; ++i) s0 += x[i] * y[i];
    return (s0 + s1) + (s2 + s3);
}

double dot_product_strided(const double* x, std::int64_t stride, const double* y, std::uint64_t n) {
    double s = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) s += x[static_cast<std::int64_t>(i) * stride] * y[i];
    return s;
}

double dot_product_two_strides(const double* x, const double* y, int n, int incx, int incy) {
    double s0 = 0.0, s1 = 0.0;
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        // Widening before the multiply keeps the index from overflowing int. Element 0 is at x[0]
        // even for a negative stride, so such a caller passes the highest address.
        s0 += x[static_cast<std::int64_t>(i) * incx] * y[static_cast<std::int64_t>(i) * incy];
        s1 +=
            x[static_cast<std::int64_t>(i + 1) * incx] * y[static_cast<std::int64_t>(i + 1) * incy];
    }
    if (i < n)
        s0 += x[static_cast<std::int64_t>(i) * incx] * y[static_cast<std::int64_t>(i) * incy];
    return s0 + s1;
}

double dot_product_common_stride(const double* x, const double* y, int n, int inc) {
    return dot_product_two_strides(x, y, n, inc, inc);
}

double dot_packed_row_lanes(const double* row, std::int64_t k, const double* x, std::int64_t n,
                            bool wide) {
    if (n < 1) return 0.0;
    // The contiguous run ends at the diagonal or at the last requested element, whichever comes
    // first.
    const std::int64_t m = k < n ? k : n - 1;
    double s = row[0] * x[0];
    // Contiguous part: elements 1..m.
    std::int64_t j = 1;
    if (wide) {
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (; j + 3 <= m; j += 4) {
            a0 += row[j] * x[j];
            a1 += row[j + 1] * x[j + 1];
            a2 += row[j + 2] * x[j + 2];
            a3 += row[j + 3] * x[j + 3];
        }
        for (; j <= m; ++j) a0 += row[j] * x[j];
        s += (a0 + a1) + (a2 + a3);
    } else {
        double a0 = 0.0, a1 = 0.0;
        for (; j + 1 <= m; j += 2) {
            a0 += row[j] * x[j];
            a1 += row[j + 1] * x[j + 1];
        }
        if (j <= m) a0 += row[j] * x[j];
        s += a0 + a1;
    }
    // Column part: from (m,k) down to (n-1,k), stepping from (j-1,k) to (j,k) by j.
    const double* p = row + m;
    // With k = 2 and n = 5, p starts at packed offset 5, then moves by 3 to offset 8, which is
    // (3,2), and by 4 to offset 12, which is (4,2).
    for (j = m + 1; j < n; ++j) {
        p += j;
        s += *p * x[j];
    }
    return s;
}

double dot_packed_row(const double* row, std::int64_t k, const double* x, std::int64_t n) {
    return dot_packed_row_lanes(row, k, x, n, (cpu_capability_word() & kCpuWideVectorBit) != 0);
}

double dot_packed_row_strided(const double* row, std::int64_t k, const double* x,
                              std::int64_t stride, std::uint32_t n) {
    double s = 0.0;
    const double* p = row;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
        s += *p * x[i * stride];
        // Up to the diagonal the next element is adjacent; from (i,k) with i >= k, the element
        // below lies i + 1 further on.
        p += (i < k) ? 1 : i + 1;
    }
    return s;
}

double packed_rows_dot(const double* row_i, int i, const double* row_j, int j, int n) {
    const double* ps = row_i;
    const double* pl = row_j;
    int s = i, l = j;
    // Ordering the rows by length leaves three stretches: both contiguous, only the longer
    // contiguous, both in columns. For rows 1 and 3 with n = 5 these are m = 0..1, 2..3 and 4.
    if (j < i) {
        ps = row_j;
        pl = row_i;
        s = j;
        l = i;
    }
    double sum = 0.0;
    int m = 0;
    for (; m <= s && m < n; ++m) sum += ps[m] * pl[m];
    // Short row continues down its column; long row stays contiguous.
    const double* qs = ps + s;
    for (; m <= l && m < n; ++m) {
        qs += m;
        sum += *qs * pl[m];
    }
    const double* ql = pl + l;
    for (; m < n; ++m) {
        qs += m;
        ql += m;
        sum += *qs * *ql;
    }
    return sum;
}

double lower_column_dot(const double* diag, int j, const double* x, int n) {
    double s = 0.0;
    const double* p = diag;
    for (int m = j; m < n; ++m) {
        s += *p * x[m];
        // Row m holds m + 1 elements, so this lands on the same column one row down.
        p += m + 1;
    }
    return s;
}

double max_abs_strided(const double* x, int stride, int n) {
    double best = 0.0;
    for (int i = 0; i < n; ++i) {
        const double a = std::fabs(x[static_cast<std::int64_t>(i) * stride]);
        if (a > best) best = a;
    }
    return best;
}

double scaled_norm(int n, int stride, const double* x) {
    if (n < 1) return 0.0;
    const double big =
        stride == 1 ? std::fabs(x[blas::idamax(n, x, 1)]) : max_abs_strided(x, stride, n);
    // Leaving here for an all-zero vector avoids dividing by zero below.
    if (big == 0.0) return 0.0;
    const double c = big > kNormRootThreshold ? std::sqrt(big) : big;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double xi = x[static_cast<std::int64_t>(i) * stride];
        // Skips elements too small to change c when added to it.
        if (std::fabs(xi) + c == c) continue;
        const double t = xi / big;
        // Dividing by the largest magnitude keeps the squares from overflowing. For {3, 4}, t is
        // 0.75 and 1, the sum is 1.5625, and 4 * 1.25 gives 5.
        if (1.0 + t != 1.0) sum += t * t;
    }
    return big * std::sqrt(sum);
}

void scale_vector(double* dst, const double* src, int n, double a) {
    if (dst == src) {
        for (int i = 0; i < n; ++i) dst[i] *= a;
    } else {
        for (int i = 0; i < n; ++i) dst[i] = a * src[i];
    }
}

double vector_sum(const double* x, int n) {
    double s0 = 0.0, s1 = 0.0;
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        s0 += x[i];
        s1 += x[i + 1];
    }
    if (i < n) s0 += x[i];
    return s0 + s1;
}

void vector_add_scalar(double* dst, const double* src, int n, double a) {
    for (int i = 0; i < n; ++i) dst[i] = src[i] + a;
}

void plane_rotation(double* x, int incx, double* y, int incy, int n, double c, double s) {
    std::int64_t ix = 0, iy = 0;
    for (int k = 0; k < n; ++k, ix += incx, iy += incy) {
        // Both old values are read before either is written, since each result needs both.
        const double xk = x[ix], yk = y[iy];
        x[ix] = c * xk + s * yk;
        y[iy] = c * yk - s * xk;
    }
}

int packed_rank1_update_guarded(const double* x, int n, double a, double* A) {
    if (is_missing_bits(a) || a == 0.0) return 0;
    // All of x is checked before the first write, so a missing value late in x cannot leave A
    // partly updated.
    for (int i = 0; i < n; ++i)
        if (is_missing_bits(x[i])) return 0;
    for (int i = 0; i < n; ++i) {
        if (x[i] == 0.0) continue;
        // Row i takes i + 1 elements starting at i(i+1)/2: for i = 2, offsets 3 to 5 gain a * x[2]
        // times x[0..2].
        blas::daxpy(i + 1, a * x[i], x, 1, A + static_cast<std::int64_t>(i) * (i + 1) / 2, 1);
    }
    return 1;
}

double expm1_accurate(double x) {
    // Near 0 the subtraction would cancel leading digits, so the nested series through x^6/720
    // takes over; at 0.01 the first dropped term is about 2e-16 relative to the result.
    if (std::fabs(x) > kExpm1SeriesBound) return std::exp(x) - 1.0;
    return x *
           (1.0 + x / 2.0 * (1.0 + x / 3.0 * (1.0 + x / 4.0 * (1.0 + x / 5.0 * (1.0 + x / 6.0)))));
}

}  // namespace ovr::numeric
