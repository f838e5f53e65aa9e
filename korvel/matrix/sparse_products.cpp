// Products of sparse matrices with dense vectors and row blocks.
#include <cmath>

#include "common/numeric/vector_kernels.h"
#include "korvel/matrix/sparse_matrix.h"

namespace korvel::matrix {
namespace detail {
// Multiplies sparse symmetric, factored and general matrices by dense vectors, and builds packed
// lower triangles of B S B' with S stored directly or given as L L'. Both triangle builders turn
// one row of B at a time into a vector of length n in the caller's work array, which
// packed_row_products then dots with rows 0 to i. One index array holds column pointers and row
// numbers; its offsets also index the values, whose first n entries belong to the diagonal.
void multiply_lt_steps(int32_t n, const int32_t* fp, const double* fv, double* x);
void multiply_l_steps(int32_t n, const int32_t* fp, const double* fv, double* x);
}  // namespace detail

namespace {

// Q(i, c) = sum_k w[k] B(c, k) for c = 0 .. i, summed in blocks of 8.
void packed_row_products(int32_t n, int32_t i, int32_t lda, const double* b, const double* w,
                         double* q) {
    // Rows 0 to i - 1 fill i(i + 1)/2 slots, so row 2 takes slots 3, 4 and 5. From i = 46341 on,
    // the product no longer fits in 32 bits.
    double* qi = q + static_cast<int64_t>(i) * (i + 1) / 2;
    for (int32_t c = 0; c <= i; ++c) {
        double part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int32_t k = 0;
        for (; k + 8 <= n; k += 8)
            for (int32_t t = 0; t < 8; ++t)
                part[t] += w[k + t] * b[c + static_cast<int64_t>(lda) * (k + t)];
        double s = ((part[0] + part[1]) + (part[2] + part[3])) +
                   ((part[4] + part[5]) + (part[6] + part[7]));
        for (; k < n; ++k) s += w[k] * b[c + static_cast<int64_t>(lda) * k];
        qi[c] = s;
    }
}

}  // namespace

void sparse_update(int32_t n, int32_t m, int32_t lda, const int32_t* pattern, const double* values,
                   const double* b, double* q, double* work) {
    if (m <= 0) return;
    if (n <= 0) {
        for (int64_t k = 0; k < static_cast<int64_t>(m) * (m + 1) / 2; ++k) q[k] = 0.0;
        return;
    }
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t k = 0; k < n; ++k) work[k] = 0.0;
        for (int32_t k = 0; k < n; ++k) {
            const double bk = b[i + static_cast<int64_t>(lda) * k];
            // Added, not assigned, because an earlier column may already have put its mirrored
            // term here. Each off-diagonal entry is stored once and serves both (k, r) and (r, k).
            work[k] += values[k] * bk;
            for (int32_t p = pattern[k]; p < pattern[k + 1]; ++p) {
                const int32_t r = pattern[p];
                work[k] += values[p] * b[i + static_cast<int64_t>(lda) * r];
                work[r] += values[p] * bk;
            }
        }
        packed_row_products(n, i, lda, b, work, q);
    }
}

void sparse_congruence_factor(int32_t n, int32_t m, int32_t lda, int32_t* order,
                              const int32_t* factor_pattern, const double* factor_values,
                              const double* b, double* q, double* work) {
    if (m <= 0) return;
    if (n <= 0) {
        for (int64_t k = 0; k < static_cast<int64_t>(m) * (m + 1) / 2; ++k) q[k] = 0.0;
        return;
    }
    double* w = work;
    // The order is validated once, before any element is read through it.
    for (int32_t s = 0; s < n; ++s) w[s] = 0.0;
    // Gathering the zeroed w changes no data, so this call acts purely as a range and repeat test;
    // on failure q stays unwritten.
    if (n > 1 && sparse_permute_gather(n, order, w) != 0) return;
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t s = 0; s < n; ++s) w[s] = b[i + static_cast<int64_t>(lda) * order[s]];
        detail::multiply_lt_steps(n, factor_pattern, factor_values, w);
        detail::multiply_l_steps(n, factor_pattern, factor_values, w);
        if (n > 1) sparse_permute_scatter(n, order, w);
        packed_row_products(n, i, lda, b, w, q);
    }
}

void sparse_matvec_general(const int32_t* map, int32_t n, const int32_t* pattern,
                           const double* values, const double* x, double* y) {
    if (n <= 0) return;
    // values[k] is entry (i, r) and values[k + nnz] is entry (r, i): the second triangle lies nnz
    // places behind the first.
    const int32_t nnz = pattern[n] - pattern[0];
    // Slots of y that no map entry names keep their contents. x must not overlap y, since it is
    // read after this clearing.
    for (int32_t i = 0; i < n; ++i) {
        if (map == nullptr)
            y[i] = 0.0;
        else if (map[i] >= 0)
            y[map[i]] = 0.0;
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t v = map ? map[i] : i;
        if (v < 0) continue;
        y[v] += values[i] * x[v];
        for (int32_t k = pattern[i]; k < pattern[i + 1]; ++k) {
            const int32_t r = pattern[k];
            const int32_t u = map ? map[r] : r;
            if (u < 0) continue;
            y[v] += values[k] * x[u];
            y[u] += values[k + nnz] * x[v];
        }
    }
}

double sparse_residual_rms(int32_t n, const int32_t* pattern, const double* values, const double* x,
                           const double* b, double* r) {
    if (n <= 0) return 0.0;
    const int32_t nnz = pattern[n] - pattern[0];
    for (int32_t i = 0; i < n; ++i) r[i] = b[i] - values[i] * x[i];
    // Starts after the diagonal pass has set every r[i], because each entry also updates another
    // row. r may be b itself, but not x.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t k = pattern[i]; k < pattern[i + 1]; ++k) {
            const int32_t row = pattern[k];
            r[i] -= values[k] * x[row];
            r[row] -= values[k + nnz] * x[i];
        }
    return ovr::numeric::scaled_norm(n, 1, r) / std::sqrt(static_cast<double>(n));
}

}  // namespace korvel::matrix
