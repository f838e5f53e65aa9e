// The command line of ovr:
//   ovr PROGRAM [--data DIR] [--out DIR] [--lib NAME=DIR] [--option K=V]
//       [--macro N=V] [--set KEY=VALUE] [--memsize KB] [--fixed-clock MS]
//       [--cpu-baseline] [--no-html] [--no-graphics] [--echo-log]
//       [--stop-on-error] [--quiet] [--poison] [--fail-alloc-after N]
//       [--fail-write-after N] [--fail-thread-after N] [--trace-memory-phases]
//   ovr --version
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/core/run_config.h"

namespace host::cli {

struct ParsedArguments {
    bool version = false;
    bool help = false;
    RunConfig config;
};

// Nothing and an explanation in *error when the command line is not acceptable.
std::optional<ParsedArguments> parseArguments(const std::vector<std::string>& args,
                                              std::string* error);

extern const char kUsage[];

}  // namespace host::cli
