// Asymptotic covariance of (theta, phi) after a fit with the scale profiled
// out, against twice the inverse of the central-difference Hessian of
// -2 log L in the natural parameters. The model: independent y_i with
// variance phi (1 + r s_i), r = theta / phi (ratio form of type 1) or
// r = theta / sqrt(phi) (type 2); the fit is the maximum of the profiled
// likelihood, found here by a plain search.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "common/numeric/numeric_status.h"
#include "peltrax/inference/theta_hessian.h"

namespace {

using namespace ovr::peltrax;

struct Model {
    std::vector<double> y, s;
    int8_t type = 1;
    double q_of(double r) const {
        double q = 0;
        for (size_t i = 0; i < y.size(); ++i) q += y[i] * y[i] / (1 + r * s[i]);
        return q;
    }
    // Derivative of the profiled -2 log L, n log(Q(r)/n) + sum log(1 + r s).
    double profiled_slope(double r) const {
        double dq = 0, dl = 0;
        for (size_t i = 0; i < y.size(); ++i) {
            const double a = 1 + r * s[i];
            dq -= s[i] * y[i] * y[i] / (a * a);
            dl += s[i] / a;
        }
        return double(y.size()) * dq / q_of(r) + dl;
    }
    // -2 log L in the natural parameters.
    double natural(double theta, double phi) const {
        const double r = type == 1 ? theta / phi : theta / std::sqrt(phi);
        double f = 0;
        for (size_t i = 0; i < y.size(); ++i) {
            const double v = phi * (1 + r * s[i]);
            f += std::log(v) + y[i] * y[i] / v;
        }
        return f;
    }
};

// The root of an increasing derivative by bisection.
double root(const std::function<double(double)>& f, double a, double b) {
    for (int it = 0; it < 200; ++it) {
        const double m = (a + b) / 2;
        if (f(m) > 0) {
            b = m;
        } else {
            a = m;
        }
    }
    return (a + b) / 2;
}

struct Fit {
    double r, phi;
    double w, t, g;  // Hessian over r at fixed phi, trace part, residual part
};

Fit fit(const Model& m) {
    Fit f{};
    f.r = root([&](double r) { return m.profiled_slope(r); }, 1e-6, 100.0);
    f.phi = m.q_of(f.r) / double(m.y.size());
    for (size_t i = 0; i < m.y.size(); ++i) {
        const double a = 1 + f.r * m.s[i];
        f.w += -m.s[i] * m.s[i] / (a * a) + 2 * m.s[i] * m.s[i] * m.y[i] * m.y[i] / (f.phi * a * a * a);
        f.t += m.s[i] / a;
        f.g += -m.s[i] * m.y[i] * m.y[i] / (f.phi * a * a);
    }
    return f;
}

// 2 H^-1 of the central-difference Hessian of -2 log L at (theta, phi).
std::vector<double> reference(const Model& m, double theta, double phi) {
    const double h1 = 1e-4 * std::fabs(theta), h2 = 1e-4 * phi;
    auto f = [&](double a, double b) { return m.natural(a, b); };
    const double faa = (f(theta + h1, phi) - 2 * f(theta, phi) + f(theta - h1, phi)) / (h1 * h1);
    const double fbb = (f(theta, phi + h2) - 2 * f(theta, phi) + f(theta, phi - h2)) / (h2 * h2);
    const double fab = (f(theta + h1, phi + h2) - f(theta + h1, phi - h2) - f(theta - h1, phi + h2) +
                        f(theta - h1, phi - h2)) / (4 * h1 * h2);
    const double det = faa * fbb - fab * fab;
    return {2 * fbb / det, -2 * fab / det, 2 * faa / det};
}

ThetaHessianInput input_of(const Model& m, const Fit& f, const double* wv, const double* zero) {
    ThetaHessianInput in;
    in.q = 1;
    in.w = wv;
    in.v = zero;
    in.trace_part = &f.t;
    in.resid_part = &f.g;
    in.phi = f.phi;
    in.scale_df = double(m.y.size());
    in.full_count = 1;
    in.scale_type = &m.type;
    in.ratio = &f.r;
    return in;
}

TEST(ProfiledThetaCovariance, MatchesTheNaturalParameterHessian) {
    const std::vector<double> y{1.2, -0.8, 1.1, -1.3, 1.5, -1.2, 1.8, -1.6, 2.1, -1.9, 1.0, -1.7};
    const std::vector<double> s{0, 0, 0, 0.5, 1, 1, 2, 2, 3, 3, 0.5, 1.5};
    struct Case {
        double y_scale;
        int8_t type;
        bool conditioned;
    } cases[] = {{1.0, 1, false}, {1.0, 2, false}, {100.0, 1, true}, {100.0, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y_scale << " type " << int(c.type));
        Model m{y, s, c.type};
        for (double& v : m.y) v *= c.y_scale;
        const Fit f = fit(m);
        ASSERT_GT(f.r, 0.01);
        const double theta = c.type == 1 ? f.r * f.phi : f.r * std::sqrt(f.phi);
        const double zero = 0;
        const ThetaHessianResult got = profiled_theta_covariance(input_of(m, f, &f.w, &zero));
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.conditioning > 1.0, c.conditioned);
        EXPECT_EQ(got.mask, "11");
        const std::vector<double> want = reference(m, theta, f.phi);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.cov[size_t(j)], want[size_t(j)], 2e-5 * std::fabs(want[size_t(j)])) << j;
    }
}

TEST(ProfiledThetaCovariance, BoundsHeldParametersAndMissingValues) {
    Model m{{1.2, -0.8, 1.1, -1.3, 1.5, -1.2, 1.8, -1.6, 2.1, -1.9, 1.0, -1.7},
            {0, 0, 0, 0.5, 1, 1, 2, 2, 3, 3, 0.5, 1.5}, 1};
    const Fit f = fit(m);
    const double zero = 0;
    // At its lower bound the parameter gets a zero row: variance 0, pivot '0';
    // the scale's variance is then 2 phi^2 / n.
    ThetaHessianInput in = input_of(m, f, &f.w, &zero);
    const double lower = f.r, upper = 100;
    in.x = &f.r;
    in.lower = &lower;
    in.upper = &upper;
    ThetaHessianResult bound = profiled_theta_covariance(in);
    EXPECT_EQ(bound.mask, "01");
    EXPECT_EQ(bound.cov[0], 0.0);
    EXPECT_NEAR(bound.cov[2], 2 * f.phi * f.phi / 12.0, 1e-12);

    // A second parameter held out of the optimisation: order 3, its row zero.
    ThetaHessianInput held = input_of(m, f, &f.w, &zero);
    const int8_t types[2] = {1, 0};
    const double ratios[2] = {f.r, 0.7};
    held.full_count = 2;
    held.activity = "10";
    held.scale_type = types;
    held.ratio = ratios;
    ThetaHessianResult h3 = profiled_theta_covariance(held);
    ASSERT_EQ(h3.cov.size(), 6u);
    EXPECT_EQ(h3.mask, "101");
    EXPECT_EQ(h3.cov[2], 0.0);
    EXPECT_EQ(h3.cov[4], 0.0);
    const std::vector<double> want = reference(m, f.r * f.phi, f.phi);
    EXPECT_NEAR(h3.cov[0], want[0], 2e-5 * want[0]);
    EXPECT_NEAR(h3.cov[5], want[2], 2e-5 * want[2]);

    // A missing value in the Hessian is refused, not inverted.
    const double missing = ovr::numeric::ordinary_missing();
    ThetaHessianResult bad = profiled_theta_covariance(input_of(m, f, &missing, &zero));
    EXPECT_EQ(bad.status, kThetaHessianMissing);
}

// Without a profiled scale (binomial and Poisson pseudo-models) the
// covariance is twice the inverse Hessian over the parameters as they are:
// no scale row, no change of parameters. A parameter on its bound keeps a
// zero row and the others the inverse of their own block.
TEST(ProfiledThetaCovariance, WithoutAProfiledScaleTwiceTheInverseHessian) {
    const double w[3] = {4.0, 1.0, 3.0};  // [[4, 1], [1, 3]]
    const double trace[2] = {0.5, 0.25}, resid[2] = {0.0, 0.0};
    const double x[2] = {0.6, 0.2}, lower[2] = {0.0, -1e300}, upper[2] = {1e300, 1e300};
    ThetaHessianInput in;
    in.q = 2;
    in.w = w;
    in.trace_part = trace;
    in.resid_part = resid;
    in.full_count = 2;
    in.scale_profiled = false;
    in.x = x;
    in.lower = lower;
    in.upper = upper;
    const ThetaHessianResult got = profiled_theta_covariance(in);
    ASSERT_EQ(got.status, 0);
    ASSERT_EQ(got.cov.size(), 3u);
    EXPECT_EQ(got.mask, "11");
    EXPECT_FALSE(got.scale_not_positive);
    const double det = 4.0 * 3.0 - 1.0;
    EXPECT_NEAR(got.cov[0], 2 * 3.0 / det, 1e-14);
    EXPECT_NEAR(got.cov[1], -2 * 1.0 / det, 1e-14);
    EXPECT_NEAR(got.cov[2], 2 * 4.0 / det, 1e-14);

    const double at_bound[2] = {0.0, 0.2};
    in.x = at_bound;
    const ThetaHessianResult bound = profiled_theta_covariance(in);
    EXPECT_EQ(bound.mask, "01");
    EXPECT_EQ(bound.cov[0], 0.0);
    EXPECT_EQ(bound.cov[1], 0.0);
    EXPECT_NEAR(bound.cov[2], 2 / 3.0, 1e-14);
}

}  // namespace
