// The PELTRAX example of two scaled distributions taken from the data
// (examples/peltrax_byobs_scales.ovr): a normal, a gamma and a Poisson
// response of each subject sharing one random intercept. Each scaled
// distribution has a scale parameter of its own that belongs to its rows
// alone. The reference (examples/tests/reference/peltrax_byobs_scales_reference.{R,csv})
// writes out the linearisation with the linear mixed model of the
// pseudo-data (two residual variances, checked there against nlme's lme
// with varIdent by distribution) and iterates it to its fixed point, RSPL
// and MSPL; and the Laplace and five-point quadrature criteria with each
// row's log likelihood at its own distribution's scale, optimised by nlminb
// with standard errors from numDeriv's Hessian.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

struct Case {
    int step;
    const char* model;
    bool integral;
};

class PeltraxTwoScales : public ::testing::TestWithParam<Case> {};

const char* const kFixed[] = {"inn", "ig", "ip", "xn", "xg", "xp"};
const char* const kCovParms[] = {"Intercept", "Scale (Normal)", "Scale (Gamma)"};

// The fixed effects with their standard errors, the variance of the shared
// intercept and the two scales, each labelled by its distribution; for the
// integral methods also -2 log L and the standard errors of the covariance
// parameters.
TEST_P(PeltraxTwoScales, AgreesWithTheWrittenOutFit) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_byobs_scales_reference.csv";
    const auto want = [&](const std::string& quantity, const std::string& name = "") {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_byobs_scales");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists) << "no ConvergenceStatus in step " << c.step;
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    const Table cp = examples_test::step_table(out, c.step, "covparms");
    ASSERT_TRUE(pe.exists && cp.exists);
    ASSERT_EQ(pe.rows.size(), 6u);
    ASSERT_EQ(cp.rows.size(), 3u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(kFixed[i]);
        EXPECT_EQ(pe.cell(i, "Effect"), kFixed[i]);
        const double e = want("estimate", kFixed[i]);
        EXPECT_NEAR(number(pe, i, "Estimate"), e, c.integral ? 1e-5 * std::fabs(e) + 1e-7 : 1e-6);
        const double se = want("stderr", kFixed[i]);
        EXPECT_NEAR(number(pe, i, "StdErr"), se, c.integral ? 1e-4 * se : 1e-6);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(kCovParms[i]);
        EXPECT_EQ(cp.cell(i, "CovParm"), kCovParms[i]);
        const double e = want("estimate", kCovParms[i]);
        EXPECT_NEAR(number(cp, i, "Estimate"), e, c.integral ? 1e-5 * e : 1e-6);
        if (c.integral) {
            const double se = want("stderr", kCovParms[i]);
            EXPECT_NEAR(number(cp, i, "StdErr"), se, 1e-4 * se);
        }
    }
    if (c.integral) {
        const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
        ASSERT_TRUE(fit.exists);
        EXPECT_NEAR(number(fit, 0, "Value"), want("neg2loglik"), 1e-8 * want("neg2loglik"));
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxTwoScales,
                         ::testing::Values(Case{1, "rspl", false}, Case{2, "mspl", false},
                                           Case{3, "laplace", true}, Case{4, "quad5", true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

}  // namespace
