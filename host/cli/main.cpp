// ovr: runs a program of procedure steps through the procedure modules.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "host/cli/arguments.h"
#include "host/cli/run_program.h"

namespace {

// The BLAS library starts its own threads when it is loaded, one per core,
// and they spin on the processor after every call before they sleep. The
// steps split their work over the host's threads and call BLAS on one thread
// each, so those threads only take processor time from the host's: unless
// the user chose a count, the program starts itself again with the count at
// one before any BLAS thread exists. When that fails the run goes on as it was.
void start_without_blas_threads(char** argv) {
    if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr) return;
    if (setenv("OPENBLAS_NUM_THREADS", "1", 1) != 0) return;
    execv("/proc/self/exe", argv);
    unsetenv("OPENBLAS_NUM_THREADS");
}

}  // namespace

int main(int argc, char** argv) {
    start_without_blas_threads(argv);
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
        return host::cli::runProgram(parsed->config);
    } catch (const std::exception& e) {
        std::cerr << "ovr: internal failure: " << e.what() << "\n";
        return host::cli::kExitHostFailed;
    }
}
