// The ovr program's work: read the command line and run the program. The
// `ovr` executable loads the host library and calls this.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "host/cli/arguments.h"
#include "host/cli/run_program.h"
#include "host/core/interrupts.h"

extern "C" int ovr_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto parsed = host::cli::parseArguments(args, &error);
    if (!parsed) {
        std::cerr << "ovr: " << error << "\n" << host::cli::kUsage;
        return host::cli::kExitHostFailed;
    }
    if (parsed->help) {
        std::cout << host::cli::kUsage;
        return host::cli::kExitOk;
    }
    try {
        if (parsed->version) return host::cli::printVersions();
        host::installInterruptHandler(host::cli::kExitInterrupted);
        return host::cli::runProgram(parsed->config);
    } catch (const std::exception& e) {
        std::cerr << "ovr: internal failure: " << e.what() << "\n";
        return host::cli::kExitHostFailed;
    }
}
