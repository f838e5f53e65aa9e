// -2 log marginal likelihood by the Laplace approximation and adaptive
// quadrature: lme4's deviance function at chosen points, the exact normal
// marginal likelihood, the requests of the optimiser, the shortcut at
// unchanged parameters, failing subjects, and the ridge of an indefinite
// Hessian.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/host/abi/utility_file.h"
#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/est_records.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/tests/est_fixture.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/intapprox/ia_internal.h"
#include "peltrax/intapprox/tests/ia_fixture.h"

namespace {

using namespace ovr::peltrax;
using iatest::Model;

struct Point {
    const char* name;
    Model (*model)();
    std::vector<double> params;  // fixed effects, covariance parameters
    std::vector<int32_t> points;  // 1: LAPLACE
};


// G = L L' for the lower triangle (0.6, 0.1, 0.25) by columns.
const double kL11 = 0.6, kL21 = 0.1, kL22 = 0.25;

TEST(MarginalLikelihood, MatchesTheDevianceFunctionOfGlmerAtChosenPoints) {
    const Point cases[] = {
        {"cbpp_point", &iatest::cbpp_model, {-1.3, -1.0, -1.1, -1.6, 0.64}, {1, 3, 7, 25}},
        {"binary_point", &iatest::binary_model, {-0.2, 0.7, 1.44}, {1, 3, 7, 25}},
        {"poisson_point", &iatest::poisson_slope_model,
         {0.35, 0.25, kL11 * kL11, kL11 * kL21, kL21 * kL21 + kL22 * kL22}, {1}},
    };
    for (const Point& c : cases) {
        const Model m = c.model();
        iatest::install(&m);
        for (int32_t k : c.points) {
            for (int32_t method : {kMethodLaplace, kMethodQuad}) {
                if (method == kMethodQuad && (m.q > 1 && k > 1)) continue;
                SCOPED_TRACE(std::string(c.name) + " k=" + std::to_string(k) + " method=" + std::to_string(method));
                const double want = iatest::reference(c.name, k);
                double got = 0;
                const int st = live::run_step([&] {
                    PelFitContext* ctx = iatest::make_context(m, method, k);
                    ASSERT_EQ(iatest::evaluate(ctx, c.params, 1, &got), 0);
                });
                ASSERT_EQ(st, 0);
                // LAPLACE is the one-point rule; QUAD with k points is lme4's nAGQ = k.
                if (method == kMethodLaplace && k != 1) continue;
                EXPECT_NEAR(got, want, 1e-8 * std::fabs(want));
            }
        }
    }
    iatest::install(nullptr);
}

TEST(MarginalLikelihood, AChangedRuleIsEvaluatedAgainAtTheSameParameters) {
    const Model m = iatest::cbpp_model();
    iatest::install(&m);
    const std::vector<double> pr = {-1.3, -1.0, -1.1, -1.6, 0.64};
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodQuad, 3);
        double f = 0;
        ASSERT_EQ(iatest::evaluate(ctx, pr, 1, &f), 0);
        EXPECT_NEAR(f, iatest::reference("cbpp_point", 3), 1e-8 * f);
        ASSERT_EQ(gauss_hermite_rule(ctx, 7), 0);
        ASSERT_EQ(iatest::evaluate(ctx, pr, 1, &f), 0);
        EXPECT_NEAR(f, iatest::reference("cbpp_point", 7), 1e-8 * f);
    });
    iatest::install(nullptr);
}

TEST(MarginalLikelihood, ManyPointsApproachTheIntegralItself) {
    const Model m = iatest::cbpp_model();
    iatest::install(&m);
    double got = 0;
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodQuad, 40);
        ASSERT_EQ(iatest::evaluate(ctx, {-1.3, -1.0, -1.1, -1.6, 0.64}, 1, &got), 0);
    });
    EXPECT_NEAR(got, iatest::reference("cbpp_point_exact", 0), 1e-7);
    iatest::install(nullptr);
}

// -2 log L of y ~ N(X b, Z G Z' + phi I), subject by subject.
double exact_normal(const Model& m, const std::vector<double>& pr) {
    const double g[4] = {pr[2], pr[3], pr[3], pr[4]};
    const double phi = pr[5];
    double total = 0;
    size_t row = 0;
    for (int32_t n : m.counts) {
        std::vector<double> V(static_cast<size_t>(n * n)), r(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const size_t a = row + size_t(i);
            r[size_t(i)] = m.y[a] - pr[0] * m.x[2 * a] - pr[1] * m.x[2 * a + 1];
            for (int j = 0; j < n; ++j) {
                const size_t b = row + size_t(j);
                double v = 0;
                for (int s = 0; s < 2; ++s)
                    for (int t = 0; t < 2; ++t) v += m.z[2 * a + size_t(s)] * g[s * 2 + t] * m.z[2 * b + size_t(t)];
                V[size_t(i * n + j)] = v + (i == j ? phi : 0.0);
            }
        }
        // Cholesky, log determinant and r'V^-1 r.
        double logdet = 0;
        for (int j = 0; j < n; ++j) {
            double d = V[size_t(j * n + j)];
            for (int k = 0; k < j; ++k) d -= V[size_t(j * n + k)] * V[size_t(j * n + k)];
            d = std::sqrt(d);
            V[size_t(j * n + j)] = d;
            logdet += 2 * std::log(d);
            for (int i = j + 1; i < n; ++i) {
                double v = V[size_t(i * n + j)];
                for (int k = 0; k < j; ++k) v -= V[size_t(i * n + k)] * V[size_t(j * n + k)];
                V[size_t(i * n + j)] = v / d;
            }
        }
        double quad = 0;
        for (int i = 0; i < n; ++i) {
            double v = r[size_t(i)];
            for (int k = 0; k < i; ++k) v -= V[size_t(i * n + k)] * r[size_t(k)];
            r[size_t(i)] = v / V[size_t(i * n + i)];
            quad += r[size_t(i)] * r[size_t(i)];
        }
        total += n * kLog2Pi + logdet + quad;
        row += size_t(n);
    }
    return total;
}

TEST(MarginalLikelihood, NormalResponseIsExactForEveryMethodAndPointCount) {
    const Model m = iatest::normal_model();
    iatest::install(&m);
    const std::vector<double> pr = {0.9, 0.4, 0.5, 0.1, 0.2, 0.3};
    const double want = exact_normal(m, pr);
    for (int32_t k : {0, 1, 2, 5}) {
        SCOPED_TRACE(k);
        double got = 0;
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, k == 0 ? kMethodLaplace : kMethodQuad, k);
            ASSERT_EQ(iatest::evaluate(ctx, pr, 1, &got), 0);
        });
        EXPECT_NEAR(got, want, 1e-9 * std::fabs(want));
    }
    iatest::install(nullptr);
}

TEST(MarginalLikelihood, ASubjectWithoutObservationsAddsNothingUnderEitherMethod) {
    Model m = iatest::binary_model();
    const std::vector<double> pr = {-0.2, 0.7, 1.44};
    double full[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) m.counts.insert(m.counts.begin() + 3, 0);
        iatest::install(&m);
        double laplace = 0, quad1 = 0;
        live::run_step([&] {
            PelFitContext* a = iatest::make_context(m, kMethodLaplace, 0);
            ASSERT_EQ(iatest::evaluate(a, pr, 1, &laplace), 0);
            PelFitContext* b = iatest::make_context(m, kMethodQuad, 1);
            ASSERT_EQ(iatest::evaluate(b, pr, 1, &quad1), 0);
        });
        EXPECT_NEAR(quad1, laplace, 1e-10 * std::fabs(laplace));
        full[pass] = quad1;
    }
    EXPECT_NEAR(full[1], full[0], 1e-10 * std::fabs(full[0]));
    iatest::install(nullptr);
}

TEST(MarginalLikelihood, RequestsShortcutAndFailures) {
    const Model m = iatest::binary_model();
    iatest::install(&m);
    const std::vector<double> pr = {-0.2, 0.7, 1.44};
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
        double f1 = 0, f2 = 0;
        ASSERT_EQ(iatest::evaluate(ctx, pr, 1, &f1), 0);
        // Same parameters: no subject is visited again.
        const int64_t before = iatest::loads();
        ASSERT_EQ(iatest::evaluate(ctx, pr, 1, &f2), 0);
        EXPECT_EQ(iatest::loads(), before);
        EXPECT_EQ(f1, f2);
        // A re-evaluation visits them.
        ctx->intapprox->reevaluate = 1;
        ASSERT_EQ(iatest::evaluate(ctx, pr, 1, &f2), 0);
        EXPECT_GT(iatest::loads(), before);
        EXPECT_NEAR(f1, f2, 1e-12 * std::fabs(f1));
        ctx->intapprox->reevaluate = 0;
        // The Hessian is never served. Served or not, a request gives the
        // caller's observation modes back.
        ctx->single_obs_mode = 0;
        ctx->rows_from_work_file = 1;
        EXPECT_EQ(iatest::evaluate(ctx, pr, 3, &f2), 14);
        EXPECT_EQ(f2, kFailedObjective);
        EXPECT_EQ(ctx->single_obs_mode, 0);
        EXPECT_EQ(ctx->rows_from_work_file, 1);
        ctx->intapprox->reevaluate = 1;
        ASSERT_EQ(iatest::evaluate(ctx, pr, 1, &f2), 0);
        ctx->intapprox->reevaluate = 0;
        EXPECT_NEAR(f1, f2, 1e-12 * std::fabs(f1));
        EXPECT_EQ(ctx->single_obs_mode, 0);
        EXPECT_EQ(ctx->rows_from_work_file, 1);
        ctx->rows_from_work_file = 0;
        // Outside the bounds with evaluation there switched off: nothing visited.
        double lo[3] = {-10, -10, 0}, up[3] = {10, 10, 10};
        ctx->optim->lower = lo;
        ctx->optim->upper = up;
        ctx->intapprox->evaluate_outside_bounds = 0;
        const int64_t at = iatest::loads();
        EXPECT_EQ(iatest::evaluate(ctx, {-0.2, 0.7, -1.0}, 1, &f2), 12);
        EXPECT_EQ(f2, kFailedObjective);
        EXPECT_EQ(iatest::loads(), at);
        // A G that is not positive definite fails the value (status 0, the
        // optimiser steps back from the failure value).
        ctx->intapprox->evaluate_outside_bounds = 1;
        EXPECT_EQ(iatest::evaluate(ctx, {-0.2, 0.7, -1.0}, 1, &f2), 12);
        EXPECT_EQ(f2, kFailedObjective);
        ctx->optim->lower = ctx->optim->upper = nullptr;
    });
    iatest::install(nullptr);
}

TEST(MarginalLikelihood, AMissingLogLikelihoodFailsThePassAndRestoresTheModes) {
    Model m = iatest::csv_model("tests/reference/poisson_slope.csv", kDistPoisson, kLinkLog, false);
    iatest::install(&m);
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
        double f = 0;
        ASSERT_EQ(iatest::evaluate(ctx, {0.3, 0.2, 0.4}, 1, &f), 0);
        std::vector<double> modes(ctx->intapprox->modes, ctx->intapprox->modes + m.counts.size());
        m.y[20] = std::nan("");  // subject 3
        // The rows are read once per fit: changed data are read again only
        // once the held rows are dropped.
        ovr::peltrax::ia_drop_rows(ctx->intapprox);
        EXPECT_EQ(iatest::evaluate(ctx, {0.3, 0.25, 0.4}, 1, &f), 12);
        EXPECT_EQ(f, kFailedObjective);
        for (size_t s = 0; s < modes.size(); ++s) EXPECT_EQ(ctx->intapprox->modes[s], modes[s]);
        // Asked again at the same point: the failure value, status 0.
        EXPECT_EQ(iatest::evaluate(ctx, {0.3, 0.25, 0.4}, 1, &f), 0);
        EXPECT_EQ(f, kFailedObjective);
    });
    iatest::install(nullptr);
}

int32_t failing_create(HostUtilFile**, const UtilFileSpec*, int64_t) { return 0; }

TEST(MarginalLikelihood, SearchFailuresAreReportedOnlyWhenAskedAndFailTheValue) {
    const Model m = iatest::binary_model();
    iatest::install(&m);
    struct Case {
        uint8_t details;
        uint8_t subject_effect;
        const char* text;  // in the log, or null: nothing logged
    } cases[] = {
        {0, 0, nullptr},
        {1, 0, "The random-effects mode could not be found at iteration 1. The search did not converge in 1 iterations"},
        {1, 1, "The random-effects mode of subject 1 could not be found at iteration 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.details) * 2 + c.subject_effect);
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
            ctx->has_subject_effect = c.subject_effect;
            IntegralApproxState* st = intapprox_state(ctx);
            st->eb_max_iterations = 1;
            st->eb_messages = c.details;
            double f = 0;
            EXPECT_EQ(iatest::evaluate(ctx, {-0.2, 0.7, 1.44}, 1, &f), 12);
            EXPECT_EQ(f, kFailedObjective);
        });
        if (c.text != nullptr) {
            EXPECT_TRUE(live::log_has(c.text));
        }
    }
    EXPECT_FALSE(live::log_has("subject 2 could not"));
    iatest::install(nullptr);
}

TEST(MarginalLikelihood, AnInverseHessianFileThatCannotBeCreatedEndsTheStep) {
    const Model m = iatest::binary_model();
    iatest::install(&m);
    intapprox_neighbours().file_create = &failing_create;
    const int status = live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
        double f = 0;
        iatest::evaluate(ctx, {-0.2, 0.7, 1.44}, 1, &f);
        ADD_FAILURE() << "the step should have ended";
    });
    EXPECT_EQ(status, 1020);
    EXPECT_TRUE(live::log_has("The work file of the random-effects Hessians could not be created."));
    iatest::install(nullptr);
}

TEST(HessianRidge, ShiftsAnIndefiniteHessianByTheLadder) {
    struct Case {
        double a[3];
        double ridge;
    } cases[] = {
        {{1.0, 0.0, -0.001}, 1.43325e-3},
        {{2.0, 0.5, 1.0}, 0.0},
        {{1.0, 2.0, 1.0}, 1.05 * (1e-6 * (1 + 4 + 16 + 64 + 256 + 1024 + 4096 + 16384 + 65536 + 262144 + 1048576))},
    };
    for (const Case& c : cases) {
        double a[3] = {c.a[0], c.a[1], c.a[2]};
        const double h = ridge_to_positive_definite(a, 2, 1e-6);
        EXPECT_NEAR(h, c.ridge, 1e-12 + 1e-12 * c.ridge);
        EXPECT_EQ(a[0], c.a[0] + h);
        EXPECT_EQ(a[2], c.a[2] + h);
        // The shifted matrix is positive definite.
        EXPECT_GT(a[0] * a[2] - a[1] * a[1], 0);
    }
}

}  // namespace

namespace {

// One subject of four rows, intercept only, random intercept.
Model one_subject(int32_t dist, int32_t link, std::vector<double> y) {
    Model m;
    m.dist = dist;
    m.link = link;
    m.counts = {int32_t(y.size())};
    m.x.assign(y.size(), 1.0);
    m.z.assign(y.size(), 1.0);
    m.trials.assign(y.size(), 1.0);
    m.y = std::move(y);
    return m;
}

// The likelihood pass at `params` with the continuation of the given kind
// (0: none, as under NOC1): its status and objective.
int32_t continued_pass(const Model& m, int32_t kind, const std::vector<double>& params, double* objective) {
    iatest::install(&m);
    int32_t status = -1;
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
        LoglikContinuation* c = kind == 0 ? nullptr : proc_new<LoglikContinuation>(ctx);
        if (c != nullptr) *c = LoglikContinuation{kind, 1e-13};
        ctx->loglik_continuation = c;
        status = iatest::evaluate(ctx, params, 1, objective);
    });
    iatest::install(nullptr);
    return status;
}

}  // namespace

// A mean at the edge of the distribution's range leaves the built-in log
// likelihood at its floor; the continuation of the PROC options gives it a
// value. Binary rows of y = 1 at a probit mean of exactly 1 take the near
// side by TURN=: HARD log(1 - g), SOFT log(1 - g) + g / (2 (1 - g)); under
// TURN=NONE and NOC1 the pass has no value there.
TEST(MarginalLikelihood, AMeanAtTheEdgeOfTheRangeIsContinuedAsTheOptionsAsk) {
    const double g = 1e-13, l1g = std::log1p(-g);
    const struct {
        int32_t kind;
        double per_row;  // the near side's value of one row; 0: no value
    } kinds[] = {{kContinuePenalty, l1g}, {kContinueMatched, l1g + g / (2.0 * (1.0 - g))}, {kContinueNone, 0.0},
                 {0, 0.0}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        double f = 0;
        const int32_t rc = continued_pass(one_subject(kDistBinary, kLinkProbit, {1, 1, 1}), k.kind, {40.0, 0.5}, &f);
        if (k.per_row == 0.0) {
            EXPECT_TRUE(rc != 0 || f >= kFailedObjective) << f;
            continue;
        }
        ASSERT_EQ(rc, 0);
        // The mode stays at 0 (the slope of the near side is 0 there) and the
        // rows add no curvature: -2 h + log(s2 / s2).
        EXPECT_NEAR(f, -2.0 * 3.0 * k.per_row, 1e-12);
    }
}
