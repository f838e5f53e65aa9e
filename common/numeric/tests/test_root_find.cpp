#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/numeric/numeric_status.h"
#include "common/numeric/root_find.h"
#include "common/numeric/tests/numeric_test_support.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;

// f(x) = -(x - 3)² + 1.92, maximum 1.92 at 3; level 0 at 3 ± √1.92.
struct Parabola {
    std::vector<double> xs;
    double fail_above = INFINITY;  // callback failure at or beyond this x
    bool integer_only = false;
};

void parabola(double x, double* value, std::int32_t* status, void* data) {
    auto* p = static_cast<Parabola*>(data);
    p->xs.push_back(x);
    if (p->integer_only) {
        EXPECT_EQ(x, std::floor(x)) << "not a whole number: " << x;
    }
    if (x >= p->fail_above) {
        *status = 9;
        return;
    }
    *status = 0;
    *value = -(x - 3) * (x - 3) + 1.92;
}

RootSearch search(Parabola* p, std::int32_t task, double offset) {
    RootSearch s{};
    s.task = task;
    s.step = 0.5;
    s.tolerance = 1e-10;
    s.mode = kRootUnbounded;
    s.callback = parabola;
    s.callback_data = p;
    s.x0 = 3.0;
    s.offset = offset;
    return s;
}

TEST(RootFind, ParabolaLevelZeroOnBothSides) {
    // Target 0: the relative level test can never pass, so each side ends when the
    // secant points become indistinguishable (-1), with the last point at the crossing.
    Parabola p;
    RootSearch s = search(&p, kRootTaskUp | kRootTaskDown, -1.92);
    EXPECT_EQ(root_find_1d(&s, 1), kRootIndistinguishable);
    EXPECT_TRUE(near_rel(s.upper_x, 3 + std::sqrt(1.92), 1e-12));
    EXPECT_TRUE(near_rel(s.lower_x, 3 - std::sqrt(1.92), 1e-12));
    EXPECT_EQ(s.bound_reached, 0);
    EXPECT_EQ(s.f0, 1.92);
}

TEST(RootFind, ParabolaNonZeroLevelInEveryMode) {
    // Level 0.92 at 3 ± 1; the tolerance applies to the level, so x carries about
    // tolerance / |f'| = 1e-10 / 2.
    for (std::int32_t mode : {kRootUnbounded, kRootLowerBound, kRootBothBounds}) {
        Parabola p;
        RootSearch s = search(&p, kRootTaskUp | kRootTaskDown, -1.0);
        s.mode = mode;
        s.lower_bound = -10.0;
        s.upper_bound = 20.0;
        EXPECT_EQ(root_find_1d(&s), 0) << mode;
        EXPECT_NEAR(s.upper_x, 4.0, 1e-10) << mode;
        EXPECT_NEAR(s.lower_x, 2.0, 1e-10) << mode;
        EXPECT_NEAR(s.upper_f, 0.92, 1e-10 * 0.92);
        if (mode != kRootUnbounded) {
            EXPECT_FALSE(is_special_missing(s.f_near_lower)) << mode;
        }
        EXPECT_EQ(is_special_missing(s.f_near_upper), mode != kRootBothBounds) << mode;
    }
}

TEST(RootFind, BoundAboveTargetSkipsTheSide) {
    // Upper bound 3.5 lies inside the level set: f near it exceeds the target, so the
    // upward side is skipped with bit 2 and no further evaluation.
    Parabola p;
    RootSearch s = search(&p, kRootTaskUp, -1.0);
    s.mode = kRootBothBounds;
    s.lower_bound = 0.0;
    s.upper_bound = 3.5;
    EXPECT_EQ(root_find_1d(&s), 0);
    EXPECT_EQ(s.bound_reached, kRootReachedUpper);
    EXPECT_EQ(p.xs.size(), 3u);  // near lower, near upper, x0
}

TEST(RootFind, LowerBoundStartAndFirstTrialPoint) {
    // Mode 2 with x0 at the lower bound: the first trial point is lower + step.
    Parabola p;
    RootSearch s = search(&p, kRootTaskUp, -1.0);
    s.mode = kRootLowerBound;
    s.lower_bound = 3.0;
    s.skip_bound_values = kRootSkipLower;
    ASSERT_EQ(root_find_1d(&s), 0);
    ASSERT_GE(p.xs.size(), 2u);
    EXPECT_EQ(p.xs[1], 3.5);
    EXPECT_NEAR(s.upper_x, 4.0, 1e-10);
}

TEST(RootFind, HalvingOnFailureAndItsLimit) {
    // Failures beyond 3.2: each failure halves the step (and takes the root of the
    // factor); the crossing at 4 can never be reached, so after 20 halvings: 10000.
    Parabola p;
    p.fail_above = 3.2;
    RootSearch s = search(&p, kRootTaskUp, -1.0);
    s.mode = kRootLowerBound;
    s.lower_bound = 0.0;
    s.skip_bound_values = kRootSkipLower;
    s.halve_on_failure = 1;
    EXPECT_EQ(root_find_1d(&s), kRootTooManyHalvings);
    EXPECT_EQ(s.halvings, 21);
    // Without halving the callback's own status ends the side.
    Parabola q;
    q.fail_above = 3.2;
    RootSearch t = search(&q, kRootTaskUp, -1.0);
    EXPECT_EQ(root_find_1d(&t), 9);
}

TEST(RootFind, FailureOnOneSideIsNotHiddenByTheOther) {
    // The upward side fails (status 9) while the downward side ends with -1: the
    // combined status reports the failure (a bitwise OR would give -1, the accepted one).
    Parabola p;
    p.fail_above = 3.2;
    RootSearch s = search(&p, kRootTaskUp | kRootTaskDown, -1.92);
    EXPECT_EQ(root_find_1d(&s), 9);
    EXPECT_TRUE(near_rel(s.lower_x, 3 - std::sqrt(1.92), 1e-12));
}

TEST(RootFind, EvaluationLimitAndBadRequests) {
    Parabola p;
    RootSearch s = search(&p, kRootTaskUp, -1.0);
    s.evaluation_limit = 3;
    EXPECT_EQ(root_find_1d(&s), kRootEvaluationLimit);
    Parabola q;
    RootSearch t = search(&q, kRootTaskUp, -1.0);
    t.evaluation_limit = 0;  // 10000
    EXPECT_EQ(root_find_1d(&t), 0);
    EXPECT_EQ(t.evaluation_limit, 10000);
    Parabola r;
    RootSearch u = search(&r, kRootTaskUp, -1.0);
    u.mode = 5;
    EXPECT_EQ(root_find_1d(&u), kRootBadRequest);
    Parabola w;
    RootSearch v = search(&w, kRootTaskDown, -1.0);
    v.mode = kRootLowerBound;
    v.lower_bound = 3.5;  // x0 below the lower bound
    v.skip_bound_values = kRootSkipLower;
    EXPECT_EQ(root_find_1d(&v), kRootBadRequest);
}

TEST(RootFind, IntegerSearch) {
    // Level 0.42 crossed at 3 ± 1.2247; on whole numbers the result is the first whole
    // number beyond each crossing, where f is already below the target: 5 and 1.
    Parabola p;
    p.integer_only = true;
    RootSearch s = search(&p, kRootTaskUp | kRootTaskDown, -1.5);
    s.integer_flag = 1;
    s.step = 1;
    EXPECT_EQ(root_find_1d(&s), 0);
    EXPECT_EQ(s.upper_x, 5.0);
    EXPECT_EQ(s.lower_x, 1.0);
    EXPECT_LT(s.upper_f, 1.92 - 1.5);
}

TEST(RootFind, LocatesTheMaximum) {
    Parabola p;
    RootSearch s = search(&p, kRootTaskMaximum, 0.0);
    s.start = -4.0;
    s.step = 0.3;
    s.tolerance = 1e-9;
    EXPECT_EQ(root_find_1d(&s), 0);
    EXPECT_NEAR(s.x0, 3.0, 1e-8);
    EXPECT_NEAR(s.f0, 1.92, 1e-12);
    Parabola q;
    q.integer_only = true;
    RootSearch t = search(&q, kRootTaskMaximum, 0.0);
    t.integer_flag = 1;
    t.start = 11.0;
    t.step = 1;
    EXPECT_EQ(root_find_1d(&t), 0);
    EXPECT_EQ(t.x0, 3.0);
}

}  // namespace
}  // namespace ovr::numeric
