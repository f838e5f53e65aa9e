// Costs of the PELTRAX data pass: both passes over 10^6 observations with
// three CLASS variables and a SUBJECT= effect of 10^4 levels (the subject
// tree and the index file included), the loader's pass over all subjects of
// that group, both passes over the verbal-aggression data, and the key trees
// beside std::map on 10^6 int64 keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_temp_dir.h"
#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/key_tree.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/driver/driver.h"
#include "peltrax/driver/peltrax_main.h"
#include "peltrax/driver/stages.h"

namespace {

namespace pt = ovr::peltrax;
using Clock = std::chrono::steady_clock;

std::filesystem::path dir() {
    static const auto p = bench_temp_dir("ovr-bench-peltrax-datapass");
    return p;
}

// 10^6 Poisson-like counts, three CLASS variables and 10^4 subjects whose
// observations are spread over the file (the tree mode's general case).
void write_once(const std::string& name, int64_t rows, int64_t subjects) {
    const auto path = dir() / (name + ".csv");
    if (std::filesystem::exists(path)) return;
    std::ofstream f(path);
    f << "id,c1,c2,c3,x,y\n";
    std::mt19937_64 rng(7);
    for (int64_t i = 0; i < rows; ++i)
        f << "s" << (i * 7919) % subjects << ",a" << i % 3 << ",b" << i % 5 << ",c" << i % 7 << ','
          << 0.001 * double(i % 1000) << ',' << rng() % 9 << '\n';
}

double g_pass_seconds = 0;
double g_pass_cpu_seconds = 0;

// The CPU time of the calling thread: on a shared machine the wall time of
// the pass also counts the time other processes hold the core.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Both passes of the data pass over one group; the fit is not run.
void BM_DataPass(benchmark::State& state) {
    write_once("million", 1000000, 10000);
    pt::peltrax_stages() = pt::default_stages();
    pt::route_groups_to_estimate_model(pt::peltrax_stages());
    pt::peltrax_stages().read_group_data = [](pt::PelFitContext* ctx) {
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_seconds();
        const int32_t r = pt::default_stages().read_group_data(ctx);
        g_pass_cpu_seconds += thread_cpu_seconds() - c0;
        g_pass_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return r == 0 ? 1 : r;  // the group stops after its data pass
    };
    g_pass_cpu_seconds = 0;
    for (auto _ : state) {
        host::testkit::TestHost h;
        host::runConfig().dataDir = dir().string();
        bind_host(h.object(), nullptr);
        g_pass_seconds = 0;
        h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); },
                  "peltrax data=million; class id c1 c2 c3; model y = c1 c2 c3 x / dist=poisson;"
                  " random intercept / subject=id;");
        state.SetIterationTime(g_pass_seconds);
    }
    state.counters["pass_cpu_s"] = benchmark::Counter(g_pass_cpu_seconds / double(state.iterations()));
    pt::peltrax_stages() = pt::default_stages();
}
BENCHMARK(BM_DataPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

double g_load_seconds = 0;
double g_load_cpu_seconds = 0;
double g_later_load_cpu_seconds = 0;

// One pass of the loader over every subject of the same group after its
// data pass (each subject's rows read back from the work files, their design
// rows, linear predictors, means and pseudo-responses formed at a zero
// solution): the pass every evaluation of a fit starts from. The first pass
// reads the work files (the time measured); a later pass finds the rows the
// first kept in memory (its CPU time in later_load_cpu_s).
void BM_LoadPass(benchmark::State& state) {
    write_once("million", 1000000, 10000);
    pt::peltrax_stages() = pt::default_stages();
    pt::route_groups_to_estimate_model(pt::peltrax_stages());
    pt::peltrax_stages().read_group_data = [](pt::PelFitContext* ctx) {
        const int32_t r = pt::default_stages().read_group_data(ctx);
        if (r != 0) return r;
        const pt::GroupData* d = ctx->data;
        std::vector<double> beta(size_t(std::max(d->q, 1)), 0.0);
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_seconds();
        for (int32_t s = 0; s < d->subject_count; ++s)
            if (pt::load_subject(ctx, s, beta.data()) != 0) return 1;
        g_load_cpu_seconds += thread_cpu_seconds() - c0;
        g_load_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        // A later pass, over the rows the first kept in memory.
        const double c1 = thread_cpu_seconds();
        for (int32_t s = 0; s < d->subject_count; ++s)
            if (pt::load_subject(ctx, s, beta.data()) != 0) return 1;
        g_later_load_cpu_seconds += thread_cpu_seconds() - c1;
        return 1;  // the group stops after the passes of the loader
    };
    g_load_cpu_seconds = 0;
    g_later_load_cpu_seconds = 0;
    for (auto _ : state) {
        host::testkit::TestHost h;
        host::runConfig().dataDir = dir().string();
        bind_host(h.object(), nullptr);
        g_load_seconds = 0;
        h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); },
                  "peltrax data=million; class id c1 c2 c3; model y = c1 c2 c3 x / dist=poisson;"
                  " random intercept / subject=id;");
        state.SetIterationTime(g_load_seconds);
    }
    state.counters["load_cpu_s"] = benchmark::Counter(g_load_cpu_seconds / double(state.iterations()));
    state.counters["later_load_cpu_s"] = benchmark::Counter(g_later_load_cpu_seconds / double(state.iterations()));
    pt::peltrax_stages() = pt::default_stages();
}
BENCHMARK(BM_LoadPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

double g_verbagg_cpu_seconds = 0;

// The data pass and one pass of the loader over the verbal-aggression data
// (7,584 rows; random intercepts per person and per item, crossed, so the
// group is one subject of 340 random-effect columns): the work beside R's
// model frame and sparse design set-up (lme4::glFormula, timed by
// glformula.R in this folder). Thread CPU time per run in verbagg_cpu_s.
void BM_VerbAggPasses(benchmark::State& state) {
    std::filesystem::copy_file(std::filesystem::path(OVR_EXAMPLES_DIR) / "data/verbagg.csv", dir() / "verbagg.csv",
                               std::filesystem::copy_options::overwrite_existing);
    pt::peltrax_stages() = pt::default_stages();
    pt::route_groups_to_estimate_model(pt::peltrax_stages());
    pt::peltrax_stages().read_group_data = [](pt::PelFitContext* ctx) {
        const double c0 = thread_cpu_seconds();
        const int32_t r = pt::default_stages().read_group_data(ctx);
        if (r != 0) return r;
        const pt::GroupData* d = ctx->data;
        std::vector<double> beta(size_t(std::max(d->q, 1)), 0.0);
        for (int32_t s = 0; s < d->subject_count; ++s)
            if (pt::load_subject(ctx, s, beta.data()) != 0) return 1;
        g_verbagg_cpu_seconds += thread_cpu_seconds() - c0;
        return 1;  // the group stops after the passes
    };
    g_verbagg_cpu_seconds = 0;
    for (auto _ : state) {
        host::testkit::TestHost h;
        host::runConfig().dataDir = dir().string();
        bind_host(h.object(), nullptr);
        h.runStep([] { peltrax_main(nullptr, nullptr, 0, 0); },
                  "peltrax data=verbagg method=laplace; class r2 Gender btype situ id item;"
                  " model r2(event='Y') = Anger Gender btype situ / dist=binary link=logit;"
                  " random intercept / subject=id; random intercept / subject=item;");
    }
    state.counters["verbagg_cpu_s"] = benchmark::Counter(g_verbagg_cpu_seconds / double(state.iterations()));
    pt::peltrax_stages() = pt::default_stages();
}
BENCHMARK(BM_VerbAggPasses)->Unit(benchmark::kMillisecond)->Iterations(10);

struct Node {
    pt::KeyTreeNode links;
    const int64_t* key;
    int64_t value;
};

std::vector<int64_t> random_keys(size_t n) {
    std::mt19937_64 rng(11);
    std::vector<int64_t> k(n);
    for (int64_t& v : k) v = int64_t(rng() >> 1);
    return k;
}

// Insert 10^6 random keys, then find each: the key tree (state 1) beside
// std::map (state 0).
void BM_KeyTree(benchmark::State& state) {
    const std::vector<int64_t> keys = random_keys(1000000);
    const bool tree = state.range(0) != 0;
    for (auto _ : state) {
        int64_t found = 0;
        if (tree) {
            std::vector<Node> nodes(keys.size());
            KeyTreeHeader h{nullptr, 16, 1, nullptr};
            for (size_t i = 0; i < keys.size(); ++i) {
                nodes[i].value = keys[i];
                nodes[i].key = &nodes[i].value;
                pt::keytree_insert<int64_t>(&h, &nodes[i]);
            }
            for (const int64_t& k : keys) {
                const void* p = &k;
                found += pt::keytree_find<int64_t>(&h, &p) != nullptr;
            }
        } else {
            std::map<int64_t, int64_t> m;
            for (const int64_t k : keys) m.emplace(k, k);
            for (const int64_t k : keys) found += m.count(k);
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_KeyTree)->Arg(0)->Arg(1)->ArgNames({"tree"})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
