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

// The line search (LINESEARCH=) and its damping (DAMPSTEP=) when given.
struct LineSearch {
    double method = NAN;
    double damp = NAN;
};

void check_case(const Case& k, double hescal = NAN, LineSearch ls = {}) {
    Problem p = k.make();
    Caller c;
    ASSERT_EQ(c.load(), 0);
    c.give_hessian = k.hessian;
    c.configure(p, k.technique);
    tighten(c, k.technique);
    c.bridge.problem->hessian_scaling = hescal;
    c.bridge.problem->line_search = ls.method;
    c.bridge.problem->damp_step = ls.damp;
    const int code = c.run();
    const std::string what = p.name + " technique " + std::to_string(k.technique) +
                             (k.hessian ? " with Hessian" : "") +
                             (std::isnan(hescal) ? "" : " HESCAL=" + std::to_string(int(hescal))) +
                             (std::isnan(ls.method) ? "" : " LINESEARCH=" + std::to_string(int(ls.method))) +
                             (std::isnan(ls.damp) ? "" : " DAMPSTEP=" + std::to_string(ls.damp));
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

// The quasi-Newton techniques started from the Hessian by differences, its
// diagonal, or the diagonal at every restart reach the same minimisers.
TEST(NloBridge, HessianScaledStartsReachPublishedMinimisers) {
    const int status = live::run_step([&] {
        for (int t : {kNloTechQuasiNewton, kNloTechDoubleDogleg})
            for (double hescal : {1.0, 2.0, 3.0})
                for (Problem (*make)() : {rosenbrock, xrosen10, powell_singular, wood, beale, helical_valley,
                                          rosenbrock_bound, hs21, hs35, hs28, hs48})
                    check_case({make, t, false}, hescal);
    });
    EXPECT_EQ(status, 0);
}

// Every line search, undamped and with its first trials damped to half and
// to twice the step before, takes the line-search techniques (with and
// without gradients at the trial points) to the same minimisers. Conjugate
// gradients need a search that comes near the minimum along the line: the
// first step with enough decrease (by halving or one quadratic step, never
// lengthened) leaves them at the iteration limit in the curved valleys.
TEST(NloBridge, EveryLineSearchReachesPublishedMinimisers) {
    const int status = live::run_step([&] {
        for (int t : {kNloTechQuasiNewton, kNloTechConjugate, kNloTechNewton})
            for (int method = 1; method <= 8; ++method)
                for (double damp : {double(NAN), 0.5, 2.0})
                    for (Problem (*make)() : {rosenbrock, wood, beale, helical_valley, rosenbrock_bound, hs35}) {
                        if (t == kNloTechConjugate && method <= 2 && std::isnan(damp)) continue;
                        check_case({make, t, t == kNloTechNewton}, NAN, {double(method), damp});
                    }
    });
    EXPECT_EQ(status, 0);
}

// A badly scaled, coupled quadratic: started from its exact Hessian the search
// takes the Newton step and is done in two iterations, where the identity
// start needs many; both end at the minimiser. A double well started where
// its curvature is negative still descends to a minimum.
double quad_f(const double* x) {
    const double a = 1e4 * x[0] + 30.0 * x[1], b = x[1] - 2.0, c = 1e-2 * (x[2] + x[0]) - 1.0;
    return 0.5 * (a * a * 1e-4 + b * b + c * c * 1e4);
}
void quad_g(const double* x, double* g) {
    const double a = 1e4 * x[0] + 30.0 * x[1], b = x[1] - 2.0, c = 1e-2 * (x[2] + x[0]) - 1.0;
    g[0] = a + c * 1e2;
    g[1] = a * 30.0 * 1e-4 + b;
    g[2] = c * 1e2;
}
void well_g(const double* x, double* g) {
    g[0] = x[0] * x[0] * x[0] - x[0];
    g[1] = 2.0 * x[1];
}
double well_f(const double* x) { return 0.25 * std::pow(x[0], 4) - 0.5 * x[0] * x[0] + x[1] * x[1]; }

TEST(NloBridge, HessianStartTakesTheNewtonStep) {
    // Minimiser: a = 0, b = 0, c = 0: x1 = 2, x0 = -30 x1 / 1e4, x2 = 100 - x0.
    const double x0 = -6e-3;
    Problem quad{"ScaledQuadratic", 3, quad_f, quad_g, nullptr, {1.0, 1.0, 1.0}, {}, {}, {x0, 2.0, 100.0 - x0},
                 0.0, {}, {}, 0};
    Problem well{"DoubleWell", 2, well_f, well_g, nullptr, {0.1, 1.0}, {}, {}, {1.0, 0.0}, -0.25, {}, {}, 0};
    struct Row {
        const Problem* p;
        double hescal;
        int most_iterations;  // at most
    };
    const Row rows[] = {{&quad, 1.0, 2}, {&well, 1.0, 30}, {&well, 2.0, 30}};
    int identity_iterations = 0;
    const int status = live::run_step([&] {
        for (const Row& row : rows) {
            for (double hescal : {0.0, row.hescal}) {
                Caller c;
                ASSERT_EQ(c.load(), 0);
                c.configure(*row.p, kNloTechQuasiNewton);
                tighten(c, kNloTechQuasiNewton);
                c.bridge.problem->hessian_scaling = hescal;
                const int code = c.run();
                const std::string what = row.p->name + " HESCAL=" + std::to_string(int(hescal));
                EXPECT_GE(code, 1) << what;
                EXPECT_LE(code, 9) << what;
                EXPECT_LT(max_error(c.params, row.p->xstar), 1e-6) << what;
                EXPECT_NEAR(row.p->f(c.params.data()), row.p->fstar, 1e-10) << what;
                if (hescal > 0.0) EXPECT_LE(c.counts.iterations, row.most_iterations) << what;
                else if (row.p == &quad) identity_iterations = c.counts.iterations;
                c.close();
            }
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_GT(identity_iterations, 10);
}

INSTANTIATE_TEST_SUITE_P(Nlo, Techniques,
                         ::testing::Values(kNloTechTrustRegion, kNloTechNewton, kNloTechNewtonRidge,
                                           kNloTechDoubleDogleg, kNloTechQuasiNewton,
                                           kNloTechConjugate, kNloTechSimplex));

}  // namespace
