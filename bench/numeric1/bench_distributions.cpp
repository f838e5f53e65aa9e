// Distribution routines: ns per call over a spread of arguments.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "common/numeric/distributions.h"
#include "common/numeric/normal.h"

namespace {

using namespace ovr::numeric;

// Times the normal, t, F and chi-square routines on arguments prepared before each timed loop.
// spread returns the midpoints of n equal cells, so the limits themselves are not hit: for -8 to 8
// the first of 1024 points is -7.9921875. The loops step through these points with i++ & 1023,
// which works because the default length is a power of two; a changed length needs a changed mask.
std::vector<double> spread(double lo, double hi, int n = 1024) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = lo + (hi - lo) * (i + 0.5) / n;
    return v;
}

void BM_NormalCdf(benchmark::State& state) {
    const auto xs = spread(-8.0, 8.0);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(normal_cdf(xs[i++ & 1023]));
    }
}
BENCHMARK(BM_NormalCdf);

// The platform's erfc at the same arguments (scaled by 1/√2), for comparison.
void BM_PlatformErfc(benchmark::State& state) {
    const auto xs = spread(-8.0, 8.0);
    std::size_t i = 0;
    for (auto _ : state) {
        // Uses the identity that the normal CDF at x is erfc(-x/√2)/2, so both benchmarks compute
        // the same quantity.
        benchmark::DoNotOptimize(0.5 * std::erfc(-0.7071067811865476 * xs[i++ & 1023]));
    }
}
BENCHMARK(BM_PlatformErfc);

void BM_NormalQuantile(benchmark::State& state) {
    // The quantile is infinite at 0 and 1, so the range stops 1e-6 short of each.
    const auto ps = spread(1e-6, 1.0 - 1e-6);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(normal_quantile(ps[i++ & 1023]));
    }
}
BENCHMARK(BM_NormalQuantile);

// Two-sided t tail through F(1, df) = t².
void BM_TTail(benchmark::State& state) {
    const auto ts = spread(0.1, 6.0);
    // The offset keeps the degrees of freedom fractional: 3.37, 25.37 and 300.37 for the
    // registered arguments.
    const double df = static_cast<double>(state.range(0)) + 0.37;
    std::size_t i = 0;
    for (auto _ : state) {
        const double t = ts[i++ & 1023];
        benchmark::DoNotOptimize(f_upper_prob(t * t, 1.0, df));
    }
}
BENCHMARK(BM_TTail)->Arg(3)->Arg(25)->Arg(300);

void BM_ChisqTail(benchmark::State& state) {
    const double df = static_cast<double>(state.range(0)) + 0.37;
    // The range grows with df, whose value is the distribution's mean, so each case covers both
    // tails: for df = 10.37 it ends at 41.48.
    const auto xs = spread(0.05, 4.0 * df);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chisq_upper_prob(xs[i++ & 1023], df));
    }
}
BENCHMARK(BM_ChisqTail)->Arg(1)->Arg(10)->Arg(100);

void BM_TQuantile(benchmark::State& state) {
    // Probabilities above one half only, so the quantiles are positive.
    const auto ps = spread(0.51, 0.9995);
    const double df = static_cast<double>(state.range(0)) + 0.37;
    std::size_t i = 0;
    double out = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t_quantile(ps[i++ & 1023], df, &out));
    }
}
BENCHMARK(BM_TQuantile)->Arg(3)->Arg(25);

void BM_ChisqQuantile(benchmark::State& state) {
    const auto ps = spread(0.01, 0.99);
    const double df = static_cast<double>(state.range(0)) + 0.37;
    std::size_t i = 0;
    double out = 0;
    for (auto _ : state) {
        // The quantile goes to out, while the call's return value is what the benchmark consumes.
        benchmark::DoNotOptimize(chisq_quantile(ps[i++ & 1023], df, &out));
    }
}
BENCHMARK(BM_ChisqQuantile)->Arg(1)->Arg(10);

}  // namespace
