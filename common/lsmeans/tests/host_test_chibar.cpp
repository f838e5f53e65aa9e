// The chi-bar-square simulation: the statistic against an exact active-set
// enumeration, the p-value against the orthant closed forms (k = 2 and 3) at
// a fixed seed, threads against one thread, and the edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/host/host_context.h"
#include "common/lsmeans/chibar.h"
#include "host/testkit/test_host.h"

namespace ovr::lsmeans {
namespace {

// Compares simulate_lsmestimate_p with answers worked out independently here. A packed covariance
// is expanded and inverted, the inverse gives the exact statistic by enumerating active sets, and
// that statistic with the covariance gives the closed-form p-value. The simulated p-value only has
// to fall within sampling error, while runs that differ in thread count or repeat a seed must
// agree exactly. Requests run inside a host step, after the fixture has bound the test host.
constexpr double kPi = 3.14159265358979323846;

// The packed form holds the lower triangle row by row, so entry (i, j) with j <= i sits at
// i(i+1)/2 + j. For k = 3, entry (2, 1) is element 4, and it is mirrored to (1, 2).
std::vector<double> full(int k, const std::vector<double>& packed) {
    std::vector<double> V(std::size_t(k * k));
    for (int i = 0; i < k; ++i)
        for (int j = 0; j <= i; ++j)
            V[std::size_t(i * k + j)] = V[std::size_t(j * k + i)] = packed[std::size_t(i * (i + 1) / 2 + j)];
    return V;
}

// Gauss-Jordan elimination on a private copy, without row exchanges. Every pivot must be nonzero,
// which holds for the positive definite matrices used here.
std::vector<double> inverse(int k, std::vector<double> a) {
    std::vector<double> inv(std::size_t(k * k), 0.0);
    for (int i = 0; i < k; ++i) inv[std::size_t(i * k + i)] = 1;
    for (int c = 0; c < k; ++c) {
        const double p = a[std::size_t(c * k + c)];
        for (int j = 0; j < k; ++j) {
            a[std::size_t(c * k + j)] /= p;
            inv[std::size_t(c * k + j)] /= p;
        }
        for (int r = 0; r < k; ++r) {
            if (r == c) continue;
            // The factor is copied first because the loop below overwrites the element it comes
            // from.
            const double f = a[std::size_t(r * k + c)];
            for (int j = 0; j < k; ++j) {
                a[std::size_t(r * k + j)] -= f * a[std::size_t(c * k + j)];
                inv[std::size_t(r * k + j)] -= f * inv[std::size_t(c * k + j)];
            }
        }
    }
    return inv;
}

double form(int k, const std::vector<double>& A, const std::vector<double>& d) {
    double f = 0;
    for (int i = 0; i < k; ++i)
        for (int j = 0; j < k; ++j) f += d[std::size_t(i)] * A[std::size_t(i * k + j)] * d[std::size_t(j)];
    return f;
}

// y'Ay - min over x >= 0 of (y-x)'A(y-x), by every active set.
double orthant_statistic(int k, const std::vector<double>& A, const std::vector<double>& y) {
    // This is the empty active set, x = 0, where the distance is y itself. The masks below
    // therefore start at 1.
    double best = form(k, A, y);
    for (int mask = 1; mask < (1 << k); ++mask) {
        std::vector<int> F, B;
        // F holds the coordinates where x is free, B those where x is held at 0.
        for (int i = 0; i < k; ++i) ((mask >> i) & 1 ? F : B).push_back(i);
        const int f = int(F.size());
        std::vector<double> AFF(std::size_t(f * f));
        for (int a = 0; a < f; ++a)
            for (int b = 0; b < f; ++b) AFF[std::size_t(a * f + b)] = A[std::size_t(F[a] * k + F[b])];
        const auto inv = inverse(f, AFF);
        std::vector<double> rhs(std::size_t(f), 0.0), d(std::size_t(k), 0.0);
        for (int a = 0; a < f; ++a)
            for (int i : B) rhs[std::size_t(a)] += A[std::size_t(F[a] * k + i)] * y[std::size_t(i)];
        bool feasible = true;
        for (int i : B) d[std::size_t(i)] = y[std::size_t(i)];
        for (int a = 0; a < f; ++a) {
            double v = 0;
            // With d = y - x, d equals y on B, and the minimum over F satisfies A_FF d_F = -A_FB
            // y_B. With all coordinates free, d is 0 and x = y.
            for (int b = 0; b < f; ++b) v -= inv[std::size_t(a * f + b)] * rhs[std::size_t(b)];
            d[std::size_t(F[a])] = v;
            // The free part of x is y - d and must not be negative. The small tolerance keeps
            // boundary solutions that rounding pushes just below 0.
            feasible = feasible && y[std::size_t(F[a])] - v >= -1e-12;
        }
        if (feasible) best = std::min(best, form(k, A, d));
    }
    return form(k, A, y) - best;
}

// Upper tail of a chi-square in closed form for 0 to 3 degrees of freedom. Zero degrees is a point
// mass at 0, so its tail is 1 at t = 0 and 0 beyond it. A df above 2 takes the formula for 3.
double chi2_upper(int df, double t) {
    if (df == 0) return t > 0 ? 0.0 : 1.0;
    if (df == 1) return std::erfc(std::sqrt(t / 2));
    if (df == 2) return std::exp(-t / 2);
    return std::erfc(std::sqrt(t / 2)) + std::sqrt(2 * t / kPi) * std::exp(-t / 2);
}

double corr(int k, const std::vector<double>& M, int i, int j) {
    return M[std::size_t(i * k + j)] / std::sqrt(M[std::size_t(i * k + i)] * M[std::size_t(j * k + j)]);
}

// Orthant chi-bar-square p-value of statistic t for covariance V (k = 2, 3).
double orthant_p(int k, const std::vector<double>& V, double t) {
    const auto W = inverse(k, V);
    std::vector<double> w(std::size_t(k + 1));
    if (k == 2) {
        // The top weight uses the correlation of V, the zero weight that of its inverse. For
        // variances 1 and 2 with covariance 0.5 the correlation is 0.3536, which gives w[2] =
        // 0.3075 and w[0] = 0.1925. With w[1] = 0.5 they sum to 1.
        w[2] = 0.25 + std::asin(corr(2, V, 0, 1)) / (2 * kPi);
        w[0] = 0.25 + std::asin(corr(2, W, 0, 1)) / (2 * kPi);
        w[1] = 0.5;
    } else {
        double s = 0, sw = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = i + 1; j < 3; ++j) {
                s += std::asin(corr(3, V, i, j));
                sw += std::asin(corr(3, W, i, j));
            }
        w[3] = 0.125 + s / (4 * kPi);
        w[0] = 0.125 + sw / (4 * kPi);
        // The odd-numbered weights sum to one half and so do the even-numbered ones, which leaves
        // only two to compute from angles.
        w[1] = 0.5 - w[3];
        w[2] = 0.5 - w[0];
    }
    double p = 0;
    for (int i = 0; i <= k; ++i) p += w[std::size_t(i)] * chi2_upper(i, t);
    return p;
}

class Chibar : public ::testing::Test {
  protected:
    Chibar() { bind_host(host_.object(), nullptr); }
    host::testkit::TestHost host_;
};

TEST_F(Chibar, OrthantClosedForms) {
    struct Case {
        int k;
        std::vector<double> packed, y;
    } cases[] = {
        {2, {1.0, 0.5, 2.0}, {1.5, -0.8}},
        {2, {1.0, -0.6, 1.0}, {0.9, 0.7}},
        {3, {1.0, 0.3, 1.5, -0.2, 0.4, 0.8}, {1.1, -0.4, 0.9}},
    };
    // A failed ASSERT leaves only this lambda, not the test body.
    const auto step = host_.runStep([&] {
        for (const Case& c : cases) {
            const auto V = full(c.k, c.packed);
            const double t = orthant_statistic(c.k, inverse(c.k, V), c.y);
            ChibarRequest rq;
            rq.estimates = c.y.data();
            rq.covariance = c.packed.data();
            rq.dimension = c.k;
            rq.sample_size = 20000;
            rq.seed = 4321;
            ASSERT_EQ(simulate_lsmestimate_p(&rq), 0);
            EXPECT_NEAR(rq.statistic, t, 1e-9 * std::max(1.0, t));
            const double p = orthant_p(c.k, V, t);
            // The allowance is four binomial standard errors for 20000 samples, at most 0.0142,
            // reached at p = 0.5.
            EXPECT_NEAR(rq.p_value, p, 4 * std::sqrt(p * (1 - p) / 20000)) << c.k;
            EXPECT_EQ(rq.samples, 20000);
            EXPECT_GT(rq.seed, 0);
            EXPECT_EQ(rq.context, nullptr);
        }
    });
    EXPECT_EQ(step.status, 0);
}

TEST_F(Chibar, ThreadsDrawTheSameSamples) {
    const std::vector<double> V = {1.0, 0.3, 1.5, -0.2, 0.4, 0.8, 0.1, 0.0, 0.2, 1.2};
    const std::vector<double> y = {0.4, -0.3, 0.9, -0.2};
    // Only the second estimate, -0.3 against a lower bound of 0, lies outside this box.
    const std::vector<double> lo = {-0.5, 0, 0, -1}, hi = {2, 1, 3, 0.5};
    const auto step = host_.runStep([&] {
        double p1 = -1, s1 = -1;
        int32_t seed1 = 0;
        // The single-thread run must come first because it supplies the reference values. 3001
        // samples leave a remainder of 1 over both 3 and 4 threads, so uneven shares are covered
        // too.
        for (int threads : {1, 4, 3}) {
            ChibarRequest rq;
            rq.estimates = y.data();
            rq.covariance = V.data();
            rq.lower = lo.data();
            rq.upper = hi.data();
            rq.dimension = 4;
            rq.seed = 97;
            rq.sample_size = 3001;
            rq.threads = threads;
            ASSERT_EQ(simulate_lsmestimate_p(&rq), 0) << threads;
            if (threads == 1) {
                p1 = rq.p_value;
                s1 = rq.samples;
                seed1 = rq.seed;
                continue;
            }
            EXPECT_EQ(rq.p_value, p1) << threads;
            EXPECT_EQ(rq.samples, s1) << threads;
            EXPECT_EQ(rq.seed, seed1) << threads;
        }
    });
    EXPECT_EQ(step.status, 0);
}

TEST_F(Chibar, EdgeCases) {
    const auto step = host_.runStep([&] {
        // Inside the box: y'V^-1 y; null bounds are the orthant.
        const std::vector<double> V = {2.0, 0.0, 0.5};
        const std::vector<double> y = {1.0, 0.5};
        ChibarRequest rq;
        rq.estimates = y.data();
        rq.covariance = V.data();
        rq.dimension = 2;
        rq.sample_size = 100;
        rq.seed = 5;
        ASSERT_EQ(simulate_lsmestimate_p(&rq), 0);
        EXPECT_NEAR(rq.statistic, 1.0 / 2.0 + 0.25 / 0.5, 1e-14);
        EXPECT_EQ(rq.samples, 100);
        // Same seed, same answer; the written-back seed is a valid seed.
        const int32_t next = rq.seed;
        EXPECT_GT(next, 0);
        const double p = rq.p_value;
        // The first call replaced the seed, so it has to be set back to 5 before the repeat.
        rq.seed = 5;
        ASSERT_EQ(simulate_lsmestimate_p(&rq), 0);
        EXPECT_EQ(rq.p_value, p);
        EXPECT_EQ(rq.seed, next);

        // A singular V (second row a copy of the first): still a statistic.
        const std::vector<double> S = {1.0, 1.0, 1.0};
        const std::vector<double> ys = {-0.5, -0.5};
        ChibarRequest sing;
        sing.estimates = ys.data();
        sing.covariance = S.data();
        sing.dimension = 2;
        // No seed is fixed because the expected p-value of a zero statistic is 1 whatever is
        // drawn.
        sing.sample_size = 200;
        ASSERT_EQ(simulate_lsmestimate_p(&sing), 0);
        EXPECT_NEAR(sing.statistic, 0.0, 1e-12);  // the point projects onto 0
        EXPECT_NEAR(sing.p_value, 1.0, 1e-12);

        // Unusable requests.
        EXPECT_EQ(simulate_lsmestimate_p(nullptr), 2);
        ChibarRequest bad;
        bad.dimension = 0;
        bad.covariance = V.data();
        bad.estimates = y.data();
        EXPECT_EQ(simulate_lsmestimate_p(&bad), 2);
        EXPECT_TRUE(std::isnan(bad.statistic));
        bad.dimension = 2;
        bad.accuracy = 10;  // fewer than two samples
        EXPECT_EQ(simulate_lsmestimate_p(&bad), 2);
        EXPECT_TRUE(std::isnan(bad.p_value));
    });
    EXPECT_EQ(step.status, 0);
    // With z the two-sided normal quantile, z*z*0.05*0.95/0.005^2 is 12606.30 for 0.01 and
    // 20572.38 for 0.001. The expected counts are these figures less 2.
    EXPECT_NEAR(chibar_sample_size(0.05, 0.01, 0.005), 12604.30, 0.01);
    EXPECT_NEAR(chibar_sample_size(0.05, 0.001, 0.005), 20570.38, 0.01);
}

}  // namespace
}  // namespace ovr::lsmeans
