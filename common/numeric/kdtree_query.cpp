// Nearest-neighbour query on the k-d tree.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "common/numeric/kdtree.h"

namespace ovr::numeric {
namespace {

// Points tied with the farthest kept candidate to this relative distance are
// kept as well.
constexpr double kTieFraction = 1.110223024625157e-13;
// Initial cell bounds; their squares stay finite.
constexpr double kCellBound = 6.703903964971298e153;

// Each value also tells which face of the cell the level's stack_bound holds: upper[c] for
// kLeftFirst and kLeftSecond, lower[c] for the other two. Restoring the wrong one would corrupt
// the box for the rest of the search.
enum QueryState : std::int32_t {
    kLeftFirst = 1,    // went left; right child not yet considered
    kRightFirst = 2,   // went right; left child not yet considered
    kRightSecond = 3,  // now in the right child after the left
    kLeftSecond = 4,   // now in the left child after the right
};

// The cast holds only while node is the first member of KdCandidate, so that both share one
// address.
inline KdCandidate* as_candidate(HeapNode* h) { return reinterpret_cast<KdCandidate*>(h); }

// A negative column gives each point weight 1, which turns the target weight into a plain count of
// neighbours.
double point_weight(const double* record, std::int32_t column) {
    return column < 0 ? 1.0 : record[column];
}

}  // namespace

// Scans one leaf and returns the kept weight, continuing from the caller's a, or -1 on failure. b
// is the squared search radius; query->bound carries the current squared reach from leaf to leaf,
// and slack_out is its allowance for ties.
double kdtree_search_leaf(KdTreeIndex* index, const double** rows, KdTreeQuery* query, int leaf,
                          double a, double b, double* slack_out) {
    const int m = index->coords;
    const double* q = query->point;
    double d = query->bound;
    double slack = kTieFraction * d;
    if (rows == nullptr && index->file == nullptr) return -1.0;
    // At a leaf these arrays hold the first and last record position, both inclusive; at an inner
    // node they hold the left and right child.
    const int first = index->node_first[leaf], last = index->node_last[leaf];
    // Without rows the leaf's records come from the file a block at a time.
    const int len = index->record_doubles;
    const int block = rows != nullptr ? 0 : std::max(1, index->file->block_records());
    if (rows == nullptr) index->block.resize(static_cast<std::size_t>(block) * static_cast<std::size_t>(len));
    int block_start = first, block_end = first - 1;
    for (int p = first; p <= last; ++p) {
        const double* rec;
        if (rows != nullptr) {
            rec = rows[p];
        } else {
            if (p > block_end) {
                const int n = std::min(block, last - p + 1);
                if (!index->file->read(0, p, n, index->block.data())) {
                    query->bound = d;
                    *slack_out = slack;
                    return -1.0;
                }
                block_start = p;
                block_end = p + n - 1;
            }
            rec = index->block.data() + static_cast<std::size_t>(p - block_start) * static_cast<std::size_t>(len);
        }
        // Adding the slack to DBL_MAX would overflow to infinity, so the unbounded case goes
        // without it.
        const double limit = d < DBL_MAX ? d + slack : d;
        double s = 0.0;
        int j = 0;
        // The sum of squares can only grow, so a point is given up once it passes the limit. With
        // 6 coordinates the test follows one group of four, then single steps.
        for (; j + 4 <= m && s <= limit; j += 4) {
            const double t0 = rec[j] - q[j], t1 = rec[j + 1] - q[j + 1];
            const double t2 = rec[j + 2] - q[j + 2], t3 = rec[j + 3] - q[j + 3];
            s += t0 * t0 + t1 * t1 + t2 * t2 + t3 * t3;
        }
        for (; j < m && s <= limit; ++j) s += (rec[j] - q[j]) * (rec[j] - q[j]);
        if (s > limit) continue;
        KdCandidate* c = query->pool->take();
        if (c == nullptr) {
            query->bound = d;
            *slack_out = slack;
            return -1.0;
        }
        c->node.key = s;
        c->node.key2 = 0;
        c->position = p;
        c->weight = point_weight(rec, query->weight_column);
        // Copied now because rec may point into the block buffer, which the next read overwrites.
        if (query->payload_length > 0)
            std::memcpy(c->payload(),
                        reinterpret_cast<const unsigned char*>(rec) + query->payload_offset,
                        static_cast<std::size_t>(query->payload_length));
        a += c->weight;
        maxheap_insert(&query->heap, &c->node);

        // With d already down to b nothing is trimmed, and points within the radius all stay. A
        // target weight of 0 starts in that state.
        if (d > b) {
            // Drop the farthest candidates while the rest still reach k, then
            // take back those tied with the new farthest one.
            const double k = query->target_weight;
            HeapNode* removed = nullptr;  // farthest first, linked through left
            HeapNode* top = query->heap;
            // The top goes only if the rest still weigh k and it lies outside the radius. With
            // unit weights, k = 3, b = 0 and keys 1, 2, 4, 9, the 9 is popped (4 - 1 >= 3), then 4
            // stays because 3 - 1 < 3.
            while (top != nullptr && a - as_candidate(top)->weight >= k && top->key > b) {
                HeapNode* t;
                maxheap_pop(&query->heap, &t);
                a -= as_candidate(t)->weight;
                t->left = removed;
                removed = t;
                top = query->heap;
            }
            const double far = top != nullptr ? top->key : 0.0;
            // `removed` now lists the removed nodes nearest first.
            double previous = far;
            while (removed != nullptr) {
                HeapNode* t = removed;
                // The link is read first, since a node put back into the heap uses left for its
                // subtree.
                removed = t->left;
                // Each node is compared with the one taken back before it, so a chain of
                // near-equal distances is kept whole even if its ends differ by more than the
                // tolerance.
                if (t->key - previous <= kTieFraction * far) {
                    previous = t->key;
                    a += as_candidate(t)->weight;
                    maxheap_insert(&query->heap, t);
                    continue;
                }
                query->pool->give_back(as_candidate(t));
                while (removed != nullptr) {
                    HeapNode* rest = removed;
                    removed = rest->left;
                    query->pool->give_back(as_candidate(rest));
                }
            }
            // Until the kept weight reaches k the bound must stay as it is, or points still needed
            // would be turned away.
            if (a >= k) {
                d = far > b ? far : b;
                slack = kTieFraction * d;
            }
        }
    }
    query->bound = d;
    *slack_out = slack;
    return a;
}

// Walks the tree depth first with an explicit stack, narrowing one box as it goes, and returns the
// total kept weight or -1. The candidates stay in query->heap, which must come in empty because
// the weight sum starts at 0.
double kdtree_nearest(KdTreeIndex* index, const double** rows, KdTreeQuery* query) {
    if (index == nullptr || (rows == nullptr && index->file == nullptr) || query == nullptr || query->point == nullptr ||
        query->pool == nullptr || index->node_count < 1)
        return -1.0;
    const int m = index->coords;
    const double* q = query->point;
    const double r = query->radius;
    const double b = r * r;
    query->bound = query->target_weight != 0.0 ? DBL_MAX : b;
    double slack = 0.0, a = 0.0;

    if (index->node_coord[0] < 0) {
        a = kdtree_search_leaf(index, rows, query, 0, a, b, &slack);
        query->radius = r;
        return a;
    }
    // Box, stack and record block are buffers of the index, so one index can serve only one query
    // at a time.
    double* lower = index->lower.data();
    double* upper = index->upper.data();
    for (int j = 0; j < m; ++j) {
        lower[j] = -kCellBound;
        upper[j] = kCellBound;
    }
    int level = 0, node = 0;
    for (;;) {
        // Descend to a leaf on q's side of every split.
        while (index->node_coord[node] >= 0) {
            const int c = index->node_coord[node];
            const double v = index->node_value[node];
            if (level >= static_cast<int>(index->stack_node.size())) {
                query->radius = r;
                return -1.0;
            }
            index->stack_node[level] = node;
            // A point on the split goes left; the backtracking below repeats this same test to
            // find the other child.
            if (v >= q[c]) {
                index->stack_state[level] = kLeftFirst;
                index->stack_bound[level] = upper[c];
                upper[c] = v;
                node = index->node_first[node];
            } else {
                index->stack_state[level] = kRightFirst;
                index->stack_bound[level] = lower[c];
                lower[c] = v;
                node = index->node_last[node];
            }
            ++level;
        }
        a = kdtree_search_leaf(index, rows, query, node, a, b, &slack);
        if (a < 0.0) {
            query->radius = r;
            return a;
        }
        // Backtrack to the next sibling cell that the ball may reach.
        bool descend = false;
        while (!descend) {
            const double d = query->bound;
            const double g = d < DBL_MAX ? d + slack : d;
            if (level == 0) break;
            bool inside = true;
            // If the point is farther than the ball's radius from each face of the cell, no other
            // cell can matter and the search ends.
            for (int j = 0; j < m && inside; ++j) {
                const double dl = q[j] - lower[j], du = q[j] - upper[j];
                inside = dl * dl > g && du * du > g;
            }
            if (inside) break;
            --level;
            const int top = index->stack_node[level];
            const int c = index->node_coord[top];
            const double v = index->node_value[top];
            const std::int32_t state = index->stack_state[level];
            if (state == kRightSecond) {
                lower[c] = index->stack_bound[level];
                continue;
            }
            if (state == kLeftSecond) {
                upper[c] = index->stack_bound[level];
                continue;
            }
            // Only the first child is done: undo its cut before cutting the box down to the
            // sibling.
            if (state == kLeftFirst)
                upper[c] = index->stack_bound[level];
            else
                lower[c] = index->stack_bound[level];
            int other;
            std::int32_t next_state;
            if (v >= q[c]) {
                index->stack_bound[level] = lower[c];
                lower[c] = v;
                other = index->node_last[top];
                next_state = kRightSecond;
            } else {
                index->stack_bound[level] = upper[c];
                upper[c] = v;
                other = index->node_first[top];
                next_state = kLeftSecond;
            }
            // Squared distance from the point to the sibling's box; only coordinates outside it
            // count. For q = (1, 5) and the box [3, 8] x [0, 9] it is 4.
            double dist = 0.0;
            for (int j = 0; j < m; ++j) {
                if (q[j] < lower[j])
                    dist += (lower[j] - q[j]) * (lower[j] - q[j]);
                else if (q[j] > upper[j])
                    dist += (q[j] - upper[j]) * (q[j] - upper[j]);
            }
            // A sibling exactly at the limit is still visited, because tied points are kept. A
            // skipped one has its cut undone, and its level is already popped.
            if (dist > g) {
                if (next_state == kRightSecond)
                    lower[c] = index->stack_bound[level];
                else
                    upper[c] = index->stack_bound[level];
                continue;
            }
            index->stack_state[level] = next_state;
            ++level;
            node = other;
            descend = true;
        }
        if (!descend) break;
    }
    query->radius = r;
    return a;
}

}  // namespace ovr::numeric
