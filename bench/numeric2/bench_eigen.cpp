// Symmetric eigenvalues (and eigenvectors) against LAPACK dsyev.
#include <benchmark/benchmark.h>

#include "bench/numeric2/bench_matrices.h"
#include "common/numeric/eigen_symmetric.h"

namespace {

// Times the library's eigenvalue routine on a packed matrix and LAPACK's dsyev on the same matrix
// held in full. The second benchmark argument asks for eigenvectors: m is then n, otherwise 0 with
// a null vector pointer. Each round works on a new copy, made while the clock is stopped, so both
// routines start from unchanged input.
void BM_SymEigen(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int m = state.range(1) ? n : 0;
    const auto a = bench::packed(bench::spd_matrix(n, 2), n);
    std::vector<double> w(n), z(static_cast<std::size_t>(n) * n), work(9 * n);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> p = a;
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            ovr::numeric::sym_eigen(n, p.data(), w.data(), m, m ? z.data() : nullptr, work.data()));
    }
}

void BM_LapackDsyev(benchmark::State& state) {
    // One thread keeps the comparison to serial code on both sides.
    openblas_set_num_threads(1);
    const int n = static_cast<int>(state.range(0));
    const char* job = state.range(1) ? "V" : "N";
    const auto a = bench::spd_matrix(n, 2);
    std::vector<double> w(n);
    int lwork = -1, info = 0;
    double q;
    std::vector<double> m = a;
    // With lwork = -1 dsyev only reports its preferred workspace size in q, and the real buffer is
    // allocated from that before timing starts.
    dsyev_(job, "L", &n, m.data(), &n, w.data(), &q, &lwork, &info);
    lwork = static_cast<int>(q);
    std::vector<double> work(lwork);
    for (auto _ : state) {
        state.PauseTiming();
        // dsyev overwrites its matrix, so the input must be restored each round; m already has the
        // right size, so this only copies.
        m = a;
        state.ResumeTiming();
        dsyev_(job, "L", &n, m.data(), &n, w.data(), work.data(), &lwork, &info);
        benchmark::DoNotOptimize(w.data());
    }
}

BENCHMARK(BM_SymEigen)
    ->Args({100, 0})
    ->Args({500, 0})
    ->Args({100, 1})
    ->Args({500, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LapackDsyev)
    ->Args({100, 0})
    ->Args({500, 0})
    ->Args({100, 1})
    ->Args({500, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
