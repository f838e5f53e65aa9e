// The PELTRAX example of the own df of LS-means rows
// (examples/peltrax_inference_lsmdf.ovr) runs through the whole host with
// its tables saved. Orthodontic distances with a random intercept and slope
// by REML: under DDFM=SATTERTHWAITE and DDFM=KENWARDROGER each LS-mean of
// Sex and their difference take their own df, against lmerTest's contest
// (examples/tests/reference/peltrax_inference_lsmdf_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double lsm_ref(const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_lsmdf_reference.csv"});
    return examples_test::reference_value(all, "orthodont", "lsm", name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_lsmdf");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-12); }

class PeltraxLsmeansDf : public ::testing::TestWithParam<int> {};

TEST_P(PeltraxLsmeansDf, EachRowTakesItsOwnDf) {
    const int step = GetParam();
    const examples_test::Table lsm = examples_test::step_table(example().out, step, "lsmeans");
    ASSERT_TRUE(lsm.exists) << "no LSMeans in " << example().out;
    const char* rows[] = {"Female", "Male"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(rows[r]);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "Estimate"), lsm_ref(std::string("est:") + rows[r])), 1e-7);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "DF"), lsm_ref(std::string("df:") + rows[r])), 1e-5);
    }
    // The two rows' df differ: they are the rows' own.
    EXPECT_NE(examples_test::table_number(lsm, 0, "DF"), examples_test::table_number(lsm, 1, "DF"));
    const examples_test::Table diffs = examples_test::step_table(example().out, step, "diffs");
    ASSERT_TRUE(diffs.exists) << "no Diffs";
    EXPECT_LT(err(examples_test::table_number(diffs, 0, "Estimate"), lsm_ref("est:diff")), 1e-7);
    EXPECT_LT(err(examples_test::table_number(diffs, 0, "DF"), lsm_ref("df:diff")), 1e-5);
}

// Under SATTERTHWAITE the errors are the model-based ones.
TEST(PeltraxLsmeansDfChecks, SatterthwaiteErrorsAreModelBased) {
    const examples_test::Table lsm = examples_test::step_table(example().out, 1, "lsmeans");
    ASSERT_TRUE(lsm.exists);
    EXPECT_LT(err(examples_test::table_number(lsm, 0, "StdErr"), lsm_ref("se:Female")), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxLsmeansDf, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("Satterthwaite") : std::string("KenwardRoger");
                         });

}  // namespace
