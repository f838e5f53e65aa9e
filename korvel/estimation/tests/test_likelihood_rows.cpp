// The rows of the likelihood-profile tables of a PARMS grid: the smallest
// objective at each distinct value of one parameter, or at each distinct
// pair of values of two; points without an objective (missing or the
// largest double) take no part, and values closer than 1.110223024625157e-13
// count as one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "korvel/estimation/kor_likelihood_graphics.h"

namespace {

constexpr double kNone = 1.7976931348623157e308;

// A grid over two parameters (a, b), objective f(a, b) = (a - 2)^2 + 3 (b - 1)^2 + 10,
// the points in reverse odometer order.
std::vector<double> grid(const std::vector<double>& as, const std::vector<double>& bs) {
    std::vector<double> p;
    for (auto a = as.rbegin(); a != as.rend(); ++a)
        for (auto b = bs.rbegin(); b != bs.rend(); ++b) p.insert(p.end(), {*a, *b, (*a - 2) * (*a - 2) + 3 * (*b - 1) * (*b - 1) + 10});
    return p;
}

TEST(LikelihoodRows, ProfilesTakeTheSmallestObjectivePerValue) {
    const std::vector<double> as = {0, 1, 2, 3}, bs = {0, 0.5, 1, 2};
    const std::vector<double> p = grid(as, bs);
    const int64_t n = int64_t(p.size() / 3);
    // Profile of a: min over b is at b = 1: (a - 2)^2 + 10, ascending a.
    const auto a = kor_likelihood_profile_rows(p.data(), n, 3, 0, -1);
    ASSERT_EQ(a.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(a[k][0], as[k]);
        EXPECT_EQ(a[k][1], (as[k] - 2) * (as[k] - 2) + 10);
    }
    // Profile of b: min over a at a = 2.
    const auto b = kor_likelihood_profile_rows(p.data(), n, 3, 1, -1);
    ASSERT_EQ(b.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(b[k][0], bs[k]);
        EXPECT_EQ(b[k][1], 3 * (bs[k] - 1) * (bs[k] - 1) + 10);
    }
    // The pair: every point once, ordered by a, then b.
    const auto ab = kor_likelihood_profile_rows(p.data(), n, 3, 0, 1);
    ASSERT_EQ(ab.size(), 16u);
    for (size_t k = 0; k < 16; ++k) {
        const double x = as[k / 4], y = bs[k % 4];
        EXPECT_EQ(ab[k][0], x);
        EXPECT_EQ(ab[k][2], y);
        EXPECT_EQ(ab[k][1], (x - 2) * (x - 2) + 3 * (y - 1) * (y - 1) + 10);
    }
}

// A 4 x 4 grid with one point without an objective (missing, or the largest
// double) gives a pair table of 15 rows; a value whose every point lacks an
// objective gives no row of its profile.
TEST(LikelihoodRows, PointsWithoutObjectiveTakeNoPart) {
    for (const double none : {std::numeric_limits<double>::quiet_NaN(), kNone}) {
        std::vector<double> p = grid({0, 1, 2, 3}, {0, 1, 2, 3});
        p[2] = none;  // (3, 3)
        const auto ab = kor_likelihood_profile_rows(p.data(), 16, 3, 0, 1);
        EXPECT_EQ(ab.size(), 15u);
        for (const auto& r : ab) EXPECT_FALSE(r[0] == 3 && r[2] == 3);
        EXPECT_EQ(kor_likelihood_profile_rows(p.data(), 16, 3, 0, -1).size(), 4u);
        for (int k = 0; k < 4; ++k) p[size_t(k) * 3 + 2] = none;  // every point of a = 3
        const auto a = kor_likelihood_profile_rows(p.data(), 16, 3, 0, -1);
        ASSERT_EQ(a.size(), 3u);
        EXPECT_EQ(a.back()[0], 2);
    }
}

// Values within 1.110223024625157e-13 of each other form one row (the
// first value of the run, the smaller objective); values further apart do
// not. A parameter held at one value has a single row.
TEST(LikelihoodRows, NearlyEqualValuesFormOneRow) {
    const double a = 1.0, close = 1.0 + 5e-14, apart = 1.0 + 4e-13;
    const std::vector<double> p = {a, 7, 30, close, 7, 20, apart, 7, 25};
    const auto rows = kor_likelihood_profile_rows(p.data(), 3, 3, 0, -1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], 20);
    EXPECT_EQ(rows[1][0], apart);
    EXPECT_EQ(rows[1][1], 25);
    const auto held = kor_likelihood_profile_rows(p.data(), 3, 3, 1, -1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0][1], 20);
    // Bad arguments give no rows.
    EXPECT_TRUE(kor_likelihood_profile_rows(p.data(), 3, 3, 2, -1).empty());
    EXPECT_TRUE(kor_likelihood_profile_rows(nullptr, 3, 3, 0, -1).empty());
}

}  // namespace
