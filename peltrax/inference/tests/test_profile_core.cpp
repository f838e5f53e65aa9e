// Likelihood-ratio limits of one parameter against closed forms: the variance
// of a normal sample, whose -2 log L is n log v + S / v, and a quadratic
// profile around a negative estimate without a usable asymptotic variance
// (the first trial must stay on its side); a limit on a bound.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "peltrax/inference/profile_core.h"

namespace {

using namespace ovr::peltrax;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kChi95 = 3.841458820694124;

struct Normal {
    double n, s;
};
void normal_objective(double v, double* f, int32_t* status, void* data) {
    const Normal* m = static_cast<const Normal*>(data);
    *status = v > 0 ? 0 : 1;
    *f = v > 0 ? m->n * std::log(v) + m->s / v : 0;
}

// Where n log v + S/v - fhat = c, by bisection between a and b.
double crossing(const Normal& m, double fhat, double a, double b) {
    auto g = [&](double v) { return m.n * std::log(v) + m.s / v - fhat - kChi95; };
    for (int i = 0; i < 200; ++i) {
        const double c = (a + b) / 2;
        if ((g(a) > 0) == (g(c) > 0)) {
            a = c;
        } else {
            b = c;
        }
    }
    return (a + b) / 2;
}

TEST(ProfileLimit, VarianceOfANormalSample) {
    for (double n : {10.0, 50.0}) {
        Normal m{n, 3.7 * n};
        const double h = m.s / n, fhat = n * std::log(h) + n;
        for (int32_t side : {-1, 1}) {
            ProfileSide s;
            s.side = side;
            s.estimate = h;
            s.lower = 0;
            s.upper = kInf;
            s.variance = 2 * h * h / n;
            s.objective = fhat;
            s.callback = &normal_objective;
            s.data = &m;
            const ProfileLimit got = profile_side_limit(s);
            ASSERT_EQ(got.status, 0) << n << " " << side;
            const double want = side > 0 ? crossing(m, fhat, h, 100 * h) : crossing(m, fhat, 1e-9, h);
            EXPECT_NEAR(got.limit, want, 1e-5 * want) << n << " " << side;
            EXPECT_NEAR(got.p_value, 0.05, 1e-4);
            EXPECT_GT(got.evaluations, 0);
        }
    }
}

struct Quadratic {
    double h, scale, fhat;
};
void quadratic_objective(double x, double* f, int32_t* status, void* data) {
    const Quadratic* q = static_cast<const Quadratic*>(data);
    *status = 0;
    *f = q->fhat + (x - q->h) * (x - q->h) / (q->scale * q->scale);
}

TEST(ProfileLimit, NegativeEstimateWithoutAsymptoticVariance) {
    Quadratic q{-0.5, 0.2, 40.0};
    for (int32_t side : {-1, 1}) {
        ProfileSide s;
        s.side = side;
        s.estimate = q.h;
        s.lower = -kInf;
        s.upper = kInf;
        s.variance = 0;  // not usable
        s.objective = q.fhat;
        s.callback = &quadratic_objective;
        s.data = &q;
        const double t = profile_first_trial(s);
        EXPECT_EQ(t, side > 0 ? 0.0 : -0.75);
        const ProfileLimit got = profile_side_limit(s);
        ASSERT_EQ(got.status, 0);
        EXPECT_NEAR(got.limit, q.h + side * q.scale * std::sqrt(kChi95), 1e-5);
    }
}

TEST(ProfileLimit, EstimateOnItsBoundAndTrialsInsideTheBracket) {
    ProfileSide s;
    s.side = -1;
    s.estimate = 0.0;
    s.lower = 0.0;
    s.upper = kInf;
    const ProfileLimit got = profile_side_limit(s);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.limit, 0.0);
    EXPECT_EQ(got.p_value, 1.0);
    // A trial beyond the bound is pulled back to the middle of the bracket.
    s.side = 1;
    s.estimate = 0.9;
    s.upper = 1.0;
    s.variance = 0.04;
    EXPECT_NEAR(profile_first_trial(s), 0.95, 1e-15);
    s.side = -1;
    s.lower = 0.85;
    EXPECT_NEAR(profile_first_trial(s), 0.875, 1e-15);
}

}  // namespace
