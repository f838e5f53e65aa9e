// The serial sweep road: relative pivot tolerance, singular rows zeroed, the
// rank and log-determinant of the swept pivots; and the small shared helpers
// (odometer, profiled product) the estimation uses.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/numeric/grid_odometer.h"
#include "common/numeric/packed_product_profiled.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/tests/test_packed_support.h"
#include "korvel/matrix/kor_sweep_packed.h"

namespace {

using namespace ovr::numeric;
using namespace ovr::numeric::testing;

// An independent reference: twice the sum of the logs of the Cholesky diagonal. It factors a dense
// copy, so the packed input is unchanged, and it needs a positive definite matrix.
double cholesky_logdet(const std::vector<double>& packed, int n) {
    Dense a = to_dense(packed, n);
    int info = 0;
    dpotrf_("U", &n, a.data(), &n, &info);
    EXPECT_EQ(info, 0);
    double s = 0;
    for (int i = 0; i < n; ++i) s += 2 * std::log(a[i * n + i]);
    return s;
}

TEST(SweepPackedLogdet, InvertsAndGivesTheLogDeterminant) {
    std::mt19937_64 rng(7);
    const int n = 12;
    const Dense spd = random_spd(n, rng);
    std::vector<double> a = to_packed(spd, n);
    // Taken before the sweep, which replaces a by its inverse.
    const double expected = cholesky_logdet(a, n);
    std::string pivots(n, 'x');
    std::vector<double> work(n), diag(n);
    double logdet = -1;
    // The return value is the number of pivots swept. The marks start as 'x', so each '1' must
    // have been written by the call.
    EXPECT_EQ(sweep_packed_logdet(a.data(), 0, n, n, pivots.data(), work.data(), diag.data(), 1e-12,
                                  &logdet, 1),
              n);
    EXPECT_EQ(pivots, std::string(n, '1'));
    EXPECT_NEAR(logdet, expected, 1e-10 * std::fabs(expected));
    expect_close(a, to_packed(lapack_spd_inverse(spd, n), n), 1e-9);
}

// Long runs take panels of pivots through BLAS: the same rank, marks and
// zeroed rows as sweeping pivot by pivot, and the same log-determinant and
// entries up to rounding.
TEST(SweepPackedLogdet, LongRunsAgreeWithThePivotByPivotRoad) {
    std::mt19937_64 rng(21);
    // Pivots 10 to 209 are swept, leaving rows on both sides that are updated but never pivots.
    // With 300 rows for 220 columns, the only dependence is the one added below.
    const int rows = 300, n = 220, f = 10, k = 200;
    Dense x = random_dense(rows, n, rng);
    for (int dup : {40, 41, 150})  // copies of earlier columns, scaled
        for (int i = 0; i < rows; ++i) x[static_cast<std::size_t>(i) * n + dup] = 3.0 * x[static_cast<std::size_t>(i) * n + dup - 7];
    const std::vector<double> start = to_packed(gram(x, rows, n), n);

    // The reference sweeps one pivot at a time with sweep_kernel and does the zeroing and the log
    // sum itself.
    std::vector<double> ref = start;
    std::string ref_pivots(n, '0');
    std::vector<double> work(n), diag(n);
    double ref_logdet = 0.0;
    int ref_count = 0;
    for (int i = f; i < f + k; ++i) {
        // The scale is the diagonal before any sweep, not its current value. A diagonal of 4 gives
        // a tolerance of 4e-9; at 1e-9 or less the tolerance is 1e-9 itself, so such a pivot
        // counts as singular.
        const double d0 = std::fabs(start[packed_index(i, i)]);
        // Read before the kernel runs, because the sweep overwrites the pivot that the
        // log-determinant needs.
        const double a_ii = ref[packed_index(i, i)];
        sweep_kernel(ref.data(), i, n, ref_pivots.data(), work.data(), d0 > 1e-9 ? 1e-9 * d0 : 1e-9);
        if (ref_pivots[i] == '1') {
            ref_logdet += std::log(std::fabs(a_ii));
            ++ref_count;
        } else {
            // Only the lower triangle is stored, so the row of a singular pivot lies in two
            // pieces: along row i up to the diagonal, then down column i in the rows below.
            for (int j = 0; j <= i; ++j) ref[packed_index(i, j)] = 0.0;
            for (int j = i + 1; j < n; ++j) ref[packed_index(j, i)] = 0.0;
        }
    }
    // Columns 40, 41 and 150 are three times columns 33, 34 and 143. Each source is swept first,
    // so exactly the three copies are singular and 197 pivots remain.
    ASSERT_EQ(ref_count, k - 3);

    std::vector<double> a = start;
    std::string pivots(n, '0');
    double logdet = 0.0;
    EXPECT_EQ(sweep_packed_logdet(a.data(), f, k, n, pivots.data(), work.data(), diag.data(), 1e-9, &logdet, 1),
              ref_count);
    // Marks outside the range must stay '0' in both strings, so this also catches a panel that
    // runs past either end.
    EXPECT_EQ(pivots, ref_pivots);
    EXPECT_NEAR(logdet, ref_logdet, 1e-10 * std::fabs(ref_logdet));
    expect_close(a, ref, 1e-9);
}

TEST(SweepPackedLogdet, EmptyRangeSweepsNothing) {
    std::vector<double> a{4, 1, 3};
    std::string pivots = "11";
    std::vector<double> work(2), diag(2);
    double logdet = 5;
    EXPECT_EQ(sweep_packed_logdet(a.data(), 1, 0, 2, pivots.data(), work.data(), diag.data(), 1e-8,
                                  &logdet, 1),
              0);
    // The 5 is replaced: an empty product of pivots has log-determinant 0.
    EXPECT_EQ(logdet, 0.0);
    EXPECT_EQ(a, (std::vector<double>{4, 1, 3}));
}

// The tolerance scales with the initial diagonal: a dependent column of a
// matrix with a large diagonal is singular, and a tiny but independent column
// is kept; its row and column are zeroed when singular.
TEST(SweepPackedLogdet, RelativeToleranceDecidesTheRank) {
    // x0 large, x1 = 2 x0 (dependent), x2 tiny and independent.
    const std::vector<double> x0{1e4, 2e4, -1e4, 3e4}, x2{1e-5, -2e-5, 3e-5, 1e-5};
    const int n = 3, rows = 4;
    Dense x(rows * n);
    // The diagonals are 1.5e9, 6e9 and 1.5e-9. Column 1 leaves only rounding error, far below its
    // tolerance of 6. Column 2 leaves 1.5e-9 - 0.09 / 1.5e9 = 1.44e-9, far above its own 1.5e-18.
    // One tolerance scaled by the largest diagonal would drop it.
    for (int r = 0; r < rows; ++r) {
        x[r * n + 0] = x0[r];
        x[r * n + 1] = 2 * x0[r];
        x[r * n + 2] = x2[r];
    }
    std::vector<double> a = to_packed(gram(x, rows, n), n);
    std::string pivots(n, '1');
    std::vector<double> work(n), diag(n);
    double logdet = 0;
    EXPECT_EQ(sweep_packed_logdet(a.data(), 0, n, n, pivots.data(), work.data(), diag.data(), 1e-9,
                                  &logdet, 1),
              2);
    EXPECT_EQ(pivots, "101");
    EXPECT_EQ(a[packed_index(1, 0)], 0.0);
    EXPECT_EQ(a[packed_index(1, 1)], 0.0);
    EXPECT_EQ(a[packed_index(2, 1)], 0.0);
    double s00 = 0, s22 = 0, s02 = 0;
    for (int r = 0; r < rows; ++r) {
        s00 += x0[r] * x0[r];
        s22 += x2[r] * x2[r];
        s02 += x0[r] * x2[r];
    }
    // The second term is what remains of column 2 after column 0 is swept; the singular column
    // adds nothing to the sum.
    EXPECT_NEAR(logdet, std::log(s00) + std::log(s22 - s02 * s02 / s00), 1e-8);
}

TEST(SweepPackedLogdet, ZeroDiagonalIsSingularAtAnyPositiveTolerance) {
    std::vector<double> a{0, 1, 2};
    std::string pivots(2, '0');
    std::vector<double> work(2), diag(2);
    // Only pivot 0 of the two is swept, and the log-determinant pointer may be null. Entry (1, 0)
    // is cleared with the singular row although row 1 is outside the range, and the 2 on its
    // diagonal stays.
    EXPECT_EQ(sweep_packed_logdet(a.data(), 0, 1, 2, pivots.data(), work.data(), diag.data(), 1e-12,
                                  nullptr, 1),
              0);
    EXPECT_EQ(a, (std::vector<double>{0, 0, 2}));
}

TEST(SweepBindingWithoutExtension, TakesTheSerialRoadAtAnyOrder) {
    std::mt19937_64 rng(3);
    const int n = 30;
    const std::vector<double> a0 = to_packed(random_spd(n, rng), n);
    std::vector<double> a = a0, b = a0, work(n), diag(n);
    std::string pa(n, '0'), pb(n, '0');
    double la = 0, lb = 0;
    KorSweepBinding binding;
    // Order 30 is past this threshold, so size alone would not choose the serial road; the binding
    // has no extension set, and that decides it.
    binding.threaded_order = 1;
    EXPECT_EQ(
        kor_sweep_packed_with(binding, a.data(), 0, n, n, pa.data(), work.data(), diag.data(),
                              1e-10, &la, 1),
        sweep_packed_logdet(b.data(), 0, n, n, pb.data(), work.data(), diag.data(), 1e-10, &lb, 1));
    // Bitwise, not merely close: both calls must run the same arithmetic in the same order.
    EXPECT_TRUE(bitwise_equal(a, b));
    EXPECT_EQ(la, lb);
}

TEST(GridOdometer, VisitsEveryCombinationInOrder) {
    // Two dimensions: {1, 2, 3} and {10, 20}.
    const double values[] = {1, 2, 3, 10, 20};
    const int32_t ends[] = {3, 5};
    // Positions index into the joined values array, and each end is one past its dimension's last
    // value, so dimension 1 starts at 3, where dimension 0 ends.
    int32_t positions[] = {0, 3};
    double current[] = {1, 10};
    std::vector<std::pair<double, double>> seen{{current[0], current[1]}};
    // The first argument is the index of the last dimension, which turns fastest. From (1, 20) its
    // position would reach 5, so it returns to 3 and dimension 0 moves on, giving (2, 10). The
    // starting pair is recorded beforehand because each step moves first.
    while (grid_odometer_step(1, current, positions, ends, values))
        seen.emplace_back(current[0], current[1]);
    const std::vector<std::pair<double, double>> expected{{1, 10}, {1, 20}, {2, 10},
                                                          {2, 20}, {3, 10}, {3, 20}};
    EXPECT_EQ(seen, expected);
    // The step that returns false has wrapped every dimension to its start, so the same arrays can
    // be walked again.
    EXPECT_EQ(positions[0], 0);
    EXPECT_EQ(positions[1], 3);
}

TEST(PackedProductProfiled, EqualsTheDenseProductOfBlockStructuredMatrices) {
    // Order 5 with rows 3 and 4 starting at column 3 (two diagonal blocks).
    const int n = 5;
    std::mt19937_64 rng(11);
    Dense a = random_spd(n, rng), b = random_spd(n, rng);
    // Each entry is the first column its row may use. The loop below clears everything between the
    // two blocks, since entries left of the profile have to be zero for both products to agree.
    const int32_t profile[] = {0, 0, 0, 3, 3};
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if ((i >= 3) != (j >= 3)) a[i * n + j] = b[i * n + j] = 0;
    // The outputs are full squares because the product of two symmetric matrices need not be
    // symmetric. ref relies on the zero fill, as it is summed in place.
    std::vector<double> out(n * n), ref(n * n), plain(n * n);
    packed_product_profiled(to_packed(a, n).data(), to_packed(b, n).data(), n, out.data(), profile);
    // A null profile means that every row starts at column 0, so the same product must come out
    // without skipping anything.
    packed_product_profiled(to_packed(a, n).data(), to_packed(b, n).data(), n, plain.data(),
                            nullptr);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int m = 0; m < n; ++m) ref[i * n + j] += a[i * n + m] * b[m * n + j];
    expect_close(out, ref, 1e-12);
    expect_close(plain, ref, 1e-12);
}

}  // namespace
