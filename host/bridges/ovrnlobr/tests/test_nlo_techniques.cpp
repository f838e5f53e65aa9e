// Every technique on the published test problems, with bounds and linear
// constraints, through the loaded module. Minimisers are the published ones
// (Rosenbrock, Wood, Beale, helical valley, Powell singular; Hock-Schittkowski
// 21, 35, 28, 48; Rosenbrock with x1 <= 0.5 has its minimum at (0.5, 0.25)).
#include <gtest/gtest.h>

#include <cmath>

#include "common/host/tests/live_host.h"
#include "host/bridges/ovrnlobr/tests/nlo_caller.h"

namespace {

using namespace nlotest;

struct Case {
    Problem (*make)();
    int technique;
    bool hessian;  // the Hessian callback is installed
};

Problem xrosen10() { return extended_rosenbrock(10); }

// Criteria tight enough to reach a minimiser at zero to 1e-6.
void tighten(Caller& c, int technique) {
    OptimizerProblem* pb = c.bridge.problem;
    pb->criteria[kNloAbsGConv] = 1e-10;
    pb->criteria[kNloGConv] = 1e-14;
    pb->criteria[kNloFConv] = 0.0;
    pb->max_iterations = 5000;
    pb->max_function_calls = 50000;
    if (technique == kNloTechSimplex) {
        pb->criteria[kNloXConv] = 1e-10;
        pb->criteria[kNloFConv] = 0.0;
    }
}

double max_error(const std::vector<double>& a, const std::vector<double>& b) {
    double e = 0.0;
    for (size_t i = 0; i < a.size(); ++i) e = std::fmax(e, std::fabs(a[i] - b[i]));
    return e;
}

void check_case(const Case& k) {
    Problem p = k.make();
    Caller c;
    ASSERT_EQ(c.load(), 0);
    c.give_hessian = k.hessian;
    c.configure(p, k.technique);
    tighten(c, k.technique);
    const int code = c.run();
    const std::string what = p.name + " technique " + std::to_string(k.technique) +
                             (k.hessian ? " with Hessian" : "");
    EXPECT_GE(code, 1) << what << " code " << code;
    EXPECT_LE(code, 10) << what << " code " << code;
    // Powell's singular function is quartic at its minimiser: x is only known to
    // the fourth root of the objective's accuracy.
    const double tol = p.name == "PowellSingular" ? 2e-3 : (k.technique == kNloTechSimplex ? 1e-4 : 1e-6);
    EXPECT_LT(max_error(c.params, p.xstar), tol) << what;
    EXPECT_NEAR(p.f(c.params.data()), p.fstar, 1e-8 * (1.0 + std::fabs(p.fstar))) << what;
    // The last evaluation was at the returned point, and the run state agrees.
    ASSERT_EQ(c.counts.last_point.size(), c.params.size()) << what;
    EXPECT_EQ(max_error(c.counts.last_point, c.params), 0.0) << what;
    EXPECT_TRUE(c.iteration_state_consistent) << what;
    c.close();
}

class Techniques : public ::testing::TestWithParam<int> {};

TEST_P(Techniques, ReachPublishedMinimisers) {
    const int t = GetParam();
    const Case cases[] = {
        {rosenbrock, t, false},       {xrosen10, t, false}, {powell_singular, t, false},
        {wood, t, false},             {beale, t, false},    {helical_valley, t, false},
        {rosenbrock_bound, t, false}, {hs21, t, false},     {hs35, t, false},
        {hs28, t, false},             {hs48, t, false},     {rosenbrock, t, true},
        {hs35, t, true},
    };
    const int status = live::run_step([&] {
        for (const Case& k : cases) {
            // The simplex is not expected to resolve the ten-dimensional Rosenbrock
            // valley to 1e-4 within its limits.
            if (t == kNloTechSimplex && k.make == xrosen10) continue;
            check_case(k);
        }
    });
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Nlo, Techniques,
                         ::testing::Values(kNloTechTrustRegion, kNloTechNewton, kNloTechNewtonRidge,
                                           kNloTechDoubleDogleg, kNloTechQuasiNewton,
                                           kNloTechConjugate, kNloTechSimplex));

}  // namespace
