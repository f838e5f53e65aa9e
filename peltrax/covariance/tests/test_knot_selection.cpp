// Knot selection of the radial smoothers on small cases whose knots follow
// by hand: one-variable cells of four points, a tree of one cell, shared
// vertices, points repeated by frequency, candidates moved to the nearest
// point, the equally spaced grid, and the bucket size rule.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peltrax/covariance/knot_selection.h"

namespace {

using namespace ovr::peltrax;

// Rows of d coordinates and the point's number.
std::vector<double> points(const std::vector<std::vector<double>>& xs) {
    std::vector<double> out;
    for (size_t i = 0; i < xs.size(); ++i) {
        out.insert(out.end(), xs[i].begin(), xs[i].end());
        out.push_back(double(i));
    }
    return out;
}

TEST(KnotSelection, KdTreeCasesWorkedByHand) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> xs;
        int32_t d, bucket;
        bool centres, nearest;
        std::vector<double> lower, upper;
        int32_t result;
        std::vector<double> knots;
    } cases[] = {
        // Eight points, cells of four: one split at the fourth smallest;
        // the knots are the minimum, the split value and the maximum.
        {"one_variable", {{5}, {1}, {7}, {3}, {2}, {8}, {4}, {6}}, 1, 4, false, false, {1}, {8}, 0, {1, 4, 8}},
        // Cells of two: splits at 2, 4 and 6, boundaries in walk order.
        {"cells_of_two", {{5}, {1}, {7}, {3}, {2}, {8}, {4}, {6}}, 1, 2, false, false, {1}, {8}, 0,
         {1, 2, 4, 6, 8}},
        // A single cell: the corners of the box, vertex v taking coordinate j
        // from the upper corner when bit j of v is set.
        {"single_cell", {{0, 0}, {1, 2}, {3, 1}}, 2, 10, false, false, {0, 0}, {3, 2}, 0,
         {0, 0, 3, 0, 0, 2, 3, 2}},
        // Its centre alone is fewer knots than variables.
        {"one_centre", {{0, 0}, {1, 2}, {3, 1}}, 2, 10, true, false, {0, 0}, {3, 2}, kMsgTooFewKnots, {}},
        // Two cells split in x at 1 share the vertices (1, 0) and (1, 3).
        {"shared_vertices", {{0, 0}, {1, 3}, {2, 1}, {3, 2}}, 2, 2, false, false, {0, 0}, {3, 3}, 0,
         {0, 0, 1, 0, 0, 3, 1, 3, 3, 0, 3, 3}},
        {"no_points", {}, 2, 2, false, false, {0, 0}, {1, 1}, kMsgNoKnotPoints, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> p = points(c.xs);
        KdKnotOptions opt;
        opt.d = c.d;
        opt.bucket = c.bucket;
        opt.centres = c.centres;
        opt.nearest = c.nearest;
        std::vector<double> knots;
        KnotTree tree;
        EXPECT_EQ(kdtree_knots(p.data(), int64_t(c.xs.size()), opt, c.lower.data(), c.upper.data(), &knots, &tree),
                  c.result);
        if (c.result == 0) EXPECT_EQ(knots, c.knots);
    }
}

TEST(KnotSelection, NearestCandidatesOfOneCellOnOnePointGiveOneKnot) {
    // One cell: its four corners all lie nearest to the point (1, 1) or
    // (9, 9); the corners (0, 10) and (10, 0) tie between them and fall on
    // one of the two. The knots are the two points, each once.
    const std::vector<double> p = points({{1, 1}, {9, 9}});
    KdKnotOptions opt;
    opt.d = 2;
    opt.bucket = 10;
    opt.nearest = true;
    const double lower[] = {0, 0}, upper[] = {10, 10};
    std::vector<double> knots;
    ASSERT_EQ(kdtree_knots(p.data(), 2, opt, lower, upper, &knots, nullptr), 0);
    EXPECT_EQ(knots, (std::vector<double>{1, 1, 9, 9}));
    // A point repeated by its frequency keeps one number: one knot, fewer
    // than the two variables.
    std::vector<double> twice = {1, 1, 0, 1, 1, 0};
    EXPECT_EQ(kdtree_knots(twice.data(), 2, opt, lower, upper, &knots, nullptr), kMsgTooFewKnots);
}

TEST(KnotSelection, TreeNodesNumberedAsMade) {
    // Cells of two over eight values: the root splits at 4 (children 1, 2),
    // node 1 at 2 (children 3, 4, made next), node 2 at 6 (children 5, 6).
    const std::vector<double> p = points({{5}, {1}, {7}, {3}, {2}, {8}, {4}, {6}});
    KdKnotOptions opt;
    opt.bucket = 2;
    const double lower[] = {1}, upper[] = {8};
    std::vector<double> knots;
    KnotTree tree;
    ASSERT_EQ(kdtree_knots(p.data(), 8, opt, lower, upper, &knots, &tree), 0);
    EXPECT_EQ(tree.coord, (std::vector<int32_t>{0, 0, 0, -1, -1, -1, -1}));
    EXPECT_EQ(tree.left, (std::vector<int32_t>{1, 3, 5, -1, -1, -1, -1}));
    EXPECT_EQ(tree.right, (std::vector<int32_t>{2, 4, 6, -1, -1, -1, -1}));
    EXPECT_EQ(tree.value[0], 4.0);
    EXPECT_EQ(tree.value[1], 2.0);
    EXPECT_EQ(tree.value[2], 6.0);
}

TEST(KnotSelection, GridCountsThreeByFour) {
    const int32_t counts[] = {3, 4};
    const double lower[] = {0, 10}, upper[] = {2, 13};
    std::vector<double> knots;
    grid_knots(2, counts, lower, upper, &knots);
    ASSERT_EQ(knots.size(), 24u);
    // The second variable varies fastest.
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(knots[size_t(2 * k)], double(k / 4));
        EXPECT_EQ(knots[size_t(2 * k + 1)], 10.0 + k % 4);
    }
}

TEST(KnotSelection, BucketSizeRule) {
    struct Case {
        int64_t requested;
        double bucket;
        int32_t d;
        double N;
        int32_t want;
    } cases[] = {
        {-1, std::nan(""), 1, 100, 4},  // one variable: 4
        {-1, std::nan(""), 2, 105, 10},  // else a tenth of the points
        {-1, std::nan(""), 2, 5, 1},     // never below 1
        {-1, 7.9, 2, 100, 7},            // a given size, truncated
        {-1, 0.2, 2, 100, 1},
        {20, std::nan(""), 2, 101, 6},  // ceil(N / K)
        {500, std::nan(""), 2, 101, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(knot_bucket_size(c.requested, c.bucket, c.d, c.N), c.want);
}

TEST(KnotSelection, DistinctKnotsKeepFirstAppearance) {
    DistinctKnots k(2);
    const double rows[][2] = {{1, 1}, {2, 1}, {1, 1}, {3, 2}, {2, 1}};
    const bool added[] = {true, true, false, true, false};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(k.add(rows[i]), added[i]);
    EXPECT_EQ(k.knots(), (std::vector<double>{1, 1, 2, 1, 3, 2}));
}

}  // namespace
