/*
 * Sums x_i times row i of A·x over the non-zero x_i, reading the full symmetric matrix out of its
 * lower triangle.
 */
#include "common/numeric/sparse_quadform.h"

#include <cstdint>

namespace ovr::numeric {

double sparse_packed_quadform(const double* x, const double* A, int n, double s) {
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double xi = x[i];
        if (xi == 0.0) continue;
        const double* row = A + i * (i + 1) / 2;
        double acc = 0.0;
        for (int64_t j = 0; j <= i; ++j) acc += row[j] * x[j];
        // Right of the diagonal A(i,j) is found as A(j,i).
        for (int64_t j = i + 1; j < n; ++j)
            if (x[j] != 0.0) acc += A[j * (j + 1) / 2 + i] * x[j];
        total += xi * acc;
    }
    return s * total;
}

}  // namespace ovr::numeric
