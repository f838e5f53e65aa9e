// The quasi-likelihood pass of a model without random effects whose
// statements give the variance: the recognised variance forms, the closed
// forms against the numerical integral (which differs from them by a term of
// y alone), the linear continuation below the smallest mean, the switch to
// the numerical form when the forms of the observations differ, and the
// gradient against central differences of the objective.
#include <cmath>
#include <functional>
#include <vector>

#include "peltrax/engine/tests/engine_fixture.h"

using namespace peng_test;
using namespace ovr::peltrax;

namespace {

// Counts y against x with a log link: mu = exp(b0 + b1 x). The variance is
// given as a function of the mean, as the statements would compute it.
struct QuasiEnv {
    explicit QuasiEnv(std::function<double(double, int64_t)> variance)
        : env(small_model(kGVC, kRScaled, 1, 1), false), variance(std::move(variance)) {
        PelFitContext& ctx = env.ctx;
        ctx.request_level = 3;
        ctx.fixed_column_count = 2;
        ctx.fixed_param_count = 2;
        ctx.fixed_pivot_mask = nullptr;
        ctx.obs_count = static_cast<int64_t>(y.size());
        ctx.engine_obs = &obs;
        ctx.loglik_bounds = &bounds;
        ctx.singular_tolerance = 1e-12;
        ctx.restricted = 1;
        ctx.residual_df = double(y.size()) - 2;
        set.count = 1;
        set.accumulators = &acc;
        ctx.dist_set = &set;
        grad.assign(2, 0.0);
        hess.assign(3, 0.0);
        beta = {0.3, 0.5};
        env.optim.param_count = 2;
        env.optim.params = beta.data();
        env.optim.gradient = grad.data();
        env.optim.hessian = hess.data();
        env.calls.load_observation = load;
        env.calls.variance_at_mean = at_mean;
        current() = this;
    }
    static QuasiEnv*& current() {
        static QuasiEnv* e = nullptr;
        return e;
    }
    static int32_t load(PelFitContext*, int64_t k) {
        QuasiEnv* q = current();
        q->row = {1.0, q->x[size_t(k)]};
        const double mu = std::exp(q->beta[0] + q->beta[1] * q->x[size_t(k)]);
        q->obs = EngineObservation{};
        q->obs.y = q->y[size_t(k)];
        q->obs.w = q->obs.f = 1.0;
        q->obs.mu = mu;
        q->obs.dmu = mu;
        q->obs.variance = q->variance(mu, k);
        q->obs.x = q->row.data();
        q->loaded = k;
        return 0;
    }
    static int32_t at_mean(PelFitContext*, double t, double* v) {
        *v = current()->variance(t, current()->loaded);
        return 0;
    }
    double objective(int32_t level = 1) {
        acc = DistributionAccumulator{};
        std::fill(grad.begin(), grad.end(), 0.0);
        std::fill(hess.begin(), hess.end(), 0.0);
        env.ctx.request_level = level;
        EXPECT_EQ(quasi_likelihood_pass(&env.ctx), 0);
        return env.optim.objective;
    }

    EngineEnv env;
    std::function<double(double, int64_t)> variance;
    std::vector<double> x{-1.0, -0.5, 0.0, 0.5, 1.0, 1.5};
    std::vector<double> y{1, 0, 2, 3, 2, 6};
    std::vector<double> beta, grad, hess, row;
    int64_t loaded = -1;
    EngineObservation obs{};
    LoglikBounds bounds{1e-13, 1.3407807929942596e154, -1e20};
    DistributionAccumulator acc{};
    DistributionSet set{};
};

TEST(QuasiLikelihood, VarianceFormsAreRecognisedFromTheVarianceAndTheMean) {
    const double mu = 0.3;
    const struct {
        double v;
        int32_t form;
    } cases[] = {{1.0, kVarianceConstant},
                 {mu, kVarianceMean},
                 {mu * mu, kVarianceMeanSquared},
                 {mu * mu * mu, kVarianceMeanCubed},
                 {mu * (1 - mu), kVarianceBinomial},
                 {mu * mu * (1 - mu) * (1 - mu), kVarianceBinomialSquared},
                 {mu + 1e-9, kVarianceMean},
                 {2 * mu, kVarianceNumerical},
                 {std::pow(mu, 1.5), kVarianceNumerical}};
    for (const auto& c : cases) EXPECT_EQ(recognise_variance_form(c.v, mu), c.form) << c.v;
}

// -Q(mu; y) is the integral from y to mu of (t - y) / V(t): for V = 2t it is
// (mu - y log mu - (y - y log y)) / 2, half the closed form of V = t plus a
// term of y alone; the Pearson scale halves too.
TEST(QuasiLikelihood, TheNumericalIntegralIsTheClosedFormUpToATermOfY) {
    QuasiEnv closed([](double m, int64_t) { return m; });
    const double h_closed = closed.objective();
    EXPECT_EQ(closed.env.ctx.variance_form, kVarianceMean);
    const double pearson = closed.env.ctx.pearson_total;
    double y_terms = 0;
    for (double y : closed.y) y_terms += y > 0 ? y * std::log(y) - y : 0.0;

    QuasiEnv twice([](double m, int64_t) { return 2 * m; });
    const double h_numerical = twice.objective();
    EXPECT_EQ(twice.env.ctx.variance_form, kVarianceNumerical);
    EXPECT_NEAR(h_numerical, (h_closed + y_terms) / 2, 1e-7);
    EXPECT_NEAR(twice.env.ctx.pearson_total, pearson / 2, 1e-12);
    EXPECT_NEAR(twice.env.ctx.profiled_scale, pearson / 2 / 4, 1e-12);
}

// The variance mu for some observations and mu^2 for others is none of the
// closed forms: the pass keeps the numerical form for the rest of the fit.
TEST(QuasiLikelihood, DifferingFormsSwitchToTheNumericalFormForGood) {
    QuasiEnv q([](double m, int64_t k) { return k < 3 ? m : m * m; });
    q.objective();
    EXPECT_EQ(q.env.ctx.variance_form, kVarianceNumerical);
    EXPECT_EQ(q.env.ctx.variance_form_fixed, 1);
    q.objective();
    EXPECT_EQ(q.env.ctx.variance_form, kVarianceNumerical);
}

// At a mean of 1 the variance mu agrees with the constant form too: the
// first observation there does not decide, and the whole pass takes the
// closed form of V = mu (one integral for every term), as at other means.
TEST(QuasiLikelihood, AnObservationAtAMeanOfOneDoesNotDecideTheForm) {
    QuasiEnv q([](double m, int64_t) { return m; });
    q.beta = {0.5, 0.5};  // x = -1 first: its mean is exactly 1
    q.env.optim.params = q.beta.data();
    const double h = q.objective();
    EXPECT_EQ(q.env.ctx.variance_form, kVarianceMean);
    double expected = 0.0;
    for (size_t k = 0; k < q.y.size(); ++k) {
        const double mu = std::exp(q.beta[0] + q.beta[1] * q.x[k]);
        expected += mu - q.y[k] * std::log(mu);
    }
    EXPECT_NEAR(h, expected, 1e-12 * std::fabs(expected));
}

// The gradient of the objective in the fixed effects, closed and numerical
// forms, against central differences; the Hessian is the expected one,
// sum mu'^2 / V x x'.
TEST(QuasiLikelihood, GradientMatchesCentralDifferences) {
    const std::function<double(double, int64_t)> variances[] = {
        [](double m, int64_t) { return m; }, [](double m, int64_t) { return std::pow(m, 1.5); }};
    for (const auto& v : variances) {
        QuasiEnv q(v);
        q.objective(3);
        const std::vector<double> g = q.grad, H = q.hess;
        for (int j = 0; j < 2; ++j) {
            const double b = q.beta[j], e = 1e-5;
            q.beta[j] = b + e;
            const double up = q.objective();
            q.beta[j] = b - e;
            const double down = q.objective();
            q.beta[j] = b;
            EXPECT_NEAR(g[j], (up - down) / (2 * e), 1e-6 * std::max(1.0, std::fabs(g[j])));
        }
        double h[3] = {0, 0, 0};
        for (size_t k = 0; k < q.x.size(); ++k) {
            const double mu = std::exp(q.beta[0] + q.beta[1] * q.x[k]), a = mu * mu / v(mu, 0);
            h[0] += a, h[1] += a * q.x[k], h[2] += a * q.x[k] * q.x[k];
        }
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(H[k], h[k], 1e-10 * std::fabs(h[k]));
    }
}

// Below the smallest mean eps the closed form is continued linearly from
// eps, and the observation adds nothing to the Hessian; a variance below the
// singularity tolerance fails the evaluation (14 for a Hessian request).
TEST(QuasiLikelihood, MeansBelowTheSmallestAreContinuedLinearly) {
    QuasiEnv q([](double m, int64_t) { return m; });
    q.env.ctx.singular_tolerance = 1e-16;
    q.beta = {-32.0, 0.0};  // mu = 1.3e-14 < 1e-13
    const double eps = 1e-13, mu = std::exp(-32.0);
    double want = 0;
    for (double y : q.y) want += eps - y * std::log(eps) + (mu - eps) * (1 - y / eps);
    EXPECT_NEAR(q.objective(3), want, 1e-9 * std::fabs(want));
    EXPECT_EQ(q.hess[0], 0.0);

    q.env.ctx.singular_tolerance = 1e-12;
    q.env.ctx.request_level = 3;
    EXPECT_EQ(quasi_likelihood_pass(&q.env.ctx), kEngineHessianFailed);
    EXPECT_EQ(q.env.optim.objective, 1.3407807929942596e154);
}

}  // namespace
