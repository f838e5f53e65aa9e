// The choice of the number of quadrature points on the loaded optimiser
// module: the objective at the starting values with 1, 3, 5, 7, 9, 11, then
// 21, 31 points, the smaller count of the first pair that agrees to QTOL.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/estimation/tests/est_fixture.h"

namespace {

using namespace ovr::peltrax;

std::vector<int32_t> g_counts;
double (*g_objective)(int32_t) = nullptr;
int32_t g_fail = 0;

int32_t fake_quadrature(PelFitContext* ctx) {
    const int32_t k = ctx->quadrature->point_count;
    g_counts.push_back(k);
    // The rule handed over is the one for k points.
    double sum = 0;
    for (int32_t i = 0; i < k; ++i) sum += std::exp(ctx->quadrature->log_weights[i]);
    EXPECT_NEAR(sum, std::sqrt(M_PI), 1e-12) << k;
    if (g_fail) return g_fail;
    ctx->optim->objective = g_objective(k);
    return 0;
}

double fast(int32_t k) { return 100.0 + 10.0 / (double(k) * k * k); }
double slow(int32_t k) { return 100.0 + 100.0 / k; }

TEST(QuadraturePoints, LadderAndChoice) {
    struct Case {
        const char* name;
        double (*objective)(int32_t);
        int32_t qpoints;
        uint8_t select_switch;
        int32_t fail;
        int32_t result;
        int32_t chosen;
        std::vector<int32_t> counts;
    } cases[] = {
        {"settles", &fast, 0, 0, 0, 0, 9, {1, 3, 5, 7, 9, 11}},
        {"QMAX reached", &slow, 0, 0, 0, 41, 31, {1, 3, 5, 7, 9, 11, 21, 31}},
        {"QPOINTS", &fast, 7, 0, 0, 0, 7, {}},
        {"first count taken", &fast, 0, 1, 0, 0, 1, {1}},
        {"first evaluation fails", &fast, 0, 0, 12, 12, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_counts.clear();
        g_objective = c.objective;
        g_fail = c.fail;
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(6, 0, 1);
            ctx->quadrature = ovr::peltrax::proc_new<QuadratureState>(ctx);
            ctx->quadrature->qpoints = c.qpoints;
            ctx->quadrature->select_switch = c.select_switch;
            ctx->structure_param_count = 1;
            pel_est_neighbours().intapprox_eval = &fake_quadrature;
            ASSERT_EQ(prepare_optimizer(ctx, 6, 0), 0);
            EXPECT_EQ(select_quadrature_points(ctx), c.result);
            EXPECT_EQ(ctx->quadrature->point_count, c.chosen);
            EXPECT_EQ(ctx->trial_evaluation, 0);
            close_optimizer(ctx);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(g_counts, c.counts);
        esttest::restore_tables();
    }
}

TEST(QuadraturePoints, WithoutAQuadratureStateTheResultIs41) {
    const int status = live::run_step([] {
        PelFitContext* ctx = esttest::make_context(6, 0, 1);
        EXPECT_EQ(select_quadrature_points(ctx), 41);
        EXPECT_EQ(set_one_point_rule(ctx), 41);
        ctx->quadrature = ovr::peltrax::proc_new<QuadratureState>(ctx);
        ctx->trial_evaluation = 1;
        EXPECT_EQ(set_one_point_rule(ctx), 0);
        EXPECT_EQ(ctx->quadrature->point_count, 1);
        EXPECT_EQ(ctx->quadrature->nodes[0], 0.0);
        EXPECT_EQ(ctx->trial_evaluation, 0);
    });
    EXPECT_EQ(status, 0);
}

// The rule's setter sizes a subject's grid: n points along each of its q
// random effects, (parameters + 1 + q) doubles a point, at most 2104533974
// bytes. The multilevel grid of FASTQUAD holds n to the order of each
// level's unit, 8 bytes a point, within 2^31 - 1 bytes; without the data's
// layout the subject's effects are one unit.
TEST(QuadraturePoints, TheRuleSetterRefusesAGridBeyondItsBytes) {
    struct Case {
        int32_t points, q, params;
        uint8_t multilevel;
        int32_t result;
        double grid;
    } cases[] = {
        {6000, 2, 6, 0, 35, 0.0},         // 9 x 8 x 3.6e7 = 2.59e9 bytes
        {1000, 2, 6, 0, 0, 1e6},          // 9 x 8 x 1e6 = 7.2e7
        {5000, 2, 8, 0, 35, 0.0},         // 11 x 8 x 2.5e7 = 2.2e9
        {100, 5, 1, 0, 35, 0.0},          // 1e10 points in one block
        {7, 3, 4, 0, 0, 343.0},
        {200, 5, 6, 1, 35, 0.0},          // 8 x 200^5 bytes
        {200, 1, 6, 1, 0, 200.0},
        {16384, 2, 6, 1, 35, 0.0},        // 8 x 2^28 = 2^31 bytes: one too many
        {50, 4, 6, 1, 0, 6250000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(6, 0, 1);
            ctx->quadrature = ovr::peltrax::proc_new<QuadratureState>(ctx);
            ctx->quadrature->multilevel = c.multilevel;
            ctx->re_count = c.q;
            ctx->optim->param_count = c.params;
            EXPECT_EQ(gauss_hermite_rule(ctx, c.points), c.result);
            EXPECT_EQ(ctx->quadrature->grid_total, c.grid);
            EXPECT_EQ(ctx->quadrature->point_count, c.result == 0 ? c.points : 0);
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
