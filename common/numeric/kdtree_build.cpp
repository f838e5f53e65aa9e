// Building the k-d tree over records in memory or in files.
#include <algorithm>
#include <cstring>

#include "common/numeric/kdtree.h"

namespace ovr::numeric {
namespace {

// Groups smaller than this are sorted instead of partitioned.
constexpr int kSortGroupSize = 10;
constexpr std::size_t kPoolBlockNodes = 256;

double median_of_three(double a, double b, double c) {
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return b;
}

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

// The records as an array of pointers in memory.
struct MemoryRecords {
    const double** rows;
    std::vector<const double*> equal, greater;

    bool value(int p, int c, double* v) {
        *v = rows[p][c];
        return true;
    }
    bool sums(int lo, int hi, int m, double* sum, double* sq) {
        for (int p = lo; p <= hi; ++p)
            for (int j = 0; j < m; ++j) {
                sum[j] += rows[p][j];
                sq[j] += rows[p][j] * rows[p][j];
            }
        return true;
    }
    // Stable: [lo, *lt) less than the pivot, [*lt, *gt] equal, (*gt, hi] greater.
    bool partition(int lo, int hi, int c, double pivot, int* lt, int* gt) {
        equal.clear();
        greater.clear();
        int w = lo;
        for (int i = lo; i <= hi; ++i) {
            const double v = rows[i][c];
            if (v < pivot)
                rows[w++] = rows[i];
            else if (v > pivot)
                greater.push_back(rows[i]);
            else
                equal.push_back(rows[i]);
        }
        *lt = w;
        for (const double* r : equal) rows[w++] = r;
        *gt = w - 1;
        for (const double* r : greater) rows[w++] = r;
        return true;
    }
    bool sort(int lo, int hi, int c) {
        sort_by_coordinate(rows, lo, hi, c);
        return true;
    }
};

// The records in the index's file, read a block at a time; the less records
// of a group go back to its front as they are met, the equal and the greater
// ones through the two spill files, so the order is the one MemoryRecords
// leaves.
struct FileRecords {
    KdRecordFile* file;
    int len;    // doubles per record
    int block;  // records per block
    std::vector<double> in, less, equal, greater, one;

    explicit FileRecords(KdRecordFile* f, int record_doubles)
        : file(f), len(record_doubles), block(std::max(1, f->block_records())) {
        const std::size_t n = static_cast<std::size_t>(block) * static_cast<std::size_t>(len);
        in.resize(n);
        less.resize(n);
        equal.resize(n);
        greater.resize(n);
        one.resize(static_cast<std::size_t>(len) * kSortGroupSize);
    }
    double* rec(std::vector<double>& v, int i) { return v.data() + static_cast<std::size_t>(i) * len; }

    bool value(int p, int c, double* v) {
        if (!file->read(0, p, 1, one.data())) return false;
        *v = one[static_cast<std::size_t>(c)];
        return true;
    }
    bool sums(int lo, int hi, int m, double* sum, double* sq) {
        for (int p = lo; p <= hi;) {
            const int n = std::min(block, hi - p + 1);
            if (!file->read(0, p, n, in.data())) return false;
            for (int i = 0; i < n; ++i) {
                const double* r = rec(in, i);
                for (int j = 0; j < m; ++j) {
                    sum[j] += r[j];
                    sq[j] += r[j] * r[j];
                }
            }
            p += n;
        }
        return true;
    }
    // Copies n records of spill file `from` back to the points from `to`.
    bool copy_back(int from, std::int64_t n, std::int64_t to) {
        for (std::int64_t k = 0; k < n;) {
            const int m = static_cast<int>(std::min<std::int64_t>(block, n - k));
            if (!file->read(from, k, m, in.data()) || !file->write(0, to + k, m, in.data())) return false;
            k += m;
        }
        return true;
    }
    bool partition(int lo, int hi, int c, double pivot, int* lt, int* gt) {
        std::int64_t w = lo, ne = 0, ng = 0;
        for (int p = lo; p <= hi;) {
            const int n = std::min(block, hi - p + 1);
            if (!file->read(0, p, n, in.data())) return false;
            int nl = 0, nq = 0, nr = 0;
            for (int i = 0; i < n; ++i) {
                const double* r = rec(in, i);
                double* to = r[c] < pivot ? rec(less, nl++) : r[c] > pivot ? rec(greater, nr++) : rec(equal, nq++);
                std::copy(r, r + len, to);
            }
            // The less records end at or before the block just read.
            if ((nl > 0 && !file->write(0, w, nl, less.data())) || (nq > 0 && !file->write(1, ne, nq, equal.data())) ||
                (nr > 0 && !file->write(2, ng, nr, greater.data())))
                return false;
            w += nl;
            ne += nq;
            ng += nr;
            p += n;
        }
        *lt = static_cast<int>(w);
        *gt = static_cast<int>(w + ne - 1);
        return copy_back(1, ne, w) && copy_back(2, ng, w + ne);
    }
    bool sort(int lo, int hi, int c) {
        const int n = hi - lo + 1;
        if (n < 2) return true;
        std::vector<double> sorted(static_cast<std::size_t>(n) * len);
        if (n > kSortGroupSize) one.resize(sorted.size());
        if (!file->read(0, lo, n, one.data())) return false;
        std::vector<const double*> rows(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = rec(one, i);
        sort_by_coordinate(rows.data(), 0, n - 1, c);
        for (int i = 0; i < n; ++i) std::copy(rows[static_cast<std::size_t>(i)], rows[static_cast<std::size_t>(i)] + len, rec(sorted, i));
        return file->write(0, lo, n, sorted.data());
    }
};

// Puts the record of position `target` of the sorted order of [lo, hi] (by
// coordinate c) at `target`, smaller or equal ones before it and greater or
// equal ones after it: a three-way quickselect. False when the file fails.
template <class Records>
bool select_rank(Records& recs, int lo, int hi, int target, int c) {
    while (hi - lo + 1 >= kSortGroupSize) {
        double a, b, t;
        if (!recs.value(lo, c, &a) || !recs.value(hi, c, &b) || !recs.value(target, c, &t)) return false;
        int lt, gt;
        if (!recs.partition(lo, hi, c, median_of_three(a, b, t), &lt, &gt)) return false;
        if (target < lt)
            hi = lt - 1;
        else if (target > gt)
            lo = gt + 1;
        else
            return true;
    }
    return recs.sort(lo, hi, c);
}

template <class Records>
int build(KdTreeIndex* index, Records& recs) {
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
            if (!recs.sums(lo, hi, m, sum, sq)) return 0;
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
        double split = 0.0;
        if (!select_rank(recs, lo, hi, lo + half, best) || !recs.value(lo + half, best, &split)) {
            index->node_coord[cur.node] = -1;
            return 0;
        }
        if (static_cast<std::size_t>(next) + 2 > index->node_coord.size()) return 0;
        const int left = next++, right = next++;
        index->node_value[cur.node] = split;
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

}  // namespace

void kdtree_index_init(KdTreeIndex* index, int count, int coords, int leaf_size, int depth_limit) {
    index->count = count;
    index->coords = coords;
    index->leaf_size = leaf_size < 1 ? 1 : leaf_size;
    index->depth_limit = depth_limit;
    // A cell of more than `leaf_size` points splits in two halves of at
    // least (leaf_size + 1) / 2 points, so no leaf holds fewer.
    const std::size_t least = static_cast<std::size_t>(std::max(1, (index->leaf_size + 1) / 2));
    const std::size_t points = static_cast<std::size_t>(count > 0 ? count : 1);
    const std::size_t nodes = 2 * ((points + least - 1) / least) + 1;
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
    if (rows != nullptr) {
        MemoryRecords recs{rows, {}, {}};
        return build(index, recs);
    }
    if (index->file == nullptr || index->record_doubles < index->coords) return 0;
    FileRecords recs(index->file, index->record_doubles);
    return build(index, recs);
}

}  // namespace ovr::numeric
