// The pseudo-likelihood outer loop against a scripted optimiser: each run
// returns the next code of a script and moves (or does not move) the
// covariance parameters; the loop's result, status and restarts are checked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/estimation/tests/est_fixture.h"

namespace {

using namespace ovr::peltrax;

struct Step {
    int32_t code;
    double move;  // added to the first covariance parameter
};

struct Script {
    std::vector<Step> steps;
    size_t next = 0;
    int32_t runs = 0;
    std::vector<int32_t> techniques;  // the technique of each run
    int32_t keep_resets = 0;
    PelFitContext* ctx = nullptr;
};
Script* g_script = nullptr;
int32_t g_start_calls = 0;
int32_t g_start_result = 0;

int32_t scripted_run(OptimizerBridge* b, const void*) {
    Script& s = *g_script;
    ++s.runs;
    s.techniques.push_back(b->problem->technique);
    const Step st = s.next < s.steps.size() ? s.steps[s.next++] : s.steps.back();
    s.ctx->covparms[0] += st.move;
    s.ctx->optim->params[0] = s.ctx->covparms[0];
    return st.code;
}
int32_t keep_reset(OptimizerBridge*, const void*) {
    ++g_script->keep_resets;
    return 0;
}
int32_t ok_op(OptimizerBridge*, const void*) { return 0; }
int32_t counted_start(PelFitContext*) {
    ++g_start_calls;
    return g_start_result;
}

struct FakeBridge {
    OptimizerOps ops{};
    OptimizerCallbacks callbacks{};
    OptimizerProblem problem{};
    OptimizerRunState run_state{};
    OptimizerOptions options{};
    void* table[3] = {};
    int32_t technique = kNloTechQuasiNewton;
};

void attach(PelFitContext* ctx, FakeBridge& f) {
    for (auto& s : f.ops.slot) s = &ok_op;
    f.ops.slot[kNloOpRun] = &scripted_run;
    f.ops.slot[kNloOpResetKeep] = &keep_reset;
    f.table[0] = &f.problem;
    f.table[1] = &f.run_state;
    f.table[2] = &f.options;
    f.run_state.technique = &f.technique;
    f.problem.max_iterations = std::nan("");
    ctx->optimizer = OptimizerBridge{&f.callbacks, f.table, &f.problem, &f, &f.run_state, &f.ops, nullptr};
    ctx->bridge_loaded = 1;
    ctx->optim->param_count = 1;
    ctx->optim->capacity = 1;
    ctx->optim->params = proc_new<double>(ctx, 1);
    ctx->optim->lower = proc_new<double>(ctx, 1);
    ctx->optim->upper = proc_new<double>(ctx, 1);
    ctx->optim->upper[0] = 1e300;
    ctx->covparms[0] = 1.0;
    ctx->optim->params[0] = 1.0;
    ctx->layout_method = 1;
}

TEST(OuterLoop, RunCodesDecideContinuationRestartAndStatus) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int32_t result;
        int32_t status;
        int32_t starts;
        int32_t start_result;
        int32_t runs;
    } cases[] = {
        // A first move, then none: converged after the second outer iteration.
        {"settles", {{10, 0.5}, {1, 0.0}}, 0, 0, 0, 0, 2},
        // -5 with movement goes on without a restart.
        {"stall with movement", {{-5, 0.5}, {-5, 0.0}, {7, 0.0}}, 0, 0, 1, 0, 3},
        // Iteration limits never converge: -8 reported with status 1.
        {"limit", {{-8, 0.1}}, -8, 1, 0, 0, 20},
        // A time limit is usable but stops with status 3.
        {"time", {{123456, 0.1}}, -8, 3, 0, 0, 20},
        // The task asked to stop: the code stands, status 3.
        {"stopped", {{1234567, 0.0}}, 1234567, 3, 0, 0, 1},
        // A failure whose restart fails ends the loop unconverged.
        {"failed restart", {{-4, 0.0}}, -8, 1, 1, 23, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(1, 0, 1);
            FakeBridge fake;
            attach(ctx, fake);
            Script script;
            script.steps = c.steps;
            script.ctx = ctx;
            g_script = &script;
            g_start_calls = 0;
            g_start_result = c.start_result;
            pel_est_neighbours().start_fixed_effects = &counted_start;
            const int32_t result = pl_outer_loop(ctx);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(ctx->convergence_status, c.status);
            EXPECT_EQ(g_start_calls, c.starts);
            EXPECT_EQ(script.runs, c.runs);
            // Outer iterations re-configure keeping the vector.
            if (c.runs > 1) {
                EXPECT_GE(script.keep_resets, 1);
            }
            EXPECT_EQ(ctx->max_outer_iterations, 20.0);
        });
        EXPECT_EQ(status, 0);
        esttest::restore_tables();
    }
}

// A normal linear model is one run of the optimiser, without an outer loop.
// A quasi-Newton run that meets its criterion is checked where it stopped by
// ridged Newton-Raphson: one more run, which here confirms the point at once
// (no iteration), so the first run's point and criterion stand. A Newton run
// met its criterion with the Hessian itself and is not run again.
TEST(OuterLoop, NormalLinearModelIsOneRunAndItsCheck) {
    struct Case {
        int32_t technique;
        int32_t runs;
        std::vector<int32_t> techniques;
    };
    const Case cases[] = {
        {kNloTechQuasiNewton, 2, {kNloTechQuasiNewton, kNloTechNewtonRidge}},
        {kNloTechNewtonRidge, 1, {kNloTechNewtonRidge}},
        {kNloTechNone, 1, {kNloTechNone}},
    };
    for (const Case& c : cases) {
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(1, 0, 1);
            FakeBridge fake;
            attach(ctx, fake);
            fake.problem.technique = c.technique;
            ctx->normal_linear = 1;
            Script script;
            script.steps = {{5, 0.0}};
            script.ctx = ctx;
            g_script = &script;
            ctx->optim->iteration = 6;
            EXPECT_EQ(pl_outer_loop(ctx), 0);
            EXPECT_EQ(script.runs, c.runs);
            EXPECT_EQ(script.techniques, c.techniques);
            // The technique of the fit is the one it was configured with.
            EXPECT_EQ(fake.problem.technique, c.technique);
            EXPECT_EQ(ctx->convergence_status, 0);
        });
        EXPECT_EQ(status, 0);
    }
}

int32_t g_resolve_result = 0;
int32_t resolve(PelFitContext*) { return g_resolve_result; }
int32_t pair_pass(PelFitContext*) { return 0; }

TEST(CompositeLoop, PassesRestartsAndResolves) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double max_outer;
        int32_t resolve_rc;
        int32_t result;
        int32_t starts;
        int32_t runs;
    } cases[] = {
        {"settles", {{3, 0.5}, {3, 0.0}}, 20, 0, 0, 0, 2},
        // Three outer iterations allow four runs.
        {"limit", {{-8, 0.25}}, 3, 0, -8, 0, 4},
        // Code 0 is not a convergence: new starting values before the re-solve.
        {"code zero", {{0, 0.5}, {1, 0.0}}, 20, 0, 0, 1, 2},
        // A failed re-solve ends the loop unconverged.
        {"resolve fails", {{1, 0.5}}, 20, 12, -8, 0, 1},
        // A saddle point is damped towards the previous pass (1 -> 2 gives
        // 0.6), evaluated there, and the loop goes on from it.
        {"saddle", {{10, 1.0}, {2, 0.0}}, 20, 0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(5, 0, 1);
            FakeBridge fake;
            attach(ctx, fake);
            ctx->max_outer_iterations = c.max_outer;
            ctx->covparms_from_vector = 1;
            Script script;
            script.steps = c.steps;
            script.ctx = ctx;
            g_script = &script;
            g_start_calls = 0;
            g_start_result = 0;
            g_resolve_result = c.resolve_rc;
            pel_est_neighbours().start_fixed_effects = &counted_start;
            pel_engine_ops().lmm_objective = &resolve;
            pel_engine_ops().composite_pair_pass = &pair_pass;
            EXPECT_EQ(composite_outer_loop(ctx), c.result);
            EXPECT_EQ(g_start_calls, c.starts);
            EXPECT_EQ(script.runs, c.runs);
            EXPECT_EQ(ctx->convergence_status, c.result == 0 ? 0 : 1);
            if (std::string(c.name) == "saddle") {
                EXPECT_DOUBLE_EQ(ctx->covparms[0], 0.6);
            }
        });
        EXPECT_EQ(status, 0);
        esttest::restore_tables();
    }
}

TEST(CompositeLoop, RequestOutsideTheBoundsFailsByLevel) {
    const int status = live::run_step([] {
        PelFitContext* ctx = esttest::make_context(5, 0, 1);
        FakeBridge fake;
        attach(ctx, fake);
        pel_engine_ops().composite_pair_pass = &pair_pass;
        ctx->optim->lower[0] = 0.0;
        ctx->optim->params[0] = -0.5;
        for (int32_t level : {1, 2, 3}) {
            ctx->request_level = level;
            EXPECT_EQ(composite_eval(ctx), 11 + level);
            EXPECT_EQ(ctx->optim->objective, kFailedObjective);
        }
        ctx->optim->params[0] = 0.5;
        ctx->request_level = 2;
        EXPECT_EQ(composite_eval(ctx), 0);
    });
    EXPECT_EQ(status, 0);
    esttest::restore_tables();
}

}  // namespace

namespace {

// The fixed effects an outer iteration takes are those the last evaluation
// left, wherever it left them: after an evaluation of a whole-data route the
// response row of the whole swept matrix; after one made in memory (a retry,
// or a mode without whole-data route) the row after the swept fixed-effects
// block, even when the last pass was of another kind (a derivative pass over
// R's blocks leaves pass_kind 2) and a stale whole matrix is still in the
// store.
TEST(OuterLoopSolutions, FixedEffectsComeFromWhereTheLastEvaluationLeftThem) {
    const struct {
        const char* name;
        int32_t mode, submode, pass_kind;
        uint8_t joint_held;
        bool from_joint;
    } cases[] = {
        {"whole data over R's blocks", 2, 4, 2, 1, true},
        {"the same, last evaluation in memory", 2, 4, 2, 0, false},
        {"whole data, work files", 1, 2, 1, 1, true},
        {"the same, last evaluation in memory", 1, 2, 1, 0, false},
        {"per subject", 1, 1, 1, 0, false},
        {"in memory", 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PelFitContext ctx{};
        EngineSubject subject{};
        const int32_t p = 2;
        const int64_t N = 5;  // p + 3 random effects
        std::vector<double> store(size_t((N + 1) * (N + 2) / 2), 0.0), xy(size_t((p + 1) * (p + 2) / 2), 0.0);
        std::vector<double> fixed = {-1.0, -1.0};
        ctx.fixed_count = p;
        ctx.xy_response_offset = p * (p + 1) / 2;
        ctx.joint_solution_offset = N * (N + 1) / 2;
        ctx.xy_swept = store.data();
        ctx.xy_swept_len = int64_t(store.size());
        ctx.xy_store = xy.data();
        ctx.fixed_solution = fixed.data();
        ctx.engine_subject = &subject;
        ctx.processing_mode = c.mode;
        ctx.processing_submode = c.submode;
        ctx.pass_kind = c.pass_kind;
        ctx.subject_count = 1;
        subject.joint_solution_held = c.joint_held;
        // The whole matrix's response row, and the row after the fixed block
        // (and the [X y] store's) as an evaluation in memory leaves them.
        store[size_t(ctx.joint_solution_offset)] = 7.0;
        store[size_t(ctx.joint_solution_offset) + 1] = 8.0;
        store[3] = 3.0;
        store[4] = 4.0;
        xy[3] = 3.0;
        xy[4] = 4.0;
        ASSERT_EQ(update_solutions(&ctx, 0, 0), 0);
        EXPECT_EQ(fixed[0], c.from_joint ? 7.0 : 3.0);
        EXPECT_EQ(fixed[1], c.from_joint ? 8.0 : 4.0);
    }
}

}  // namespace
