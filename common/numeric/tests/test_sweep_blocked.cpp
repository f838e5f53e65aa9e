// The blocked sweep of a pivot run against the one-pivot sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/numeric/sweep_blocked.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/tests/test_packed_support.h"
#include "common/numeric/tests/test_sweep_runner.h"

namespace ovr::numeric {
namespace {

using namespace testing;

struct Refusals {
    std::vector<int> pivots;
    static void record(void* context, double* A, int, int k) {
        static_cast<Refusals*>(context)->pivots.push_back(k);
        (void)A;
    }
};

struct Outcome {
    std::vector<double> a;
    std::string mask;
    std::vector<int> refused;
    std::vector<double> pivots;  // each pivot's value when swept
};

// Sweeps the ranges in turn, blocked or pivot by pivot.
Outcome sweep_ranges(std::vector<double> a, int n, const std::vector<std::pair<int, int>>& ranges, bool blocked,
                 double tol, int threads = 1) {
    Outcome r{std::move(a), std::string(static_cast<std::size_t>(n), '0'), {}, std::vector<double>(n, 0.0)};
    Refusals refusals;
    SweepBlockWork work;
    if (threads > 1) {
        work.runner = thread_runner(threads);
        work.threads = threads;
    }
    for (auto [b, e] : ranges) {
        SweepRunOptions o;
        o.tol = tol;
        o.on_refused = &Refusals::record;
        o.context = &refusals;
        o.pivot_values = r.pivots.data();
        const int status = blocked ? sweep_range_blocked(r.a.data(), n, b, e, r.mask.data(), o, &work)
                                   : sweep_range_unblocked(r.a.data(), n, b, e, r.mask.data(), o, &work);
        EXPECT_EQ(status, kSweepDone);
    }
    r.refused = refusals.pivots;
    return r;
}

// A well-conditioned matrix: the blocked road agrees with the one-pivot road to
// rounding whatever the ranges, including ranges after earlier swept pivots
// (the signs of the mixed rows) and partial panels.
TEST(SweepBlocked, AgreesWithOnePivotRoad) {
    std::mt19937_64 rng(5);
    const int n = 301;
    const auto a = to_packed(random_spd(n, rng), n);
    const std::vector<std::vector<std::pair<int, int>>> cases = {
        {{0, n}},
        {{0, 37}, {40, 250}},
        {{100, 301}, {3, 90}},
        {{0, 20}, {20, 40}, {200, 217}, {60, 199}},
    };
    for (const auto& ranges : cases) {
        const Outcome one = sweep_ranges(a, n, ranges, false, 1e-10);
        const Outcome blk = sweep_ranges(a, n, ranges, true, 1e-10);
        EXPECT_EQ(blk.mask, one.mask);
        expect_close(blk.a, one.a, 1e-11);
        expect_close(blk.pivots, one.pivots, 1e-11);
    }
    // The whole matrix swept is its inverse.
    const Outcome full = sweep_ranges(a, n, {{0, n}}, true, 1e-10);
    expect_close(to_dense(full.a, n), lapack_spd_inverse(to_dense(a, n), n), 1e-11);
}

// Collinear columns: the refused pivots, their order and the marks are those
// of the one-pivot road, the hook sees each, and the swept block is a
// generalized inverse (A G A = A).
TEST(SweepBlocked, RefusedPivotsInsidePanels) {
    std::mt19937_64 rng(8);
    const int rows = 400, n = 200;
    Dense x = random_dense(rows, n, rng);
    for (int dup : {5, 70, 71, 150})  // copies and a sum of earlier columns
        for (int i = 0; i < rows; ++i)
            x[static_cast<std::size_t>(i) * n + dup] =
                x[static_cast<std::size_t>(i) * n + dup - 3] + (dup == 71 ? x[static_cast<std::size_t>(i) * n] : 0.0);
    const Dense g = gram(x, rows, n);
    const auto a = to_packed(g, n);
    const Outcome one = sweep_ranges(a, n, {{0, n}}, false, 1e-8);
    const Outcome blk = sweep_ranges(a, n, {{0, n}}, true, 1e-8);
    EXPECT_EQ(blk.refused, (std::vector<int>{5, 70, 71, 150}));
    EXPECT_EQ(blk.refused, one.refused);
    EXPECT_EQ(blk.mask, one.mask);
    expect_close(blk.a, one.a, 1e-9);

    // A G A = A on the full matrix, with G zero on the refused rows and columns.
    Dense ginv = to_dense(blk.a, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (blk.mask[i] != '1' || blk.mask[j] != '1') ginv[static_cast<std::size_t>(i) * n + j] = 0.0;
    Dense ag(static_cast<std::size_t>(n) * n, 0.0), aga(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) ag[i * n + j] += g[i * n + k] * ginv[k * n + j];
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) aga[i * n + j] += ag[i * n + k] * g[k * n + j];
    expect_close(aga, g, 1e-9);
}

// Threads share each panel's update by row blocks: the same bits as serial.
TEST(SweepBlocked, ThreadedEqualsSerialBitForBit) {
    std::mt19937_64 rng(3);
    const int n = 420;
    const auto a = to_packed(random_spd(n, rng), n);
    const Outcome serial = sweep_ranges(a, n, {{0, 300}, {310, n}}, true, 1e-10);
    for (int threads : {2, 3, 8}) {
        const Outcome threaded = sweep_ranges(a, n, {{0, 300}, {310, n}}, true, 1e-10, threads);
        EXPECT_TRUE(bitwise_equal(threaded.a, serial.a)) << threads;
        EXPECT_EQ(threaded.mask, serial.mask);
    }
}

// Sweeping the run a second time restores the matrix (the second pass takes
// the pivot-by-pivot road, its pivots being swept).
TEST(SweepBlocked, SweepTwiceRestores) {
    std::mt19937_64 rng(4);
    const int n = 160;
    const auto a = to_packed(random_spd(n, rng), n);
    Outcome r = sweep_ranges(a, n, {{10, 150}}, true, 1e-10);
    SweepBlockWork work;
    SweepRunOptions o;
    o.tol = 1e-10;
    ASSERT_EQ(sweep_range_blocked(r.a.data(), n, 10, 150, r.mask.data(), o, &work), kSweepDone);
    EXPECT_EQ(r.mask, std::string(n, '0'));
    expect_close(r.a, a, 1e-10);
}

TEST(SweepBlocked, BadInputAndTinyOrders) {
    SweepBlockWork work;
    std::vector<double> a{4.0, 1.0, 3.0};
    std::string mask = "00";
    EXPECT_EQ(sweep_range_blocked(a.data(), 2, 0, 3, mask.data(), SweepRunOptions{}, &work), kSweepInvalidPivot);
    EXPECT_EQ(sweep_range_blocked(a.data(), 2, 2, 1, mask.data(), SweepRunOptions{}, &work), kSweepInvalidPivot);
    EXPECT_EQ(sweep_range_blocked(nullptr, 2, 0, 2, mask.data(), SweepRunOptions{}, &work), kSweepInvalidPivot);
    EXPECT_EQ(a, (std::vector<double>{4.0, 1.0, 3.0}));
    EXPECT_EQ(sweep_range_blocked(a.data(), 0, 0, 0, mask.data(), SweepRunOptions{}, &work), kSweepDone);
    EXPECT_EQ(sweep_range_blocked(a.data(), 2, 0, 2, mask.data(), SweepRunOptions{}, &work), kSweepDone);
    EXPECT_EQ(mask, "11");
    EXPECT_NEAR(a[0], 3.0 / 11.0, 1e-15);

    // A NaN entry travels through the products without harm; a zero pivot is refused.
    std::mt19937_64 rng(9);
    const int n = 130;
    auto b = to_packed(random_spd(n, rng), n);
    b[packed_index(120, 3)] = std::numeric_limits<double>::quiet_NaN();
    for (int j = 0; j <= 40; ++j) b[packed_index(40, j)] = 0.0;
    for (int i = 41; i < n; ++i) b[packed_index(i, 40)] = 0.0;
    const Outcome one = sweep_ranges(b, n, {{0, n}}, false, 0.0);
    const Outcome blk = sweep_ranges(b, n, {{0, n}}, true, 0.0);
    EXPECT_EQ(blk.refused, std::vector<int>{40});
    EXPECT_EQ(blk.mask, one.mask);
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(std::isnan(blk.a[i]), std::isnan(one.a[i])) << i;
}

}  // namespace
}  // namespace ovr::numeric
