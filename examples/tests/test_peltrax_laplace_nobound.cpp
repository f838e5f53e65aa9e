// The PELTRAX example of variances below 0 under NOBOUND
// (examples/peltrax_laplace_nobound.ovr) runs through the whole host. A
// normal response's estimate below 0 is the optimum of its exact -2 log L;
// a binomial herd variance held at -0.02, or estimated below 0, gives the
// Laplace criterion at its groups' stationary points, both written out in R
// (examples/tests/reference/peltrax_laplace_nobound_reference.{R,csv});
// without NOBOUND the variance stops at 0, the fit without herds (glm).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

struct Case {
    int step;
    const char* model;
    double m2ll_tol;      // relative
    double estimate_tol;  // absolute
    std::vector<std::string> covparms;
};

class PeltraxLaplaceNobound : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxLaplaceNobound, MeetsTheCriterionPastZero) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_nobound_reference.csv";
    const auto want = [&](const std::string& quantity, const std::string& name = "") {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_laplace_nobound");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
    const double m2ll = want("m2ll");
    examples_test::expect_converged_fit(conv, fit, m2ll, c.m2ll_tol * m2ll);

    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 2u);
    EXPECT_NEAR(examples_test::table_number(pe, 0, "Estimate"), want("estimate", "Intercept"), c.estimate_tol);
    EXPECT_NEAR(examples_test::table_number(pe, 1, "Estimate"), want("estimate", "x"), c.estimate_tol);
    // Standard errors come from the Hessian of the criterion: finite.
    EXPECT_TRUE(std::isfinite(examples_test::table_number(pe, 1, "StdErr")));

    const Table cp = examples_test::step_table(out, c.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), c.covparms.size());
    for (std::size_t r = 0; r < cp.rows.size(); ++r) {
        SCOPED_TRACE(c.covparms[r]);
        EXPECT_NEAR(examples_test::table_number(cp, r, "Estimate"), want("covparm", c.covparms[r]), c.estimate_tol);
    }
    // The herds' variance stopped at 0 where the criterion curves down
    // along it: the Hessian has no inverse there, and the variance no
    // standard error (a missing value).
    if (std::string(c.model) == "bounded") {
        EXPECT_LT(want("hessian", "covparm"), 0.0);
        EXPECT_TRUE(std::isnan(examples_test::table_number(cp, 0, "StdErr")));
    }
}

// A variance estimated at 0 where the criterion curves up along it (the
// binary answers of examples/peltrax_laplace_singular.ovr, step 1 by the
// Laplace approximation, step 2 by quadrature with five points) lies on an
// active bound: it is held there for the covariance of the estimates, so it
// has no standard error and the fixed effects have those of the fit without
// the effect (glm's, and glmer's singular fit's).
TEST(PeltraxLaplaceNobound, AVarianceAtZeroIsHeldForTheCovarianceOfTheEstimates) {
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_nobound_reference.csv";
    const auto want = [&](const std::string& name) {
        return examples_test::reference_in(file, "flat_held_at_0", "stderr", name);
    };
    const fs::path out = examples_test::example_output("peltrax_laplace_singular");
    for (int step : {1, 2}) {
        SCOPED_TRACE(step);
        const Table pe = examples_test::step_table(out, step, "parameterestimates");
        const Table cp = examples_test::step_table(out, step, "covparms");
        ASSERT_TRUE(pe.exists);
        ASSERT_TRUE(cp.exists);
        EXPECT_NEAR(examples_test::table_number(pe, 0, "StdErr"), want("Intercept"), 1e-5 * want("Intercept"));
        EXPECT_NEAR(examples_test::table_number(pe, 1, "StdErr"), want("x"), 1e-5 * want("x"));
        EXPECT_EQ(examples_test::table_number(cp, 0, "Estimate"), 0.0);
        EXPECT_TRUE(std::isnan(examples_test::table_number(cp, 0, "StdErr")));
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, PeltraxLaplaceNobound,
                         ::testing::Values(Case{1, "normal", 1e-10, 1e-5, {"Intercept", "Residual"}},
                                           Case{2, "held", 1e-10, 1e-5, {"Intercept"}},
                                           Case{3, "bounded", 1e-9, 1e-5, {"Intercept"}},
                                           Case{4, "free", 1e-9, 1e-5, {"Intercept"}}),
                         [](const ::testing::TestParamInfo<Case>& i) { return "step" + std::to_string(i.param.step); });

}  // namespace
