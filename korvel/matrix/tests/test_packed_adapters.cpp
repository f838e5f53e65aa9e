// The packed adapters against the serial packed Cholesky rows: factor,
// pivot string, rank and log-determinant on definite, semidefinite and
// indefinite input, for several thread counts; the solve; the size limit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <memory>

#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/kor_matlib_entries.h"
#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/packed_adapters.h"
#include "korvel/matrix/tests/matrix_test_host.h"
#include "korvel/matrix/tests/matrix_test_support.h"

namespace {

using kortest::MatrixHost;
using kortest::max_rel_diff;
using kortest::spd_matrix;

// Both roads use this one relative tolerance; with different ones they could disagree on which
// pivots are singular.
constexpr double kCholTol = 1e-9;

// The starting values are ones a successful run does not leave, so an output that was never
// written shows up in the comparison.
struct Result {
    int32_t status = -1, rank = -1;
    std::string pivots;
    double logdet = 0;
    std::vector<double> factor;
};

// The reference result. The matrix is passed by value, so the caller's input stays intact for the
// tiled runs.
Result serial(std::vector<double> packed, int n) {
    Result r;
    std::vector<double> tol(static_cast<size_t>(n));
    // Tolerances come from the original diagonal and must be taken before the factor overwrites
    // it. Row i starts at i(i + 1) / 2, so the diagonal of row 2 is entry 3 + 2 = 5.
    for (int i = 0; i < n; ++i) tol[size_t(i)] = std::fabs(packed[size_t(i) * (i + 1) / 2 + i]) * kCholTol;
    r.pivots.assign(size_t(n), '?');
    r.status = kor_packed_cholesky_serial(packed.data(), n, tol.data(), &r.rank, r.pivots.data(),
                                          &r.logdet);
    r.factor = packed;
    return r;
}

class PackedAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        // Eight cores, so that the thread counts of up to 4 used below are not cut down.
        MatrixHost::set_core_count(8);
        h = matlib_handle_create_on_pool(host.pool(), nullptr, nullptr);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { matlib_handle_destroy(&h); }
    // Runs the adapter on its own copy after setting the handle's thread count, so one handle
    // serves all the counts in turn.
    Result tiled(std::vector<double> packed, int n, int32_t threads) {
        kor_configure_matlib(h, threads, kCholTol);
        Result r;
        r.pivots.assign(size_t(n), '?');
        r.status = kor_packed_cholesky(h, kCholTol, packed.data(), n, &r.rank, r.pivots.data(),
                                       &r.logdet);
        r.factor = packed;
        return r;
    }
    MatrixHost host;
    KorMatLibHandle* h = nullptr;
};

TEST_F(PackedAdapter, OneByOne) {
    std::vector<double> a = {4.0};
    int32_t rank = 0;
    char pivot = '?';
    double logdet = 0;
    EXPECT_EQ(kor_packed_cholesky(h, kCholTol, a.data(), 1, &rank, &pivot, &logdet), 0);
    // The root of 4 is 2, and the log-determinant is twice the log of the factor's diagonal, which
    // is log 4.
    EXPECT_EQ(a[0], 2.0);
    EXPECT_EQ(rank, 1);
    EXPECT_EQ(pivot, '1');
    EXPECT_DOUBLE_EQ(logdet, 2 * std::log(2.0));
    EXPECT_EQ(kor_packed_cholesky(h, kCholTol, a.data(), 0, &rank, &pivot, &logdet), 0);
    EXPECT_EQ(rank, 1);  // n = 0 writes nothing
}

TEST_F(PackedAdapter, RepeatedRowIsSingular) {
    // Rows 0 and 1 equal; the rest positive definite.
    std::vector<double> a = {4, 4, 4, 2, 2, 5};
    // The first pivot is 4, so row 1 leaves 4 - 2 * 2 = 0, within its tolerance of 4e-9: mark '0'.
    // Row 2 has 2 / 2 = 1 in column 0 and keeps the pivot 5 - 1 = 4.
    const Result ref = serial(a, 3);
    const Result got = tiled(a, 3, 1);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.pivots, "101");
    EXPECT_EQ(got.rank, 2);
    // Entry 2 is the diagonal of row 1 and entry 4 is row 2 in column 1; both belong to the
    // singular pivot and must be exactly zero.
    EXPECT_EQ(got.factor[2], 0.0);
    EXPECT_EQ(got.factor[4], 0.0);
    EXPECT_DOUBLE_EQ(got.logdet, ref.logdet);
    EXPECT_LT(max_rel_diff(got.factor, ref.factor), 1e-14);
}

TEST_F(PackedAdapter, MatchesTheSerialRows) {
    for (int n : {97, 465, 1001}) {
        // Full rank and about three quarters of it: for n = 97 these are 97 and 97 - 24 = 73.
        for (int rank : {n, n - n / 4}) {
            const auto packed = kortest::to_packed(spd_matrix(n, 7 + n + rank, rank), n);
            const Result ref = serial(packed, n);
            for (int32_t threads : {1, 2, 4}) {
                const Result got = tiled(packed, n, threads);
                EXPECT_EQ(got.status, 0);
                // Rank and marks must match exactly for every thread count; the log-determinant
                // and the factor may differ by rounding.
                EXPECT_EQ(got.rank, ref.rank) << n << " " << threads;
                EXPECT_EQ(got.pivots, ref.pivots) << n << " " << threads;
                EXPECT_NEAR(got.logdet, ref.logdet, 1e-12 * (1 + std::fabs(ref.logdet)));
                EXPECT_LT(max_rel_diff(got.factor, ref.factor), 1e-12) << n << " " << threads;
            }
        }
    }
}

// A pivot negative beyond its tolerance stops the tiled work: the caller gets
// status 5 and what the serial rows give.
TEST_F(PackedAdapter, IndefiniteInputGivesTheSerialResultAndStatus5) {
    const int n = 300;
    auto full = spd_matrix(n, 13);
    // Only diagonal entry 250 changes. The bad pivot is thus met late, when much of the matrix has
    // already been worked on.
    for (int i = 0; i < n; ++i) full[size_t(i) * (n + 1)] -= (i == 250 ? 1e4 : 0.0);
    const auto packed = kortest::to_packed(full, n);
    const Result ref = serial(packed, n);
    for (int32_t threads : {1, 2, 4}) {
        const Result got = tiled(packed, n, threads);
        EXPECT_EQ(got.status, 5);
        EXPECT_EQ(got.pivots, ref.pivots);
        EXPECT_EQ(got.rank, ref.rank);
        // Exact equality, unlike the test above: the result has to come from the serial rows run
        // on the original input, not on partly factored tiles.
        EXPECT_EQ(got.logdet, ref.logdet);
        EXPECT_EQ(got.factor, ref.factor);
    }
}

// An interrupted caller: status 13, and still the serial rows' result.
TEST_F(PackedAdapter, AnInterruptGives13AndTheSerialResult) {
    const int n = 1000;  // more than one tile for one thread and for four
    const auto packed = kortest::to_packed(spd_matrix(n, 14, 900), n);
    const Result ref = serial(packed, n);
    for (int32_t threads : {1, 4}) {
        void* task = kor_current_task();
        // The interrupt is pending before the call starts, so the outcome does not depend on
        // timing.
        kor_interrupt_task(task);
        const Result got = tiled(packed, n, threads);
        // Cleared before the checks, because the word stays set on this task and would interrupt
        // the next thread count and later tests too.
        static_cast<int64_t*>(task)[kTaskInterruptWord] = 0;
        EXPECT_EQ(got.status, 13) << threads;
        EXPECT_EQ(got.pivots, ref.pivots);
        EXPECT_EQ(got.factor, ref.factor);
    }
}

TEST_F(PackedAdapter, NullOutputsStillGiveTheFactor) {
    const int n = 150;
    const auto packed = kortest::to_packed(spd_matrix(n, 3), n);
    const Result ref = serial(packed, n);
    auto a = packed;
    kor_configure_matlib(h, 2, kCholTol);
    EXPECT_EQ(kor_packed_cholesky(h, kCholTol, a.data(), n, nullptr, nullptr, nullptr), 0);
    EXPECT_LT(max_rel_diff(a, ref.factor), 1e-12);
    // Without a handle the serial rows do the work.
    auto b = packed;
    EXPECT_EQ(kor_packed_cholesky(nullptr, kCholTol, b.data(), n, nullptr, nullptr, nullptr), 0);
    // Equal to the last bit, since this is the same serial routine with tolerances built from the
    // same factor; the threaded result above is only close.
    EXPECT_EQ(b, ref.factor);
}

TEST_F(PackedAdapter, SolveMatchesLapack) {
    const int n = 333;
    const auto full = spd_matrix(n, 17);
    std::vector<double> y(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) y[size_t(i)] = std::cos(0.1 * i);
    auto f = full;
    auto x_ref = y;
    int info = 0, one = 1;
    dpotrf_("L", &n, f.data(), &n, &info);
    // dpotrs_ solves in place, which is why x_ref starts as a copy of y.
    dpotrs_("L", &n, &one, f.data(), &n, x_ref.data(), &n, &info);
    for (int32_t threads : {1, 4}) {
        kor_configure_matlib(h, threads, kCholTol);
        // Packed again for each thread count, so neither run depends on what the solve leaves in
        // the array.
        auto packed = kortest::to_packed(full, n);
        std::vector<double> x(static_cast<size_t>(n));
        EXPECT_EQ(kor_packed_solve(h, kCholTol, packed.data(), n, y.data(), x.data()), 0);
        EXPECT_LT(max_rel_diff(x, x_ref), 1e-10);
    }
}

// The fit context's entries: its handle and tolerance, the serial rows without one.
TEST_F(PackedAdapter, FitContextEntries) {
    auto ctx = std::make_unique<KorFitContext>();
    int32_t status = -1;
    ctx->matlib = kor_matlib_create_entry(reinterpret_cast<KorPoolObject*>(host.pool()), nullptr,
                                          &status);
    ASSERT_NE(ctx->matlib, nullptr);
    EXPECT_EQ(status, 0);
    kor_configure_matlib_entry(ctx->matlib, 2, kCholTol);
    EXPECT_EQ(ctx->matlib->threadCount, 2);
    // The context's factor call takes no tolerance argument, so it is set here to the one the
    // reference uses.
    ctx->singchol_tol = kCholTol;
    const int n = 120;
    const auto packed = kortest::to_packed(spd_matrix(n, 23, 100), n);
    const Result ref = serial(packed, n);
    // Route 0 has a handle and an order right at the threaded size, route 1 has no handle, and
    // route 2 raises the size to 121, above the order of 120. All three must agree with the serial
    // rows.
    for (int route = 0; route < 3; ++route) {
        KorMatLibHandle* keep = ctx->matlib;
        if (route == 1) ctx->matlib = nullptr;
        ctx->threaded_chol_size = route == 2 ? n + 1 : n;  // 2: below the threaded size
        auto a = packed;
        Result got;
        got.pivots.assign(size_t(n), '?');
        EXPECT_EQ(kor_packed_cholesky(ctx.get(), a.data(), n, &got.rank, got.pivots.data(), &got.logdet), 0);
        EXPECT_EQ(got.pivots, ref.pivots);
        EXPECT_EQ(got.rank, 100);
        EXPECT_LT(max_rel_diff(a, ref.factor), 1e-12);
        // Put back after each route; otherwise route 2 would run without a handle and the destroy
        // below would not get it.
        ctx->matlib = keep;
    }
    matlib_handle_destroy(&ctx->matlib);
}

TEST(PackedAdapterLimits, OrderBeyondThePackedLimitEndsTheStep) {
    MatrixHost host;
    host::testkit::TestHost& th = host.test_host();
    KorMatLibHandle* h = matlib_handle_create_on_pool(host.pool(), nullptr, nullptr);
    double dummy = 1;
    // Order 65536 needs 65536 * 65537 / 2 = 2147516416 packed entries, above the signed 32-bit
    // maximum of 2147483647, while 65535 still fits. The array holds a single double, so the call
    // must end the step before it reads any matrix entry.
    const auto r = th.runStep([&] { kor_packed_cholesky(h, 1e-9, &dummy, 65536, nullptr, nullptr, nullptr); });
    EXPECT_EQ(r.status, 1016);
    EXPECT_TRUE(th.logContains("more memory than can be addressed"));
}

}  // namespace
