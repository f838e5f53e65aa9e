// A pseudo-likelihood fit end to end: `ovr` runs poisson_glmm.ovr in process
// (reading, set-up, the doubly iterative fit, the tables) on a Poisson GLMM
// with a random intercept per subject, 50 rows per subject, one covariate
// uniform on (-1, 1), linear predictor 0.5 + 0.8 x + b with b ~ N(0, 0.25).
// The data are written once per size before the timing. Counter: m2ll, the
// -2 Res Log Pseudo-Likelihood of the fit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_lcg.h"
#include "bench/bench_program_run.h"

namespace {

namespace fs = std::filesystem;

struct Lcg : BenchLcg {
    Lcg() : BenchLcg(20261215) {}
    int poisson(double mu) {
        const double limit = std::exp(-mu);
        double p = 1.0;
        int k = 0;
        while ((p *= uniform()) > limit) ++k;
        return k;
    }
};

void write_data(const fs::path& dir, int64_t rows) {
    fs::create_directories(dir);
    std::ofstream out(dir / "pois.csv");
    out << "subj,x,y\n";
    Lcg g;
    double b = 0.0;
    for (int64_t i = 0; i < rows; ++i) {
        if (i % 50 == 0) b = 0.5 * g.normal();
        const double x = 2.0 * g.uniform() - 1.0;
        out << i / 50 + 1 << ',' << x << ',' << g.poisson(std::exp(0.5 + 0.8 * x + b)) << '\n';
    }
}

void BM_PeltraxPoissonGlmm(benchmark::State& state) {
    const int64_t rows = state.range(0);
    const fs::path base = fs::temp_directory_path() / ("plfit_" + std::to_string(::getpid()));
    const fs::path data = base / ("data" + std::to_string(rows));
    const fs::path out = base / "out";
    write_data(data, rows);
    const double value = bench_run_program(state, std::string(OVR_PLFIT_DIR) + "/poisson_glmm.ovr", "poisson_glmm",
                                           data.string(), out);
    fs::remove_all(base);
    state.counters["rows"] = double(rows);
    state.counters["m2ll"] = value;
}
BENCHMARK(BM_PeltraxPoissonGlmm)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
