// The generalized inverse of a crossproduct matrix by sweeping its pivots in
// order (a pivot below 1e-9 of its original diagonal is skipped and its row and
// column left 0): the reference the tests fit small models with.
#pragma once

#include <cstddef>
#include <vector>

namespace ovr::lsmeans::testing {

inline std::vector<double> sweep_ginverse(std::vector<double> A, int p, int* rank) {
    const std::vector<double> original = A;
    std::vector<int> swept(std::size_t(p), 0);
    *rank = 0;
    auto at = [p](int i, int j) { return std::size_t(i) * std::size_t(p) + std::size_t(j); };
    for (int k = 0; k < p; ++k) {
        const double d = A[at(k, k)];
        if (d <= 1e-9 * original[at(k, k)]) continue;
        swept[std::size_t(k)] = 1;
        ++*rank;
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < p; ++j)
                if (i != k && j != k) A[at(i, j)] -= A[at(i, k)] * A[at(k, j)] / d;
        for (int i = 0; i < p; ++i)
            if (i != k) {
                A[at(i, k)] /= d;
                A[at(k, i)] /= d;
            }
        A[at(k, k)] = -1.0 / d;
    }
    std::vector<double> G(std::size_t(p) * std::size_t(p), 0.0);
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j)
            if (swept[std::size_t(i)] && swept[std::size_t(j)]) G[at(i, j)] = -A[at(i, j)];
    return G;
}

}  // namespace ovr::lsmeans::testing
