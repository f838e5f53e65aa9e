// Inference on linear combinations end to end: `ovr` runs a PELTRAX program
// in process, each once with the inference asked for and once without it,
// so the difference is the inference's own time.
// - Kenward-Roger: a normal model with p = 10 fixed effects and a random
//   intercept and slope (unstructured) for 300 subjects of 10 rows each,
//   DDFM=KR against the default degrees of freedom.
// - LS-means: a one-way model of 150 levels (4 rows each), LSMEANS with the
//   differences of all pairs, Bonferroni-adjusted, with limits, against the
//   same fit without LSMEANS.
// The data are written once into the benchmark's temporary folder
// (kr_subjects.csv, lsm_levels.csv), where r_side.R reads them to time the
// same computations in R.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_lcg.h"
#include "bench/bench_program_run.h"
#include "bench/bench_temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Lcg : BenchLcg {
    Lcg() : BenchLcg(20261216) {}
};

fs::path data_dir() {
    const fs::path d = bench_temp_dir("ovr_bench_kr_lsmeans");
    if (!fs::exists(d / "kr_subjects.csv")) {
        std::ofstream out(d / "kr_subjects.csv");
        out << "subj,t,x1,x2,x3,x4,x5,x6,x7,x8,y\n";
        Lcg g;
        for (int s = 1; s <= 300; ++s) {
            const double b0 = 2.0 * g.normal(), b1 = 0.5 * g.normal();
            for (int k = 0; k < 10; ++k) {
                const double t = k;
                double y = 10 + b0 + (0.3 + b1) * t + g.normal();
                out << s << ',' << t;
                for (int j = 1; j <= 8; ++j) {
                    const double x = g.normal();
                    y += 0.1 * j * x;
                    out << ',' << x;
                }
                out << ',' << y << '\n';
            }
        }
    }
    if (!fs::exists(d / "lsm_levels.csv")) {
        std::ofstream out(d / "lsm_levels.csv");
        out << "trt,y\n";
        Lcg g;
        for (int a = 1; a <= 150; ++a)
            for (int k = 0; k < 4; ++k) out << a << ',' << 0.01 * a + g.normal() << '\n';
    }
    return d;
}

const char* kKr = R"(proc peltrax data=kr_subjects;
  class subj;
  model y = t x1-x8 / solution%s;
  random intercept t / subject=subj type=un;
run;
)";

const char* kLsm = R"(proc peltrax data=lsm_levels;
  class trt;
  model y = trt;
  %s
run;
)";

void run(benchmark::State& state, const std::string& name, const char* text, const char* option) {
    const fs::path data = data_dir();
    const fs::path program = data / (name + ".ovr");
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, text, option);
    std::ofstream(program) << buffer;
    bench_run_program(state, program.string(), name, data.string(), data / ("out_" + name));
}

void BM_KenwardRoger(benchmark::State& state) {
    run(state, state.range(0) ? "kr" : "kr_plain", kKr, state.range(0) ? " ddfm=kr" : "");
}
BENCHMARK(BM_KenwardRoger)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LsmeansAllPairs(benchmark::State& state) {
    run(state, state.range(0) ? "lsm" : "lsm_plain", kLsm,
        state.range(0) ? "lsmeans trt / diff cl adjust=bon;" : "");
}
BENCHMARK(BM_LsmeansAllPairs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
