// The PELTRAX example of a beta response with a random intercept
// (examples/peltrax_beta_pl.ovr) runs through the whole host. Its restricted
// pseudo-likelihood fit is set beside the same doubly iterative fit in R with
// lme4 as the weighted linear mixed model
// (examples/tests/reference/peltrax_beta_pl_reference.{R,csv}): fixed effects
// and their standard errors, the subject variance and the residual variance
// 1 / (1 + phi). glmmTMB's maximum likelihood values in the same file are a
// different method, kept for comparison only.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_beta_pl_reference.csv",
                                       "rspl", quantity, name);
}

Table step_table(const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_beta_pl"), 1, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return examples_test::relative_difference(got, want); }

TEST(PeltraxBetaPl, AgreesWithTheWeightedLinearMixedModelLoop) {
    const Table conv = step_table("convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");

    const Table pe = step_table("parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 2u);
    const char* names[] = {"Intercept", "x"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(names[r]);
        EXPECT_EQ(pe.cell(r, "Effect"), names[r]);
        EXPECT_NEAR(number(pe, r, "Estimate"), ref("estimate", names[r]), 1e-6);
        EXPECT_LT(rel(number(pe, r, "StdErr"), ref("stderr", names[r])), 1e-5);
    }

    // lme4's optimum is known to about 1e-6 relative in the variances.
    const Table cp = step_table("covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 2u);
    EXPECT_EQ(cp.cell(0, "CovParm"), "Intercept");
    EXPECT_LT(rel(number(cp, 0, "Estimate"), ref("covparm", "Intercept")), 1e-5);
    EXPECT_EQ(cp.cell(1, "CovParm"), "Residual");
    EXPECT_LT(rel(number(cp, 1, "Estimate"), ref("residual")), 1e-5);
    EXPECT_LT(rel(1.0 / number(cp, 1, "Estimate") - 1.0, ref("phi")), 1e-5);
}

}  // namespace
