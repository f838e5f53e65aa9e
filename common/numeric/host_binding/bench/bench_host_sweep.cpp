// Full sweeps of a packed matrix through the host: serially through the packed
// sweep service, on a host thread pool held for all pivots, and through the
// sweep extension qxswp.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/host/abi/host_abi.h"
#include "common/host/host_context.h"
#include "common/numeric/host_binding/numeric_host_binding.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_service.h"
#include "host/core/name_value_store.h"
#include "host/testkit/test_host.h"

namespace {

using namespace ovr::numeric;

constexpr int kThreads = 4;

// Forms X'X from n + 10 rows of normal draws; having more rows than columns makes it positive
// definite in practice, so pivots should not vanish. The fixed seed gives every benchmark the same
// matrix for a given n.
std::vector<double> spd_packed(int n) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> z;
    const int rows = n + 10;
    std::vector<double> x(static_cast<std::size_t>(rows) * n),
        a(static_cast<std::size_t>(n) * (n + 1) / 2);
    for (double& v : x) v = z(rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = 0;
            for (int r = 0; r < rows; ++r) s += x[r * n + i] * x[r * n + j];
            a[packed_index(i, j)] = s;
        }
    return a;
}

// Function-local statics create the host and its bindings once, on the first call, and the
// benchmarks share them.
host::testkit::TestHost& test_host() {
    static host::testkit::TestHost h;
    static const bool bound = [] {
        // The host is bound first because bind_numeric_to_host reads g_host.cpu_flags as it runs.
        bind_host(h.object(), nullptr);
        bind_numeric_to_host();
        const int64_t cores = kThreads;
        host::nameValueStore().set(u"host.cpucorecount", kNameValueInt64, &cores, sizeof cores);
        return true;
    }();
    (void)bound;
    return h;
}

void BM_SweepThroughService(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a0 = spd_packed(n);
    test_host().runStep([&] {
        std::vector<double> work(n);
        for (auto _ : state) {
            // Sweeping overwrites the matrix, so each iteration starts from a fresh copy; the copy
            // and the new mask are part of the measured time.
            auto a = a0;
            std::string mask(n, '0');
            for (int k = 0; k < n; ++k)
                packed_sweep_service()(a.data(), k, n, mask.data(), work.data(), 1e-12);
            benchmark::DoNotOptimize(a.data());
        }
    });
}

void BM_SweepOnHostPool(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a0 = spd_packed(n);
    test_host().runStep([&] {
        // The runner given to w has this pool as its context, so the pool must outlive w's use.
        // The host pool itself is created by the first run and reused by later pivots.
        HostPoolRunner pool(kThreads);
        SweepWork w;
        sweep_setup(kThreads, n, 0, true, &w, pool.runner());
        for (auto _ : state) {
            auto a = a0;
            std::string mask(n, '0');
            // host_sweep also sends the host a notice after each completed pivot, so that cost is
            // included.
            for (int k = 0; k < n; ++k) host_sweep(a.data(), k, mask.data(), 1e-12, &w);
            benchmark::DoNotOptimize(a.data());
        }
        sweep_release(&w);
    });
}

void BM_SweepThroughQxswp(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a0 = spd_packed(n);
    test_host().runStep([&] {
        HostKernel* k = g_host.kernel;
        void* ext = reinterpret_cast<KernelExtensionLoadFn>(k->slot[kKernelExtensionLoad])(
            k, kSweepExtensionName, kSweepExtensionNameLength, 0);
        if (ext == nullptr) {
            state.SkipWithError("qxswp not loaded");
            return;
        }
        const SweepJobBlock block{1e-12, nullptr, nullptr, nullptr};
        for (auto _ : state) {
            auto a = a0;
            std::string mask(n, '0');
            // One job per iteration takes all pivots, 0 to n - 1, in a single range call instead
            // of one call per pivot.
            void* job = slot_entry<SweepJobCreateFn>(ext, kSweepExtensionCreateJob)(ext, 0, &block);
            // The block holds raw pointers into this iteration's a and mask, so the job is
            // released before they go out of scope.
            const SweepMatrixBlock d{n, 0, a.data(), nullptr, mask.data()};
            slot_entry<SweepJobSetMatrixFn>(job, kSweepJobSetMatrix)(job, 0, 1, &d, 0, 0);
            slot_entry<SweepJobSweepRangeFn>(job, kSweepJobSweepRange)(job, 0, 0, n - 1);
            slot_entry<SweepJobReleaseFn>(job, kSweepJobRelease)(job);
            benchmark::DoNotOptimize(a.data());
        }
        slot_entry<SweepExtensionReleaseFn>(ext, kSweepExtensionRelease)(ext);
    });
}

// For n = 1000 the packed triangle holds 1000 * 1001 / 2 = 500500 doubles, against 45150 for n =
// 300.
BENCHMARK(BM_SweepThroughService)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepOnHostPool)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepThroughQxswp)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
