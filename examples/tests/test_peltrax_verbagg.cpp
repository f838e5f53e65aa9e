// The PELTRAX example of a binary response with two crossed random
// intercepts fitted by the Laplace approximation (examples/peltrax_verbagg.ovr)
// runs through the whole host with its tables saved, and agrees with glmer's
// fit of the same model with nAGQ = 1
// (examples/tests/reference/peltrax_verbagg_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::relative_difference;
using examples_test::table_number;

double ref(const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_verbagg_reference.csv",
                                       "verbagg_laplace", quantity, name);
}

examples_test::Table table(const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_verbagg"), 1, name);
}

// -2 log L to 1e-9 relative; the fixed effects (the last sorted level the
// reference) to 1e-5 with standard errors from the Hessian over all
// parameters to 1e-3 (glmer's Hessian is numerical); the two variances,
// each with its own statement's subject, to 1e-5 and their standard errors
// to 1e-3. The likelihood is flat enough here that two optimisers agreeing
// to 1e-12 in -2 log L differ by some 1e-6 in the estimates.
TEST(PeltraxCrossedLaplace, AgreesWithGlmer) {
    const auto fit = table("fitstatistics");
    examples_test::expect_converged_fit(table("convergencestatus"), fit, ref("m2ll"), 1e-9 * ref("m2ll"));
    EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref("m2ll")), 1e-9);

    const auto pe = table("parameterestimates");
    ASSERT_TRUE(pe.exists);
    struct Row {
        std::size_t row;
        const char* name;
    };
    const Row rows[] = {{0, "Intercept"},   {1, "Anger"},       {2, "Gender F"},
                        {4, "btype curse"}, {5, "btype scold"}, {7, "situ other"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(table_number(pe, r.row, "Estimate"), ref("estimate", r.name), 1e-5);
        EXPECT_LT(relative_difference(table_number(pe, r.row, "StdErr"), ref("stderr", r.name)), 1e-3);
    }
    for (std::size_t aliased : {3, 6, 8}) EXPECT_EQ(pe.cell(aliased, "StdErr"), ".");

    const auto cp = table("covparms");
    ASSERT_TRUE(cp.exists);
    const char* subjects[] = {"id", "item"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(subjects[i]);
        EXPECT_EQ(cp.cell(i, "Subject"), subjects[i]);
        EXPECT_LT(relative_difference(table_number(cp, i, "Estimate"), ref("covparm", subjects[i])), 1e-5);
        EXPECT_LT(relative_difference(table_number(cp, i, "StdErr"), ref("covparm_se", subjects[i])), 1e-3);
    }
}

}  // namespace
