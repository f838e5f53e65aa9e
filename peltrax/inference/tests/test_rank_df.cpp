// Rank of the fixed-effects information, residual degrees of freedom and the
// containment counts of random effects, on designs whose answers are known:
// a collinear column, an empty column, columns of very different scales, more
// columns than observations, and a split plot (whole-plot factor A on six
// subjects, subplot factor B), whose whole-plot error has s - a and whose
// subplot error (s - a)(b - 1) degrees of freedom.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "peltrax/inference/rank_df.h"

namespace {

using namespace ovr::peltrax;

// Packed X'X of the n x c rows.
std::vector<double> gram(const std::vector<std::vector<double>>& rows) {
    const size_t c = rows[0].size();
    std::vector<double> a(c * (c + 1) / 2, 0.0);
    for (const auto& x : rows)
        for (size_t i = 0; i < c; ++i)
            for (size_t j = 0; j <= i; ++j) a[i * (i + 1) / 2 + j] += x[i] * x[j];
    return a;
}

TEST(RankAndResidualDf, FixedEffectsDesigns) {
    std::vector<std::vector<double>> collinear, empty;
    for (int i = 0; i < 7; ++i) {
        const double x = 0.3 * i;
        collinear.push_back({1.0, x, 2 * x + 1});
        empty.push_back({1.0, 0.0, x});
    }
    struct Case {
        std::vector<double> a;
        int32_t p;
        double n;
        int32_t rank;
        double df;
    } cases[] = {
        {gram(collinear), 3, 7, 2, 5},
        {gram(empty), 3, 7, 2, 5},
        {gram({{1, 2, 3}, {1, -1, 0.5}}), 3, 2, 2, 0},  // more columns than observations
        {gram({{1, 2, 3}, {1, -1, 0.5}, {1, 0, 1}}), 3, 2, 3, 0},  // floored at 0
    };
    for (Case& c : cases) {
        const RankDfResult r = rank_and_residual_df(c.a.data(), c.p, c.n, 1e-12, {}, 0, nullptr, 0);
        EXPECT_EQ(r.rank, c.rank);
        EXPECT_EQ(r.residual_df, c.df);
    }
}

TEST(RankAndResidualDf, CountsEveryPivotTheFactorTakesAtLargeScales) {
    // Two columns of sums of squares 1e13 whose second keeps a remainder of
    // 50 after the first: with the relative tolerance 1e-12 the pivot
    // threshold is 10, the factor takes the pivot (sqrt(50) on its diagonal)
    // and the rank must count it.
    const double big = 1e13;
    std::vector<double> a{big, std::sqrt(big * (big - 50.0)), big};
    const RankDfResult r = rank_and_residual_df(a.data(), 2, 10, 1e-12, {}, 0, nullptr, 0);
    EXPECT_GT(a[2], 0.0);
    EXPECT_NEAR(a[2] * a[2], 50.0, 0.1);
    EXPECT_EQ(r.rank, 2);
    EXPECT_EQ(r.residual_df, 8.0);
}

// Split plot: subjects 0-2 at A=1, 3-5 at A=2, each with B = 1, 2, 3.
// Columns: intercept, A (2), B (3), A*B (6), then one intercept per subject.
std::vector<double> split_plot_information() {
    std::vector<std::vector<double>> rows;
    for (int s = 0; s < 6; ++s) {
        const int a = s / 3;
        for (int b = 0; b < 3; ++b) {
            std::vector<double> x(12 + 6, 0.0);
            x[0] = 1;
            x[1 + a] = 1;
            x[3 + b] = 1;
            x[6 + 3 * a + b] = 1;
            x[12 + s] = 1;
            rows.push_back(x);
        }
    }
    return gram(rows);
}

TEST(RankAndResidualDf, ContainmentCountsOfASplitPlot) {
    const std::vector<ContainmentEffect> intercept{{1, 0, -1}};
    struct Case {
        std::vector<double> f;
        double count, df;
    } cases[] = {{{}, 4, 8}, {{2, 2, 2, 2, 2, 2}, 8, 4}};
    for (const Case& c : cases) {
        std::vector<double> a = split_plot_information();
        const RankDfResult r = rank_and_residual_df(a.data(), 12, 18, 1e-12, intercept, 6,
                                                    c.f.empty() ? nullptr : c.f.data(), 1);
        EXPECT_EQ(r.rank, 6);
        ASSERT_EQ(r.containment.size(), 1u);
        EXPECT_EQ(r.containment[0], c.count);
        EXPECT_EQ(r.residual_df, c.df);
    }
    // A smoother's count is its own residual df, not a pivot count.
    std::vector<double> a = split_plot_information();
    const RankDfResult r = rank_and_residual_df(a.data(), 12, 18, 1e-12, {{1, 0, 3.5}}, 6, nullptr, 1);
    EXPECT_EQ(r.containment[0], 3.5);
}

// The subjects' blocks give the widened factor's counts: designs with a
// whole-plot factor, a covariate constant within subject, a column repeated,
// a slope that is empty in some subjects and (in the second) one that
// equals the intercept there; random intercept and slope per subject, with
// and without subject weights.
TEST(RankAndResidualDf, SubjectBlocksEqualTheWidenedFactor) {
    for (int design = 0; design < 2; ++design) {
        const int32_t S = 9, p = 6, q = 3;
        std::vector<std::vector<double>> rows;
        uint64_t seed = 12345 + design;
        auto uniform = [&] {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return double(seed >> 11) / 9007199254740992.0;
        };
        std::vector<double> xx(size_t(p) * (p + 1) / 2, 0.0), xz(size_t(S) * p * q, 0.0),
            zz(size_t(S) * q * (q + 1) / 2, 0.0);
        for (int32_t s = 0; s < S; ++s) {
            const double w = uniform();
            for (int k = 0; k < 4 + s % 3; ++k) {
                const double t = s % 4 == 0 ? 0.0 : design == 1 && s % 4 == 1 ? 1.0 : uniform();
                const std::vector<double> x{1.0, double(s % 3 == 0), w, 3 * w, t, uniform()};
                const std::vector<double> z{1.0, t, t};  // the third repeats the slope
                std::vector<double> row(x);
                for (int32_t j = 0; j < S * q; ++j) row.push_back(0.0);
                for (int32_t b = 0; b < q; ++b) row[size_t(p + s * q + b)] = z[size_t(b)];
                rows.push_back(row);
                for (int32_t a = 0; a < p; ++a) {
                    for (int32_t b = 0; b <= a; ++b) xx[size_t(a) * (a + 1) / 2 + size_t(b)] += x[size_t(a)] * x[size_t(b)];
                    for (int32_t b = 0; b < q; ++b) xz[size_t(s) * p * q + size_t(a) * q + size_t(b)] += x[size_t(a)] * z[size_t(b)];
                }
                for (int32_t a = 0; a < q; ++a)
                    for (int32_t b = 0; b <= a; ++b)
                        zz[size_t(s) * q * (q + 1) / 2 + size_t(a) * (a + 1) / 2 + size_t(b)] += z[size_t(a)] * z[size_t(b)];
            }
        }
        const std::vector<ContainmentEffect> effects{{1, 0, -1}, {2, 1, -1}};
        std::vector<double> f(S);
        for (int32_t s = 0; s < S; ++s) f[size_t(s)] = 1 + s % 2;
        for (const double* factor : {static_cast<const double*>(nullptr), static_cast<const double*>(f.data())}) {
            std::vector<double> a = gram(rows);
            const double n = double(rows.size());
            const RankDfResult widened = rank_and_residual_df(a.data(), p, n, 1e-12, effects, S, factor, 2);
            const RankDfResult blocks =
                subject_blocks_rank_df(xx.data(), p, n, 1e-12, effects, S, xz.data(), zz.data(), factor, 2);
            EXPECT_EQ(blocks.rank, widened.rank);
            EXPECT_EQ(widened.rank, 5);
            EXPECT_EQ(blocks.residual_df, widened.residual_df);
            EXPECT_EQ(blocks.containment, widened.containment);
        }
    }
}

// 120 subjects of 6 rows with a random intercept; a person-level score
// (constant within subject) and a person-level factor: the intercepts add
// S - 3 beyond X (the score and the factor lie in their span).
TEST(RankAndResidualDf, PersonLevelCovariatesOverManySubjects) {
    const int32_t S = 120, p = 4, q = 1, n = 6;
    std::vector<double> xx(size_t(p) * (p + 1) / 2, 0.0), xz(size_t(S) * p * q, 0.0), zz(size_t(S), 0.0);
    for (int32_t s = 0; s < S; ++s) {
        const double score = 11 + (s * 37) % 29, female = s % 5 < 2 ? 1.0 : 0.0;
        for (int k = 0; k < n; ++k) {
            const double x[p] = {1.0, score, female, double(k % 2)};
            for (int32_t a = 0; a < p; ++a) {
                for (int32_t b = 0; b <= a; ++b) xx[size_t(a) * (a + 1) / 2 + size_t(b)] += x[a] * x[b];
                xz[size_t(s) * p + size_t(a)] += x[a];
            }
            zz[size_t(s)] += 1.0;
        }
    }
    const RankDfResult r = subject_blocks_rank_df(xx.data(), p, S * n, 1e-12, {{1, 0, -1}}, S, xz.data(), zz.data(),
                                                  nullptr, 1);
    EXPECT_EQ(r.rank, 4);
    ASSERT_EQ(r.containment.size(), 1u);
    EXPECT_EQ(r.containment[0], S - 3);
    EXPECT_EQ(r.residual_df, S * n - 4 - (S - 3));
}

}  // namespace
