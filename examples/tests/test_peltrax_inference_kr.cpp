// The PELTRAX example of Kenward-Roger df after a pseudo-likelihood fit
// (examples/peltrax_inference_kr.ovr) runs through the whole host with its
// tables saved. For an unbalanced sleep study with a random intercept and
// slope (REML), the ESTIMATE rows read the adjusted covariance Phi_A and
// their own df, and the CONTRAST of both fixed effects its df and scaled F,
// against a dense R computation with the fit's own (observed-information)
// asymptotic covariance of the parameters
// (examples/tests/reference/peltrax_inference_kr_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double ref(const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_kr_reference.csv"});
    return examples_test::reference_value(all, "sleep", kind, name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_kr");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-12); }

TEST(PeltraxKenwardRoger, EstimatesReadTheAdjustedCovarianceAndTheirOwnDf) {
    const examples_test::Table est = examples_test::step_table(example().out, 1, "estimates");
    ASSERT_TRUE(est.exists) << "no Estimates in " << example().out;
    const char* rows[] = {"day5", "days"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(rows[r]);
        EXPECT_LT(err(examples_test::table_number(est, r, "Estimate"), ref("kr", std::string("est:") + rows[r])),
                  1e-7);
        EXPECT_LT(err(examples_test::table_number(est, r, "StdErr"), ref("kr", std::string("se:") + rows[r])),
                  1e-6);
        EXPECT_LT(err(examples_test::table_number(est, r, "DF"), ref("kr", std::string("df:") + rows[r])), 1e-5);
    }
    // The adjusted error differs from the model-based one here, so the row
    // above cannot pass on the unadjusted covariance.
    EXPECT_GT(err(ref("kr", "se:days"), ref("model", "se:Days")), 5e-4);
}

TEST(PeltraxKenwardRoger, ContrastTakesItsDfAndScaledF) {
    const examples_test::Table c = examples_test::step_table(example().out, 1, "contrasts");
    ASSERT_TRUE(c.exists) << "no Contrasts";
    EXPECT_EQ(examples_test::table_number(c, 0, "NumDF"), 2.0);
    EXPECT_LT(err(examples_test::table_number(c, 0, "DenDF"), ref("kr", "df:both")), 1e-5);
    EXPECT_LT(err(examples_test::table_number(c, 0, "FValue"), ref("kr", "f:both")), 1e-6);
    // pbkrtest's expected information gives df and scale a little apart.
    EXPECT_LT(err(examples_test::table_number(c, 0, "DenDF"), ref("pbkrtest", "df:both")), 0.05);
}

}  // namespace

namespace {

// The test of Days in Tests3 is the one-row test of the adjusted
// covariance: F = (b / se_A)^2 with the row's df.
TEST(PeltraxKenwardRoger, TestOfFixedEffectReadsTheAdjustedCovariance) {
    const examples_test::Table t3 = examples_test::step_table(example().out, 1, "tests3");
    ASSERT_TRUE(t3.exists) << "no Tests3 in " << example().out;
    const double z = ref("kr", "est:days") / ref("kr", "se:days");
    EXPECT_LT(err(examples_test::table_number(t3, 0, "FValue"), z * z), 1e-6);
    EXPECT_LT(err(examples_test::table_number(t3, 0, "DenDF"), ref("kr", "df:days")), 1e-5);
}

}  // namespace
