// The PELTRAX example of negative binomial counts with an R-side structure
// (examples/peltrax_scale_rside.ovr): the scale k is added to each row's
// variance, so R moves with k and with the structure parameter together.
// The reference (examples/tests/reference/peltrax_negbin_rside_reference.{R,csv})
// writes the linearisation out, iterates the restricted criterion of the
// pseudo-data to its fixed point and takes the standard errors of the
// covariance parameters from numDeriv's Hessian of that criterion: they need
// the second derivatives of R in the scale and the structure parameter, and
// in the scale twice.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

struct Case {
    int step;
    const char* model;
    const char* structure;
};

class PeltraxScaleRside : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxScaleRside, CovarianceParametersAndTheirErrorsAgreeWithTheWrittenOutFit) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_negbin_rside_reference.csv";
    const auto want = [&](const std::string& quantity, const std::string& name) {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_scale_rside");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists) << "no ConvergenceStatus in step " << c.step;
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const Table cp = examples_test::step_table(out, c.step, "covparms");
    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    ASSERT_TRUE(cp.exists && pe.exists);
    ASSERT_EQ(cp.rows.size(), 2u);
    const std::string names[] = {c.structure, "Scale"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(cp.cell(i, "CovParm"), names[i]);
        EXPECT_NEAR(examples_test::table_number(cp, i, "Estimate"), want("estimate", names[i]), 1e-6);
        const double se = want("stderr", names[i]);
        EXPECT_NEAR(examples_test::table_number(cp, i, "StdErr"), se, 2e-5 * se);
    }
    ASSERT_EQ(pe.rows.size(), 2u);
    EXPECT_NEAR(examples_test::table_number(pe, 0, "Estimate"), want("estimate", "Intercept"), 1e-6);
    EXPECT_NEAR(examples_test::table_number(pe, 1, "Estimate"), want("estimate", "x"), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Structures, PeltraxScaleRside,
                         ::testing::Values(Case{1, "ar1", "AR(1)"}, Case{2, "cs", "CS"}));

}  // namespace
