// The small dense and packed routines: the scaled-pivot LU against LAPACK,
// the inverse from LU factors, packed solves and conversions, Householder
// reflections, the daxpy wrappers' floating-point environment.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/numeric/lu_decompose.h"
#include "korvel/matrix/dense_small.h"
#include "korvel/matrix/tests/matrix_test_support.h"

namespace {

// The row order travels in this buffer too: for n = 2 it holds 9 doubles, and the test below finds
// the int32 permutation from double 6 on. A later solve with the saved factor therefore needs the
// same buffer, unchanged.
std::vector<double> work_for(int n) { return std::vector<double>(static_cast<size_t>(4 * n + 1), 0.0); }

TEST(ScaledPivotLu, DeterminantCases) {
    struct Case {
        // In these cases 0 means a usable factor, 3 a singular matrix where only the last pivot
        // vanishes, 2 an earlier column without a pivot, and 100 a determinant beyond the range of
        // double: 1e200 * 1e200 = 1e400 is answered with the largest double.
        std::vector<double> a;
        int32_t status;
        double det;
    } cases[] = {
        {{0, 2, 3, 4}, 0, -6.0},
        {{1, 2, 2, 4}, 3, 0.0},
        {{1, 2, 3, 0, 0, 0, 4, 5, 7}, 3, 0.0},          // a row of zeros
        {{1, 2, 3, 0, 0, 0, 0, 0, 0}, 2, 0.0},          // two zero rows: no pivot in column 1
        {{2, 0, 0, 0, 3, 0, 0, 0, -4}, 0, -24.0},
        {{1e200, 0, 0, 1e200}, 100, 1.7976931348623157e308},
    };
    for (auto& c : cases) {
        const int n = int(std::lround(std::sqrt(double(c.a.size()))));
        auto w = work_for(n);
        // No case expects -1, so a determinant of 0.0 for a singular matrix shows that the routine
        // wrote it.
        double det = -1;
        EXPECT_EQ(kor_lu_scaled_pivot(c.a.data(), &det, n, 0, w.data(), kLuDeterminant), c.status);
        EXPECT_DOUBLE_EQ(det, c.det);
    }
    std::vector<double> a = {0, 2, 3, 4};
    auto w = work_for(2);
    double det;
    kor_lu_scaled_pivot(a.data(), &det, 2, 0, w.data(), kLuDeterminant);
    // Column 0 is (0, 3), so row 1 must supply the first pivot and the order becomes 1, 0. That
    // one exchange gives the sign: -(3 * 2) = -6.
    const auto* perm = reinterpret_cast<const int32_t*>(w.data() + 6);
    EXPECT_EQ(perm[0], 1);
    EXPECT_EQ(perm[1], 0);
}

TEST(ScaledPivotLu, SolvesLikeLapackAndReusesTheFactor) {
    const int n = 40, m = 3;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> a(size_t(n) * n), b(size_t(n) * m);
    for (double& v : a) v = u(gen);
    for (int i = 0; i < n; ++i) a[size_t(i) * n] *= 1e6;  // rows of very different scale
    for (double& v : b) v = u(gen);
    // LAPACK on the transposed (column-major) copy.
    std::vector<double> at(a.size()), bt(b.size());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) at[size_t(i) + size_t(j) * n] = a[size_t(i) * n + j];
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < m; ++c) bt[size_t(i) + size_t(c) * n] = b[size_t(i) * m + c];
    std::vector<int> ipiv(static_cast<size_t>(n));
    int info = 0;
    dgetrf_(&n, &n, at.data(), &n, ipiv.data(), &info);
    dgetrs_("N", &n, &m, at.data(), &n, ipiv.data(), bt.data(), &n, &info);
    auto w = work_for(n);
    auto lu = a, x = b;
    ASSERT_EQ(kor_lu_scaled_pivot(lu.data(), x.data(), n, m, w.data(), kLuFactorSolve), 0);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < m; ++c)
            EXPECT_NEAR(x[size_t(i) * m + c], bt[size_t(i) + size_t(c) * n],
                        1e-9 * (1 + std::fabs(bt[size_t(i) + size_t(c) * n])));
    // Mode 1 reuses the factor for new right-hand sides.
    auto x2 = b;
    // lu and w have to come unchanged from the factoring call, since the row order is in w. The
    // same operations on the same factor must repeat exactly, hence equality and not a tolerance.
    ASSERT_EQ(kor_lu_scaled_pivot(lu.data(), x2.data(), n, m, w.data(), kLuSolveAgain), 0);
    EXPECT_EQ(x2, x);
    // The log-determinant agrees with LAPACK's pivots.
    double logdet = 0;
    int sign = 1;
    for (int i = 0; i < n; ++i) {
        const double d = at[size_t(i) * (n + 1)];
        logdet += std::log(std::fabs(d));
        if (d < 0) sign = -sign;
        // ipiv is one-based and names the row exchanged at each step, so i + 1 means no exchange.
        // For ipiv = {2, 2} only the first step swaps, and the sign flips once.
        if (ipiv[size_t(i)] != i + 1) sign = -sign;
    }
    auto c = a;
    KorLuLogdet r{};
    EXPECT_EQ(kor_lu_logdet(c.data(), &r, n, w.data()), 0);
    EXPECT_EQ(r.sign, sign);
    EXPECT_NEAR(r.logdet, logdet, 1e-9 * std::fabs(logdet));
    std::vector<double> singular = {1, 2, 2, 4};
    EXPECT_EQ(kor_lu_logdet(singular.data(), &r, 2, w.data()), 3);
    EXPECT_EQ(r.sign, 0);
    const double missing_m = kor_missing_for_char(u'M');
    // The missing values checked in the next test are NaN patterns, and a NaN is unequal to
    // itself, so the bytes are compared.
    EXPECT_EQ(std::memcmp(&r.logdet, &missing_m, 8), 0);
}

TEST(MissingValues, CharactersMapToTheHostValues) {
    auto bits = [](double d) {
        uint64_t b;
        std::memcpy(&b, &d, 8);
        return b;
    };
    EXPECT_EQ(bits(kor_missing_for_char(u'q')), bits(kor_missing_for_char(u'Q')));
    EXPECT_EQ(bits(kor_missing_for_char(u'A')), 0xFFFFBE0000000000ull);
    EXPECT_EQ(bits(kor_missing_for_char(u'.')), 0xFFFFD10000000000ull);
    EXPECT_EQ(bits(kor_missing_for_char(u'-')), 0xFFFFD20000000000ull);
    EXPECT_EQ(bits(kor_missing_for_char(u'_')), 0xFFFFD20000000000ull);
    EXPECT_EQ(bits(kor_missing_for_char(u'7')), 0xFFFFD10000000000ull);
    EXPECT_EQ(kor_text_length(nullptr), 0);
    EXPECT_EQ(kor_text_length("abc"), 3);
}

TEST(InplaceInverse, FromLuDecomposeFactors) {
    const int n = 30;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> a(size_t(n) * n);
    for (double& v : a) v = u(gen);
    auto f = a;
    std::vector<int32_t> piv(static_cast<size_t>(n));
    ASSERT_EQ(ovr::numeric::lu_decompose(n, n, 1e-12, nullptr, f.data(), piv.data()), 0);
    std::vector<double> work(static_cast<size_t>(n));
    // The inverse replaces the factors in f. piv must be the one lu_decompose filled with them:
    // its row exchanges turn into column exchanges of the inverse, and without them a * f would
    // not be the identity.
    kor_inplace_inverse(n, n, f.data(), piv.data(), work.data());
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += a[size_t(i) * n + k] * f[size_t(k) * n + j];
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-10);
        }
}

TEST(PackedRoutines, SolvesConversionsAndUpdates) {
    // The packed rows are (2) and (0, 0): x0 = 4 / 2 = 2, then the second diagonal is 0 and x1
    // becomes 0 instead of 5 / 0.
    std::vector<double> L = {2, 0, 0};
    std::vector<double> x = {4, 5};
    EXPECT_EQ(kor_packed_forward_solve(2, L.data(), x.data()), 0);
    EXPECT_EQ(x, (std::vector<double>{2, 0}));
    // L = [2; 1 3], L'x = (5, 6): x1 = 2, x0 = (5 - 1*2)/2.
    std::vector<double> L2 = {2, 1, 3};
    std::vector<double> y = {5, 6};
    kor_packed_back_solve(2, L2.data(), y.data());
    EXPECT_DOUBLE_EQ(y[1], 2.0);
    EXPECT_DOUBLE_EQ(y[0], 1.5);
    // A 3x3 strided matrix, its trailing triangle from (1, 1).
    const double s[] = {1, 0, 0, 0, 2, 0, 0, 3, 4, 99, 99, 99};
    double p[3];
    kor_strided_to_packed(s, p, 2, 3, 3);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 3);
    EXPECT_EQ(p[2], 4);
    // Packed to square in place.
    std::vector<double> sq(9, -1);
    const double packed[] = {1, 2, 3, 4, 5, 6};
    std::memcpy(sq.data(), packed, sizeof packed);
    // Source and target overlap, so an entry must be moved before its place is overwritten:
    // packed[3] = 4, entry (2, 0), ends in sq[6] and mirrored in sq[2], where the packed 3 stood.
    kor_packed_to_square(sq.data(), sq.data(), 3);
    EXPECT_EQ(sq, (std::vector<double>{1, 2, 4, 2, 3, 5, 4, 5, 6}));
    // Row 0 of the symmetric matrix: its column 0.
    std::vector<double> acc(3, 0.0);
    kor_packed_row_axpy(acc.data(), packed, 0, 3, 2.0);
    EXPECT_EQ(acc, (std::vector<double>{2, 4, 8}));
    std::vector<double> acc1(3, 0.0);
    // The pointer is the start of the packed row, 1 * 2 / 2 = 1. Row 1 gives 2 and 3; the rest of
    // the symmetric row is column 1 below the diagonal, here 5.
    kor_packed_row_axpy(acc1.data(), packed + 1, 1, 3, 1.0);
    EXPECT_EQ(acc1, (std::vector<double>{2, 3, 5}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double xs[] = {nan, nan};
    const double ys[] = {1, 2};
    double z[2];
    // 0 * NaN is NaN, so the result equals ys only if a zero factor skips xs altogether.
    kor_vec_add_scaled(z, ys, xs, 2, 0.0);
    EXPECT_EQ(z[0], 1);
    EXPECT_EQ(z[1], 2);
    kor_vec_mul(z, ys, ys, 2);
    EXPECT_EQ(z[1], 4);
    const double block[] = {1, 2, 3, 4};  // 2 x 2
    const double mat[] = {1, 0, 1, 0, 1, 1};  // 2 x 3
    double out[6];
    EXPECT_EQ(kor_block_times_matrix(out, block, mat, 2, 2, 3), 2);
    EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{1, 2, 3, 3, 4, 7}));
}

TEST(Householder, ReflectsAColumn) {
    // A 2 x 1 strided column (3, 4).
    double a[] = {3, 4};
    double store[3] = {9, 9, 9};
    double beta = 0;
    // The stored vector is v = (2, 1), a quarter of (3 + 5, 4), and beta = v'v / 2 = 2.5. The head
    // becomes -5, opposite in sign to 3, so that forming 3 + 5 cancels nothing.
    EXPECT_EQ(householder_make(a, store, 0, 1, 2, &beta), 0);
    EXPECT_DOUBLE_EQ(store[0], 2.0);
    EXPECT_DOUBLE_EQ(store[1], 1.0);
    EXPECT_DOUBLE_EQ(beta, 2.5);
    EXPECT_DOUBLE_EQ(a[0], -5.0);
    EXPECT_EQ(a[1], 0.0);
    // H applied to the original column gives the reflected one.
    double y[] = {3, 4};
    // H y = y - v (v'y) / beta: v'y = 2 * 3 + 1 * 4 = 10 and 10 / 2.5 = 4, so y = (3 - 8, 4 - 4) =
    // (-5, 0).
    EXPECT_EQ(householder_apply(y, store, 0, beta, 1, 2), 0);
    EXPECT_NEAR(y[0], -5.0, 1e-15);
    EXPECT_NEAR(y[1], 0.0, 1e-15);
    double zero[] = {0, 0};
    // A zero column has nothing to reflect: the answer is 1 with beta 0. Applying with beta 0
    // answers 1 as well, since the formula would divide by it.
    EXPECT_EQ(householder_make(zero, store, 0, 1, 2, &beta), 1);
    EXPECT_EQ(beta, 0.0);
    EXPECT_EQ(householder_apply(y, store, 0, 0.0, 1, 2), 1);
    // A 4 x 4 row-major matrix: reflect column 1 from row 1, compare H x.
    double m[16];
    for (int k = 0; k < 16; ++k) m[k] = std::sin(k + 1.0);
    double col[4] = {m[1], m[5], m[9], m[13]};
    double st[10] = {};
    ASSERT_EQ(householder_make(m, st, 1, 4, 4, &beta), 0);
    EXPECT_EQ(householder_apply(col, st, 1, beta, 1, 4), 0);
    EXPECT_NEAR(col[1], m[5], 1e-14);
    EXPECT_NEAR(col[2], 0.0, 1e-14);
    EXPECT_NEAR(col[3], 0.0, 1e-14);
    EXPECT_EQ(col[0], m[1]);
}

TEST(DaxpyWrapper, KeepsTheCallersTraps) {
    const double big = 1e308;
    std::vector<double> x(5, big), y(5, big);
    // Exception flags stay raised until they are cleared, so without this an earlier operation
    // could satisfy the check.
    std::feclearexcept(FE_ALL_EXCEPT);
    kor_daxpy_call(y.data(), x.data(), 1, 5, 10.0);  // overflows
    EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_TRUE(std::isinf(y[0]));
    EXPECT_EQ(fegetexcept(), 0);  // no trap was unmasked
    std::vector<double> z(3, 1.0);
    kor_daxpy_call_strided_y(z.data(), 1, x.data(), 3, 0.0);  // a = 0: nothing
    EXPECT_EQ(z[0], 1.0);
    const double v = kor_fp_fault();
    EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
    std::feclearexcept(FE_ALL_EXCEPT);
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    EXPECT_EQ(bits, 0xFFFFD10000000000ull);
}

}  // namespace
