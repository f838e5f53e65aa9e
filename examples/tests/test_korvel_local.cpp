// The LOCAL=EXP variance function of the REPEATED statement through the
// whole host: the estimates and -2 Res Log Like against the REML optimum
// written out directly and polished from nlme's varExp fit
// (examples/tests/reference/korvel_local_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_local");

struct LocalCase {
    const char* name;
    const char* statements;  // between MODEL and RUN
    const char* model;       // reference model
    std::vector<const char*> parameters;
};

class KorvelLocal : public ::testing::TestWithParam<LocalCase> {};

TEST_P(KorvelLocal, EstimatesAndLikelihoodAgreeWithTheReference) {
    // (LOCAL=EXP beside RANDOM statements: test_korvel_statements.cpp.)
    const LocalCase& lc = GetParam();
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_local_reference.csv"});
    const std::string text = std::string("proc korvel data=orthodont convh=1e-12;\n  class Subject Sex;\n"
                                         "  model distance = age Sex age*Sex;\n") +
                             lc.statements + "\nrun;\n";
    int status = 0;
    const fs::path out = kRuns.run(lc.name, text, &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), lc.parameters.size()) << "see " << out;
    for (size_t i = 0; i < lc.parameters.size(); ++i) {
        const double want = ref.at(std::string(lc.model) + "|covparm|" + lc.parameters[i]);
        const double got = std::stod(cp.cell(i, "Estimate"));
        EXPECT_NEAR(got, want, 1e-6 * std::max(std::fabs(want), 1.0)) << lc.parameters[i];
    }
    EXPECT_EQ(cp.cell(cp.rows.size() - 1, "CovParm"), "Residual");
    const Table convergence = load_table(out / "s1_convergencestatus.csv");
    EXPECT_EQ(convergence.cell(0, "Status"), "0") << convergence.cell(0, "Reason");
    const Table fit = load_table(out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty());
    const double want = ref.at(std::string(lc.model) + "|m2rll|");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), want, 1e-6 * std::fabs(want));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, KorvelLocal,
    ::testing::Values(
        // Variances growing exponentially with age: the exponent's
        // coefficient, then the profiled residual variance scaling them.
        LocalCase{"local_exp", "  repeated / subject=Subject local=exp(age);", "orthodont_local_exp",
                  {"EXP age", "Variance"}},
        // The same without SUBJECT=: R is diagonal either way.
        LocalCase{"local_exp_whole", "  repeated / local=exp(age);", "orthodont_local_exp",
                  {"EXP age", "Variance"}}),
    [](const ::testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

// A LOCAL=POM data set without the fixed effects' "Estimate" column is
// refused with a message naming it and an error status.
TEST(KorvelLocalRefused, ByAMessageAndAStatus) {
    const struct {
        const char* statements;
        const char* message;
    } cases[] = {
        {"  repeated / subject=Subject local=pom(orthodont);",
         "ERROR: The POM data set needs a numeric variable named Estimate."},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string name = "refused" + std::to_string(k++);
        int status = 0;
        const fs::path out = kRuns.run(name, std::string("proc korvel data=orthodont;\n  class Subject Sex;\n"
                                                         "  model distance = age Sex age*Sex;\n") +
                                                 c.statements + "\nrun;\n",
                                       &status);
        EXPECT_GT(status, host::cli::kExitWarnings) << c.statements;
        std::ifstream log(out / (name + ".log"));
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

}  // namespace
