// Draws per second of each generator method against std::mt19937_64, and
// normal variates against std::normal_distribution over std::mt19937_64.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "peltrax/rng/rng.h"

namespace {

using namespace ovr::rng;

// Measures the throughput of the random generators in batches of 1024 draws per timed iteration,
// which spreads the cost of the benchmark loop thinly. make builds a stream ready for use; the
// benchmarks then draw through its function pointers or its array call, and the std versions do
// the same work on a generator with the same seed number. The cases are registered by code during
// static initialisation, one group per kind of draw.
constexpr int kBatch = 1024;

// The name, seed and stream number must be in place before rng_stream_setup, which leaves behind
// the method, state and next_uniform that the callers read.
std::unique_ptr<RngStream> make(const char* method) {
    auto s = std::make_unique<RngStream>();
    std::memset(s.get(), 0, sizeof(RngStream));
    s->requested_method = method;
    s->seed = 12345;
    // Six characters are compared, so SUBKEY32 and SUBKEY64 both match; the other methods keep the
    // zero from memset.
    if (std::strncmp(method, "SUBKEY", 6) == 0) s->stream = 1;
    rng_stream_setup(s.get());
    return s;
}

// Raw 64-bit draws through the method's next_u64 slot.
void BM_next_u64(benchmark::State& state, const char* method) {
    auto s = make(method);
    // Copying the slot and the state to locals leaves little but the indirect call in the loop.
    // The unsigned sum may wrap without harm.
    const SlotNext64 next = s->method->ops.next_u64;
    void* st = s->state;
    uint64_t sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) sink += next(st);
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Standard uniforms through the stream's copy of next_uniform.
void BM_next_uniform(benchmark::State& state, const char* method) {
    auto s = make(method);
    double sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) sink += s->next_uniform(s->state);
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_std_mt19937_64(benchmark::State& state) {
    std::mt19937_64 g(12345);
    uint64_t sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) sink += g();
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_std_uniform_mt19937_64(benchmark::State& state) {
    std::mt19937_64 g(12345);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double sink = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) sink += u(g);
        benchmark::DoNotOptimize(sink);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_normal_array(benchmark::State& state, const char* method) {
    auto s = make(method);
    std::vector<double> values(kBatch);
    // The buffer is attached after make, which zeroes the whole stream. It is overwritten by each
    // call.
    s->values = values.data();
    s->count = kBatch;
    for (auto _ : state) {
        rng_normal_array(s.get());
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_std_normal_mt19937_64(benchmark::State& state) {
    std::mt19937_64 g(12345);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<double> values(kBatch);
    for (auto _ : state) {
        for (double& v : values) v = n(g);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

const char* const kMethods[] = {"XOR64",    "XOR128",   "XOR1024",  "XOR4096", "XORGENS",
                                "SUBKEY32", "SUBKEY64", "RANUNI",   "PCG32I",  "PCG64I",
                                "MH3",      "FRY2X32",  "FRY2X64",  "FRY4X64", "MT64",
                                "MT1998",   "MT32",     "MTHYBRID", "RDRAND"};

// The std case is registered ahead of its group so that it is listed first. With 19 methods this
// gives 1 + 19, 1 + 19 and 1 + 4 cases, 45 in all.
int register_all() {
    benchmark::RegisterBenchmark("std_mt19937_64/next_u64", BM_std_mt19937_64);
    for (const char* m : kMethods)
        benchmark::RegisterBenchmark((std::string(m) + "/next_u64").c_str(), BM_next_u64, m);
    benchmark::RegisterBenchmark("std_mt19937_64/uniform", BM_std_uniform_mt19937_64);
    for (const char* m : kMethods)
        benchmark::RegisterBenchmark((std::string(m) + "/next_uniform").c_str(), BM_next_uniform,
                                     m);
    benchmark::RegisterBenchmark("std_mt19937_64/normal", BM_std_normal_mt19937_64);
    for (const char* m : {"MTHYBRID", "MT64", "XOR128", "FRY4X64"})
        benchmark::RegisterBenchmark((std::string(m) + "/normal_array").c_str(), BM_normal_array,
                                     m);
    return 0;
}
// Initialising this constant runs the registration before main starts, so the cases exist when
// main looks for them.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
