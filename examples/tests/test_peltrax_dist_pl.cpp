// The PELTRAX example of negative binomial counts and t measurements with a
// random intercept fitted by pseudo-likelihood (examples/peltrax_dist_pl.ovr)
// runs through the whole host. The scale k is a covariance parameter of the pseudo-data
// (residual variance 1/mu + k under the log link), estimated with the
// subject variance. The fits agree with the doubly iterative scheme written
// out in R with a dense criterion
// (examples/tests/reference/peltrax_dist_pl_reference.{R,csv}).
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
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_dist_pl_reference.csv", model, quantity,
        name);
}

const fs::path& example_output() {
    static const fs::path out = [] {
        const examples_test::ProgramRun& r = examples_test::example_run("peltrax_dist_pl");
        EXPECT_EQ(r.status, 0) << "see " << r.out;
        return r.out;
    }();
    return out;
}

Table table(int step, const std::string& name) { return examples_test::step_table(example_output(), step, name); }

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return examples_test::relative_difference(got, want); }

struct Fit {
    int step;
    const char* model;  // model name of the reference file
    bool restricted;
};

class PeltraxNegativeBinomialPl : public ::testing::TestWithParam<Fit> {};
class PeltraxTPl : public ::testing::TestWithParam<Fit> {};

// The two covariance parameters by name (estimates to 1e-6), the intercept
// and slope with their standard errors (to se_tolerance) from (X'V^-1X)^-1
// of the final linear model, and -2 (restricted) log pseudo-likelihood of
// that model with its constants (to 1e-8).
void expect_fit(const Fit& f, const char* const (&covparms)[2], double se_tolerance) {
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << example_output();
    ASSERT_EQ(cp.rows.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(covparms[k]);
        EXPECT_EQ(cp.cell(k, "CovParm"), covparms[k]);
        EXPECT_LT(rel(number(cp, k, "Estimate"), ref(f.model, "covparm", covparms[k])), 1e-6);
    }
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates";
    ASSERT_EQ(pe.rows.size(), 2u);
    const char* effects[] = {"Intercept", "x"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(effects[i]);
        EXPECT_EQ(pe.cell(i, "Effect"), effects[i]);
        EXPECT_LT(rel(number(pe, i, "Estimate"), ref(f.model, "estimate", effects[i])), 1e-6);
        EXPECT_LT(rel(number(pe, i, "StdErr"), ref(f.model, "stderr", effects[i])), se_tolerance);
    }
    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), f.restricted ? "-2 Res Log Pseudo-Likelihood" : "-2 Log Pseudo-Likelihood");
    EXPECT_LT(rel(number(fit, 0, "Value"), ref(f.model, "m2ll")), 1e-8);
}

// The subject variance and the scale (with their standard errors), the
// fixed effects and the criterion are those of the scheme written out in R.
TEST_P(PeltraxNegativeBinomialPl, EstimatesAndCriterionAreTheSchemeWrittenOutInR) {
    const Fit& f = GetParam();
    expect_fit(f, {"Intercept", "Scale"}, 1e-6);
    const Table cp = table(f.step, "covparms");
    EXPECT_EQ(cp.cell(0, "Subject"), "s");
    EXPECT_EQ(cp.cell(1, "Subject"), "");
    for (std::size_t k = 0; k < 2; ++k) {
        const char* name = k == 0 ? "Intercept" : "Scale";
        SCOPED_TRACE(name);
        // Twice the inverse of the criterion's second derivatives on the
        // final pseudo-data (numDeriv in R).
        EXPECT_LT(rel(number(cp, k, "StdErr"), ref(f.model, "covparm_se", name)), 1e-4);
    }
}

// The loop converges with G positive definite, the last change below the
// tolerance, in no more than twice the outer iterations of the R scheme.
TEST_P(PeltraxNegativeBinomialPl, OuterIterationsConverge) {
    const Fit& f = GetParam();
    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    EXPECT_EQ(conv.cell(0, "pdG"), "1");
    const Table h = table(f.step, "iterhistory");
    ASSERT_TRUE(h.exists);
    const std::size_t n = h.rows.size();
    ASSERT_GE(n, 2u);
    EXPECT_LE(double(n), 2.0 * ref(f.model, "iterations"));
    EXPECT_LT(number(h, n - 1, "Change"), 1.110223024625157e-08);
}

INSTANTIATE_TEST_SUITE_P(Models, PeltraxNegativeBinomialPl,
                         ::testing::Values(Fit{1, "negbin_rspl", true}, Fit{2, "negbin_mspl", false}),
                         [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

// A t response with the identity link: the pseudo-data are the responses,
// so each fit is the linear mixed model of lme4::lmer (REML for RSPL, ML for
// MSPL) with the residual variance the scale times df / (df - 2); the scale
// is profiled and listed as the Residual.
TEST_P(PeltraxTPl, FitIsTheLinearMixedModel) {
    const Fit& f = GetParam();
    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    expect_fit(f, {"Intercept", "Residual"}, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Models, PeltraxTPl, ::testing::Values(Fit{3, "t_rspl", true}, Fit{4, "t_mspl", false}),
                         [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

}  // namespace
