// The bridge's slots driven as its callers drive them: configuration and
// NLOPTIONS, runs with bad input, the Hessian slot in both modes with its
// generalized inverse, the one-parameter search without gradient, a logistic
// regression against stats::glm, and the iteration callback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/tests/live_host.h"
#include "host/bridges/ovrnlobr/tests/nlo_caller.h"

namespace {

using namespace nlotest;

// Runs the body with a loaded, entered bridge inside one host step.
template <class F>
void with_bridge(F body) {
    const int status = live::run_step([&] {
        Caller c;
        ASSERT_EQ(c.load(), 0);
        body(c);
        c.close();
        EXPECT_EQ(c.bridge.ops, nullptr);
    });
    EXPECT_EQ(status, 0);
}

TEST(NloBridge, EntryFillsEveryRecordAndSlot) {
    with_bridge([](Caller& c) {
        ASSERT_NE(c.bridge.callbacks, nullptr);
        ASSERT_NE(c.bridge.problem, nullptr);
        ASSERT_NE(c.bridge.run_state, nullptr);
        ASSERT_NE(c.bridge.option_table, nullptr);
        EXPECT_EQ(c.bridge.option_table[0], c.bridge.problem);
        EXPECT_EQ(c.bridge.option_table[1], c.bridge.run_state);
        for (int s = 0; s < kNloOpCount; ++s) EXPECT_NE(c.bridge.ops->slot[s], nullptr) << s;
        EXPECT_NE(c.bridge.ops->slot[7](&c.bridge, nullptr), 0);
        EXPECT_TRUE(std::isnan(c.bridge.problem->max_iterations));
        EXPECT_EQ(c.bridge.problem->technique, kNloTechQuasiNewton);
        EXPECT_EQ(*c.bridge.run_state->technique, kNloTechQuasiNewton);
    });
}

TEST(NloBridge, TechniqueCodesMapToTheNearestTechnique) {
    const int table[][2] = {{1, 1},  {2, 2},   {3, 3},   {4, 4},   {6, 3},  {8, 4},
                            {9, 9},  {10, 10}, {12, 10}, {13, 13}, {14, 14}, {15, 14},
                            {16, 4}, {20, 4},  {21, 10}, {99, 10}, {-1, 10}};
    with_bridge([&](Caller& c) {
        Problem p = rosenbrock();
        for (const auto& t : table) {
            c.configure(p, t[0]);
            EXPECT_EQ(*c.bridge.run_state->technique, t[1]) << t[0];
        }
    });
}

// A NLOPTIONS node as the parser leaves it.
struct Node {
    ovr::abi::StatementNode node{};
    ovr::abi::OptionSlot slots[80]{};
    Node() {
        node.options = slots;
        node.slot_count = 80;
    }
    void set(int k, double v) {
        slots[k].present = 1;
        slots[k].value.number = v;
    }
};

TEST(NloBridge, NloptionsSetLimitsCriteriaTechniqueAndUpdate) {
    with_bridge([](Caller& c) {
        Problem p = rosenbrock();
        c.configure(p, kNloTechQuasiNewton);
        Node n;
        n.set(10, 3);    // MAXITER=3
        n.set(7, 1e-6);  // GCONV
        n.set(20, kNloUpdateDfp);
        n.set(41, 15);   // TECHNIQUE=NMSIM2
        ASSERT_EQ(c.bridge.ops->slot[kNloOpApplyNloptions](&c.bridge, &n.node), 0);
        EXPECT_EQ(c.bridge.problem->max_iterations, 3);
        EXPECT_EQ(c.bridge.problem->criteria[kNloGConv], 1e-6);
        EXPECT_EQ(c.bridge.problem->technique_detail, kNloUpdateDfp);
        EXPECT_EQ(c.bridge.problem->technique, 15);
        ASSERT_EQ(c.bridge.ops->slot[kNloOpApplyOptions](&c.bridge, nullptr), 0);
        EXPECT_EQ(*c.bridge.run_state->technique, kNloTechSimplex);

        // MAXITER=3 stops a quasi-Newton run after three iterations with -8 and a reason.
        c.bridge.problem->technique = kNloTechQuasiNewton;
        EXPECT_EQ(c.run(), -8);
        EXPECT_EQ(c.bridge.run_state->iterations, 3);
        EXPECT_EQ(c.counts.iterations, 3);
        EXPECT_GT(c.options()->reason_length, 0);

        // Out of range: LINESEARCH=9; a null node.
        Node bad;
        bad.set(16, 9);
        EXPECT_NE(c.bridge.ops->slot[kNloOpApplyNloptions](&c.bridge, &bad.node), 0);
        EXPECT_NE(c.bridge.ops->slot[kNloOpApplyNloptions](&c.bridge, nullptr), 0);
        // Operation 5 keeps the statement's settings, operation 2 drops them.
        c.bridge.ops->slot[kNloOpResetKeep](&c.bridge, nullptr);
        EXPECT_EQ(c.bridge.problem->max_iterations, 3);
        c.bridge.ops->slot[kNloOpReset](&c.bridge, nullptr);
        EXPECT_TRUE(std::isnan(c.bridge.problem->max_iterations));
    });
}

TEST(NloBridge, ConvergedRunsNameTheirCriterion) {
    with_bridge([](Caller& c) {
        Problem p = rosenbrock();
        c.configure(p, kNloTechQuasiNewton);
        const int code = c.run();
        ASSERT_GE(code, 1);
        ASSERT_LE(code, 9);
        const OptimizerOptions* op = c.options();
        ASSERT_NE(op->note_value, nullptr);
        ASSERT_NE(c.bridge.run_state->note_argument, nullptr);
        EXPECT_EQ(op->reason_length, 0);
        EXPECT_TRUE((op->criterion_flags >> (code - 1)) & 1u);
        EXPECT_GE(op->criterion_count, 1);
        EXPECT_EQ(*op->note_value, code == kNloGConv + 1 ? 1e-8 : *op->note_value);
    });
}

// Bad input: a failure code with a reason, never a crash or a hang.
TEST(NloBridge, BadInputGivesFailureCodesWithReasons) {
    struct Bad {
        const char* what;
        int expected;
        void (*edit)(Problem&);
    };
    const Bad cases[] = {
        {"lower above upper", -6, [](Problem& p) { p.lower = {2, -1}; p.upper = {1, 1}; }},
        {"NaN start", -7, [](Problem& p) { p.x0[1] = NAN; }},
        {"NaN bound", -7, [](Problem& p) { p.lower = {NAN, -1}; p.upper = {1, 1}; }},
        {"NaN row", -7, [](Problem& p) { p.rows = {{1, NAN}}; p.rhs = {0}; p.equalities = 1; }},
        {"inconsistent equalities", -6,
         [](Problem& p) { p.rows = {{1, 1}, {2, 2}}; p.rhs = {1, 3}; p.equalities = 2; }},
        {"empty equality row with a right side", -6,
         [](Problem& p) { p.rows = {{0, 0}}; p.rhs = {1}; p.equalities = 1; }},
        {"equality outside the bounds", -6,
         [](Problem& p) { p.lower = {0, 0}; p.upper = {1, 1}; p.rows = {{1, 1}}; p.rhs = {5}; p.equalities = 1; }},
    };
    with_bridge([&](Caller& c) {
        for (const Bad& b : cases) {
            Problem p = rosenbrock();
            b.edit(p);
            c.configure(p, kNloTechQuasiNewton);
            EXPECT_EQ(c.run(), b.expected) << b.what;
            EXPECT_GT(c.options()->reason_length, 0) << b.what;
        }
        // The objective fails at the start: -1; so does every technique.
        for (int t : {2, 3, 4, 9, 10, 13, 14}) {
            Problem p = rosenbrock();
            c.fail_everywhere = true;
            c.configure(p, t);
            EXPECT_EQ(c.run(), -1) << t;
        }
        c.fail_everywhere = false;
        // MAXITER=0: the start is evaluated, the run stops at once with -8.
        Problem p = rosenbrock();
        c.configure(p, kNloTechQuasiNewton);
        c.bridge.problem->max_iterations = 0;
        EXPECT_EQ(c.run(), -8);
        EXPECT_EQ(c.params, p.x0);
        // MAXTIME=0: the time limit stops the run with a usable point.
        c.configure(p, kNloTechQuasiNewton);
        c.bridge.problem->max_time = 0.0;
        EXPECT_EQ(c.run(), 123456);
        EXPECT_GT(c.options()->reason_length, 0);
        EXPECT_EQ(c.counts.last_point, c.params);
        // Zero parameters: NONE evaluates and gives 0, other techniques -10.
        Problem none = rosenbrock();
        none.n = 0;
        c.configure(none, kNloTechNone);
        c.bridge.problem->param_count = 0;
        EXPECT_EQ(c.run(), 0);
        c.bridge.problem->technique = kNloTechQuasiNewton;
        EXPECT_EQ(c.run(), -10);
    });
}

TEST(NloBridge, UnknownTechniqueRunsQuasiNewtonWithANote) {
    with_bridge([](Caller& c) {
        Problem p = rosenbrock();
        c.configure(p, 77);
        const int code = c.run();
        EXPECT_GE(code, 1);
        EXPECT_LE(code, 10);
        EXPECT_EQ(*c.bridge.run_state->technique, kNloTechQuasiNewton);
    });
    EXPECT_TRUE(live::log_has("The optimization technique code 77 is not known"));
}

TEST(NloBridge, NoneEvaluatesTheProjectedStart) {
    with_bridge([](Caller& c) {
        Problem p = hs21();  // start (-1, -1) lies outside the bounds and the row
        c.configure(p, kNloTechNone);
        EXPECT_EQ(c.run(), 0);
        EXPECT_GE(c.params[0], 2.0);
        EXPECT_GE(10 * c.params[0] - c.params[1], 10.0 - 1e-9);
        EXPECT_EQ(c.counts.last_point, c.params);
        EXPECT_EQ(c.options()->reason_length, 0);
        EXPECT_EQ(c.options()->note_value, nullptr);
    });
}

// Infeasible points (a NaN objective beyond x1 = 1.05) are stepped back from,
// never used: the run still reaches the minimiser, which lies inside. Each
// of them was a trial of a step, marked as one while it was evaluated, so
// the caller may stay quiet about it; the mark is clear after the run.
TEST(NloBridge, InfeasiblePointsShortenTheStep) {
    with_bridge([](Caller& c) {
        int trials = 0;
        for (int t : {2, 3, 4, 9, 10, 13}) {
            Problem p = rosenbrock();
            c.nan_after = 1.05;
            c.configure(p, t);
            c.bridge.problem->criteria[kNloAbsGConv] = 1e-9;
            const int before = c.counts.failed_trials, others = c.counts.failed_points;
            const int code = c.run();
            EXPECT_GE(code, 1) << t;
            EXPECT_NEAR(c.params[0], 1.0, 1e-5) << t;
            EXPECT_EQ(c.counts.failed_points, others) << t;
            EXPECT_EQ(c.bridge.problem->trial_point, 0) << t;
            trials += c.counts.failed_trials - before;
        }
        EXPECT_GT(trials, 0);
        c.nan_after = 0.0;
    });
}

// A start that cannot be evaluated is no trial: the caller reports it.
TEST(NloBridge, AFailedStartIsNoTrial) {
    with_bridge([](Caller& c) {
        Problem p = rosenbrock();
        c.fail_everywhere = true;
        c.configure(p, kNloTechQuasiNewton);
        const int points = c.counts.failed_points, trials = c.counts.failed_trials;
        EXPECT_EQ(c.run(), -1);
        EXPECT_GT(c.counts.failed_points, points);
        EXPECT_EQ(c.counts.failed_trials, trials);
        c.fail_everywhere = false;
    });
}

TEST(NloBridge, IterationCallbackCanStopTheRun) {
    with_bridge([](Caller& c) {
        Problem p = rosenbrock();
        c.configure(p, kNloTechQuasiNewton);
        c.stop_after_iterations = 2;
        EXPECT_EQ(c.run(), 1234567);
        EXPECT_EQ(c.counts.iterations, 2);
        EXPECT_EQ(c.counts.last_point, c.params);
        c.stop_after_iterations = -1;
        // A stop request of the host task ends the run the same way.
        auto* task = static_cast<int64_t*>(current_task_handle());
        ASSERT_NE(task, nullptr);
        task[kTaskStateWord] = kTaskStopRequested;
        c.configure(p, kNloTechQuasiNewton);
        const int code = c.run();
        task[kTaskStateWord] = 0;
        EXPECT_EQ(code, 1234567);
        EXPECT_EQ(c.counts.last_point, c.params);
    });
}

// Without a gradient callback the quasi-Newton technique uses differences and
// still reaches the minimiser.
TEST(NloBridge, DifferenceGradients) {
    with_bridge([](Caller& c) {
        for (const Problem& p : {rosenbrock(), hs35(), rosenbrock_bound()}) {
            c.give_gradient = false;
            c.configure(p, kNloTechQuasiNewton);
            c.bridge.problem->criteria[kNloAbsGConv] = 1e-7;
            const int code = c.run();
            EXPECT_GE(code, 1) << p.name;
            for (int i = 0; i < p.n; ++i) EXPECT_NEAR(c.params[i], p.xstar[i], 1e-5) << p.name;
            EXPECT_EQ(c.counts.gradient, 0);
        }
        c.give_gradient = true;
    });
}

// Slot 10 at the Rosenbrock minimiser: H = [[802, -400], [-400, 200]], inverse
// [[0.5, 1], [1, 2.005]]. Every route: callback (modes 1 and 2), central and
// forward gradient differences, value differences.
TEST(NloBridge, HessianSlotMatchesTheClosedForm) {
    struct Route {
        bool hessian, gradient;
        int mode, method;
        double tol;
    };
    const Route routes[] = {
        {true, true, 1, 1, 1e-12},  {true, true, 2, 3, 1e-12},  {false, true, 1, 1, 1e-6},
        {false, true, 2, 3, 1e-5},  {false, true, 1, 2, 1e-3},  {false, false, 1, 5, 1e-2},
        {false, true, 1, 5, 1e-2},  {false, true, 2, 6, 1e-5},
    };
    with_bridge([&](Caller& c) {
        for (const Route& rt : routes) {
            Problem p = rosenbrock();
            p.x0 = {1.0, 1.0};
            c.give_hessian = rt.hessian;
            c.give_gradient = rt.gradient;
            c.configure(p, kNloTechNewton);
            c.options()->hessian_step = 1e-7;
            ASSERT_EQ(c.hessian(rt.mode, rt.method, kNloRequestInverse), 0);
            const double* h = c.bridge.run_state->hessian;
            const double* v = c.bridge.run_state->result;
            const std::string what = "mode " + std::to_string(rt.mode) + " method " + std::to_string(rt.method);
            EXPECT_NEAR(h[0], 802.0, rt.tol * 802.0) << what;
            EXPECT_NEAR(h[1], -400.0, rt.tol * 400.0) << what;
            EXPECT_NEAR(h[2], 200.0, rt.tol * 200.0) << what;
            EXPECT_NEAR(v[0], 0.5, 20 * rt.tol) << what;
            EXPECT_NEAR(v[1], 1.0, 20 * rt.tol) << what;
            EXPECT_NEAR(v[2], 2.005, 20 * rt.tol) << what;
            EXPECT_EQ(std::string(c.bridge.run_state->pivot_mask, 2), "11") << what;
            // The callers read what the last evaluation left: it was at the point.
            EXPECT_EQ(c.counts.last_point, c.params) << what;
            EXPECT_EQ(c.params, p.x0) << what;
        }
        c.give_hessian = false;
        c.give_gradient = true;
    });
}

// A parameter with equal bounds is not optimised: zero row and column in the
// inverse, pivot '0'; differences never leave the bounds.
TEST(NloBridge, HessianInverseOverOptimisedParameters) {
    with_bridge([](Caller& c) {
        Problem p = hs35();
        p.x0 = {1.0, 0.5, 0.0};
        p.lower = {0, 0, 0};
        p.upper = {kNloUnbounded, kNloUnbounded, 0};
        c.give_hessian = false;
        c.configure(p, kNloTechNewton);
        ASSERT_EQ(c.hessian(1, 3, kNloRequestInverse), 0);
        const double* v = c.bridge.run_state->result;
        EXPECT_EQ(std::string(c.bridge.run_state->pivot_mask, 3), "110");
        // Inverse of [[4, 2], [2, 4]] = [[1/3, -1/6], [-1/6, 1/3]].
        EXPECT_NEAR(v[0], 1.0 / 3.0, 1e-8);
        EXPECT_NEAR(v[1], -1.0 / 6.0, 1e-8);
        EXPECT_NEAR(v[2], 1.0 / 3.0, 1e-8);
        EXPECT_EQ(v[3], 0.0);
        EXPECT_EQ(v[4], 0.0);
        EXPECT_EQ(v[5], 0.0);
    });
}

// The profile-limit search: one parameter, no gradient, QUANEW, objective
// (s - c)^2 with s the statistic; positive or -5 is success and the trial is left
// in the parameter vector.
double g_gap_target = 3.841458820694124;
double gap(const double* x) {
    const double s = (x[0] - 2.0) * (x[0] - 2.0) * 4.0;  // statistic of a quadratic profile
    return (s - g_gap_target) * (s - g_gap_target);
}
TEST(NloBridge, OneParameterSearchWithoutGradient) {
    with_bridge([](Caller& c) {
        Problem p{"Gap", 1, gap, nullptr, nullptr, {2.5}, {2.0}, {10.0}, {}, 0.0, {}, {}, 0};
        c.give_gradient = false;
        c.configure(p, kNloTechQuasiNewton);
        c.bridge.problem->tolerance = 1e-4;
        c.bridge.problem->tolerance_aux = 0.0;
        c.bridge.ops->slot[kNloOpApplyOptions](&c.bridge, nullptr);
        const int code = c.run();
        EXPECT_TRUE(code > 0 || code == -5) << code;
        const double root = 2.0 + std::sqrt(g_gap_target / 4.0);
        EXPECT_NEAR(c.params[0], root, 2e-3);
        c.give_gradient = true;
    });
}

// Logistic regression: -2 log L by Newton-Raphson (3) and ridged Newton (4) with
// the caller's Hessian; estimates and 2 H^-1 against stats::glm
// (reference/logistic_glm.R).
constexpr int kRows = 400;
double g_x1[kRows], g_x2[kRows], g_y[kRows];
void make_data() {
    for (int i = 0; i < kRows; ++i) {
        g_x1[i] = std::sin(0.7 * i);
        g_x2[i] = std::cos(1.3 * i) + 0.1 * (i % 7);
        const double u = std::fmod(i * 0.6180339887498949, 1.0);
        const double eta = 0.4 + 1.2 * g_x1[i] - 0.8 * g_x2[i];
        g_y[i] = u < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
    }
}
double logit_f(const double* b) {
    double s = 0.0;
    for (int i = 0; i < kRows; ++i) {
        const double eta = b[0] + b[1] * g_x1[i] + b[2] * g_x2[i];
        s += g_y[i] * eta - std::log1p(std::exp(eta));
    }
    return -2.0 * s;
}
void logit_g(const double* b, double* g) {
    g[0] = g[1] = g[2] = 0.0;
    for (int i = 0; i < kRows; ++i) {
        const double eta = b[0] + b[1] * g_x1[i] + b[2] * g_x2[i];
        const double r = -2.0 * (g_y[i] - 1.0 / (1.0 + std::exp(-eta)));
        g[0] += r;
        g[1] += r * g_x1[i];
        g[2] += r * g_x2[i];
    }
}
void logit_h(const double* b, double* h) {
    std::memset(h, 0, sizeof(double) * 6);
    for (int i = 0; i < kRows; ++i) {
        const double eta = b[0] + b[1] * g_x1[i] + b[2] * g_x2[i];
        const double m = 1.0 / (1.0 + std::exp(-eta));
        const double w = 2.0 * m * (1.0 - m);
        const double x[3] = {1.0, g_x1[i], g_x2[i]};
        for (int a = 0; a < 3; ++a)
            for (int c = 0; c <= a; ++c) h[a * (a + 1) / 2 + c] += w * x[a] * x[c];
    }
}
std::map<std::string, double> read_reference(const std::string& path) {
    std::map<std::string, double> m;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const auto comma = line.find(',');
        m[line.substr(0, comma)] = std::stod(line.substr(comma + 1));
    }
    return m;
}
TEST(NloBridge, LogisticRegressionMatchesGlm) {
    make_data();
    const auto ref = read_reference("tests/reference/logistic_glm.csv");
    ASSERT_EQ(ref.size(), 8u);
    with_bridge([&](Caller& c) {
        for (int t : {kNloTechNewton, kNloTechNewtonRidge, kNloTechTrustRegion, kNloTechQuasiNewton}) {
            Problem p{"Logistic", 3, logit_f, logit_g, logit_h, {0, 0, 0}, {}, {}, {}, 0.0, {}, {}, 0};
            c.give_hessian = t != kNloTechQuasiNewton;
            c.configure(p, t);
            c.bridge.problem->criteria[kNloGConv] = 1e-16;
            c.bridge.problem->criteria[kNloAbsGConv] = 1e-9;
            const int code = c.run();
            EXPECT_GE(code, 1) << t;
            EXPECT_NEAR(c.params[0], ref.at("b0"), 1e-7) << t;
            EXPECT_NEAR(c.params[1], ref.at("b1"), 1e-7) << t;
            EXPECT_NEAR(c.params[2], ref.at("b2"), 1e-7) << t;
            EXPECT_NEAR(logit_f(c.params.data()), ref.at("deviance"), 1e-9 * ref.at("deviance"));
            c.give_hessian = true;
            c.configure(p, t);
            c.params = {ref.at("b0"), ref.at("b1"), ref.at("b2")};
            ASSERT_EQ(c.hessian(1, 1, kNloRequestInverse), 0);
            const double* v = c.bridge.run_state->result;
            EXPECT_NEAR(2.0 * v[0], ref.at("v00"), 1e-8);
            EXPECT_NEAR(2.0 * v[2], ref.at("v11"), 1e-8);
            EXPECT_NEAR(2.0 * v[5], ref.at("v22"), 1e-8);
            EXPECT_NEAR(2.0 * v[1], ref.at("v10"), 1e-8);
        }
        c.give_hessian = false;
    });
}

// Ordinal intercepts with their ordering rows -a_r + a_(r+1) >= 0: a quadratic
// whose unconstrained minimiser breaks the order; the rows become active and the
// solution is the projection (pool-adjacent-violators of the targets).
double g_ord_target[4] = {0.0, 2.0, 1.0, 3.0};
double ordinal_f(const double* a) {
    double s = 0.0;
    for (int i = 0; i < 4; ++i) s += (a[i] - g_ord_target[i]) * (a[i] - g_ord_target[i]);
    return s;
}
void ordinal_g(const double* a, double* g) {
    for (int i = 0; i < 4; ++i) g[i] = 2.0 * (a[i] - g_ord_target[i]);
}
void ordinal_h(const double*, double* h) {
    std::memset(h, 0, sizeof(double) * 10);
    for (int i = 0; i < 4; ++i) h[i * (i + 1) / 2 + i] = 2.0;
}
TEST(NloBridge, OrderingRowsBecomeActive) {
    with_bridge([](Caller& c) {
        for (int t : {2, 3, 4, 9, 10, 13, 14}) {
            Problem p{"Ordinal", 4, ordinal_f, ordinal_g, ordinal_h, {-1, 0, 1, 2}, {}, {},
                      {0.0, 1.5, 1.5, 3.0}, 0.5,
                      {{-1, 1, 0, 0}, {0, -1, 1, 0}, {0, 0, -1, 1}}, {0, 0, 0}, 0};
            c.give_hessian = true;
            c.configure(p, t);
            c.bridge.problem->criteria[kNloAbsGConv] = 1e-10;
            const int code = c.run();
            EXPECT_GE(code, 1) << t;
            const double tol = t == kNloTechSimplex ? 1e-4 : 1e-6;
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(c.params[i], p.xstar[i], tol) << t << " " << i;
            EXPECT_EQ(c.counts.rows, 3) << t;
        }
        c.give_hessian = false;
    });
}

}  // namespace
