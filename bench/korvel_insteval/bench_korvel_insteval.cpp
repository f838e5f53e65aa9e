// The lecture-evaluation fit end to end: `ovr` runs insteval.ovr (73,421
// ratings; students, lecturers and department-by-service as crossed random
// effects, REML through the sparse equations) in process, with the saved
// tables, as a user runs it. The data folder is OVR_INSTEVAL_DATA, else
// /work/shared/data. Counters: -2 Res Log Likelihood of the fit and the peak
// resident memory of the process. lme4's time on the same data comes from
// insteval_reference.R, run on the same machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

namespace fs = std::filesystem;

std::string data_dir() {
    const char* d = std::getenv("OVR_INSTEVAL_DATA");
    return d != nullptr ? d : "/work/shared/data";
}

// -2 Res Log Likelihood from the saved FitStatistics table, or 0.
double m2rll(const fs::path& out) {
    std::ifstream in(out / "s1_fitstatistics.csv");
    std::string line;
    std::getline(in, line);
    if (!std::getline(in, line)) return 0;
    const auto comma = line.rfind(',');
    return comma == std::string::npos ? 0 : std::strtod(line.c_str() + comma + 1, nullptr);
}

double peak_resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    return 0;
}

void BM_InstEvalRemlFit(benchmark::State& state) {
    if (!fs::exists(fs::path(data_dir()) / "insteval.csv")) {
        state.SkipWithError("insteval.csv not found (set OVR_INSTEVAL_DATA)");
        return;
    }
    const fs::path out = fs::temp_directory_path() / ("korvel_insteval_" + std::to_string(::getpid()));
    double value = 0;
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        host::RunConfig c;
        c.programPath = OVR_INSTEVAL_PROGRAM;
        c.programName = "insteval";
        c.dataDir = data_dir();
        c.outDir = out.string();
        c.quiet = true;
        c.saveTables = true;
        if (host::cli::runProgram(c) > host::cli::kExitWarnings) {
            state.SkipWithError("the program failed");
            break;
        }
        value = m2rll(out);
    }
    fs::remove_all(out);
    state.counters["m2rll"] = value;
    state.counters["peak_kb"] = peak_resident_kb();
}
BENCHMARK(BM_InstEvalRemlFit)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
