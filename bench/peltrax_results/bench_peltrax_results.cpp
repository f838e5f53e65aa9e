// Cost of the matrix tables of a fit: CovB and CorrB with 1,000 design
// columns (an intercept and a CLASS variable of 999 levels), each written
// through the host's output service to the listing. The step around them is
// not timed: a fake fit leaves a covariance and times the tables alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_temp_dir.h"
#include "common/effects/model_desc.h"
#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"
#include "peltrax/results/results.h"

namespace {

namespace pt = ovr::peltrax;
using Clock = std::chrono::steady_clock;

std::filesystem::path dir() {
    static const auto p = [] {
        const auto d = bench_temp_dir("ovr-bench-peltrax-results");
        std::ofstream f(d / "wide.csv");
        f << "c,y\n";
        for (int i = 0; i < 3000; ++i) f << "l" << (i % 999) << ',' << (i % 5) << '\n';
        return d;
    }();
    return p;
}

int32_t g_code = 6;
double g_seconds = 0;

int32_t fake_fit(pt::PelFitContext* ctx) {
    const int32_t p = ctx->model->column_count;
    auto* s = pt::proc_new<pt::PelFitSummary>(ctx);
    auto* covb = pt::proc_new<double>(ctx, int64_t(p) * (p + 1) / 2);
    // A covariance with a strong diagonal and small off-diagonal terms.
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j <= i; ++j) covb[int64_t(i) * (i + 1) / 2 + j] = i == j ? 2.0 + i % 3 : 0.001 * ((i + j) % 7);
    s->covb = covb;
    s->singular_tolerance = 1e-12;
    ctx->fit_summary = s;
    const auto t0 = Clock::now();
    pt::print_result_tables(ctx, g_code);
    g_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return 0;
}

void BM_MatrixTable(benchmark::State& state) {
    g_code = int32_t(state.range(0));
    host::testkit::TestHost host;
    host::runConfig().dataDir = dir().string();
    bind_host(host.object(), nullptr);
    pt::peltrax_stages() = pt::default_stages();
    pt::peltrax_stages().estimate_model = &fake_fit;
    for (auto _ : state) {
        host.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); }, "peltrax data=wide; class c; model y = c;");
        state.SetIterationTime(g_seconds);
    }
    pt::peltrax_stages() = pt::default_stages();
    state.SetLabel(g_code == 6 ? "CovB p=1000" : "CorrB p=1000");
}
BENCHMARK(BM_MatrixTable)->Arg(6)->Arg(7)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
