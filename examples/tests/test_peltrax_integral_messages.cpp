// Messages of the Laplace approximation and quadrature. EBDETAILS names the
// subject whose random-effects mode was not found: by its SUBJECT= effect
// and levels ("herd 1", 839/774), by its number where the SUBJECT= effect
// has no single CLASS variable to name it (839/775), and no subject without
// SUBJECT= (839/776).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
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

}  // namespace
