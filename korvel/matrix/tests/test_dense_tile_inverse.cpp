// The threaded tile inverse and L'L product against the serial routines and
// LAPACK, both forms, several thread counts and tile sizes; the threaded
// sweep against the serial inverse and the sweep formulas; interrupts and
// refused threads end cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/dense_inverse.h"
#include "korvel/matrix/kor_threads.h"
#include "korvel/matrix/packed_adapters.h"
#include "korvel/matrix/tests/matrix_test_host.h"
#include "korvel/matrix/tests/matrix_test_support.h"

namespace {

using kortest::MatrixHost;
using kortest::spd_matrix;

// Largest difference over the lower triangle, against the reference y. The 1 in the divisor makes
// it nearly absolute for small entries and relative for large ones: 1e-9 off at 999 counts as
// 1e-12. The strict upper triangle and padding rows are not looked at.
double lower_diff(const std::vector<double>& x, const std::vector<double>& y, int n, int ld) {
    double m = 0;
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) {
            const size_t e = size_t(i) + size_t(j) * ld;
            m = std::max(m, std::fabs(x[e] - y[e]) / (1 + std::fabs(y[e])));
        }
    return m;
}

class TileInverse : public ::testing::Test {
  protected:
    void SetUp() override {
        MatrixHost::set_core_count(8);
        h = matlib_handle_create(host.allocator(), nullptr, nullptr);
    }
    // The handle goes first: it was created on the allocator of host, and host is destroyed only
    // after TearDown.
    void TearDown() override { matlib_handle_destroy(&h); }
    MatrixHost host;
    KorMatLibHandle* h = nullptr;
};

TEST_F(TileInverse, LowerFormEqualsTheSerialRoutines) {
    for (int n : {60, 161}) {
        // Two padding rows make a mix-up of n and ld show. The orders also vary the last tile: 60
        // is three full tiles of 20, while 161 leaves a tile of order 1 behind eight.
        const int ld = n + 2;
        const auto full = spd_matrix(n, n);
        std::vector<double> a(size_t(ld) * n, 0.0);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) a[size_t(i) + size_t(j) * ld] = full[size_t(i) + size_t(j) * n];
        int info = 0;
        dpotrf_("L", &n, a.data(), &ld, &info);
        auto inv_ref = a;
        dense_triangular_inverse('L', n, inv_ref.data(), ld);
        // The product needs the inverted factor, not the factor itself: inv(A) = inv(L)' inv(L).
        // The threaded pair below keeps the same order on one array.
        auto ltl_ref = inv_ref;
        dense_ltl_product('L', n, ltl_ref.data(), ld);
        for (int t : {20, 32, n}) {
            for (int32_t threads : {1, 2, 4}) {
                matlib_set_int_option(h, 0, threads);
                auto x = a;
                ASSERT_EQ(dense_triangular_inverse_threaded(n, 0, t, ld, x.data(), h), 0);
                EXPECT_LT(lower_diff(x, inv_ref, n, ld), 1e-12) << n << " " << t << " " << threads;
                ASSERT_EQ(dense_ltl_product_threaded(n, 0, t, ld, x.data(), h), 0);
                EXPECT_LT(lower_diff(x, ltl_ref, n, ld), 1e-12) << n << " " << t << " " << threads;
            }
        }
    }
}

TEST_F(TileInverse, UpperFormOnTiledStorageGivesTheInverse) {
    for (int n : {50, 97}) {
        const auto full = spd_matrix(n, 2 * n);
        auto ref = full;
        int info = 0;
        dpotrf_("L", &n, ref.data(), &n, &info);
        // dpotri overwrites ref with the inverse, so the factor is saved first.
        auto factor = ref;
        dpotri_("L", &n, ref.data(), &n, &info);
        // U = L' in the panel storage: the packed rows of L.
        std::vector<double> packed(size_t(n) * (n + 1) / 2);
        // Row i of the packed form starts at i (i + 1) / 2, so L(3, 1) is entry 7.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) packed[size_t(i) * (i + 1) / 2 + j] = factor[size_t(i) + size_t(j) * n];
        for (int t : {16, 24, n}) {
            for (int32_t threads : {1, 3}) {
                matlib_set_int_option(h, 0, threads);
                std::vector<double> tiled(size_t(tiled_size(n, t)));
                kor_packed_to_tiled(packed.data(), tiled.data(), n, t);
                // Form 1 works on tiled storage, which has no leading dimension, so 0 is passed
                // for it.
                ASSERT_EQ(dense_triangular_inverse_threaded(n, 1, t, 0, tiled.data(), h), 0);
                ASSERT_EQ(dense_ltl_product_threaded(n, 1, t, 0, tiled.data(), h), 0);
                std::vector<double> back(packed.size());
                kor_tiled_to_packed(tiled.data(), back.data(), n, t);
                double worst = 0;
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j <= i; ++j) {
                        const double r = ref[size_t(i) + size_t(j) * n];
                        worst = std::max(worst, std::fabs(back[size_t(i) * (i + 1) / 2 + j] - r) / (1 + std::fabs(r)));
                    }
                EXPECT_LT(worst, 1e-11) << n << " " << t << " " << threads;
            }
        }
    }
}

TEST_F(TileInverse, SweepOfTheWholeMatrixIsTheInverse) {
    const int n = 230;
    const auto full = spd_matrix(n, 71);
    auto ref = full;
    ASSERT_EQ(dense_spd_inverse(n, ref.data(), n, kDefaultPivotTolerance, 0), 0);
    for (int32_t threads : {1, 2, 4}) {
        matlib_set_int_option(h, 0, threads);
        auto x = full;
        // '?' is neither answer, so a pivot that was not marked shows up.
        std::string piv(static_cast<size_t>(n), '?');
        ASSERT_EQ(dense_sweep_threaded(n, n, n, x.data(), nullptr, piv.data(), h), 0);
        EXPECT_EQ(piv, std::string(static_cast<size_t>(n), '1'));
        EXPECT_LT(lower_diff(x, ref, n, n), 1e-11) << threads;
    }
}

TEST_F(TileInverse, PartialSweepMatchesTheFormulas) {
    const int n = 260, k = 180, m = n - k;
    auto full = spd_matrix(n, 72);
    // Pivot 30 singular: its row and column of A11 are zero.
    for (int i = 0; i < n; ++i) full[size_t(30) + size_t(i) * n] = full[size_t(i) + size_t(30) * n] = 0;
    // The reference: the sweep without pivot 30, through dense_spd_inverse.
    std::vector<int> keep;
    for (int i = 0; i < k; ++i)
        if (i != 30) keep.push_back(i);
    // keep closes the gap: keep[29] = 29 but keep[30] = 31, and q = 179. Indices into a11 and inv
    // are positions in keep; those into full and x are the original ones.
    const int q = int(keep.size());
    std::vector<double> a11(size_t(q) * q);
    for (int j = 0; j < q; ++j)
        for (int i = 0; i < q; ++i) a11[size_t(i) + size_t(j) * q] = full[size_t(keep[i]) + size_t(keep[j]) * n];
    ASSERT_EQ(dense_spd_inverse(q, a11.data(), q, 1e-12, 0), 0);
    // Only the lower triangle of a11 is read, so an upper index pair is mirrored.
    auto inv = [&](int i, int j) { return i >= j ? a11[size_t(i) + size_t(j) * q] : a11[size_t(j) + size_t(i) * q]; };
    std::vector<double> tol(static_cast<size_t>(k));
    // The bounds are absolute, scaled by the diagonal. For pivot 30 the diagonal and the bound are
    // both 0, so a pivot equal to its bound has to count as singular.
    for (int i = 0; i < k; ++i) tol[size_t(i)] = 1e-9 * std::fabs(full[size_t(i) * (n + 1)]);
    for (int32_t threads : {1, 4}) {
        matlib_set_int_option(h, 0, threads);
        auto x = full;
        std::string piv(static_cast<size_t>(k), '?');
        ASSERT_EQ(dense_sweep_threaded(n, k, n, x.data(), tol.data(), piv.data(), h), 0);
        EXPECT_EQ(piv[30], '0');
        EXPECT_EQ(std::count(piv.begin(), piv.end(), '1'), k - 1);
        double worst = 0;
        for (int r = 0; r < m; ++r)
            for (int c = 0; c < q; ++c) {
                double s = 0;  // -(A21 inv(A11))(r, c)
                for (int l = 0; l < q; ++l) s -= full[size_t(k + r) + size_t(keep[l]) * n] * inv(l, c);
                worst = std::max(worst, std::fabs(x[size_t(k + r) + size_t(keep[c]) * n] - s) / (1 + std::fabs(s)));
            }
        EXPECT_LT(worst, 1e-10);
        // A21 was zero in column 30, and a skipped pivot must not bring anything into it.
        for (int r = 0; r < m; ++r) EXPECT_LT(std::fabs(x[size_t(k + r) + size_t(30) * n]), 1e-60);
        // A22 - A21 inv(A11) A12 on one column.
        for (int r = 0; r < m; ++r) {
            // Each entry sums q * q = 32041 terms, so only the first column of A22 is compared.
            // A12 is read from row k of A21 by symmetry.
            double s = full[size_t(k + r) + size_t(k) * n];
            for (int i = 0; i < q; ++i)
                for (int j = 0; j < q; ++j)
                    s -= full[size_t(k + r) + size_t(keep[i]) * n] * inv(i, j) * full[size_t(k) + size_t(keep[j]) * n];
            EXPECT_NEAR(x[size_t(k + r) + size_t(k) * n], s, 1e-9 * (1 + std::fabs(s)));
        }
    }
}

KernelStartThreadFn g_start = nullptr;
void* refuse_second(HostKernel* k, void* block, int64_t a, int64_t b) {
    // The count runs per calling thread and is not reset between runs: calls 1 and 3 reach the
    // real start function, calls 2 and 4 return null.
    static thread_local int calls = 0;
    if (++calls % 2 == 0) return nullptr;
    return g_start(k, block, a, b);
}

TEST_F(TileInverse, InterruptsAndRefusedThreadsEndCleanly) {
    const int n = 200, t = 20;
    const auto full = spd_matrix(n, 5);
    auto l = full;
    int info = 0;
    dpotrf_("L", &n, l.data(), &n, &info);
    matlib_set_int_option(h, 0, 4);
    void* task = kor_current_task();
    for (bool inverse : {true, false}) {
        auto x = l;
        // The interrupt is set before the call, so the run meets it as already pending and has to
        // answer 13 in place of a result.
        kor_interrupt_task(task);
        const int32_t st = inverse ? dense_triangular_inverse_threaded(n, 0, t, n, x.data(), h)
                                   : dense_ltl_product_threaded(n, 0, t, n, x.data(), h);
        EXPECT_EQ(st, 13);
        // Clearing the word keeps the next call from starting out interrupted.
        static_cast<int64_t*>(task)[kTaskInterruptWord] = 0;
    }
    HostKernel* k = g_host.kernel;
    // The table belongs to the global host, so the real entry is saved here and put back after the
    // two runs; later tests start their threads through it.
    g_start = reinterpret_cast<KernelStartThreadFn>(k->slot[kKernelStartThread]);
    k->slot[kKernelStartThread] = reinterpret_cast<void*>(&refuse_second);
    auto x = l;
    EXPECT_EQ(dense_triangular_inverse_threaded(n, 0, t, n, x.data(), h), 1);
    x = l;
    EXPECT_EQ(dense_ltl_product_threaded(n, 0, t, n, x.data(), h), 1);
    k->slot[kKernelStartThread] = reinterpret_cast<void*>(g_start);
    // Without storage for the run: 1.
    MatrixHost::fail_allocations_after(0);
    x = l;
    EXPECT_EQ(dense_triangular_inverse_threaded(n, 0, t, n, x.data(), h), 1);
    // -1 lifts the limit, which is static and would otherwise outlast this test.
    MatrixHost::fail_allocations_after(-1);
}

}  // namespace
