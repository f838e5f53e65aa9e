// The final solution and post-fit statistics of a fit without random
// effects, run by the estimation control on the loaded optimiser module: the
// covariance of the estimates is stats::glm's vcov, or with EMPIRICAL the
// sandwich::vcovHC estimate of the same kind (reference/sandwich_glm.R), and
// the residual degrees of freedom are N - rank.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/observation_loader.h"
#include "peltrax/estimation/tests/est_fixture.h"
#include "peltrax/inference/inference.h"
#include "peltrax/inference/info_pass.h"
#include "peltrax/inference/lcomb.h"
#include "peltrax/inference/tests/reference_csv.h"

namespace {

using namespace ovr::peltrax;

const double kX[12] = {0.1, 0.4, 0.7, 1.0, 1.3, 1.6, 1.9, 2.2, 2.5, 2.8, 3.1, 3.4};
const double kCounts[12] = {1, 0, 2, 1, 3, 2, 4, 6, 5, 9, 8, 12};
const double kEvents[12] = {0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1};
const double* g_y = nullptr;
const double* g_x = kX;
double g_row[2];

int32_t load_small(PelFitContext* ctx, int64_t k) {
    EngineObservation* o = ctx->engine_obs;
    g_row[0] = 1.0;
    g_row[1] = g_x[k];
    o->x = g_row;
    o->y = g_y[k];
    o->w = o->f = o->trials = 1.0;
    o->dist_code = ctx->dist;
    const double eta = ctx->optim->params[0] + ctx->optim->params[1] * g_x[k];
    return glm_observation_terms(ctx, ctx->dist, ctx->link, eta, o) ? 0 : 2;
}

// A fit context of the small GLM whose observations load_small reads.
PelFitContext* glm_context(int32_t dist, int32_t link, uint8_t empirical, EngineCallees* calls) {
    PelFitContext* ctx = esttest::make_context(-1, 2, 0);
    ctx->dist = dist;
    ctx->link = link;
    ctx->procedure_pool = procedure_pool();
    ctx->engine_obs = proc_new<EngineObservation>(ctx);
    ctx->obs_count = 12;
    ctx->empirical_covariance = empirical;
    *calls = *estimation_engine_callees();
    calls->load_observation = &load_small;
    ctx->engine_callees = calls;
    return ctx;
}

TEST(FinalSolution, ModelBasedAndEmpiricalCovarianceOfAGlm) {
    struct Case {
        const char* model;
        const double* y;
        int32_t dist, link;
    } cases[] = {{"poisson", kCounts, kDistPoisson, kLinkLog}, {"binary", kEvents, kDistBinary, kLinkLogit}};
    const char* kinds[] = {"model", "HC0", "HC1", "HC2", "HC3"};
    for (const Case& c : cases) {
        const auto want = inftest::read_reference("tests/reference/sandwich_glm.csv", 2);
        g_y = c.y;
        for (uint8_t empirical = 0; empirical <= 4; ++empirical) {
            SCOPED_TRACE(std::string(c.model) + " " + kinds[empirical]);
            const int status = live::run_step([&] {
                EngineCallees calls;
                PelFitContext* ctx = glm_context(c.dist, c.link, empirical, &calls);
                ASSERT_EQ(parms_start_values(ctx), -1);
                ASSERT_NE(ctx->fixed_covariance, nullptr);
                const std::vector<double>& v = want.at(std::string(c.model) + "/" + kinds[empirical]);
                for (int j = 0; j < 3; ++j)
                    EXPECT_NEAR(ctx->fixed_covariance[j], v[size_t(j)], 1e-6 * std::fabs(v[size_t(j)])) << j;
                EXPECT_EQ(ctx->residual_df, 10.0);
                // A record of the fit reads the same covariance: the slope's
                // standard error is the one of the table.
                PelLCombRecord r;
                init_inference(ctx, &r);
                double e = 0, var = 0;
                r.estimate_out = &e;
                r.variance_out = &var;
                estimate_statistics(&r, 1);
                EXPECT_NEAR(r.std_err, std::sqrt(v[2]), 1e-6 * std::sqrt(v[2]));
                close_optimizer(ctx);
            });
            EXPECT_EQ(status, 0);
        }
    }
}

TEST(FinalSolution, LeverageAtOneKeepsTheModelBasedCovarianceWithANote) {
    // The twelfth observation alone sets the slope of a 0/1 covariate: its
    // leverage is 1, so the HC2 and HC3 forms cannot be made. The
    // model-based covariance of this Poisson fit is closed-form: with the
    // 41 counts at x = 0 and 5 at x = 1, Var(b0) = 1/41, Cov = -1/41,
    // Var(b1) = 1/41 + 1/5.
    static const double x01[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const double y01[12] = {1, 0, 2, 1, 3, 2, 4, 6, 5, 9, 8, 5};
    g_x = x01;
    g_y = y01;
    for (uint8_t empirical : {3, 4}) {
        const int status = live::run_step([&] {
            EngineCallees calls;
            PelFitContext* ctx = glm_context(kDistPoisson, kLinkLog, empirical, &calls);
            ASSERT_EQ(parms_start_values(ctx), -1);
            const double want[3] = {1.0 / 41, -1.0 / 41, 1.0 / 41 + 0.2};
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(ctx->fixed_covariance[j], want[j], 1e-6) << j;
            close_optimizer(ctx);
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(live::log_has("The empirical covariance of the estimates could not be formed"));
    }
    g_x = kX;
}

}  // namespace

namespace {

// A larger design for the threaded pass: 1000 observations, an intercept,
// a covariate and a two-level factor coded as two columns (rank 3).
double g_rows[1000][4];
int32_t load_design(PelFitContext* ctx, int64_t k) {
    EngineObservation* o = ctx->engine_obs;
    o->x = g_rows[k];
    o->f = (k % 7 == 3) ? 2.0 : 1.0;
    o->w = 1.0;
    return 0;
}

TEST(InformationPass, ThreadedEqualsSerial) {
    for (int k = 0; k < 1000; ++k) {
        const double x = std::sin(0.37 * k) * 10.0 + 1e3;
        g_rows[k][0] = 1.0;
        g_rows[k][1] = x;
        g_rows[k][2] = k % 2;
        g_rows[k][3] = 1 - k % 2;
    }
    const int status = live::run_step([&] {
        PelFitContext* ctx = esttest::make_context(-1, 4, 0);
        ctx->procedure_pool = procedure_pool();
        ctx->engine_obs = proc_new<EngineObservation>(ctx);
        ctx->obs_count = 1000;
        EngineCallees calls = *estimation_engine_callees();
        calls.load_observation = &load_design;
        ctx->engine_callees = &calls;
        std::vector<double> serial(10), threaded(10);
        double n1 = 0, n2 = 0;
        ASSERT_EQ(information_pass(ctx, serial.data(), &n1, 0), 0);
        for (int32_t chunks : {2, 3, 8}) {
            ASSERT_EQ(information_pass(ctx, threaded.data(), &n2, chunks), 0);
            EXPECT_EQ(n1, n2);
            for (int j = 0; j < 10; ++j) EXPECT_NEAR(threaded[size_t(j)], serial[size_t(j)], 1e-12 * std::fabs(serial[size_t(j)]));
            // The same chunking gives the same bits on every run.
            std::vector<double> again(10);
            ASSERT_EQ(information_pass(ctx, again.data(), &n2, chunks), 0);
            EXPECT_EQ(again, threaded);
        }
        // Frequencies: N counts every observation f times.
        double want = 0;
        for (int k = 0; k < 1000; ++k) want += (k % 7 == 3) ? 2.0 : 1.0;
        EXPECT_EQ(n1, want);
        // The rank counts the collinear factor columns once: N - 3.
        ctx->threads_on = 1;
        ctx->chunk_info.chunks = 3;
        ASSERT_EQ(post_fit_statistics(ctx), 0);
        EXPECT_EQ(ctx->residual_df, want - 3);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

TEST(InitInference, DfMethodOfEachDdfmCode) {
    const int status = live::run_step([&] {
        PelFitContext* ctx = esttest::make_context(-1, 3, 0);
        const int32_t want[] = {0, 0, 0, 0, 0, 2, 1, 1};  // codes -1 .. 6
        for (int32_t code = -1; code <= 6; ++code) {
            ctx->ddfm = code;
            PelLCombRecord r;
            r.alpha = 0.3;
            init_inference(ctx, &r);
            EXPECT_EQ(r.df_method, want[code + 1]) << code;
            EXPECT_EQ(r.column_count, 3);
            EXPECT_EQ(r.pivot_mask, ctx->fixed_pivot_mask);
            EXPECT_EQ(r.alpha, 0.05);  // cleared to the record's defaults
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
