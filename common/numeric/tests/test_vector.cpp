// Tests of the vector kernels and dot products, and of the BLAS wrappers.
#include <cblas.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "common/numeric/blas_fp_scope.h"
#include "common/numeric/blas_wrappers.h"
#include "common/numeric/tests/test_packed_support.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

using namespace testing;

// The bits form a NaN with a particular payload, copied with memcpy so that they arrive unchanged.
// Ordinary comparisons cannot tell one NaN from another, so the tests below examine the bits.
double missing_value() {
    const std::uint64_t bits = 0xFFFFD10000000000ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

TEST(BlasWrappers, ReportsLibraryAndCompiler) {
    // Printed once so that figures can be compared across machines.
    const char* config = openblas_get_config();
    const char* core = openblas_get_corename();
    ASSERT_NE(config, nullptr);
    std::printf("BLAS: %s (%s); compiler: %s\n", config, core != nullptr ? core : "?", __VERSION__);
}

// Inputs and partial sums are exactly representable, so equality holds whatever the order of
// summation. At n = 5 the dot product is 2 - 3 - 2 + 2.5 - 12 = -12.5, the absolute sum is 15 and
// the largest magnitude is at index 3.
TEST(BlasWrappers, SmallSizesInlineAgreeWithLibrary) {
    const double x[] = {1.0, -3.0, 2.0, 5.0, -4.0};
    const double y[] = {2.0, 1.0, -1.0, 0.5, 3.0};
    for (int n = 0; n <= 5; ++n) {
        double ref = 0.0, asum = 0.0;
        int imax = 0;
        for (int i = 0; i < n; ++i) {
            ref += x[i] * y[i];
            asum += std::fabs(x[i]);
            // The strict comparison keeps the first of equal magnitudes; with n = 0 the loop is
            // skipped and imax stays 0.
            if (std::fabs(x[i]) > std::fabs(x[imax])) imax = i;
        }
        EXPECT_EQ(blas::ddot(n, x, 1, y, 1), ref) << n;
        EXPECT_EQ(blas::dasum(n, x, 1), asum);
        EXPECT_EQ(blas::idamax(n, x, 1), imax) << "0-based index, 0 for n < 1";
        double z[5] = {1, 1, 1, 1, 1};
        blas::daxpy(n, 2.0, x, 1, z, 1);
        // Elements from n onward must keep their 1.0, which shows that daxpy writes nothing past
        // its length.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(z[i], i < n ? 1.0 + 2.0 * x[i] : 1.0);
    }
    // Negative increments walk from the far end, inline or not.
    double a[2] = {0, 0};
    const double b[2] = {1, 2};
    // With increment -1 the source is read from b[1] down to b[0], so a receives 2 and then 1.
    blas::dcopy(2, b, -1, a, 1);
    EXPECT_EQ(a[0], 2.0);
    EXPECT_EQ(a[1], 1.0);
    // Strided idamax.
    const double s[] = {1, 100, -7, 100, 3};
    // The index counts visited elements, not array positions: -7 sits at s[2] but is reported as
    // 1.
    EXPECT_EQ(blas::idamax(3, s, 2), 1);  // elements 1, -7, 3
}

TEST(BlasWrappers, ExceptionsRaisedAfterTheCall) {
    std::feclearexcept(FE_ALL_EXCEPT);
    // Each product is 1e600, beyond the range of double, so the sum is infinite and the overflow
    // flag must be visible once the wrapper returns.
    std::vector<double> x(10, 1e300), y(10, 1e300);
    const double s = blas::ddot(10, x.data(), 1, y.data(), 1);
    EXPECT_TRUE(std::isinf(s));
    EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
    // Flags the caller had raised before the call survive it.
    std::feclearexcept(FE_ALL_EXCEPT);
    // Doubling 1.0 is exact, so the scaling below has no rounding of its own to report and the
    // inexact flag checked afterwards stands for the one raised here.
    std::feraiseexcept(FE_INEXACT);
    std::vector<double> one(10, 1.0);
    blas::dscal(10, 2.0, one.data(), 1);
    EXPECT_TRUE(std::fetestexcept(FE_INEXACT));
    EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW));
    std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(BlasWrappers, NestedScopesRaiseOnceTheOutermostEnds) {
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_INEXACT);
    std::vector<double> x(10, 1e300);
    {
        // This outer scope holds the caller's flags until the closing brace, while the wrapper
        // calls inside it raise theirs in the held environment.
        blas::FpExceptionScope pass;
        EXPECT_FALSE(std::fetestexcept(FE_INEXACT)) << "the caller's flags are held";
        EXPECT_TRUE(std::isinf(blas::ddot(10, x.data(), 1, x.data(), 1)));
        // The inner call's scope leaves the held environment as it is.
        EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
        // Clearing here separates the calls: halving 1e300 cannot overflow, so a flag seen after
        // dscal would be a stale one brought back by an inner scope.
        std::feclearexcept(FE_ALL_EXCEPT);
        blas::dscal(10, 0.5, x.data(), 1);
        EXPECT_FALSE(std::fetestexcept(FE_OVERFLOW));
        EXPECT_TRUE(std::isinf(blas::ddot(10, x.data(), 1, x.data(), 1)));
    }
    // Leaving the block ends the outer scope, and the overflow of the last ddot now reaches the
    // caller.
    EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
    EXPECT_TRUE(std::fetestexcept(FE_INEXACT));
    std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(BlasWrappers, LevelThreeAgainstLoops) {
    std::mt19937_64 rng(1);
    const int m = 4, n = 3, k = 5;
    const Dense a = random_dense(m, k, rng), b = random_dense(k, n, rng);
    Dense c(m * n, 0.0), ref(m * n, 0.0);
    // In row-major layout the leading dimension is the row length: k = 5 for a, and n = 3 for b
    // and c.
    blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::No, m, n, k, 1.0, a.data(), k,
                b.data(), n, 0.0, c.data(), n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < k; ++l) ref[i * n + j] += a[i * k + l] * b[l * n + j];
    expect_close(c, ref, 1e-14);
    // Triangular solve then multiply back.
    Dense t = random_spd(4, rng);
    Dense x{1, 2, 3, 4}, y = x;
    blas::dtrsv(blas::Layout::RowMajor, blas::Uplo::Lower, blas::Trans::No, blas::Diag::NonUnit, 4,
                t.data(), 4, y.data(), 1);
    blas::dtrmv(blas::Layout::RowMajor, blas::Uplo::Lower, blas::Trans::No, blas::Diag::NonUnit, 4,
                t.data(), 4, y.data(), 1);
    expect_close(y, x, 1e-12);
    // Read by rows the matrix is (2 0; 1 4), and its product with (1, 1) is (2, 5). Read by
    // columns it would give (3, 4), so a layout mix-up shows.
    std::vector<float> fa{2.f, 0.f, 1.f, 4.f}, fx{1.f, 1.f}, fy{0.f, 0.f};
    blas::sgemv(blas::Layout::RowMajor, blas::Trans::No, 2, 2, 1.f, fa.data(), 2, fx.data(), 1, 0.f,
                fy.data(), 1);
    EXPECT_EQ(fy[0], 2.f);
    EXPECT_EQ(fy[1], 5.f);
}

TEST(DotProducts, VariantsAgreeWithPlainSum) {
    std::mt19937_64 rng(2);
    // The lengths cover the empty vector and both sides of 8, so that a block loop and its
    // remainder are both exercised.
    for (int n : {0, 1, 2, 3, 7, 8, 9, 17, 100}) {
        const Dense x = random_dense(1, n, rng), y = random_dense(1, n, rng);
        long double ref = 0;
        for (int i = 0; i < n; ++i) ref += static_cast<long double>(x[i]) * y[i];
        // The tolerance grows with the number of terms; max keeps it positive for n = 0.
        const double tol = 1e-13 * std::max(1, n);
        EXPECT_NEAR(dot_product(x.data(), y.data(), n), static_cast<double>(ref), tol);
        EXPECT_NEAR(dot_product_wide(x.data(), y.data(), n), static_cast<double>(ref), tol);
        EXPECT_NEAR(dot_product_two_strides(x.data(), y.data(), n, 1, 1), static_cast<double>(ref),
                    tol);
        EXPECT_NEAR(dot_product_strided(x.data(), 1, y.data(), n), static_cast<double>(ref), tol);
    }
    const double x[] = {1, 9, 2, 9, 3};
    const double y[] = {4, 5, 6};
    // Stride 2 picks 1, 2, 3 out of x and skips the nines, giving 32 against y.
    EXPECT_EQ(dot_product_strided(x, 2, y, 3), 4 + 10 + 18);
    EXPECT_EQ(dot_product_two_strides(x, x, 3, 2, 2), 1 + 4 + 9);
    EXPECT_EQ(dot_product_common_stride(x, x, 3, 2), 14);
}

TEST(DotProducts, PackedRowWalksFullSymmetricRow) {
    std::mt19937_64 rng(3);
    const int n = 9;
    const Dense a = random_spd(n, rng);
    const std::vector<double> p = to_packed(a, n);
    // Twelve values are more than the n = 9 that contiguous rows need, but stride 2 reaches index
    // 2 * (len - 1), so only lengths up to 6 fit.
    const Dense x = random_dense(1, 12, rng);
    for (int k = 0; k < n; ++k)
        for (int len = 1; len <= n; ++len) {
            // Once len exceeds k + 1 the row passes the diagonal. Packed storage holds only the
            // lower triangle, so the kernels must take the remaining elements from column k of
            // later rows.
            double ref = 0.0;
            for (int j = 0; j < len; ++j) ref += a[k * n + j] * x[j];
            const double* row = p.data() + pidx(k, 0);
            EXPECT_NEAR(dot_packed_row_lanes(row, k, x.data(), len, false), ref, 1e-12);
            EXPECT_NEAR(dot_packed_row_lanes(row, k, x.data(), len, true), ref, 1e-12);
            double strided_ref = 0.0;
            for (int j = 0; j < len && 2 * j < 12; ++j) strided_ref += a[k * n + j] * x[2 * j];
            // Lengths whose last strided index falls outside x are skipped, since the kernel would
            // read beyond the vector: len = 6 reads x[10], len = 7 would need x[12].
            if (2 * (len - 1) < 12) {
                EXPECT_NEAR(dot_packed_row_strided(row, k, x.data(), 2, len), strided_ref, 1e-12);
            }
        }
    // k >= n: a plain contiguous dot product.
    EXPECT_EQ(dot_packed_row(p.data(), 50, x.data(), 3), dot_product(p.data(), x.data(), 3));
    // Capability bit selects the lanes; both give the value.
    set_cpu_capability_word(kCpuWideVectorBit);
    // A tolerance of 0 demands the very same value as the direct call with the last argument true.
    EXPECT_NEAR(dot_packed_row(p.data() + pidx(5, 0), 5, x.data(), n),
                dot_packed_row_lanes(p.data() + pidx(5, 0), 5, x.data(), n, true), 0.0);
    // The capability word outlives this test, so it is put back to 0 for those that follow.
    set_cpu_capability_word(0);
}

TEST(DotProducts, PackedRowsAndLowerColumn) {
    std::mt19937_64 rng(4);
    const int n = 7;
    const Dense a = random_spd(n, rng), b = random_spd(n, rng);
    const auto pa = to_packed(a, n), pb = to_packed(b, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double ab = 0.0, aa = 0.0;
            // Both matrices are symmetric, so row i times row j is also element (i, j) of the
            // matrix product; aa uses this by reading column j in place of row j.
            for (int m = 0; m < n; ++m) {
                ab += a[i * n + m] * b[j * n + m];
                aa += a[i * n + m] * a[m * n + j];
            }
            const double v1 =
                packed_rows_dot(pa.data() + pidx(i, 0), i, pb.data() + pidx(j, 0), j, n);
            const double v2 =
                packed_rows_dot(pb.data() + pidx(j, 0), j, pa.data() + pidx(i, 0), i, n);
            EXPECT_NEAR(v1, ab, 1e-11);
            EXPECT_EQ(v1, v2);  // the pair order does not matter
            EXPECT_NEAR(packed_rows_dot(pa.data() + pidx(i, 0), i, pa.data() + pidx(j, 0), j, n),
                        aa, 1e-11);
        }
    // Lower column: L(m,j) over m >= j.
    const Dense x = random_dense(1, n, rng);
    // The packed pointer starts at the diagonal element, while x is passed from its beginning; the
    // kernel gets j so that it can pair L(j,j) with x[j].
    for (int j = 0; j < n; ++j) {
        double ref = 0.0;
        for (int m = j; m < n; ++m) ref += pa[pidx(m, j)] * x[m];
        EXPECT_NEAR(lower_column_dot(pa.data() + pidx(j, j), j, x.data(), n), ref, 1e-12);
    }
}

TEST(VectorKernels, ScaledNormCases) {
    const double v34[] = {3.0, 4.0};
    EXPECT_EQ(scaled_norm(2, 1, v34), 5.0);
    const double zeros[] = {0.0, 0.0, 0.0};
    EXPECT_EQ(scaled_norm(3, 1, zeros), 0.0);
    // Squaring 1e300 would overflow, so the norm has to be formed from scaled values.
    const double big[] = {1e300, 1e300};
    EXPECT_NEAR(scaled_norm(2, 1, big) / 1e300, std::sqrt(2.0), 1e-15);
    // The small entry is 1e-30 of the large one; its square adds nothing at double precision,
    // hence exact equality.
    const double mixed[] = {1e10, 1e-20};
    EXPECT_EQ(scaled_norm(2, 1, mixed), 1e10);
    const double strided[] = {3.0, 99.0, 4.0};
    EXPECT_EQ(scaled_norm(2, 2, strided), 5.0);
    EXPECT_EQ(scaled_norm(0, 1, v34), 0.0);
    EXPECT_EQ(max_abs_strided(strided, 1, 3), 99.0);
}

TEST(VectorKernels, RankOneGuarded) {
    std::vector<double> a(3, 1.0);
    const std::vector<double> before = a;
    const double x[] = {0.0, 2.0};
    EXPECT_EQ(packed_rank1_update_guarded(x, 2, 0.0, a.data()), 0);
    EXPECT_EQ(packed_rank1_update_guarded(x, 2, missing_value(), a.data()), 0);
    // The missing value comes second, so a kernel that updated the first row before checking all
    // of x would alter a[0] and fail the bitwise comparison.
    const double xm[] = {1.0, missing_value()};
    EXPECT_EQ(packed_rank1_update_guarded(xm, 2, 1.0, a.data()), 0);
    EXPECT_TRUE(bitwise_equal(a, before));
    EXPECT_EQ(packed_rank1_update_guarded(x, 2, 1.0, a.data()), 1);
    // In packed order only element (1,1) changes: 1 + 2 * 2 = 5. The products with x[0] = 0 add
    // nothing.
    EXPECT_EQ(a, (std::vector<double>{1.0, 1.0, 5.0}));
    // An empty update counts as done and returns 1, unlike the refused ones above.
    EXPECT_EQ(packed_rank1_update_guarded(x, 0, 1.0, a.data()), 1);
    EXPECT_TRUE(is_missing_bits(missing_value()));
    EXPECT_FALSE(is_missing_bits(std::numeric_limits<double>::quiet_NaN()));
}

TEST(VectorKernels, ElementwiseAndRotation) {
    double v[] = {1.0, 2.0, 3.0};
    // Source and destination are the same array here, so in-place use must work; v becomes 2, 4,
    // 6.
    scale_vector(v, v, 3, 2.0);
    EXPECT_EQ(v[2], 6.0);
    double w[3] = {-1, -1, -1};
    scale_vector(w, v, 0, 2.0);
    EXPECT_EQ(w[0], -1.0);
    scale_vector(w, v, 3, 0.5);
    EXPECT_EQ(w[1], 2.0);
    EXPECT_EQ(vector_sum(v, 3), 12.0);
    vector_add_scalar(w, v, 3, 1.0);
    EXPECT_EQ(w[2], 7.0);
    double x[] = {1.0, 0.0}, y[] = {0.0, 1.0};
    const double c = std::cos(0.3), s = std::sin(0.3);
    // The rotation forms c x + s y and c y - s x: the pair (1, 0) becomes (c, -s) and (0, 1)
    // becomes (s, c).
    plane_rotation(x, 1, y, 1, 2, c, s);
    EXPECT_DOUBLE_EQ(x[0], c);
    EXPECT_DOUBLE_EQ(y[0], -s);
    EXPECT_DOUBLE_EQ(x[1], s);
    EXPECT_DOUBLE_EQ(y[1], c);
    // expm1 near zero against the library's expm1.
    for (double t : {1e-10, -3e-3, 0.009, 0.5, -2.0})
        EXPECT_NEAR(expm1_accurate(t), std::expm1(t),
                    1e-15 * std::fmax(1.0, std::fabs(std::expm1(t))) + 4e-16 * std::fabs(t));
}

}  // namespace
}  // namespace ovr::numeric
