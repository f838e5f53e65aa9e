// The inverse of a small dense matrix by Gauss-Jordan elimination with
// partial pivoting: the reference side of the tests' dense computations.
#pragma once

#include <cmath>
#include <utility>
#include <vector>

namespace inftest {

using Mat = std::vector<std::vector<double>>;

inline Mat inverse(Mat a) {
    const size_t n = a.size();
    Mat inv(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) inv[i][i] = 1;
    for (size_t c = 0; c < n; ++c) {
        size_t piv = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
        std::swap(a[c], a[piv]);
        std::swap(inv[c], inv[piv]);
        const double d = a[c][c];
        for (size_t j = 0; j < n; ++j) a[c][j] /= d, inv[c][j] /= d;
        for (size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            for (size_t j = 0; j < n; ++j) a[r][j] -= f * a[c][j], inv[r][j] -= f * inv[c][j];
        }
    }
    return inv;
}

}  // namespace inftest
