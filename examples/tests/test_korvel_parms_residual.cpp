// PARMS in a model without covariance structures: its value for the
// residual variance is where the fit starts, and the residual variance's
// closed form is the fit, so any start gives the tables of the fit without
// PARMS; only NOITER with NOPROFILE, or HOLD=, keep the value given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

struct Case {
    const char* proc;   // PROC options
    const char* parms;  // the PARMS statement
    bool kept;          // the fit is at 1000, not at the closed form
};

const std::vector<Case> kCases = {
    {"", "parms (1000);", false},          {"", "parms (5000);", false},
    {" noprofile", "parms (1000);", false}, {" noprofile", "parms (5000);", false},
    {"", "parms (1000) / noiter;", false},  {" noprofile", "parms (1000) / noiter;", true},
    {"", "parms (1000) / hold=1;", true},
};

TEST(KorvelParmsResidual, StartsGiveTheFitWithoutParms) {
    std::string text = "proc korvel data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\nrun;\n";
    for (const Case& c : kCases)
        text += std::string("proc korvel data=sleepstudy") + c.proc +
                ";\n  class Subject;\n  model Reaction = Days;\n  " + c.parms + "\nrun;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_korvel_parms_residual").once("parms_residual", text);
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), kCases.size() + 1) << r.log;
    // The fit without PARMS: lm's RSS / (N - 2) and its F.
    const ex::Table fit0 = ex::step_table(r.out, 1, "fitstatistics");
    EXPECT_NEAR(ex::table_number(ex::step_table(r.out, 1, "covparms"), 0, "Estimate"), 2276.6944802, 1e-6);
    EXPECT_NEAR(ex::table_number(ex::step_table(r.out, 1, "tests3"), 0, "FValue"), 71.4644206, 1e-6);
    for (size_t i = 0; i < kCases.size(); ++i) {
        const Case& c = kCases[i];
        const int s = int(i) + 2;
        const std::string what = std::string(c.proc) + " " + c.parms;
        EXPECT_EQ(statuses[size_t(s - 1)], 0) << what;
        const double sigma2 = ex::table_number(ex::step_table(r.out, s, "covparms"), 0, "Estimate");
        const double m2 = ex::table_number(ex::step_table(r.out, s, "fitstatistics"), 0, "Value");
        const double f = ex::table_number(ex::step_table(r.out, s, "tests3"), 0, "FValue");
        if (c.kept) {
            EXPECT_EQ(sigma2, 1000.0) << what;
            EXPECT_NEAR(m2, 1974.4703019, 1e-6) << what;
            continue;
        }
        EXPECT_NEAR(sigma2, 2276.6944802, 1e-6) << what;
        EXPECT_NEAR(m2, ex::table_number(fit0, 0, "Value"), 1e-8) << what;
        EXPECT_NEAR(f, 71.4644206, 1e-6) << what;
    }
}

}  // namespace
