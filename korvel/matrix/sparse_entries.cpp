#include "korvel/matrix/sparse_entries.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "korvel/matrix/sparse_matrix.h"

int32_t kor_sparse_order_entry(int32_t n, int32_t* room, const int32_t* pattern, int32_t* lists[5]) {
    if (n <= 0) return 0;
    // Every word of the work area is set by the ordering before it is read.
    const std::size_t words = korvel::matrix::sparse_order_mindeg_work_bytes(n) / 8 + 1;
    const std::unique_ptr<uint64_t[]> work(new uint64_t[words]);
    korvel::matrix::sparse_advise_large_pages(work.get(), words * 8);
    return korvel::matrix::sparse_order_mindeg_grown(n, room, pattern, lists[0], lists[1], lists[2],
                                                     lists[3], work.get());
}

// The factor pattern column by column in step order: the rows of column k are
// the later neighbours of its node together with the rows of the columns
// whose parent in the elimination tree is k (each column's pattern is read
// once, by its parent), so the work is about nnz(L) plus the sorts.
int32_t kor_sparse_symbolic_entry(int32_t n, int32_t* room, const int32_t* pattern,
                                  const int32_t* order, int32_t* position, int32_t*,
                                  int32_t* factor_pattern) {
    if (n <= 0) {
        factor_pattern[0] = 1;
        *room = 1;
        return 0;
    }
    for (int32_t k = 0; k < n; ++k) position[order[k]] = k;
    // Symmetric adjacency by node.
    std::vector<int32_t> degree(size_t(n) + 1, 0);
    for (int32_t c = 0; c < n; ++c)
        for (int32_t q = pattern[c]; q < pattern[c + 1]; ++q) {
            ++degree[size_t(c) + 1];
            ++degree[size_t(pattern[q]) + 1];
        }
    for (int32_t c = 0; c < n; ++c) degree[size_t(c) + 1] += degree[size_t(c)];
    std::vector<int32_t> adjacency(static_cast<size_t>(degree[size_t(n)]));
    std::vector<int32_t> fill(degree.begin(), degree.end() - 1);
    for (int32_t c = 0; c < n; ++c)
        for (int32_t q = pattern[c]; q < pattern[c + 1]; ++q) {
            adjacency[size_t(fill[size_t(c)]++)] = pattern[q];
            adjacency[size_t(fill[size_t(pattern[q])]++)] = c;
        }
    std::vector<int32_t> marker(size_t(n), -1), child_head(size_t(n), -1), child_next(size_t(n), -1);
    int32_t* start = factor_pattern;
    const int64_t limit = *room;
    int64_t length = n + 1;
    start[0] = n + 1;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t node = order[k];
        const int64_t first = length;
        auto add = [&](int32_t r) -> bool {
            if (r <= k || marker[size_t(r)] == k) return true;
            if (length >= limit) return false;
            marker[size_t(r)] = k;
            factor_pattern[length++] = r;
            return true;
        };
        for (int32_t q = degree[size_t(node)]; q < degree[size_t(node) + 1]; ++q)
            if (!add(position[adjacency[size_t(q)]])) return 1;
        for (int32_t c = child_head[size_t(k)]; c >= 0; c = child_next[size_t(c)])
            for (int32_t q = start[c]; q < start[c + 1]; ++q)
                if (!add(factor_pattern[q])) return 1;
        std::sort(factor_pattern + first, factor_pattern + length);
        start[k + 1] = int32_t(length);
        if (length > first) {
            const int32_t parent = factor_pattern[first];
            child_next[size_t(k)] = child_head[size_t(parent)];
            child_head[size_t(parent)] = k;
        }
    }
    *room = int32_t(length);
    return 0;
}
