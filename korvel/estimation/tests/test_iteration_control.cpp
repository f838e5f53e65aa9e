// The convergence test and the Newton step on a prepared record: an objective
// without a likelihood is halved back like a rise (never read as converged),
// the halving limit, the iteration limit before the criterion, the Newton
// step's parameter check with the bounds left intact, and that check
// structure by structure with the note it logs.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <string>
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

// The notes of the parameter check, their %s argument filled in.
std::vector<std::string>& logged_notes() {
    static std::vector<std::string> notes;
    return notes;
}

int32_t record_note(const char* format, va_list ap) {
    std::string note = format;
    const std::size_t at = note.find("%s");
    if (at != std::string::npos) note.replace(at, 2, va_arg(ap, const char*));
    logged_notes().push_back(note);
    return 0;
}

KorEstStructure structure(uint32_t type, int32_t order, int32_t parm_count, bool variance,
                          int32_t subtype = 0, int32_t coords = 0) {
    KorEstStructure st;
    st.type = type;
    st.order = order;
    st.parm_count = parm_count;
    st.leading_variance = variance ? 1 : 0;
    st.subtype = subtype;
    st.coord_count = coords;
    return st;
}

// One structure per case, its parameters, and what the check answers: the
// variance tests of every type that has them, the unit circle for the
// correlations (AR(1), the power families and LEAR of SP), and parameters
// no test reads (the ranges of SP, the lag covariances of TOEP, the
// off-diagonal of UN).
TEST(IterationControl, ParameterCheckByStructure) {
    const std::string negative_vc = "%2zVariance component is negative.";
    const std::string negative_un = "%2zUnstructured variance component is negative.";
    const std::string negative_ar = "%2zAR(1)/SP variance component is negative.";
    const std::string circle = "%2zAR(1)/SP parameter is not inside the unit circle.";
    const std::string negative_toep = "%2zTOEP variance component is negative.";
    const std::string negative_fa = "%2zFactor analytic variance component is negative.";
    KorEstStructure fa = structure(kCovFa, 2, 5, false, 1);
    fa.variance_count = 2;
    const struct Case {
        const char* name;
        KorEstStructure st;
        std::vector<double> q;
        std::string note;  // empty: valid
    } cases[] = {
        {"VC", structure(kCovVc, 1, 1, true), {0.0}, ""},
        {"VC negative", structure(kCovVc, 1, 1, true), {-1e-9}, negative_vc},
        {"UN indefinite", structure(kCovUn, 2, 3, false), {1.0, 5.0, 1.0}, ""},
        {"UN negative diagonal", structure(kCovUn, 2, 3, false), {1.0, 0.2, -0.5}, negative_un},
        {"AR(1) 0.999", structure(kCovAr1, 4, 2, true), {2.0, 0.999}, ""},
        {"AR(1) 1", structure(kCovAr1, 4, 2, true), {2.0, 1.0}, circle},
        {"AR(1) -1", structure(kCovAr1, 4, 2, true), {2.0, -1.0}, circle},
        {"AR(1) negative variance", structure(kCovAr1, 4, 2, true), {-2.0, 0.5}, negative_ar},
        {"AR(1) without variance", structure(kCovAr1, 4, 1, false), {-0.5}, ""},
        {"TOEP", structure(kCovToep, 3, 3, true), {2.0, -1.5, -0.5}, ""},
        {"TOEP variance < 0", structure(kCovToep, 3, 3, true), {-2.0, 0.5, 0.1}, negative_toep},
        {"TOEP without variance", structure(kCovToep, 3, 2, false), {-0.5, 0.1}, ""},
        {"SP(POW)", structure(kCovSp, 5, 2, true, kSpPow, 1), {2.0, 0.9}, ""},
        {"SP(POW) 1", structure(kCovSp, 5, 2, true, kSpPow, 1), {2.0, 1.0}, circle},
        {"SP(POW) variance < 0",
         structure(kCovSp, 5, 2, true, kSpPow, 1),
         {-2.0, 0.5},
         negative_ar},
        {"SP(POWA) second rho",
         structure(kCovSp, 5, 3, true, kSpPowa, 2),
         {2.0, 0.5, -1.2},
         circle},
        {"SP(LEAR) 1", structure(kCovSp, 5, 3, true, kSpLear, 1), {2.0, 1.0, 0.5}, circle},
        {"SP(EXP) range 5", structure(kCovSp, 5, 2, true, kSpExp, 2), {2.0, 5.0}, ""},
        {"SP(EXP) variance < 0",
         structure(kCovSp, 5, 2, true, kSpExp, 2),
         {-2.0, 5.0},
         negative_ar},
        {"SP(MATERN) range 3", structure(kCovSp, 5, 3, true, kSpMatern, 2), {2.0, 3.0, 1.5}, ""},
        {"SP(EXP) without variance", structure(kCovSp, 5, 1, false, kSpExp, 2), {5.0}, ""},
        {"FA", fa, {1.0, 0.0, 1.0, -0.3, 0.4}, ""},
        {"FA negative variance", fa, {1.0, -0.1, 1.0, 0.3, 0.4}, negative_fa},
    };
    FakeHost host;
    FAKE_SET(host, hostLogPrintf, &record_note);
    for (const Case& c : cases) {
        std::vector<double> theta(c.q);
        theta.push_back(1.0);  // the residual variance after the structure
        std::vector<double> lower(theta.size(), 0.0), upper(theta.size(), DBL_MAX);
        KorEstimationState s;
        KorEstStructure st = c.st;
        s.structures = &st;
        s.structure_count = 1;
        s.cov_parm_count = static_cast<int32_t>(c.q.size());
        s.cov_parms = theta.data();
        s.lower_bounds = lower.data();
        s.upper_bounds = upper.data();
        logged_notes().clear();
        EXPECT_EQ(check_covparms(&s), c.note.empty() ? 0 : 1) << c.name;
        if (c.note.empty()) {
            EXPECT_TRUE(logged_notes().empty()) << c.name;
        } else {
            ASSERT_EQ(logged_notes().size(), 1u) << c.name;
            EXPECT_EQ(logged_notes()[0], c.note) << c.name;
        }
    }
}

}  // namespace
