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
