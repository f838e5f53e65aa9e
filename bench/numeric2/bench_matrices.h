// Inputs and LAPACK prototypes shared by the numeric benchmarks.
#pragma once

#include <random>
#include <vector>

extern "C" {
// Fortran calling convention: each argument goes by address, and matrices are stored by columns.
// dpotri expects the factor that dpotrf left in a.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
            double* work, const int* lwork, int* info);
void openblas_set_num_threads(int threads);
}

namespace bench {

// Dense symmetric positive definite n x n matrix X'X + I, X (n+5) x n.
inline std::vector<double> spd_matrix(int n, unsigned seed) {
    // A fixed seed gives the same matrix in each run of the program, so benchmarks that pass the
    // same n and seed share their input.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> z;
    const int rows = n + 5;
    std::vector<double> x(static_cast<std::size_t>(rows) * n), a(static_cast<std::size_t>(n) * n);
    for (double& v : x) v = z(rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            // Starting the diagonal at 1 adds the identity, which keeps each eigenvalue at 1 or
            // more.
            double s = i == j ? 1.0 : 0.0;
            for (int r = 0; r < rows; ++r)
                s +=
                    x[static_cast<std::size_t>(r) * n + i] * x[static_cast<std::size_t>(r) * n + j];
            // Both triangles are written, so row and column storage read the same.
            a[static_cast<std::size_t>(i) * n + j] = a[static_cast<std::size_t>(j) * n + i] = s;
        }
    return a;
}

// Keeps the lower triangle by rows: for n = 3 there are 6 values and element (2, 1) lands at 2 * 3
// / 2 + 1 = 4.
inline std::vector<double> packed(const std::vector<double>& a, int n) {
    std::vector<double> p(static_cast<std::size_t>(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            p[static_cast<std::size_t>(i) * (i + 1) / 2 + j] =
                a[static_cast<std::size_t>(i) * n + j];
    return p;
}

}  // namespace bench
