// Shared helpers of the numeric tests: matrices, comparisons and the LAPACK
// routines used as reference.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgeqp3_(const int* m, const int* n, double* a, const int* lda, int* jpvt, double* tau,
             double* work, const int* lwork, int* info);
}

namespace ovr::numeric::testing {

using Dense = std::vector<double>;  // n x n by rows

inline std::int64_t pidx(std::int64_t r, std::int64_t c) {
    return r >= c ? r * (r + 1) / 2 + c : c * (c + 1) / 2 + r;
}

inline std::vector<double> to_packed(const Dense& a, int n) {
    std::vector<double> p(static_cast<std::size_t>(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) p[pidx(i, j)] = a[static_cast<std::size_t>(i) * n + j];
    return p;
}

inline Dense to_dense(const std::vector<double>& p, int n) {
    Dense a(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(i) * n + j] = p[pidx(i, j)];
    return a;
}

// Random dense r x c matrix with standard normal entries.
inline Dense random_dense(int r, int c, std::mt19937_64& rng) {
    std::normal_distribution<double> z;
    Dense x(static_cast<std::size_t>(r) * c);
    for (double& v : x) v = z(rng);
    return x;
}

// X'X + shift·I of an r x c matrix X (c x c, by rows).
inline Dense gram(const Dense& x, int r, int c, double shift = 0.0) {
    Dense a(static_cast<std::size_t>(c) * c, 0.0);
    for (int i = 0; i < c; ++i)
        for (int j = 0; j < c; ++j) {
            double s = i == j ? shift : 0.0;
            for (int k = 0; k < r; ++k)
                s +=
                    x[static_cast<std::size_t>(k) * c + i] * x[static_cast<std::size_t>(k) * c + j];
            a[static_cast<std::size_t>(i) * c + j] = s;
        }
    return a;
}

// Random symmetric positive definite n x n matrix.
inline Dense random_spd(int n, std::mt19937_64& rng) {
    return gram(random_dense(n + 3, n, rng), n + 3, n, 0.1);
}

// Dense inverse of an SPD matrix through LAPACK dpotrf + dpotri.
inline Dense lapack_spd_inverse(Dense a, int n) {
    int info = 0;
    dpotrf_("L", &n, a.data(), &n, &info);
    EXPECT_EQ(info, 0);
    dpotri_("L", &n, a.data(), &n, &info);
    EXPECT_EQ(info, 0);
    // Column-major lower = row-major upper: mirror.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            a[static_cast<std::size_t>(i) * n + j] = a[static_cast<std::size_t>(j) * n + i];
    return a;
}

inline double max_abs(const Dense& a) {
    double m = 0.0;
    for (double v : a) m = std::fmax(m, std::fabs(v));
    return m;
}

// |a - b| <= tol·max(1, max|b|) element by element.
inline void expect_close(const std::vector<double>& a, const std::vector<double>& b, double tol) {
    ASSERT_EQ(a.size(), b.size());
    const double scale = std::fmax(1.0, max_abs(b));
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tol * scale) << "at " << i;
}

inline bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace ovr::numeric::testing
