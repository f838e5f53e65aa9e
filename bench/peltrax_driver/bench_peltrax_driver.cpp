// Costs of the PELTRAX driver: statement processing of a large step, the
// BY-group loop over many small groups to the estimation stand-in (with the
// peak memory after 1,000 and after 10,000 groups), and the levelization of
// 10^6 observations through the procedure's callbacks beside the default ones.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_temp_dir.h"
#include "common/effects/model_desc.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/step_startup.h"
#include "common/levelize/host_reading.h"
#include "common/levelize/level_context.h"
#include "common/levelize/levelize.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"

namespace {

namespace pt = ovr::peltrax;
using Clock = std::chrono::steady_clock;

// The static is set on the first call, so every benchmark in the process shares one folder and the
// files in it.
std::filesystem::path dir() {
    static const auto p = bench_temp_dir("ovr-bench-peltrax-driver");
    return p;
}

// Writes the CSV unless a file of that name is already there. The name alone decides, so each
// shape needs its own name: a call with other rows, groups or classes under a used name gets the
// old data. When groups is above 0, rows must be at least groups, or the group size below becomes
// 0 and divides by zero.
void write_once(const std::string& name, int rows, int groups, int classes) {
    const auto path = dir() / (name + ".csv");
    if (std::filesystem::exists(path)) return;
    std::ofstream f(path);
    f << "g,y,x";
    for (int c = 1; c <= classes; ++c) f << ",c" << c;
    f << '\n';
    for (int i = 0; i < rows; ++i) {
        // Groups are numbered from 0 in file order, so the rows arrive sorted for the BY
        // statement: with 20000 rows and 1000 groups, row 39 gets 39 / 20 = 1. With groups 0 the
        // column is constant.
        f << (groups > 0 ? i / (rows / groups) : 0) << ',' << (i % 7) << ',' << 0.001 * i;
        // Column c cycles through c + 2 levels: c1 has l0 to l2, and c30 has 32 levels, which 50
        // rows still cover. Row 0 has l1 in c1.
        for (int c = 1; c <= classes; ++c) f << ',' << "l" << (i + c) % (c + 2);
        f << '\n';
    }
}

// Resident memory now, in kilobytes.
double rss_kb() {
    // The first two fields of statm are total and resident size in pages; 2560 resident pages of
    // 4096 bytes give 10240 KB. If the read fails, the result is 0.
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The stage lambda of BM_ByGroups captures nothing, so its readings and the group to watch for
// pass through these globals.
double g_rss_at_1000 = 0, g_rss_at_last = 0;
int g_last_group = 0;

// (1) 300 programming statements, 30 CLASS variables, 20 RANDOM and 20 LSMEANS statements.
void BM_StatementProcessing(benchmark::State& state) {
    write_once("wide", 50, 0, 30);
    std::string text = "peltrax data=wide; class";
    for (int c = 1; c <= 30; ++c) text += " c" + std::to_string(c);
    text += "; model y = x";
    for (int c = 1; c <= 30; ++c) text += " c" + std::to_string(c);
    text += " z1 / dist=poisson;\n";
    // Statement 7, for example, reads "z7 = x * 7 + 2;". The model uses z1, so one regressor comes
    // from the program and not from the data set.
    for (int i = 1; i <= 300; ++i)
        text += "z" + std::to_string(i) + " = x * " + std::to_string(i) + " + " + std::to_string(i % 5) + ";\n";
    for (int r = 1; r <= 20; ++r) text += "random c" + std::to_string(r) + ";\n";
    for (int l = 1; l <= 20; ++l) text += "lsmeans c" + std::to_string(l) + ";\n";
    for (auto _ : state) {
        host::testkit::TestHost h;
        host::runConfig().dataDir = dir().string();
        bind_host(h.object(), nullptr);
        double seconds = 0;
        h.runStep(
            [&] {
                begin_procedure_step();
                pt::PelFitContext* ctx = pt::new_fit_context();
                // Only the statement processing is on the clock; creating the context before it
                // and cleaning up after it are not.
                const auto t0 = Clock::now();
                pt::process_statements(ctx);
                seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                pt::cleanup_context(ctx);
            },
            text);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_StatementProcessing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// (2) BY groups of 20 observations to the estimation stand-in.
void BM_ByGroups(benchmark::State& state) {
    const int groups = int(state.range(0));
    const std::string name = "groups" + std::to_string(groups);
    write_once(name, groups * 20, groups, 1);
    pt::peltrax_stages() = pt::default_stages();
    g_last_group = groups;
    // The data pass stand-in, with the resident memory taken after 1,000
    // groups and after the last: the group pools must not pile up.
    pt::peltrax_stages().read_group_data = [](pt::PelFitContext* ctx) {
        // Goes to a fresh default table, because peltrax_stages() now holds this lambda and
        // calling through it would recurse without end.
        const int32_t r = pt::default_stages().read_group_data(ctx);
        // In the run with 1,000 groups both conditions hold in the same call, so growth comes out
        // near 1 there; the run with 10,000 groups is the telling one.
        if (ctx->group_index == 1000) g_rss_at_1000 = rss_kb();
        if (ctx->group_index == g_last_group) g_rss_at_last = rss_kb();
        return r;
    };
    for (auto _ : state) {
        host::testkit::TestHost h;
        host::runConfig().dataDir = dir().string();
        bind_host(h.object(), nullptr);
        // Here the clock covers the whole step, statement processing included, not just the group
        // loop.
        const auto t0 = Clock::now();
        h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); },
                  "peltrax data=" + name + "; by g; class c1; model y = c1 x;");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // The stage table outlives this benchmark, so the replaced stage must be taken out before
    // another one runs.
    pt::peltrax_stages() = pt::default_stages();
    state.counters["rss_kb_at_1000"] = g_rss_at_1000;
    state.counters["rss_kb_at_last"] = g_rss_at_last;
    // Leaves the ratio out when the reading at group 1000 is missing or failed, which would divide
    // by zero.
    if (g_rss_at_1000 > 0) state.counters["growth"] = g_rss_at_last / g_rss_at_1000;
}
BENCHMARK(BM_ByGroups)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// (3) Levelization of 10^6 observations: the procedure's callbacks (an empty
// program) against the default callbacks, on the same model and data.
void BM_Levelize(benchmark::State& state) {
    const bool procedure = state.range(0) != 0;
    write_once("million", 1000000, 0, 2);
    for (auto _ : state) {
        host::testkit::TestHost h;
        host::runConfig().dataDir = dir().string();
        bind_host(h.object(), nullptr);
        double seconds = 0;
        h.runStep(
            [&] {
                begin_procedure_step();
                pt::PelFitContext* ctx = pt::new_fit_context();
                pt::process_statements(ctx);
                // Both variants move to the group before their clock starts, so this cost is in
                // neither time.
                hostNextByGroup(ctx->input);
                if (procedure) {
                    const auto t0 = Clock::now();
                    pt::begin_by_group(ctx);
                    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                } else {
                    // The level context only points to this local reader and to the model in ctx,
                    // so it is released before either goes away.
                    ovr::levelize::LevelReader reader;
                    reader.dataSet = ctx->input;
                    ovr::levelize::LevelContext lc;
                    lc.reader = &reader;
                    lc.model = ctx->model;
                    const auto t0 = Clock::now();
                    ovr::levelize::levelize(&lc);
                    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
                    // -1 has every bit set, so all the release flags are on.
                    ovr::levelize::release_level_context(&lc, -1);
                }
                pt::cleanup_context(ctx);
            },
            "peltrax data=million; class c1 c2; model y = c1 c2 x;");
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_Levelize)->Arg(0)->Arg(1)->ArgNames({"procedure"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
