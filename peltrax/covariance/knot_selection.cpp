// Knot selection of the radial smoothers.
#include "peltrax/covariance/knot_selection.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/numeric/kdtree.h"

namespace ovr::peltrax {
namespace {

// Deep enough for any tree the median splits make over 2^31 points.
constexpr int kKnotTreeDepth = 80;

// State of one walk over the tree. `lower` and `upper` always bound the cell of the node being
// visited, while `candidates`, `kept` and `found` are buffers reused from cell to cell. The
// pointers are borrowed from kdtree_knots and must outlive the walk.
struct Walk {
    const numeric::KdTreeIndex* index;
    const double** rows;
    const KnotPoints* points;
    const KdKnotOptions* opt;
    numeric::KdCandidatePool* pool;
    std::vector<double> lower, upper, candidates;
    std::vector<int64_t> kept;
    std::vector<double> found;
    DistinctKnots* knots;
};

// The nearest data point's row to `at`; -1 when the query finds none.
int64_t nearest_row(Walk& w, const double* at) {
    const int32_t d = w.opt->d;
    numeric::KdTreeQuery q;
    q.point = at;
    q.pool = w.pool;
    q.weight_column = -1;
    q.target_weight = 1.0;
    q.radius = 0.0;
    // The payload is the double after the d coordinates, the point's observation number.
    q.payload_offset = 8 * d;
    q.payload_length = 8;
    const double total = numeric::kdtree_nearest(const_cast<numeric::KdTreeIndex*>(w.index), w.rows, &q);
    int64_t row = -1;
    if (total > 0 && q.heap != nullptr) {
        numeric::HeapNode* top = nullptr;
        numeric::maxheap_pop(&q.heap, &top);
        double r = 0;
        std::memcpy(&r, reinterpret_cast<numeric::KdCandidate*>(top)->payload(), sizeof r);
        // The number travels as a double, which is exact for integers up to 2^53.
        row = int64_t(r);
        w.pool->give_back(reinterpret_cast<numeric::KdCandidate*>(top));
    }
    // Leftover candidates also go back to the pool, which is shared by the queries of the whole
    // walk.
    while (q.heap != nullptr) {
        numeric::HeapNode* node = nullptr;
        numeric::maxheap_pop(&q.heap, &node);
        w.pool->give_back(reinterpret_cast<numeric::KdCandidate*>(node));
    }
    return row;
}

// The candidates of the cell [lower, upper] into the knots.
void visit_cell(Walk& w) {
    const int32_t d = w.opt->d;
    int32_t n = 0;
    if (w.opt->centres) {
        for (int32_t j = 0; j < d; ++j) w.candidates[size_t(j)] = (w.lower[size_t(j)] + w.upper[size_t(j)]) / 2;
        n = 1;
    } else {
        // Bit j of v picks the upper or lower bound of coordinate j. For d = 2, v = 2 gives the
        // lower bound of coordinate 0 and the upper bound of coordinate 1.
        n = 1 << d;
        for (int32_t v = 0; v < n; ++v)
            for (int32_t j = 0; j < d; ++j)
                w.candidates[size_t(v) * size_t(d) + size_t(j)] =
                    ((v >> j) & 1) != 0 ? w.upper[size_t(j)] : w.lower[size_t(j)];
    }
    if (w.opt->nearest) {
        // Each candidate moves to its nearest data point; two candidates of
        // the cell on one point keep the first.
        w.kept.clear();
        int32_t out = 0;
        for (int32_t v = 0; v < n; ++v) {
            const int64_t r = nearest_row(w, &w.candidates[size_t(v) * size_t(d)]);
            // A query that finds no point is treated like a repeat, so its candidate is dropped.
            bool seen = r < 0;
            for (int64_t k : w.kept) seen = seen || k == r;
            if (seen) continue;
            // The row is recorded before its coordinates are read, so a row that cannot be read is
            // not tried again for this cell.
            w.kept.push_back(r);
            if (!w.points->observation(r, &w.found[0])) continue;
            // Compacts in place: `out` never exceeds v, so only candidates already queried are
            // overwritten.
            std::memcpy(&w.candidates[size_t(out) * size_t(d)], w.found.data(), sizeof(double) * size_t(d));
            ++out;
        }
        n = out;
    }
    // Neighbouring cells share vertices; add drops those repeats, and its result is not needed
    // here.
    for (int32_t v = 0; v < n; ++v) w.knots->add(&w.candidates[size_t(v) * size_t(d)]);
}

// Narrows one bound of the box per level and restores it after each child, so siblings further up
// see their own box. With [0, 10] split at 4, the first child gets [0, 4] and the second [4, 10].
// A negative coordinate marks a terminal node, whose box is then complete.
void walk(Walk& w, int32_t node) {
    const int32_t c = w.index->node_coord[size_t(node)];
    if (c < 0) {
        visit_cell(w);
        return;
    }
    const double split = w.index->node_value[size_t(node)];
    const double saved_upper = w.upper[size_t(c)];
    w.upper[size_t(c)] = split;
    walk(w, w.index->node_first[size_t(node)]);
    w.upper[size_t(c)] = saved_upper;
    const double saved_lower = w.lower[size_t(c)];
    w.lower[size_t(c)] = split;
    walk(w, w.index->node_last[size_t(node)]);
    w.lower[size_t(c)] = saved_lower;
}

}  // namespace

// The key is the raw bytes of the point, so 0.0 and -0.0 count as different points, while NaNs
// with the same bits count as equal.
bool DistinctKnots::add(const double* point) {
    std::string key(reinterpret_cast<const char*>(point), sizeof(double) * size_t(d_));
    if (!seen_.insert(std::move(key)).second) return false;
    if (keep_) knots_.insert(knots_.end(), point, point + d_);
    return true;
}

// A requested knot count takes precedence over a bucket size. For example, N = 100 with 30 knots
// gives ceil(3.33) = 4, and N = 57 with two variables and neither setting gives trunc(5.7) = 5.
int32_t knot_bucket_size(int64_t requested_knots, double bucket_size, int32_t d, double N) {
    double b;
    if (requested_knots > 0)
        b = std::ceil(N / double(requested_knots));
    else if (!std::isnan(bucket_size))
        b = std::trunc(bucket_size);
    else
        b = d == 1 ? 4.0 : std::trunc(0.1 * N);
    // Written as a negation so that NaN also becomes 1.
    if (!(b >= 1)) b = 1;
    // The limit is applied before the cast, because converting a double outside the range of
    // int32_t is undefined.
    return b > double(INT_MAX) ? INT_MAX : int32_t(b);
}

int32_t kdtree_knots(const KnotPoints& points, const KdKnotOptions& opt, const double* lower, const double* upper,
                     std::vector<double>* knots, KnotTree* tree) {
    knots->clear();
    const int32_t d = opt.d;
    const int64_t count = points.count;
    if (count < 1) return kMsgNoKnotPoints;
    // The index takes an int count. The bound on d limits the vertex buffer, which holds d * 2^d
    // doubles: 1048576 at d = 16.
    if (count > INT_MAX || d < 1 || d > 16 || (points.rows == nullptr && points.file == nullptr))
        return kMsgKnotTreeFailed;
    numeric::KdTreeIndex index;
    numeric::kdtree_index_init(&index, int(count), d, opt.bucket, kKnotTreeDepth);
    // Rows in memory win when both sources are given.
    index.file = points.rows == nullptr ? points.file : nullptr;
    index.record_doubles = d + 1;
    if (numeric::kdtree(&index, points.rows) != 1 || index.node_count < 1) return kMsgKnotTreeFailed;
    // The tree is copied before the walk, so the caller has it even when too few knots are found.
    if (tree != nullptr) {
        const size_t n = size_t(index.node_count);
        tree->coord.assign(index.node_coord.begin(), index.node_coord.begin() + long(n));
        tree->left.assign(n, -1);
        tree->right.assign(n, -1);
        tree->value.assign(index.node_value.begin(), index.node_value.begin() + long(n));
        for (size_t k = 0; k < n; ++k)
            if (tree->coord[k] >= 0) {
                tree->left[k] = index.node_first[k];
                tree->right[k] = index.node_last[k];
            }
    }
    numeric::KdCandidatePool pool(8);
    DistinctKnots distinct(d);
    // The bounds are copied into the walk, which changes them, so the caller's arrays stay as they
    // are.
    Walk w{&index, points.rows, &points, &opt, &pool, {lower, lower + d}, {upper, upper + d},
           std::vector<double>(size_t(d) << d), {}, std::vector<double>(size_t(d)), &distinct};
    walk(w, 0);
    *knots = distinct.take();
    // `knots` keeps what was found on this failure; two knots for d = 3 end here.
    if (int64_t(knots->size()) / d < d) return kMsgTooFewKnots;
    return 0;
}

int32_t kdtree_knots(const double* points, int64_t count, const KdKnotOptions& opt, const double* lower,
                     const double* upper, std::vector<double>* knots, KnotTree* tree) {
    const int32_t d = opt.d;
    // A negative count gives an empty list, which the call below reports as no points.
    std::vector<const double*> rows(static_cast<size_t>(std::max<int64_t>(count, 0)));
    // The tree reorders these pointers, not the array, so looking up an observation by its row
    // still works.
    for (int64_t i = 0; i < count; ++i) rows[size_t(i)] = points + i * (d + 1);
    // A point's observation number is its row in the array.
    KnotPoints p;
    p.rows = rows.data();
    p.count = count;
    p.observation = [points, d](int64_t r, double* x) {
        std::memcpy(x, points + r * (d + 1), sizeof(double) * size_t(d));
        return true;
    };
    return kdtree_knots(p, opt, lower, upper, knots, tree);
}

void grid_knots(int32_t d, const int32_t* counts, const double* lower, const double* upper,
                std::vector<double>* knots) {
    int64_t K = 1;
    for (int32_t j = 0; j < d; ++j) K *= counts[j];
    knots->assign(size_t(K) * size_t(d), 0.0);
    std::vector<int32_t> at(size_t(d), 0);
    for (int64_t k = 0; k < K; ++k) {
        for (int32_t j = 0; j < d; ++j) {
            // Five values over [0, 1] give a step of 0.25 and reach both ends. A count of 1 uses
            // only the lower bound and avoids dividing by zero.
            const double step = counts[j] > 1 ? (upper[j] - lower[j]) / (counts[j] - 1) : 0.0;
            (*knots)[size_t(k) * size_t(d) + size_t(j)] = lower[j] + at[size_t(j)] * step;
        }
        // Counts like an odometer: with counts {2, 3}, the indices run (0,0), (0,1), (0,2), (1,0)
        // and so on.
        for (int32_t j = d - 1; j >= 0; --j) {
            if (++at[size_t(j)] < counts[j]) break;
            at[size_t(j)] = 0;
        }
    }
}

}  // namespace ovr::peltrax
