// Matern correlation with first and second derivatives: ns per call.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/numeric/matern.h"

namespace {

using namespace ovr::numeric;

// Times the same Matern routine twice: with order 2, reading back a derivative field, and with the
// order left at zero, reading back the value. The argument is ten times nu, so 5, 15 and 27 mean
// 0.5, 1.5 and 2.7; the first two have closed forms and the last does not.
void BM_MaternWithDerivatives(benchmark::State& state) {
    const double nu = static_cast<double>(state.range(0)) / 10.0;
    std::vector<double> ds;
    // Distances run from 0.02 to 6.32, so zero is never used, and the 64 entries match the mask
    // 63.
    for (int i = 0; i < 64; ++i) ds.push_back(0.02 + 0.1 * i);
    std::size_t i = 0;
    for (auto _ : state) {
        MaternEval e{};
        e.order = 2;
        e.nu = nu;
        e.distance = ds[i++ & 63];
        e.requested_only = 1;
        benchmark::DoNotOptimize(matern_correlation(&e));
        benchmark::DoNotOptimize(e.d_d_d);
    }
}
BENCHMARK(BM_MaternWithDerivatives)->Arg(5)->Arg(15)->Arg(27);

void BM_MaternValue(benchmark::State& state) {
    const double nu = static_cast<double>(state.range(0)) / 10.0;
    std::size_t i = 0;
    for (auto _ : state) {
        MaternEval e{};
        e.nu = nu;
        // Gives the same 64 distances as the table above, worked out in the loop.
        e.distance = 0.02 + 0.1 * (i++ & 63);
        e.requested_only = 1;
        benchmark::DoNotOptimize(matern_correlation(&e));
        benchmark::DoNotOptimize(e.value);
    }
}
BENCHMARK(BM_MaternValue)->Arg(5)->Arg(15)->Arg(27);

}  // namespace
