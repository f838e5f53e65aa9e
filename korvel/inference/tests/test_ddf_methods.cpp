// The between-within split of the denominator df against the error strata of
// split-plot layouts worked out by hand, and the Type 1 rows against the
// forward reduction written out for a small matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvel/inference/kor_ddf_methods.h"
#include "korvel/inference/kor_fixed_tests.h"

namespace {

// Containment by a table: rel[a][b] as effect_containment answers it.
struct Relations {
    std::vector<std::vector<int32_t>> rel;
};
int32_t by_table(void* data, int32_t a, int32_t b) {
    return static_cast<Relations*>(data)->rel[size_t(a)][size_t(b)];
}

struct Layout {
    const char* name;
    std::vector<uint8_t> within;
    std::vector<double> count;
    std::vector<double> rank;
    std::vector<uint8_t> continuous;
    std::vector<std::vector<int32_t>> rel;
    double subjects, residual_df;
    std::vector<double> expect;  // df per effect
};

// Effects Intercept, A, B, A*B (and x, a within covariate, last where given).
// 0 same, 1 row contains column, -1 column contains row, 999 neither.
const std::vector<std::vector<int32_t>> kSplitPlot = {
    {0, -1, -1, -1}, {1, 0, 999, -1}, {1, 999, 0, -1}, {1, 1, 1, 0}};

TEST(BetweenWithin, SplitPlotStrataAndCovariates) {
    const std::vector<Layout> cases = {
        // a = 3 whole-plot treatments, r = 4 whole plots each, b = 3 subplots:
        // whole-plot error a(r - 1) = 9, subplot error a(r - 1)(b - 1) = 18.
        {"balanced", {0, 0, 1, 1}, {24, 24}, {1, 2, 2, 4}, {0, 0, 0, 0}, kSplitPlot, 12, 36 - 9,
         {9, 9, 18, 18}},
        // Three subplots lost in three whole plots: each drops one B level,
        // so the counts lose 3; N = 33 and rank X = 9.
        {"three lost", {0, 0, 1, 1}, {21, 21}, {1, 2, 2, 4}, {0, 0, 0, 0}, kSplitPlot, 12, 33 - 9,
         {9, 9, 15, 15}},
        // A within covariate takes the whole within df.
        {"covariate", {0, 0, 1, 1, 1}, {24, 24, 12}, {1, 2, 2, 4, 1}, {0, 0, 0, 0, 1},
         {{0, -1, -1, -1, -1}, {1, 0, 999, -1, 999}, {1, 999, 0, -1, 999}, {1, 1, 1, 0, 999},
          {1, 999, 999, 999, 0}},
         12, 36 - 10, {9, 9, 17, 17, 17}},
    };
    for (const Layout& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> count(c.within.size(), 0.0);
        for (size_t k = 0, at = 0; k < c.within.size(); ++k)
            if (c.within[k]) count[k] = c.count[at++];
        Relations rel{c.rel};
        ovr::effects::BetWithinInput in;
        in.effect_count = int32_t(c.within.size());
        in.within = c.within.data();
        in.within_count = count.data();
        in.rank = c.rank.data();
        in.between_count = c.subjects;
        in.residual_df = c.residual_df;
        in.containment = &by_table;
        in.containment_data = &rel;
        ovr::effects::BetWithin bw;
        ovr::effects::betwithin_terms(in, &bw);
        EXPECT_EQ(bw.between_df, 9);
        for (int32_t k = 0; k < in.effect_count; ++k) {
            EXPECT_EQ(ovr::effects::betwithin_effect_df(in, bw, k, c.continuous[size_t(k)] != 0, false),
                      c.expect[size_t(k)])
                << k;
            // One unstructured R matrix: every effect takes the between df.
            EXPECT_EQ(ovr::effects::betwithin_effect_df(in, bw, k, false, true), 9) << k;
        }
    }
}

// X'X of a two-level factor (two columns, the second aliased with the
// intercept minus the first) after an intercept, then a covariate.
TEST(TypeOneRows, ForwardReductionAndAliasedColumns) {
    ovr::effects::ModelDesc md;
    md.effects.resize(3);
    md.effects[0].first_column = 0;
    md.effects[0].combination_count = 1;
    md.effects[1].first_column = 1;
    md.effects[1].combination_count = 2;
    md.effects[2].first_column = 3;
    md.effects[2].combination_count = 1;
    md.column_count = 4;
    // Rows of X: (1, 1, 0, x) for x = 1, 2, 4 and (1, 0, 1, x) for x = 3, 5.
    const double X[5][4] = {{1, 1, 0, 1}, {1, 1, 0, 2}, {1, 1, 0, 4}, {1, 0, 1, 3}, {1, 0, 1, 5}};
    std::vector<double> a(10, 0.0);
    for (const auto& r : X)
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j <= i; ++j) a[size_t(i * (i + 1) / 2 + j)] += r[i] * r[j];
    std::vector<ovr::effects::CoefRows> rows;
    kor_type1_rows(md, a.data(), 4, 1e-12, &rows);
    ASSERT_EQ(rows.size(), 3u);
    // Intercept: row 0 of X'X over n = 5.
    ASSERT_EQ(rows[0].rows, 1);
    const double r0[4] = {1, 3.0 / 5, 2.0 / 5, 15.0 / 5};
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(rows[0].row(0)[j], r0[j], 1e-14);
    // The factor keeps one row (its second column is aliased): after the
    // intercept, column 1 has pivot 3 - 9/5 = 6/5 and (1, 2) = -6/5,
    // (1, 3) = 7 - 3*15/5 = -2.
    ASSERT_EQ(rows[1].rows, 1);
    const double r1[4] = {0, 1, -1, -2.0 / (6.0 / 5)};
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(rows[1].row(0)[j], r1[j], 1e-13);
    // The covariate: a single row with 1 in its own column.
    ASSERT_EQ(rows[2].rows, 1);
    EXPECT_DOUBLE_EQ(rows[2].row(0)[3], 1.0);
    EXPECT_EQ(rows[2].row(0)[0], 0.0);
}

}  // namespace
