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

namespace {

// LS-means of effects the model and the statement name in ways that once
// spoiled them: a CLASS effect beside its interaction with a covariate (the
// covariate at its mean, against emmeans in
// examples/tests/reference/peltrax_lsmeans_covariate_reference.{R,csv}),
// and a SLICE= effect that is only a RANDOM subject (it is reported and
// leaves the model and its LS-means as they are without it).
const examples_test::ProgramRun& named_effects_run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lsm_named").once("named", R"(
proc peltrax data=orthodont;
  class Sex;
  model distance = Sex Sex*age;
  lsmeans Sex / diff;
run;
proc peltrax data=splitplot_balanced;
  class wp A B;
  model y = A B A*B;
  random intercept / subject=wp;
  lsmeans A*B;
run;
proc peltrax data=splitplot_balanced;
  class wp A B;
  model y = A B A*B;
  random intercept / subject=wp;
  lsmeans A*B / slice=wp slicediff=wp;
run;
)");
    return r;
}

double covariate_ref(const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_lsmeans_covariate_reference.csv"});
    return examples_test::reference_value(all, "sexage", kind, name);
}

TEST(PeltraxLsmeansNamedEffects, ClassEffectBesideItsCovariateInteractionTakesTheCovariateMean) {
    const fs::path& out = named_effects_run().out;
    const examples_test::Table lsm = examples_test::step_table(out, 1, "lsmeans");
    ASSERT_TRUE(lsm.exists) << "no LSMeans in " << out;
    const char* rows[] = {"Female", "Male"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(rows[r]);
        const std::string n = rows[r];
        EXPECT_LT(err(examples_test::table_number(lsm, r, "Estimate"), covariate_ref("lsm", "est:" + n)), 1e-9);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "StdErr"), covariate_ref("lsm", "se:" + n)), 1e-8);
        EXPECT_EQ(examples_test::table_number(lsm, r, "DF"), covariate_ref("lsm", "df:" + n));
    }
    const examples_test::Table d = examples_test::step_table(out, 1, "diffs");
    ASSERT_TRUE(d.exists);
    EXPECT_LT(err(examples_test::table_number(d, 0, "Estimate"), covariate_ref("diff", "est")), 1e-9);
    EXPECT_LT(err(examples_test::table_number(d, 0, "StdErr"), covariate_ref("diff", "se")), 1e-8);
}

TEST(PeltraxLsmeansNamedEffects, SliceEffectOutsideTheModelLeavesTheModelAlone) {
    const examples_test::ProgramRun& r = named_effects_run();
    const examples_test::Table plain = examples_test::step_table(r.out, 2, "lsmeans");
    const examples_test::Table sliced = examples_test::step_table(r.out, 3, "lsmeans");
    ASSERT_TRUE(plain.exists && sliced.exists) << "see " << r.out;
    for (std::size_t i = 0; i < 9; ++i) {
        const double want = examples_test::table_number(plain, i, "Estimate");
        EXPECT_TRUE(std::isfinite(want)) << i;
        EXPECT_EQ(examples_test::table_number(sliced, i, "Estimate"), want) << i;
        EXPECT_EQ(examples_test::table_number(sliced, i, "StdErr"), examples_test::table_number(plain, i, "StdErr"));
    }
    // The fixed effects are those of the MODEL statement: 16 columns.
    const examples_test::Table dims = examples_test::step_table(r.out, 3, "dimensions");
    ASSERT_TRUE(dims.exists);
    bool seen = false;
    for (std::size_t i = 0; i < dims.rows.size(); ++i)
        if (dims.cell(i, "Descr") == "Columns in X") {
            seen = true;
            EXPECT_EQ(examples_test::table_number(dims, i, "Value"), 16);
        }
    EXPECT_TRUE(seen);
    EXPECT_EQ(r.status, ::host::cli::kExitWarnings);
    EXPECT_NE(r.log.find("The SLICE= effect wp is not contained"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("The SLICEDIFF= effect wp is not contained"), std::string::npos) << r.log;
}

}  // namespace
