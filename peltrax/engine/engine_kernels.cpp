/*
 * Numerical kernels on symmetric matrices stored as packed lower triangles by rows, and on dense
 * matrices stored by rows, for the engine's accumulation and inversion steps. One group factors,
 * sweeps or inverts a matrix under a tolerance taken from its original diagonal; the rest forms
 * products or moves blocks and masked elements between layouts. packed_inverse_sandwich builds on
 * packed_chol_factor, and accumulate_packed_blocks on packed_put_triangle. No state is kept
 * between calls: matrices and most work arrays belong to the caller, and temporary storage comes
 * from the host pool and is returned before the call ends.
 */
#include "peltrax/engine/engine_kernels.h"

#include <cmath>
#include <cstring>

#include "common/host/abi/host_abi.h"
#include "common/numeric/vector_kernels.h"

#include "common/numeric/chol_row.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::peltrax {

namespace {
// Reported by packed_inverse_sandwich when its work array cannot be had; sweep_rank_logdet reports
// the same condition as -1.
constexpr int32_t kPoolStatusNoStorage = 1016;
}  // namespace

// Sweeps pivots s to s + m - 1 of the order-n matrix A in turn and returns how many were taken,
// with log_det the sum of log|pivot| over those. With m below 1 neither mask nor diag is touched.
// Mask entries outside the range are left as the caller set them.
int32_t sweep_packed(double* A, int32_t s, int32_t m, int32_t n, char* mask, double* diag,
                     double* work, double tol, double* log_det, int32_t sign) {
    if (log_det != nullptr) *log_det = 0.0;
    if (m < 1) return 0;
    for (int32_t k = s; k < s + m; ++k) mask[k] = numeric::kPivotUnswept;
    // Saved before the first sweep, because each sweep changes the diagonal elements still to come
    // and the thresholds must refer to the original ones.
    for (int32_t k = s; k < n; ++k) diag[k] = A[numeric::packed_index(k, k)];
    int32_t taken = 0;
    for (int32_t k = s; k < s + m; ++k) {
        // The threshold is relative for a diagonal above tol and tol itself otherwise: with tol
        // 1e-8, a diagonal of 100 gives 1e-6 and one of 1e-9 gives 1e-8. The sign argument reaches
        // the kernel only as the sign of this threshold.
        const double e = std::fabs(diag[k]);
        double t = e > tol ? e * tol : tol;
        if (sign == 0) t = -t;
        // Read before the kernel runs, since the sweep overwrites the pivot that the log
        // determinant needs.
        const double pivot = A[numeric::packed_index(k, k)];
        numeric::sweep_kernel(A, k, n, mask, work, t);
        if (mask[k] == numeric::kPivotSwept) {
            if (log_det != nullptr) *log_det += std::log(std::fabs(pivot));
            ++taken;
            continue;
        }
        // A pivot not taken has its whole row and column cleared, also outside the swept range, so
        // that it contributes nothing to later sweeps or to the result.
        double* row = A + numeric::packed_index(k, 0);
        for (int32_t j = 0; j <= k; ++j) row[j] = 0.0;
        for (int32_t i = k + 1; i < n; ++i) A[numeric::packed_index(i, k)] = 0.0;
    }
    return taken;
}

// Puts the order-m triangle T on the diagonal of P from row and column `offset`. With offset 2,
// element (1,0) of T goes to (3,2) of P, at index 6 + 2 = 8.
void packed_put_triangle(const double* T, int32_t m, double* P, int64_t offset, int32_t add) {
    for (int64_t i = 0; i < m; ++i) {
        const double* src = T + i * (i + 1) / 2;
        double* dst = P + (offset + i) * (offset + i + 1) / 2 + offset;
        for (int64_t j = 0; j <= i; ++j) dst[j] = add ? dst[j] + src[j] : src[j];
    }
}

// Adds blocks one after another down the diagonal of P from position a, and returns the position
// after the last, from which a further call can continue.
int64_t accumulate_packed_blocks(int32_t block_count, const int32_t* sizes, const char* diagonal,
                                 const double* const* stores, double* P, int64_t a) {
    for (int32_t i = 0; i < block_count; ++i) {
        const int32_t k = sizes[i];
        if (diagonal[i]) {
            // A diagonal block stores only its k diagonal values; element (r,r) of a packed
            // triangle is at r(r + 3)/2, so r = 2 gives 5.
            for (int64_t j = 0; j < k; ++j) P[(a + j) * (a + j + 3) / 2] += stores[i][j];
        } else {
            packed_put_triangle(stores[i], k, P, a, 1);
        }
        a += k;
    }
    return a;
}

// Forms Z K Z' over n rows of Z that lie ld doubles apart, K being packed of order c. A factor of
// 0 means overwrite P, not add nothing; any other factor adds that multiple.
void fill_packed_kernel(const double* Z, const double* K, double* P, int32_t n, int32_t c,
                        int32_t ld, double factor) {
    for (int32_t i = 0; i < n; ++i) {
        const double* zi = Z + static_cast<int64_t>(i) * ld;
        double* row = P + numeric::packed_index(i, 0);
        for (int32_t j = 0; j <= i; ++j) {
            const double x =
                numeric::packed_bilinear_form(zi, Z + static_cast<int64_t>(j) * ld, K, c);
            row[j] = factor == 0.0 ? x : row[j] + factor * x;
        }
    }
}

// Replaces A = L L' by the inverse of L, with zero rows and columns where A is singular; marks[k]
// is 1 for those.
void packed_chol_factor(double* A, int32_t n, double* diag, char* marks, double tol) {
    if (n < 1) return;
    for (int32_t k = 0; k < n; ++k) diag[k] = A[numeric::packed_index(k, k)];
    bool singular = false;
    for (int32_t k = 0; k < n; ++k) {
        const double t = diag[k] != 0.0 ? tol * std::fabs(diag[k]) : tol;
        numeric::packed_chol_row(k, A, t);
        const double lkk = A[numeric::packed_index(k, k)];
        // A pivot at or below the plain tolerance would stop the triangular
        // inversion half way: such a row is singular whatever its relative
        // tolerance said.
        marks[k] = !(lkk > tol) ? 1 : 0;
        if (marks[k]) singular = true;
    }
    // A unit row and column stand in for each singular one so that the triangular inversion can
    // run through without mixing it into the others; its diagonal is set to zero afterwards.
    if (singular) {
        for (int32_t k = 0; k < n; ++k) {
            if (!marks[k]) continue;
            for (int32_t j = 0; j < k; ++j) A[numeric::packed_index(k, j)] = 0.0;
            A[numeric::packed_index(k, k)] = 1.0;
            for (int32_t i = k + 1; i < n; ++i) A[numeric::packed_index(i, k)] = 0.0;
        }
    }
    numeric::lower_invert_inplace(A, n, diag, tol);
    if (singular) {
        for (int32_t k = 0; k < n; ++k)
            if (marks[k]) A[numeric::packed_index(k, k)] = 0.0;
    }
}

void* engine_alloc(HostPool* pool, int64_t bytes, bool zeroed) {
    if (pool == nullptr || bytes < 0) return nullptr;
    // An empty request still gets a block, so null always means failure.
    if (bytes == 0) bytes = 8;
    return pool->allocate(pool, bytes, zeroed ? kPoolZeroed : kPoolOrdinary);
}

void engine_release(HostPool* pool, void* block) {
    if (pool != nullptr && block != nullptr) pool->release(pool, block, 0, 0);
}

// Rank and log determinant from a Cholesky factorization, the latter as twice the sum of logs of
// the factor's diagonal. A is overwritten by the factor when in_place is set; otherwise a pool
// copy is factored, and -1 is returned if there is no storage for it.
int32_t sweep_rank_logdet(double* A, int32_t n, double* diag, double* log_det, double tol,
                          int32_t in_place, HostPool* pool) {
    if (log_det != nullptr) *log_det = 0.0;
    if (n < 1) return 0;
    const int64_t size = static_cast<int64_t>(n) * (n + 1) / 2;
    double* L = A;
    if (!in_place) {
        L = static_cast<double*>(engine_alloc(pool, size * 8, false));
        if (L == nullptr) return -1;
        std::memcpy(L, A, static_cast<size_t>(size) * 8);
    }
    for (int32_t k = 0; k < n; ++k) diag[k] = L[numeric::packed_index(k, k)];
    int32_t rank = 0;
    double s = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        const double t = diag[k] != 0.0 ? tol * std::fabs(diag[k]) : tol;
        numeric::packed_chol_row(k, L, t);
        const double lkk = L[numeric::packed_index(k, k)];
        if (lkk > tol) ++rank;
        if (std::fabs(lkk) > tol) s += 2.0 * std::log(lkk);
    }
    if (log_det != nullptr) *log_det = s;
    if (!in_place) engine_release(pool, L);
    return rank;
}

// Replaces A by W A^- W and, when G is given, puts A^- there. For order 1 with W = 3 and A = 4,
// the inverse factor is 0.5, D is 1.5 and the result 2.25 = 3 * 3 / 4. A caller's work must hold
// n^2 + n doubles.
int32_t packed_inverse_sandwich(const double* W, double* A, int32_t n, double* work, double tol,
                                double* G, HostPool* pool) {
    if (n < 1) return 0;
    const int64_t nn = static_cast<int64_t>(n) * n;
    double* own = nullptr;
    if (work == nullptr) {
        own = static_cast<double*>(engine_alloc(pool, (nn + n) * 8, false));
        if (own == nullptr) return kPoolStatusNoStorage;
        work = own;
    }
    double* D = work;
    double* diag = work + nn;
    // The factor's marks live in the dense work until D is formed.
    packed_chol_factor(A, n, diag, reinterpret_cast<char*>(D), tol);
    // Must precede the last loop, which overwrites the inverse factor held in A.
    if (G != nullptr) {
        const int64_t size = static_cast<int64_t>(n) * (n + 1) / 2;
        std::memcpy(G, A, static_cast<size_t>(size) * 8);
        numeric::lower_t_times_lower_inplace(G, n);
    }
    // D = W M' with M = L^-1 in A.
    for (int32_t k = 0; k < n; ++k) {
        for (int32_t l = 0; l < n; ++l) {
            double x = 0.0;
            for (int32_t j = 0; j <= l; ++j) {
                const double w = W[k >= j ? numeric::packed_index(k, j) : numeric::packed_index(j, k)];
                x += w * A[numeric::packed_index(l, j)];
            }
            D[static_cast<int64_t>(k) * n + l] = x;
        }
    }
    // D D' = W M'M W, and M'M is the inverse of the original A.
    for (int32_t l = 0; l < n; ++l)
        for (int32_t m = 0; m <= l; ++m) {
            double x = 0.0;
            for (int32_t j = 0; j < n; ++j)
                x += D[static_cast<int64_t>(l) * n + j] * D[static_cast<int64_t>(m) * n + j];
            A[numeric::packed_index(l, m)] = x;
        }
    engine_release(pool, own);
    return 0;
}

void packed_crossproduct_rows(const double* X, int32_t m, int32_t n, double* P) {
    const int64_t size = static_cast<int64_t>(n) * (n + 1) / 2;
    for (int64_t i = 0; i < size; ++i) P[i] = 0.0;
    for (int32_t r = 0; r < m; ++r)
        numeric::packed_rank1_update_guarded(X + static_cast<int64_t>(r) * n, n, 1.0, P);
}

// The m x k block must lie on or below the diagonal, so c + k may not exceed a + 1. At a = 2, c =
// 0 three columns fill the row; a fourth would land on element (3,0).
void packed_put_rows(const double* B, int32_t m, int32_t k, double* P, int64_t a, int64_t c,
                     int32_t add) {
    for (int64_t i = 0; i < m; ++i) {
        double* dst = P + numeric::packed_index(a + i, 0) + c;
        const double* src = B + i * k;
        for (int64_t j = 0; j < k; ++j) dst[j] = add ? dst[j] + src[j] : src[j];
    }
}

void dense_put_rows(const double* B, int32_t m, int32_t k, double* D, int64_t h, int64_t a,
                    int64_t c, int32_t add) {
    for (int64_t i = 0; i < m; ++i) {
        double* dst = D + (a + i) * h + c;
        const double* src = B + i * k;
        for (int64_t j = 0; j < k; ++j) dst[j] = add ? dst[j] + src[j] : src[j];
    }
}

// Q = P'A for P of k x m and A of k x n. Q must not overlap either input, as both are still read
// while it is written.
void block_product_put(const double* P, const double* A, double* Q, int32_t k, int32_t m,
                       int32_t n, int32_t add) {
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            double x = 0.0;
            for (int64_t l = 0; l < k; ++l) x += P[l * m + i] * A[l * n + j];
            Q[i * n + j] = add ? Q[i * n + j] + x : x;
        }
}

void strided_copy(const double* S, int32_t m, int64_t h, int32_t c, double* out) {
    for (int64_t i = 0; i < m; ++i) out[i] = S[i * h + c];
}

// Mode 'u' spreads the compact vector over the positions marked '1', leaving the others untouched;
// any other mode gathers them. With mask 101, a = 2 and full (5, 6, 7), gathering gives (10, 14)
// and returns 2.
int32_t mask_scatter_vector(double* full, double* compact, const char* mask, int32_t n, double a,
                            char mode, int32_t add) {
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (mask[i] != '1') continue;
        if (mode == 'u')
            full[i] = add ? full[i] + a * compact[k] : a * compact[k];
        else
            compact[k] = add ? compact[k] + a * full[i] : a * full[i];
        ++k;
    }
    return k;
}

// S holds the selected rows and columns as a consecutive packed triangle, the order in which the
// loops meet them. With mask 101 its three elements go to indices 0, 3 and 5 of P. The return
// value is n, not the number selected.
int32_t packed_expand_mask(const double* S, double* P, const char* mask, int32_t n) {
    const int64_t size = static_cast<int64_t>(n) * (n + 1) / 2;
    for (int64_t i = 0; i < size; ++i) P[i] = 0.0;
    int64_t s = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (mask[i] != '1') continue;
        for (int32_t j = 0; j <= i; ++j)
            if (mask[j] == '1') P[numeric::packed_index(i, j)] = S[s++];
    }
    return n;
}

int32_t fill_int(int32_t value, int32_t* array, int32_t n) {
    for (int32_t i = 0; i < n; ++i) array[i] = value;
    return n;
}

}  // namespace ovr::peltrax
