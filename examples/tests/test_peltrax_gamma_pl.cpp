// The PELTRAX example of a gamma response with a random intercept
// (examples/peltrax_gamma_pl.ovr) runs through the whole host. Its restricted
// and maximum pseudo-likelihood fits are set beside the same doubly
// iterative fits in R with lme4 as the linear mixed model of the pseudo-data
// (examples/tests/reference/peltrax_gamma_pl_reference.{R,csv}): fixed
// effects and their standard errors, the subject variance, the gamma scale
// (the residual variance) and the criterion. A response in other units, and
// a start from given values, reach the same fit.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_gamma_pl_reference.csv",
                                       model, quantity, name);
}

Table step_table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_gamma_pl"), step, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return examples_test::relative_difference(got, want); }

// Step 1 (RSPL), step 2 (MSPL), step 3 (RSPL on the response times 1000,
// whose intercept is larger by log 1000) and step 4 (RSPL from PARMS values
// far from the estimates) against the loop written out in R. The R loop
// stops at a relative change of 1e-8, where lme4's own tolerance begins.
TEST(PeltraxGammaPl, AgreesWithTheLinearMixedModelLoop) {
    const struct {
        int step;
        const char* model;
        double shift;
    } cases[] = {{1, "rspl", 0.0}, {2, "mspl", 0.0}, {3, "rspl", std::log(1000.0)}, {4, "rspl", 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        const Table conv = step_table(c.step, "convergencestatus");
        ASSERT_TRUE(conv.exists);
        EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");

        const Table pe = step_table(c.step, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        ASSERT_EQ(pe.rows.size(), 2u);
        const char* names[] = {"Intercept", "x"};
        for (std::size_t r = 0; r < 2; ++r) {
            SCOPED_TRACE(names[r]);
            EXPECT_EQ(pe.cell(r, "Effect"), names[r]);
            EXPECT_NEAR(number(pe, r, "Estimate"), ref(c.model, "estimate", names[r]) + (r == 0 ? c.shift : 0.0),
                        1e-6);
            EXPECT_LT(rel(number(pe, r, "StdErr"), ref(c.model, "stderr", names[r])), 1e-5);
        }
        const Table cp = step_table(c.step, "covparms");
        ASSERT_TRUE(cp.exists);
        ASSERT_EQ(cp.rows.size(), 2u);
        EXPECT_EQ(cp.cell(0, "CovParm"), "Intercept");
        EXPECT_LT(rel(number(cp, 0, "Estimate"), ref(c.model, "covparm", "Intercept")), 1e-5);
        EXPECT_EQ(cp.cell(1, "CovParm"), "Residual");
        EXPECT_LT(rel(number(cp, 1, "Estimate"), ref(c.model, "residual")), 1e-5);

        const Table fit = step_table(c.step, "fitstatistics");
        ASSERT_TRUE(fit.exists);
        EXPECT_LT(rel(number(fit, 0, "Value"), ref(c.model, "criterion")), 1e-8);
    }
}

}  // namespace
