// The PARMS statement of PELTRAX run through the whole host: starting values
// written as one value per parameter, as candidate lists searched for the
// best point, and the counts that do not fit the model. The dyestuff REML fit
// is checked against lme4 (REML criterion 319.6543, batch variance 1764.05,
// residual variance 2451.25).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::load_table;
using examples_test::Table;

const char* kModel =
    "  class Batch;\n"
    "  model Yield = ;\n"
    "  random intercept / subject=Batch;\n";

std::string step(const std::string& parms) {
    return "proc peltrax data=dyestuff;\n" + std::string(kModel) + parms + "run;\n";
}

const examples_test::ProgramRun& run() {
    static const auto r = examples_test::program_runs("ovr_peltrax_parms")
                              .once("parms", step("") + step("  parms (500) (4000);\n") +
                                                 step("  parms (100 1764 9000) (1000 2451);\n") +
                                                 step("  parms (1000) (2000) (3);\n") +
                                                 step("  parms (1764) (2451) / hold=1;\n") +
                                                 step("  parms (1764) (2451) / noiter;\n") +
                                                 step("  parms 1 2 3 4;\n"));
    return r;
}

int step_status(int s) {
    const size_t table = run().log.find("Step    Procedure");
    if (table == std::string::npos) return -1;
    std::istringstream in(run().log.substr(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream cells(line);
        int n = 0, status = -1;
        std::string procedure;
        if (cells >> n >> procedure >> status && n == s) return status;
    }
    return -1;
}

double number(int s, const std::string& name, std::size_t row, const std::string& column) {
    const Table t = load_table(run().out / ("s" + std::to_string(s) + "_" + name + ".csv"));
    EXPECT_TRUE(t.exists) << "no " << name << " for step " << s << " in " << run().out;
    if (!t.exists || row >= t.rows.size()) return NAN;
    return examples_test::table_number(t, row, column);
}

// Whatever point the fit starts from, given or searched, it ends at the
// restricted likelihood's maximum.
TEST(PeltraxParms, StartingValuesAndGridsReachTheSameFit) {
    for (int s : {1, 2, 3, 5, 6}) {
        SCOPED_TRACE("step " + std::to_string(s));
        EXPECT_NEAR(number(s, "covparms", 0, "Estimate"), 1764.05, 0.5);
        EXPECT_NEAR(number(s, "covparms", 1, "Estimate"), 2451.25, 0.5);
        EXPECT_NEAR(number(s, "fitstatistics", 0, "Value"), 319.6543, 1e-3);
    }
    for (int s : {1, 2, 3}) EXPECT_EQ(step_status(s), 0);
}

// A count that differs from the model's parameters (the residual variance
// is the last) ends the step with the count named; HOLD= and NOITER cannot
// keep a value while the residual variance is profiled: the fit goes on
// without them and says so.
TEST(PeltraxParms, WrongCountsEndTheStepAndRefusedOptionsWarn) {
    const std::string& log = run().log;
    EXPECT_NE(log.find("The PARMS statement must give 2 values; it gives 3."), std::string::npos) << log;
    EXPECT_NE(log.find("The PARMS statement must give 2 values; it gives 4."), std::string::npos) << log;
    EXPECT_EQ(step_status(4), 1012);
    EXPECT_EQ(step_status(7), 1012);
    EXPECT_NE(log.find("WARNING: HOLD= of the PARMS statement is not applied"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: NOITER of the PARMS statement is not applied"), std::string::npos) << log;
    EXPECT_EQ(step_status(5), 4);
    EXPECT_EQ(step_status(6), 4);
}

}  // namespace
