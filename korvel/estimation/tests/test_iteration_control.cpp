// The convergence test and the Newton step on a prepared record: an objective
// without a likelihood is halved back like a rise (never read as converged),
// the halving limit, the iteration limit before the criterion, and the
// Newton step's parameter check with the bounds left intact.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/tests/estimation_fixture.h"

namespace {

using namespace kor_test;
using kor_linear::pk;

struct Prepared {
    Model m;
    KorEstimationState* s = nullptr;
    Prepared() {
        sleepstudy(m);
        s = &m.build(kMethodReml);
        const std::vector<double> theta{600.0, 10.0, 35.0, 650.0};
        kor_init_covparms(s, theta.data());
        s->bounded_fit = 0;
        kor_objective_at_params(s);
    }
};

TEST(IterationControl, UnusableObjectiveAtTheStartEndsWithoutEstimates) {
    Prepared p;
    p.s->iteration = 0;
    p.s->objective = DBL_MAX;
    EXPECT_EQ(kor_iteration_history(p.s), -3);
    EXPECT_EQ(p.s->fit_done, 0);
}

TEST(IterationControl, UnusableObjectiveLaterIsHalvedBackLikeARise) {
    Prepared p;
    KorEstimationState& s = *p.s;
    s.iteration = 3;
    for (int i = 0; i < 4; ++i) s.previous_cov_parms[i] = s.cov_parms[i] - 2.0;
    const std::vector<double> before(s.cov_parms, s.cov_parms + 4);
    s.objective = DBL_MAX;
    EXPECT_EQ(kor_iteration_history(&s), 100);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(s.cov_parms[i], before[i] - 1.0);
    EXPECT_EQ(s.halvings, 1);
    EXPECT_EQ(s.iteration, 3);
    s.objective = std::nan("");
    EXPECT_EQ(kor_iteration_history(&s), 100);
    s.halving_limit = 2;
    s.objective = DBL_MAX;
    EXPECT_EQ(kor_iteration_history(&s), -2);  // more halvings than the limit
}

TEST(IterationControl, IterationLimitComesBeforeTheCriterion) {
    Prepared p;
    KorEstimationState& s = *p.s;
    kor_derivatives_at_params(&s);
    s.iteration = 1;
    s.max_iterations = 1;
    s.previous_objective = s.objective + 1.0;
    EXPECT_EQ(kor_iteration_history(&s), -1);
}

TEST(IterationControl, NewtonStepKeepsTheBoundsAndShortensIntoValidParameters) {
    Prepared p;
    KorEstimationState& s = *p.s;
    kor_derivatives_at_params(&s);
    const std::vector<double> lower(s.lower_bounds, s.lower_bounds + 4);
    const std::vector<double> upper(s.upper_bounds, s.upper_bounds + 4);
    // A gradient that pushes UN(1,1) far below 0: the step is shortened.
    for (int a = 0; a < 4; ++a) s.hessian[pk(4, a)] = 0.0;
    s.hessian[pk(4, 0)] = 1e6 * s.hessian[pk(0, 0)];
    EXPECT_EQ(newton_step_with_shortening(&s), 0);
    EXPECT_GE(s.cov_parms[0], 0.0);
    EXPECT_LT(s.cov_parms[0], 600.0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.lower_bounds[i], lower[i]);
        EXPECT_EQ(s.upper_bounds[i], upper[i]);
    }
}

}  // namespace
