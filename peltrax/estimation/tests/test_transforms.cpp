// Transforms between working and reported forms, the convergence measure, the
// bounds check and the fit criteria, each against values formed another way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/tests/est_fixture.h"

namespace {

using namespace ovr::peltrax;


// Three design columns (intercept first) with centres and scales.
PelFitContext* scaled_columns_context() {
    PelFitContext* ctx = esttest::make_context(-1, 3, 0);
    ctx->fixed_leading = 0;
    static double cs[6] = {0.0, 2.5, -1.0, 1.0, 3.0, 0.5};
    ctx->column_centres_scales = cs;
    ctx->intercept_column = 0;
    return ctx;
}

TEST(Scaling, SolutionAndCovarianceRoundTripAndMatchTheJacobian) {
    const int status = live::run_step([] {
        PelFitContext* ctx = scaled_columns_context();
        // Unscaled b from scaled b^s: b_j = b^s_j / s_j, b_0 = b^s_0 - sum b_j c_j.
        std::vector<double> b = {1.0, 2.0, -3.0};
        unscale_solution(ctx, b.data());
        EXPECT_DOUBLE_EQ(b[1], 2.0 / 3.0);
        EXPECT_DOUBLE_EQ(b[2], -6.0);
        EXPECT_NEAR(b[0], 1.0 - (2.0 / 3.0) * 2.5 - (-6.0) * (-1.0), 1e-15);
        scale_solution(ctx, b.data());
        EXPECT_NEAR(b[0], 1.0, 1e-14);
        EXPECT_NEAR(b[1], 2.0, 1e-14);
        EXPECT_NEAR(b[2], -3.0, 1e-14);

        // Covariance: A V A' with the Jacobian of the unscaling, formed densely.
        const double V[3][3] = {{2.0, 0.3, -0.1}, {0.3, 1.5, 0.2}, {-0.1, 0.2, 0.8}};
        const double A[3][3] = {{1.0, -2.5 / 3.0, 1.0 / 0.5}, {0.0, 1.0 / 3.0, 0.0}, {0.0, 0.0, 2.0}};
        std::vector<double> packed;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j) packed.push_back(V[i][j]);
        const std::vector<double> original = packed;
        unscale_covariance(ctx, packed.data());
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j) {
                double want = 0;
                for (int a = 0; a < 3; ++a)
                    for (int c = 0; c < 3; ++c) want += A[i][a] * V[a][c] * A[j][c];
                EXPECT_NEAR(packed[i * (i + 1) / 2 + j], want, 1e-13) << i << "," << j;
            }
        scale_covariance(ctx, packed.data());
        for (size_t k = 0; k < packed.size(); ++k) EXPECT_NEAR(packed[k], original[k], 1e-13);

        // Hessian: B' H B with b^s = B b, B the inverse of A.
        std::vector<double> h = original;
        unscale_hessian(ctx, h.data());
        const double B[3][3] = {{1.0, 2.5, -1.0}, {0.0, 3.0, 0.0}, {0.0, 0.0, 0.5}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j) {
                double want = 0;
                for (int a = 0; a < 3; ++a)
                    for (int c = 0; c < 3; ++c) want += B[a][i] * V[a][c] * B[c][j];
                EXPECT_NEAR(h[i * (i + 1) / 2 + j], want, 1e-13) << i << "," << j;
            }
    });
    EXPECT_EQ(status, 0);
}

// A fit without random effects optimises its fixed effects and a scale: the
// Hessian's scale row takes the same Jacobian (C' H C, C = diag(B, 1)), and
// leaving the working form unscales the solution and its covariance, turns
// the gradient into B' g and clears the form.
TEST(Scaling, WorkingFormIsLeftWithTheParametersBehindTheFixedEffects) {
    const int status = live::run_step([] {
        PelFitContext* ctx = scaled_columns_context();
        ctx->fixed_leading = 1;
        ctx->optim->param_count = 4;
        const double B[4][4] = {{1.0, 2.5, -1.0, 0.0}, {0.0, 3.0, 0.0, 0.0}, {0.0, 0.0, 0.5, 0.0}, {0.0, 0.0, 0.0, 1.0}};
        const double H[4][4] = {
            {2.0, 0.3, -0.1, 0.4}, {0.3, 1.5, 0.2, -0.6}, {-0.1, 0.2, 0.8, 0.25}, {0.4, -0.6, 0.25, 3.0}};
        std::vector<double> h;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j <= i; ++j) h.push_back(H[i][j]);
        unscale_hessian(ctx, h.data());
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j <= i; ++j) {
                double want = 0;
                for (int a = 0; a < 4; ++a)
                    for (int c = 0; c < 4; ++c) want += B[a][i] * H[a][c] * B[c][j];
                EXPECT_NEAR(h[i * (i + 1) / 2 + j], want, 1e-13) << i << "," << j;
            }

        double params[4] = {1.0, 2.0, -3.0, 0.7}, grad[4] = {0.5, -0.25, 1.5, 0.1};
        double cov[6] = {2.0, 0.3, 1.5, -0.1, 0.2, 0.8};
        std::vector<double> b(params, params + 3), v(cov, cov + 6);
        unscale_solution(ctx, b.data());
        unscale_covariance(ctx, v.data());
        ctx->optim->params = params;
        ctx->optim->gradient_copy = grad;
        ctx->fixed_covariance = cov;
        ctx->scaled_columns = 1;
        ctx->solution_tag = ctx->stored_solution_tag = 1;
        leave_scaled_columns(ctx);
        EXPECT_EQ(ctx->scaled_columns, 0);
        EXPECT_EQ(ctx->solution_tag, 0);
        EXPECT_EQ(ctx->stored_solution_tag, 0);
        for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(params[i], b[size_t(i)]);
        EXPECT_EQ(params[3], 0.7);
        for (int k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(cov[k], v[size_t(k)]);
        const double g0[4] = {0.5, -0.25, 1.5, 0.1};
        for (int i = 0; i < 4; ++i) {
            double want = 0;
            for (int a = 0; a < 4; ++a) want += B[a][i] * g0[a];
            EXPECT_NEAR(grad[i], want, 1e-15) << i;
        }
        for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(ctx->fixed_solution[i], b[size_t(i)]);
        ctx->optim->params = nullptr;
        ctx->optim->gradient_copy = nullptr;
        ctx->fixed_covariance = nullptr;
    });
    EXPECT_EQ(status, 0);
}

// The standardization of given columns is the fit's own scaling of the
// same columns; the gradient becomes A' g for the Jacobian A of b by b^s.
TEST(Scaling, StandardizedEstimatesAreTheScaledColumnsForm) {
    const int status = live::run_step([] {
        PelFitContext* ctx = scaled_columns_context();
        const double c[3] = {0.0, 2.5, -1.0}, s[3] = {1.0, 3.0, 0.5};
        const std::vector<double> b0 = {0.7, -1.2, 0.4};
        const std::vector<double> v0 = {2.0, 0.3, 1.5, -0.1, 0.2, 0.8};
        const std::vector<double> g0 = {0.25, -0.5, 1.5};
        std::vector<double> b = b0, v = v0, g = g0, bs = b0, vs = v0;
        standardize_estimates(c, s, 3, 0, b.data(), v.data(), g.data());
        scale_solution(ctx, bs.data());
        scale_covariance(ctx, vs.data());
        for (size_t k = 0; k < b.size(); ++k) EXPECT_DOUBLE_EQ(b[k], bs[k]);
        for (size_t k = 0; k < v.size(); ++k) EXPECT_DOUBLE_EQ(v[k], vs[k]);
        const double A[3][3] = {{1.0, -2.5 / 3.0, 1.0 / 0.5}, {0.0, 1.0 / 3.0, 0.0}, {0.0, 0.0, 2.0}};
        for (int i = 0; i < 3; ++i) {
            double want = 0;
            for (int a = 0; a < 3; ++a) want += A[a][i] * g0[size_t(a)];
            EXPECT_NEAR(g[size_t(i)], want, 1e-15) << i;
        }
        // Without an intercept every entry is only scaled.
        b = b0;
        v = v0;
        g = g0;
        standardize_estimates(c, s, 3, -1, b.data(), v.data(), g.data());
        for (int i = 0; i < 3; ++i) {
            EXPECT_DOUBLE_EQ(b[size_t(i)], b0[size_t(i)] * s[i]);
            EXPECT_DOUBLE_EQ(g[size_t(i)], g0[size_t(i)] / s[i]);
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(v[size_t(i * (i + 1) / 2 + j)], v0[size_t(i * (i + 1) / 2 + j)] * s[i] * s[j], 1e-14);
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(Scaling, CovarianceParametersScaleByTheirPowerAndRefuseABadFactor) {
    const int status = live::run_step([] {
        PelFitContext* ctx = esttest::make_context(1, 0, 3);
        static const int8_t powers[3] = {1, 2, 0};
        ctx->covparm_scale_power = powers;
        ctx->covparms[0] = 8.0;
        ctx->covparms[1] = 8.0;
        ctx->covparms[2] = 8.0;
        EXPECT_EQ(scale_covparms(ctx, 3, 'r', 4.0, 0), 0);
        EXPECT_DOUBLE_EQ(ctx->covparms[0], 2.0);
        EXPECT_DOUBLE_EQ(ctx->covparms[1], 4.0);
        EXPECT_DOUBLE_EQ(ctx->covparms[2], 8.0);
        EXPECT_EQ(ctx->params_unscaled, 1);
        EXPECT_EQ(scale_covparms(ctx, 3, 'm', 4.0, 0), 0);
        EXPECT_DOUBLE_EQ(ctx->covparms[0], 8.0);
        EXPECT_DOUBLE_EQ(ctx->covparms[1], 8.0);
        EXPECT_EQ(ctx->params_unscaled, 0);
        // A factor of 1 records the direction only.
        EXPECT_EQ(scale_covparms(ctx, 3, 'r', 1.0, 0), 0);
        EXPECT_EQ(ctx->params_unscaled, 1);
        EXPECT_DOUBLE_EQ(ctx->covparms[0], 8.0);
        // A profiled scale of 0, a negative one or a NaN is never divided by.
        for (double bad : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
            EXPECT_EQ(scale_covparms(ctx, 3, 'r', bad, 0), 12) << bad;
            EXPECT_DOUBLE_EQ(ctx->covparms[0], 8.0);
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(OuterLoop, ChangeMeasureIsRelativeUntilNothingQualifies) {
    struct Case {
        std::vector<double> a, b;
        double want;
        uint8_t absolute_after;
    } cases[] = {
        {{1.0, 10.0}, {1.1, 10.0}, 0.1 / 1.05, 0},
        {{1e-14, 0.0}, {3e-14, 0.0}, 2e-14, 1},  // below the tolerance: absolute
        {{}, {}, 0.0, 1},
    };
    for (const Case& c : cases) {
        uint8_t absolute = 0;
        const double got = max_parameter_change(c.a.data(), c.b.data(), int32_t(c.a.size()),
                                                1.110223024625157e-12, &absolute);
        EXPECT_NEAR(got, c.want, 1e-15);
        EXPECT_EQ(absolute, c.absolute_after);
    }
    uint8_t absolute = 1;
    const double a[] = {1.0, 100.0}, b[] = {1.5, 100.2};
    EXPECT_DOUBLE_EQ(max_parameter_change(a, b, 2, 1e-12, &absolute), 0.5);
    const double lo[] = {0.0, -1.0}, up[] = {1.0, 1.0};
    const double in[] = {0.0, 1.0}, out[] = {0.5, 1.0000001};
    EXPECT_EQ(check_parameter_bounds(in, lo, up, 2), 0);
    EXPECT_EQ(check_parameter_bounds(out, lo, up, 2), 17);
}

int32_t quadratic_form_engine(PelFitContext* ctx) {
    ctx->fit_terms->resid_quad = ctx->optim->params[0];
    ctx->fit_terms->logdet_v = 2.0;
    ctx->fit_terms->logdet_fixed = 0.5;
    ctx->fit_terms->constant = 10.0;
    return 0;
}

TEST(Evaluation, ProfiledScaleAtOrBelowItsToleranceFailsTheEvaluation) {
    // resid_quad, profiled, request level -> result, objective
    struct Case {
        double rq;
        int32_t profiled;
        int32_t level;
        int32_t rc;
    } cases[] = {
        {4.0, 1, 1, 0},       {-1e-13, 0, 2, 0},  // a tiny negative form without profiling
        {-1e-13, 1, 2, 13},   {1e-30, 1, 1, 12},  // a scale below the tolerance
        {0.0, 1, 3, 14},
    };
    const int status = live::run_step([&] {
        for (const Case& c : cases) {
            PelFitContext* ctx = esttest::make_context(1, 0, 1);
            ctx->optim->param_count = 1;
            ctx->optim->params = ovr::peltrax::proc_new<double>(ctx, 1);
            ctx->optim->params[0] = c.rq;
            ctx->scale_handling = c.profiled ? 2 : 0;
            ctx->restricted = 1;
            ctx->residual_df = 8.0;
            ctx->used_obs = 10.0;
            ctx->request_level = c.level;
            pel_engine_ops().lmm_objective = &quadratic_form_engine;
            pel_engine_ops().lmm_gradient = &quadratic_form_engine;
            pel_engine_ops().lmm_hessian = &quadratic_form_engine;
            EXPECT_EQ(pl_eval(ctx), c.rc) << c.rq;
            if (c.rc != 0) {
                EXPECT_EQ(ctx->optim->objective, kFailedObjective);
            } else if (c.profiled) {
                // n' log(rq) + log|V| + constant + log|X'V^-1X|, scale rq / n'.
                EXPECT_NEAR(ctx->optim->objective, 8.0 * std::log(4.0) + 2.0 + 10.0 + 0.5, 1e-12);
                EXPECT_DOUBLE_EQ(ctx->profiled_scale, 0.5);
                EXPECT_DOUBLE_EQ(ctx->inverse_scale, 2.0);
            } else {
                EXPECT_NEAR(ctx->optim->objective, -1e-13 + 2.0 + 10.0 + 0.5, 1e-12);
            }
        }
    });
    EXPECT_EQ(status, 0);
    esttest::restore_tables();
}

}  // namespace

namespace {

TEST(FitStatistics, TotalsOfAByObservationFitAddTheSums) {
    const int status = live::run_step([] {
        PelFitContext* ctx = esttest::make_context(-1, 2, 0);
        DistributionSet* ds = ctx->dist_set;
        ds->accumulators = ovr::peltrax::proc_new<DistributionAccumulator>(ctx, 3);
        ds->count = 2;
        ctx->dist_variable = 1;
        const double ll[2] = {10.0, 5.0}, ss[2] = {4.0, 6.0}, n[2] = {8.0, 12.0};
        for (int i = 0; i < 2; ++i) {
            ds->accumulators[i].loglik_sum = ll[i];
            ds->accumulators[i].sq_resid_sum = ss[i];
            ds->accumulators[i].obs_total = n[i];
        }
        ds->accumulators[2].obs_total = 20.0;
        fixed_fit_statistics(ctx);
        const DistributionAccumulator& t = ds->accumulators[2];
        EXPECT_DOUBLE_EQ(t.loglik_sum, 15.0);
        EXPECT_DOUBLE_EQ(t.sq_resid_sum, 10.0);
        EXPECT_DOUBLE_EQ(t.scale_estimate, 0.5);
        // k = 2 fixed effects: AICC with N' = 8 is L + k N'/(N' - 1 - k).
        EXPECT_DOUBLE_EQ(ds->accumulators[0].ic_aicc, 10.0 + 2.0 * 8.0 / 5.0);
    });
    EXPECT_EQ(status, 0);
}

TEST(FitStatistics, SampleSizeIsTheSubjectsOrTheFirstRandomEffectsLevels) {
    // A fit of one subject takes the level count of its first G-side random
    // effect that has levels (rater of `random rater item`: 40); an effect
    // without CLASS variables has none, and without any positive count the
    // size stays nu, never 0.
    // subjects, restricted, residual df, used obs, description, effects -> N
    struct Effect {
        int32_t statement, class_count, width, subject_var, subject_levels;
    };
    struct Case {
        int32_t subjects;
        uint8_t restricted;
        double df, obs;
        bool described;
        std::vector<Effect> effects;
        double n;
    } cases[] = {
        {18, 1, 178, 180, false, {}, 18},
        {1, 1, 178, 180, false, {}, 178},
        {0, 0, 0, 50, false, {}, 50},
        {0, 1, 0, 0, false, {}, 1},
        {1, 1, 360, 362, true, {{0, 1, 40, -1, 0}, {1, 1, 15, -1, 0}}, 40},
        {1, 1, 360, 362, true, {{0, 0, 1, -1, 0}, {1, 1, 15, -1, 0}}, 15},
        {1, 1, 360, 362, true, {{0, 0, 1, 3, 12}}, 12},
        {1, 1, 360, 362, true, {{0, 0, 1, -1, 0}}, 360},
        {1, 0, 360, 362, true, {{1, 1, 40, -1, 0}, {0, 1, 15, -1, 0}}, 15},
    };
    for (const Case& c : cases) {
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(1, 2, 0);
            ctx->subject_count = c.subjects;
            ctx->restricted = c.restricted;
            ctx->residual_df = c.df;
            ctx->used_obs = c.obs;
            ctx->optim->final_objective = 100.0;
            GroupData data{};
            RandomEffectsSetup re{};
            std::vector<RandomColumnEffect> effects(c.effects.size());
            RandomStatement statements[2]{};
            // The last case's first effect belongs to an R-side statement.
            statements[1].residual = c.restricted ? 0 : 1;
            for (size_t k = 0; k < c.effects.size(); ++k) {
                effects[k].statement = c.effects[k].statement;
                effects[k].class_count = c.effects[k].class_count;
                effects[k].width = c.effects[k].width;
                effects[k].subject_var = c.effects[k].subject_var;
                effects[k].subject_levels = c.effects[k].subject_levels;
            }
            re.effects = effects.data();
            re.effect_count = int32_t(effects.size());
            data.random = &re;
            if (c.described) {
                ctx->data = &data;
                ctx->randoms = statements;
                ctx->random_count = 2;
            }
            random_fit_statistics(ctx);
            const DistributionAccumulator& a = ctx->dist_set->accumulators[0];
            EXPECT_EQ(a.obs_total, c.n) << c.subjects << " " << c.effects.size();
            EXPECT_TRUE(std::isfinite(a.ic_bic));
            EXPECT_TRUE(std::isfinite(a.ic_caic));
            ctx->data = nullptr;
            ctx->randoms = nullptr;
            ctx->random_count = 0;
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace

namespace {

RandomEffectRecord record_of(int32_t type, int32_t order, int32_t band, uint8_t lv, int32_t params,
                             uint8_t residual) {
    RandomEffectRecord r{};
    r.type = type;
    r.struct_order = order;
    r.band = band;
    r.has_variance = lv;
    r.param_count = params;
    r.group_count = 1;
    r.closes_statement = 1;
    r.r_side = residual;
    return r;
}

RandomEffectRecord fa_of(int32_t order, int32_t factors, int32_t diagonal, int32_t params) {
    RandomEffectRecord r = record_of(14, order, factors, 0, params, 0);
    r.fa_diagonal = diagonal;
    return r;
}

RandomEffectRecord product_of(int32_t type, int32_t a, int32_t b, int32_t params) {
    RandomEffectRecord r = record_of(type, a * b, 0, 0, params, 0);
    r.factor_a = a;
    r.factor_b = b;
    return r;
}

TEST(CovarianceBounds, ByTypeWithClampingAndTheNoBoundsSwitch) {
    constexpr double kMax = 1.7976931348623157e308, r1 = 0.9999999999999999;
    struct Case {
        const char* name;
        RandomEffectRecord rec;
        std::vector<double> start, lower, upper, after;
        uint8_t no_bounds;
    } cases[] = {
        {"AR(1) with a variance", record_of(4, 2, 0, 1, 2, 0), {1.0, 0.5}, {0, -r1}, {kMax, r1}, {1.0, 0.5}, 0},
        {"UN(3) band 2", record_of(3, 3, 2, 0, 6, 0), {1, 0.1, 1, 0.2, 0.3, 1},
         {0, -kMax, 0, 0, -kMax, 0}, {kMax, kMax, kMax, 0, kMax, kMax}, {1, 0.1, 1, 0, 0.3, 1}, 0},
        {"VC residual", record_of(1, 1, 0, 0, 1, 1), {2.0}, {1.110223024625157e-12}, {kMax}, {2.0}, 0},
        {"VC G-side clamped", record_of(1, 1, 0, 0, 1, 0), {-0.5}, {0}, {kMax}, {0.0}, 0},
        {"no bounds", record_of(1, 1, 0, 0, 1, 0), {-0.5}, {-kMax}, {kMax}, {-0.5}, 1},
        // FA(1) of order 2: two diagonal values, then the loadings by rows;
        // only the last loading of the first row is not negative, so a
        // negative second loading stays.
        {"FA(1)", fa_of(2, 1, 2, 4), {1.0, 0.01, 2.4, -0.12}, {0, 0, 0, -kMax}, {kMax, kMax, kMax, kMax},
         {1.0, 0.01, 2.4, -0.12}, 0},
        // FA0(2): the loadings' diagonal is not negative, below it free.
        {"FA0(2)", fa_of(2, 2, 0, 3), {1.0, -0.5, -1.0}, {0, -kMax, 0}, {kMax, kMax, kMax}, {1.0, -0.5, 0.0}, 0},
        // UN@CS: the UN factor's covariance free, the correlation in (-1, 1).
        {"UN@CS", product_of(23, 2, 1, 4), {1.0, -0.3, 1.0, 1.5}, {0, -kMax, 0, -r1}, {kMax, kMax, kMax, r1},
         {1.0, -0.3, 1.0, r1}, 0},
        // UN@UN: both factors' covariances free.
        {"UN@UN", product_of(24, 2, 2, 6), {1, -0.3, 1, 1, -0.2, 1}, {0, -kMax, 0, 0, -kMax, 0},
         {kMax, kMax, kMax, kMax, kMax, kMax}, {1, -0.3, 1, 1, -0.2, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = live::run_step([&] {
            const int32_t n = int32_t(c.start.size());
            PelFitContext* ctx = esttest::make_context(1, 0, n);
            ctx->covparm_count = n;
            ctx->no_bounds = c.no_bounds;
            OptimState* os = ctx->optim;
            os->capacity = n;
            os->param_count = n;
            os->params = ovr::peltrax::proc_new<double>(ctx, n);
            os->lower = ovr::peltrax::proc_new<double>(ctx, n);
            os->upper = ovr::peltrax::proc_new<double>(ctx, n);
            for (int32_t i = 0; i < n; ++i) ctx->covparms[i] = c.start[size_t(i)];
            RandomEffectRecord rec = c.rec;
            RandomEffectRecord* list[1] = {&rec};
            ctx->re_records = list;
            ctx->re_record_count = 1;
            covparm_bounds(ctx, 1);
            for (int32_t i = 0; i < n; ++i) {
                EXPECT_EQ(os->lower[i], c.lower[size_t(i)]) << i;
                EXPECT_EQ(os->upper[i], c.upper[size_t(i)]) << i;
                EXPECT_EQ(ctx->covparms[i], c.after[size_t(i)]) << i;
                EXPECT_EQ(os->params[i], c.after[size_t(i)]) << i;
            }
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(CovarianceBounds, DefaultStartsFillWhatWasNotGiven) {
    struct Case {
        RandomEffectRecord rec;
        const char* given;
        std::vector<double> before, after;
    } cases[] = {
        {record_of(1, 1, 0, 0, 2, 0), "10", {3.0, 7.0}, {3.0, 1.0}},
        {record_of(3, 2, 0, 0, 3, 0), "000", {0.0, 0.4, 0.0}, {1.0, 0.4, 1.0}},
        {record_of(2, 2, 0, 1, 2, 0), "00", {5.0, 5.0}, {1.0, 0.0}},
        {record_of(5, 3, 0, 1, 4, 0), "0000", {0, 0, 0, 0.7}, {1, 1, 1, 0}},
        {record_of(21, 2, 0, 0, 3, 0), "000", {0, 0, 0.5}, {1, 1, 0}},
        // FA(1), FA0(2) and FA1(1) of order 2: diagonal values 1 (FA0: the
        // loadings' diagonal), loadings 0; a given loading is kept.
        {fa_of(2, 1, 2, 4), "0000", {5, 5, 5, 5}, {1, 1, 0, 0}},
        {fa_of(2, 2, 0, 3), "000", {5, 5, 5}, {1, 0, 1}},
        {fa_of(2, 1, 1, 3), "001", {5, 5, 5}, {1, 0, 5}},
    };
    for (const Case& c : cases) {
        std::vector<double> v = c.before;
        EXPECT_EQ(default_covparm_start(&c.rec, c.given, v.data()), 0);
        EXPECT_EQ(v, c.after) << c.rec.type;
    }
}

}  // namespace

namespace {

TEST(ScaleStarts, MomentStartsByDistribution) {
    // A = the variance moment, B = the mean moment of the accumulator.
    struct Case {
        int32_t dist;
        double A, B, start, want;
    } cases[] = {
        {kDistGamma, 8.0, 2.0, std::nan(""), 2.0},
        {kDistInvGauss, 8.0, 2.0, std::nan(""), 1.0},
        // Negative binomial, var = mu + k mu^2: k = (A - B) / B^2.
        {kDistNegBin, 14.0, 2.0, std::nan(""), 3.0},
        {kDistNegBin, 1.0, 2.0, std::nan(""), 2.0},  // no overdispersion: |B| / A
        {kDistNegBin, 14.0, 2.0, 0.7, 0.7},
        {kDistPoisson, 14.0, 2.0, std::nan(""), -5.0},  // no scale start: unchanged
        {kDistBeta, 1.0, 1.0, std::nan(""), 1.0},
        // Moments without information (no variance, or no mean) start at 1,
        // never at 0/0, x/0 or a bound.
        {kDistNegBin, 0.0, 0.0, std::nan(""), 1.0},
        {kDistNegBin, 0.0, 2.0, std::nan(""), 1.0},
        {kDistGamma, 0.0, 0.0, std::nan(""), 1.0},
        {kDistGamma, 3.0, 0.0, std::nan(""), 1.0},
        {kDistInvGauss, 3.0, 0.0, std::nan(""), 1.0},
    };
    for (const Case& c : cases) {
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(-1, 2, 0);
            ctx->dist = c.dist;
            DistributionSet* ds = ctx->dist_set;
            ds->scale_count = 1;
            ds->scale_index[c.dist - 1] = 2;
            DistributionAccumulator& a = ds->accumulators[0];
            a.acc_dist_code = c.dist;
            a.scale_estimate = c.A;
            a.weighted_stat = c.B;
            a.scale_start = c.start;
            double x[3] = {0, 0, -5.0};
            scale_parameter_starts(ctx, x);
            EXPECT_DOUBLE_EQ(x[2], c.want) << c.dist << " " << c.A;
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace

namespace {

// Dense symmetric matrices for the checks below, and their packed form.
using Dense = std::vector<std::vector<double>>;

std::vector<double> packed_of(const Dense& a) {
    std::vector<double> v;
    for (size_t i = 0; i < a.size(); ++i)
        for (size_t j = 0; j <= i; ++j) v.push_back(a[i][j]);
    return v;
}

Dense dense_of(const std::vector<double>& v, size_t n) {
    Dense a(n, std::vector<double>(n));
    for (size_t i = 0, at = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j, ++at) a[i][j] = a[j][i] = v[at];
    return a;
}

// J A J' for a rectangular J (rows of J by columns of A).
Dense sandwich(const Dense& J, const Dense& A) {
    const size_t r = J.size(), n = A.size();
    Dense out(r, std::vector<double>(r, 0.0));
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < r; ++j)
            for (size_t a = 0; a < n; ++a)
                for (size_t b = 0; b < n; ++b) out[i][j] += J[i][a] * A[a][b] * J[j][b];
    return out;
}

// The inverse of a symmetric positive definite matrix by Gauss-Jordan.
Dense inverse(Dense a) {
    const size_t n = a.size();
    Dense b(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) b[i][i] = 1.0;
    for (size_t c = 0; c < n; ++c) {
        const double d = a[c][c];
        for (size_t j = 0; j < n; ++j) {
            a[c][j] /= d;
            b[c][j] /= d;
        }
        for (size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r][c];
            for (size_t j = 0; j < n; ++j) {
                a[r][j] -= f * a[c][j];
                b[r][j] -= f * b[c][j];
            }
        }
    }
    return b;
}

// A positive definite matrix of order n with all entries non-zero.
Dense spd(size_t n) {
    Dense a(n, std::vector<double>(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) a[i][j] = i == j ? 4.0 + double(i) : 0.3 + 0.1 * double(i + j);
    return a;
}

PelFitContext* multinomial_context(int32_t categories, uint8_t cumulative, int32_t set_size,
                                   int32_t params) {
    PelFitContext* ctx = esttest::make_context(-1, set_size, 0);
    auto* mt = ovr::peltrax::proc_new<MultinomialTerms>(ctx);
    mt->category_count = categories;
    mt->cumulative = cumulative;
    ctx->dist_set->multinomial = mt;
    ctx->optim->param_count = params;
    return ctx;
}

TEST(CutPoints, HessianOfTheIncrementsBecomesTheCutPointsHessian) {
    // k = 4 categories: three cut-points, then two slopes. The covariance of
    // the cut-points is J C J' with J the Jacobian of cumulate_cutpoints
    // (by differences: the map is linear) and C the inverse Hessian of the
    // increments; the transformed Hessian must invert to it.
    const int status = live::run_step([] {
        constexpr int32_t k = 4, n = 5;
        PelFitContext* ctx = multinomial_context(k, 1, 3, n);
        const Dense H = spd(n);
        Dense J(n, std::vector<double>(n, 0.0));
        const std::vector<double> base = {0.4, 0.7, 1.1, -0.2, 0.5};
        std::vector<double> at0 = base;
        cumulate_cutpoints(ctx, at0.data(), k);
        for (int32_t c = 0; c < n; ++c) {
            std::vector<double> moved = base;
            moved[size_t(c)] += 0.25;
            cumulate_cutpoints(ctx, moved.data(), k);
            for (int32_t r = 0; r < n; ++r) J[size_t(r)][size_t(c)] = (moved[size_t(r)] - at0[size_t(r)]) / 0.25;
        }
        const Dense want = sandwich(J, inverse(H));
        std::vector<double> h = packed_of(H);
        difference_cutpoint_block(ctx, h.data());
        const Dense got = inverse(dense_of(h, n));
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j)
                EXPECT_NEAR(got[size_t(i)][size_t(j)], want[size_t(i)][size_t(j)], 1e-12) << i << "," << j;

        // The gradient by the cut-points: g_j - g_{j+1} below the last one.
        std::vector<double> g = {1.0, 4.0, 9.0, 16.0, 25.0};
        difference_cutpoint_row(g.data(), k);
        EXPECT_EQ(g, (std::vector<double>{-3.0, -5.0, 9.0, 16.0, 25.0}));

        // Two categories: one cut-point, nothing moves.
        PelFitContext* two = multinomial_context(2, 1, 3, 3);
        std::vector<double> h2 = packed_of(spd(3));
        const std::vector<double> before = h2;
        difference_cutpoint_block(two, h2.data());
        EXPECT_EQ(h2, before);
        std::vector<double> v = {2.0, 3.0};
        cumulate_cutpoints(two, v.data(), 2);
        EXPECT_EQ(v, (std::vector<double>{2.0, 3.0}));
    });
    EXPECT_EQ(status, 0);
}

TEST(CategoryOrder, SetsByCategoryBecomeColumnsByColumn) {
    const int status = live::run_step([] {
        // Three sets (four categories) of two columns: (set i, column j) at
        // i 2 + j moves to j 3 + i.
        PelFitContext* ctx = multinomial_context(4, 0, 2, 6);
        std::vector<double> v = {10, 11, 20, 21, 30, 31};
        reorder_category_parameters(ctx, v.data(), 0);
        EXPECT_EQ(v, (std::vector<double>{10, 20, 30, 11, 21, 31}));

        Dense a(6, std::vector<double>(6));
        for (size_t i = 0; i < 6; ++i)
            for (size_t j = 0; j < 6; ++j) a[i][j] = double(std::min(i, j) * 10 + std::max(i, j));
        std::vector<double> m = packed_of(a);
        reorder_category_parameters(ctx, m.data(), 1);
        const Dense got = dense_of(m, 6);
        auto moved = [](size_t x) { return (x % 2) * 3 + x / 2; };
        for (size_t i = 0; i < 6; ++i)
            for (size_t j = 0; j < 6; ++j) EXPECT_EQ(got[moved(i)][moved(j)], a[i][j]) << i << "," << j;
    });
    EXPECT_EQ(status, 0);
}

TEST(Scaling, FixedBlockAndItsRandomEffectsRowsMatchTheJacobian) {
    const int status = live::run_step([] {
        // Three fixed-effects columns (intercept, centres 2.5 and -1, scales
        // 3 and 0.5) and two random-effects columns (centre 0, scale 1).
        PelFitContext* ctx = esttest::make_context(-1, 3, 0);
        ctx->fixed_leading = 0;
        ctx->re_total = 2;
        static double cs[10] = {0.0, 2.5, -1.0, 0.0, 0.0, 1.0, 3.0, 0.5, 1.0, 1.0};
        ctx->column_centres_scales = cs;
        ctx->intercept_column = 0;
        ctx->full_joint_solution = 1;  // the fixed block alone all the same
        const Dense V = spd(3);
        const Dense A = {{1.0, -2.5 / 3.0, 1.0 / 0.5}, {0.0, 1.0 / 3.0, 0.0}, {0.0, 0.0, 2.0}};
        double W[2][3] = {{0.2, -0.4, 0.1}, {0.05, 0.3, -0.6}};
        const double W0[2][3] = {{0.2, -0.4, 0.1}, {0.05, 0.3, -0.6}};
        ctx->re_fixed_cov_blocks = &W[0][0];
        ctx->re_fixed_cov_present = 1;

        std::vector<double> v = packed_of(V);
        divide_packed_by_scales(ctx, v.data());
        const Dense want = sandwich(A, V);
        const Dense got = dense_of(v, 3);
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-13) << i << "," << j;
        // Cov(u, A b) = W A'.
        for (size_t r = 0; r < 2; ++r)
            for (size_t j = 0; j < 3; ++j) {
                double w = 0.0;
                for (size_t a = 0; a < 3; ++a) w += W0[r][a] * A[j][a];
                EXPECT_NEAR(W[r][j], w, 1e-14) << r << "," << j;
            }
        multiply_packed_by_scales(ctx, v.data());
        const std::vector<double> original = packed_of(V);
        for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], original[i], 1e-13);
        for (size_t r = 0; r < 2; ++r)
            for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(W[r][j], W0[r][j], 1e-14);

        // Without an intercept the columns are only divided by their scales.
        ctx->no_intercept = 1;
        v = packed_of(V);
        divide_packed_by_scales(ctx, v.data());
        const double s[3] = {1.0, 3.0, 0.5};
        const Dense plain = dense_of(v, 3);
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(plain[i][j], V[i][j] / (s[i] * s[j]), 1e-14);
    });
    EXPECT_EQ(status, 0);
}

TEST(Scaling, ScaleOfADistributionFromItsPosition) {
    const int status = live::run_step([] {
        PelFitContext* ctx = esttest::make_context(1, 2, 3);
        DistributionSet* ds = ctx->dist_set;
        ds->scale_index[kDistGamma - 1] = 4;  // behind two fixed effects
        ds->max_code = kDistGamma + 1;
        // The same vector whole, and from position 2 on.
        const double vector[5] = {9.0, 9.0, 0.5, 0.25, 2.5};
        // code, vector from position, want
        struct Case {
            int32_t code, first;
            double want;
        } cases[] = {{kDistGamma, 0, 2.5}, {kDistGamma, 2, 2.5}, {kDistPoisson, 0, 1.0},
                     {kDistGamma + 2, 0, 1.0}, {0, 0, 1.0}, {kDistGamma, 5, 1.0}};
        for (const Case& c : cases)
            EXPECT_EQ(distribution_scale(ctx, c.code, vector + c.first, c.first), c.want)
                << c.code << " " << c.first;
        ctx->optim->params = const_cast<double*>(vector);
        block_scale_weight(ctx, kDistGamma);
        EXPECT_EQ(ctx->phi_value, 2.5);
        block_scale_weight(ctx, kDistBinomial);
        EXPECT_EQ(ctx->phi_value, 1.0);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

TEST(FixedSweep, MultinomialMaskIsReadPivotByPivot) {
    // An ordinal response of three levels: two cut-points, then two design
    // columns of which the first was found dependent ('0' at pivot 2). The
    // linear model's mask is laid out over its own columns, so pivot 2 and
    // only pivot 2 is left out whatever the level count says.
    const int status = live::run_step([] {
        PelFitContext* ctx = esttest::make_context(1, 4, 0);
        ctx->dist = kDistMultinomial;
        ctx->cumulative = 1;
        ResponseSpec response{};
        response.level_count = 3;
        ctx->response = &response;
        std::memcpy(ctx->fixed_pivot_mask, "1101", 4);
        Dense A = spd(5);
        std::vector<double> M = packed_of(A);
        std::vector<char> mask(6, 'x');
        std::vector<double> diag(5), work(5);
        double logdet = 0.0;
        EXPECT_EQ(sweep_fixed_pivots(ctx, M.data(), 4, 4, mask.data(), &logdet, diag.data(), work.data()), 0);
        EXPECT_EQ(std::string(mask.data(), 5), "11010");
        // The log determinant of the block of pivots 0, 1 and 3.
        const Dense kept = {{A[0][0], A[0][1], A[0][3]}, {A[1][0], A[1][1], A[1][3]}, {A[3][0], A[3][1], A[3][3]}};
        const double det = kept[0][0] * (kept[1][1] * kept[2][2] - kept[1][2] * kept[2][1]) -
                           kept[0][1] * (kept[1][0] * kept[2][2] - kept[1][2] * kept[2][0]) +
                           kept[0][2] * (kept[1][0] * kept[2][1] - kept[1][1] * kept[2][0]);
        EXPECT_NEAR(logdet, std::log(det), 1e-12);
        // The solution of the kept pivots against the last column.
        const Dense inv = inverse(kept);
        const double rhs[3] = {A[0][4], A[1][4], A[3][4]};
        const int32_t at[3] = {0, 1, 3};
        for (int32_t i = 0; i < 3; ++i) {
            double want = 0.0;
            for (int32_t j = 0; j < 3; ++j) want += inv[size_t(i)][size_t(j)] * rhs[j];
            EXPECT_NEAR(M[size_t(10 + at[i])], want, 1e-12) << i;
        }
        EXPECT_EQ(M[10 + 2], 0.0);
        ctx->response = nullptr;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
