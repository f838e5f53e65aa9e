// PARMS starting values through the whole host: the fit starts where the
// statement says (its first objective is the reference optimum's when it
// starts there) and reaches the same optimum from elsewhere; a list of the
// wrong length is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_parms");

// Runs a one-step program on the example data; returns its output folder.
fs::path run_program(const std::string& name, const std::string& text, int* status) {
    return kRuns.run(name, text, status);
}

const std::map<std::string, double>& reference() {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_reference.csv"});
    return ref;
}

std::string program(const std::string& parms) {
    return "proc korvel data=sleepstudy convh=1e-12;\n  class Subject;\n  model Reaction = Days;\n"
           "  random intercept Days / subject=Subject type=vc;\n" + parms + "run;\n";
}

TEST(KorvelParms, TheFitStartsAtTheGivenValues) {
    const auto& ref = reference();
    const double a = ref.at("sleepstudy_vc_reml|covparm|Intercept");
    const double d = ref.at("sleepstudy_vc_reml|covparm|Days");
    const double e = ref.at("sleepstudy_vc_reml|covparm|Residual");
    const double m2rll = ref.at("sleepstudy_vc_reml|m2rll|");
    std::ostringstream at_optimum;
    at_optimum.precision(17);
    at_optimum << "  parms " << a << " " << d << " " << e << ";\n";
    struct Case {
        const char* name;
        std::string parms;
        bool starts_at_optimum;
    };
    const Case cases[] = {{"at_optimum", at_optimum.str(), true},
                          {"far", "  parms 100 1 1000;\n", false}};
    for (const Case& c : cases) {
        int status = 0;
        const fs::path out = run_program(c.name, program(c.parms), &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << c.name << ", see " << out;
        const Table history = load_table(out / "s1_iterhistory.csv");
        ASSERT_FALSE(history.rows.empty()) << c.name;
        const double first = std::stod(history.cell(0, "M2ResLogLike"));
        if (c.starts_at_optimum)
            EXPECT_NEAR(first, m2rll, 1e-9 * m2rll) << c.name;
        else
            EXPECT_GT(first, m2rll + 1.0) << c.name;
        const Table cp = load_table(out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 3u) << c.name;
        const double want[] = {a, d, e};
        for (size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want[i], 1e-6 * want[i]) << c.name << " " << i;
    }
}

TEST(KorvelParms, AListOfTheWrongLengthIsRefused) {
    for (const char* parms : {"  parms 600 30;\n", "  parms 600 30 600 1;\n"}) {
        int status = 0;
        const fs::path out = run_program("wrong_length", program(parms), &status);
        EXPECT_GT(status, host::cli::kExitWarnings) << parms;
        EXPECT_FALSE(fs::exists(out / "s1_covparms.csv")) << parms;
    }
}

}  // namespace
