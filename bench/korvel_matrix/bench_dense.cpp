// The tiled Cholesky on host threads against LAPACK's dpotrf at equal thread
// counts, the packed adapter against the serial packed rows and dpotrf, and
// the threaded inverse against dpotrf + dpotri.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/host/host_context.h"
#include "common/numeric/chol_row.h"
#include "host/core/name_value_store.h"
#include "host/testkit/test_host.h"
#include "korvel/matrix/dense_cholesky.h"
#include "korvel/matrix/dense_inverse.h"
#include "korvel/matrix/dense_threads_internal.h"
#include "korvel/matrix/kor_matlib.h"
#include "korvel/matrix/packed_adapters.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace {

// The body runs in a fixed order: the host is bound first, then the core count is stored, and only
// then are the allocator and the library handle made from the procedure pool. host is the first
// member, so it is constructed before all of this and destroyed last.
struct Fixture {
    Fixture() {
        bind_host(host.object(), nullptr);
        // A fixed count, whatever the machine has. It lies above the largest thread number
        // requested below, which is 4.
        int64_t cores = 8;
        host::nameValueStore().set(u"host.cpucorecount", kNameValueInt64, &cores, sizeof cores);
        kor_allocator_init(&allocator, procedure_pool());
        handle = matlib_handle_create(&allocator, nullptr, nullptr);
    }
    host::testkit::TestHost host;
    KorMatAllocator allocator{};
    KorMatLibHandle* handle = nullptr;
};

// Built on the first call and shared by all benchmarks, so options set on its handle carry over
// from one benchmark to the next.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The order is also the seed, so equal n gives the same matrix to every competitor. Entries lie
// between -1 and 1 and n is added to the diagonal: for n = 1000 the diagonal is at least 999 while
// the 999 others in the row are at most 1 in size, which makes the matrix positive definite.
std::vector<double> spd(int n) {
    std::mt19937_64 gen{static_cast<uint64_t>(n)};
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> a(size_t(n) * n);
    for (int j = 0; j < n; ++j)
        for (int i = j; i < n; ++i) a[size_t(i) + size_t(j) * n] = a[size_t(j) + size_t(i) * n] = u(gen);
    // i * (n + 1) steps down the diagonal: for n = 3 the indices are 0, 4 and 8.
    for (int i = 0; i < n; ++i) a[size_t(i) * (n + 1)] += n;
    return a;
}

// Reads the lower triangle by columns and stores it by rows. For n = 3, element (2, 1) moves from
// index 5 to index 4.
std::vector<double> packed_of(const std::vector<double>& a, int n) {
    std::vector<double> p(size_t(n) * (n + 1) / 2);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) p[size_t(i) * (i + 1) / 2 + j] = a[size_t(i) + size_t(j) * n];
    return p;
}

// Both options stay on the shared handle until the next call, so each benchmark that uses the
// threaded routines calls this first.
void set_threads(int threads) {
    matlib_set_int_option(fixture().handle, 0, threads);
    matlib_set_int_option(fixture().handle, 23, 1);
}

// Own tiled factorisation on T threads (the copy into tiles not timed).
void BM_TiledFactor(benchmark::State& state) {
    const int n = int(state.range(0)), threads = int(state.range(1));
    set_threads(threads);
    const auto packed = packed_of(spd(n), n);
    // Chosen after set_threads, because the handle passed here carries the thread setting. The
    // tile size also fixes the length of tiled and is reported as a counter.
    const int b = choose_tile_size(n, 1, fixture().handle);
    std::vector<double> tiled(size_t(tiled_size(n, b)));
    for (auto _ : state) {
        state.PauseTiming();
        // The factorisation works in the tiled array, so the tiles are refilled from packed before
        // each run.
        kor_packed_to_tiled(packed.data(), tiled.data(), n, b);
        state.ResumeTiming();
        benchmark::DoNotOptimize(dense_factor_threaded(n, 1, b, 0, tiled.data(), nullptr, fixture().handle));
    }
    state.counters["tile"] = b;
}

void BM_Dpotrf(benchmark::State& state) {
    const int n = int(state.range(0)), threads = int(state.range(1));
    fixture();
    const auto a = spd(n);
    std::vector<double> f(a.size());
    // The OpenBLAS thread count holds for the whole process. It is put back after the loop so that
    // later benchmarks don't inherit this one's setting.
    const int saved = openblas_get_num_threads();
    openblas_set_num_threads(threads);
    for (auto _ : state) {
        state.PauseTiming();
        f = a;
        state.ResumeTiming();
        int info = 0;
        dpotrf_("L", &n, f.data(), &n, &info);
    }
    openblas_set_num_threads(saved);
}

// The adapter with both copies, on T threads.
void BM_PackedCholesky(benchmark::State& state) {
    const int n = int(state.range(0)), threads = int(state.range(1));
    set_threads(threads);
    const auto packed = packed_of(spd(n), n);
    std::vector<double> a(packed.size());
    int32_t rank = 0;
    double logdet = 0;
    for (auto _ : state) {
        state.PauseTiming();
        a = packed;
        state.ResumeTiming();
        kor_packed_cholesky(fixture().handle, 1e-9, a.data(), n, &rank, nullptr, &logdet);
    }
}

// The serial route the adapter replaces.
void BM_PackedRows(benchmark::State& state) {
    const int n = int(state.range(0));
    fixture();
    const auto packed = packed_of(spd(n), n);
    std::vector<double> a(packed.size());
    for (auto _ : state) {
        state.PauseTiming();
        a = packed;
        state.ResumeTiming();
        // Rows go in ascending order because a Cholesky row needs the finished rows above it. The
        // tolerance is relative to the original diagonal, hence packed and not a, which already
        // holds factor values; k * (k + 3) / 2 is the diagonal's index, 5 for k = 2.
        for (int k = 0; k < n; ++k)
            ovr::numeric::packed_chol_row(k, a.data(), 1e-9 * std::fabs(packed[size_t(k) * (k + 3) / 2]));
    }
}

// Threaded factor, triangular inverse and L'L against dpotrf + dpotri.
void BM_ThreadedInverse(benchmark::State& state) {
    const int n = int(state.range(0)), threads = int(state.range(1));
    set_threads(threads);
    const auto a = spd(n);
    std::vector<double> x(a.size());
    for (auto _ : state) {
        state.PauseTiming();
        x = a;
        state.ResumeTiming();
        dense_sweep_threaded(n, n, n, x.data(), nullptr, nullptr, fixture().handle);
    }
}

void BM_DpotrfDpotri(benchmark::State& state) {
    const int n = int(state.range(0)), threads = int(state.range(1));
    fixture();
    const auto a = spd(n);
    std::vector<double> f(a.size());
    const int saved = openblas_get_num_threads();
    openblas_set_num_threads(threads);
    for (auto _ : state) {
        state.PauseTiming();
        f = a;
        state.ResumeTiming();
        int info = 0;
        dpotrf_("L", &n, f.data(), &n, &info);
        // dpotri takes the factor that dpotrf left in f, so both calls must name the same
        // triangle.
        dpotri_("L", &n, f.data(), &n, &info);
    }
    openblas_set_num_threads(saved);
}

// Nine combinations plus order 8000 on two threads only, where one dense matrix already takes 512
// MB.
void sizes(benchmark::internal::Benchmark* b) {
    for (int n : {1000, 2000, 4000})
        for (int t : {1, 2, 4}) b->Args({n, t});
    b->Args({8000, 2});
    // Wall time is needed here: the main thread's CPU time would leave out the work of the other
    // threads.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_TiledFactor)->Apply(sizes);
BENCHMARK(BM_Dpotrf)->Apply(sizes);
BENCHMARK(BM_PackedCholesky)->Args({2000, 1})->Args({2000, 2})->Args({2000, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
// Takes the order alone, since this route has no thread argument.
BENCHMARK(BM_PackedRows)->Args({2000})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ThreadedInverse)->Args({2000, 1})->Args({2000, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DpotrfDpotri)->Args({2000, 1})->Args({2000, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
