// Random variates: each distribution against its distribution function
// (Kolmogorov-Smirnov for continuous ones, chi-square goodness of fit for
// integer ones) and its moments, with fixed seeds; then the cases with exact
// answers (spares, caches, invalid parameters, draws that take no uniform).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "peltrax/rng/rng.h"
#include "peltrax/rng/rng_host.h"
#include "peltrax/rng/tests/distribution_functions.h"
#include "peltrax/rng/tests/fake_host.h"

namespace ovr::rng {
namespace {

using namespace ovr::rng::testing;

// Tests the variate functions by sampling and by exact comparison. The statistical tests draw
// kSamples values from a freshly seeded stream, then compare them with a reference distribution
// function or probability function and with the known mean and variance. The exact tests set up
// twin streams from one seed and let one repeat by hand what the other did, comparing results or
// the raw generator state. A FakeHost is built before the streams, because set-up consults it.
// Seeds are fixed, so a given build repeats the same outcome.
constexpr int kSamples = 20000;
// Each goodness-of-fit check runs at the 1e-4 level, so that the fifty-odd
// checks of this file together raise a false alarm about once in two hundred
// seeds; a wrong algorithm misses these bounds by far at this sample size.
// Kolmogorov-Smirnov critical value, sqrt(-ln(1e-4 / 2) / 2), times sqrt(n):
constexpr double kKsCritical = 2.2253;
// Standard normal quantile at 1 - 1e-4 for the chi-square critical value.
constexpr double kZUpper = 3.7190;

// Writes the seed field directly instead of making a seed_request, and does not check the status.
// Two streams made with the same seed give the same draws, which the twin comparisons rely on.
std::unique_ptr<RngStream> stream(uint64_t seed, const char* method = nullptr) {
    auto s = std::make_unique<RngStream>();
    std::memset(s.get(), 0, sizeof(RngStream));
    s->seed = seed;
    s->requested_method = method;
    rng_stream_setup(s.get());
    return s;
}

// Takes the sample by value because it has to be sorted, and callers go on using theirs in drawing
// order.
double ks_statistic(std::vector<double> x, const std::function<double(double)>& cdf) {
    std::sort(x.begin(), x.end());
    const double n = static_cast<double>(x.size());
    double d = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double f = cdf(x[i]);
        // The empirical distribution jumps from i/n to (i+1)/n at the i-th sorted value, so the
        // gap is measured on both sides of the jump. With n = 2 and a first value where f = 0.9,
        // the gaps are 0.9 and 0.4; looking only after the jump would miss the larger one.
        d = std::max({d, std::fabs(f - i / n), std::fabs((i + 1) / n - f)});
    }
    return d;
}

// Here var is the unbiased sample variance, divided by n - 1, while m4 is the fourth central
// moment divided by n. At least two values are needed.
struct Moments {
    double mean, var, m4;
};
Moments moments(const std::vector<double>& x) {
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= x.size();
    double var = 0.0, m4 = 0.0;
    for (double v : x) {
        // Already the squared deviation, so d * d below is the fourth power.
        const double d = (v - mean) * (v - mean);
        var += d;
        m4 += d * d;
    }
    return {mean, var / (x.size() - 1), m4 / x.size()};
}

void expect_moments(const std::vector<double>& x, double mean, double var,
                    const std::string& what) {
    const Moments m = moments(x);
    const double n = static_cast<double>(x.size());
    if (!std::isnan(mean)) {
        // The standard error uses the known variance where there is one, otherwise the sample's.
        // For the uniform it is sqrt((1/12) / 20000) = 0.00204, so the mean may be off by about
        // 0.0102.
        const double se = std::sqrt((std::isnan(var) ? m.var : var) / n);
        EXPECT_NEAR(m.mean, mean, 5.0 * se) << what << " mean";
    }
    if (!std::isnan(var)) {
        // The variance of a sample variance is about (m4 - var^2) / n. The difference can come out
        // slightly negative because the two moments use different divisors: for a Bernoulli sample
        // with half ones, m4 is 1/16 while var is just above 1/4. The max keeps sqrt from
        // returning NaN.
        const double se = std::sqrt(std::max(m.m4 - m.var * m.var, 0.0) / n);
        EXPECT_NEAR(m.var, var, 6.0 * se) << what << " variance";
    }
}

std::vector<double> sample(RngStream* s, const std::function<double(RngStream*)>& draw, int n) {
    std::vector<double> x(n);
    for (double& v : x) {
        v = draw(s);
        EXPECT_FALSE(rng_is_missing(v));
    }
    return x;
}

struct Continuous {
    std::string name;
    std::function<double(RngStream*)> draw;
    std::function<double(double)> cdf;
    double mean, var;  // NaN: not checked
};

TEST(Variates, ContinuousAgainstTheirDistributionFunctions) {
    FakeHost host;
    const double nan = std::nan("");
    const double e = std::numbers::e, pi = std::numbers::pi;
    // The returned function outlives this call, so it must capture a by value; a reference would
    // dangle. The same holds for beta_case.
    auto gamma_cdf = [](double a) { return [a](double x) { return gamma_p(a, x); }; };
    auto beta_case = [](double a, double b) {
        return Continuous{"beta(" + std::to_string(a) + "," + std::to_string(b) + ")",
                          [a, b](RngStream* s) { return rng_beta(s, a, b); },
                          [a, b](double x) { return beta_i(a, b, x); }, a / (a + b),
                          a * b / ((a + b) * (a + b) * (a + b + 1.0))};
    };
    const double wa = 1.5, wb = 2.0;
    const double w1 = std::tgamma(1 + 1 / wa), w2 = std::tgamma(1 + 2 / wa);
    // NaN marks a moment that is not compared. The Cauchy law, and t(1), which is the same law,
    // have neither mean nor variance, and F(1.2,0.9) has no mean because its second parameter is
    // not above 2. For F(5,12) the mean is 12 / 10 = 1.2 and the variance 4320 / 4000 = 1.08.
    const std::vector<Continuous> cases = {
        {"normal", rng_normal, normal_cdf, 0.0, 1.0},
        {"lognormal", rng_lognormal,
         [](double x) { return x <= 0 ? 0.0 : normal_cdf(std::log(x)); }, std::sqrt(e),
         (e - 1) * e},
        {"uniform", rng_uniform, [](double x) { return std::clamp(x, 0.0, 1.0); }, 0.5, 1.0 / 12},
        {"exponential", rng_exponential, [](double x) { return 1 - std::exp(-x); }, 1.0, 1.0},
        {"cauchy", rng_cauchy, [pi](double x) { return 0.5 + std::atan(x) / pi; }, nan, nan},
        {"triangular", [](RngStream* s) { return rng_triangular(s, 0.3); },
         [](double x) { return x <= 0.3 ? x * x / 0.3 : 1 - (1 - x) * (1 - x) / 0.7; }, 1.3 / 3,
         (1 + 0.09 - 0.3) / 18},
        {"weibull", [wa, wb](RngStream* s) { return rng_weibull(s, wa, wb); },
         [wa, wb](double x) { return x <= 0 ? 0.0 : 1 - std::exp(-std::pow(x / wb, wa)); }, wb * w1,
         wb * wb * (w2 - w1 * w1)},
        {"gamma(0.4)", [](RngStream* s) { return rng_gamma(s, 0.4); }, gamma_cdf(0.4), 0.4, 0.4},
        {"gamma(1)", [](RngStream* s) { return rng_gamma(s, 1.0); }, gamma_cdf(1.0), 1.0, 1.0},
        {"gamma(3.7)", [](RngStream* s) { return rng_gamma(s, 3.7); }, gamma_cdf(3.7), 3.7, 3.7},
        {"gamma(40)", [](RngStream* s) { return rng_gamma(s, 40.0); }, gamma_cdf(40.0), 40, 40},
        {"erlang(3)", [](RngStream* s) { return rng_erlang(s, 3); }, gamma_cdf(3.0), 3.0, 3.0},
        {"chisquare(5.5)", [](RngStream* s) { return rng_chisquare(s, 5.5); },
         [](double x) { return gamma_p(2.75, x / 2); }, 5.5, 11.0},
        {"t(1)", [](RngStream* s) { return rng_t(s, 1.0); },
         [pi](double x) { return 0.5 + std::atan(x) / pi; }, nan, nan},
        {"t(4.5)", [](RngStream* s) { return rng_t(s, 4.5); },
         [](double x) { return t_cdf(x, 4.5); }, 0.0, nan},
        {"t(30)", [](RngStream* s) { return rng_t(s, 30.0); },
         [](double x) { return t_cdf(x, 30.0); }, 0.0, 30.0 / 28.0},
        beta_case(0.3, 0.6),   // both below 1
        beta_case(0.5, 0.5),   // arcsine
        beta_case(2.5, 3.5),   // both above 1
        beta_case(40.0, 3.0),  // both above 1, far apart
        beta_case(0.5, 3.0),   // one below, one above 1
        beta_case(4.0, 0.7),   // the other way round
        beta_case(1.0, 2.5),
        beta_case(2.5, 1.0),
        beta_case(1.0, 1.0),
        {"F(5,12)", [](RngStream* s) { return rng_f(s, 5.0, 12.0); },
         [](double x) { return f_cdf(x, 5.0, 12.0); }, 12.0 / 10.0,
         2.0 * 144.0 * 15.0 / (5.0 * 100.0 * 8.0)},
        {"F(1.2,0.9)", [](RngStream* s) { return rng_f(s, 1.2, 0.9); },
         [](double x) { return f_cdf(x, 1.2, 0.9); }, nan, nan},
    };
    // Seeds follow the order of the table, so inserting a case changes the samples of those after
    // it, while appending one does not.
    uint64_t seed = 1001;
    for (const Continuous& c : cases) {
        auto s = stream(seed++);
        const std::vector<double> x = sample(s.get(), c.draw, kSamples);
        // The bound is 2.2253 / sqrt(20000), about 0.0157.
        EXPECT_LT(ks_statistic(x, c.cdf), kKsCritical / std::sqrt(kSamples)) << c.name;
        expect_moments(x, c.mean, c.var, c.name);
    }
}

// Chi-square goodness of fit of an integer sample against a probability
// function on 0, 1, 2, ... (cells merged until each expects at least 5).
void expect_fit(const std::vector<double>& x, const std::function<double(int)>& pmf,
                const std::string& what) {
    std::map<long, int> counts;
    for (double v : x) ++counts[std::lround(v)];
    const double n = static_cast<double>(x.size());
    double stat = 0.0, cell_expected = 0.0, cell_observed = 0.0, cumulative = 0.0;
    int cells = 0;
    for (int k = 0; cumulative < 1.0 - 1e-12 && k < 100000; ++k) {
        const double p = pmf(k);
        cumulative += p;
        cell_expected += n * p;
        cell_observed += counts.count(k) ? counts[k] : 0;
        // A cell is closed only when it expects at least 5 and at least 5 are still to come, so
        // the final cell is never too small. For the Bernoulli case, k = 0 expects 14000 with 6000
        // to come and is closed; k = 1 expects 6000 with nothing to come, stays open and becomes
        // the last cell.
        if (cell_expected >= 5.0 && n * (1.0 - cumulative) >= 5.0) {
            stat +=
                (cell_observed - cell_expected) * (cell_observed - cell_expected) / cell_expected;
            ++cells;
            cell_expected = cell_observed = 0.0;
        }
    }
    double rest = 0.0;
    for (const auto& [k, c] : counts) rest += c;
    // The last cell takes everything not yet counted.
    double counted = 0.0;
    {
        // Repeats the first loop with the same stopping rule, to count the observations that fell
        // on the values of k it visited. The two conditions must stay alike, or values would be
        // counted twice or lost.
        double cum = 0.0, ce = 0.0;
        for (int k = 0; cum < 1.0 - 1e-12 && k < 100000; ++k) {
            cum += pmf(k);
            ce += counts.count(k) ? counts[k] : 0;
        }
        counted = ce;
    }
    // The difference is the number of observations outside the visited range, such as a negative
    // value. Adding them here makes impossible results raise the statistic instead of vanishing.
    cell_observed += rest - counted;
    // n * cumulative - cell_expected is what the closed cells expect, so the last cell gets the
    // remainder of n. In the Bernoulli case this is 20000 - (20000 - 6000) = 6000.
    cell_expected = n - (n * cumulative - cell_expected);
    if (cell_expected > 0) {
        stat += (cell_observed - cell_expected) * (cell_observed - cell_expected) / cell_expected;
        ++cells;
    }
    const double df = cells - 1;
    // Wilson-Hilferty approximation: the cube root of chi-square over df is nearly normal with
    // mean 1 - h and variance h. One degree of freedom gives a limit of about 16.2. At least two
    // cells are needed, since df = 0 would divide by zero.
    const double h = 2.0 / (9.0 * df);
    const double critical = df * std::pow(1.0 - h + kZUpper * std::sqrt(h), 3.0);
    EXPECT_LT(stat, critical) << what << " (" << cells << " cells)";
}

// Works in logarithms because factorials such as 300! overflow a double. k above n must return
// early, where lgamma(n - k + 1) would meet its poles, and p must lie strictly between 0 and 1.
double binomial_pmf(int n, double p, int k) {
    if (k > n) return 0.0;
    return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                    k * std::log(p) + (n - k) * std::log1p(-p));
}
double poisson_pmf(double mean, int k) {
    return std::exp(-mean + k * std::log(mean) - std::lgamma(k + 1.0));
}

struct Discrete {
    std::string name;
    std::function<double(RngStream*)> draw;
    std::function<double(int)> pmf;
    double mean, var;
};

TEST(Variates, IntegerValuedAgainstTheirProbabilities) {
    FakeHost host;
    // The entries add up to 0.8; the missing 0.2 is the probability of one further value, 4, which
    // enters the pmf and the moments below.
    const double table_p[3] = {0.2, 0.5, 0.1};
    const std::vector<Discrete> cases = {
        {"bernoulli", [](RngStream* s) { return rng_bernoulli(s, 0.3); },
         [](int k) { return k == 0   ? 0.7
                            : k == 1 ? 0.3
                                     : 0.0; }, 0.3, 0.21},
        {"binomial(20,0.3)", [](RngStream* s) { return rng_binomial(s, 20, 0.3); },
         [](int k) { return binomial_pmf(20, 0.3, k); }, 6.0, 4.2},
        {"binomial(20,0.8)", [](RngStream* s) { return rng_binomial(s, 20, 0.8); },
         [](int k) { return binomial_pmf(20, 0.8, k); }, 16.0, 3.2},
        {"binomial(300,0.5)", [](RngStream* s) { return rng_binomial(s, 300, 0.5); },
         [](int k) { return binomial_pmf(300, 0.5, k); }, 150.0, 75.0},
        {"geometric(0.2)", [](RngStream* s) { return rng_geometric(s, 0.2); },
         [](int k) { return k < 1 ? 0.0 : std::pow(0.8, k - 1) * 0.2; }, 5.0, 20.0},
        {"hypergeometric(50,20,10)", [](RngStream* s) { return rng_hypergeometric(s, 50, 20, 10); },
         [](int k) {
             // Ten items are drawn from 50, of which 20 are marked, so k cannot exceed 10. The
             // mean is 10 * 20 / 50 = 4, and the factor 40 / 49 in the variance accounts for
             // drawing without replacement.
             if (k > 10) return 0.0;
             auto lc = [](double n, double r) {
                 return std::lgamma(n + 1) - std::lgamma(r + 1) - std::lgamma(n - r + 1);
             };
             return std::exp(lc(20, k) + lc(30, 10 - k) - lc(50, 10));
         },
         4.0, 10 * 0.4 * 0.6 * 40.0 / 49.0},
        {"negbinomial(0.4,2.5)", [](RngStream* s) { return rng_negbinomial(s, 0.4, 2.5); },
         [](int k) {
             // Counts failures before a success number of 2.5. As that is not an integer, the
             // binomial coefficient is written with gamma functions; the mean is 2.5 * 0.6 / 0.4 =
             // 3.75.
             return std::exp(std::lgamma(2.5 + k) - std::lgamma(2.5) - std::lgamma(k + 1.0) +
                             2.5 * std::log(0.4) + k * std::log(0.6));
         },
         2.5 * 0.6 / 0.4, 2.5 * 0.6 / 0.16},
        {"poisson(5)", [](RngStream* s) { return rng_poisson(s, 5.0); },
         [](int k) { return poisson_pmf(5.0, k); }, 5.0, 5.0},
        {"poisson(5.5)", [](RngStream* s) { return rng_poisson(s, 5.5); },
         [](int k) { return poisson_pmf(5.5, k); }, 5.5, 5.5},
        {"poisson(20.25)", [](RngStream* s) { return rng_poisson(s, 20.25); },
         [](int k) { return poisson_pmf(20.25, k); }, 20.25, 20.25},
        {"poisson(60)", [](RngStream* s) { return rng_poisson(s, 60.0); },
         [](int k) { return poisson_pmf(60.0, k); }, 60.0, 60.0},
        {"table", [&table_p](RngStream* s) { return rng_table(s, 3, table_p); },
         [](int k) {
             return k == 1 ? 0.2 : k == 2 ? 0.5 : k == 3 ? 0.1 : k == 4 ? 0.2 : 0.0;
         },
         2.3, 0.2 + 2.0 + 0.9 + 3.2 - 2.3 * 2.3},
    };
    uint64_t seed = 2001;
    for (const Discrete& c : cases) {
        auto s = stream(seed++);
        const std::vector<double> x = sample(s.get(), c.draw, kSamples);
        expect_fit(x, c.pmf, c.name);
        expect_moments(x, c.mean, c.var, c.name);
    }
}

TEST(Variates, NormalApproximationsKeepTheirMoments) {
    FakeHost host;
    // One stream serves all three samples, so changing the first or its size changes the later
    // ones too.
    auto s = stream(3001);
    expect_moments(sample(
                       s.get(), [](RngStream* t) { return rng_binomial(t, 1000, 0.5); }, kSamples),
                   500.0, 250.0, "binomial(1000,0.5)");
    expect_moments(sample(
                       s.get(), [](RngStream* t) { return rng_poisson(t, 100.0); }, kSamples),
                   100.0, 100.0, "poisson(100)");
    // A small-p geometric by inversion of its distribution function.
    const auto g = sample(
        s.get(), [](RngStream* t) { return rng_geometric(t, 0.0005); }, kSamples);
    expect_moments(g, 2000.0, 0.9995 / (0.0005 * 0.0005), "geometric(0.0005)");
    // The geometric law is discrete, and the statistic is meant for continuous ones. Here a step
    // of the distribution function is at most 0.0005, small beside the bound of 0.0157, so ties
    // matter little.
    EXPECT_LT(ks_statistic(g, [](double x) { return 1 - std::pow(0.9995, std::floor(x)); }),
              kKsCritical / std::sqrt(kSamples));
}

// Every method's standard uniform, through a stream.
TEST(Variates, EveryMethodsUniformIsUniform) {
    FakeHost host;
    host.rdrand = cpu_has_rdrand();
    // The subtract-key methods count by a fixed key and are left out.
    const char* methods[] = {"XOR64",  "XOR128", "XOR1024", "XOR4096",  "XORGENS", "RANUNI",
                             "PCG32I", "PCG64I", "MH3",     "FRY2X32",  "FRY2X64", "FRY4X64",
                             "MT64",   "MT1998", "MT32",    "MTHYBRID", "RDRAND"};
    for (const char* method : methods) {
        auto s = std::make_unique<RngStream>();
        std::memset(s.get(), 0, sizeof(RngStream));
        s->requested_method = method;
        // RDRAND takes no seed, and requesting one would leave an error status on the stream.
        if (std::string(method) != "RDRAND") s->seed_request = 4242;
        rng_stream_setup(s.get());
        if (!host.rdrand && std::string(method) == "RDRAND") continue;
        const auto x = sample(s.get(), rng_uniform, kSamples);
        EXPECT_LT(ks_statistic(x, [](double v) { return v; }), kKsCritical / std::sqrt(kSamples))
            << method;
        expect_moments(x, 0.5, 1.0 / 12, method);
        // Both ends must be excluded: a uniform of exactly 0 would make the logarithm in an
        // inversion infinite.
        for (double v : x) {
            ASSERT_GT(v, 0.0) << method;
            ASSERT_LT(v, 1.0) << method;
        }
    }
}

// ---- Exact cases ------------------------------------------------------------------------
std::vector<unsigned char> state_of(const RngStream& s) {
    // Copies 2500 bytes, the state size of the default MTHYBRID method, so it is for streams made
    // without a method name. Equal copies mean that the same number of uniforms was taken from the
    // same seed.
    const auto* p = static_cast<const unsigned char*>(s.state);
    return {p, p + 2500};
}

TEST(Variates, NormalSpare) {
    FakeHost host;
    auto s = stream(7);
    const auto before = state_of(*s);
    rng_normal(s.get());
    const auto after_first = state_of(*s);
    EXPECT_NE(before, after_first);
    rng_normal(s.get());  // the spare: no uniform drawn
    EXPECT_EQ(after_first, state_of(*s));
    // t after an odd number of normals uses the held spare as z.
    auto a = stream(8), b = stream(8);
    rng_normal(a.get());
    rng_normal(b.get());
    // Only reads the held deviate, without consuming it; the stream a, in the same position, will
    // use it inside rng_t.
    const double spare = b->normal_spare.value;
    const double g_ref = [&] {
        auto c = stream(8);
        rng_normal(c.get());
        // rng_t uses up the spare before its gamma draw, so the reference stream must drop it as
        // well, or rng_gamma could pick it up. The expected value is then z / sqrt(chi-square /
        // 5), with the chi-square as twice a gamma of shape 2.5.
        c->normal_spare.held = 0;
        return rng_gamma(c.get(), 2.5);
    }();
    EXPECT_DOUBLE_EQ(rng_t(a.get(), 5.0), spare / std::sqrt(2.0 * g_ref / 5.0));
    // Seeding in between drops the spare.
    auto d = stream(9), e = stream(9);
    rng_normal(d.get());
    // The seed is applied again. If the spare survived, the next normal would be the second of the
    // old pair and not the first one that e returns.
    rng_stream_setup(d.get());
    EXPECT_EQ(rng_normal(d.get()), rng_normal(e.get()));
}

TEST(Variates, CasesWithExactAnswers) {
    FakeHost host;
    auto s = stream(11);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(rng_bernoulli(s.get(), 1.0), 1.0);
        EXPECT_EQ(rng_bernoulli(s.get(), 0.0), 0.0);
    }
    const double p6[2] = {0.2, 0.4};
    for (int i = 0; i < 200; ++i) {
        auto probe = stream(100 + i), twin = stream(100 + i);
        const double u = rng_uniform(twin.get());
        // The twin shows which uniform the table draw used. The limits are cumulative and
        // inclusive: 0.2, then 0.2 + 0.4 = 0.6, with the remainder giving 3. A uniform of 0.5
        // therefore gives 2.
        EXPECT_EQ(rng_table(probe.get(), 2, p6), u <= 0.2 ? 1.0 : u <= 0.6 ? 2.0 : 3.0);
    }
    EXPECT_EQ(rng_hypergeometric(s.get(), 7, 7, 7), 7.0);
    auto c = stream(12), u = stream(12);
    EXPECT_DOUBLE_EQ(rng_chisquare(c.get(), 2.0), -2.0 * std::log(rng_uniform(u.get())));
    auto b1 = stream(13), u1 = stream(13);
    EXPECT_EQ(rng_beta(b1.get(), 1.0, 1.0), rng_uniform(u1.get()));
    // beta(1,1) above took one uniform from each stream, so the two are still in step. For
    // beta(0.5,1) inversion gives u^(1/0.5), the square of the uniform.
    const double v = rng_uniform(u1.get());
    EXPECT_DOUBLE_EQ(rng_beta(b1.get(), 0.5, 1.0), v * v);
}

// The number of uniforms a draw takes tells which algorithm ran.
TEST(Variates, AlgorithmChoiceByUniformsTaken) {
    FakeHost host;
    const struct {
        const char* what;
        std::function<double(RngStream*)> draw;
        int uniforms;
    } cases[] = {
        {"binomial(1000,0.5): normal approximation",
         [](RngStream* s) { return rng_binomial(s, 1000, 0.5); }, 2},
        {"binomial(300,0.5): inversion", [](RngStream* s) { return rng_binomial(s, 300, 0.5); }, 1},
        {"binomial(1000,0.001): inversion from 0",
         [](RngStream* s) { return rng_binomial(s, 1000, 0.001); }, 1},
        {"poisson(5): mode search", [](RngStream* s) { return rng_poisson(s, 5.0); }, 1},
        {"poisson(5.5): sequential", [](RngStream* s) { return rng_poisson(s, 5.5); }, 1},
        {"poisson(20.25): mode search and sequential",
         [](RngStream* s) { return rng_poisson(s, 20.25); }, 2},
        {"poisson(100): normal approximation", [](RngStream* s) { return rng_poisson(s, 100.0); },
         2},
        {"triangular", [](RngStream* s) { return rng_triangular(s, 0.5); }, 1},
        {"table", [](RngStream* s) { return rng_table(s, 0, nullptr); }, 1},
    };
    for (const auto& c : cases) {
        for (uint64_t seed = 21; seed < 31; ++seed) {
            auto a = stream(seed), b = stream(seed);
            c.draw(a.get());
            // The second stream takes the stated number of uniforms, after which both generators
            // must be in the same state. A changed threshold between algorithms shows up here even
            // if the distribution stays right.
            for (int i = 0; i < c.uniforms; ++i) rng_uniform(b.get());
            EXPECT_EQ(state_of(*a), state_of(*b)) << c.what;
        }
    }
}

TEST(Variates, DrawsThatTakeNoUniform) {
    FakeHost host;
    auto s = stream(14);
    // The state is compared at the end of the test, so sure results and refused parameters alike
    // must leave the generator where it was.
    const auto before = state_of(*s);
    EXPECT_EQ(rng_geometric(s.get(), 1.0), 1.0);
    EXPECT_EQ(rng_negbinomial(s.get(), 1.0, 3.0), 0.0);
    EXPECT_TRUE(rng_is_missing(rng_f(s.get(), 0.0, 3.0)));
    EXPECT_TRUE(rng_is_missing(rng_beta(s.get(), -1.0, 0.5)));
    EXPECT_EQ(before, state_of(*s));
}

TEST(Variates, InvalidParametersGiveTheMissingValue) {
    FakeHost host;
    auto s = stream(15);
    // NaN is tried because it makes every ordered comparison false, so a check written as p < 0 ||
    // p > 1 would let it through.
    const double nan = std::nan("");
    const double results[] = {rng_bernoulli(s.get(), 1.5),
                              rng_bernoulli(s.get(), -0.1),
                              rng_bernoulli(s.get(), nan),
                              rng_triangular(s.get(), 1.2),
                              rng_weibull(s.get(), 0.0, 1.0),
                              rng_weibull(s.get(), 1.0, -1),
                              rng_chisquare(s.get(), 0.0),
                              rng_t(s.get(), 0.05),
                              rng_f(s.get(), 1.0, 0.0),
                              rng_geometric(s.get(), nan),
                              rng_geometric(s.get(), 0.0),
                              rng_geometric(s.get(), -2),
                              rng_hypergeometric(s.get(), 0, 0, 0),
                              rng_hypergeometric(s.get(), 5, 6, 1),
                              rng_hypergeometric(s.get(), 5, 1, 6),
                              rng_negbinomial(s.get(), 0.0, 1.0),
                              rng_negbinomial(s.get(), 0.5, 0.0),
                              rng_gamma(s.get(), nan),
                              rng_gamma(s.get(), -1.0),
                              rng_poisson(s.get(), -1.0),
                              rng_poisson(s.get(), nan),
                              rng_binomial(s.get(), -1, 0.5),
                              rng_binomial(s.get(), 5, 1.5),
                              rng_beta(s.get(), nan, 1.0),
                              rng_normal(nullptr)};
    for (size_t i = 0; i < std::size(results); ++i) {
        // The exact bit pattern is the contract. Comparing doubles would not do for a NaN, which
        // is unequal even to itself.
        EXPECT_EQ(std::bit_cast<uint64_t>(results[i]), kMissingBits) << "case " << i;
    }
}

TEST(Variates, ArraysMatchSingleDraws) {
    FakeHost host;
    double values[64];
    auto a = stream(17), b = stream(17);
    // The stream only points at this buffer; it belongs to the caller and must outlive the array
    // calls.
    a->values = values;
    a->count = 64;
    EXPECT_EQ(rng_gamma_array(a.get(), 2.5), 0);
    // The single draws must be repeated in the same order as the array calls, because the spare
    // normal and the generator position carry over from one distribution to the next.
    for (double v : values) EXPECT_EQ(v, rng_gamma(b.get(), 2.5));
    EXPECT_EQ(rng_normal_array(a.get()), 0);
    for (double v : values) EXPECT_EQ(v, rng_normal(b.get()));
    EXPECT_EQ(rng_poisson_array(a.get(), 20.25), 0);
    for (double v : values) EXPECT_EQ(v, rng_poisson(b.get(), 20.25));
    // An invalid parameter is no failure of the array call: it returns 0 and fills the array with
    // missing values. The 1 below is for a stream, count or buffer that cannot be used.
    EXPECT_EQ(rng_bernoulli_array(a.get(), 2.0), 0);
    for (double v : values) EXPECT_EQ(std::bit_cast<uint64_t>(v), kMissingBits);
    a->count = 0;
    EXPECT_EQ(rng_uniform_array(a.get()), 1);
    a->count = 4;
    a->values = nullptr;
    EXPECT_EQ(rng_uniform_array(a.get()), 1);
    EXPECT_EQ(rng_uniform_array(nullptr), 1);
    // Through the stream's tables.
    auto c = stream(18), d = stream(18);
    EXPECT_EQ(c->variates.one.weibull(c.get(), 2.0, 3.0), rng_weibull(d.get(), 2.0, 3.0));
}

TEST(Variates, DegenerateGeneratorDoesNotHang) {
    FakeHost host;
    // SUBKEY32 without a stream number repeats its seed for ever; rejection
    // draws must still come back, and an array of them says it failed.
    auto s = stream(10, "SUBKEY32");  // u = 10 / 2^32: the polar pair never falls inside
    // With u near 0 both coordinates 2u - 1 are close to -1 and their squares add up to nearly 2,
    // outside the unit circle each time. The rejection loop therefore needs a limit on its
    // attempts, and the missing value reports that it was reached.
    EXPECT_TRUE(rng_is_missing(rng_normal(s.get())));
    std::vector<double> values(4, 0.0);
    s->values = values.data();
    s->count = 4;
    EXPECT_EQ(rng_normal_array(s.get()), 2);
    // u = 0.75 for ever: the pair (0.5, 0.5) lies inside the circle, but one
    // deviate repeated is no sample of the normal law.
    auto inside = stream(3221225472u, "SUBKEY32");
    EXPECT_TRUE(rng_is_missing(rng_normal(inside.get())));
    // The seed divided by 2^32 is the constant uniform. The draw waits for a value of at most 0.5,
    // which this one never is.
    auto t = stream(3000000000u, "SUBKEY32");  // u = 0.698...: never at most 0.5
    EXPECT_TRUE(rng_is_missing(rng_geometric(t.get(), 0.5)));
    // With a key the values move and the deviates come.
    auto k = stream(10, "SUBKEY32");
    // stream() has already set this one up without a key, so the number takes effect only through
    // the second set-up.
    k->stream = 5;
    ASSERT_EQ(rng_stream_setup(k.get()), 0);
    k->values = values.data();
    k->count = 4;
    EXPECT_EQ(rng_normal_array(k.get()), 0);
    for (double v : values) EXPECT_FALSE(rng_is_missing(v));
}

// ---- The distribution functions used above, against reference values ----------------
std::vector<std::vector<double>> read_oracle(const std::string& name) {
    // The shared folder lies beside the checkout (tests run in this folder).
    for (const char* dir : {"../../../../shared/oracles/"}) {
        // The path is relative to the working directory, not to this source file, so a run from
        // elsewhere finds nothing and gets an empty result.
        std::ifstream in(std::string(dir) + name);
        if (!in) continue;
        std::vector<std::vector<double>> rows;
        std::string line;
        // Discards the header line, whose text std::stod could not convert in the loop below.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::vector<double> row;
            std::stringstream ss(line);
            std::string cell;
            while (std::getline(ss, cell, ',')) row.push_back(std::stod(cell));
            rows.push_back(row);
        }
        return rows;
    }
    return {};
}

TEST(Variates, ReferenceDistributionFunctionsAgreeWithOracleValues) {
    const auto gamma_rows = read_oracle("gamma_incomplete.csv");
    const auto beta_rows = read_oracle("beta.csv");
    if (gamma_rows.empty() || beta_rows.empty())
        GTEST_SKIP() << "the shared oracle tables are not beside this checkout";
    for (const auto& r : gamma_rows) {
        if (r[1] > 1e4) continue;  // the series is slow there and unused here
        // The columns hold x, then the shape, then the expected value, so the first two are
        // swapped for the call. The tolerance is mostly relative: for 0.5 it is 1e-9 + 5e-8, and
        // the absolute part keeps tiny values comparable.
        EXPECT_NEAR(gamma_p(r[1], r[0]), r[2], 1e-9 + 1e-7 * r[2]) << r[0] << " " << r[1];
    }
    for (const auto& r : beta_rows)
        EXPECT_NEAR(beta_i(r[1], r[2], r[0]), r[3], 1e-9 + 1e-7 * r[3]) << r[0] << " " << r[1];
}

}  // namespace
}  // namespace ovr::rng
