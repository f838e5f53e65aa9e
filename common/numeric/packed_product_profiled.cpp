#include "common/numeric/packed_product_profiled.h"

#include <algorithm>
#include <cstddef>

namespace ovr::numeric {
namespace {

inline double packed_at(const double* P, int32_t i, int32_t j) {
    const int64_t r = i >= j ? i : j;
    const int64_t c = i >= j ? j : i;
    return P[r * (r + 1) / 2 + c];
}

}  // namespace

void packed_product_profiled(const double* A, const double* B, int32_t n, double* out,
                             const int32_t* profile) {
    // Column m of row i of A is non-zero only when m >= profile[i] (m <= i) or
    // i >= profile[m] (m > i); the same for B with m and j.
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            const int32_t pi = profile ? profile[i] : 0;
            const int32_t pj = profile ? profile[j] : 0;
            double sum = 0;
            for (int32_t m = std::max(pi, pj); m < n; ++m) {
                if (profile && ((m > i && i < profile[m]) || (m > j && j < profile[m]))) continue;
                sum += packed_at(A, i, m) * packed_at(B, m, j);
            }
            out[static_cast<std::ptrdiff_t>(i) * n + j] = sum;
        }
    }
}

}  // namespace ovr::numeric
