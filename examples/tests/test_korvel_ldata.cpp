// LIN(q) structures whose coefficient matrices come from LDATA= data sets,
// through the whole host: the estimates and -2 Res Log Like against the
// REML criterion written out directly and minimised in R
// (examples/tests/reference/korvel_ldata_reference.R); the G-side case is
// the unstructured G written as three matrices, whose optimum is lme4's.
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

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_ldata");

struct LinCase {
    const char* name;
    const char* program;
    const char* model;  // reference model
    std::vector<const char*> parameters;
};

class KorvelLdata : public ::testing::TestWithParam<LinCase> {};

TEST_P(KorvelLdata, EstimatesAndLikelihoodAgreeWithTheDenseCriterion) {
    const LinCase& c = GetParam();
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_ldata_reference.csv"});
    int status = 0;
    const fs::path out = kRuns.run(c.name, c.program, &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const Table cp = load_table(out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), c.parameters.size()) << "see " << out;
    for (size_t i = 0; i < c.parameters.size(); ++i) {
        EXPECT_EQ(cp.cell(i, "CovParm"), c.parameters[i]);
        const double want = ref.at(std::string(c.model) + "|covparm|" + c.parameters[i]);
        const double got = std::stod(cp.cell(i, "Estimate"));
        EXPECT_NEAR(got, want, 1e-6 * std::max(std::fabs(want), 1.0)) << c.parameters[i];
    }
    const Table convergence = load_table(out / "s1_convergencestatus.csv");
    EXPECT_EQ(convergence.cell(0, "Status"), "0") << convergence.cell(0, "Reason");
    const Table fit = load_table(out / "s1_fitstatistics.csv");
    ASSERT_FALSE(fit.rows.empty());
    const double want = ref.at(std::string(c.model) + "|m2rll|");
    EXPECT_NEAR(std::stod(fit.cell(0, "Value")), want, 1e-6 * std::fabs(want));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, KorvelLdata,
    ::testing::Values(
        // R_i = t1 I + t2 T (T: neighbouring ages), the matrices in the
        // dense form Parm, Row, Col1 .. Col4. (The default start, each
        // matrix once, is I + T: not positive definite.)
        LinCase{"repeated_lin2",
                "proc korvel data=orthodont convh=1e-15;\n  class Subject Sex;\n"
                "  model distance = age Sex age*Sex;\n"
                "  repeated / subject=Subject type=lin(2) ldata=lin_band;\n  parms (5) (1);\nrun;\n",
                "orthodont_lin2",
                {"LIN(1)", "LIN(2)"}},
        // G = t1 L1 + t2 L2 + t3 L3 = [t1 t3; t3 t2], the matrices in the
        // sparse form Parm, Row, Col, Value: one element each, the others
        // 0; records whose Parm, Row or Col lies outside (1e300 among
        // them) are passed over.
        LinCase{"random_lin3",
                "proc korvel data=sleepstudy convh=1e-15;\n  class Subject;\n  model Reaction = Days;\n"
                "  random intercept Days / subject=Subject type=lin(3) ldata=lin_un;\nrun;\n",
                "sleepstudy_lin3",
                {"LIN(1)", "LIN(2)", "LIN(3)", "Residual"}}),
    [](const ::testing::TestParamInfo<LinCase>& info) { return std::string(info.param.name); });

// BY groups: each group reads the LDATA= matrices again and has its own fit.
TEST(KorvelLdataByGroups, EachGroupAgreesWithItsOwnCriterion) {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_ldata_reference.csv"});
    int status = 0;
    const fs::path out = kRuns.run("by_sex",
                                   "proc korvel data=orthodont convh=1e-15;\n  class Subject;\n"
                                   "  model distance = age;\n"
                                   "  repeated / subject=Subject type=lin(2) ldata=lin_band;\n"
                                   "  parms (5) (1);\n  by Sex notsorted;\nrun;\n",
                                   &status);
    EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
    const char* groups[] = {"Male", "Female"};  // in data order
    for (int g = 0; g < 2; ++g) {
        const Table cp = load_table(out / ("s1_covparms_g" + std::to_string(g + 1) + ".csv"));
        ASSERT_EQ(cp.rows.size(), 2u) << "see " << out;
        for (size_t i = 0; i < 2; ++i) {
            const std::string key = std::string("orthodont_lin2_") + groups[g] + "|covparm|" + cp.cell(i, "CovParm");
            const double want = ref.at(key);
            EXPECT_NEAR(std::stod(cp.cell(i, "Estimate")), want, 1e-6 * std::fabs(want)) << key;
        }
    }
}

// TYPE=LIN without LDATA=, an LDATA= data set without its variables, and one
// with a missing value: a message naming what is wrong and an error status.
TEST(KorvelLdataRefused, ByAMessageAndAStatus) {
    const struct {
        const char* name;
        const char* option;
        const char* message;
    } cases[] = {
        {"no_ldata", "", "TYPE=LIN needs its matrices: give LDATA= on the statement."},
        {"no_parm", " ldata=lin_noparm",
         "The LDATA= data set needs the variables Parm and Row and either Col with Value or Col1 to Col4."},
        {"missing_value", " ldata=lin_missing", "A row, column or value of the LDATA= data set is missing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const fs::path out =
            kRuns.run(c.name,
                      std::string("proc korvel data=orthodont;\n  class Subject Sex;\n"
                                  "  model distance = age Sex age*Sex;\n"
                                  "  repeated / subject=Subject type=lin(2)") +
                          c.option + ";\nrun;\n",
                      &status);
        EXPECT_GT(status, host::cli::kExitWarnings);
        std::ifstream log(out / (std::string(c.name) + ".log"));
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(out / "s1_covparms.csv"));
    }
}

}  // namespace
