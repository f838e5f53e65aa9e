/*
 * Checks a set of distribution functions, a Bessel function, a normal mixture and a root search
 * against values obtained another way: closed forms, standard library functions, numerical
 * integration, stored reference tables or round trips. Several routines take a request struct in
 * which the caller sets flags or a mode plus the inputs, and read the answers back from that same
 * struct. Invalid input is checked through a nonzero status or the ordinary missing value,
 * depending on the routine. Tests share no mutable state, but some reuse one struct for several
 * calls, and there the order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/numeric/distributions.h"
#include "common/numeric/distributions_more.h"
#include "common/numeric/integrate.h"
#include "common/numeric/normal.h"
#include "common/numeric/numeric_status.h"
#include "common/numeric/tests/numeric_test_support.h"

namespace ovr::numeric {
namespace {

using testing::near_rel;
using testing::read_reference;

constexpr double kPi = 3.141592653589793;

// Status codes up to 3 pass, so the accuracy is judged by the caller's comparison. A higher code
// is recorded as a failure but a number still comes back, since a fatal ASSERT cannot be used in a
// function that returns a value.
double integrate(double (*f)(double, void*), void* data, double a, double b) {
    // The 50 here must match the limit passed to integrate_adaptive below, because the table is
    // its workspace.
    std::vector<double> table(integrate_table_size(50));
    double result = 0, error = 0, lo = 0, hi = 0;
    std::int32_t pieces = 1, evaluations = 0;
    EXPECT_LE(integrate_adaptive(f, data, a, b, 1e-13, &result, &error, &pieces, 0, table.data(),
                                 50, &lo, &hi, &evaluations),
              3);
    return result;
}

// The inverse Gaussian distribution function against the integral of its density
// √(λ / (2π x³)) e^(-λ (x - 1)² / (2x)).
TEST(FurtherDistributions, InverseGaussianAgainstIntegratedDensity) {
    for (double lambda : {0.5, 2.0, 30.0, 400.0}) {
        for (double x : {0.2, 0.9, 1.0, 1.7, 4.0}) {
            // The lambda captures nothing so that it converts to a plain function pointer; the
            // shape arrives through the data pointer instead. At t = 0 the formula is infinity
            // times 0, so the integral relies on interior points only.
            auto density = [](double t, void* l) {
                const double lam = *static_cast<double*>(l);
                return std::sqrt(lam / (2 * kPi * t * t * t)) *
                       std::exp(-lam * (t - 1) * (t - 1) / (2 * t));
            };
            const double integral = integrate(density, &lambda, 0.0, x);
            // The absolute allowance of 1e-14 matters in the far lower tail: for lambda 400 and x
            // 0.2 the exponent is -400 * 0.64 / 0.4 = -640, too small to compare relatively with
            // an integral.
            EXPECT_TRUE(near_rel(inverse_gaussian_cdf(x, lambda), integral, 1e-10, 1e-14))
                << lambda << " " << x;
        }
    }
    // Points at or below 0 lie outside the support and give exactly 0, while a zero lambda or a
    // NaN gives the missing value.
    EXPECT_EQ(inverse_gaussian_cdf(0.0, 2.0), 0.0);
    EXPECT_EQ(inverse_gaussian_cdf(-1.0, 2.0), 0.0);
    EXPECT_TRUE(is_ordinary_missing(inverse_gaussian_cdf(1.0, 0.0)));
    EXPECT_TRUE(is_ordinary_missing(inverse_gaussian_cdf(NAN, 1.0)));
}

// The arguments are the upper bound, the lower bound and their difference.
TEST(FurtherDistributions, NormalIntervalProbability) {
    // Far in the upper tail the difference of upper tails keeps its digits.
    EXPECT_TRUE(near_rel(normal_interval_prob(9.0, 8.0, 1.0),
                         0.5 * (std::erfc(8 / std::sqrt(2.0)) - std::erfc(9 / std::sqrt(2.0))),
                         1e-13));
    EXPECT_TRUE(
        near_rel(normal_interval_prob(1.0, -1.0, 2.0), std::erf(1 / std::sqrt(2.0)), 1e-15));
    // Taylor form for narrow intervals against the integral of φ.
    const double a = 0.30005, b = 0.29995;
    auto phi = [](double t, void*) { return std::exp(-0.5 * t * t) / std::sqrt(2 * kPi); };
    // The interval is 1e-4 wide and holds about 3.8e-5. Subtracting two distribution values near
    // 0.618, each rounded at about 1e-16, could already miss the 1e-12 tolerance.
    EXPECT_TRUE(near_rel(normal_interval_prob(a, b, a - b), integrate(phi, nullptr, b, a), 1e-12));
}

TEST(FurtherDistributions, LogGammaDensity) {
    double out = 0;
    // With shape 3 the log density is (3 - 1) ln x - x - ln 2, as the gamma function of 3 is 2.
    EXPECT_EQ(log_gamma_density(2.5, 3.0, &out), 0);
    EXPECT_TRUE(near_rel(out, 2 * std::log(2.5) - 2.5 - std::log(2.0), 1e-15));
    EXPECT_EQ(log_gamma_density(0.0, 1.0, &out), 0);
    EXPECT_EQ(out, 0.0);
    // At x = 0 a shape of 2 has density 0, whose logarithm is not finite: the status stays 0 and
    // the output is the missing value.
    EXPECT_EQ(log_gamma_density(0.0, 2.0, &out), 0);
    EXPECT_TRUE(is_ordinary_missing(out));
    EXPECT_EQ(log_gamma_density(-1.0, 2.0, &out), 1);
    EXPECT_EQ(log_gamma_density(1.0, 0.0, &out), 1);
}

// Oracle: the standard library's own I_ν.
TEST(FurtherDistributions, BesselIAgainstLibraryAndClosedForm) {
    for (double nu : {0.0, 0.5, 1.0, 2.3, 10.0, 45.5}) {
        for (double x : {0.01, 0.5, 3.0, 20.0, 150.0}) {
            BesselRequest r{x, nu, kBesselValue, 0};
            ASSERT_EQ(bessel_i(&r), 0) << nu << " " << x;
            // The smallest value in the grid, order 45.5 at x = 0.01, is about 1e-162, still far
            // above the 1e-300 floor, so the whole grid is compared relatively.
            EXPECT_TRUE(near_rel(r.result, std::cyl_bessel_i(nu, x), 1e-13, 1e-300))
                << nu << " " << x;
        }
    }
    // I_(1/2)(x) = √(2/(πx)) sinh x; large x through the expansion, on the log scale.
    BesselRequest big{2e4, 0.5, kBesselLog, 0};
    ASSERT_EQ(bessel_i(&big), 0);
    // sinh(2e4) would overflow a double, so the expected value uses ln sinh x = x - ln 2, exact to
    // rounding at this size.
    EXPECT_TRUE(near_rel(big.result, 2e4 - std::log(2.0) + 0.5 * std::log(2 / (kPi * 2e4)), 1e-14));
    BesselRequest scaled{3.0, 0.5, kBesselScaled, 0};
    ASSERT_EQ(bessel_i(&scaled), 0);
    EXPECT_TRUE(
        near_rel(scaled.result, std::sqrt(2 / (3 * kPi)) * std::sinh(3.0) * std::exp(-3.0), 1e-14));
    BesselRequest bad{-1.0, 0.5, kBesselValue, 0};
    EXPECT_EQ(bessel_i(&bad), 1);
    BesselRequest bad_mode{1.0, 0.5, 7, 0};
    EXPECT_EQ(bessel_i(&bad_mode), 1);
}

// df = 1: X = (Z + √nc)², so P(X <= x) = Φ(√x - √nc) - Φ(-√x - √nc).
TEST(FurtherDistributions, NoncentralChiSquare) {
    for (double nc : {0.0, 0.3, 4.0, 40.0}) {
        for (double x : {0.05, 1.0, 6.0, 60.0}) {
            double lower = 0, upper = 0;
            ASSERT_EQ(noncentral_chisq_cdf(x, 1.0, nc, &lower, &upper), 0) << nc << " " << x;
            // The width 2√x is passed directly, not as a difference of the rounded bounds. For x =
            // 0.05 and nc = 40 the bounds are about -6.10 and -6.55.
            const double expected = normal_interval_prob(
                std::sqrt(x) - std::sqrt(nc), -std::sqrt(x) - std::sqrt(nc), 2 * std::sqrt(x));
            EXPECT_TRUE(near_rel(lower, expected, 1e-12, 1e-16)) << nc << " " << x;
            EXPECT_TRUE(near_rel(lower + upper, 1.0, 1e-14));
        }
    }
    // nc = 0 is the central distribution (tests/data/chisq.csv, fractional df included).
    for (const auto& row : read_reference("chisq.csv").rows) {
        double lower = 0, upper = 0;
        ASSERT_EQ(noncentral_chisq_cdf(row.at("x"), row.at("df"), 0.0, &lower, &upper), 0);
        EXPECT_TRUE(near_rel(upper, row.at("pchisq_upper"), 1e-11, 1e-300));
    }
    double lower = 0, upper = 0;
    EXPECT_EQ(noncentral_chisq_cdf(-1.0, 2.0, 1.0, &lower, &upper), 1);
    EXPECT_TRUE(is_ordinary_missing(lower));
    EXPECT_EQ(noncentral_chisq_cdf(1.0, 2.0, -1.0, &lower, &upper), 1);
    // A noncentrality whose Poisson weights spread over more than 999 terms.
    EXPECT_EQ(noncentral_chisq_cdf(1e6, 2.0, 2e6, &lower, &upper), -1);
    EXPECT_TRUE(is_ordinary_missing(upper));
}

TEST(FurtherDistributions, NoncentralSolveRoundTrips) {
    NoncentralChisqRequest r{};
    // The flags name the fields that are inputs. With the probability left out, the solver fills
    // in the log tails and log density, and the lower tail then feeds the inverse solves below.
    r.flags = kGivenX | kGivenDf | kGivenNc;
    r.x = 7.0;
    r.df = 3.0;
    r.nc = 2.5;
    ASSERT_EQ(noncentral_chisq_solve(&r), 0);
    const double p = std::exp(r.log_lower);
    // Density against a central difference of the distribution function.
    double l1, u1, l2, u2;
    noncentral_chisq_cdf(7.0 + 1e-5, 3.0, 2.5, &l1, &u1);
    noncentral_chisq_cdf(7.0 - 1e-5, 3.0, 2.5, &l2, &u2);
    EXPECT_TRUE(near_rel(std::exp(r.log_density), (l1 - l2) / 2e-5, 1e-8));
    for (std::int32_t sought : {kGivenX, kGivenDf, kGivenNc}) {
        NoncentralChisqRequest q{};
        // The exclusive or clears the sought bit and leaves three givens: seeking df, for example,
        // supplies x, nc and the probability.
        q.flags = (kGivenX | kGivenDf | kGivenNc | kGivenProbability) ^ sought;
        q.x = 7.0;
        q.df = 3.0;
        q.nc = 2.5;
        q.probability = p;
        q.tolerance = 1e-12;
        // The sought field is zeroed so that a solver which left it untouched could not pass.
        if (sought == kGivenX) q.x = 0;
        if (sought == kGivenDf) q.df = 0;
        if (sought == kGivenNc) q.nc = 0;
        ASSERT_EQ(noncentral_chisq_solve(&q), 0) << sought;
        const double got = sought == kGivenX ? q.x : (sought == kGivenDf ? q.df : q.nc);
        const double want = sought == kGivenX ? 7.0 : (sought == kGivenDf ? 3.0 : 2.5);
        EXPECT_TRUE(near_rel(got, want, 1e-7)) << sought;
    }
    NoncentralChisqRequest bad{};
    bad.flags = 16;
    EXPECT_EQ(noncentral_chisq_solve(&bad), 1);
    bad.flags = kGivenX | kGivenProbability;  // two unknowns
    bad.probability = 0.5;
    EXPECT_EQ(noncentral_chisq_solve(&bad), 1);
}

TEST(FurtherDistributions, GammaAndBetaRequests) {
    // Gamma with shape df/2 at x/2 is the chi-square of tests/data/chisq.csv.
    for (const auto& row : read_reference("chisq.csv").rows) {
        // A chi-square variable is twice a gamma variable of shape df / 2, so x is halved here and
        // the quantile doubled in the next loop.
        GammaDistRequest g{};
        g.flags = kWantTails | kWantDensity;
        g.x = row.at("x") / 2;
        g.shape = row.at("df") / 2;
        ASSERT_EQ(gamma_dist_solve(&g), 0);
        EXPECT_TRUE(near_rel(std::exp(g.log_upper), row.at("pchisq_upper"), 1e-12, 1e-300))
            << g.x << " " << g.shape;
        EXPECT_TRUE(near_rel(std::exp(g.log_lower), row.at("pchisq"), 1e-12, 1e-300))
            << g.x << " " << g.shape;
    }
    for (const auto& row : read_reference("chisq_quantile.csv").rows) {
        GammaDistRequest g{};
        g.flags = kWantQuantile;
        g.shape = row.at("df") / 2;
        g.probability = row.at("p");
        g.tolerance = 1e-14;
        ASSERT_EQ(gamma_dist_solve(&g), 0) << g.probability << " " << g.shape;
        EXPECT_TRUE(near_rel(2 * g.quantile, row.at("qchisq"), 1e-11))
            << g.probability << " " << g.shape;
    }
    GammaDistRequest log_q{};
    log_q.flags = kWantQuantileOfLog;
    log_q.shape = 2.0;
    // For shape 2 the lower tail is close to x² / 2 when x is small, so the quantile is about
    // 3.8e-109. The check goes back through log_lower and stays on the log scale.
    log_q.probability = -500.0;  // ln p: far below what a double p can hold relative to 1
    log_q.tolerance = 1e-14;
    ASSERT_EQ(gamma_dist_solve(&log_q), 0);
    GammaDistRequest back{};
    back.flags = kWantTails;
    back.x = log_q.quantile;
    back.shape = 2.0;
    ASSERT_EQ(gamma_dist_solve(&back), 0);
    EXPECT_TRUE(near_rel(back.log_lower, -500.0, 1e-12));
    GammaDistRequest both{};
    // Both quantile flags read the same probability field, one as p and the other as ln p, so the
    // combination is refused.
    both.flags = kWantQuantile | kWantQuantileOfLog;
    both.shape = 2.0;
    EXPECT_EQ(gamma_dist_solve(&both), 1);
    both.flags = 16;
    EXPECT_EQ(gamma_dist_solve(&both), 1);

    BetaDistRequest b{};
    // One call serves all three requests: x feeds the tails and the density, probability feeds the
    // quantile.
    b.flags = kWantTails | kWantDensity | kWantQuantile;
    b.x = 0.3;
    b.a = 2.0;
    b.b = 3.0;
    b.probability = 0.25;
    ASSERT_EQ(beta_dist_solve(&b), 0);
    EXPECT_TRUE(near_rel(b.lower, 6 * 0.09 - 8 * 0.027 + 3 * 0.0081, 1e-14));
    EXPECT_TRUE(near_rel(b.lower + b.upper, 1.0, 1e-15));
    EXPECT_TRUE(near_rel(b.density, 12 * 0.3 * 0.49, 1e-14));
    double v = 0, d = 0;
    incomplete_beta(b.quantile, 2.0, 3.0, &v, &d);
    EXPECT_TRUE(near_rel(v, 0.25, 1e-12));
    BetaDistRequest bad{};
    bad.flags = kWantTails;
    bad.x = 1.5;
    // Each bad request breaks one argument only: first x = 1.5 with valid shapes, then a = 0 with
    // a valid x.
    bad.a = bad.b = 1.0;
    EXPECT_EQ(beta_dist_solve(&bad), 1);
    bad.x = 0.5;
    bad.a = 0.0;
    EXPECT_EQ(beta_dist_solve(&bad), 1);
}

TEST(FurtherDistributions, NormalMixture) {
    // One component: the normal distribution.
    double w1[] = {3.0}, m1[] = {1.0}, s1[] = {2.0};
    // The routine rescales the caller's weight array in place, so 3.0 becomes 1.0. The
    // standardised point is (2 - 1) / 2 = 0.5.
    NormalMixture one{0, 0, 1, w1, m1, s1, 2.0, 0, 0, 0, 0, 0};
    normal_mixture(&one);
    ASSERT_EQ(one.status, 0);
    EXPECT_EQ(w1[0], 1.0);
    EXPECT_TRUE(near_rel(std::exp(one.log_lower), normal_cdf(0.5), 1e-14));
    EXPECT_TRUE(
        near_rel(std::exp(one.log_density), std::exp(-0.125) / (2 * std::sqrt(2 * kPi)), 1e-14));
    // Two components, given out of order: weights normalised, sorted by mean.
    double w[] = {1.0, 3.0}, m[] = {2.0, -1.0}, s[] = {0.5, 1.0};
    NormalMixture two{0, 0, 2, w, m, s, 0.3, 0, 0, 0, 0, 0};
    normal_mixture(&two);
    ASSERT_EQ(two.status, 0);
    // The arrays are reordered together: mean -1 moves to the front and brings its weight 3 / (1 +
    // 3) = 0.75 with it.
    EXPECT_EQ(m[0], -1.0);
    EXPECT_EQ(w[0], 0.75);
    const double expected = 0.75 * normal_cdf(1.3) + 0.25 * normal_cdf((0.3 - 2.0) / 0.5);
    EXPECT_TRUE(near_rel(std::exp(two.log_lower), expected, 1e-14));
    EXPECT_TRUE(near_rel(std::exp(two.log_upper), 1 - expected, 1e-14));
    // Quantiles, by probability and by log probability, far into a tail.
    for (double p : {1e-12, 0.01, 0.5, 0.9, 1 - 1e-9}) {
        // The struct is reused, so its arrays are already sorted and normalised; only the mode and
        // the probability change.
        two.mode = kMixtureQuantile;
        two.probability = p;
        normal_mixture(&two);
        ASSERT_EQ(two.status, 0) << p;
        // The smaller tail is compared, because the logarithm of a tail near 1 is almost 0 and
        // says little about the quantile.
        const double tail = p < 0.5 ? two.log_lower : two.log_upper;
        EXPECT_TRUE(near_rel(tail, p < 0.5 ? std::log(p) : std::log1p(-p), 1e-9)) << p;
    }
    two.mode = kMixtureLogQuantile;
    two.probability = -300.0;
    normal_mixture(&two);
    ASSERT_EQ(two.status, 0);
    EXPECT_TRUE(near_rel(two.log_lower, -300.0, 1e-12));
    double wn[] = {1.0, -0.5}, mn[] = {0.0, 1.0}, sn[] = {1.0, 1.0};
    // The weights sum to 0.5, still positive, so it is the negative weight itself that must be
    // refused.
    NormalMixture negative{0, 0, 2, wn, mn, sn, 0.0, 0, 0, 0, 0, 0};
    normal_mixture(&negative);
    EXPECT_EQ(negative.status, 1);
}

// Counts callback calls so that the search's own evaluation count can be checked against it.
struct Cubic {
    int calls = 0;
};

double cubic(double x, void* data, std::int32_t* status) {
    ++static_cast<Cubic*>(data)->calls;
    *status = 0;
    return x * x * x - 2.0;
}

TEST(FurtherDistributions, Search1d) {
    const double root = std::cbrt(2.0);
    for (std::int32_t mode : {kSearchUnbounded, kSearchLowerBounded, kSearchBracketed}) {
        Cubic c;
        SearchRecord s{};
        s.mode = mode;
        s.callback = cubic;
        s.data = &c;
        s.lower = 0.0;
        s.upper = 10.0;
        // The unbounded search starts at -5, outside [0, 10], and must cross to the root near
        // 1.26; the other modes start inside.
        s.start = mode == kSearchUnbounded ? -5.0 : 3.0;
        ASSERT_EQ(search_1d(&s), 0) << mode;
        EXPECT_TRUE(near_rel(s.result, root, 1e-15)) << mode;
        // The limit was zero on entry, so this is the default the search writes back.
        EXPECT_EQ(s.evaluation_limit, 10000);
        EXPECT_EQ(s.evaluations, c.calls);
    }
    SearchRecord bad{};
    // The data pointer is null here and the callback would dereference it, so the mode must be
    // rejected before the first evaluation.
    bad.mode = 4;
    bad.callback = cubic;
    EXPECT_EQ(search_1d(&bad), 1);
    // No sign change inside the bracket.
    Cubic c;
    SearchRecord none{};
    none.mode = kSearchBracketed;
    none.callback = cubic;
    none.data = &c;
    // The cubic is 6 at 2 and 25 at 3, and it increases in between.
    none.lower = 2.0;
    none.upper = 3.0;
    none.start = 2.5;
    EXPECT_EQ(search_1d(&none), 1);
}

}  // namespace
}  // namespace ovr::numeric
