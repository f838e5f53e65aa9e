// The form without G^-1 (u = Lambda v, G = Lambda Lambda'): taken for an
// invertible G it gives the objective and gradient of the ordinary form; a G
// with a variance of 0 gives the likelihood of the model without that
// effect; a G of rank 1 has a finite objective whose gradient agrees with
// differences along directions that keep G semi-definite.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/estimation/est_records.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/intapprox/tests/ia_fixture.h"

namespace {

using namespace ovr::peltrax;
using iatest::Model;

struct Point {
    double f = 0;
    std::vector<double> g;
};

Point at(PelFitContext* ctx, const std::vector<double>& p, bool forced) {
    IntegralApproxState* st = intapprox_state(ctx);
    st->force_g_free = forced ? 1 : 0;
    st->saved_valid = 0;
    Point r;
    EXPECT_EQ(iatest::evaluate(ctx, p, 2, &r.f, &r.g), 0);
    EXPECT_EQ(st->g_free, forced ? 1 : 0);
    return r;
}

double value_at(PelFitContext* ctx, const std::vector<double>& p) {
    double f = 0;
    EXPECT_EQ(iatest::evaluate(ctx, p, 1, &f), 0);
    return f;
}

TEST(FormWithoutGInverse, EqualsTheOrdinaryFormForAnInvertibleG) {
    struct Case {
        const char* name;
        Model (*model)();
        int32_t method, points;
        std::vector<double> params;
        double gradient_tol;  // the quadrature's gradient is a difference then
    };
    const Case cases[] = {
        {"cbpp laplace", &iatest::cbpp_model, kMethodLaplace, 0, {-1.3, -1.0, -1.1, -1.6, 0.64}, 1e-8},
        {"poisson UN laplace", &iatest::poisson_slope_model, kMethodLaplace, 0, {0.35, 0.25, 0.36, 0.06, 0.0725}, 1e-8},
        {"poisson UN quad 3", &iatest::poisson_slope_model, kMethodQuad, 3, {0.35, 0.25, 0.36, 0.06, 0.0725}, 1e-5},
        {"binary quad 5", &iatest::binary_model, kMethodQuad, 5, {-0.2, 0.7, 1.44}, 1e-5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = c.model();
        iatest::install(&m);
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, c.method, c.points);
            const Point plain = at(ctx, c.params, false);
            const Point forced = at(ctx, c.params, true);
            EXPECT_NEAR(forced.f, plain.f, 1e-10 * std::fabs(plain.f));
            ASSERT_EQ(forced.g.size(), plain.g.size());
            for (size_t k = 0; k < plain.g.size(); ++k)
                EXPECT_NEAR(forced.g[k], plain.g[k], c.gradient_tol * std::max(1.0, std::fabs(plain.g[k])))
                    << "parameter " << k;
        });
    }
    iatest::install(nullptr);
}

// -2 log L of cbpp without the herd effect at the fixed effects b: binomial
// log likelihoods with their constants.
double cbpp_without_herds(const Model& m, const std::vector<double>& b) {
    double f = 0;
    for (size_t i = 0; i < m.y.size(); ++i) {
        double eta = 0;
        for (int32_t j = 0; j < m.p; ++j) eta += m.x[i * m.p + j] * b[j];
        const double n = m.trials[i], y = m.y[i] * n;
        const double p = 1.0 / (1.0 + std::exp(-eta));
        f -= 2.0 * (std::lgamma(n + 1) - std::lgamma(y + 1) - std::lgamma(n - y + 1) + y * std::log(p) +
                    (n - y) * std::log1p(-p));
    }
    return f;
}

TEST(FormWithoutGInverse, AVarianceOfZeroGivesTheModelWithoutTheEffect) {
    const Model m = iatest::cbpp_model();
    iatest::install(&m);
    const std::vector<double> b = {-1.3, -1.0, -1.1, -1.6};
    std::vector<double> p = b;
    p.push_back(0.0);
    for (int32_t points : {0, 1, 7}) {
        SCOPED_TRACE(points);
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, points == 0 ? kMethodLaplace : kMethodQuad, points);
            const double want = cbpp_without_herds(m, b);
            double f = 0;
            std::vector<double> g;
            ASSERT_EQ(iatest::evaluate(ctx, p, 2, &f, &g), 0);
            EXPECT_TRUE(intapprox_state(ctx)->g_free);
            EXPECT_NEAR(f, want, 1e-10 * want);
            // The gradient: central differences in the fixed effects, a
            // forward difference into the variance.
            for (size_t k = 0; k < p.size(); ++k) {
                const double h = 1e-5;
                std::vector<double> a = p, c = p;
                a[k] += h;
                const bool central = k + 1 < p.size();
                if (central) c[k] -= h;
                const double fd = central ? (value_at(ctx, a) - value_at(ctx, c)) / (2 * h)
                                          : (-3 * f + 4 * value_at(ctx, a) - value_at(ctx, [&] {
                                                 std::vector<double> t = p;
                                                 t[k] += 2 * h;
                                                 return t;
                                             }())) / (2 * h);
                EXPECT_NEAR(g[k], fd, 2e-5 * std::max(1.0, std::fabs(fd))) << "parameter " << k;
            }
        });
    }
    iatest::install(nullptr);
}

TEST(FormWithoutGInverse, ARankOneGHasAGradientAlongTheSemiDefiniteCone) {
    const Model m = iatest::poisson_slope_model();
    iatest::install(&m);
    // G = [0.36 0.18; 0.18 0.09]: the slope effect is half the intercept's.
    const std::vector<double> p = {0.35, 0.25, 0.36, 0.18, 0.09};
    // Quadrature with one point is the Laplace approximation.
    double laplace = 0, quad1 = 0;
    live::run_step([&] {
        ASSERT_EQ(iatest::evaluate(iatest::make_context(m, kMethodLaplace, 0), p, 1, &laplace), 0);
    });
    live::run_step([&] { ASSERT_EQ(iatest::evaluate(iatest::make_context(m, kMethodQuad, 1), p, 1, &quad1), 0); });
    EXPECT_NEAR(quad1, laplace, 1e-10 * std::fabs(laplace));
    // The analytic gradient of the Laplace approximation (the quadrature's
    // is a difference, which a rank-1 G leaves undefined for the
    // covariance: G is indefinite on either side).
    for (int32_t method : {kMethodLaplace}) {
        SCOPED_TRACE(method);
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, method, 3);
            double f = 0;
            std::vector<double> g;
            ASSERT_EQ(iatest::evaluate(ctx, p, 2, &f, &g), 0);
            EXPECT_TRUE(intapprox_state(ctx)->g_free);
            ASSERT_TRUE(std::isfinite(f));
            // Fixed effects: central differences.
            for (size_t k = 0; k < 2; ++k) {
                const double h = 1e-5;
                std::vector<double> a = p, c = p;
                a[k] += h;
                c[k] -= h;
                const double fd = (value_at(ctx, a) - value_at(ctx, c)) / (2 * h);
                EXPECT_NEAR(g[k], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "parameter " << k;
            }
            // G scaled by 1 + t stays of rank 1 on either side.
            const double h = 1e-5;
            std::vector<double> a = p, c = p;
            for (size_t k = 2; k < 5; ++k) {
                a[k] *= 1 + h;
                c[k] *= 1 - h;
            }
            const double fd = (value_at(ctx, a) - value_at(ctx, c)) / (2 * h);
            const double dir = g[2] * p[2] + g[3] * p[3] + g[4] * p[4];
            EXPECT_NEAR(dir, fd, 1e-5 * std::max(1.0, std::fabs(fd)));
        });
    }
    iatest::install(nullptr);
}

// The mode derivatives written for the prediction variances (the last
// subject's after a gradient pass) against differences of its mode, at a G
// of rank 1: the fixed effects' by central differences, the covariance
// parameters' along G scaled by 1 + t.
TEST(FormWithoutGInverse, ModeDerivativesAgreeWithDifferencesOfTheModes) {
    const Model m = iatest::poisson_slope_model();
    iatest::install(&m);
    const std::vector<double> p = {0.35, 0.25, 0.36, 0.18, 0.09};
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
        IntegralApproxState* st = intapprox_state(ctx);
        st->eb_convergence_tolerance = 1e-13;
        const size_t q = 2, last = (m.counts.size() - 1) * q;
        double f = 0;
        std::vector<double> g;
        ASSERT_EQ(iatest::evaluate(ctx, p, 2, &f, &g), 0);
        ASSERT_TRUE(st->g_free);
        const std::vector<double> du(st->mode_derivatives, st->mode_derivatives + p.size() * q);
        const auto mode_at = [&](const std::vector<double>& x) {
            value_at(ctx, x);
            return std::vector<double>(st->modes + last, st->modes + last + q);
        };
        const double h = 1e-6;
        for (size_t k = 0; k < 2; ++k) {
            std::vector<double> a = p, b = p;
            a[k] += h;
            b[k] -= h;
            const auto ua = mode_at(a), ub = mode_at(b);
            for (size_t i = 0; i < q; ++i)
                EXPECT_NEAR(du[k * q + i], (ua[i] - ub[i]) / (2 * h), 1e-6) << "parameter " << k << " effect " << i;
        }
        std::vector<double> a = p, b = p;
        for (size_t k = 2; k < 5; ++k) {
            a[k] *= 1 + h;
            b[k] *= 1 - h;
        }
        const auto ua = mode_at(a), ub = mode_at(b);
        for (size_t i = 0; i < q; ++i) {
            double dir = 0;
            for (size_t k = 2; k < 5; ++k) dir += du[k * q + i] * p[k];
            EXPECT_NEAR(dir, (ua[i] - ub[i]) / (2 * h), 1e-6) << "effect " << i;
        }
    });
    iatest::install(nullptr);
}

}  // namespace
