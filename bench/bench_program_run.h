// A program timed end to end as a user runs it: `ovr` in process (reading,
// set-up, the fit, the tables, saved as data sets), the output folder
// emptied outside the timing before each run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/cli/run_program.h"
#include "host/core/run_config.h"

// The first row's last number of the saved FitStatistics table of step 1,
// or 0.
inline double bench_m2ll(const std::filesystem::path& out) {
    std::ifstream in(out / "s1_fitstatistics.csv");
    std::string line;
    std::getline(in, line);
    if (!std::getline(in, line)) return 0;
    const auto comma = line.rfind(',');
    return comma == std::string::npos ? 0 : std::strtod(line.c_str() + comma + 1, nullptr);
}

// Runs `program` (named `name`) on the data folder for every iteration of
// the state, writing into `out`; the -2 log likelihood of the last run, or 0
// after a failed run (the state then carries the error).
inline double bench_run_program(benchmark::State& state, const std::string& program, const std::string& name,
                                const std::string& data, const std::filesystem::path& out) {
    double value = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        state.ResumeTiming();
        host::RunConfig c;
        c.programPath = program;
        c.programName = name;
        c.dataDir = data;
        c.outDir = out.string();
        c.quiet = true;
        c.saveTables = true;
        if (host::cli::runProgram(c) > host::cli::kExitWarnings) {
            state.SkipWithError("the program failed");
            return 0;
        }
        state.PauseTiming();
        value = bench_m2ll(out);
        state.ResumeTiming();
    }
    return value;
}
