// Full sweep of a packed n x n matrix, serial and threaded, against LAPACK
// dpotrf + dpotri on the same matrix.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "bench/numeric2/bench_matrices.h"
#include "bench/numeric2/bench_pool.h"
#include "common/numeric/sweep_blocked.h"
#include "common/numeric/sweep_packed.h"
#include "common/numeric/sweep_threaded.h"
#include "host/ext/sweep_extension.h"

namespace {

// Times a sweep over all n pivots through four routes, and LAPACK's factor-and-invert on the same
// seeded matrix. Sweeping each pivot of a positive definite matrix yields its inverse, up to the
// sign convention, which is why dpotrf followed by dpotri is the yardstick. Each round gets a
// fresh matrix, and the sweeps a fresh mask of n '0' characters, while the clock is stopped.
void BM_SweepSerial(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = bench::packed(bench::spd_matrix(n, 1), n);
    std::vector<double> work(n);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> m = a;
        std::string mask(n, '0');
        state.ResumeTiming();
        for (int k = 0; k < n; ++k)
            ovr::numeric::sweep_kernel(m.data(), k, n, mask.data(), work.data(), 0.0);
        benchmark::DoNotOptimize(m.data());
    }
}

void BM_SweepThreaded(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const auto a = bench::packed(bench::spd_matrix(n, 1), n);
    bench::WorkerPool pool(threads);
    ovr::numeric::SweepWork w;
    // Done once ahead of the loop, so its cost is not timed. The runner points into pool, which is
    // declared first and so outlives w.
    ovr::numeric::sweep_setup(threads, n, 0, true, &w, pool.runner());
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> m = a;
        std::string mask(n, '0');
        state.ResumeTiming();
        for (int k = 0; k < n; ++k) ovr::numeric::sweep(m.data(), k, mask.data(), 0.0, &w);
        benchmark::DoNotOptimize(m.data());
    }
    ovr::numeric::sweep_release(&w);
}

// The run of all pivots through the blocked road; threads share each panel's
// update (range(1) = 1: serial).
void BM_SweepBlocked(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const auto a = bench::packed(bench::spd_matrix(n, 1), n);
    bench::WorkerPool pool(threads);
    ovr::numeric::SweepBlockWork w;
    // With one thread w keeps its default runner, and the pool has started no workers.
    if (threads > 1) {
        w.runner = pool.runner();
        w.threads = threads;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> m = a;
        std::string mask(n, '0');
        state.ResumeTiming();
        // Takes the whole pivot range in one call, unlike the loop over k in the two benchmarks
        // above.
        ovr::numeric::sweep_range_blocked(m.data(), n, 0, n, mask.data(), ovr::numeric::SweepRunOptions{}, &w);
        benchmark::DoNotOptimize(m.data());
    }
}

// The host's sweep extension over a whole range (range(1) threads).
void BM_SweepExtension(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto a = bench::packed(bench::spd_matrix(n, 1), n);
    host::SweepExtension* ext = host::sweep_extension_open(static_cast<int>(state.range(1)));
    host::SweepJobParameters params;
    host::SweepJob* job = host::sweep_job_create(ext, &params);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> m = a;
        std::string mask(n, '0');
        // Points into this round's m and mask, whose storage is new each time, so it has to be set
        // again before every sweep.
        host::SweepMatrixDescription desc;
        desc.order = n;
        desc.matrix = m.data();
        desc.pivots = mask.data();
        host::sweep_job_set_matrix(job, &desc);
        state.ResumeTiming();
        // The last argument is the index of the last pivot, n - 1, where sweep_range_blocked is
        // given n.
        benchmark::DoNotOptimize(host::sweep_job_sweep(job, 0, n - 1));
    }
    // The job was created from the extension, so it is released first.
    host::sweep_job_release(job);
    host::sweep_extension_close(ext);
}

void BM_LapackPotrfPotri(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // A setting for the whole process, put back to one thread after the loop so that it doesn't
    // carry over to later benchmarks.
    openblas_set_num_threads(static_cast<int>(state.range(1)));
    const auto a = bench::spd_matrix(n, 1);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> m = a;
        state.ResumeTiming();
        int info = 0;
        dpotrf_("L", &n, m.data(), &n, &info);
        // Needs the Cholesky factor just written to m, and fills only the triangle named by "L".
        dpotri_("L", &n, m.data(), &n, &info);
        benchmark::DoNotOptimize(m.data());
    }
    openblas_set_num_threads(1);
}

BENCHMARK(BM_SweepSerial)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
// Wall time is used because the default CPU time counts the main thread alone and would leave out
// work done by the pool.
BENCHMARK(BM_SweepThreaded)
    ->Args({100, 4})
    ->Args({300, 4})
    ->Args({1000, 2})
    ->Args({1000, 4})
    ->Args({1000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SweepBlocked)
    ->Args({100, 1})
    ->Args({300, 1})
    ->Args({1000, 1})
    ->Args({3000, 1})
    ->Args({1000, 8})
    ->Args({3000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Runs the same four sizes with 1 and with 8 threads, so that the gain from threads can be read
// off size by size.
BENCHMARK(BM_SweepExtension)
    ->Args({100, 1})
    ->Args({300, 1})
    ->Args({1000, 1})
    ->Args({3000, 1})
    ->Args({100, 8})
    ->Args({300, 8})
    ->Args({1000, 8})
    ->Args({3000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LapackPotrfPotri)
    ->Args({100, 1})
    ->Args({300, 1})
    ->Args({1000, 1})
    ->Args({3000, 1})
    ->Args({1000, 8})
    ->Args({3000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
