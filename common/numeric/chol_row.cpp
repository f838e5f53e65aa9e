// Cholesky factor of a packed matrix, one row at a time.
#include "common/numeric/chol_row.h"

#include <cmath>
#include <cstdint>

#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {

double packed_chol_row(int k, double* A, double tolerance) {
    if (k < 0) return 0.0;
    double* row_k = A + static_cast<std::int64_t>(k) * (k + 1) / 2;
    double d = 0.0;
    for (int j = 0; j <= k; ++j) {
        const double* row_j = A + static_cast<std::int64_t>(j) * (j + 1) / 2;
        // At j = k both pointers name the same row, so the product is the sum of squares of its
        // first k entries. These must already be factor values, which is why columns run left to
        // right.
        d = row_k[j] - dot_product(row_j, row_k, j);
        if (j < k) {
            row_k[j] = row_j[j] == 0.0 ? 0.0 : d / row_j[j];
        } else {
            row_k[k] = d <= tolerance ? 0.0 : std::sqrt(d);
        }
    }
    return d;
}

}  // namespace ovr::numeric
