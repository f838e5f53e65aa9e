// Whole fits by METHOD=LAPLACE and METHOD=QUAD through the estimation driver
// and the loaded optimiser module: -2 log L, the fixed effects and the
// variance at the optimum against lme4::glmer run to a tight tolerance.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/est_records.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/estimation/tests/est_fixture.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/intapprox/tests/ia_fixture.h"

namespace {

using namespace ovr::peltrax;
using iatest::Model;

struct Case {
    const char* name;  // prefix of the reference rows
    Model (*model)();
    int32_t points;    // 1: LAPLACE
};

// Tighter gradient criteria than the module's defaults, as an NLOPTIONS
// statement would set them, so that the run lands on the optimum.
int32_t tight_optimize(PelFitContext* ctx) {
    ctx->optimizer.problem->criteria[kNloAbsGConv] = 1e-9;
    ctx->optimizer.problem->criteria[kNloGConv] = 1e-15;
    return intapprox_optimize(ctx);
}


TEST(IntegralApproximationFit, ReachesTheOptimumOfGlmer) {
    const Case cases[] = {{"cbpp", &iatest::cbpp_model, 1}, {"cbpp", &iatest::cbpp_model, 7}, {"binary", &iatest::binary_model, 1}, {"binary", &iatest::binary_model, 7}};
    for (const Case& c : cases) {
        const std::string prefix = c.name;
        SCOPED_TRACE(prefix + " " + std::to_string(c.points));
        const Model m = c.model();
        iatest::install(&m);
        const int32_t method = c.points == 1 ? kMethodLaplace : kMethodQuad;
        const int status = live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, method, c.points);
            const int32_t n = int32_t(m.counts.size());
            ctx->used_obs = double(m.y.size());
            ctx->residual_df = double(m.y.size() - size_t(m.p));
            ctx->re_solution = proc_new<double>(ctx, n);
            ctx->re_solution_length = n;
            ctx->structure_param_count = 1;
            ctx->covparm_count = 1;
            ctx->no_hessian = 1;
            ctx->re_records[0]->first_param = 0;
            if (method == kMethodQuad) ctx->quadrature->qpoints = c.points;
            pel_est_neighbours().intapprox_optimize = &tight_optimize;
            ASSERT_EQ(estimate_model(ctx), 0);
            EXPECT_EQ(ctx->convergence_status, 0);
            const double* x = ctx->optim->params;
            const double tol = 2e-5;
            for (int32_t j = 0; j < m.p; ++j)
                EXPECT_NEAR(x[j], iatest::reference(prefix + "_fit_beta" + std::to_string(j), c.points), tol)
                    << "beta " << j;
            EXPECT_NEAR(x[m.p], iatest::reference(prefix + "_fit_var", c.points), tol);
            const double want = iatest::reference(prefix + "_fit_m2ll", c.points);
            EXPECT_NEAR(ctx->optim->final_objective, want, 1e-6 * std::fabs(want));
            close_optimizer(ctx);
        });
        EXPECT_EQ(status, 0);
        esttest::restore_tables();
    }
    iatest::install(nullptr);
}

// One optimiser run on a scripted module: the run's code, whether it counts as
// converged, and the equal-bounds mark that lives only during the run.
struct ScriptedRun {
    int32_t code;
    double objective;
    int32_t technique;
    bool equal_bounds;
    int32_t want_status;
    int32_t want_converged;
    uint8_t want_mark;
};
const ScriptedRun* g_run = nullptr;
uint8_t g_mark = 0;
int32_t scripted_run(OptimizerBridge* b, const void*) {
    auto* ctx = static_cast<PelFitContext*>(b->problem->user_data);
    g_mark = ctx->intapprox->equal_bounds;
    ctx->optim->objective = g_run->objective;
    return g_run->code;
}
int32_t ok_op(OptimizerBridge*, const void*) { return 0; }

TEST(IntegralApproximationRun, ConvergenceCodesAndTheEqualBoundsMark) {
    const Model m = iatest::binary_model();
    iatest::install(&m);
    const ScriptedRun runs[] = {
        {10, 250.0, 1, false, 0, 1, 0},              // 1..10 converge
        {1, 250.0, 2, true, 0, 1, 1},                // equal bounds marked for techniques 2-4
        {11, 250.0, 2, false, 11, 0, 0},             // not converged: the code stays
        {0, 250.0, 1, true, 0, 0, 0},                // technique 1 never marks
        {3, kFailedObjective, 3, false, -32, 1, 0},  // converged at the failure value
    };
    for (const ScriptedRun& r : runs) {
        SCOPED_TRACE(r.code);
        g_run = &r;
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
            OptimizerOps ops{};
            for (auto& slot : ops.slot) slot = &ok_op;
            ops.slot[kNloOpRun] = &scripted_run;
            OptimizerProblem problem{};
            problem.user_data = ctx;
            OptimizerRunState run_state{};
            int32_t technique = r.technique;
            run_state.technique = &technique;
            OptimizerCallbacks callbacks{};
            ctx->optimizer = OptimizerBridge{&callbacks, nullptr, &problem, nullptr, &run_state, &ops, nullptr};
            double lo[3] = {-10, -10, 0}, up[3] = {10, 10, r.equal_bounds ? 0.0 : 10.0};
            ctx->optim->lower = lo;
            ctx->optim->upper = up;
            ctx->technique = r.technique;
            EXPECT_EQ(intapprox_optimize(ctx), r.want_status);
            EXPECT_EQ(ctx->intapprox->converged, r.want_converged);
            EXPECT_EQ(g_mark, r.want_mark);
            EXPECT_EQ(ctx->intapprox->equal_bounds, 0);
        });
    }
    iatest::install(nullptr);
}

}  // namespace
