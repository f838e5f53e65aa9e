// Levelizing observations with three CLASS variables of 10, 1,000 and 100,000
// levels and their crossings, serially and in threads. Counters report
// observations per second and per second per core. The level-table pass alone
// runs serially and on all cores; the whole levelization without effects
// ("LevelTables") and with the crossings ("Levelize") serially and threaded;
// the levelization with the crossings up to the column layout ("LevelizeLayout":
// the level tables and the combination pass, without the column tables and
// the column names of the ~1e7 combinations).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdarg>
#include <random>
#include <thread>

#include "common/host/tests/fake_host.h"
#include "common/levelize/level_tables.h"
#include "common/levelize/level_threads.h"
#include "common/levelize/levelize.h"
#include "common/levelize/tests/memory_source.h"
#include "host/core/host_runtime.h"
#include "host/core/kernel.h"

namespace lv = ovr::levelize;
using lv::testing::MemorySource;

namespace {

void no_message(int32_t, int32_t, va_list) {}
int32_t name_limit() { return 32; }
// These two stand in for the thread switch and give the same answer whatever they are asked, so
// the run's flag alone decides.
int32_t on(const char*, int32_t) { return 1; }
int32_t off(const char*, int32_t) { return 0; }

// Keeps one data set and rebuilds it only when the row count changes, so benchmarks of equal size
// share it. The reference is valid until a call with another n, which deletes the source.
MemorySource& data(int64_t n) {
    static MemorySource* source = nullptr;
    static int64_t rows = 0;
    if (!source || rows != n) {
        delete source;
        source = new MemorySource();
        // The fixed seed gives the same observations in each process, so runs can be compared.
        std::mt19937_64 rng(1);
        std::vector<double> a(static_cast<size_t>(n)), b(a), c(a);
        for (int64_t i = 0; i < n; ++i) {
            a[size_t(i)] = double(rng() % 10);
            b[size_t(i)] = double(rng() % 1000);
            c[size_t(i)] = double(rng() % 100000);
        }
        source->addNumeric("A", std::move(a));
        source->addNumeric("B", std::move(b));
        source->addNumeric("C", std::move(c));
        rows = n;
    }
    return *source;
}

int32_t no_names(lv::ModelDesc*, int32_t, int32_t) { return 0; }
// Names are not part of the measure.
const lv::ModelServices kNoNames = {nullptr, &no_names, nullptr};


// hardware_concurrency may return 0 when the count is unknown; the floor of 2 keeps the threaded
// case at one thread or more after the halving in run.
int32_t all_cores() { return int32_t(std::max(2u, std::thread::hardware_concurrency())); }

// range(0) is the number of observations and, for threaded runs only, range(1) the cores. passOnly
// stops after the level tables and bypasses levelize, so toLayout and the effects matter only
// without it.
void run(benchmark::State& state, bool threads, bool crossings, bool passOnly = false,
         bool toLayout = false) {
    FakeHost host;
    host.install_recorders();
    // The recorders go in first, then single entries are replaced by the stubs above.
    FAKE_SET(host, hostIssueMessage, &no_message);
    FAKE_SET(host, hostMaxNameLength, &name_limit);
    // The threaded passes start their workers through the real host's kernel.
    static host::TaskObject mainTask;
    // The main task has to be initialized and registered before workers start. It is static
    // because the host keeps its address beyond this call.
    host::initTaskObject(mainTask, 1);
    host::setMainTaskObject(&mainTask);
    host.kernel = *host::kernelObject();
    int64_t n = state.range(0);
    MemorySource& src = data(n);
    int32_t cores = threads ? int32_t(state.range(1)) : 1;
    for (auto _ : state) {
        // Model, reader and context are made afresh for each pass, as levelizing fills them in.
        // Their setup is inside the timing but does not grow with the number of observations.
        lv::ModelDesc model;
        model.names_wanted = 1;
        model.keep_names = 1;
        if (toLayout) model.model_flags |= lv::kModelStopAfterLayout;
        for (int32_t c = 0; c < 3; ++c) {
            lv::ModelVarEntry e;
            e.var = src.var(c);
            e.order = lv::kOrderInternal;
            model.class_vars.push_back(e);
        }
        if (crossings) {
            // Three single variables, then the three pairs. The pairs allow 10,000, 1,000,000 and
            // 100,000,000 combinations, but no more can occur than there are observations, so
            // 10,000,000 rows bound the last one.
            for (std::vector<int32_t> cr :
                 std::vector<std::vector<int32_t>>{{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}}) {
                lv::EffectEntry e;
                e.cross_vars = cr;
                model.effects.push_back(e);
            }
        }
        lv::LevelReader reader;
        lv::LevelContext ctx;
        ctx.reader = &reader;
        ctx.model = &model;
        ctx.services = &kNoNames;
        // Half the cores are passed as the thread count: 8 gives 4 and 2 gives 1, while a serial
        // run passes 0. The counter per core below still divides by the full number.
        ctx.threadCount = threads ? cores / 2 : 0;
        ctx.threadSwitch = threads ? &on : &off;
        src.attach(&ctx);
        if (!passOnly) {
            benchmark::DoNotOptimize(lv::levelize(&ctx));
            continue;
        }
        // The level-table pass alone, as the driver runs it.
        lv::LevelTableBuilder builder;
        // The builder must exist before the table threads start, because they are handed its
        // address, and the threads start before the build that uses them.
        lv::new_level_table_builder(&builder, &model, &ctx);
        ctx.useThreads = threads ? 1 : 0;
        if (threads) lv::start_table_threads(&ctx, &builder);
        lv::build_level_tables(&builder, &model);
        benchmark::DoNotOptimize(builder.levelCounts.data());
        // levelTrees is tested again after the release, since it is deleted here only if still
        // set; clearing the pointer keeps the context from referring to freed memory.
        if (ctx.levelTrees) {
            lv::release_level_threads(&ctx);
            if (ctx.levelTrees) {
                delete ctx.levelTrees;
                ctx.levelTrees = nullptr;
            }
        }
    }
    double obs = double(n) * double(state.iterations());
    // kIsRate divides by the elapsed time, which UseRealTime makes wall time. One pass over
    // 10,000,000 rows in 0.5 s on 8 cores reports 20,000,000 per second and 2,500,000 per core.
    state.counters["obs_per_s"] = benchmark::Counter(obs, benchmark::Counter::kIsRate);
    state.counters["obs_per_s_core"] = benchmark::Counter(obs / cores, benchmark::Counter::kIsRate);
}

// The flags after the state are threads, crossings, passOnly and toLayout, in that order.
void BM_LevelTablePassSerial(benchmark::State& s) { run(s, false, false, true); }
void BM_LevelTablePassThreaded(benchmark::State& s) { run(s, true, false, true); }
void BM_LevelTablesSerial(benchmark::State& s) { run(s, false, false); }
void BM_LevelTablesThreaded(benchmark::State& s) { run(s, true, false); }
void BM_LevelizeSerial(benchmark::State& s) { run(s, false, true); }
void BM_LevelizeThreaded(benchmark::State& s) { run(s, true, true); }
void BM_LevelizeLayoutSerial(benchmark::State& s) { run(s, false, true, false, true); }
void BM_LevelizeLayoutThreaded(benchmark::State& s) { run(s, true, true, false, true); }

}  // namespace

BENCHMARK(BM_LevelTablePassSerial)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelTablePassThreaded)
    ->Apply([](benchmark::internal::Benchmark* b) {
        // The core count is read at registration. On a machine with 2 or 4 cores this case repeats
        // one of those below.
        b->Args({10000000, all_cores()});
        b->Args({10000000, 2});
        b->Args({10000000, 4});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LevelTablesSerial)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The 8 is fixed and does not follow the machine's core count.
BENCHMARK(BM_LevelTablesThreaded)
    ->Args({1000000, 8})
    ->Args({10000000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LevelizeSerial)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LevelizeThreaded)
    ->Args({1000000, 8})
    ->Apply([](benchmark::internal::Benchmark* b) {
        b->Args({10000000, all_cores()});
        b->Args({10000000, 2});
        b->Args({10000000, 4});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LevelizeLayoutSerial)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LevelizeLayoutThreaded)
    ->Apply([](benchmark::internal::Benchmark* b) {
        b->Args({10000000, all_cores()});
        b->Args({10000000, 2});
        b->Args({10000000, 4});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
