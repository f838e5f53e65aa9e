// Row contents of the constructed-effect information tables, worked by hand.
#include <gtest/gtest.h>

#include "common/effects/constructed_info_rows.h"

namespace ovr::effects {
namespace {

TEST(ConstructedInfoRows, LevelValuesText) {
    EXPECT_EQ(level_values_text({"a", "b"}, ' '), "a b");
    EXPECT_EQ(level_values_text({std::string(254, 'x'), "b"}, ' '), "");
    EXPECT_EQ(level_values_text({std::string(253, 'x')}, ','), std::string(253, 'x'));
    // 100 + 1 + 100 leaves 52: the third label of 100 does not fit.
    const std::string h(100, 'h');
    const std::string t = level_values_text({h, h, h, h}, ',');
    EXPECT_EQ(t, h + "," + h + ",...");
    EXPECT_EQ(t.size(), 205u);
    EXPECT_EQ(level_values_text({}, ' '), "");
}

TEST(ConstructedInfoRows, BoundaryKnots) {
    const int expect7[] = {1, 1, 1, 0, 1, 1, 1};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(knot_is_boundary(k, 7, 3), expect7[k]) << k;
    const int expect0[] = {0, 0, 1};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(knot_is_boundary(k, 3, 0), expect0[k]) << k;
}

TEST(ConstructedInfoRows, BSplineColumns) {
    // Degree 0: three knots, three columns; the first starts at the minimum.
    EXPECT_EQ(supporting_knots_width(3, 0), 4);  // 3 + 2 log10(3.5) = 4.09
    const auto r0 = bspline_column_rows({1, 2, 3}, 0, -0.5, 4);
    ASSERT_EQ(r0.size(), 3u);
    EXPECT_EQ(r0[0].supporting, " -1 ");
    EXPECT_EQ(r0[0].left, -0.5);
    EXPECT_EQ(r0[0].right, 1);
    EXPECT_EQ(r0[2].supporting, "2-3 ");
    EXPECT_EQ(r0[2].left, 2);
    EXPECT_EQ(r0[2].right, 3);
    // Cubic on seven knots 10..16: five columns.
    const std::vector<double> X = {10, 11, 12, 13, 14, 15, 16};
    const int32_t w = supporting_knots_width(7, 3);  // 3 + 2 log10(5.5) = 4.48
    EXPECT_EQ(w, 4);
    const auto r3 = bspline_column_rows(X, 3, 0, w);
    ASSERT_EQ(r3.size(), 5u);
    const int starts[] = {1, 1, 2, 3, 4}, ends[] = {4, 5, 6, 7, 7};
    const double lefts[] = {10, 10, 11, 12, 13}, rights[] = {13, 14, 15, 16, 16};
    for (int m = 0; m < 5; ++m) {
        EXPECT_EQ(r3[m].start_knot, starts[m]) << m;
        EXPECT_EQ(r3[m].end_knot, ends[m]) << m;
        EXPECT_EQ(r3[m].left, lefts[m]) << m;
        EXPECT_EQ(r3[m].right, rights[m]) << m;
    }
    EXPECT_EQ(r3[0].supporting, "1-4 ");
    EXPECT_TRUE(bspline_column_rows({1}, 3, 0, w).empty());
}

TEST(ConstructedInfoRows, TruncatedPowerColumns) {
    const double miss = -1e300;  // stands for the special missing value
    const auto rows = power_column_rows({1, 2, 2, 3}, 3, 2, false, miss);
    const int32_t cols[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int32_t powers[] = {0, 1, 2, 3, 3, 3, 2, 3};
    const double breaks[] = {miss, miss, miss, miss, 1, 2, 2, 3};
    ASSERT_EQ(rows.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(rows[i].column, cols[i]) << i;
        EXPECT_EQ(rows[i].power, powers[i]) << i;
        EXPECT_EQ(rows[i].break_knot, breaks[i]) << i;
    }
    // Natural: one power column, the first K - 2 knots; no intercept column.
    const auto nat = power_column_rows({1, 2, 3, 4}, 3, 1, true, miss);
    ASSERT_EQ(nat.size(), 3u);
    EXPECT_EQ(nat[0].power, 1);
    EXPECT_EQ(nat[2].column, 3);
    EXPECT_EQ(nat[2].break_knot, 2);
}

TEST(ConstructedInfoRows, ScalingSums) {
    // Sum and sum of squares from the deviation moments equal the direct ones.
    const double x[] = {1.5, 4.0, 2.5, 7.0}, w[] = {1, 2, 0.5, 1.5};
    const double c = (1.5 + 7.0) / 2;
    double W = 0, S1 = 0, S2 = 0, sum = 0, sumsq = 0;
    for (int i = 0; i < 4; ++i) {
        W += w[i];
        S1 += w[i] * (x[i] - c);
        S2 += w[i] * (x[i] - c) * (x[i] - c);
        sum += w[i] * x[i];
        sumsq += w[i] * x[i] * x[i];
    }
    EXPECT_NEAR(scaling_sum(W, c, S1), sum, 1e-12);
    EXPECT_NEAR(scaling_sum_squares(W, c, S1, S2), sumsq, 1e-11);
}

}  // namespace
}  // namespace ovr::effects
