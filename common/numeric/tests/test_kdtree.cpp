// Tests of the k-d tree, its nearest-neighbour query and the leftist heaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/numeric/kdtree.h"

namespace ovr::numeric {
namespace {

// Points of `dim` coordinates followed by a weight and a row number.
struct Points {
    int dim;
    std::vector<std::vector<double>> records;
    // These point into the buffers owned by records. kdtree reorders this array and leaves records
    // alone, so position p in the tree means rows[p], while records keeps the order of creation.
    std::vector<const double*> rows;
};

// With grid set, each coordinate is one of 0, 0.5, 1, 1.5 or 2, so 300 points in one dimension
// share five places and exact ties are certain. Without it, coordinates are uniform in [-1, 1).
Points random_points(int count, int dim, std::mt19937_64& rng, bool grid = false) {
    Points p{dim, {}, {}};
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> g(0, 4);
    for (int i = 0; i < count; ++i) {
        std::vector<double> rec(dim + 2);
        for (int j = 0; j < dim; ++j) rec[j] = grid ? g(rng) * 0.5 : u(rng);
        rec[dim] = 1.0;
        rec[dim + 1] = i;
        p.records.push_back(rec);
    }
    // The pointers are taken from the stored records, since the buffer of the loop's own rec is
    // gone after each pass.
    for (auto& r : p.records) p.rows.push_back(r.data());
    return p;
}

// The distance stays squared, so callers compare it with r * r and no square root adds rounding.
double dist2(const double* a, const double* b, int dim) {
    double s = 0.0;
    for (int j = 0; j < dim; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
    return s;
}

// Row numbers (payload) of the heap's candidates.
std::multiset<int> heap_rows(HeapNode* root, int payload_bytes) {
    // A multiset keeps repeats, so a point entered twice in the heap makes the comparison fail
    // instead of being merged away.
    std::multiset<int> out;
    // The walk follows the child links with its own stack and pops nothing, so the heap is left as
    // it was and the order of visits does not matter.
    std::vector<HeapNode*> stack;
    if (root) stack.push_back(root);
    while (!stack.empty()) {
        HeapNode* h = stack.back();
        stack.pop_back();
        double row;
        // The payload is raw bytes copied from the record's row-number column. It is copied out
        // with memcpy, which needs no alignment, and must hold at least one double.
        std::memcpy(&row, reinterpret_cast<KdCandidate*>(h)->payload(), sizeof row);
        (void)payload_bytes;
        out.insert(static_cast<int>(row));
        if (h->left) stack.push_back(h->left);
        if (h->right) stack.push_back(h->right);
    }
    return out;
}

// Index and points stay together because the leaves store positions in pts.rows as reordered by
// the build. A query must pass that same array.
struct Built {
    KdTreeIndex index;
    Points pts;
};

// The ASSERT macros need a function returning void, so the finished tree comes back through b. The
// final 64 is the depth limit, ample for the few hundred points used here.
void build(Built& b, int leaf) {
    kdtree_index_init(&b.index, static_cast<int>(b.pts.rows.size()), b.pts.dim, leaf, 64);
    ASSERT_EQ(kdtree(&b.index, b.pts.rows.data()), 1);
}

std::multiset<int> query(Built& b, const double* q, double k, double r, double* weight) {
    // The heap's nodes live in this pool, so the row numbers are collected before the function
    // returns and the pool is destroyed.
    KdCandidatePool pool(sizeof(double));
    KdTreeQuery qu;
    qu.point = q;
    qu.pool = &pool;
    qu.target_weight = k;
    qu.radius = r;
    qu.weight_column = b.pts.dim;
    // The payload offset is in bytes, while the weight column is an index in doubles. For dim 2
    // the row number is at index 3, hence byte 24.
    qu.payload_offset = static_cast<int>(sizeof(double)) * (b.pts.dim + 1);
    qu.payload_length = sizeof(double);
    *weight = kdtree_nearest(&b.index, b.pts.rows.data(), &qu);
    // The search must leave the caller's radius unchanged, even when target_weight makes it look
    // beyond that radius.
    EXPECT_EQ(qu.radius, r);
    return heap_rows(qu.heap, sizeof(double));
}

// Brute force: all points within r, plus the nearest reaching weight k and
// every point tied with the farthest of those.
std::multiset<int> brute(const Points& p, const double* q, double k, double r) {
    std::vector<std::pair<double, int>> d;
    for (const auto& rec : p.records)
        d.push_back({dist2(rec.data(), q, p.dim), static_cast<int>(rec[p.dim + 1])});
    // Pairs sort by squared distance first, so after this d[k - 1] is the k-th nearest point.
    std::sort(d.begin(), d.end());
    double bound = r * r;
    // Every record weighs 1, so weight k is reached with exactly k points: k = 4 reads d[3]. The
    // index is clamped to the last point when k exceeds the count, and the larger of the two
    // bounds wins.
    if (k > 0)
        bound = std::max(bound,
                         d[std::min<std::size_t>(static_cast<std::size_t>(k), d.size()) - 1].first);
    std::multiset<int> out;
    // The small relative slack admits points whose squared distance differs from the bound by
    // rounding alone. With a bound of 0 it vanishes and an exact match is needed.
    for (auto& [s, row] : d)
        if (s <= bound * (1 + 1.110223024625157e-13)) out.insert(row);
    return out;
}

TEST(KdTree, NearestNeighboursMatchBruteForce) {
    std::mt19937_64 rng(101);
    for (int dim : {1, 2, 3, 5}) {
        for (bool grid : {false, true}) {
            Built b{{}, random_points(300, dim, rng, grid)};
            build(b, 5);
            for (int t = 0; t < 40; ++t) {
                std::vector<double> q(dim);
                // Queries reach past the [-1, 1) range of the ungridded points, so some start
                // outside the data.
                std::uniform_real_distribution<double> u(-1.3, 1.3);
                for (double& x : q) x = u(rng);
                // The pairs cover a weight target alone, a radius alone and both together. With k
                // = 0 and r = 0.4 nothing may be in range, and the result is then an empty set
                // with weight 0.
                for (auto [k, r] : {std::pair{1.0, 0.0}, std::pair{4.0, 0.0}, std::pair{0.0, 0.4},
                                    std::pair{2.0, 0.3}}) {
                    double w;
                    const auto got = query(b, q.data(), k, r, &w);
                    const auto want = brute(b.pts, q.data(), k, r);
                    ASSERT_EQ(got, want)
                        << "dim " << dim << " grid " << grid << " k " << k << " r " << r;
                    // Each point weighs 1, so the returned weight must equal the number of
                    // candidates kept, ties included.
                    EXPECT_EQ(w, static_cast<double>(got.size()));
                }
            }
        }
    }
}

TEST(KdTree, SplitsAndLeaves) {
    std::mt19937_64 rng(103);
    // All points equal: the root stays a leaf.
    Built same{{}, random_points(20, 2, rng)};
    // The values are overwritten in place, so the pointers in rows still hold and the build sees
    // the equal points.
    for (auto& rec : same.pts.records) rec[0] = rec[1] = 0.5;
    build(same, 3);
    EXPECT_EQ(same.index.node_count, 1);
    // A coordinate of -1 marks a leaf. No coordinate has any spread to split on, so all 20 points
    // stay in one leaf although the leaf size is 3.
    EXPECT_EQ(same.index.node_coord[0], -1);
    // 10 points: 5 and 5; 11 points: 6 and 5 (leaf size 6 keeps the
    // children leaves, so their slots hold positions).
    for (auto [count, left] : {std::pair{10, 5}, std::pair{11, 6}}) {
        Built b{{}, random_points(count, 2, rng)};
        build(b, count == 10 ? 5 : 6);
        ASSERT_GE(b.index.node_coord[0], 0);
        // In an inner node the first and last slots hold the numbers of its two children. In a
        // leaf they hold an inclusive range of positions.
        const int l = b.index.node_first[0], r = b.index.node_last[0];
        EXPECT_EQ(l, 1);
        EXPECT_EQ(r, 2);
        // With 11 points the left leaf covers positions 0 to 5 and the right one 6 to 10, so the
        // odd point goes left.
        EXPECT_EQ(b.index.node_last[l] - b.index.node_first[l] + 1, left);
        EXPECT_EQ(b.index.node_first[r], left);
        EXPECT_EQ(b.index.node_last[r], count - 1);
        // Every point of the left child lies at or below the split value.
        const int c = b.index.node_coord[0];
        // For p < left the right-hand side is true, so the point must be at or below the split.
        // For later positions the two sides agree only if the point is above the split or equal to
        // it.
        for (int p = 0; p < count; ++p)
            EXPECT_EQ(b.pts.rows[p][c] <= b.index.node_value[0],
                      p < left || b.pts.rows[p][c] == b.index.node_value[0]);
    }
    // Too deep: fails with node count 0 and logs its text.
    static std::string logged;
    // Splitting 64 points down to single ones takes at least six levels of halving, twice the
    // limit of 3 given here.
    Built deep{{}, random_points(64, 2, rng)};
    kdtree_index_init(&deep.index, 64, 2, 1, 3);
    // The string is static, so the lambda can reach it without a capture.
    deep.index.log_internal_error = [](const char* t) { logged = t; };
    EXPECT_EQ(kdtree(&deep.index, deep.pts.rows.data()), 0);
    EXPECT_EQ(deep.index.node_count, 0);
    EXPECT_EQ(logged, kKdTreeDepthText);
    // No points: no tree, and a query on it is refused.
    KdTreeIndex empty;
    kdtree_index_init(&empty, 0, 2, 4, 8);
    EXPECT_EQ(kdtree(&empty, nullptr), 0);
    const double q[2] = {0, 0};
    KdCandidatePool pool(0);
    KdTreeQuery qu;
    qu.point = q;
    qu.pool = &pool;
    // The row array itself is not null, so the refusal below is not due to a missing argument.
    const double* none[1] = {nullptr};
    EXPECT_EQ(kdtree_nearest(&empty, none, &qu), -1.0);
}

TEST(KdTree, TiesFarQueriesAndFailures) {
    // Two points at exactly the same distance with k = 1: both kept.
    std::vector<std::vector<double>> recs{{-1, 0, 1, 0}, {1, 0, 1, 1}, {5, 5, 1, 2},
                                          {6, 5, 1, 3},  {7, 5, 1, 4}, {8, 5, 1, 5}};
    Built b{{}, Points{2, recs, {}}};
    // Rows must point at the copies held in b, not at recs.
    for (auto& r : b.pts.records) b.pts.rows.push_back(r.data());
    build(b, 1);
    const double origin[2] = {0, 0};
    double w;
    // Both points are at squared distance 1. The first already reaches the target weight of 1, and
    // the second is kept as a tie, which gives weight 2.
    EXPECT_EQ(query(b, origin, 1.0, 0.0, &w), (std::multiset<int>{0, 1}));
    EXPECT_EQ(w, 2.0);
    // Far outside the data: still the nearest.
    const double far[2] = {100, 100};
    // Row 5 at (8, 5) has squared distance 92² + 95² = 17489, against 17674 for row 4.
    EXPECT_EQ(query(b, far, 1.0, 0.0, &w), (std::multiset<int>{5}));
    // Missing arguments and an exhausted pool.
    EXPECT_EQ(kdtree_nearest(nullptr, b.pts.rows.data(), nullptr), -1.0);
    // The pool has room for one candidate, while a radius of 100 takes in all six points, so the
    // second insertion fails.
    KdCandidatePool tiny(sizeof(double), 1);
    KdTreeQuery qu;
    qu.point = origin;
    qu.pool = &tiny;
    qu.target_weight = 0.0;
    qu.radius = 100.0;
    EXPECT_EQ(kdtree_nearest(&b.index, b.pts.rows.data(), &qu), -1.0);
    EXPECT_EQ(tiny.in_use(), 1u);  // the candidate inserted before the failure stays
}

TEST(LeftistHeap, OrderAndSecondaryKey) {
    std::mt19937_64 rng(107);
    // The heaps link these nodes in place, so the vector must not be resized while a heap holds
    // them.
    std::vector<HeapNode> nodes(200);
    HeapNode* maxh = nullptr;
    HeapNode* minh = nullptr;
    for (auto& n : nodes) {
        n.key = static_cast<double>(rng() % 50);
        // With 50 keys over 200 nodes, equal keys are certain and the secondary key gets
        // exercised.
        n.key2 = static_cast<int>(rng() % 5);
        maxheap_insert(&maxh, &n);
    }
    double prev_key = 1e300;
    int prev_key2 = -1;
    for (int i = 0; i < 200; ++i) {
        HeapNode* t;
        maxheap_pop(&maxh, &t);
        ASSERT_NE(t, nullptr);
        // Keys must come out in descending order, and among equal keys key2 must ascend.
        ASSERT_TRUE(t->key < prev_key || (t->key == prev_key && t->key2 >= prev_key2));
        prev_key = t->key;
        prev_key2 = t->key2;
        // The node moves straight into the other heap, which uses the same link fields, so the pop
        // must already have detached it from the first.
        minheap_insert(&minh, t);
    }
    // The same nodes now in a min-heap: ascending keys.
    prev_key = -1e300;
    for (int i = 0; i < 200; ++i) {
        HeapNode* t;
        minheap_pop(&minh, &t);
        // Only the primary key is checked here; the order among equal keys is left open.
        ASSERT_GE(t->key, prev_key);
        prev_key = t->key;
    }
    HeapNode* empty = nullptr;
    HeapNode* top;
    maxheap_pop(&empty, &top);
    EXPECT_EQ(top, nullptr);
}

// Point records in three vectors standing in for the files; reads fail
// after `reads_left` when it is not negative.
class VectorFile : public KdRecordFile {
  public:
    VectorFile(int len, int block) : len_(len), block_(block) {}
    int block_records() const override { return block_; }
    bool read(int file, std::int64_t first, int n, double* out) override {
        // A count of 5 allows five reads and fails the sixth; a negative count never runs out.
        if (reads_left == 0) return false;
        if (reads_left > 0) --reads_left;
        const auto& f = files[file];
        // Positions and counts are in records, the vector's size in doubles. With 4 doubles per
        // record and 100 records, reading 3 from record 98 would end at 404 > 400 and fails.
        if ((first + n) * len_ > static_cast<std::int64_t>(f.size())) return false;
        std::copy(f.begin() + first * len_, f.begin() + (first + n) * len_, out);
        return true;
    }
    bool write(int file, std::int64_t first, int n, const double* records) override {
        auto& f = files[file];
        // Writing past the end grows the file, which lets files 1 and 2 start empty.
        if (static_cast<std::int64_t>(f.size()) < (first + n) * len_) f.resize(static_cast<std::size_t>((first + n) * len_));
        std::copy(records, records + static_cast<std::ptrdiff_t>(n) * len_, f.begin() + first * len_);
        return true;
    }
    std::vector<double> files[3];
    int reads_left = -1;

  private:
    int len_, block_;
};

// The file route partitions the records in the file as the rows are
// reordered in memory: the same nodes, the same record order and the same
// nearest points, bit for bit, whatever the block size, ties included.
TEST(KdTree, FileRouteEqualsMemoryRoute) {
    std::mt19937_64 rng(107);
    for (int dim : {1, 2, 3}) {
        for (bool grid : {false, true}) {
            for (int leaf : {1, 4}) {
                // 257 is a multiple of neither 3 nor 16, so those block sizes end with a partly
                // filled block.
                Built b{{}, random_points(257, dim, rng, grid)};
                const int len = dim + 2;
                std::vector<double> flat;
                for (const auto& r : b.pts.records) flat.insert(flat.end(), r.begin(), r.end());
                build(b, leaf);
                for (int block : {1, 3, 16}) {
                    SCOPED_TRACE(testing::Message() << "dim " << dim << " grid " << grid << " leaf " << leaf
                                                    << " block " << block);
                    VectorFile file(len, block);
                    // The build reorders the file, so each block size starts from a fresh copy in
                    // the original order.
                    file.files[0] = flat;
                    KdTreeIndex fi;
                    kdtree_index_init(&fi, 257, dim, leaf, 64);
                    fi.file = &file;
                    fi.record_doubles = len;
                    ASSERT_EQ(kdtree(&fi, nullptr), 1);
                    ASSERT_EQ(fi.node_count, b.index.node_count);
                    for (int k = 0; k < fi.node_count; ++k) {
                        EXPECT_EQ(fi.node_coord[k], b.index.node_coord[k]);
                        EXPECT_EQ(fi.node_first[k], b.index.node_first[k]);
                        EXPECT_EQ(fi.node_last[k], b.index.node_last[k]);
                        // Split values are compared for inner nodes only, as a leaf has no split.
                        if (fi.node_coord[k] >= 0) EXPECT_EQ(fi.node_value[k], b.index.node_value[k]);
                    }
                    for (int p = 0; p < 257; ++p)
                        ASSERT_TRUE(std::equal(b.pts.rows[p], b.pts.rows[p] + len, file.files[0].begin() + p * len))
                            << p;
                    for (int t = 0; t < 10; ++t) {
                        std::vector<double> q(static_cast<std::size_t>(dim));
                        for (double& x : q) x = std::uniform_real_distribution<double>(-1.2, 1.2)(rng);
                        KdCandidatePool pool(sizeof(double));
                        KdTreeQuery qu;
                        qu.point = q.data();
                        qu.pool = &pool;
                        qu.target_weight = 1.0;
                        qu.payload_offset = static_cast<int>(sizeof(double)) * (dim + 1);
                        qu.payload_length = sizeof(double);
                        ASSERT_GT(kdtree_nearest(&fi, nullptr, &qu), 0.0);
                        double wm;
                        // The memory route answers the same query as the reference, and pool must
                        // still be alive while the heap is read.
                        EXPECT_EQ(heap_rows(qu.heap, sizeof(double)), query(b, q.data(), 1.0, 0.0, &wm));
                    }
                }
            }
        }
    }
    // A read that fails ends the build with no tree, and a query with -1.
    std::mt19937_64 r2(109);
    Points pts = random_points(100, 2, r2);
    VectorFile file(4, 8);
    for (const auto& r : pts.records) file.files[0].insert(file.files[0].end(), r.begin(), r.end());
    KdTreeIndex fi;
    kdtree_index_init(&fi, 100, 2, 2, 64);
    fi.file = &file;
    fi.record_doubles = 4;
    file.reads_left = 5;
    EXPECT_EQ(kdtree(&fi, nullptr), 0);
    EXPECT_EQ(fi.node_count, 0);
    // The same index is built again after the failure, so a failed build must leave it reusable.
    file.reads_left = -1;
    ASSERT_EQ(kdtree(&fi, nullptr), 1);
    file.reads_left = 0;
    const double q[2] = {0, 0};
    KdCandidatePool pool(sizeof(double));
    KdTreeQuery qu;
    qu.point = q;
    qu.pool = &pool;
    qu.target_weight = 1.0;
    EXPECT_EQ(kdtree_nearest(&fi, nullptr, &qu), -1.0);
}

}  // namespace
}  // namespace ovr::numeric
