// Building the k-d tree in memory.
#include <algorithm>
#include <cstring>

#include "common/numeric/kdtree.h"

namespace ovr::numeric {
namespace {

// Groups smaller than this are sorted instead of partitioned.
constexpr int kSortGroupSize = 10;
constexpr std::size_t kPoolBlockNodes = 256;

// Insertion sort of rows[lo..hi] by coordinate c (stable).
void sort_by_coordinate(const double** rows, int lo, int hi, int c) {
    for (int i = lo + 1; i <= hi; ++i) {
        const double* r = rows[i];
        int j = i - 1;
        while (j >= lo && rows[j][c] > r[c]) {
            rows[j + 1] = rows[j];
            --j;
        }
        rows[j + 1] = r;
    }
}

double median_of_three(double a, double b, double c) {
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return b;
}

// Puts the record of position `target` of the sorted order of rows[lo..hi]
// (by coordinate c) at `target`, smaller or equal ones before it and greater
// or equal ones after it: a three-way quickselect.
void select_rank(const double** rows, int lo, int hi, int target, int c) {
    while (hi - lo + 1 >= kSortGroupSize) {
        const double pivot = median_of_three(rows[lo][c], rows[hi][c], rows[target][c]);
        // Dutch-flag partition: [lo, lt) less, [lt, i) equal, (gt, hi] greater.
        int lt = lo, i = lo, gt = hi;
        while (i <= gt) {
            const double v = rows[i][c];
            if (v < pivot)
                std::swap(rows[lt++], rows[i++]);
            else if (v > pivot)
                std::swap(rows[i], rows[gt--]);
            else
                ++i;
        }
        if (target < lt)
            hi = lt - 1;
        else if (target > gt)
            lo = gt + 1;
        else
            return;
    }
    sort_by_coordinate(rows, lo, hi, c);
}

}  // namespace

void kdtree_index_init(KdTreeIndex* index, int count, int coords, int leaf_size, int depth_limit) {
    index->count = count;
    index->coords = coords;
    index->leaf_size = leaf_size < 1 ? 1 : leaf_size;
    index->depth_limit = depth_limit;
    const std::size_t nodes = 2 * static_cast<std::size_t>(count > 0 ? count : 1);
    index->node_first.assign(nodes, 0);
    index->node_last.assign(nodes, 0);
    index->node_coord.assign(nodes, -1);
    index->node_value.assign(nodes, 0.0);
    index->lower.assign(static_cast<std::size_t>(coords), 0.0);
    index->upper.assign(static_cast<std::size_t>(coords), 0.0);
    const std::size_t levels = static_cast<std::size_t>(depth_limit > 0 ? depth_limit : 1);
    index->stack_bound.assign(levels, 0.0);
    index->stack_node.assign(levels, 0);
    index->stack_state.assign(levels, 0);
    index->node_count = 0;
}

KdCandidatePool::KdCandidatePool(int payload_length, std::size_t limit)
    : node_bytes_((sizeof(KdCandidate) + static_cast<std::size_t>(payload_length) + 7) / 8 * 8),
      limit_(limit) {}

KdCandidate* KdCandidatePool::take() {
    if (limit_ != 0 && in_use_ >= limit_) return nullptr;
    if (free_.empty()) {
        blocks_.emplace_back(new unsigned char[node_bytes_ * kPoolBlockNodes]);
        unsigned char* base = blocks_.back().get();
        for (std::size_t i = kPoolBlockNodes; i-- > 0;)
            free_.push_back(new (base + i * node_bytes_) KdCandidate{});
    }
    KdCandidate* node = free_.back();
    free_.pop_back();
    ++in_use_;
    *node = KdCandidate{};
    return node;
}

void KdCandidatePool::give_back(KdCandidate* node) {
    free_.push_back(node);
    --in_use_;
}

int kdtree(KdTreeIndex* index, const double** rows) {
    index->node_count = 0;
    if (index->count < 1) return 0;
    const int m = index->coords;
    struct Pending {
        int node, level;
    };
    std::vector<Pending> todo{{0, 0}};
    index->node_first[0] = 0;
    index->node_last[0] = index->count - 1;
    index->node_coord[0] = -1;
    int next = 1;
    while (!todo.empty()) {
        const Pending cur = todo.back();
        todo.pop_back();
        if (cur.level >= index->depth_limit) {
            if (index->log_internal_error != nullptr) index->log_internal_error(kKdTreeDepthText);
            index->node_count = 0;
            return 0;
        }
        const int lo = index->node_first[cur.node], hi = index->node_last[cur.node];
        const int points = hi - lo + 1;
        int best = -1;
        if (points > index->leaf_size) {
            // Spread of every coordinate; the largest above 0, first among equals.
            double* sum = index->lower.data();
            double* sq = index->upper.data();
            std::fill(sum, sum + m, 0.0);
            std::fill(sq, sq + m, 0.0);
            for (int p = lo; p <= hi; ++p)
                for (int j = 0; j < m; ++j) {
                    sum[j] += rows[p][j];
                    sq[j] += rows[p][j] * rows[p][j];
                }
            double best_spread = 0.0;
            for (int j = 0; j < m; ++j) {
                const double spread = sq[j] - sum[j] * sum[j] / points;
                if (spread > best_spread) {
                    best_spread = spread;
                    best = j;
                }
            }
        }
        index->node_coord[cur.node] = best;
        if (best < 0) continue;  // a leaf: first and last positions stay
        const int half = (hi - lo) / 2;
        select_rank(rows, lo, hi, lo + half, best);
        const int left = next++, right = next++;
        index->node_value[cur.node] = rows[lo + half][best];
        index->node_first[left] = lo;
        index->node_last[left] = lo + half;
        index->node_first[right] = lo + half + 1;
        index->node_last[right] = hi;
        index->node_coord[left] = index->node_coord[right] = -1;
        index->node_first[cur.node] = left;
        index->node_last[cur.node] = right;
        // Left subtree first: push the right child below it.
        todo.push_back({right, cur.level + 1});
        todo.push_back({left, cur.level + 1});
    }
    index->node_count = next;
    return 1;
}

}  // namespace ovr::numeric
