// Gram-Schmidt QR with column scaling.
#include "common/numeric/qr_gram_schmidt.h"

#include <cstdint>

#include "common/numeric/blas_wrappers.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

// A column whose first-pass norm is at or below sqrt(smallest normal) is zero.
constexpr double kZeroColumnNorm = 1.491668147e-154;
// A column whose norm after orthogonalisation is at or below this is dependent.
constexpr double kDependentNorm = 1.110223024625157e-13;

inline std::int64_t row0(std::int64_t i) { return i * (i + 1) / 2; }

}  // namespace

// Q is cleared before X is read, so the two must not overlap. With no rows, all n columns count as
// dependent.
int gram_schmidt_qr(int m, int n, const double* X, double* Q, double* R) {
    if (n < 1) return 0;
    for (std::int64_t i = 0; i < row0(n); ++i) R[i] = 0.0;
    const std::int64_t size = static_cast<std::int64_t>(m > 0 ? m : 0) * n;
    for (std::int64_t i = 0; i < size; ++i) Q[i] = 0.0;
    if (m < 1) return n;

    for (int i = 0; i < n; ++i) {
        const double s = scaled_norm(m, n, X + i);
        if (s > kZeroColumnNorm) {
            R[row0(i) + i] = s;
            for (int r = 0; r < m; ++r)
                Q[static_cast<std::int64_t>(r) * n + i] =
                    X[static_cast<std::int64_t>(r) * n + i] / s;
        }
    }
    int dependent = 0;
    for (int j = 0; j < n; ++j) {
        // The columns were scaled to unit length, so b is the share of column j left after
        // removing the earlier ones, and the dependence test does not depend on the units of X.
        const double b = scaled_norm(m, n, Q + j);
        if (b > kDependentNorm) {
            R[row0(j) + j] *= b;
            for (int r = 0; r < m; ++r) Q[static_cast<std::int64_t>(r) * n + j] /= b;
            for (int k = j + 1; k < n; ++k) {
                const double c = dot_product_two_strides(Q + j, Q + k, m, n, n);
                // The diagonal of column k still holds its original length here, which turns c
                // back into the units of X. For columns (3, 4) and (6, 8), c is 1 and the stored
                // entry is 1 * 10 = 10; the second column then has nothing left and is dependent.
                R[row0(k) + j] = c * R[row0(k) + k];
                blas::daxpy(m, -c, Q + j, n, Q + k, n);
            }
        } else {
            for (int k = j; k < n; ++k) R[row0(k) + j] = 0.0;
            for (int r = 0; r < m; ++r) Q[static_cast<std::int64_t>(r) * n + j] = 0.0;
            ++dependent;
        }
    }
    return dependent;
}

}  // namespace ovr::numeric
