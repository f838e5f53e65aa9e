// The PELTRAX example of mixed models whose distribution has a scale
// parameter, fitted by maximum likelihood (examples/peltrax_laplace_scale.ovr),
// runs through the whole host as `ovr --save-tables` runs it: reaction times
// (normal, random intercept) by the Laplace approximation and by adaptive
// quadrature, both the exact marginal likelihood of lmer with REML = FALSE,
// and a gamma and a negative binomial response by the Laplace approximation
// against glmmTMB (examples/tests/reference/peltrax_laplace_scale_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_scale_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

examples_test::ProgramRuns& runs() { return examples_test::program_runs("ovr_peltrax_laplace_scale"); }

int& example_status() {
    static int status = -1;
    return status;
}

const fs::path& example_output() {
    static const fs::path out = [] {
        const std::string text = examples_test::ProgramRuns::example_text("peltrax_laplace_scale");
        return runs().run("peltrax_laplace_scale", text, &example_status());
    }();
    return out;
}

Table table(int step, const std::string& name) {
    return load_table(example_output() / ("s" + std::to_string(step) + "_" + name + ".csv"));
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

struct CovRow {
    const char* label;  // CovParm column
    const char* name;   // name in the reference file
    const char* subject;
};

struct Fit {
    int step;
    const char* model;  // model name of the reference file
    std::vector<const char*> fixed;
    std::vector<CovRow> covparms;
};

const Fit kFits[] = {
    {1, "sleep_normal", {"Intercept", "Days"},
     {{"Intercept", "Intercept_var", "Subject"}, {"Residual", "Residual", ""}}},
    {2, "sleep_normal", {"Intercept", "Days"},
     {{"Intercept", "Intercept_var", "Subject"}, {"Residual", "Residual", ""}}},
    {3, "scaled_gamma", {"Intercept", "x"}, {{"Intercept", "Intercept_var", "s"}, {"Scale", "Scale", ""}}},
    {4, "scaled_negbin", {"Intercept", "x"}, {{"Intercept", "Intercept_var", "s"}, {"Scale", "Scale", ""}}},
};

class PeltraxScaleMaximumLikelihood : public ::testing::TestWithParam<Fit> {};

TEST(PeltraxScaleMaximumLikelihoodExample, RunsToTheEnd) {
    const fs::path out = example_output();
    EXPECT_EQ(example_status(), 0) << "see " << out;
}

// Fixed effects and their standard errors from the Hessian of -2 log L over
// all parameters, the scale among them.
TEST_P(PeltraxScaleMaximumLikelihood, FixedEffectsAndStandardErrors) {
    const Fit& f = GetParam();
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << example_output();
    ASSERT_EQ(pe.rows.size(), f.fixed.size());
    for (std::size_t i = 0; i < f.fixed.size(); ++i) {
        SCOPED_TRACE(f.fixed[i]);
        EXPECT_EQ(pe.cell(i, "Effect"), f.fixed[i]);
        const double b = number(pe, i, "Estimate");
        EXPECT_NEAR(b, ref(f.model, "estimate", f.fixed[i]), 1e-5 * std::max(1.0, std::fabs(b)));
        EXPECT_LT(rel(number(pe, i, "StdErr"), ref(f.model, "stderr", f.fixed[i])), 1e-4);
    }
}

// The variance of the random intercept, then the scale as the last row,
// with standard errors (the reference differentiates -2 log L numerically).
TEST_P(PeltraxScaleMaximumLikelihood, CovarianceParametersEndWithTheScale) {
    const Fit& f = GetParam();
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << example_output();
    ASSERT_EQ(cp.rows.size(), f.covparms.size());
    for (std::size_t i = 0; i < f.covparms.size(); ++i) {
        const CovRow& r = f.covparms[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(cp.cell(i, "CovParm"), r.label);
        EXPECT_EQ(cp.cell(i, "Subject"), r.subject);
        EXPECT_LT(rel(number(cp, i, "Estimate"), ref(f.model, "estimate", r.name)), 1e-5);
        EXPECT_LT(rel(number(cp, i, "StdErr"), ref(f.model, "stderr", r.name)), 1e-3);
    }
}

// -2 log L with every constant of the likelihood and the information
// criteria, which count the scale among the parameters.
TEST_P(PeltraxScaleMaximumLikelihood, FitStatisticsAndConvergence) {
    const Fit& f = GetParam();
    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists) << "no FitStatistics in " << example_output();
    ASSERT_EQ(fit.rows.size(), 6u);
    const double m2 = ref(f.model, "m2ll"), k = ref(f.model, "nparm"), n = ref(f.model, "subjects");
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Likelihood");
    EXPECT_LT(rel(number(fit, 0, "Value"), m2), 1e-9);
    EXPECT_EQ(fit.cell(1, "Descr"), "AIC  (smaller is better)");
    EXPECT_LT(rel(number(fit, 1, "Value"), m2 + 2 * k), 1e-9);
    EXPECT_EQ(fit.cell(3, "Descr"), "BIC  (smaller is better)");
    EXPECT_LT(rel(number(fit, 3, "Value"), m2 + k * std::log(n)), 1e-9);

    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    ASSERT_EQ(conv.rows.size(), 1u);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
}

// The optimiser's iterations are the rows of the iteration history: an
// Evaluations column and the optimiser's largest gradient, no Subiter; the
// objective falls to -2 log L at the last row, where the gradient is small.
TEST_P(PeltraxScaleMaximumLikelihood, IterationHistoryIsTheOptimisersRun) {
    const Fit& f = GetParam();
    const Table it = table(f.step, "iterhistory");
    ASSERT_TRUE(it.exists) << "no IterHistory in " << example_output();
    ASSERT_GE(it.rows.size(), 2u);
    EXPECT_TRUE((it.col("Evaluations") >= 0));
    EXPECT_TRUE((it.col("MaxGradient") >= 0));
    EXPECT_FALSE((it.col("Subiter") >= 0));
    const std::size_t last = it.rows.size() - 1;
    EXPECT_LT(rel(number(it, last, "Objective"), ref(f.model, "m2ll")), 1e-9);
    EXPECT_LT(number(it, last, "MaxGradient"), 1e-3);
    for (std::size_t i = 1; i <= last; ++i) EXPECT_LE(number(it, i, "Objective"), number(it, i - 1, "Objective"));
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxScaleMaximumLikelihood, ::testing::ValuesIn(kFits),
                         [](const ::testing::TestParamInfo<Fit>& info) {
                             return std::string(info.param.model) + "_" + std::to_string(info.param.step);
                         });

}  // namespace
