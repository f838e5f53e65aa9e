// The PELTRAX example of fits whose G is singular
// (examples/peltrax_laplace_singular.ovr) runs through the whole host. A
// variance on its bound of 0 gives the fit without the effect (glm, and
// glmer's singular fit); a G held at a matrix of rank 1 gives the Laplace
// and quadrature criteria written out in R with u = Lambda v
// (examples/tests/reference/peltrax_laplace_singular_reference.{R,csv}); G
// estimated through its Cholesky factor reaches the optimum of that
// criterion, a G of rank 1 as in glmer's singular fit (whose optimiser stops
// a little above it).
#include <gtest/gtest.h>

#include <algorithm>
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
    double covparm_tol;   // absolute; < 0: the covariance parameters are held
    std::vector<std::string> covparms;
};

class PeltraxLaplaceSingular : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxLaplaceSingular, MeetsTheCriterionWithoutGInverse) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_singular_reference.csv";
    const auto want = [&](const std::string& quantity, const std::string& name = "") {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_laplace_singular");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");

    const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Likelihood");
    const double m2ll = want("m2ll");
    EXPECT_NEAR(examples_test::table_number(fit, 0, "Value"), m2ll, c.m2ll_tol * m2ll);

    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 2u);
    EXPECT_NEAR(examples_test::table_number(pe, 0, "Estimate"), want("estimate", "Intercept"), c.estimate_tol);
    EXPECT_NEAR(examples_test::table_number(pe, 1, "Estimate"), want("estimate", "x"), c.estimate_tol);

    const Table cp = examples_test::step_table(out, c.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), c.covparms.size());
    if (c.covparm_tol < 0) return;
    if (std::string(c.model) == "ridge_chol") {
        // G = L L' of the factor's rows; its second pivot is 0.
        const double l11 = examples_test::table_number(cp, 0, "Estimate");
        const double l21 = examples_test::table_number(cp, 1, "Estimate");
        const double l22 = examples_test::table_number(cp, 2, "Estimate");
        EXPECT_NEAR(l22, 0.0, c.covparm_tol);
        EXPECT_NEAR(l11 * l11, want("g", "UN(1,1)"), c.covparm_tol);
        EXPECT_NEAR(l21 * l11, want("g", "UN(2,1)"), c.covparm_tol);
        EXPECT_NEAR(l21 * l21 + l22 * l22, want("g", "UN(2,2)"), c.covparm_tol);
        EXPECT_LT(examples_test::table_number(fit, 0, "Value"), want("glmer_m2ll"));
        return;
    }
    for (std::size_t r = 0; r < cp.rows.size(); ++r) {
        SCOPED_TRACE(c.covparms[r]);
        EXPECT_NEAR(examples_test::table_number(cp, r, "Estimate"), want("covparm", c.covparms[r]), c.covparm_tol);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PeltraxLaplaceSingular,
    ::testing::Values(Case{1, "flat", 1e-9, 1e-5, 1e-8, {"Intercept"}},
                      Case{2, "flat", 1e-9, 1e-5, 1e-8, {"Intercept"}},
                      Case{3, "flat", 1e-12, 1e-5, 0, {"Intercept"}},
                      Case{4, "ridge_held", 1e-10, 1e-5, -1, {"UN(1,1)", "UN(2,1)", "UN(2,2)"}},
                      Case{5, "ridge_held_q3", 1e-10, 1e-5, -1, {"UN(1,1)", "UN(2,1)", "UN(2,2)"}},
                      Case{6, "ridge_chol", 1e-10, 1e-5, 1e-5, {"CHOL(1,1)", "CHOL(2,1)", "CHOL(2,2)"}},
                      Case{7, "flat", 1e-9, 1e-5, 1e-8, {"Intercept"}}),
    [](const ::testing::TestParamInfo<Case>& i) { return "step" + std::to_string(i.param.step); });

// The empirical covariance of a quadrature fit whose variance is 0 (steps 8
// and 9, one-level and multilevel grid): formed, the same by both grids, and
// not the model-based one of step 2 (the same fit without EMPIRICAL). The
// variance lies on its bound, held there for the covariance: no standard
// error of its own. The one-level grid's Hessian differences its analytic
// gradient, the multilevel grid's is a second difference of values with the
// step 1e-4; the standard errors agree to the error of that step.
TEST(PeltraxLaplaceSingularEmpirical, IsFormedByBothGrids) {
    const fs::path out = examples_test::example_output("peltrax_laplace_singular");
    const Table model_pe = examples_test::step_table(out, 2, "parameterestimates");
    ASSERT_TRUE(model_pe.exists);
    std::vector<double> se[2];
    for (int k = 0; k < 2; ++k) {
        const int step = 8 + k;
        SCOPED_TRACE(step);
        const Table pe = examples_test::step_table(out, step, "parameterestimates");
        const Table cp = examples_test::step_table(out, step, "covparms");
        ASSERT_TRUE(pe.exists);
        ASSERT_TRUE(cp.exists);
        EXPECT_EQ(examples_test::table_number(cp, 0, "Estimate"), 0.0);
        for (std::size_t r = 0; r < 2; ++r) se[k].push_back(examples_test::table_number(pe, r, "StdErr"));
        se[k].push_back(examples_test::table_number(cp, 0, "StdErr"));
        for (std::size_t r = 0; r < 2; ++r) EXPECT_TRUE(std::isfinite(se[k][r]) && se[k][r] > 0);
        EXPECT_TRUE(std::isnan(se[k][2]));
        for (std::size_t r = 0; r < 2; ++r)
            EXPECT_GT(std::fabs(se[k][r] - examples_test::table_number(model_pe, r, "StdErr")), 1e-3);
    }
    for (std::size_t r = 0; r < 2; ++r) EXPECT_NEAR(se[1][r], se[0][r], 1e-5 * se[0][r]);
}

}  // namespace
