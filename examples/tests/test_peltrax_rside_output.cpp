// The OUTPUT data sets of examples/peltrax_rside_output.ovr: models whose
// residual covariance R has parameters of its own (a free scale of Poisson
// counts, first-order autoregressive residuals of counts, a residual
// variance per arm beside a random intercept of a normal response). Each
// row's residual variance is its diagonal element of R times the variance
// function; the Pearson and studentized residuals are scaled by it. The
// reference (examples/tests/reference/peltrax_rside_output_reference.{R,csv})
// refits the models in R (the pseudo-data fixed point by generalised least
// squares; REML for the normal response) and writes out every row.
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
    const char* data_set;
    const char* model;  // in the reference
    std::size_t rows;
    double tolerance;  // relative, absolute below 1
    std::vector<const char*> columns;  // the OUTPUT variables, named alike in the reference
};

class PeltraxRsideOutput : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxRsideOutput, StatisticsTakeTheRowsDiagonalOfR) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_rside_output_reference.csv";
    const fs::path out = examples_test::example_output("peltrax_rside_output");
    const Table t = examples_test::load_table(out / (std::string(c.data_set) + ".csv"));
    ASSERT_TRUE(t.exists) << "no " << c.data_set << " in " << out;
    ASSERT_EQ(t.rows.size(), c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) {
        const std::string obs = std::to_string(i + 1);
        SCOPED_TRACE("observation " + obs);
        for (const char* k : c.columns) {
            const double want = examples_test::reference_in(file, c.model, k, obs);
            EXPECT_NEAR(examples_test::table_number(t, i, k), want, c.tolerance * std::max(std::fabs(want), 1.0)) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fits, PeltraxRsideOutput,
    ::testing::Values(Case{"rside_scale", "scale", 60, 1e-6, {"eta", "v", "vmu", "r", "pr", "prmu", "st"}},
                      Case{"rside_ar1", "ar1", 60, 1e-6, {"eta", "v", "vmu", "r", "pr", "prmu", "st"}},
                      Case{"rside_arms", "arms", 144, 2e-5, {"eta", "eta_pa", "v", "v_pa", "vmu", "pr", "pr_pa", "st_pa"}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

// The REML criterion of the normal response is flat in the intercepts'
// variance (the fits above agree in it to some 1e-12 while the variance
// differs by 3e-6), so the marginal variances are held to the step's own
// covariance parameters as well: the diagonal of ZGZ' + R, the intercepts'
// variance plus the row's arm's residual variance, and R's diagonal alone
// given the random effects.
TEST(PeltraxRsideOutputClosedForm, NormalVariancesAreTheDiagonalOfV) {
    const fs::path out = examples_test::example_output("peltrax_rside_output");
    const Table t = examples_test::load_table(out / "rside_arms.csv");
    const Table cp = examples_test::step_table(out, 3, "covparms");
    ASSERT_TRUE(t.exists && cp.exists);
    ASSERT_EQ(cp.rows.size(), 3u);
    EXPECT_EQ(cp.cell(0, "CovParm"), "Intercept");
    const double s2 = examples_test::table_number(cp, 0, "Estimate");
    const double r[] = {examples_test::table_number(cp, 1, "Estimate"), examples_test::table_number(cp, 2, "Estimate")};
    EXPECT_EQ(cp.cell(1, "Group"), "arm A");
    EXPECT_EQ(cp.cell(2, "Group"), "arm B");
    ASSERT_EQ(t.rows.size(), 144u);
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        SCOPED_TRACE("observation " + std::to_string(i + 1));
        const double ra = r[t.cell(i, "arm") == "A" ? 0 : 1];
        EXPECT_NEAR(examples_test::table_number(t, i, "v_pa"), s2 + ra, 1e-9 * (s2 + ra));
        EXPECT_NEAR(examples_test::table_number(t, i, "v"), ra, 1e-9 * ra);
        EXPECT_NEAR(examples_test::table_number(t, i, "vmu"), ra, 1e-9 * ra);
        const double e = examples_test::table_number(t, i, "y") - examples_test::table_number(t, i, "eta_pa");
        EXPECT_NEAR(examples_test::table_number(t, i, "pr_pa"), e / std::sqrt(s2 + ra), 1e-9);
    }
}

}  // namespace
