// The gradient and Hessian of the derivative pass against finite differences
// of the objective and of the gradient, for UN and VC on the G side and
// AR(1) on the R side (whose second derivatives are not zero), REML and ML.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/tests/estimation_fixture.h"

namespace {

using namespace kor_test;
using kor_linear::pk;

// One tolerance record for every derivative check.
struct Tolerances {
    double gradient = 1e-6;  // relative to the largest gradient element
    double hessian = 1e-5;   // relative to the largest Hessian element
};

struct Case {
    const char* name;
    void (*data)(Model&);
    std::vector<double> theta;
    int method;
    std::vector<double> given = {};  // given random effects (BDATA=), q per subject
};

// Given effects of every subject's q random columns: a fixed pattern.
std::vector<double> given_effects(int subjects, int q) {
    std::vector<double> b(std::size_t(subjects) * q);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 12.0 * std::sin(1.7 * double(i) + 0.3) / double(1 + i % q);
    return b;
}

void sleepstudy_un(Model& m) { sleepstudy(m); }
void sleepstudy_vc(Model& m) { sleepstudy(m, false); }

double objective(KorEstimationState& s, const std::vector<double>& theta) {
    for (std::size_t i = 0; i < theta.size(); ++i) s.cov_parms[i] = theta[i];
    return kor_objective_at_params(&s);
}

void derivatives(KorEstimationState& s, const std::vector<double>& theta, std::vector<double>& g,
                 std::vector<double>& h) {
    objective(s, theta);
    ASSERT_EQ(kor_derivatives_at_params(&s), 0);
    const int k = s.cov_parm_count;
    g.assign(s.gradient, s.gradient + k);
    h.assign(s.hessian, s.hessian + k * (k + 1) / 2);
}

TEST(Derivatives, EqualFiniteDifferences) {
    const Tolerances tol;
    const std::vector<Case> cases{
        {"UN REML", sleepstudy_un, {500.0, -20.0, 40.0, 700.0}, kMethodReml},
        {"UN ML", sleepstudy_un, {400.0, 15.0, 30.0, 600.0}, kMethodMl},
        {"VC REML", sleepstudy_vc, {1000.0, 900.0}, kMethodReml},
        {"AR(1) REML", orthodont_ar1, {0.5, 5.0}, kMethodReml},
        {"AR(1) ML", orthodont_ar1, {0.3, 7.0}, kMethodMl},
        {"Dyestuff REML", dyestuff, {1500.0, 2500.0}, kMethodReml},
        // G and a correlation of R both scaled by the residual variance.
        {"Intercept + AR(1) REML", orthodont_int_ar1, {3.0, -0.2, 2.0}, kMethodReml},
        {"Intercept + AR(1) ML", orthodont_int_ar1, {2.0, 0.4, 3.0}, kMethodMl},
        // With given random effects: b'G^-1 b and its derivatives.
        {"UN REML, given effects", sleepstudy_un, {500.0, -20.0, 40.0, 700.0}, kMethodReml, given_effects(18, 2)},
        {"UN ML, given effects", sleepstudy_un, {400.0, 15.0, 30.0, 600.0}, kMethodMl, given_effects(18, 2)},
        {"Dyestuff REML, given effects", dyestuff, {1500.0, 2500.0}, kMethodReml, given_effects(6, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m;
        c.data(m);
        KorEstimationState& s = m.build(c.method);
        if (!c.given.empty()) s.random_effect_values = c.given.data();
        kor_init_covparms(&s, c.theta.data());
        const int k = s.cov_parm_count;
        std::vector<double> g, h;
        derivatives(s, c.theta, g, h);
        double gmax = 0, hmax = 0;
        for (double v : g) gmax = std::max(gmax, std::fabs(v));
        for (double v : h) hmax = std::max(hmax, std::fabs(v));
        for (int a = 0; a < k; ++a) {
            const double step = 1e-5 * std::max(std::fabs(c.theta[a]), 1e-2);
            std::vector<double> up = c.theta, down = c.theta;
            up[a] += step;
            down[a] -= step;
            const double fd = (objective(s, up) - objective(s, down)) / (2 * step);
            EXPECT_NEAR(g[a], fd, tol.gradient * gmax) << "gradient " << a;
            std::vector<double> gu, gd, hu, hd;
            derivatives(s, up, gu, hu);
            derivatives(s, down, gd, hd);
            for (int b = 0; b < k; ++b) {
                const double fdh = (gu[b] - gd[b]) / (2 * step);
                EXPECT_NEAR(h[pk(a, b)], fdh, tol.hessian * hmax) << "hessian " << a << "," << b;
            }
        }
        // The gradient row of the Newton system is the gradient.
        for (int a = 0; a < k; ++a) EXPECT_EQ(s.hessian[pk(k, a)], s.gradient[a]);
    }
}

// The pieces: grad1 + grad2 is the gradient; -hess1 at V = I is the matrix
// of the MIVQUE0 equations (tr(P V_a P V_b)), symmetric and positive.
TEST(Derivatives, PiecesAddUpToTheGradient) {
    Model m;
    sleepstudy(m);
    KorEstimationState& s = m.build(kMethodReml);
    const std::vector<double> theta{300.0, 5.0, 20.0, 500.0};
    kor_init_covparms(&s, theta.data());
    std::vector<double> g, h;
    derivatives(s, theta, g, h);
    for (int a = 0; a < 4; ++a) EXPECT_DOUBLE_EQ(s.grad1[a] + s.grad2[a], g[a]);
    for (int a = 0; a < 4; ++a) EXPECT_GT(s.expected_info[pk(a, a)], 0.0);
}

// PNUMDER: the numerical derivatives equal the analytic ones, for a G-side
// and an R-side structure.
TEST(Derivatives, NumericalDerivativesEqualTheAnalyticOnes) {
    struct Item {
        void (*data)(Model&);
        std::vector<double> theta;
    };
    for (const Item& item :
         {Item{sleepstudy_un, {500.0, -20.0, 40.0, 700.0}}, Item{orthodont_ar1, {0.5, 5.0}}}) {
        Model m;
        item.data(m);
        KorEstimationState& s = m.build(kMethodReml);
        kor_init_covparms(&s, item.theta.data());
        const int k = s.cov_parm_count;
        std::vector<double> g, h, ng(k), nh(k * (k + 1) / 2);
        derivatives(s, item.theta, g, h);
        ASSERT_EQ(kor_numerical_derivatives(&s, ng.data(), nh.data()), 0);
        double gmax = 0, hmax = 0;
        for (double v : g) gmax = std::max(gmax, std::fabs(v));
        for (double v : h) hmax = std::max(hmax, std::fabs(v));
        for (int a = 0; a < k; ++a) EXPECT_NEAR(ng[a], g[a], 1e-6 * gmax) << a;
        for (std::size_t i = 0; i < nh.size(); ++i) EXPECT_NEAR(nh[i], h[i], 1e-4 * hmax) << i;
        for (int a = 0; a < k; ++a) EXPECT_EQ(s.cov_parms[a], item.theta[a]);
    }
}

// Given random effects add exactly sum_i b_i'G^-1 b_i to the objective:
// dyestuff's diagonal G (sum b^2 / g), and the sleep study's 2 x 2 G
// inverted in closed form; a variance of 0 leaves its effects out.
TEST(Derivatives, GivenEffectsAddTheirQuadraticForm) {
    {
        Model with, without;
        dyestuff(with);
        dyestuff(without);
        const std::vector<double> b = given_effects(6, 1), theta{1500.0, 2500.0};
        KorEstimationState& s = with.build(kMethodReml);
        KorEstimationState& t = without.build(kMethodReml);
        s.random_effect_values = b.data();
        kor_init_covparms(&s, theta.data());
        kor_init_covparms(&t, theta.data());
        double sum = 0;
        for (double v : b) sum += v * v / theta[0];
        EXPECT_NEAR(objective(s, theta) - objective(t, theta), sum, 1e-10 * sum);
        const std::vector<double> zero{0.0, 2500.0};
        EXPECT_NEAR(objective(s, zero), objective(t, zero), 1e-10 * std::fabs(objective(t, zero)));
    }
    {
        Model with, without;
        sleepstudy(with);
        sleepstudy(without);
        const std::vector<double> b = given_effects(18, 2), theta{500.0, -20.0, 40.0, 700.0};
        KorEstimationState& s = with.build(kMethodMl);
        KorEstimationState& t = without.build(kMethodMl);
        s.random_effect_values = b.data();
        kor_init_covparms(&s, theta.data());
        kor_init_covparms(&t, theta.data());
        const double g11 = theta[0], g21 = theta[1], g22 = theta[2], det = g11 * g22 - g21 * g21;
        double sum = 0;
        for (int i = 0; i < 18; ++i) {
            const double u = b[2 * i], v = b[2 * i + 1];
            sum += (g22 * u * u - 2 * g21 * u * v + g11 * v * v) / det;
        }
        EXPECT_NEAR(objective(s, theta) - objective(t, theta), sum, 1e-10 * sum);
    }
}

}  // namespace
