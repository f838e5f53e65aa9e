// The repair of solved starting covariance parameters by covariance type:
// one statement's parameter set before and after, for the cases whose result
// is known in closed form (the ridge of an indefinite 2 x 2 block, the
// replacement of a variance below the tolerance, clamped correlations, the
// spatial defaults).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/tests/est_fixture.h"
#include "peltrax/records/step_services.h"

namespace {

using namespace ovr::peltrax;

struct Case {
    std::string name;
    int32_t type;
    int32_t band;
    int32_t order;
    bool variance;  // leading variance
    bool r_side;
    double scale;   // profiled scale (0: none)
    bool start_pass;
    std::vector<double> before, after;
    int32_t fa_diagonal = 0;
};

TEST(CovparmRepair, EachTypeRepairsItsParameterSet) {
    const double tol = 1.110223024625157e-12;
    const std::vector<Case> cases = {
        // Positive definite: unchanged. Diagonal (1, 1), off-diagonal 2:
        // the ladder's first accepted shift, times 1.05, on the diagonal.
        {"UN definite", kCovUN, 2, 2, false, false, 0.0, true, {1.0, 0.5, 1.0}, {1.0, 0.5, 1.0}},
        {"UN indefinite", kCovUN, 2, 2, false, false, 0.0, true, {1.0, 2.0, 1.0},
         {1.0 + 3.7580963805, 2.0, 1.0 + 3.7580963805}},
        // A variance below the tolerance: the residual side's takes the
        // profiled scale, the G side's 0; the covariance of CS goes to 0.
        {"CS residual", kCovCS, 0, 3, true, true, 4.0, true, {-0.5, 0.7}, {4.0, 0.0}},
        {"CS G side", kCovCS, 0, 3, true, false, 4.0, true, {-0.5, 0.7}, {0.0, 0.0}},
        {"CS kept", kCovCS, 0, 3, true, false, 4.0, true, {2.0, 0.7}, {2.0, 0.7}},
        {"VC", kCovVC, 0, 1, false, false, 0.0, true, {-1.0}, {0.0}},
        // Correlations at or beyond 1 in magnitude become +-0.9.
        {"AR(1) high", kCovAR1, 0, 4, true, false, 0.0, true, {2.0, 1.3}, {2.0, 0.9}},
        {"AR(1) low", kCovAR1, 0, 4, false, true, 0.0, true, {-1.0}, {-0.9}},
        {"AR(1) no variance", kCovAR1, 0, 4, true, true, 3.0, true, {0.0, 0.5}, {3.0, 0.0}},
        // SP(MAT) with both parameters 0 in the starting pass: range 1,
        // smoothness 0.5.
        {"SP(MAT)", kCovSP, kSpMAT, 3, false, false, 0.0, true, {0.0, 0.0}, {1.0, 0.5}},
        // ARH(1) with every variance below the tolerance: the geometric mean
        // is 1 and the correlation is only clamped; the variances take 1.
        {"ARH(1)", kCovARH1, 0, 2, false, false, 0.0, true, {0.0, -1.0, 1.5}, {1.0, 1.0, 0.9}},
        // A Cholesky factor and an FA0 of full order were solved as the
        // matrix they factor ((4, 2; 2, 5)): refactored into (2; 1, 2).
        {"CHOL", kCovCHOL, 2, 2, false, false, 0.0, true, {4.0, 2.0, 5.0}, {2.0, 1.0, 2.0}},
        {"FA0(2)", kCovFA, 2, 2, false, false, 0.0, true, {4.0, 2.0, 5.0}, {2.0, 1.0, 2.0}},
        // FA(1): loadings at 0 (a stationary point) move to sqrt(_PHI_)/2.
        {"FA(1)", kCovFA, 1, 2, false, false, 0.0, true, {1.0, 2.0, 0.0, 0.0}, {1.0, 2.0, 1.0, 1.0}, 2},
    };
    const int status = live::run_step([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const int32_t n = int32_t(c.before.size());
            PelFitContext* ctx = esttest::make_context(1, 0, n);
            RandomEffectRecord rec{};
            rec.type = c.type;
            rec.band = c.band;
            rec.order = rec.struct_order = c.order;
            rec.has_variance = c.variance ? 1 : 0;
            rec.fa_diagonal = c.fa_diagonal;
            rec.r_side = c.r_side ? 1 : 0;
            rec.opens_statement = rec.closes_statement = 1;
            rec.group_count = 1;
            rec.param_count = n;
            rec.first_param = 0;
            RandomEffectRecord* list[] = {&rec};
            ctx->re_records = list;
            ctx->re_record_count = 1;
            ctx->profiled_scale = c.scale;
            ctx->scale_handling = 0;
            ctx->fixed_only_pass = c.start_pass ? 1 : 0;
            ctx->chol_tolerance = tol;
            ctx->phi_value = 4.0;
            for (int32_t i = 0; i < n; ++i) ctx->covparms[i] = c.before[size_t(i)];
            covparm_starting_values(ctx);
            for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(ctx->covparms[i], c.after[size_t(i)], 1e-9) << i;
            ctx->re_records = nullptr;
            ctx->re_record_count = 0;
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

using namespace ovr::peltrax;

// One covariance parameter and the profiled scale. The starting equations
// give the parameter 1 x theta = 2; the scale's row is 0 when the fit has
// no observations to divide by, which leaves the scale unsolved.
int32_t one_parameter_equations(PelFitContext* ctx) {
    LinearFitTerms* t = ctx->fit_terms;
    ctx->optim->hessian[0] = 1.0;
    t->grad_quad_store[0] = -2.0;
    t->grad_trace_store[0] = 0.0;
    t->resid_quad = 3.0;
    return 0;
}

TEST(StartingSolution, AScaleTheEquationsLeaveAtZeroStartsAtOneWithANote) {
    struct Case {
        double observations;
        bool note;
        double scale;
    } cases[] = {{0.0, true, 1.0}, {3.0, false, 1.0}, {1.5, false, 2.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.observations);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(1, 0, 1);
            ctx->scale_handling = 2;
            ctx->profiled_param_count = 1;
            ctx->opt_covparm_count = 2;
            ctx->used_obs = c.observations;
            ctx->profiled_scale = ctx->inverse_scale = 1.0;
            ctx->covparms[0] = 0.5;
            ctx->covparms[1] = 1.0;
            ctx->no_bounds = 1;
            ctx->params_unscaled = 1;
            LinearFitTerms* t = ctx->fit_terms;
            for (double** store : {&t->grad_trace_store, &t->grad_quad_store, &t->grad_reml_store,
                                   &t->hess_trace_store, &t->hess_reml_store})
                *store = ovr::peltrax::proc_new<double>(ctx, 2);
            pel_engine_ops().lmm_hessian = &one_parameter_equations;
            ASSERT_EQ(start_fixed_effects(ctx), 0);
            EXPECT_EQ(live::log_has("residual scale could not be estimated"), c.note);
            EXPECT_DOUBLE_EQ(ctx->profiled_scale, c.scale);
            EXPECT_EQ(ctx->fixed_only_pass, 0);
        });
        EXPECT_EQ(status, 0);
        esttest::restore_tables();
    }
}

}  // namespace
