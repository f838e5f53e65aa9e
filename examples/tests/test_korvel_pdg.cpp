// pdG of the ConvergenceStatus row says whether G at the estimates is
// positive definite, with a note when it is not: a variance component at
// its bound 0 (or held there) makes G singular, on the dense road and on
// the sparse one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

struct Case {
    const char* what;
    const char* proc;
    const char* random;
    int pdg;
};

// Sex*Subject is estimated at 0 in orthodont; age*Subject is not.
const std::vector<Case> kCases = {
    {"every variance above 0", "", "  random intercept / subject=Subject;\n  random age*Subject;\n", 1},
    {"one variance at 0", "", "  random intercept / subject=Subject;\n  random Sex*Subject;\n", 0},
    {"every variance above 0, sparse", " sparse", "  random Subject age*Sex*Subject;\n", 1},
    {"one variance held at 0, sparse", " sparse",
     "  random Subject age*Sex*Subject;\n  parms (2.4) (0) (1.86) / hold=2;\n", 0},
};

TEST(KorvelPdG, SingularGIsReportedWithANote) {
    auto& runs = ex::program_runs("ovr_korvel_pdg");
    int n = 0;
    for (const Case& c : kCases) {
        const ex::ProgramRun r = runs.once("pdg" + std::to_string(++n),
                                           std::string("proc korvel data=orthodont") + c.proc +
                                               ";\n  class Subject Sex;\n  model distance = age Sex age*Sex;\n" +
                                               c.random + "run;\n");
        const ex::Table t = ex::step_table(r.out, 1, "convergencestatus");
        ASSERT_TRUE(t.exists) << c.what << "\n" << r.log;
        EXPECT_EQ(t.cell(0, "pdG"), std::to_string(c.pdg)) << c.what;
        const bool noted = r.log.find("The estimated G matrix is not positive definite.") != std::string::npos;
        EXPECT_EQ(noted, c.pdg == 0) << c.what << "\n" << r.log;
    }
}

}  // namespace
