// A pseudo-likelihood fit with two large subjects: `ovr` runs
// big_subjects.ovr in process on a binary response, logit 0.3 + 0.6 x +
// kind effect (three kinds: 0, -0.5, 0.4) + b_grp with b ~ N(0, 0.25), x
// uniform on (-1, 1). The first group holds two thirds of the rows, the
// second a third, so that every evaluation works with a V of the order of
// the first group's rows. The data are written once per size before the
// timing; the largest size is that of the verbal-aggression data by gender.
// Counter: m2ll, the -2 Res Log Pseudo-Likelihood of the fit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_lcg.h"
#include "bench/bench_program_run.h"

namespace {

namespace fs = std::filesystem;

struct Lcg : BenchLcg {
    Lcg() : BenchLcg(20261216) {}
};

void write_data(const fs::path& dir, int64_t rows) {
    fs::create_directories(dir);
    std::ofstream out(dir / "bigsubj.csv");
    out << "grp,kind,x,y\n";
    Lcg g;
    const double b[2] = {0.5 * g.normal(), 0.5 * g.normal()};
    const double kind_effect[3] = {0.0, -0.5, 0.4};
    for (int64_t i = 0; i < rows; ++i) {
        const int grp = 3 * i < 2 * rows ? 0 : 1;
        const int kind = int(i % 3);
        const double x = 2.0 * g.uniform() - 1.0;
        const double eta = 0.3 + 0.6 * x + kind_effect[kind] + b[grp];
        const int y = g.uniform() < 1.0 / (1.0 + std::exp(-eta)) ? 1 : 0;
        out << (grp == 0 ? "A" : "B") << ",k" << kind << ',' << x << ',' << y << '\n';
    }
}

void BM_PeltraxBigSubjects(benchmark::State& state) {
    const int64_t rows = state.range(0);
    const fs::path base = fs::temp_directory_path() / ("bigsubj_" + std::to_string(::getpid()));
    const fs::path data = base / ("data" + std::to_string(rows));
    const fs::path out = base / "out";
    write_data(data, rows);
    const double value = bench_run_program(state, std::string(OVR_BIGSUBJ_DIR) + "/big_subjects.ovr",
                                           "big_subjects", data.string(), out);
    fs::remove_all(base);
    state.counters["rows"] = double(rows);
    state.counters["largest_subject"] = double((2 * rows + 2) / 3);
    state.counters["m2ll"] = value;
}
BENCHMARK(BM_PeltraxBigSubjects)->Arg(1500)->Arg(3000)->Arg(7500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
