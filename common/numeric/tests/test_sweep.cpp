// Tests of the sweep operator: one pivot, threaded form and pivot selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_select.h"
#include "common/numeric/sweep_service.h"
#include "common/numeric/sweep_threaded.h"
#include "common/numeric/tests/test_packed_support.h"
#include "common/numeric/tests/test_sweep_runner.h"

namespace ovr::numeric {
namespace {

using namespace testing;

// A packed lower triangle after some sweeps, with the mask that tells which rows are swept ('1')
// and which are not ('0'). The two belong together: the same numbers mean something else under
// another mask.
struct Swept {
    std::vector<double> a;
    std::string mask;
};

// Applies the one-pivot kernel for each listed index, starting from an all-unswept mask. An index
// listed twice is swept and then swept back. The kernel's status is dropped, so a refused pivot
// shows only as a '0' left in the mask.
Swept sweep_pivots(std::vector<double> a, int n, const std::vector<int>& pivots,
                   double tol = 1e-12) {
    std::string mask(static_cast<std::size_t>(n), '0');
    std::vector<double> work(static_cast<std::size_t>(n));
    for (int k : pivots) sweep_kernel(a.data(), k, n, mask.data(), work.data(), tol);
    return {a, mask};
}

TEST(SweepKernel, SmallCasesFromClosedForm) {
    // ((4)): 1/4, then back to 4.
    std::vector<double> a{4.0};
    std::string mask = "0";
    double work[1];
    // The same call goes both ways, and the mask picks the direction: at '0' it sweeps and sets
    // '1', at '1' it undoes the sweep and sets '0'. The values 4 and 1/4 are exact in binary, so
    // equality is tested without a tolerance.
    EXPECT_EQ(sweep_kernel(a.data(), 0, 1, mask.data(), work, 0.0), kSweepDone);
    EXPECT_EQ(a[0], 0.25);
    EXPECT_EQ(mask, "1");
    EXPECT_EQ(sweep_kernel(a.data(), 0, 1, mask.data(), work, 0.0), kSweepDone);
    EXPECT_EQ(a[0], 4.0);
    EXPECT_EQ(mask, "0");

    // ((2,.),(1,3)) on pivot 0: (1/2, 1/2, 3 - 1/2), and back.
    std::vector<double> b{2.0, 1.0, 3.0};
    std::string mb = "00";
    double w2[2];
    sweep_kernel(b.data(), 0, 2, mb.data(), w2, 0.0);
    // Packed order is (0,0), (1,0), (1,1): the pivot 2 becomes 1/2, the entry below it 1·1/2, and
    // the last diagonal 3 - 1·1·1/2 = 2.5.
    EXPECT_EQ(b, (std::vector<double>{0.5, 0.5, 2.5}));
    EXPECT_EQ(mb, "10");
    sweep_kernel(b.data(), 0, 2, mb.data(), w2, 0.0);
    EXPECT_EQ(b, (std::vector<double>{2.0, 1.0, 3.0}));
    EXPECT_EQ(mb, "00");
}

TEST(SweepKernel, FullSweepIsTheInverse) {
    std::mt19937_64 rng(11);
    for (int n : {1, 2, 3, 7, 20, 45}) {
        const Dense a = random_spd(n, rng);
        std::vector<int> order(static_cast<std::size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        // The result of sweeping a set of pivots does not depend on their order beyond rounding,
        // so a random order must still end at the inverse.
        std::shuffle(order.begin(), order.end(), rng);
        const Swept s = sweep_pivots(to_packed(a, n), n, order);
        EXPECT_EQ(s.mask, std::string(static_cast<std::size_t>(n), '1'));
        // Reference: LAPACK dpotrf + dpotri; well-conditioned inputs, so 1e-10.
        expect_close(s.a, to_packed(lapack_spd_inverse(a, n), n), 1e-10);
    }
}

TEST(SweepKernel, PartialSweepGivesInverseSolutionAndResidual) {
    // [A B; B' C] with A 4x4 swept: A^-1, A^-1 B (negated in swept rows
    // against unswept columns, i.e. never in this packed layout since swept
    // rows come first), C - B'A^-1 B.
    std::mt19937_64 rng(5);
    const int p = 4, q = 3, n = p + q;
    const Dense m = random_spd(n, rng);
    Dense a(p * p), b(p * q), c(q * q);
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) a[i * p + j] = m[i * n + j];
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < q; ++j) b[i * q + j] = m[i * n + p + j];
    for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) c[i * q + j] = m[(p + i) * n + p + j];
    const Dense ainv = lapack_spd_inverse(a, p);
    // sol becomes A^-1 B, and resid starts as C and loses B'·sol, which leaves the Schur
    // complement C - B'A^-1 B. Both are built from LAPACK's inverse, independently of the sweep
    // code.
    Dense sol(p * q, 0.0), resid = c;
    for (int i = 0; i < p; ++i)
        for (int j = 0; j < q; ++j)
            for (int k = 0; k < p; ++k) sol[i * q + j] += ainv[i * p + k] * b[k * q + j];
    for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j)
            for (int k = 0; k < p; ++k) resid[i * q + j] -= b[k * q + i] * sol[k * q + j];

    // Only the four indices of block A are swept, in mixed order, so rows 4 to 6 stay unswept and
    // all three kinds of block appear in the result.
    const Swept s = sweep_pivots(to_packed(m, n), n, {2, 0, 3, 1});
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double expect;
            // The loops keep j <= i, so i < p puts both indices in the swept block and no test on
            // j is needed.
            if (i < p)
                expect = ainv[i * p + j];
            else if (j < p)
                expect = sol[j * q + (i - p)];  // row i unswept, column j swept
            else
                expect = resid[(i - p) * q + (j - p)];
            EXPECT_NEAR(s.a[pidx(i, j)], expect, 1e-10) << i << "," << j;
        }

    // Sweeping the unswept rows (swept row against unswept column) negates.
    std::vector<double> t = to_packed(m, n);
    std::string mask(n, '0');
    std::vector<double> work(n);
    // This starts again from the unswept matrix and sweeps only the block of C, so the roles of
    // the two blocks are exchanged.
    for (int k = p; k < n; ++k) sweep_kernel(t.data(), k, n, mask.data(), work.data(), 0.0);
    // Now rows p.. are swept and 0..p-1 not: position (i, j), i >= p > j holds
    // minus the entry of C^-1 B' for the pair.
    Dense cinv = lapack_spd_inverse(c, q);
    for (int i = 0; i < q; ++i)
        for (int j = 0; j < p; ++j) {
            double e = 0.0;
            // b[j * q + k] is B(j, k), read here as B'(k, j), so e is entry (i, j) of C^-1 B'.
            for (int k = 0; k < q; ++k) e += cinv[i * q + k] * b[j * q + k];
            EXPECT_NEAR(t[pidx(p + i, j)], -e, 1e-10);
        }
}

TEST(SweepKernel, SweepingTwiceRestores) {
    std::mt19937_64 rng(3);
    const int n = 25;
    const Dense a = random_spd(n, rng);
    const std::vector<double> orig = to_packed(a, n);
    std::vector<int> order{3, 17, 0, 24, 9, 9, 12};  // 9 swept and unswept again
    Swept s = sweep_pivots(orig, n, order);
    // The second pass undoes the sweeps in reverse order. Index 9 is unswept after the first pass,
    // so its two entries sweep it and then restore it again.
    std::reverse(order.begin(), order.end());
    s = [&] {
        // The second pass has to go on from the mask the first one left. sweep_pivots would start
        // from all '0' and sweep the marked pivots forward a second time instead of back.
        std::string mask = s.mask;
        std::vector<double> x = s.a, work(n);
        for (int k : order) sweep_kernel(x.data(), k, n, mask.data(), work.data(), 0.0);
        return Swept{x, mask};
    }();
    EXPECT_EQ(s.mask, std::string(n, '0'));
    expect_close(s.a, orig, 1e-11);
}

TEST(SweepKernel, ToleranceRuleAndRefusal) {
    struct Case {
        double pivot, tol;
        int status;
    };
    // With d the pivot, a tolerance >= 0 refuses d <= tol, and a negative one refuses |d| <=
    // |tol|. Equality refuses in both, as the rows with 1e-9 show. A NaN makes either comparison
    // false, so it is not refused.
    const Case cases[] = {
        {-2.0, 0.0, kSweepRefused},   // negative pivot never taken with tol >= 0
        {1e-9, 1e-9, kSweepRefused},  // at the tolerance: refused
        {2e-9, 1e-9, kSweepDone},
        {-2.0, -1e-9, kSweepDone},  // negative tolerance: magnitude decides
        {-1e-9, -1e-9, kSweepRefused},
        {0.0, -0.0, kSweepRefused},  // -0.0 >= 0: refused when d <= 0
        {std::numeric_limits<double>::quiet_NaN(), 0.0, kSweepDone},  // NaN is taken
    };
    for (const Case& c : cases) {
        std::vector<double> a{c.pivot, 1.0, 5.0};
        const std::vector<double> before = a;
        std::string mask = "00";
        double work[2];
        EXPECT_EQ(sweep_kernel(a.data(), 0, 2, mask.data(), work, c.tol), c.status)
            << c.pivot << " " << c.tol;
        if (c.status == kSweepRefused) {
            // A refused pivot must leave the matrix and its mask exactly as they were, so the
            // comparison is on bits and not within a tolerance.
            EXPECT_TRUE(bitwise_equal(a, before));
            EXPECT_EQ(mask, "00");
        } else {
            EXPECT_EQ(mask, "10");
        }
    }
    // A negative pivot with a negative tolerance still inverts: ((-2)) -> -1/2.
    std::vector<double> a{-2.0};
    std::string mask = "0";
    double w[1];
    sweep_kernel(a.data(), 0, 1, mask.data(), w, -1e-12);
    EXPECT_EQ(a[0], -0.5);
}

TEST(SweepKernel, InvalidPivotChangesNothing) {
    std::vector<double> a{4.0, 1.0, 3.0};
    std::string mask = "00";
    double w[2];
    // The pivot index must lie in 0..n-1, so for order 2 both -1 and 2 are rejected, as is a null
    // matrix. The matrix and mask are checked only after all three calls, so a change made by one
    // of them would show.
    EXPECT_EQ(sweep_kernel(a.data(), -1, 2, mask.data(), w, 0.0), kSweepInvalidPivot);
    EXPECT_EQ(sweep_kernel(a.data(), 2, 2, mask.data(), w, 0.0), kSweepInvalidPivot);
    EXPECT_EQ(sweep_kernel(nullptr, 0, 2, mask.data(), w, 0.0), kSweepInvalidPivot);
    EXPECT_EQ(a, (std::vector<double>{4.0, 1.0, 3.0}));
    EXPECT_EQ(mask, "00");
}

// ---- threaded form ----

TEST(SweepThreaded, RowSplitFollowsSquareRoots) {
    SweepWork w;
    sweep_setup(4, 1000, 0, false, &w, thread_runner(4));
    ASSERT_FALSE(w.serial);
    ASSERT_EQ(w.jobs.size(), 4u);
    // w = trunc(1000·sqrt(1/4)) = 500; ends trunc(sqrt(i+1)·500), last at n.
    const int ends[] = {500, 707, 866, 1000};
    int start = 0;
    for (int i = 0; i < 4; ++i) {
        // Each job must begin where the one before it ended. A gap would leave rows without their
        // update, and an overlap would update them twice.
        EXPECT_EQ(w.jobs[i].first_row, start);
        EXPECT_EQ(w.jobs[i].end_row, ends[i]);
        start = ends[i];
    }
    sweep_release(&w);
    // Below the minimum order, or one thread: serial.
    SweepWork s1, s2, s3;
    sweep_setup(4, 249, 0, false, &s1, thread_runner(4));
    sweep_setup(1, 1000, 0, false, &s2, thread_runner(1));
    sweep_setup(4, 10, 0, true, &s3, thread_runner(4));
    EXPECT_TRUE(s1.serial);
    EXPECT_TRUE(s2.serial);
    EXPECT_FALSE(s3.serial);  // forced
}

TEST(SweepThreaded, EqualsSerialBitForBit) {
    std::mt19937_64 rng(17);
    for (int threads : {2, 3, 5, 8}) {
        for (int n : {7, 64, 301}) {
            const std::vector<double> a = to_packed(random_spd(n, rng), n);
            std::vector<int> order(static_cast<std::size_t>(n));
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng);
            // Keeping two thirds of the shuffled indices leaves swept and unswept rows mixed,
            // which exercises the sign rules of both. For n = 7 four indices remain; with the
            // repeated one there are five sweeps and three rows end up swept.
            order.resize(static_cast<std::size_t>(n) * 2 / 3);
            order.push_back(order[1]);  // one pivot swept back

            const Swept serial = sweep_pivots(a, n, order, 0.0);
            SweepWork w;
            // The force flag is needed because orders 7 and 64 are below the minimum and would
            // otherwise take the serial path, comparing it with itself.
            sweep_setup(threads, n, 0, true, &w, thread_runner(threads));
            ASSERT_FALSE(w.serial);
            std::vector<double> t = a;
            std::string mask(static_cast<std::size_t>(n), '0');
            for (int k : order) ASSERT_EQ(sweep(t.data(), k, mask.data(), 0.0, &w), kSweepDone);
            // An index equal to n is out of range. The call comes before the comparisons below, so
            // they also show that it left the matrix and mask alone.
            EXPECT_EQ(sweep(t.data(), n, mask.data(), 0.0, &w), kSweepInvalidPivot);
            sweep_release(&w);
            // Bitwise equality means that the row split may not change the arithmetic behind any
            // entry, whatever the number of threads.
            EXPECT_TRUE(bitwise_equal(t, serial.a)) << "threads " << threads << " n " << n;
            EXPECT_EQ(mask, serial.mask);
        }
    }
}

// ---- pivot selection ----

// Rank of X (rows x cols) by LAPACK's column-pivoted QR, |R_ii| > 1e-10·|R_00|.
int qr_rank(Dense x, int rows, int cols) {
    Dense cm(x.size());
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) cm[j * rows + i] = x[i * cols + j];
    // A zero in jpvt marks a column as free to be moved. Pivoting then puts the largest column
    // first, which is why |R_00| can serve as the scale for the rank threshold.
    std::vector<int> jpvt(cols, 0);
    std::vector<double> tau(std::min(rows, cols));
    int lwork = -1, info = 0;
    double q;
    dgeqp3_(&rows, &cols, cm.data(), &rows, jpvt.data(), tau.data(), &q, &lwork, &info);
    lwork = static_cast<int>(q);
    std::vector<double> work(lwork);
    dgeqp3_(&rows, &cols, cm.data(), &rows, jpvt.data(), tau.data(), work.data(), &lwork, &info);
    int r = 0;
    for (int i = 0; i < std::min(rows, cols); ++i)
        if (std::fabs(cm[i * rows + i]) > 1e-10 * std::fabs(cm[0])) ++r;
    return r;
}

TEST(SweepSelect, RankMatchesPivotedQrAndUnsweptRowsAreZero) {
    std::mt19937_64 rng(23);
    for (int trial = 0; trial < 6; ++trial) {
        const int n = 12, rows = 30;
        // Columns: random ones plus combinations of them.
        Dense x = random_dense(rows, n, rng);
        const int dependents = trial;
        for (int d = 0; d < dependents; ++d) {
            // The target may be one of its own two source columns, and then it need not become
            // dependent. For that reason the expected rank is measured by QR and not taken as n -
            // trial.
            const int target = static_cast<int>(rng() % n), s1 = static_cast<int>(rng() % n);
            for (int r = 0; r < rows; ++r)
                x[r * n + target] = 2.0 * x[r * n + s1] - x[r * n + (s1 + 1) % n];
        }
        const int expect = qr_rank(x, rows, n);
        // X'X has the same rank as X, so the number of pivots accepted in the Gram matrix can be
        // compared with the QR rank of X.
        std::vector<double> a = to_packed(gram(x, rows, n), n);
        // The mask begins with every row marked as swept. Those stale marks must be cleared by the
        // call, or the count of '1' below would exceed the rank.
        std::string mask(n, '1');
        std::vector<double> diag(n), work(n);
        double logdet = 1.0;
        const int rank = sweep_select_pivots(a.data(), 0, n - 1, n, mask.data(), diag.data(),
                                             work.data(), 1e-9, &logdet, "zd0", nullptr, 0);
        EXPECT_EQ(rank, expect) << "trial " << trial;
        EXPECT_EQ(std::count(mask.begin(), mask.end(), '1'), rank);
        for (int i = 0; i < n; ++i) {
            if (mask[i] != '0') continue;
            // j runs over the whole order, so the zeros are required in the column of an
            // unselected index as well as in its row.
            for (int j = 0; j < n; ++j) EXPECT_EQ(a[pidx(i, j)], 0.0);
        }
    }
}

TEST(SweepSelect, LogDeterminantEqualsCholeskyDiagonal) {
    std::mt19937_64 rng(29);
    for (int n : {1, 5, 30}) {
        Dense a = random_spd(n, rng);
        // The reference inverse has to be taken before dpotrf, which overwrites a with its
        // Cholesky factor.
        const Dense inverse = lapack_spd_inverse(a, n);
        std::vector<double> p = to_packed(a, n);
        std::string mask(n, '0');
        std::vector<double> diag(n), work(n);
        double logdet = 0.0;
        EXPECT_EQ(sweep_select_pivots(p.data(), 0, n - 1, n, mask.data(), diag.data(), work.data(),
                                      1e-12, &logdet, "zd0", nullptr, 0),
                  n);
        int info = 0;
        dpotrf_("L", &n, a.data(), &n, &info);
        double expect = 0.0;
        // For A = LL' the determinant is the squared product of the diagonal of L, so its
        // logarithm is the sum of 2·ln L_ii. For ((4)), L is 2 and 2·ln 2 = ln 4.
        for (int i = 0; i < n; ++i) expect += 2.0 * std::log(a[i * n + i]);
        EXPECT_NEAR(logdet, expect, 1e-10 * std::fmax(1.0, std::fabs(expect)));
        expect_close(p, to_packed(inverse, n), 1e-10);  // every pivot swept: the inverse
    }
}

TEST(SweepSelect, BorderRowHoldsTheSolution) {
    // [A b; b' c] of order m+1, pivots 0..m-1: the last row holds A^-1 b and
    // c - b'A^-1 b (the residual sum of squares of a regression).
    std::mt19937_64 rng(37);
    const int m = 6, rows = 20;
    const Dense x = random_dense(rows, m + 1, rng);
    const Dense full = gram(x, rows, m + 1);
    Dense a(m * m), b(m);
    for (int i = 0; i < m; ++i) {
        b[i] = full[i * (m + 1) + m];
        for (int j = 0; j < m; ++j) a[i * m + j] = full[i * (m + 1) + j];
    }
    const Dense ainv = lapack_spd_inverse(a, m);
    std::vector<double> p = to_packed(full, m + 1), diag(m + 1), work(m + 1);
    std::string mask(m + 1, '0');
    // The range ends at m - 1, so the border row takes part in the updates but is never a pivot
    // itself. The log-determinant pointer may be null when the value is not wanted.
    EXPECT_EQ(sweep_select_pivots(p.data(), 0, m - 1, m + 1, mask.data(), diag.data(), work.data(),
                                  1e-9, nullptr, "zd0", nullptr, 0),
              m);
    double rss = full[m * (m + 1) + m];
    for (int i = 0; i < m; ++i) {
        double beta = 0.0;
        for (int j = 0; j < m; ++j) beta += ainv[i * m + j] * b[j];
        EXPECT_NEAR(p[pidx(m, i)], beta, 1e-10);
        rss -= b[i] * beta;
    }
    // The residual is a small difference of larger sums, so its error is judged against the
    // original border diagonal and not against the residual itself.
    EXPECT_NEAR(p[pidx(m, m)], rss, 1e-9 * std::fabs(full[m * (m + 1) + m]));
    EXPECT_EQ(mask[m], '0');
}

// The sweep service is a plain function with no context argument, so the recorder finds its list
// through this global. It must point to a live vector for as long as recording_sweep is installed.
std::vector<int>* g_recorded = nullptr;
// Notes the pivot index and then hands the call to the real kernel, so the selection under test
// sees ordinary results. The index is stored before the status is known, so a refused attempt
// would be listed too.
int recording_sweep(double* A, int k, int n, char* mask, double* work, double tol) {
    g_recorded->push_back(k);
    return sweep_kernel(A, k, n, mask, work, tol);
}

TEST(SweepSelect, OrderByRatioWithMarginAndSigns) {
    std::vector<int> order;
    g_recorded = &order;
    set_packed_sweep_service(&recording_sweep);
    // Diagonal matrix: ratios to the copied diagonal are all 1 at first, so
    // the margin keeps index order; without 'd' the values decide.
    std::vector<double> a{1.0, 0.0, 1.0 + 1e-9, 0.0, 0.0, 2.0};
    std::string mask = "000";
    double work[3];
    sweep_select_pivots(a.data(), 0, 2, 3, mask.data(), nullptr, work, 0.0, nullptr, "0", nullptr,
                        0);
    // The diagonal is 1, 1 + 1e-9 and 2. Index 2 wins by value; the lead of index 1 over index 0
    // is within the margin, so the lower index goes first.
    EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));

    // tol >= 0: a negative pivot is never chosen. tol < 0: chosen by |ratio|
    // and reported as not positive; the log-determinant takes its magnitude.
    order.clear();
    std::vector<double> b{1.0, 0.0, -8.0};
    mask = "00";
    double logdet = 0.0;
    // Starting from -1 lets the later check for 0 show that the call really wrote the count.
    int nonpositive = -1;
    EXPECT_EQ(sweep_select_pivots(b.data(), 0, 1, 2, mask.data(), nullptr, work, 1e-12, &logdet,
                                  "z0", nullptr, 0, &nonpositive),
              1);
    EXPECT_EQ(mask, "10");
    EXPECT_EQ(b[2], 0.0);  // zeroed by 'z'
    EXPECT_EQ(nonpositive, 0);

    // The recorder only appends, so the list is emptied before each run whose order is checked.
    order.clear();
    std::vector<double> c{1.0, 0.0, -8.0};
    mask = "00";
    EXPECT_EQ(sweep_select_pivots(c.data(), 0, 1, 2, mask.data(), nullptr, work, -1e-12, &logdet,
                                  "0", nullptr, 0, &nonpositive),
              2);
    EXPECT_EQ(order, (std::vector<int>{1, 0}));
    EXPECT_EQ(nonpositive, 1);
    EXPECT_DOUBLE_EQ(logdet, std::log(8.0));  // ln|-8| + ln 1; not NaN
    // The recorder is taken out before its list pointer is cleared; in the other order a sweep in
    // between would write through a null pointer.
    set_packed_sweep_service(nullptr);
    g_recorded = nullptr;
}

TEST(SweepSelect, EdgeCases) {
    double work[2];
    std::string mask = "00";
    std::vector<double> z{0.0, 0.0, 0.0};
    double logdet = 5.0;
    // Zero matrix: nothing passes, rank 0, log-determinant cleared.
    EXPECT_EQ(sweep_select_pivots(z.data(), 0, 1, 2, mask.data(), nullptr, work, 0.0, &logdet,
                                  "zd0", nullptr, 0),
              0);
    // logdet began at 5, so a 0 here shows that the call resets it even when no pivot is accepted.
    EXPECT_EQ(logdet, 0.0);
    // Empty and invalid ranges.
    EXPECT_EQ(sweep_select_pivots(z.data(), 1, 0, 2, mask.data(), nullptr, work, 0.0, nullptr,
                                  nullptr, nullptr, 0),
              0);
    // The last index is inclusive and must be below the order, so 2 is out of range for order 2.
    // Like the empty range above, this returns 0, and the caller cannot tell the two apart by the
    // result.
    EXPECT_EQ(sweep_select_pivots(z.data(), 0, 2, 2, mask.data(), nullptr, work, 0.0, nullptr,
                                  nullptr, nullptr, 0),
              0);
    // NaN on the diagonal is never selected.
    std::vector<double> nan{std::nan(""), 0.0, 3.0};
    mask = "00";
    std::vector<double> diag(2);
    EXPECT_EQ(sweep_select_pivots(nan.data(), 0, 1, 2, mask.data(), diag.data(), work, 1e-9,
                                  nullptr, "zd0", nullptr, 0),
              1);
    EXPECT_EQ(mask, "01");
    // 'f' with 'd' copies a tiny diagonal as 0, which then never qualifies.
    std::vector<double> tiny{1e-17, 0.0, 3.0};
    mask = "00";
    // The tolerance is 0, so 1e-17 would pass by its own value; it is the copied diagonal of 0
    // that keeps index 0 out.
    EXPECT_EQ(sweep_select_pivots(tiny.data(), 0, 1, 2, mask.data(), diag.data(), work, 0.0,
                                  nullptr, "zdf0", nullptr, 0),
              1);
    EXPECT_EQ(diag[0], 0.0);
    EXPECT_EQ(mask, "01");
    // Being unselected, row 0 is also cleared by 'z', which removes the original 1e-17.
    EXPECT_EQ(tiny[0], 0.0);
}

TEST(SweepSelect, ThreadsOnlyAboveTheMinimumOrder) {
    ThreadRunnerStats stats;
    set_default_parallel_runner(thread_runner(4, &stats));
    std::mt19937_64 rng(31);
    for (int n : {250, 260}) {
        const std::vector<double> a = to_packed(random_spd(n, rng), n);
        std::vector<double> serial = a, threaded = a, diag(n), work(n);
        std::string m1(n, '0'), m2(n, '0');
        double l1 = 0, l2 = 0;
        // The counter is reset for each order, so it covers just the two runs below. The first
        // asks for 0 threads and must not reach the runner at all.
        stats.calls = 0;
        const int r1 = sweep_select_pivots(serial.data(), 0, n - 1, n, m1.data(), diag.data(),
                                           work.data(), 1e-9, &l1, "zd0", nullptr, 0);
        EXPECT_EQ(stats.calls, 0);
        const int r2 = sweep_select_pivots(threaded.data(), 0, n - 1, n, m2.data(), diag.data(),
                                           work.data(), 1e-9, &l2, "zd0", nullptr, 4);
        // Above the minimum order the runner is called once for each swept pivot, so the count
        // equals the rank; at or below it, the request for 4 threads is ignored and the count
        // stays 0.
        EXPECT_EQ(stats.calls, n > kSweepThreadMinOrder ? r2 : 0) << n;
        EXPECT_EQ(r1, r2);
        EXPECT_EQ(l1, l2);
        EXPECT_TRUE(bitwise_equal(serial, threaded));
    }
    // The default runner is shared by the whole process and was given the address of the local
    // stats, so it is replaced before the test returns.
    set_default_parallel_runner(ParallelRunner{});
}

}  // namespace
}  // namespace ovr::numeric
