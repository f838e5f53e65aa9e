// The form without G^-1 (u = Lambda v, G = Lambda Lambda'): taken for an
// invertible G it gives the objective and gradient of the ordinary form; a G
// with a variance of 0 gives the likelihood of the model without that
// effect; a G of rank 1 has a finite objective whose gradient agrees with
// differences along directions that keep G semi-definite. An indefinite G
// (NOBOUND, Laplace) gives the criterion continued past a variance of 0,
// written out here with G itself. The quadrature's gradient without G^-1
// agrees with differences of its values, and its subjects' gradients are
// those of the ordinary form.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/records/est_records.h"
#include "peltrax/intapprox/ia_internal.h"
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
        double gradient_tol;
    };
    const Case cases[] = {
        {"cbpp laplace", &iatest::cbpp_model, kMethodLaplace, 0, {-1.3, -1.0, -1.1, -1.6, 0.64}, 1e-8},
        {"poisson UN laplace", &iatest::poisson_slope_model, kMethodLaplace, 0, {0.35, 0.25, 0.36, 0.06, 0.0725}, 1e-8},
        {"poisson UN quad 3", &iatest::poisson_slope_model, kMethodQuad, 3, {0.35, 0.25, 0.36, 0.06, 0.0725}, 1e-8},
        {"binary quad 5", &iatest::binary_model, kMethodQuad, 5, {-0.2, 0.7, 1.44}, 1e-8},
        {"nominal per category and shared laplace", [] { return iatest::nominal_model(true, 1); }, kMethodLaplace, 0,
         {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4, 0.05, -0.02, 0.1}, 1e-8},
        {"nominal per category quad 3", [] { return iatest::nominal_model(false, 2); }, kMethodQuad, 3,
         {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4}, 1e-8},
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

// The quadrature's gradient without G^-1 where G's pivots are all taken
// (the form forced), all 0, or taken first and 0 after (G of rank 1 or 2),
// against differences of its values: central ones, or second-order
// one-sided ones toward the side where G stays semi-definite. A parameter
// that makes G indefinite on either side is not moved.
TEST(FormWithoutGInverse, TheQuadratureGradientAgreesWithDifferencesOfItsValues) {
    enum Step { kCentral, kForward, kBackward, kNone };
    struct Case {
        const char* name;
        Model (*model)();
        int32_t points;
        bool forced;
        std::vector<double> params;
        std::vector<Step> steps;  // per parameter, central when not given
        // The step; 2e-4 where the mode search at a pivot leaving 0 by
        // 1e-5 (one of about 1e-3) does not meet the tight tolerance.
        double h = 1e-5;
    };
    const Case cases[] = {
        {"binary quad 5", &iatest::binary_model, 5, true, {-0.2, 0.7, 1.44}, {}},
        {"poisson UN quad 3", &iatest::poisson_slope_model, 3, true, {0.35, 0.25, 0.36, 0.06, 0.0725}, {}},
        {"nominal per category quad 3", [] { return iatest::nominal_model(false, 2); }, 3, true,
         {0.3, -0.2, 0.8, -0.5, 0.5, 0.1, 0.4}, {}},
        {"cbpp quad 7, variance 0", &iatest::cbpp_model, 7, false, {-1.3, -1.0, -1.1, -1.6, 0.0},
         {kCentral, kCentral, kCentral, kCentral, kForward}},
        {"cbpp quad 1, variance 0", &iatest::cbpp_model, 1, false, {-1.3, -1.0, -1.1, -1.6, 0.0},
         {kCentral, kCentral, kCentral, kCentral, kForward}},
        {"poisson UN quad 3, G 0", &iatest::poisson_slope_model, 3, false, {0.35, 0.25, 0.0, 0.0, 0.0},
         {kCentral, kCentral, kForward, kNone, kForward}},
        // Rank 1, order 2: a slope variance of 0, then a slope that follows
        // the intercept (G22 = G21^2 / G11).
        {"poisson UN quad 3, slope variance 0", &iatest::poisson_slope_model, 3, false, {0.35, 0.25, 0.36, 0.0, 0.0},
         {kCentral, kCentral, kCentral, kNone, kForward}},
        {"poisson UN quad 1, slope variance 0", &iatest::poisson_slope_model, 1, false, {0.35, 0.25, 0.36, 0.0, 0.0},
         {kCentral, kCentral, kCentral, kNone, kForward}},
        {"poisson UN quad 1, rank 1", &iatest::poisson_slope_model, 1, false, {0.35, 0.25, 0.36, 0.06, 0.01},
         {kCentral, kCentral, kForward, kBackward, kForward}},
        {"poisson UN quad 5, rank 1", &iatest::poisson_slope_model, 5, false, {0.35, 0.25, 0.36, 0.06, 0.01},
         {kCentral, kCentral, kForward, kBackward, kForward}},
        {"poisson UN quad 2, rank 1", &iatest::poisson_slope_model, 2, false, {0.35, 0.25, 0.36, -0.06, 0.01},
         {kCentral, kCentral, kForward, kForward, kForward}},
        // Order 3: Lambda = [0.5 0 0; 0.1 0 0; 0.2 0 0] (rank 1) and
        // [0.5 0 0; 0.1 0.4 0; 0.2 -0.1 0] (rank 2).
        {"poisson UN order 3 quad 3, rank 1", &iatest::poisson_quadratic_model, 3, false,
         {0.4, 0.3, 0.25, 0.05, 0.01, 0.1, 0.02, 0.04},
         {kCentral, kCentral, kForward, kNone, kForward, kNone, kNone, kForward}},
        {"poisson UN order 3 quad 3, rank 2", &iatest::poisson_quadratic_model, 3, false,
         {0.4, 0.3, 0.25, 0.05, 0.17, 0.1, -0.02, 0.05},
         {kCentral, kCentral, kForward, kBackward, kForward, kBackward, kForward, kForward}, 2e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = c.model();
        iatest::install(&m);
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, kMethodQuad, c.points);
            IntegralApproxState* st = intapprox_state(ctx);
            st->force_g_free = c.forced ? 1 : 0;
            st->eb_convergence_tolerance = 1e-13;
            double f = 0;
            std::vector<double> g;
            ASSERT_EQ(iatest::evaluate(ctx, c.params, 2, &f, &g), 0);
            ASSERT_TRUE(st->g_free);
            EXPECT_FALSE(ia_gradient_by_differences(ctx, st));
            for (size_t k = 0; k < c.params.size(); ++k) {
                const Step step = k < c.steps.size() ? c.steps[k] : kCentral;
                if (step == kNone) continue;
                const double h = c.h;
                const auto moved = [&](double by) {
                    std::vector<double> x = c.params;
                    x[k] += by;
                    return value_at(ctx, x);
                };
                const double fd = step == kCentral   ? (moved(h) - moved(-h)) / (2 * h)
                                  : step == kForward ? (-3 * f + 4 * moved(h) - moved(2 * h)) / (2 * h)
                                                     : (3 * f - 4 * moved(-h) + moved(-2 * h)) / (2 * h);
                EXPECT_NEAR(g[k], fd, 1e-5 * std::max(1.0, std::fabs(fd))) << "parameter " << k;
            }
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

// With the pivots of 0 last the gradient is analytic (any number of
// points); with a pivot of 0 before a taken one it is a difference of the
// values.
TEST(FormWithoutGInverse, TheAnalyticQuadratureGradientNeedsThePivotsOf0Last) {
    struct Case {
        const char* name;
        int32_t points;
        std::vector<double> params;
        bool by_differences;
    };
    const Case cases[] = {
        {"slope variance 0, 3 points", 3, {0.35, 0.25, 0.36, 0.0, 0.0}, false},
        {"slope variance 0, 1 point", 1, {0.35, 0.25, 0.36, 0.0, 0.0}, false},
        {"intercept variance 0, 3 points", 3, {0.35, 0.25, 0.0, 0.0, 0.36}, true},
    };
    const Model m = iatest::poisson_slope_model();
    iatest::install(&m);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, kMethodQuad, c.points);
            double f = 0;
            ASSERT_EQ(iatest::evaluate(ctx, c.params, 1, &f), 0);
            IntegralApproxState* st = intapprox_state(ctx);
            ASSERT_TRUE(st->g_free);
            EXPECT_EQ(ia_gradient_by_differences(ctx, st), c.by_differences);
        });
    }
    iatest::install(nullptr);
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

// The Laplace criterion written out with G itself, for any symmetric G
// (q <= 2): per subject the stationary point of h, u = -G a(u) with a the
// gradient of -log f, by Newton on u + G a(u), and -2 log f(u) + a'G a +
// log det(I + G K) (u'G^-1 u = a'G a there). Missing when det(I + G K) is
// not positive.
double laplace_with_g(const Model& m, const std::vector<double>& b, const double G[2][2]) {
    const int q = m.q;
    double total = 0;
    size_t row = 0;
    for (int32_t count : m.counts) {
        double u[2] = {0, 0}, a[2], K[2][2], ll = 0;
        auto terms = [&] {
            a[0] = a[1] = 0;
            K[0][0] = K[0][1] = K[1][0] = K[1][1] = 0;
            ll = 0;
            for (int32_t o = 0; o < count; ++o) {
                const size_t i = row + size_t(o);
                double eta = 0;
                for (int32_t j = 0; j < m.p; ++j) eta += m.x[i * size_t(m.p) + size_t(j)] * b[size_t(j)];
                const double* z = &m.z[i * size_t(q)];
                for (int r = 0; r < q; ++r) eta += z[r] * u[r];
                double d1, d2;
                if (m.dist == kDistBinomial) {
                    const double n = m.trials[i], y = m.y[i] * n, p = 1.0 / (1.0 + std::exp(-eta));
                    ll += std::lgamma(n + 1) - std::lgamma(y + 1) - std::lgamma(n - y + 1) + y * std::log(p) +
                          (n - y) * std::log1p(-p);
                    d1 = y - n * p;
                    d2 = n * p * (1 - p);
                } else {
                    const double y = m.y[i], mu = std::exp(eta);
                    ll += y * eta - mu - std::lgamma(y + 1);
                    d1 = y - mu;
                    d2 = mu;
                }
                for (int r = 0; r < q; ++r) {
                    a[r] -= d1 * z[r];
                    for (int c = 0; c < q; ++c) K[r][c] += d2 * z[r] * z[c];
                }
            }
        };
        double J[2][2];
        for (int it = 0; it < 100; ++it) {
            terms();
            double F[2];
            for (int r = 0; r < q; ++r) {
                F[r] = u[r];
                for (int c = 0; c < q; ++c) {
                    F[r] += G[r][c] * a[c];
                    J[r][c] = (r == c ? 1.0 : 0.0);
                    for (int k = 0; k < q; ++k) J[r][c] += G[r][k] * K[k][c];
                }
            }
            double step[2];
            if (q == 1) {
                step[0] = F[0] / J[0][0];
            } else {
                const double det = J[0][0] * J[1][1] - J[0][1] * J[1][0];
                step[0] = (J[1][1] * F[0] - J[0][1] * F[1]) / det;
                step[1] = (J[0][0] * F[1] - J[1][0] * F[0]) / det;
            }
            double big = 0;
            for (int r = 0; r < q; ++r) {
                u[r] -= step[r];
                big = std::max(big, std::fabs(step[r]));
            }
            if (big < 1e-14) break;
        }
        terms();
        double aga = 0;
        for (int r = 0; r < q; ++r)
            for (int c = 0; c < q; ++c) {
                aga += a[r] * G[r][c] * a[c];
                J[r][c] = (r == c ? 1.0 : 0.0);
                for (int k = 0; k < q; ++k) J[r][c] += G[r][k] * K[k][c];
            }
        const double det = q == 1 ? J[0][0] : J[0][0] * J[1][1] - J[0][1] * J[1][0];
        if (!(det > 0)) return std::nan("");
        total += -2.0 * ll + aga + std::log(det);
        row += size_t(count);
    }
    return total;
}

TEST(FormWithoutGInverse, AnIndefiniteGUnderNoboundContinuesTheLaplaceCriterion) {
    struct Case {
        const char* name;
        Model (*model)();
        std::vector<double> params;  // fixed effects, then G (VC, or UN by rows)
        bool indefinite;
    };
    const Case cases[] = {
        {"cbpp variance above 0", &iatest::cbpp_model, {-1.3, -1.0, -1.1, -1.6, 0.05}, false},
        {"cbpp variance below 0", &iatest::cbpp_model, {-1.3, -1.0, -1.1, -1.6, -0.05}, true},
        {"poisson UN with a negative eigenvalue", &iatest::poisson_slope_model, {0.35, 0.25, 0.36, 0.08, -0.01}, true},
        {"poisson UN with a negative first pivot", &iatest::poisson_slope_model, {0.35, 0.25, -0.02, 0.01, 0.09}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Model m = c.model();
        iatest::install(&m);
        const size_t p = size_t(m.p);
        const std::vector<double> b(c.params.begin(), c.params.begin() + std::ptrdiff_t(p));
        double G[2][2] = {{c.params[p], 0}, {0, 0}};
        if (m.q == 2) {
            G[1][0] = G[0][1] = c.params[p + 1];
            G[1][1] = c.params[p + 2];
        }
        const double want = laplace_with_g(m, b, G);
        ASSERT_TRUE(std::isfinite(want));
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
            ctx->no_bounds = 1;
            IntegralApproxState* st = intapprox_state(ctx);
            st->eb_convergence_tolerance = 1e-13;
            double f = 0;
            std::vector<double> g;
            ASSERT_EQ(iatest::evaluate(ctx, c.params, 2, &f, &g), 0);
            EXPECT_EQ(st->g_not_pd, c.indefinite ? 1 : 0);
            EXPECT_NEAR(f, want, 1e-9 * std::fabs(want));
            // The analytic gradient against central differences: the
            // criterion is smooth through an indefinite G.
            for (size_t k = 0; k < c.params.size(); ++k) {
                const double h = 1e-5;
                std::vector<double> x1 = c.params, x2 = c.params;
                x1[k] += h;
                x2[k] -= h;
                const double fd = (value_at(ctx, x1) - value_at(ctx, x2)) / (2 * h);
                EXPECT_NEAR(g[k], fd, 1e-6 * std::max(1.0, std::fabs(fd))) << "parameter " << k;
            }
        });
        if (!c.indefinite) continue;
        // Without NOBOUND, and by quadrature, an indefinite G is refused:
        // the failure value, never a number.
        for (bool quad : {false, true}) {
            live::run_step([&] {
                PelFitContext* ctx = iatest::make_context(m, quad ? kMethodQuad : kMethodLaplace, 3);
                ctx->no_bounds = quad ? 1 : 0;
                double f = 0;
                iatest::evaluate(ctx, c.params, 1, &f);
                EXPECT_FALSE(std::fabs(f) < 1e100) << (quad ? "quadrature" : "bounded");
            });
        }
    }
    iatest::install(nullptr);
}

// A herd variance so far below 0 that 1 + s2 K of some herd is not positive:
// no stationary point continues the criterion there, and the evaluation
// fails.
TEST(FormWithoutGInverse, AVarianceBelowTheCriterionsEdgeFailsTheEvaluation) {
    const Model m = iatest::cbpp_model();
    iatest::install(&m);
    const std::vector<double> p = {-1.3, -1.0, -1.1, -1.6, -2.0};
    double G[2][2] = {{-2.0, 0}, {0, 0}};
    EXPECT_FALSE(std::isfinite(laplace_with_g(m, {-1.3, -1.0, -1.1, -1.6}, G)));
    live::run_step([&] {
        PelFitContext* ctx = iatest::make_context(m, kMethodLaplace, 0);
        ctx->no_bounds = 1;
        double f = 0;
        EXPECT_EQ(iatest::evaluate(ctx, p, 1, &f), 12);
        EXPECT_FALSE(std::fabs(f) < 1e100);
    });
    iatest::install(nullptr);
}

// The subjects' gradients of their own -log L (the empirical covariance's
// scores): by quadrature without G^-1 they equal those of the ordinary form
// for an invertible G, and for a variance of 0 they add up to the gradient.
TEST(FormWithoutGInverse, SubjectGradientsOfTheQuadratureAreThoseOfTheOrdinaryForm) {
    const Model m = iatest::cbpp_model();
    iatest::install(&m);
    const size_t n = m.counts.size();
    const auto scores_at = [&](const std::vector<double>& p, bool forced, std::vector<double>* g) {
        std::vector<double> scores(n * p.size(), 0.0);
        live::run_step([&] {
            PelFitContext* ctx = iatest::make_context(m, kMethodQuad, 3);
            IntegralApproxState* st = intapprox_state(ctx);
            st->force_g_free = forced ? 1 : 0;
            st->eb_convergence_tolerance = 1e-13;
            double f = 0;
            ASSERT_EQ(iatest::evaluate(ctx, p, 2, &f, g), 0);
            ASSERT_EQ(intapprox_subject_scores(ctx, scores.data()), 0);
            EXPECT_EQ(st->g_free, forced || p.back() == 0 ? 1 : 0);
        });
        return scores;
    };
    const std::vector<double> p = {-1.3, -1.0, -1.1, -1.6, 0.64};
    std::vector<double> g;
    const std::vector<double> analytic = scores_at(p, false, &g);
    const std::vector<double> differences = scores_at(p, true, &g);
    for (size_t k = 0; k < analytic.size(); ++k)
        EXPECT_NEAR(differences[k], analytic[k], 1e-6 * std::max(1.0, std::fabs(analytic[k]))) << k;
    // A variance of 0 (on its bound): the subjects' gradients add up to
    // half the gradient of -2 log L.
    std::vector<double> p0 = p;
    p0.back() = 0.0;
    const std::vector<double> at0 = scores_at(p0, false, &g);
    for (size_t k = 0; k < p0.size(); ++k) {
        double sum = 0;
        for (size_t s = 0; s < n; ++s) sum += at0[s * p0.size() + k];
        EXPECT_NEAR(2.0 * sum, g[k], 1e-7 * std::max(1.0, std::fabs(g[k]))) << k;
    }
    iatest::install(nullptr);
}

}  // namespace
