// PROC HESSIAN on fits without random effects (glmcounts): the Hessian of
// -log L at the estimates, asked for during the fit, against the inverse of
// R's glm covariance for the Poisson model
// (examples/tests/reference/peltrax_fit_hessian_reference.{R,csv}), and for
// the normal model with its scale row, which agrees with the scale's standard
// error. The table used to be asked for before the fit's summary existed and
// was not shown.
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
using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

const char* const kProgram =
    "proc peltrax data=glmcounts hessian;\n  class grp;\n  model count = grp x / dist=poisson;\nrun;\n"
    "proc peltrax data=glmcounts hessian;\n  class grp;\n  model count = grp x;\nrun;\n";

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_fit_hessian").once("fit_hessian", kProgram);
    return r;
}

TEST(PeltraxFitHessian, PoissonMatchesGlm) {
    ASSERT_EQ(examples_test::step_statuses(run().log), (std::vector<int>{0, 0})) << run().log;
    const Table h = step_table(run().out, 1, "hessian");
    ASSERT_TRUE(h.exists) << run().out;
    ASSERT_EQ(h.rows.size(), 5u);
    const auto ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_fit_hessian_reference.csv"});
    // Table rows and columns: Intercept, grp a, grp b, grp c (singular), x.
    const std::vector<std::string> names = {"(Intercept)", "grpa", "grpb", "", "x"};
    for (size_t i = 0; i < 5; ++i)
        for (size_t j = 0; j < 5; ++j) {
            const double got = table_number(h, i, "Col" + std::to_string(j + 1));
            if (names[i].empty() || names[j].empty()) {
                EXPECT_EQ(got, 0.0) << i << "," << j;
                continue;
            }
            const double want = examples_test::reference_value(ref, "poisson", names[i], names[j]);
            EXPECT_NEAR(got, want, 1e-5 * std::fabs(want) + 1e-9) << i << "," << j;
        }
    EXPECT_EQ(h.cell(1, "grp"), "a");
}

TEST(PeltraxFitHessian, NormalShowsTheScaleRow) {
    const Table h = step_table(run().out, 2, "hessian");
    const Table pe = step_table(run().out, 2, "parameterestimates");
    ASSERT_TRUE(h.exists && pe.exists) << run().out;
    ASSERT_EQ(h.rows.size(), 6u);
    EXPECT_EQ(h.cell(5, "Effect"), "Scale");
    const double scale = table_number(pe, 5, "Estimate"), se = table_number(pe, 5, "StdErr");
    // The intercept's curvature n / scale (60 observations), the scale's the
    // inverse of its variance.
    EXPECT_NEAR(table_number(h, 0, "Col1"), 60 / scale, 1e-8 * 60 / scale);
    EXPECT_NEAR(table_number(h, 5, "Col6"), 1 / (se * se), 1e-6 / (se * se));
}

}  // namespace
