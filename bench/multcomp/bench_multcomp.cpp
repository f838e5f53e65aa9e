// Costs of the studentized range, the multivariate t of a Dunnett family and the
// simulated adjustment of all pairs of 20 means (compare with R's stats::ptukey
// and mvtnorm::pmvt measured side by side on the same machine).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/abi/lsmeans_sim_extension.h"
#include "host/ext/lsmeans_sim_object.h"
#include "host/ext/multcomp_dist.h"

namespace mc = host::ext::multcomp;

static void BM_ptukey(benchmark::State& state) {
    double q = 3.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mc::ptukey(q, 10, 20));
        q = q == 3.0 ? 3.0001 : 3.0;
    }
}
BENCHMARK(BM_ptukey);

// Dunnett: nine comparisons with one control, equal variances (correlation 1/2).
static void BM_pmvt_dunnett9(benchmark::State& state) {
    const int n = 9;
    std::vector<double> c(n * n), lo(n, -2.6), hi(n, 2.6);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) c[i * n + j] = i == j ? 1 : 0.5;
    for (auto _ : state)
        benchmark::DoNotOptimize(mc::pmvt(n, c.data(), lo.data(), hi.data(), 20, 1e-5, 0).value);
}
BENCHMARK(BM_pmvt_dunnett9)->Unit(benchmark::kMillisecond);

// All 190 pairs of 20 means, ACC 0.002: about 79 000 samples.
static void BM_simulate_pairs20(benchmark::State& state) {
    host::ext::registerLsmeansSimExtension();
    void* ext = host::ext::createLsmeansSimExtension();
    const int n = 20;
    std::vector<double> est(n), cov(n * (n + 1) / 2, 0.0);
    for (int i = 0; i < n; ++i) {
        est[i] = 0.1 * i;
        cov[i * (i + 1) / 2 + i] = 1.0 + 0.05 * i;
    }
    SimOptions o{};
    o.one = 1;
    o.nestimates = n;
    o.kind = kCompareAllPairs;
    o.adjust = kAdjustSimulate;
    o.df = 60;
    o.covariance = cov.data();
    o.estimates = est.data();
    o.alpha = 0.05;
    o.acc = 0.002;
    o.eps = 0.01;
    o.seed = 17;
    o.threaded = state.range(0) > 1;
    o.workers = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        SimHandle* h = slot_entry<LsmSimCreateFn>(ext, kLsmSimInterfaceCreate)(ext, &o, 0, nullptr);
        reinterpret_cast<SimComputeFn>(h->ops[kSimOpSimulate])(h);
        reinterpret_cast<SimCloseFn>(h->ops[kSimOpClose])(&h);
    }
    slot_entry<LsmSimReleaseFn>(ext, kLsmSimInterfaceRelease)(ext);
}
BENCHMARK(BM_simulate_pairs20)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
