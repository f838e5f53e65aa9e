// KORVEL fits end to end: `ovr` runs one program in process (reading, set-up,
// the fit, the tables), as a user runs it. Small fits: sleepstudy (random
// intercept and slope, UN) and orthodont (REPEATED CS) from the example data;
// SP(MATERN) on the irregular sites of aniso_fields (ten fields of sixteen
// plots, no distance repeated), with the Matern cache and without it;
// the large one: the lecture-evaluation data (73,421 ratings, three crossed
// random effects, the sparse equations), from OVR_INSTEVAL_DATA or the shared
// data folder. Counters: m2ll, the -2 (Res) Log Likelihood of the fit, and
// peak_kb, the peak resident memory of the process so far (run the large fit
// alone, --benchmark_filter=InstEval, for its own peak; side_by_side.sh in
// bench/korvel_insteval does, beside lme4).
//
// Threads: OPENBLAS_NUM_THREADS=1 for the serial figure; the fit's own
// threads follow the host's settings. ManyLevels: y = a b a*b with a of 260
// levels crossed with b of 2, two rows per cell (1,040 rows, one row per
// subject), under the default threads, CPUCOUNT=2 and THREADS=0: more threads
// must not make it slower.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_program_run.h"

namespace {

namespace fs = std::filesystem;

struct Program {
    const char* name;
    std::string path;
    std::string data;
};

std::string insteval_data() {
    const char* d = std::getenv("OVR_INSTEVAL_DATA");
    return d != nullptr ? d : OVR_SHARED_DATA;
}

double peak_resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    return 0;
}

void run(benchmark::State& state, const Program& p) {
    const fs::path out = fs::temp_directory_path() / ("korfit_" + std::string(p.name) + "_" + std::to_string(::getpid()));
    const double value = bench_run_program(state, p.path, p.name, p.data, out);
    fs::remove_all(out);
    state.counters["m2ll"] = value;
    state.counters["peak_kb"] = peak_resident_kb();
}

void BM_KorFitSleepstudy(benchmark::State& state) {
    run(state, {"sleepstudy", std::string(OVR_KORFIT_DIR) + "/sleepstudy.ovr", OVR_EXAMPLE_DATA});
}
BENCHMARK(BM_KorFitSleepstudy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KorFitOrthodont(benchmark::State& state) {
    run(state, {"orthodont", std::string(OVR_KORFIT_DIR) + "/orthodont.ovr", OVR_EXAMPLE_DATA});
}
BENCHMARK(BM_KorFitOrthodont)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KorFitMaternIrregular(benchmark::State& state) {
    const bool cache = state.range(0) != 0;
    const std::string program = cache ? "/matern_irregular.ovr" : "/matern_irregular_nocache.ovr";
    run(state, {"matern_irregular", std::string(OVR_KORFIT_DIR) + program, OVR_EXAMPLE_DATA});
}
BENCHMARK(BM_KorFitMaternIrregular)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("cache")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The 1,040 rows of the many-levels model, written once per process.
std::string many_levels_data() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("korfit_many_" + std::to_string(::getpid()));
        fs::create_directories(d);
        std::ofstream f(d / "many.csv");
        f << "a,b,y\n";
        uint64_t state = 12345;
        for (int a = 1; a <= 260; ++a)
            for (int b = 1; b <= 2; ++b)
                for (int r = 0; r < 2; ++r) {
                    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                    const double u = double(state >> 11) / 9007199254740992.0;
                    f << a << ',' << b << ',' << 0.01 * a + 0.5 * b + (u - 0.5) << '\n';
                }
        std::ofstream(d / "many.ovr") << "proc korvel data=many;\n  class a b;\n  model y = a b a*b;\nrun;\n";
        return d;
    }();
    return dir.string();
}

void BM_KorFitManyLevels(benchmark::State& state) {
    static const char* const kOptions[][2] = {{"", ""}, {"CPUCOUNT", "2"}, {"THREADS", "0"}};
    const auto& option = kOptions[state.range(0)];
    state.SetLabel(option[0][0] != '\0' ? std::string(option[0]) + "=" + option[1] : "default threads");
    const std::string data = many_levels_data();
    const fs::path out = fs::temp_directory_path() / ("korfit_many_out_" + std::to_string(::getpid()));
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        host::RunConfig c;
        c.programPath = data + "/many.ovr";
        c.programName = "many";
        c.dataDir = data;
        c.outDir = out.string();
        c.quiet = true;
        if (option[0][0] != '\0') c.options.push_back({option[0], option[1]});
        if (host::cli::runProgram(c) > host::cli::kExitWarnings) {
            state.SkipWithError("the program failed");
            break;
        }
    }
    fs::remove_all(out);
}
BENCHMARK(BM_KorFitManyLevels)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_KorFitInstEval(benchmark::State& state) {
    if (!fs::exists(fs::path(insteval_data()) / "insteval.csv")) {
        state.SkipWithError("insteval.csv not found (set OVR_INSTEVAL_DATA)");
        return;
    }
    run(state, {"insteval", OVR_INSTEVAL_PROGRAM, insteval_data()});
}
BENCHMARK(BM_KorFitInstEval)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
