// Blocked Cholesky factor and triangular inverse of large packed matrices:
// the work is done on a dense square by level-3 BLAS products, each diagonal
// block by the row rule of the packed factor, so that singular pivots are
// treated as the row by row factor treats them.
#include <cmath>
#include <cstring>

#include "common/numeric/blas_threads.h"
#include "common/numeric/blas_wrappers.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

namespace blas = numeric::blas;

constexpr int64_t kBlock = 96;
constexpr int32_t kNoStorage = 1016;

int64_t packed_at(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

void packed_to_dense_lower(const double* P, int64_t n, double* D) {
    for (int64_t i = 0; i < n; ++i) std::memcpy(D + i * n, P + packed_at(i, 0), sizeof(double) * size_t(i + 1));
}

void dense_lower_to_packed(const double* D, int64_t n, double* P) {
    for (int64_t i = 0; i < n; ++i) std::memcpy(P + packed_at(i, 0), D + i * n, sizeof(double) * size_t(i + 1));
}

// The row rule on the diagonal block at (j0, j0) of order b (leading
// dimension ld), whose entries already hold the updates of the columns
// before j0: row k's entry j < k is d / L_jj (0 when L_jj is 0), its pivot
// sqrt(d) when d exceeds tol[k], else 0; d_out[k] receives d of the pivot.
void factor_diagonal_block(double* B, int64_t b, int64_t ld, const double* tol, double* d_out) {
    for (int64_t k = 0; k < b; ++k) {
        double* rk = B + k * ld;
        for (int64_t j = 0; j <= k; ++j) {
            const double* rj = B + j * ld;
            double d = rk[j];
            for (int64_t l = 0; l < j; ++l) d -= rj[l] * rk[l];
            if (j < k) {
                rk[j] = rj[j] == 0.0 ? 0.0 : d / rj[j];
            } else {
                rk[k] = d <= tol[k] ? 0.0 : std::sqrt(d);
                d_out[k] = d;
            }
        }
    }
}

// In place inverse of the dense lower-triangular L (order n, leading
// dimension ld, no zero on the diagonal): the leading and trailing halves
// are inverted, then the block below is -C^-1 B A^-1.
void invert_lower(double* L, int64_t n, int64_t ld) {
    if (n <= kBlock) {
        for (int64_t j = 0; j < n; ++j) L[j * ld + j] = 1.0 / L[j * ld + j];
        for (int64_t i = 1; i < n; ++i) {
            double* ri = L + i * ld;
            for (int64_t j = 0; j < i; ++j) {
                // (L^-1)_ij = -(L^-1)_ii sum_{k=j}^{i-1} L_ik (L^-1)_kj; the
                // entries L_ik, k >= j, of row i are still the factor's,
                // (L^-1)_kj are those of the rows above.
                double s = 0.0;
                for (int64_t k = j; k < i; ++k) s += ri[k] * L[k * ld + j];
                ri[j] = -ri[i] * s;
            }
        }
        return;
    }
    const int64_t h = (n / 2 + kBlock - 1) / kBlock * kBlock;
    double* A = L;
    double* C = L + h * ld + h;
    double* B = L + h * ld;
    invert_lower(A, h, ld);
    invert_lower(C, n - h, ld);
    const int m = static_cast<int>(n - h);
    blas::dtrmm(blas::Layout::RowMajor, blas::Side::Right, blas::Uplo::Lower, blas::Trans::No,
                blas::Diag::NonUnit, m, static_cast<int>(h), 1.0, A, static_cast<int>(ld), B, static_cast<int>(ld));
    blas::dtrmm(blas::Layout::RowMajor, blas::Side::Left, blas::Uplo::Lower, blas::Trans::No,
                blas::Diag::NonUnit, m, static_cast<int>(h), -1.0, C, static_cast<int>(ld), B, static_cast<int>(ld));
}

}  // namespace

int32_t packed_chol_blocked(double* A, int64_t n, const double* tol, double* d_out, HostPool* pool) {
    if (n < 1) return 0;
    auto* D = static_cast<double*>(engine_alloc(pool, 8 * n * n, true));
    if (D == nullptr) return kNoStorage;
    const numeric::BlasSingleThread one_thread(blas_work_is_small(double(n) * n * n / 3.0));
    packed_to_dense_lower(A, n, D);
    const int ld = static_cast<int>(n);
    for (int64_t j0 = 0; j0 < n; j0 += kBlock) {
        const int64_t b = n - j0 < kBlock ? n - j0 : kBlock;
        const int rows = static_cast<int>(n - j0);
        // The columns before j0 update the block column j0 .. j0+b-1.
        if (j0 > 0)
            blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::Yes, rows, static_cast<int>(b),
                        static_cast<int>(j0), -1.0, D + j0 * n, ld, D + j0 * n, ld, 1.0, D + j0 * n + j0, ld);
        double* Bd = D + j0 * n + j0;
        factor_diagonal_block(Bd, b, n, tol + j0, d_out + j0);
        const int64_t below = n - j0 - b;
        if (below <= 0) continue;
        // Rows below: X L_bb' = B. A zero pivot leaves its column of the
        // block zero below it, so a unit stand-in for it changes no other
        // column, and its own column is zero, as the row rule gives.
        bool zero_pivot = false;
        bool stand_in[kBlock] = {};
        for (int64_t k = 0; k < b; ++k)
            if (Bd[k * n + k] == 0.0) {
                Bd[k * n + k] = 1.0;
                stand_in[k] = zero_pivot = true;
            }
        double* X = D + (j0 + b) * n + j0;
        blas::dtrsm(blas::Layout::RowMajor, blas::Side::Right, blas::Uplo::Lower, blas::Trans::Yes,
                    blas::Diag::NonUnit, static_cast<int>(below), static_cast<int>(b), 1.0, Bd, ld, X, ld);
        if (zero_pivot)
            for (int64_t k = 0; k < b; ++k) {
                if (!stand_in[k]) continue;
                Bd[k * n + k] = 0.0;
                for (int64_t i = 0; i < below; ++i) X[i * n + k] = 0.0;
            }
    }
    dense_lower_to_packed(D, n, A);
    engine_release(pool, D);
    return 0;
}

int32_t packed_lower_invert_blocked(double* L, int64_t n, HostPool* pool) {
    if (n < 1) return 0;
    auto* D = static_cast<double*>(engine_alloc(pool, 8 * n * n, true));
    if (D == nullptr) return kNoStorage;
    const numeric::BlasSingleThread one_thread(blas_work_is_small(double(n) * n * n / 3.0));
    packed_to_dense_lower(L, n, D);
    invert_lower(D, n, n);
    dense_lower_to_packed(D, n, L);
    engine_release(pool, D);
    return 0;
}

}  // namespace ovr::peltrax
