// The NLOPTIONS statement's line search, step damping, objective size and
// amount of output through the whole host, on the Laplace fit of the cbpp
// herds (a quasi-Newton search of five parameters with an iteration history
// of its own). Every line search and damping reaches the optimum of the
// reference (examples/tests/reference/peltrax_laplace_reference.csv, from
// lme4's glmer) by its own path; the print words choose the optimisation
// tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::relative_difference;
using examples_test::Table;
using examples_test::table_number;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_peltrax_nloptions");

std::string program(const std::string& options) {
    return "proc peltrax data=cbpp method=laplace;\n  class herd period;\n"
           "  model incidence/size = period / dist=binomial;\n  random intercept / subject=herd;\n"
           "  nloptions " + options + ";\nrun;\n";
}

double optimum() {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_reference.csv",
                                       "cbpp_laplace", "m2ll");
}

const examples_test::ProgramRun& default_run() {
    static const examples_test::ProgramRun r = kRuns.once("nlo_default", program(""));
    return r;
}

// The searches: the history of each against the default's (LINESEARCH=4, the
// quasi-Newton search's own, and the weak condition of 8 take the same steps
// here; DAMPSTEP=2 never binds, nor does an FSIZE= below the objective), and
// the end of each at the optimum; a large FSIZE= meets the relative gradient
// criterion early, a few iterations in.
TEST(PeltraxNloptions, SearchesReachTheOptimumEachByItsOwnPath) {
    struct Case {
        const char* name;
        const char* options;
        bool same_history;
        bool at_optimum;
    };
    const Case cases[] = {
        {"lis1", "linesearch=1", false, true},  {"lis2", "linesearch=2", false, true},
        {"lis3", "linesearch=3", false, true},  {"lis4", "linesearch=4", true, true},
        {"lis5", "linesearch=5", false, true},  {"lis6", "linesearch=6", false, true},
        {"lis7", "linesearch=7", false, true},  {"lis8", "linesearch=8", true, true},
        {"damp", "dampstep", true, true},       {"damp05", "dampstep=0.5", false, true},
        {"damp01", "dampstep=0.1", false, true}, {"damp_lis2", "linesearch=2 dampstep=0.5", false, true},
        {"fsize_small", "fsize=100", true, true}, {"fsize_large", "fsize=1e8", false, false},
    };
    const examples_test::ProgramRun& base = default_run();
    ASSERT_EQ(base.status, 0) << base.log;
    const Table base_history = examples_test::step_table(base.out, 1, "iterhistory");
    ASSERT_TRUE(base_history.exists) << "see " << base.out;
    const Table base_fit = examples_test::step_table(base.out, 1, "fitstatistics");
    EXPECT_LT(relative_difference(table_number(base_fit, 0, "Value"), optimum()), 1e-8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const examples_test::ProgramRun r = kRuns.once(std::string("nlo_") + c.name, program(c.options));
        ASSERT_EQ(r.status, 0) << r.log;
        const Table history = examples_test::step_table(r.out, 1, "iterhistory");
        ASSERT_TRUE(history.exists) << "see " << r.out;
        EXPECT_EQ(history.rows == base_history.rows, c.same_history);
        const Table fit = examples_test::step_table(r.out, 1, "fitstatistics");
        ASSERT_TRUE(fit.exists);
        const double m2ll = table_number(fit, 0, "Value");
        EXPECT_GE(m2ll, optimum() - 1e-6);
        if (c.at_optimum) {
            EXPECT_LT(relative_difference(m2ll, optimum()), 1e-8);
        } else {
            EXPECT_GT(m2ll - optimum(), 1e-3);
            EXPECT_LT(history.rows.size(), base_history.rows.size());
        }
        const Table status = examples_test::step_table(r.out, 1, "convergencestatus");
        EXPECT_NE(status.cell(0, "Reason").find("GCONV"), std::string::npos);
    }
    // LIS= is LINESEARCH=.
    const examples_test::ProgramRun alias = kRuns.once("nlo_lis3_alias", program("lis=3"));
    const examples_test::ProgramRun named = kRuns.once("nlo_lis3", program("linesearch=3"));
    const Table alias_history = examples_test::step_table(alias.out, 1, "iterhistory");
    ASSERT_TRUE(alias_history.exists);
    EXPECT_EQ(alias_history.rows, examples_test::step_table(named.out, 1, "iterhistory").rows);
}

// The print words: which optimisation tables a fit shows, and whether the
// history has the parameters and gradients; the other tables and the
// numbers stay.
TEST(PeltraxNloptions, PrintWordsChooseTheOptimisationTables) {
    struct Case {
        const char* name;
        const char* options;
        bool info, history, status, details;
    };
    const Case cases[] = {
        {"default", "", true, true, true, false},
        {"noprint", "noprint", false, false, false, false},
        {"psummary", "psummary", false, false, true, false},
        {"pshort", "pshort", true, false, true, false},
        {"phistory", "phistory", false, true, true, false},
        {"pall", "pall", true, true, true, true},
        {"all", "all", true, true, true, true},
        {"psummary_phistory", "psummary phistory", false, true, true, false},
        {"noprint_pshort", "noprint pshort", true, false, true, false},
    };
    const Table base_fit = examples_test::step_table(default_run().out, 1, "fitstatistics");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r =
            c.options[0] ? kRuns.once(std::string("nlo_print_") + c.name, program(c.options)) : default_run();
        ASSERT_EQ(r.status, 0) << r.log;
        EXPECT_EQ(examples_test::step_table(r.out, 1, "optinfo").exists, c.info);
        const Table history = examples_test::step_table(r.out, 1, "iterhistory");
        EXPECT_EQ(history.exists, c.history);
        EXPECT_EQ(examples_test::step_table(r.out, 1, "convergencestatus").exists, c.status);
        if (history.exists) EXPECT_EQ(history.col("Parm1") >= 0 && history.col("Gradient1") >= 0, c.details);
        const Table fit = examples_test::step_table(r.out, 1, "fitstatistics");
        ASSERT_TRUE(fit.exists);
        EXPECT_EQ(fit.rows, base_fit.rows);
        EXPECT_TRUE(examples_test::step_table(r.out, 1, "parameterestimates").exists);
    }
}

}  // namespace
