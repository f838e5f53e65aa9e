// Runs inside one step of the real host, with the module runtime bound to it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/abi/tree_objects.h"
#include "common/host/abi/utility_file.h"
#include "common/host/host_context.h"
#include "common/host/host_sort.h"
#include "common/host/record_stream.h"
#include "common/host/thread_pool.h"
#include "common/host/thread_runner.h"
#include "host/core/host_runtime.h"
#include "host/core/log.h"
#include "host/core/step_runner.h"
#include "host/core/system_options.h"
#include "host/ext/runtime_extensions.h"

namespace {

// Compares the host's threading, sorting and file services with plain C++ where there is a
// counterpart. main binds the host and runs all the benchmarks as the body of one step, since the
// services are called from within it. The sum and sort inputs are built once on first use and
// shared, so both sides of a comparison work on the same values. The thread count for the sums is
// that of the hardware, or 1 when the library reports 0.
int32_t threads() {
    return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

// ---- per-item overhead of the runner: each request hands out one empty item ----
struct CountItem {
    int64_t* left;
};
int32_t empty_work(void*) { return 0; }
// All items point to one plain counter, so calls of this function must not overlap. Starting from
// 20000, the first 20000 calls leave 19999 down to 0 and continue; the next one reaches -1 and
// ends the run.
void count_step(void* p, int32_t* status, int32_t) {
    auto* it = static_cast<CountItem*>(p);
    *status = --*it->left < 0 ? kStepEndRun : kStepContinue;
}

void BM_ThreadRunnerPerItem(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    constexpr int64_t kItems = 20000;
    for (auto _ : state) {
        int64_t left = kItems;
        std::vector<CountItem> items(n, CountItem{&left});
        std::vector<void*> ptrs;
        // The addresses are taken once items has its final size, because growing the vector would
        // move its elements.
        for (auto& i : items) ptrs.push_back(&i);
        ThreadRunSpec spec{n, ptrs.data(), &count_step, &empty_work, nullptr, 0, 0};
        if (run_thread_pool(&spec) != kRunDone) state.SkipWithError("run failed");
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
// Wall time is used because the work happens on other threads, which the CPU time of the calling
// thread would miss.
BENCHMARK(BM_ThreadRunnerPerItem)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int64_t empty_worker(void*, void*) { return 0; }

void BM_ThreadPoolPerItem(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    constexpr int64_t kItems = 20000;
    ThreadPoolHandle h{};
    // zpudi and zpudlterm stay outside the loop, so their cost is not timed, whereas
    // BM_ThreadRunnerPerItem makes a complete run in each iteration.
    zpudi(&h, n, kPoolFailEndsStep, &empty_worker);
    std::vector<int> items(kItems);
    for (auto _ : state) {
        for (int& i : items) zpudlenq(&h, &i);
        zpudlwt(&h);
    }
    zpudlterm(&h);
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ThreadPoolPerItem)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- a parallel sum of 10^8 doubles ----
constexpr int64_t kSumCount = 100000000;
// Takes 800 MB. The callers fetch it before their loops, so building it is not timed. Each block
// of 1000 values adds up to 499.5, so the full sum is about 49,950,000.
const std::vector<double>& sum_data() {
    static const std::vector<double> x = [] {
        std::vector<double> v(kSumCount);
        for (int64_t i = 0; i < kSumCount; ++i) v[i] = static_cast<double>(i % 1000) * 0.001;
        return v;
    }();
    return x;
}

// Both sum benchmarks use this one loop, so they differ only in how the threads are handled.
double range_sum(const double* x, int64_t n) {
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += x[i];
    return s;
}

struct SliceItem {
    const double* x;
    int64_t n;
    double sum;
    bool done;
};
// The sum is assigned, not added to, and a finished item is passed over, so a further request
// leaves the result as it is.
int32_t slice_work(void* p) {
    auto* it = static_cast<SliceItem*>(p);
    if (!it->done && it->n > 0) it->sum = range_sum(it->x, it->n);
    return 0;
}
// Each worker gets one slice on its first request; the run ends once all posted.
struct SliceRun {
    int32_t served = 0;
    int32_t workers = 0;
};
SliceRun g_slice;
// With 4 workers, requests 1 to 4 leave done false and lead to a sum, requests 5 to 8 set it, and
// request 8 ends the run. It counts requests rather than workers, so it relies on the first 4
// coming from 4 different workers.
void slice_step(void* p, int32_t* status, int32_t) {
    auto* it = static_cast<SliceItem*>(p);
    ++g_slice.served;
    if (g_slice.served > g_slice.workers) it->done = true;
    *status = g_slice.served >= 2 * g_slice.workers ? kStepEndRun : kStepContinue;
}

void BM_SumThreadRunner(benchmark::State& state) {
    const auto& x = sum_data();
    const int32_t n = threads();
    for (auto _ : state) {
        std::vector<SliceItem> items(n);
        // Rounds up so that n slices cover everything. With n = 3, per is 33,333,334 and the clamp
        // below cuts the last slice to 33,333,332.
        const int64_t per = (kSumCount + n - 1) / n;
        for (int32_t i = 0; i < n; ++i) {
            const int64_t b = i * per;
            items[i] = {x.data() + b, std::max<int64_t>(0, std::min(per, kSumCount - b)), 0, false};
        }
        std::vector<void*> ptrs;
        for (auto& i : items) ptrs.push_back(&i);
        // The step function sees only its item, so the counts are global and must be reset for
        // each run. A leftover served count would mark the items done before any summing.
        g_slice = {0, n};
        ThreadRunSpec spec{n, ptrs.data(), &slice_step, &slice_work, nullptr, 0, 0};
        run_thread_pool(&spec);
        double s = 0;
        for (auto& i : items) s += i.sum;
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * kSumCount * 8);
}
BENCHMARK(BM_SumThreadRunner)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SumStdThread(benchmark::State& state) {
    const auto& x = sum_data();
    const int32_t n = threads();
    for (auto _ : state) {
        std::vector<double> part(n);
        std::vector<std::thread> ts;
        const int64_t per = (kSumCount + n - 1) / n;
        for (int32_t i = 0; i < n; ++i) {
            // i is captured by value because the loop goes on changing it. The rest is captured by
            // reference and stays alive until the joins, and each thread writes only its own
            // element of part.
            ts.emplace_back([&, i] {
                const int64_t b = i * per;
                part[i] =
                    range_sum(x.data() + b, std::max<int64_t>(0, std::min(per, kSumCount - b)));
            });
        }
        for (auto& t : ts) t.join();
        double s = 0;
        for (double p : part) s += p;
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * kSumCount * 8);
}
BENCHMARK(BM_SumStdThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- sorting 10^7 doubles ----
constexpr int64_t kSortCount = 10000000;
// The fixed seed gives the same 80 MB of input in every run of the program.
const std::vector<double>& sort_data() {
    static const std::vector<double> v = [] {
        std::vector<double> d(kSortCount);
        std::mt19937_64 rng(1);
        std::normal_distribution<double> g;
        for (auto& x : d) x = g(rng);
        return d;
    }();
    return v;
}

int32_t no_setup(void*, void*, void*, void*) { return 0; }

// The argument is the sort's run size in records (the SORTRUN option); 0 keeps
// the default. Runs smaller than the input go through run files and a merge.
void BM_SortExtension481(benchmark::State& state) {
    const auto& d = sort_data();
    host::systemOptions().set(host::ext::kSortRunOption,
                              state.range(0) ? std::to_string(state.range(0)) : "");
    SortJob job{};
    hostUtilCreate(&job.input, nullptr, 0);
    hostUtilCreate(&job.output, nullptr, 0);
    // The records are bare doubles, so the length is 8 bytes and the key is the whole record. The
    // input is written once, before the timing.
    hostUtilWrite(job.input, d.data(), kSortCount * 8);
    job.setup = reinterpret_cast<void*>(&no_setup);
    job.record_length = 8;
    job.key_type = kSortKeyDouble;
    job.key_order = kSortAscending;
    job.record_count = -1;
    for (auto _ : state)
        if (run_host_sort(&job) != 0) state.SkipWithError("sort failed");
    hostUtilClose(job.input, 1);
    hostUtilClose(job.output, 1);
    // The option belongs to the whole process, so it is put back for whatever sorts later.
    host::systemOptions().set(host::ext::kSortRunOption, "");
    state.SetItemsProcessed(state.iterations() * kSortCount);
}
// For 10^7 records, a run size of 1000000 means 10 runs to merge and 100000 means 100, while
// kSortCount takes the input as a single run.
BENCHMARK(BM_SortExtension481)
    ->ArgName("run")
    ->Arg(0)
    ->Arg(kSortCount)
    ->Arg(1000000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_StdStableSort(benchmark::State& state) {
    const auto& d = sort_data();
    for (auto _ : state) {
        // The sort works in place and the shared input must stay unsorted, so each iteration sorts
        // a copy; the copying is part of the time.
        std::vector<double> v = d;
        std::stable_sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * kSortCount);
}
BENCHMARK(BM_StdStableSort)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- utility files: 1 GiB written, then read, in 1 MiB requests ----
constexpr int64_t kFileBytes = int64_t{1} << 30;
// Must divide kFileBytes, as the loops count whole blocks: 2^30 / 2^20 gives 1024 requests per
// pass.
constexpr int64_t kBlock = int64_t{1} << 20;

void BM_UtilityFileWrite(benchmark::State& state) {
    std::vector<char> block(kBlock, 'u');
    for (auto _ : state) {
        // Each iteration uses a new file and deletes it on closing, so the files do not pile up.
        // Opening and closing are timed too.
        HostUtilFile* f = open_utility_stream();
        for (int64_t done = 0; done < kFileBytes; done += kBlock)
            hostUtilWrite(f, block.data(), kBlock);
        hostUtilClose(f, kUtilCloseDelete);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_UtilityFileWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UtilityFileRead(benchmark::State& state) {
    std::vector<char> block(kBlock, 'u');
    HostUtilFile* f = open_utility_stream();
    for (int64_t done = 0; done < kFileBytes; done += kBlock)
        hostUtilWrite(f, block.data(), kBlock);
    for (auto _ : state) {
        // Writing, and each earlier pass, leaves the position at the end, so every pass has to go
        // back to the start first.
        hostUtilSeek(f, 0.0);
        for (int64_t done = 0; done < kFileBytes; done += kBlock)
            hostUtilRead(f, block.data(), kBlock);
    }
    hostUtilClose(f, kUtilCloseDelete);
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_UtilityFileRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

// Replaces the usual BENCHMARK_MAIN because the benchmarks have to run inside a host step. The
// host is bound before the step starts, and a nonzero step status becomes exit code 1.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    host::hostLog().open("");
    bind_host(host::hostObject(), nullptr);
    const auto r =
        host::runStep("BENCH", "", [](void*, void*) { benchmark::RunSpecifiedBenchmarks(); });
    benchmark::Shutdown();
    return r.status == 0 ? 0 : 1;
}
