// The fit without random effects on the loaded optimiser module, answered by a
// dense likelihood: estimates, standard errors from the final Hessian and
// -2 log likelihood against stats::glm (reference/glm_small.csv), the
// configuration it gets, and the bad PARMS input it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/tests/est_fixture.h"

namespace {

using namespace ovr::peltrax;

struct Oracle {
    double b0, b1, se0, se1, m2ll;
};

Oracle oracle(const std::string& model) {
    std::ifstream in("tests/reference/glm_small.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string name, cell;
        std::getline(ss, name, ',');
        if (name != model) continue;
        double v[5];
        for (double& d : v) {
            std::getline(ss, cell, ',');
            d = std::stod(cell);
        }
        return {v[0], v[1], v[2], v[3], v[4]};
    }
    ADD_FAILURE() << "no reference row " << model;
    return {};
}

const esttest::GlmData kPoisson{{0.1, 0.4, 0.7, 1.0, 1.3, 1.6, 1.9, 2.2, 2.5, 2.8, 3.1, 3.4},
                                {1, 0, 2, 1, 3, 2, 4, 6, 5, 9, 8, 12},
                                kDistPoisson};
const esttest::GlmData kBinary{{0.1, 0.4, 0.7, 1.0, 1.3, 1.6, 1.9, 2.2, 2.5, 2.8, 3.1, 3.4},
                               {0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1},
                               kDistBinary};

TEST(FixedEffectsFit, MatchesGlmWithStandardErrorsFromTheFinalHessian) {
    struct Case {
        const char* model;
        const esttest::GlmData* data;
        int32_t link;
    } cases[] = {{"poisson", &kPoisson, kLinkLog}, {"binary", &kBinary, kLinkLogit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const Oracle want = oracle(c.model);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(-1, 2, 0);
            ctx->dist = c.data->dist;
            ctx->link = c.link;
            ctx->print_requests->hessian = 1;
            esttest::install_glm_engine(c.data);
            ASSERT_EQ(parms_start_values(ctx), -1);
            EXPECT_EQ(ctx->optimizer.problem->technique, 3);  // Newton without TECHNIQUE=
            EXPECT_EQ(std::string(ctx->optim->objective_label, 2), "ML");
            EXPECT_EQ(ctx->convergence_status, 0);
            const double* b = ctx->optim->params;
            EXPECT_NEAR(b[0], want.b0, 1e-7);
            EXPECT_NEAR(b[1], want.b1, 1e-7);
            const double* h = ctx->optim->hessian;
            const double det = h[0] * h[2] - h[1] * h[1];
            EXPECT_NEAR(std::sqrt(h[2] / det), want.se0, 1e-7);
            EXPECT_NEAR(std::sqrt(h[0] / det), want.se1, 1e-7);
            const DistributionAccumulator& a = ctx->dist_set->accumulators[0];
            EXPECT_NEAR(2.0 * a.loglik_sum, want.m2ll, 1e-8);
            // Two parameters, twelve observations: AIC = -2 log L + 4 (halves stored).
            EXPECT_NEAR(2.0 * a.ic_aic, want.m2ll + 4.0, 1e-8);
            EXPECT_NEAR(2.0 * a.ic_bic, want.m2ll + 2.0 * std::log(12.0), 1e-8);
            EXPECT_EQ(a.param_total, 2);
            // The fixed effects are spread over all design columns at the end.
            EXPECT_NEAR(ctx->fixed_solution[1], want.b1, 1e-7);
            close_optimizer(ctx);
            EXPECT_EQ(ctx->bridge_loaded, 0);
        });
        EXPECT_EQ(status, 0);
        esttest::restore_tables();
    }
}

TEST(FixedEffectsFit, UnboundEngineFailsTheGroupWithAStatus) {
    const int status = live::run_step([&] {
        PelFitContext* ctx = esttest::make_context(-1, 2, 0);
        ctx->dist = kDistPoisson;
        ctx->link = kLinkLog;
        // The engine's defaults evaluate nothing: no candidate start has an
        // objective, and the group is not fitted.
        EXPECT_EQ(parms_start_values(ctx), 1);
        close_optimizer(ctx);
    });
    EXPECT_EQ(status, 0);
}

TEST(FixedEffectsFit, ParmsCountAndValuesAreChecked) {
    // A gamma-like model with one scale parameter; each case ends the step.
    struct Case {
        int32_t value_count;
        double value;
        int32_t message;
    } cases[] = {{2, 1.0, 93}, {1, 0.0, 713}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const double values[2] = {c.value, c.value};
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(-1, 2, 0);
            ctx->dist_set->scale_count = 1;
            ctx->dist_set->accumulators[0].has_scale = 1;
            ParmsOptions* po = ovr::peltrax::proc_new<ParmsOptions>(ctx);
            po->value_count = c.value_count;
            po->values = values;
            ctx->parms = po;
            parms_start_values(ctx);
            ADD_FAILURE() << "the step should have ended";
        });
        EXPECT_EQ(status, 1012);
    }
}

// A Poisson fit that carries one scale parameter behind the fixed effects
// (the likelihood does not depend on it): PARMS gives it, HOLD= fixes it.
PelFitContext* poisson_with_scale() {
    PelFitContext* ctx = esttest::make_context(-1, 2, 0);
    ctx->dist = kDistPoisson;
    ctx->link = kLinkLog;
    ctx->dist_set->scale_count = 1;
    ctx->dist_set->accumulators[0].has_scale = 1;
    ctx->dist_set->accumulators[0].acc_dist_code = kDistPoisson;
    ctx->dist_set->scale_index[kDistPoisson - 1] = 0;
    ctx->scale_in_covparms = 1;
    ctx->scale_in_optimisation = 1;
    return ctx;
}

TEST(FixedEffectsFit, HeldParmsValueAndListFormWarning) {
    static const double values[] = {2.5, 7.0};
    static const int32_t ends[] = {2};
    static const int32_t holds[] = {1, 5};  // 5 lies beyond the one value
    const int status = live::run_step([&] {
        PelFitContext* ctx = poisson_with_scale();
        ParmsOptions* po = ovr::peltrax::proc_new<ParmsOptions>(ctx);
        po->list_form = 1;
        po->list_count = 1;
        po->list_ends = ends;
        po->values = values;
        po->hold_count = 2;
        po->hold_positions = holds;
        ctx->parms = po;
        esttest::install_glm_engine(&kPoisson);
        ASSERT_EQ(parms_start_values(ctx), -1);
        EXPECT_EQ(ctx->hold_count, 1);
        EXPECT_EQ(ctx->dist_set->accumulators[0].scale_start, 2.5);
        EXPECT_EQ(ctx->dist_set->accumulators[0].scale_fixed, 1);
        // The list held two values: the first is used, with a warning status.
        EXPECT_GE(ctx->running_status, 4);
        EXPECT_EQ(ctx->optim->lower[2], 2.5);
        EXPECT_EQ(ctx->optim->upper[2], 2.5);
        EXPECT_EQ(ctx->optim->params[2], 2.5);
        EXPECT_NEAR(ctx->optim->params[1], oracle("poisson").b1, 1e-7);
        close_optimizer(ctx);
    });
    EXPECT_EQ(status, 0);
    esttest::restore_tables();
}

TEST(FixedEffectsFit, CrossedScaleBoundsEndTheStep) {
    static const double lower[] = {3.0};
    static const double upper[] = {2.0};
    const int status = live::run_step([&] {
        PelFitContext* ctx = poisson_with_scale();
        ctx->lowerb_count = 1;
        ctx->lowerb_values = lower;
        ctx->upperb_count = 1;
        ctx->upperb_values = upper;
        parms_start_values(ctx);
        ADD_FAILURE() << "the step should have ended";
    });
    EXPECT_EQ(status, 1012);
    EXPECT_TRUE(live::log_has("LOWERB="));
}

}  // namespace
