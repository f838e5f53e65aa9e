// The containment df of the fixed effects of a curve fitted with a radial
// smoother and with a P-spline (examples/tests/programs/smoother_df.ovr):
// N less the trace of the mixed model's hat matrix, formed by R from the
// fits' own design matrices, G and residual variance
// (examples/tests/reference/peltrax_smoother_df_reference.{R,csv}), not the
// 33 columns of Z. The intercept, contained in the smoother by its
// variables, takes the same df.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

TEST(PeltraxSmootherDf, ContainmentDfIsTheHatMatrixResidualDf) {
    const ex::ProgramRun& r = ex::test_program_run("smoother_df");
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    const char* models[] = {"rsmooth", "pspline"};
    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE(models[step - 1]);
        const double want = ex::reference_in(fs::path(OVR_EXAMPLES_DIR) /
                                                 "tests/reference/peltrax_smoother_df_reference.csv",
                                             models[step - 1], "dendf", "x");
        const ex::Table tests = ex::step_table(r.out, step, "tests3");
        ASSERT_EQ(tests.rows.size(), 1u);
        EXPECT_NEAR(ex::table_number(tests, 0, "DenDF"), want, 1e-6 * want);
        const ex::Table pe = ex::step_table(r.out, step, "parameterestimates");
        ASSERT_EQ(pe.rows.size(), 2u);
        for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(ex::table_number(pe, k, "DF"), want, 1e-6 * want);
    }
}

}  // namespace
