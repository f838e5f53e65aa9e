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
#include "peltrax/estimation/est_records.h"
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

Model cbpp() { return iatest::cbpp_model(); }
Model binary() { return iatest::csv_model("tests/reference/binary_intercept.csv", kDistBinary, kLinkLogit, false); }

TEST(IntegralApproximationFit, ReachesTheOptimumOfGlmer) {
    const Case cases[] = {{"cbpp", &cbpp, 1}, {"cbpp", &cbpp, 7}, {"binary", &binary, 1}, {"binary", &binary, 7}};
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

}  // namespace
