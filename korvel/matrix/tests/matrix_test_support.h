// Test matrices and the LAPACK routines the matrix library is checked against.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info);
void dlauum_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
}

namespace kortest {

// A symmetric positive (semi)definite n x n matrix, column-major and full:
// G G' + shift I with G n x rank (shift 0 and rank < n make it semidefinite).
inline std::vector<double> spd_matrix(int n, unsigned seed, int rank = -1, double shift = -1) {
    if (rank < 0) rank = n;
    if (shift < 0) shift = rank == n ? double(n) * 0.05 : 0.0;
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> z;
    std::vector<double> g(size_t(n) * size_t(rank));
    for (double& v : g) v = z(gen);
    // A dominant diagonal keeps the leading rank x rank block well conditioned,
    // so that different summation orders agree to near machine precision.
    if (rank < n)
        for (int k = 0; k < rank; ++k) g[size_t(k) + size_t(k) * n] += 2.0 * std::sqrt(double(n));
    std::vector<double> a(size_t(n) * size_t(n), 0.0);
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) {
            double s = 0;
            for (int k = 0; k < rank; ++k) s += g[size_t(i) + size_t(k) * n] * g[size_t(j) + size_t(k) * n];
            if (i == j) s += shift;
            a[size_t(i) + size_t(j) * n] = a[size_t(j) + size_t(i) * n] = s;
        }
    return a;
}

// The lower triangle of a full symmetric matrix in packed rows.
inline std::vector<double> to_packed(const std::vector<double>& a, int n) {
    std::vector<double> p(size_t(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) p[size_t(i) * (i + 1) / 2 + j] = a[size_t(i) + size_t(j) * n];
    return p;
}

// Largest |x - y| / (1 + |y|) over two arrays.
inline double max_rel_diff(const std::vector<double>& x, const std::vector<double>& y) {
    double m = 0;
    for (size_t k = 0; k < x.size(); ++k) {
        const double d = std::fabs(x[k] - y[k]) / (1.0 + std::fabs(y[k]));
        if (!(d <= m)) m = d;
    }
    return m;
}

}  // namespace kortest
