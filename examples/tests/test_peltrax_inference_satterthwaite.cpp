// The PELTRAX example of Satterthwaite degrees of freedom
// (examples/peltrax_inference_satterthwaite.ovr) runs through the whole host
// with its tables saved. After the REML fit of the sleep study, ESTIMATE rows
// over the fixed effects alone and rows that reach into the random effects,
// CONTRAST tests of two rows and the test of the fixed effect, get df from
// the derivatives of their variance by the covariance parameters; against a dense computation in R
// (examples/tests/reference/peltrax_inference_satterthwaite_reference.{R,csv}:
// the inverse of the mixed-model equations' matrix, numDeriv's gradient and
// Hessian of the restricted likelihood; the fixed rows agree with lmerTest).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double ref(const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) /
         "tests/reference/peltrax_inference_satterthwaite_reference.csv"});
    return examples_test::reference_value(all, "sleep", quantity, name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r =
        examples_test::example_run("peltrax_inference_satterthwaite");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) {
    return std::fabs(got - want) / std::max(std::fabs(want), 1e-12);
}

std::size_t row_of(const examples_test::Table& t, const std::string& label) {
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (t.cell(r, "Label") == label) return r;
    return t.rows.size();
}

class PeltraxSatterthwaiteRows : public ::testing::TestWithParam<const char*> {};

TEST_P(PeltraxSatterthwaiteRows, EstimateStandardErrorAndDfAgreeWithTheDenseForm) {
    const std::string label = GetParam();
    const examples_test::Table t = examples_test::step_table(example().out, 1, "estimates");
    ASSERT_TRUE(t.exists) << "no Estimates in " << example().out;
    const std::size_t r = row_of(t, label);
    ASSERT_LT(r, t.rows.size()) << "no row " << label;
    EXPECT_LT(err(examples_test::table_number(t, r, "Estimate"), ref("Estimate", label)), 1e-6);
    EXPECT_LT(err(examples_test::table_number(t, r, "StdErr"), ref("StdErr", label)), 1e-6);
    // The df follow the curvature of the likelihood at the estimates: the
    // R side takes it by numerical differences.
    EXPECT_LT(err(examples_test::table_number(t, r, "DF"), ref("DF", label)), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(SleepStudy, PeltraxSatterthwaiteRows,
                         ::testing::Values("day 5", "slope", "subj 1 day 5", "avg day 5",
                                           "3 vs 1 slope"));

TEST(PeltraxSatterthwaite, ContrastsTakeTheDfOfTheirFTest) {
    const examples_test::Table t = examples_test::step_table(example().out, 1, "contrasts");
    ASSERT_TRUE(t.exists) << "no Contrasts in " << example().out;
    for (const char* label : {"fixed", "subject 1"}) {
        SCOPED_TRACE(label);
        const std::size_t r = row_of(t, label);
        ASSERT_LT(r, t.rows.size());
        EXPECT_EQ(examples_test::table_number(t, r, "NumDF"), 2.0);
        EXPECT_LT(err(examples_test::table_number(t, r, "DenDF"), ref("DenDF", label)), 1e-5);
        EXPECT_LT(err(examples_test::table_number(t, r, "FValue"), ref("FValue", label)), 1e-5);
    }
}

// The test of the fixed effect Days takes its own df too: one row, the
// slope's (lmerTest's Satterthwaite df of the same test).
TEST(PeltraxSatterthwaite, TestsOfFixedEffectsTakeTheirOwnDf) {
    const examples_test::Table t = examples_test::step_table(example().out, 1, "tests3");
    ASSERT_TRUE(t.exists) << "no Tests3 in " << example().out;
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_LT(err(examples_test::table_number(t, 0, "DenDF"), ref("DF", "slope")), 1e-5);
    const double se = ref("StdErr", "slope"), est = ref("Estimate", "slope");
    EXPECT_LT(err(examples_test::table_number(t, 0, "FValue"), est * est / (se * se)), 1e-5);
}

}  // namespace

namespace {

// Satterthwaite df with covariance parameters of the residuals
// (examples/peltrax_inference_sat_rside.ovr): the sleep study with AR(1)
// residuals within a subject (step 1), with a random intercept besides
// (step 2), and with compound-symmetric residuals under NOPROFILE (step 3).
// The df of the estimates, of an estimate row, of a contrast and of the test
// of Days come from the derivatives of the covariance of the estimates by
// every parameter, against a dense computation in R (numDeriv's gradient of
// the row's variance, W from numDeriv's Hessian of the REML deviance;
// examples/tests/reference/peltrax_inference_sat_rside_reference.{R,csv}).
// The compound-symmetric model is a random intercept's: its df are also
// lmerTest's.
double rside(const std::string& model, const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_sat_rside_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

const examples_test::ProgramRun& rside_example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_sat_rside");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

class PeltraxSatterthwaiteRSide : public ::testing::TestWithParam<int> {};

TEST_P(PeltraxSatterthwaiteRSide, EveryRowTakesItsDfFromTheResidualParametersToo) {
    const int step = GetParam();
    const std::string m = step == 1 ? "ar1" : step == 2 ? "ar1g" : "cs";
    const fs::path& out = rside_example().out;
    const examples_test::Table pe = examples_test::step_table(out, step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << out;
    const char* names[] = {"Intercept", "Days"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(names[r]);
        EXPECT_LT(err(examples_test::table_number(pe, r, "Estimate"), rside(m, "est", names[r])), 1e-6);
        EXPECT_LT(err(examples_test::table_number(pe, r, "StdErr"), rside(m, "se", names[r])), 1e-5);
        EXPECT_LT(err(examples_test::table_number(pe, r, "DF"), rside(m, "df", names[r])), 1e-4);
    }
    const examples_test::Table est = examples_test::step_table(out, step, "estimates");
    ASSERT_TRUE(est.exists) << "no Estimates";
    EXPECT_LT(err(examples_test::table_number(est, 0, "StdErr"), rside(m, "se", "day 5")), 1e-5);
    EXPECT_LT(err(examples_test::table_number(est, 0, "DF"), rside(m, "df", "day 5")), 1e-4);
    const examples_test::Table c = examples_test::step_table(out, step, "contrasts");
    ASSERT_TRUE(c.exists) << "no Contrasts";
    EXPECT_LT(err(examples_test::table_number(c, 0, "DenDF"), rside(m, "df", "both")), 1e-4);
    EXPECT_LT(err(examples_test::table_number(c, 0, "FValue"), rside(m, "f", "both")), 1e-5);
    const examples_test::Table t3 = examples_test::step_table(out, step, "tests3");
    ASSERT_TRUE(t3.exists) << "no Tests3";
    EXPECT_LT(err(examples_test::table_number(t3, 0, "DenDF"), rside(m, "df", "Days")), 1e-4);
    if (m == "cs") {
        // The same marginal model as lmer's random intercept: lmerTest's df
        // (its Hessian by finite differences of another parameterisation).
        EXPECT_LT(err(examples_test::table_number(pe, 0, "DF"), rside(m, "lmertest", "Intercept")), 1e-3);
        EXPECT_LT(err(examples_test::table_number(pe, 1, "DF"), rside(m, "lmertest", "Days")), 1e-3);
        EXPECT_LT(err(examples_test::table_number(c, 0, "DenDF"), rside(m, "lmertest", "both")), 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Structures, PeltraxSatterthwaiteRSide, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("Ar1") : info.param == 2 ? std::string("Ar1Intercept")
                                                                                           : std::string("CsNoProfile");
                         });

}  // namespace
