// Tests of the row-wise packed Cholesky factor.
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/chol_row.h"
#include "common/numeric/tests/test_packed_support.h"

namespace ovr::numeric {
namespace {

using namespace testing;

TEST(PackedCholRow, ClosedFormTwoByTwo) {
    std::vector<double> a{4.0, 2.0, 5.0};
    EXPECT_EQ(packed_chol_row(0, a.data(), 0.0), 4.0);
    EXPECT_EQ(packed_chol_row(1, a.data(), 0.0), 4.0);
    EXPECT_EQ(a, (std::vector<double>{2.0, 1.0, 2.0}));
    std::vector<double> s{4.0, 2.0, 1.0};  // singular: pivot 0
    packed_chol_row(0, s.data(), 1e-12);
    EXPECT_EQ(packed_chol_row(1, s.data(), 1e-12), 0.0);
    EXPECT_EQ(s[2], 0.0);
    EXPECT_EQ(packed_chol_row(-1, s.data(), 0.0), 0.0);
}

TEST(PackedCholRow, AgreesWithLapackAndExtendsAFactor) {
    std::mt19937_64 rng(51);
    for (int n : {1, 4, 25}) {
        Dense a = random_spd(n, rng);
        std::vector<double> p = to_packed(a, n);
        for (int k = 0; k < n - 1; ++k) packed_chol_row(k, p.data(), 0.0);
        // Appending the last row to an existing factor.
        const double d = packed_chol_row(n - 1, p.data(), 0.0);
        int info = 0;
        dpotrf_("U", &n, a.data(), &n, &info);
        ASSERT_EQ(info, 0);
        std::vector<double> ref(p.size());
        for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) ref[pidx(i, j)] = a[i * n + j];
        expect_close(p, ref, 1e-12);
        EXPECT_NEAR(d, ref[pidx(n - 1, n - 1)] * ref[pidx(n - 1, n - 1)], 1e-10);
    }
}

TEST(PackedCholRow, ZeroPivotForcesZerosIntoItsColumn) {
    // Rank-2 matrix of order 3 whose second column repeats the first.
    const Dense x{1, 1, 2, 2, 2, 3, 0, 0, 1};  // 3 x 3, col 1 = col 0
    std::vector<double> p = to_packed(gram(x, 3, 3), 3);
    packed_chol_row(0, p.data(), 1e-10);
    EXPECT_NEAR(packed_chol_row(1, p.data(), 1e-10), 0.0, 1e-12);
    EXPECT_EQ(p[pidx(1, 1)], 0.0);
    packed_chol_row(2, p.data(), 1e-10);
    EXPECT_EQ(p[pidx(2, 1)], 0.0);
    EXPECT_GT(p[pidx(2, 2)], 0.0);
    // A NaN pivot gives a NaN diagonal.
    std::vector<double> q{std::nan(""), 1.0, 2.0};
    packed_chol_row(0, q.data(), 0.0);
    EXPECT_TRUE(std::isnan(q[0]));
}

}  // namespace
}  // namespace ovr::numeric
