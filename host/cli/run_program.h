// One run of ovr: set up the host from the run's settings, read and split
// the program, run each step through its module, and end the log with one
// line per step. Returns the process exit status.
#pragma once

#include "host/core/run_config.h"

namespace host::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitWarnings = 1;
inline constexpr int kExitStepFailed = 2;
inline constexpr int kExitHostFailed = 3;
// Ctrl-C ended a step; the steps after it were not run.
inline constexpr int kExitInterrupted = 130;

int runProgram(const RunConfig& config);
int printVersions();

}  // namespace host::cli
