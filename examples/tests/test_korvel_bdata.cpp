// Given values of the random effects (BDATA= on the RANDOM statement): the
// objective carries b'G^-1 b beside the restricted likelihood. Dyestuff with
// six given Batch effects, fitted with Batch as one subject's six columns
// and as six subjects of one column, against the criterion written out and
// minimised in R (examples/tests/reference/korvel_bdata.R); and the data
// sets that cannot serve, refused with a message and an error status.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_bdata");

std::string program(const char* random, const char* data) {
    return std::string("proc korvel data=dyestuff;\n  class Batch;\n  model Yield = / solution;\n"
                       "  random ") +
           random + " bdata=" + data + ";\nrun;\n";
}

TEST(KorvelBdata, TheFitMinimisesTheCriterionWithTheGivenEffects) {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_bdata.csv"});
    const struct {
        const char* name;
        const char* random;
        const char* first;  // CovParm of the Batch variance
    } cases[] = {{"columns", "Batch /", "Batch"}, {"subjects", "intercept / subject=Batch", "Intercept"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const fs::path out = kRuns.run(c.name, program(c.random, "dyestuff_effects"), &status);
        EXPECT_LE(status, host::cli::kExitWarnings) << "see " << out;
        const Table convergence = load_table(out / "s1_convergencestatus.csv");
        EXPECT_EQ(convergence.cell(0, "Status"), "0") << convergence.cell(0, "Reason");
        const Table cp = load_table(out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), 2u) << "see " << out;
        EXPECT_EQ(cp.cell(0, "CovParm"), c.first);
        const double batch = ref.at("dyestuff_bdata|covparm|Batch");
        const double residual = ref.at("dyestuff_bdata|covparm|Residual");
        EXPECT_NEAR(std::stod(cp.cell(0, "Estimate")), batch, 1e-5 * batch);
        EXPECT_NEAR(std::stod(cp.cell(1, "Estimate")), residual, 1e-5 * residual);
        const Table fit = load_table(out / "s1_fitstatistics.csv");
        ASSERT_FALSE(fit.rows.empty());
        const double m2 = ref.at("dyestuff_bdata|m2rll|");
        EXPECT_NEAR(std::stod(fit.cell(0, "Value")), m2, 1e-9 * m2);
        // Not the fit without the given effects.
        EXPECT_GT(std::fabs(std::stod(fit.cell(0, "Value")) - ref.at("dyestuff_bdata|m2rll_without|")), 1.0);
        const Table sf = load_table(out / "s1_solutionf.csv");
        ASSERT_EQ(sf.rows.size(), 1u);
        EXPECT_NEAR(std::stod(sf.cell(0, "Estimate")), ref.at("dyestuff_bdata|fixed|Intercept"), 1e-9 * 1527.5);
    }
}

TEST(KorvelBdataRefused, ByAMessageAndAStatus) {
    const struct {
        const char* name;
        const char* data;
        const char* message;
    } cases[] = {
        {"no_estimate", "effects_noestimate", "The BDATA= data set needs a numeric variable named Estimate."},
        {"text", "effects_text", "The variable Estimate of the BDATA= data set must be numeric."},
        {"short", "effects_short", "The BDATA= data set has fewer observations than needed."},
        {"missing", "effects_missing", "A row, column or value of the BDATA= data set is missing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const fs::path out = kRuns.run(c.name, program("Batch /", c.data), &status);
        EXPECT_GT(status, host::cli::kExitWarnings);
        std::ifstream log(out / (std::string(c.name) + ".log"));
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(out / "s1_covparms.csv"));
    }
}

}  // namespace
