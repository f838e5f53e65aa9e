// KORVEL influence diagnostics end to end: `ovr` runs one program in
// process (reading, the fit, the diagnostics, the tables), each program
// beside the same fit without INFLUENCE, so that the difference is the
// diagnostics' own time.
// - Obs: every observation deleted at the fitted covariance parameters of a
//   random intercept, 50,000 observations in 1,000 subjects.
// - SubjectRefits: every subject deleted and the model refitted (ITER=10),
//   5,000 observations in 200 subjects (lme4_influence_timing.R times 200
//   update() refits of lme4 on the same data).
// - Pairs: all 124,750 pairs of 500 observations of a linear model.
// - LinearObs: every observation of a linear model with 20 columns,
//   200,000 observations (lm_influence_timing.R times influence.measures()).
// The data are written once into a temporary folder, outside the timing,
// and removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_program_run.h"

namespace {

namespace fs = std::filesystem;

// The run's folder, removed with everything in it when the process ends.
struct Folder {
    fs::path dir = fs::temp_directory_path() / ("korvel_influence_bench_" + std::to_string(::getpid()));
    Folder() { fs::create_directories(dir / "data"); }
    ~Folder() { fs::remove_all(dir); }
};

const fs::path& folder() {
    static const Folder f;
    return f.dir;
}

// y = 10 + 0.5 x + u_subject + e with deterministic effects.
void write_subjects(const std::string& name, int subjects, int per) {
    const fs::path p = folder() / "data" / (name + ".csv");
    if (fs::exists(p)) return;
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fprintf(f, "s,x,y\n");
    for (int i = 0; i < subjects; ++i)
        for (int j = 0; j < per; ++j) {
            const double x = j + 0.1 * std::sin(1.7 * (i + 1) * (j + 1));
            const double y = 10 + 0.5 * x + 2 * std::sin(1.3 * (i + 1)) + std::sin(3.7 * (i + 1) + 7.9 * (j + 1));
            std::fprintf(f, "%d,%.6f,%.6f\n", i + 1, x, y);
        }
    std::fclose(f);
}

// y = sum_k x_k / k + e over `columns` regressors.
void write_linear(const std::string& name, int n, int columns) {
    const fs::path p = folder() / "data" / (name + ".csv");
    if (fs::exists(p)) return;
    std::FILE* f = std::fopen(p.c_str(), "w");
    for (int k = 1; k <= columns; ++k) std::fprintf(f, "x%d,", k);
    std::fprintf(f, "y\n");
    for (int i = 0; i < n; ++i) {
        double y = 0;
        for (int k = 1; k <= columns; ++k) {
            const double x = std::sin(0.37 * (i + 1) * k + k);
            y += x / k;
            std::fprintf(f, "%.6f,", x);
        }
        std::fprintf(f, "%.6f\n", y + std::sin(5.3 * (i + 1)));
    }
    std::fclose(f);
}

void run(benchmark::State& state, const std::string& name, const std::string& statements) {
    const fs::path program = folder() / (name + ".ovr");
    std::ofstream(program) << statements;
    const fs::path out = folder() / ("out_" + name);
    state.counters["m2ll"] = bench_run_program(state, program.string(), name, (folder() / "data").string(), out);
    fs::remove_all(out);
}

std::string regressors(int columns) {
    std::string s;
    for (int k = 1; k <= columns; ++k) s += " x" + std::to_string(k);
    return s;
}

// range(0): 1 with the diagnostics, 0 the fit alone.
std::string request(const benchmark::State& state, const std::string& items) {
    return state.range(0) ? " / influence" + items : "";
}

void BM_Obs(benchmark::State& state) {
    write_subjects("obs", 1000, 50);
    run(state, "obs",
        "proc korvel data=obs; class s; model y = x" + request(state, "") +
            "; random intercept / subject=s; run;\n");
}
BENCHMARK(BM_Obs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SubjectRefits(benchmark::State& state) {
    write_subjects("refits", 200, 25);
    run(state, "refits",
        "proc korvel data=refits; class s; model y = x" + request(state, "(iter=10 effect=s)") +
            "; random intercept / subject=s; run;\n");
}
BENCHMARK(BM_SubjectRefits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Pairs(benchmark::State& state) {
    write_linear("pairs", 500, 2);
    run(state, "pairs", "proc korvel data=pairs; model y =" + regressors(2) + request(state, "(size=2)") + "; run;\n");
}
BENCHMARK(BM_Pairs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_LinearObs(benchmark::State& state) {
    write_linear("linear", 200000, 20);
    run(state, "linear", "proc korvel data=linear; model y =" + regressors(20) + request(state, "") + "; run;\n");
}
BENCHMARK(BM_LinearObs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
