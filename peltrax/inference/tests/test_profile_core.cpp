// Likelihood-ratio limits of one parameter against closed forms: the variance
// of a normal sample, whose -2 log L is n log v + S / v, and a quadratic
// profile around a negative estimate without a usable asymptotic variance
// (the first trial must stay on its side); a limit on a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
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

// The search bounds of a structure's parameters narrowed by its type, only
// ever tightened: correlations within +-r, TOEP with a leading variance
// within +-R, ARMAH's second parameter from -R, an R-side CS covariance
// from its floor -a/m; the flags mark the parameters narrowed.
TEST(ProfileNarrowing, BoundsByStructureType) {
    const double r = kProfileCorrelationEdge, R = kProfileWideEdge, big = 1e300;
    struct Case {
        const char* name;
        ProfileNarrowing n;
        int32_t count;
        std::vector<double> lower, upper;  // before
        std::vector<double> want_lower, want_upper;
        std::vector<uint8_t> flags;
    } cases[] = {
        {"AR(1) with variance", {4, 1, 0, true, false, 0}, 2, {0, -big}, {big, big}, {0, -r}, {big, r}, {0, 1}},
        {"SP(POW)", {7, 1, 1, false, false, 0}, 1, {-1, }, {1}, {-r}, {r}, {1}},
        {"SP(POWA), two coordinates", {7, 1, 8, true, false, 0}, 3, {0, -big, -big}, {big, big, big},
         {0, -r, -r}, {big, r, r}, {0, 1, 1}},
        {"SP(EXP) untouched", {7, 1, 2, true, false, 0}, 2, {0, 0}, {big, big}, {0, 0}, {big, big}, {0, 0}},
        {"ARH(1) of order 3", {5, 3, 0, false, false, 0}, 4, {0, 0, 0, -big}, {big, big, big, big},
         {0, 0, 0, -r}, {big, big, big, r}, {0, 0, 0, 1}},
        {"TOEP with variance", {6, 3, 0, true, false, 0}, 3, {0, -big, -big}, {big, big, big},
         {0, -R, -R}, {big, R, R}, {0, 1, 1}},
        {"TOEP of correlations", {6, 3, 0, false, false, 0}, 2, {-big, -big}, {big, big}, {-r, -r}, {r, r}, {1, 1}},
        {"ARMA(1,1)", {13, 1, 0, true, false, 0}, 3, {0, -big, -big}, {big, big, big},
         {0, -r, -r}, {big, r, r}, {0, 1, 1}},
        {"UNR of order 2", {21, 2, 0, false, false, 0}, 3, {0, 0, -big}, {big, big, big},
         {0, 0, -r}, {big, big, r}, {0, 0, 1}},
        {"ARMAH of order 2", {19, 2, 0, false, false, 0}, 4, {0, 0, -big, -big}, {big, big, big, big},
         {0, 0, -r, -R}, {big, big, r, big}, {0, 0, 1, 1}},
        {"ANTE of order 3", {20, 3, 0, false, false, 0}, 5, {0, 0, 0, -big, -big}, {big, big, big, big, big},
         {0, 0, 0, -r, -r}, {big, big, big, r, r}, {0, 0, 0, 1, 1}},
        {"CS on the R side", {2, 4, 0, true, true, -2.5}, 2, {0, -big}, {big, big}, {0, -2.5}, {big, big}, {0, 1}},
        {"CS on the G side untouched", {2, 4, 0, true, false, -2.5}, 2, {0, -big}, {big, big}, {0, -big}, {big, big},
         {0, 0}},
        {"only tightens", {4, 1, 0, false, false, 0}, 1, {-0.5}, {0.25}, {-0.5}, {0.25}, {1}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> flags(size_t(c.count), 0);
        profile_narrow_bounds(c.n, c.count, c.lower.data(), c.upper.data(), flags.data());
        EXPECT_EQ(c.lower, c.want_lower);
        EXPECT_EQ(c.upper, c.want_upper);
        EXPECT_EQ(flags, c.flags);
    }
}

// A correlation whose objective rises too slowly to reach the quantile
// before 1: the search stops at the narrowed end r, with the p-value of the
// rise there, and never evaluates beyond it.
TEST(ProfileNarrowing, LimitAtTheEdgeOfACorrelation) {
    struct Flat {
        double largest = -2;
    } flat;
    auto objective = [](double x, double* f, int32_t* status, void* data) {
        Flat* m = static_cast<Flat*>(data);
        m->largest = std::max(m->largest, x);
        *status = 0;
        *f = 100 + 2 * (x - 0.9) * (x - 0.9);
    };
    double lower = -1e300, upper = 1e300;
    ProfileNarrowing n;
    n.type = 4;
    profile_narrow_bounds(n, 1, &lower, &upper);
    ProfileSide s;
    s.side = 1;
    s.estimate = 0.9;
    s.lower = lower;
    s.upper = upper;
    s.variance = 0.01;
    s.objective = 100;
    s.skip_ends = true;
    s.callback = objective;
    s.data = &flat;
    const ProfileLimit got = profile_side_limit(s);
    ASSERT_EQ(got.status, 0);
    EXPECT_NEAR(got.limit, kProfileCorrelationEdge, 1e-6);
    const double rise = 2 * (got.limit - 0.9) * (got.limit - 0.9);
    EXPECT_NEAR(got.p_value, std::erfc(std::sqrt(rise / 2)), 1e-9);
    EXPECT_LE(flat.largest, kProfileCorrelationEdge + 1e-15);  // the end itself, to rounding
}

// A covariance has no bounds, but its refits fail where the variances they
// start from leave G not positive definite: here beyond +-0.2, inside which
// the objective is a quadratic that crosses the level at h -+ 0.15. The
// search steps back from the failed trials, at half its step each time,
// and finds both crossings; no trial outside the edge is accepted.
TEST(ProfileLimit, UnboundedCovarianceStepsBackFromFailedTrials) {
    struct Edged {
        double h = 0.0169, half_width = 0.15, fhat = 1751.9;
        int32_t failures = 0;
    } m;
    auto objective = [](double x, double* f, int32_t* status, void* data) {
        Edged* e = static_cast<Edged*>(data);
        if (std::fabs(x) >= 0.2) {
            ++e->failures;
            *status = 33;
            *f = 0;
            return;
        }
        *status = 0;
        const double d = (x - e->h) / e->half_width;
        *f = e->fhat + kChi95 * d * d;
    };
    for (int32_t side : {-1, 1}) {
        SCOPED_TRACE(side);
        m.failures = 0;
        ProfileSide s;
        s.side = side;
        s.estimate = m.h;
        s.lower = -kInf;
        s.upper = kInf;
        s.variance = 0.0655 * 0.0655;
        s.objective = m.fhat;
        s.callback = objective;
        s.data = &m;
        const ProfileLimit got = profile_side_limit(s);
        ASSERT_EQ(got.status, 0);
        EXPECT_NEAR(got.limit, m.h + side * m.half_width, 1e-3);
        EXPECT_NEAR(got.p_value, 0.05, 2e-3);
        EXPECT_GT(m.failures, 0);  // the first step of 1 lies beyond the edge
    }
}

}  // namespace
