#include "korvel/estimation/kor_linear.h"

#include <algorithm>
#include <vector>

#include "common/numeric/blas_wrappers.h"

namespace blas = ovr::numeric::blas;

namespace kor_linear {

void forward_solve_columns(const double* L, int32_t n, double* B, int32_t m) {
    for (int32_t i = 0; i < n; ++i) {
        const double* row = L + pk(i, 0);
        double* bi = B + static_cast<int64_t>(i) * m;
        for (int32_t j = 0; j < i; ++j) {
            const double l = row[j];
            if (l == 0.0) continue;
            const double* bj = B + static_cast<int64_t>(j) * m;
            for (int32_t c = 0; c < m; ++c) bi[c] -= l * bj[c];
        }
        const double d = row[i];
        for (int32_t c = 0; c < m; ++c) bi[c] /= d;
    }
}

void backward_solve_columns(const double* L, int32_t n, double* B, int32_t m) {
    for (int32_t i = n - 1; i >= 0; --i) {
        double* bi = B + static_cast<int64_t>(i) * m;
        for (int32_t j = i + 1; j < n; ++j) {
            const double l = L[pk(j, i)];
            if (l == 0.0) continue;
            const double* bj = B + static_cast<int64_t>(j) * m;
            for (int32_t c = 0; c < m; ++c) bi[c] -= l * bj[c];
        }
        const double d = L[pk(i, i)];
        for (int32_t c = 0; c < m; ++c) bi[c] /= d;
    }
}

void inverse_from_factor(const double* L, int32_t n, double* inverse) {
    for (int64_t i = 0; i < static_cast<int64_t>(n) * n; ++i) inverse[i] = 0.0;
    for (int32_t i = 0; i < n; ++i) inverse[static_cast<int64_t>(i) * n + i] = 1.0;
    forward_solve_columns(L, n, inverse, n);
    backward_solve_columns(L, n, inverse, n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < i; ++j) {
            const double a = 0.5 * (inverse[static_cast<int64_t>(i) * n + j] +
                                    inverse[static_cast<int64_t>(j) * n + i]);
            inverse[static_cast<int64_t>(i) * n + j] = a;
            inverse[static_cast<int64_t>(j) * n + i] = a;
        }
}

void add_zgz(const double* Z, const double* G, int32_t n, int32_t q, double* V) {
    if (n == 0 || q == 0) return;
    thread_local std::vector<double> g, zg, zgz;
    g.resize(static_cast<size_t>(q) * q);
    zg.resize(static_cast<size_t>(n) * q);
    zgz.resize(static_cast<size_t>(n) * n);
    unpack(G, q, g.data());
    blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::No, n, q, q, 1.0, Z, q, g.data(), q,
                0.0, zg.data(), q);
    blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::Yes, n, n, q, 1.0, zg.data(), q, Z, q,
                0.0, zgz.data(), n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) V[pk(i, j)] += zgz[static_cast<size_t>(int64_t(i) * n + j)];
}

void unpack(const double* P, int32_t n, double* D) {
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            D[static_cast<int64_t>(i) * n + j] = P[pk(i, j)];
            D[static_cast<int64_t>(j) * n + i] = P[pk(i, j)];
        }
}

double trace_product(const double* A, const double* B, int32_t n) {
    double sum = 0.0;
    for (int64_t i = 0; i < static_cast<int64_t>(n) * n; ++i) sum += A[i] * B[i];
    return sum;
}

}  // namespace kor_linear
