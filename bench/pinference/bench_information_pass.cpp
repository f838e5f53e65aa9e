// The information pass without random effects: 10^6 observations of 40
// columns, read through the observation loader (rows made on the fly, so the
// reading costs little), accumulated serially or in chunks on host threads,
// against dsyrk of the same rows in blocks of 10^4 on one BLAS thread.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/host/host_context.h"
#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/tests/est_fixture.h"
#include "peltrax/inference/empirical.h"
#include "peltrax/inference/info_pass.h"

extern "C" void openblas_set_num_threads(int);

namespace {

using namespace ovr::peltrax;

constexpr int64_t kRows = 1000000;
constexpr int32_t kColumns = 40;
double g_row[kColumns];

double value(int64_t k, int32_t j) { return j == 0 ? 1.0 : double((k * (j + 7)) % 97) / 97.0; }

int32_t load_row(PelFitContext* ctx, int64_t k) {
    EngineObservation* o = ctx->engine_obs;
    for (int32_t j = 0; j < kColumns; ++j) g_row[j] = value(k, j);
    o->x = g_row;
    o->f = 1.0;
    return 0;
}

void run_pass(benchmark::State& state, int32_t chunks) {
    live::run_step([&] {
        PelFitContext* ctx = esttest::make_context(-1, kColumns, 0);
        ctx->procedure_pool = procedure_pool();
        ctx->engine_obs = proc_new<EngineObservation>(ctx);
        ctx->obs_count = kRows;
        EngineCallees calls = *estimation_engine_callees();
        calls.load_observation = &load_row;
        ctx->engine_callees = &calls;
        std::vector<double> info(kColumns * (kColumns + 1) / 2);
        double n = 0;
        for (auto _ : state) {
            information_pass(ctx, info.data(), &n, chunks);
            benchmark::DoNotOptimize(info.data());
        }
    });
}

void BM_InformationSerial(benchmark::State& state) { run_pass(state, 0); }
void BM_InformationThreaded(benchmark::State& state) { run_pass(state, int32_t(state.range(0))); }

// dsyrk of the same rows, materialised block by block (the making is timed
// apart and left out).
void BM_Dsyrk(benchmark::State& state) {
    openblas_set_num_threads(1);
    constexpr int64_t kBlock = 10000;
    std::vector<double> x(size_t(kBlock * kColumns)), c(size_t(kColumns * kColumns));
    for (auto _ : state) {
        std::fill(c.begin(), c.end(), 0.0);
        for (int64_t b = 0; b < kRows; b += kBlock) {
            state.PauseTiming();
            for (int64_t i = 0; i < kBlock; ++i)
                for (int32_t j = 0; j < kColumns; ++j) x[size_t(i * kColumns + j)] = value(b + i, j);
            state.ResumeTiming();
            cblas_dsyrk(CblasRowMajor, CblasLower, CblasTrans, kColumns, kBlock, 1.0, x.data(), kColumns, 1.0,
                        c.data(), kColumns);
        }
        benchmark::DoNotOptimize(c.data());
    }
}

// Reading alone: the loader over every row, nothing accumulated.
void BM_ReadOnly(benchmark::State& state) {
    double s = 0;
    for (auto _ : state) {
        for (int64_t k = 0; k < kRows; ++k)
            for (int32_t j = 0; j < kColumns; ++j) s += value(k, j);
        benchmark::DoNotOptimize(s);
    }
}

// The HC3 sandwich by observations over the same rows: leverage, scaled
// score and the meat, then Sigma M Sigma (Sigma a fixed well-conditioned
// matrix; the residuals and weights made on the fly).
void BM_Hc3(benchmark::State& state) {
    std::vector<double> sigma(kColumns * (kColumns + 1) / 2, 0.0), x(kColumns), result(sigma.size());
    for (int32_t i = 0; i < kColumns; ++i) sigma[size_t(i) * (i + 1) / 2 + i] = 1e-6;
    for (auto _ : state) {
        ovr::peltrax::EmpiricalMeat e;
        ovr::peltrax::empirical_begin(&e, 3, kColumns, sigma.data(), 1e-12, 0);
        for (int64_t k = 0; k < kRows; ++k) {
            for (int32_t j = 0; j < kColumns; ++j) x[size_t(j)] = value(k, j);
            ovr::peltrax::empirical_add_observation(&e, x.data(), 1.0, 1.0, double(k % 13) - 6.0, 1.0);
        }
        ovr::peltrax::empirical_finish(&e, double(kRows), kColumns, result.data());
        benchmark::DoNotOptimize(result.data());
    }
}

}  // namespace

BENCHMARK(BM_Hc3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InformationSerial)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_InformationThreaded)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Dsyrk)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
