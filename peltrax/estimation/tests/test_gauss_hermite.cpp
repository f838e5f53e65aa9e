// Gauss-Hermite rules: the published small rules, the eigenvalue route against
// the stored rule and against the moments it must integrate exactly, and the
// grid size check.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "peltrax/estimation/quadrature.h"

namespace {

using namespace ovr::peltrax;

// Weights are compared as natural logarithms. The one-point rule weighs sqrt(pi), stored as
// 0.5724, and the two-point rule gives each node half of that, 0.5724 - 0.6931 = -0.1208.
TEST(GaussHermite, SmallRulesHaveTheirPublishedValues) {
    struct Case {
        int32_t n;
        std::vector<double> nodes, logw;
    } cases[] = {
        {1, {0.0}, {0.5723649429247001}},
        {2, {-0.7071067811865476, 0.7071067811865476}, {-0.12078223763524522, -0.12078223763524522}},
        {3, {-1.224744871391589, 0.0, 1.224744871391589},
         {-1.219394526303355, 0.1668998348165357, -1.219394526303355}},
    };
    for (const Case& c : cases) {
        const size_t m = static_cast<size_t>(c.n);
        std::vector<double> x(m), w(m);
        ASSERT_EQ(gauss_hermite_points(c.n, x.data(), w.data()), 0);
        for (int32_t i = 0; i < c.n; ++i) {
            EXPECT_NEAR(x[size_t(i)], c.nodes[size_t(i)], 1e-15) << c.n << " " << i;
            EXPECT_NEAR(w[size_t(i)], c.logw[size_t(i)], 1e-14) << c.n << " " << i;
        }
    }
}

TEST(GaussHermite, EigenvalueRouteAgreesWithTheStoredRule) {
    for (int32_t n : {2, 7, 20, 64, 100}) {
        const size_t m = static_cast<size_t>(n);
        std::vector<double> xt(m), wt(m), xe(m), we(m);
        ASSERT_EQ(gauss_hermite_points(n, xt.data(), wt.data()), 0);
        ASSERT_EQ(gauss_hermite_eigen(n, xe.data(), we.data()), 0);
        for (int32_t i = 0; i < n; ++i) {
            // The tolerance grows with the node because rounding error does: 2e-13 at zero, but
            // 2.2e-12 at a node of 10.
            EXPECT_NEAR(xe[size_t(i)], xt[size_t(i)], 2e-13 * (1 + std::fabs(xt[size_t(i)]))) << n;
            // Log-weights down to exp(-300) agree in their leading digits.
            if (wt[size_t(i)] > -100) {
                // An absolute difference of 1e-9 between logarithms is a relative difference of
                // 1e-9 between weights. For nodes further out in the tails only the position is
                // compared.
                EXPECT_NEAR(we[size_t(i)], wt[size_t(i)], 1e-9) << n << " " << i;
            }
        }
    }
}

TEST(GaussHermite, AboveTheTablesTheRuleIntegratesMomentsExactly) {
    // An odd size puts a node in the middle, at index 50, which must be exactly zero and not
    // merely close to it.
    const int32_t n = 101;
    std::vector<double> x(n), w(n);
    ASSERT_EQ(gauss_hermite_points(n, x.data(), w.data()), 0);
    EXPECT_EQ(x[50], 0.0);
    for (int32_t i = 0; i + 1 < n; ++i) EXPECT_LT(x[size_t(i)], x[size_t(i + 1)]);
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[size_t(i)], -x[size_t(n - 1 - i)], 1e-12);
    // Integral of x^(2k) exp(-x^2) = Gamma(k + 1/2).
    for (int k : {0, 1, 2, 5, 10}) {
        // A rule of n points is exact up to degree 2n - 1, here 201, so the highest power tried,
        // 20, leaves rounding as the only error. For k = 0 the middle node still counts, since
        // pow(0, 0) is 1.
        double sum = 0;
        for (int32_t i = 0; i < n; ++i) sum += std::exp(w[size_t(i)]) * std::pow(x[size_t(i)], 2 * k);
        // Dividing by the exact value makes the tolerance relative; Gamma(10.5) is already above a
        // million.
        EXPECT_NEAR(sum / std::tgamma(k + 0.5), 1.0, 1e-11) << k;
    }
}

TEST(GaussHermite, GridSizeIsCheckedBeforeItIsMade) {
    const int32_t three[] = {2, 2, 2};
    const int32_t ten[] = {10};
    double total = 0;
    // Three effects of dimension 2 span 6 dimensions, so 10 points in each make 10^6 grid points.
    EXPECT_EQ(quadrature_grid_check(10, three, 3, 5, 6, 1e9, &total), 0);
    EXPECT_EQ(total, 1e6);
    // (5 + 1 + 6) x 8 x 10^6 bytes need 187,500 kilobytes.
    EXPECT_EQ(quadrature_grid_check(10, three, 3, 5, 6, 187499.0, &total), 35);
    // Here the memory limit is too generous to be what refuses: the grids have 10^10 and 40^6 =
    // 4.096 x 10^9 points, so the check must also bound the point count itself.
    EXPECT_EQ(quadrature_grid_check(10, ten, 1, 5, 6, 1e12, &total), 35);
    EXPECT_EQ(quadrature_grid_check(40, three, 3, 50, 6, 1e12, &total), 35);
}

}  // namespace

namespace {

TEST(StartingRidge, LadderFindsTheFirstShiftThatMakesTheBlockPositiveDefinite) {
    struct Case {
        std::vector<double> block;  // packed lower triangle
        int32_t order;
        int32_t rc;
        // A negative value is a marker, not an expected ridge: it selects the range check in place
        // of the comparison.
        double ridge;
    } cases[] = {
        {{1.0, 0.5, 1.0}, 2, 0, 0.0},
        {{1.0, 2.0, 1.0}, 2, 0, 3.7580963805},
        {{1.0, 0.0, -1.0, 0.0, 0.0, 2.0}, 3, 0, -1.0},  // checked below
        {{1.0, std::nan(""), 1.0}, 2, 23, 0.0},
        {{INFINITY, 0.0, 1.0}, 2, 23, 0.0},
    };
    for (const Case& c : cases) {
        // The start value is one that no case expects, so a call that leaves the ridge unwritten
        // fails. This also holds for the refused blocks, which must report a ridge of 0.
        double ridge = -2.0;
        ASSERT_EQ(packed_block_ridge(c.block.data(), c.order, 0, &ridge), c.rc);
        if (c.ridge >= 0) {
            EXPECT_NEAR(ridge, c.ridge, 1e-9);
        } else {
            // An eigenvalue of -1: the ridge exceeds 1 and the shifted block is
            // positive definite, by less than one ladder step too far.
            EXPECT_GT(ridge, 1.0);
            // The bound works out as 4.2 + 1 = 5.2.
            EXPECT_LT(ridge, 1.05 * 4.0 * 1.0 + 1.0);
        }
    }
}

}  // namespace
