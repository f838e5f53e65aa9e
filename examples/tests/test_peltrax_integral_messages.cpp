// Messages of the Laplace approximation and quadrature. EBDETAILS names the
// subject whose random-effects mode was not found: by its SUBJECT= effect
// and levels ("herd 1", 839/774), by its number where the SUBJECT= effect
// has no single CLASS variable to name it (839/775), and no subject without
// SUBJECT= (839/776).
//
// Work arrays of the integral approximation that cannot be had end the step
// with 839/877 and status 1016: a sweep of the allocation that fails
// (--fail-alloc-after) over the fit's start finds such failures, and every
// run that reports one ends with 1016.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "host/core/run_config.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

TEST(PeltraxIntegralMessages, ModeSearchFailureNamesTheSubject) {
    struct Case {
        const char* random;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"random intercept / subject=herd;", "WARNING: The random-effects mode of herd 1 could not be found at iteration"},
        {"random herd;", "WARNING: The random-effects mode could not be found at iteration"},
        {"random intercept / subject=herd*period;",
         "WARNING: The random-effects mode of subject 1 could not be found at iteration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.random);
        const std::string text = std::string("proc peltrax data=cbpp method=laplace ebstep=1 ebdetails;\n"
                                             "  class herd period;\n  model incidence/size = period;\n  ") +
                                 c.random + "\nrun;\n";
        const ex::ProgramRun r = ex::program_runs("ovr_peltrax_integral_messages").once("eb_details", text);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    }
}

TEST(PeltraxIntegralMessages, WorkArraysThatCannotBeHadEndTheStep) {
    const std::filesystem::path root = ex::program_runs("ovr_peltrax_integral_alloc").root() / "alloc";
    std::filesystem::create_directories(root);
    const std::filesystem::path program = root / "alloc.ovr";
    std::ofstream(program) << "proc peltrax data=cbpp method=laplace;\n  class herd period;\n"
                              "  model incidence/size = period;\n  random intercept / subject=herd;\nrun;\n";
    int reported = 0;
    for (int64_t n = 1; n <= 400 && reported == 0; ++n) {
        ::host::RunConfig c;
        c.programPath = program.string();
        c.programName = "alloc";
        c.dataDir = (std::filesystem::path(OVR_EXAMPLES_DIR) / "data").string();
        c.outDir = root.string();
        c.quiet = true;
        c.failAllocAfter = n;
        ::host::cli::runProgram(c);
        std::ifstream in(root / "alloc.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (log.find("ERROR: Not enough memory for the work arrays of the integral approximation.") == std::string::npos)
            continue;
        ++reported;
        const std::vector<int> statuses = ex::step_statuses(log);
        ASSERT_EQ(statuses.size(), 1u) << log;
        EXPECT_EQ(statuses[0], 1016) << "allocation " << n;
    }
    EXPECT_EQ(reported, 1);
}

}  // namespace
