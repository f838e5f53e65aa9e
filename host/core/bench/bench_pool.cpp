// Cost of pool allocation and release (every block is zero-filled).
#include <benchmark/benchmark.h>

#include "host/core/pool.h"

namespace {

// The pool is made and destroyed outside the timed loop, so only the allocate and free pair is
// measured.
void BM_AllocateRelease(benchmark::State& state) {
    host::Pool* pool = host::poolCreate(nullptr, "bench");
    const int64_t bytes = state.range(0);
    for (auto _ : state) {
        void* b = host::poolAllocate(pool, bytes, false);
        // Keeps the optimiser from discarding a block nobody reads.
        benchmark::DoNotOptimize(b);
        host::poolFree(pool, b);
    }
    host::poolDestroy(pool);
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_AllocateRelease)->Arg(32)->Arg(4096)->Arg(1 << 20);

// Here pool creation and destruction are timed too. Blocks are not freed singly: with 10000 of
// them, each iteration leaves 640000 requested bytes to poolDestroy.
void BM_ManyBlocksThenDestroy(benchmark::State& state) {
    for (auto _ : state) {
        host::Pool* pool = host::poolCreate(nullptr, "bench");
        for (int i = 0; i < state.range(0); ++i)
            benchmark::DoNotOptimize(host::poolAllocate(pool, 64, false));
        host::poolDestroy(pool);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManyBlocksThenDestroy)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
