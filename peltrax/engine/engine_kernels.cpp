#include "peltrax/engine/engine_kernels.h"

#include <cmath>

#include "common/numeric/chol_row.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"

namespace ovr::peltrax {

int32_t sweep_packed(double* A, int32_t s, int32_t m, int32_t n, char* mask, double* diag,
                     double* work, double tol, double* log_det, int32_t sign) {
    if (log_det != nullptr) *log_det = 0.0;
    if (m < 1) return 0;
    for (int32_t k = s; k < s + m; ++k) mask[k] = numeric::kPivotUnswept;
    for (int32_t k = s; k < n; ++k) diag[k] = A[numeric::packed_index(k, k)];
    int32_t taken = 0;
    for (int32_t k = s; k < s + m; ++k) {
        const double e = std::fabs(diag[k]);
        double t = e > tol ? e * tol : tol;
        if (sign == 0) t = -t;
        const double pivot = A[numeric::packed_index(k, k)];
        numeric::sweep_kernel(A, k, n, mask, work, t);
        if (mask[k] == numeric::kPivotSwept) {
            if (log_det != nullptr) *log_det += std::log(std::fabs(pivot));
            ++taken;
            continue;
        }
        double* row = A + numeric::packed_index(k, 0);
        for (int32_t j = 0; j <= k; ++j) row[j] = 0.0;
        for (int32_t i = k + 1; i < n; ++i) A[numeric::packed_index(i, k)] = 0.0;
    }
    return taken;
}

void packed_put_triangle(const double* T, int32_t m, double* P, int64_t offset, int32_t add) {
    for (int64_t i = 0; i < m; ++i) {
        const double* src = T + i * (i + 1) / 2;
        double* dst = P + (offset + i) * (offset + i + 1) / 2 + offset;
        for (int64_t j = 0; j <= i; ++j) dst[j] = add ? dst[j] + src[j] : src[j];
    }
}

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

void packed_chol_factor(double* A, int32_t n, double* diag, char* marks, double tol) {
    if (n < 1) return;
    for (int32_t k = 0; k < n; ++k) diag[k] = A[numeric::packed_index(k, k)];
    bool failed = false;
    for (int32_t k = 0; k < n; ++k) {
        const double t = diag[k] != 0.0 ? tol * std::fabs(diag[k]) : tol;
        numeric::packed_chol_row(k, A, t);
        if (t > A[numeric::packed_index(k, k)]) failed = true;
    }
    if (failed) {
        for (int32_t k = 0; k < n; ++k) {
            marks[k] = A[numeric::packed_index(k, k)] < tol ? 1 : 0;
            if (!marks[k]) continue;
            for (int32_t j = 0; j < k; ++j) A[numeric::packed_index(k, j)] = 0.0;
            A[numeric::packed_index(k, k)] = 1.0;
            for (int32_t i = k + 1; i < n; ++i) A[numeric::packed_index(i, k)] = 0.0;
        }
    }
    numeric::lower_invert_inplace(A, n, diag, tol);
    if (failed) {
        for (int32_t k = 0; k < n; ++k)
            if (marks[k]) A[numeric::packed_index(k, k)] = 0.0;
    }
}

}  // namespace ovr::peltrax
