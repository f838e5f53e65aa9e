// The per-subject products run as plain loops up to kSmallProduct
// multiply-adds and through the BLAS beyond: both roads give the same
// numbers (to rounding), and Z G Z' adds only the lower triangle.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/numeric/blas_wrappers.h"
#include "korvel/estimation/kor_linear.h"

namespace {

namespace blas = ovr::numeric::blas;
using kor_linear::pk;

std::vector<double> random_values(int64_t count, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<double> v(static_cast<size_t>(count));
    for (double& x : v) x = u(rng);
    return v;
}

void expect_close(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], 1e-13 * std::max(1.0, std::fabs(b[i]))) << what << " at " << i;
}

struct Shape {
    int32_t m, n, q;
};

// Shapes of the subject passes (2 x 2 to 10 x 10 blocks), one at the edge of
// the loop road, and ones beyond it that take the BLAS.
const Shape kShapes[] = {{1, 1, 1}, {2, 2, 2}, {10, 2, 2}, {10, 10, 10}, {2, 10, 10},
                         {16, 16, 16}, {16, 16, 17}, {40, 3, 40}, {7, 50, 20}};

TEST(SmallProducts, LoopRoadEqualsTheLibrary) {
    std::mt19937_64 rng(70);
    for (const Shape& s : kShapes) {
        const auto a = random_values(int64_t(s.m) * s.q, rng), b = random_values(int64_t(s.q) * s.n, rng);
        std::vector<double> c(size_t(s.m) * s.n, 7.0), ref(size_t(s.m) * s.n, 0.0);
        kor_linear::gemm(s.m, s.n, s.q, a.data(), b.data(), c.data());
        blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, blas::Trans::No, s.m, s.n, s.q, 1.0, a.data(), s.q,
                    b.data(), s.n, 0.0, ref.data(), s.n);
        expect_close(c, ref, "A B");
        // A'B with A q x m and B q x n.
        const auto at = random_values(int64_t(s.q) * s.m, rng);
        std::vector<double> ct(size_t(s.m) * s.n, 7.0), reft(size_t(s.m) * s.n, 0.0);
        kor_linear::gemm_tn(s.m, s.n, s.q, at.data(), b.data(), ct.data());
        blas::dgemm(blas::Layout::RowMajor, blas::Trans::Yes, blas::Trans::No, s.m, s.n, s.q, 1.0, at.data(), s.m,
                    b.data(), s.n, 0.0, reft.data(), s.n);
        expect_close(ct, reft, "A'B");
        // A x with A m x q.
        const auto x = random_values(s.q, rng);
        std::vector<double> y(size_t(s.m), 7.0), refy(size_t(s.m), 0.0);
        kor_linear::gemv(s.m, s.q, a.data(), x.data(), y.data());
        blas::dgemv(blas::Layout::RowMajor, blas::Trans::No, s.m, s.q, 1.0, a.data(), s.q, x.data(), 1, 0.0,
                    refy.data(), 1);
        expect_close(y, refy, "A x");
    }
}

TEST(SmallProducts, ZGZAddsToThePackedLowerTriangle) {
    std::mt19937_64 rng(71);
    // Orders on both roads (n n q up to kSmallProduct, and beyond).
    for (const auto [n, q] : {std::pair{1, 1}, {10, 2}, {16, 16}, {17, 16}, {40, 3}}) {
        const auto z = random_values(int64_t(n) * q, rng), g = random_values(kor_linear::packed_size(q), rng);
        auto v = random_values(kor_linear::packed_size(n), rng);
        const auto before = v;
        kor_linear::add_zgz(z.data(), g.data(), n, q, v.data());
        // Z G Z' element by element.
        std::vector<double> ref = before;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                double sum = 0.0;
                for (int32_t a = 0; a < q; ++a)
                    for (int32_t b = 0; b < q; ++b) sum += z[size_t(i) * q + a] * g[size_t(pk(a, b))] * z[size_t(j) * q + b];
                ref[size_t(pk(i, j))] += sum;
            }
        expect_close(v, ref, "Z G Z'");
    }
}

// On the loop road every element is its sum over the inner index taken in
// order from 0, exactly: fits do not change by a bit with the blocking of the
// columns (whole blocks of four and the columns left over).
TEST(SmallProducts, LoopRoadSumsInOrderExactly) {
    std::mt19937_64 rng(72);
    for (const Shape& s : {Shape{10, 10, 10}, Shape{3, 7, 5}, Shape{10, 2, 10}, Shape{1, 9, 4}}) {
        const auto a = random_values(int64_t(s.m) * s.q, rng), b = random_values(int64_t(s.q) * s.n, rng);
        const auto at = random_values(int64_t(s.q) * s.m, rng);
        std::vector<double> c(size_t(s.m) * s.n), ct(size_t(s.m) * s.n);
        kor_linear::gemm(s.m, s.n, s.q, a.data(), b.data(), c.data());
        kor_linear::gemm_tn(s.m, s.n, s.q, at.data(), b.data(), ct.data());
        for (int32_t i = 0; i < s.m; ++i)
            for (int32_t j = 0; j < s.n; ++j) {
                double sum = 0.0, sum_t = 0.0;
                for (int32_t l = 0; l < s.q; ++l) {
                    sum += a[size_t(i) * s.q + l] * b[size_t(l) * s.n + j];
                    sum_t += at[size_t(l) * s.m + i] * b[size_t(l) * s.n + j];
                }
                EXPECT_EQ(c[size_t(i) * s.n + j], sum) << i << "," << j;
                EXPECT_EQ(ct[size_t(i) * s.n + j], sum_t) << i << "," << j;
            }
    }
}

}  // namespace
