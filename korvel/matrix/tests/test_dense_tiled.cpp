// The tiled factorisation on host threads: both forms, both schedules and
// several thread counts and tile sizes against the recursive factorisation;
// failing pivots, interrupts, refused threads and missing storage end every
// thread and release everything.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/packed_adapters.h"
#include "korvel/matrix/tests/matrix_test_host.h"
#include "korvel/matrix/tests/matrix_test_support.h"

namespace {

using kortest::MatrixHost;
using kortest::max_rel_diff;
using kortest::spd_matrix;

class TiledFactor : public ::testing::Test {
  protected:
    void SetUp() override {
        MatrixHost::set_core_count(8);
        h = matlib_handle_create(host.allocator(), nullptr, nullptr);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { matlib_handle_destroy(&h); }
    // Option 0 is the thread count, option 23 the schedule variant. A failed ASSERT leaves only
    // this helper, not the calling test.
    void configure(int32_t threads, int32_t variant) {
        ASSERT_EQ(matlib_set_int_option(h, 0, threads), 0);
        ASSERT_EQ(matlib_set_int_option(h, 23, variant), 0);
    }
    // The matrix in tiled storage of tile size b (form 1).
    static std::vector<double> tiled_of(const std::vector<double>& a, int n, int b) {
        const auto packed = kortest::to_packed(a, n);
        // The storage starts at zero, so places to which no matrix entry maps are the same in each
        // copy; the bitwise test compares them too.
        std::vector<double> t(size_t(tiled_size(n, b)), 0.0);
        kor_packed_to_tiled(packed.data(), t.data(), n, b);
        return t;
    }
    static std::vector<double> packed_of_tiled(const std::vector<double>& t, int n, int b) {
        std::vector<double> p(size_t(n) * (n + 1) / 2);
        kor_tiled_to_packed(t.data(), p.data(), n, b);
        return p;
    }
    static std::vector<double> tolerances(const std::vector<double>& a, int n, double rel) {
        std::vector<double> tol(static_cast<size_t>(n));
        // A step of n + 1 follows the diagonal. Each bound is absolute, taken from the pivot's own
        // original diagonal: with rel 1e-9 a diagonal of 50 gives 5e-8.
        for (int i = 0; i < n; ++i) tol[size_t(i)] = rel * std::fabs(a[size_t(i) * (n + 1)]);
        return tol;
    }
    MatrixHost host;
    KorMatLibHandle* h = nullptr;
};

// The recursive factor of the whole matrix, in packed rows of L.
std::vector<double> reference_upper(const std::vector<double>& a, int n, const double* tol) {
    auto u = a;
    EXPECT_EQ(cholesky_recursive(n, u.data(), n, 0, tol, 0), 0);
    std::vector<double> p(size_t(n) * (n + 1) / 2);
    // cholesky_recursive leaves U on and above the diagonal, so column i of U is row i of L: U(1,
    // 3) = u[1 + 3 * n] goes to p[7].
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) p[size_t(i) * (i + 1) / 2 + j] = u[size_t(j) + size_t(i) * n];
    return p;
}

TEST_F(TiledFactor, UpperFormEqualsTheRecursiveFactor) {
    for (int n : {1, 50, 257}) {
        // The deficient ranks are 0, 33 and 171. Matching the reference then requires both
        // routines to drop the same pivots, for which they get the same tol.
        for (int rank : {n, n * 2 / 3}) {
            const auto a = spd_matrix(n, 100 + n + rank, rank);
            const auto tol = tolerances(a, n, 1e-9);
            const auto ref = reference_upper(a, n, tol.data());
            for (int b : {16, 37, 64, 300}) {
                for (int32_t threads : {1, 2, 4}) {
                    for (int32_t variant : {0, 1}) {
                        configure(threads, variant);
                        auto t = tiled_of(a, n, b);
                        ASSERT_EQ(dense_factor_threaded(n, 1, b, 0, t.data(), tol.data(), h), 0);
                        // It starts at -1 because 0 is a true answer, for n = 1 with rank 0.
                        int32_t r = -1;
                        std::string piv(static_cast<size_t>(n), '?');
                        // A tile size above n amounts to one tile of order n. The factorisation
                        // takes b = 300 as it is, while the rank count and the unpacking are given
                        // the smaller of b and n.
                        dense_logdet_rank(n, 1, b < n ? b : n, 0, 0, t.data(), &r, piv.data(), nullptr);
                        EXPECT_EQ(r, rank);
                        const auto got = packed_of_tiled(t, n, b < n ? b : n);
                        EXPECT_LT(max_rel_diff(got, ref), 1e-12)
                            << "n " << n << " rank " << rank << " b " << b << " T " << threads
                            << " variant " << variant;
                    }
                }
            }
        }
    }
}

TEST_F(TiledFactor, LowerFormEqualsTheRecursiveFactor) {
    // Seven padding rows separate lda from n, and neither tile size divides 203: the last tiles
    // have order 3 and 11.
    const int n = 203, lda = 210;
    const auto full = spd_matrix(n, 9);
    std::vector<double> a(size_t(lda) * n, 0.0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) a[size_t(i) + size_t(j) * lda] = full[size_t(i) + size_t(j) * n];
    auto ref = a;
    ASSERT_EQ(cholesky_recursive_lower(n, ref.data(), lda, 1e-10, nullptr, 0), 0);
    for (int b : {20, 64}) {
        for (int32_t threads : {1, 2, 4}) {
            for (int32_t variant : {0, 1}) {
                configure(threads, variant);
                auto l = a;
                ASSERT_EQ(dense_factor_threaded(n, 0, b, lda, l.data(), nullptr, h), 0);
                double worst = 0;
                for (int j = 0; j < n; ++j)
                    for (int i = j; i < n; ++i) {
                        const size_t e = size_t(i) + size_t(j) * lda;
                        worst = std::max(worst, std::fabs(l[e] - ref[e]) / (1 + std::fabs(ref[e])));
                    }
                EXPECT_LT(worst, 1e-12) << "b " << b << " T " << threads << " variant " << variant;
                for (int j = 0; j < n; ++j)  // the upper triangle is never touched
                    for (int i = 0; i < j; ++i)
                        ASSERT_EQ(l[size_t(i) + size_t(j) * lda], a[size_t(i) + size_t(j) * lda]);
            }
        }
    }
}

TEST_F(TiledFactor, StaticScheduleIsBitwiseRepeatable) {
    const int n = 300, b = 32;
    const auto a = spd_matrix(n, 4);
    configure(4, 1);
    auto first = tiled_of(a, n, b);
    ASSERT_EQ(dense_factor_threaded(n, 1, b, 0, first.data(), nullptr, h), 0);
    for (int run = 0; run < 3; ++run) {
        auto again = tiled_of(a, n, b);
        ASSERT_EQ(dense_factor_threaded(n, 1, b, 0, again.data(), nullptr, h), 0);
        // Rounding depends on the order of the updates, so equal bytes require that they reach a
        // tile in one fixed order, whichever thread is faster.
        EXPECT_EQ(std::memcmp(first.data(), again.data(), first.size() * sizeof(double)), 0);
    }
}

TEST_F(TiledFactor, ManyInitialSolvesGoThroughThePool) {
    const int n = 430, b = 2;  // 215 tile columns: more than 100 T solves at the start
    const auto a = spd_matrix(n, 77);
    const auto ref = reference_upper(a, n, nullptr);
    for (int32_t threads : {1, 2}) {
        configure(threads, 0);
        auto t = tiled_of(a, n, b);
        // The reference was computed with tolerance 0 and no tol, so the handle's tolerance is set
        // to match.
        h->pivotTolerance = 0;
        ASSERT_EQ(dense_factor_threaded(n, 1, b, 0, t.data(), nullptr, h), 0);
        EXPECT_LT(max_rel_diff(packed_of_tiled(t, n, b), ref), 1e-12) << threads;
    }
}

TEST_F(TiledFactor, FailingPivotsStopEveryThread) {
    const int n = 180, b = 30;
    // Tiles have order 30, so the bad pivots fall at the start of tile 0, inside tile 3 and at the
    // very end of tile 5, the last.
    for (int bad : {0, 100, 179}) {
        auto a = spd_matrix(n, 31);
        // Elimination only subtracts from a diagonal, so -1000 is still negative when its turn
        // comes.
        a[size_t(bad) * (n + 1)] = -1000.0;
        for (int32_t threads : {1, 2, 4}) {
            for (int32_t variant : {0, 1}) {
                configure(threads, variant);
                auto t = tiled_of(a, n, b);
                EXPECT_EQ(dense_factor_threaded(n, 1, b, 0, t.data(), nullptr, h), 5)
                    << "bad " << bad << " T " << threads << " variant " << variant;
            }
        }
        // With strict pivots a singular pivot fails the same way.
        auto s = spd_matrix(n, 32, n - 1);
        // Rank n - 1 leaves one singular pivot, the kind the rank-deficient cases above get
        // through with status 0. The flag lives in the handle, so it is cleared again before the
        // next bad pivot is tried.
        h->strictPivots = 1;
        configure(4, 1);
        auto t = tiled_of(s, n, b);
        EXPECT_EQ(dense_factor_threaded(n, 1, b, 0, t.data(), nullptr, h), 5);
        h->strictPivots = 0;
    }
    // An overflowing first tile answers 8 in the dynamic schedule.
    auto a = spd_matrix(n, 33);
    a[0] = 1e40;
    configure(1, 1);
    auto t = tiled_of(a, n, b);
    EXPECT_EQ(dense_factor_threaded(n, 1, b, 0, t.data(), nullptr, h), 8);
}

TEST_F(TiledFactor, AnInterruptedCallerEndsWith13) {
    const int n = 200, b = 20;
    const auto a = spd_matrix(n, 41);
    for (int32_t variant : {0, 1}) {
        configure(4, variant);
        auto t = tiled_of(a, n, b);
        void* task = kor_current_task();
        kor_interrupt_task(task);
        EXPECT_EQ(dense_factor_threaded(n, 1, b, 0, t.data(), nullptr, h), 13) << variant;
        static_cast<int64_t*>(task)[kTaskInterruptWord] = 0;
        // The next call runs normally.
        t = tiled_of(a, n, b);
        // The interrupted run may leave the tiles partly factored, so they were rebuilt; status 0
        // then shows that no stop state lingers in the handle.
        EXPECT_EQ(dense_factor_threaded(n, 1, b, 0, t.data(), nullptr, h), 0) << variant;
    }
}

KernelStartThreadFn g_realStart = nullptr;
int g_startsLeft = 0;
// The first g_startsLeft calls go through and the later ones get null: with 2 set, the third call
// is refused. The counter runs on below zero, so the refusal holds until it is set again.
void* refusing_start(HostKernel* k, void* block, int64_t a, int64_t b) {
    if (g_startsLeft-- <= 0) return nullptr;
    return g_realStart(k, block, a, b);
}

TEST_F(TiledFactor, ARefusedThreadStartEndsWith1) {
    const int n = 200, b = 20;
    const auto a = spd_matrix(n, 51);
    HostKernel* k = g_host.kernel;
    g_realStart = reinterpret_cast<KernelStartThreadFn>(k->slot[kKernelStartThread]);
    k->slot[kKernelStartThread] = reinterpret_cast<void*>(&refusing_start);
    // Even two successful starts are not enough for four threads, and the threads already started
    // have to end although the run cannot go on.
    for (int started : {0, 1, 2}) {
        for (int32_t variant : {0, 1}) {
            configure(4, variant);
            g_startsLeft = started;
            auto t = tiled_of(a, n, b);
            EXPECT_EQ(dense_factor_threaded(n, 1, b, 0, t.data(), nullptr, h), 1)
                << started << " " << variant;
        }
    }
    // The slot is in the global kernel table, so later tests need the real function back.
    k->slot[kKernelStartThread] = reinterpret_cast<void*>(g_realStart);
}

TEST_F(TiledFactor, MissingStorageEndsWith1AtEveryPoint) {
    const int n = 120, b = 10;
    const auto a = spd_matrix(n, 61);
    const auto ref = reference_upper(a, n, nullptr);
    for (int32_t variant : {0, 1}) {
        configure(3, variant);
        bool done = false;
        // Each pass lets one more allocation succeed, so the failure moves through the run point
        // by point until none occurs. 2000 only bounds the search; done shows that the end was
        // reached.
        for (int64_t after = 0; after < 2000 && !done; ++after) {
            auto t = tiled_of(a, n, b);
            MatrixHost::fail_allocations_after(after);
            const int32_t st = dense_factor_threaded(n, 1, b, 0, t.data(), nullptr, h);
            // The limit is lifted before any assertion, because a failing ASSERT returns at once
            // and would leave it on.
            MatrixHost::fail_allocations_after(-1);
            ASSERT_TRUE(st == 0 || st == 1) << after;
            if (st == 0) {
                done = true;
                EXPECT_LT(max_rel_diff(packed_of_tiled(t, n, b), ref), 1e-12);
            }
        }
        EXPECT_TRUE(done);
    }
}

// Many small tiles make the task pool grow during the run; when it cannot,
// every worker stops and the result is 1.
TEST_F(TiledFactor, APoolThatCannotGrowEndsTheRun) {
    const int n = 300, b = 2;
    const auto a = spd_matrix(n, 62);
    const auto ref = reference_upper(a, n, nullptr);
    h->pivotTolerance = 0;
    configure(2, 0);
    std::vector<int32_t> statuses;
    bool done = false;
    for (int64_t after = 0; after < 200 && !done; ++after) {
        auto t = tiled_of(a, n, b);
        MatrixHost::fail_allocations_after(after);
        const int32_t st = dense_factor_threaded(n, 1, b, 0, t.data(), nullptr, h);
        MatrixHost::fail_allocations_after(-1);
        // A success at after = k makes k + 1 entries. More than 12 entries therefore means that
        // the run allowed 11 allocations still failed, which is past the set-up.
        statuses.push_back(st);
        ASSERT_TRUE(st == 0 || st == 1) << after;
        if (st == 0) {
            done = true;
            EXPECT_LT(max_rel_diff(packed_of_tiled(t, n, b), ref), 1e-12);
        }
    }
    EXPECT_TRUE(done);
    // The set-up takes eleven allocations; the later failures were growths of
    // the pool in the middle of the run.
    EXPECT_GT(statuses.size(), 12u);
}

TEST(TileSize, TableCells) {
    // Value-initialised, so the fields not set below are zero; the choice needs no created handle
    // and no host.
    KorMatLibHandle h{};
    struct Case {
        // Neighbouring orders pin the limits: with one thread 1500 still gets 464 and 1501 gets
        // 968; with eight, 2600 gets 80 and 2601 gets 232. A matrix smaller than the tile gets its
        // own order, 100 for n = 100.
        int32_t threads, variant, op, n, size;
    } cases[] = {
        {4, 1, 1, 5000, 464}, {4, 1, 1, 100, 100}, {1, 1, 1, 1500, 464}, {1, 1, 1, 1501, 968},
        {1, 0, 0, 10000, 1936}, {2, 1, 1, 14001, 1936}, {0, 1, 1, 1800, 136}, {3, 0, 1, 5301, 384},
        {8, 1, 1, 2600, 80}, {8, 1, 1, 2601, 232}, {16, 0, 1, 17000, 384}, {17, 1, 1, 10001, 320},
        {32, 0, 0, 9500, 200}, {6, 1, 0, 19501, 968}, {12, 1, 0, 100000, 464},
    };
    for (const Case& c : cases) {
        h.threadCount = c.threads;
        h.tiledVariant = c.variant;
        EXPECT_EQ(choose_tile_size(c.n, c.op, &h), c.size)
            << c.threads << " " << c.variant << " " << c.op << " " << c.n;
    }
    // An empty matrix answers 0, so a caller that divides by the tile size has to handle n = 0
    // first.
    EXPECT_EQ(choose_tile_size(0, 1, &h), 0);
}

}  // namespace
