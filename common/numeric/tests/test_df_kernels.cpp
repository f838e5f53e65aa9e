// The scalar df kernels against closed forms: a test of rank 1 has
// A1 = A2 = a and Kenward-Roger df 2/a; directions with equal Satterthwaite df
// nu give nu for the joint test; the degenerate cases give 0 (then 1).
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/df_kernels.h"

namespace nm = ovr::numeric;

TEST(DfKernels, KenwardRogerRankOneIsTwoOverA) {
    for (double a : {1e-4, 0.01, 0.1, 0.3}) {
        const nm::KenwardRogerDf r = nm::kenward_roger_df_from_a1a2(1, a, a, 1e-12);
        EXPECT_NEAR(r.df, 2 / a, 1e-9 * (2 / a)) << a;
        EXPECT_NEAR(r.e_star, 1 / (1 - a), 1e-14) << a;
    }
}

TEST(DfKernels, KenwardRogerLargeSampleScaleTendsToOne) {
    // A1, A2 -> 0: the df grow without bound and lambda -> 1.
    const nm::KenwardRogerDf r = nm::kenward_roger_df_from_a1a2(3, 1e-9, 2e-9, 1e-12);
    EXPECT_GT(r.df, 1e8);
    EXPECT_NEAR(nm::kenward_roger_f_scale(r.df, r.e_star, 1e-12), 1, 1e-8);
}

TEST(DfKernels, KenwardRogerDegenerateTerms) {
    // No rank: nothing to form.
    EXPECT_EQ(nm::kenward_roger_df_from_a1a2(0, 1, 1, 1e-12).df, 0);
    // E* = 0 (A2 = l) leaves the F statistic unscaled.
    const nm::KenwardRogerDf r = nm::kenward_roger_df_from_a1a2(2, 0.5, 2, 1e-12);
    EXPECT_EQ(r.e_star, 0);
    EXPECT_EQ(nm::kenward_roger_f_scale(nm::df_clip(r.df, 100), r.e_star, 1e-12), 0);
    // df at or below 2 leaves it unscaled too.
    EXPECT_EQ(nm::kenward_roger_f_scale(2, 1.5, 1e-12), 0);
}

TEST(DfKernels, ClipToOneAndTheUpperBound) {
    struct {
        double df, upper, want;
    } cases[] = {{0, 120, 1},       {0.4, 120, 1}, {250, 120, 120},
                 {37.5, 120, 37.5}, {250, 0, 250}, {NAN, 10, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(nm::df_clip(c.df, c.upper), c.want) << c.df << " " << c.upper;
}

TEST(DfKernels, SatterthwaiteEigenRoute) {
    // One direction: 2 lambda^2 / v.
    const double lam1[] = {4.0}, v1[] = {0.5};
    EXPECT_NEAR(nm::satterthwaite_eigen_df(1, lam1, v1, 1e-12, 1e-12), 64, 1e-12);
    // Three directions of df 10 each: the joint df is 10.
    const double lam[] = {1.0, 2.0, 3.0}, v[] = {0.2, 0.8, 1.8};
    EXPECT_NEAR(nm::satterthwaite_eigen_df(3, lam, v, 1e-12, 1e-12), 10, 1e-12);
    // A zero eigenvalue neither counts nor adds: the other two still give 10.
    const double lam0[] = {1.0, 1e-13, 3.0}, v0[] = {0.2, 5.0, 1.8};
    EXPECT_NEAR(nm::satterthwaite_eigen_df(3, lam0, v0, 1.110223024625157e-12, 1e-12), 10, 1e-12);
    // No direction with nu > 2: E = 0, hence 0.
    const double lams[] = {1.0, 1.0}, vs[] = {2.0, 4.0};
    EXPECT_EQ(nm::satterthwaite_eigen_df(2, lams, vs, 1e-12, 1e-12), 0);
}
