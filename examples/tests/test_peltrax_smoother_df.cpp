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
#include <vector>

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

// The same df by every method and for counts: a radial smoother and a
// P-spline fitted by default pseudo-likelihood (REML for the normal
// response), pseudo-likelihood with the scale estimated beside the other
// parameters, and the Laplace approximation, to a normal, a Poisson and a
// negative binomial response (examples/tests/programs/smoother_df_methods.ovr).
// The reference forms N - tr(H) from each fit's OUTDESIGN=, G, scale and
// conditional means (examples/tests/reference/peltrax_smoother_df_methods.R),
// at a G of any rank: a negative binomial P-spline by the Laplace
// approximation puts its variance at 0, where the trace is that of X.
TEST(PeltraxSmootherDf, EveryMethodAndDistributionTakesTheTrace) {
    const ex::ProgramRun& r = ex::test_program_run("smoother_df_methods");
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), 18u) << r.log;
    EXPECT_EQ(r.log.find("NOTE: The containment degrees of freedom of the smoother"), std::string::npos);
    const fs::path reference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_smoother_df_methods.csv";
    int step = 0;
    for (const char* type : {"rsmooth", "pspline"})
        for (const char* dist : {"normal", "poisson", "negbin"})
            for (const char* method : {"reml", "pl", "laplace"}) {
                ++step;
                const std::string tag = std::string(type) + "_" + dist + "_" + method;
                SCOPED_TRACE(tag);
                EXPECT_EQ(statuses[size_t(step - 1)], 0);
                const double want = ex::reference_in(reference, tag, "dendf", "x");
                const ex::Table tests = ex::step_table(r.out, step, "tests3");
                ASSERT_EQ(tests.rows.size(), 1u);
                EXPECT_NEAR(ex::table_number(tests, 0, "DenDF"), want, 1e-7 * want);
            }
}

// Where the trace is not formed (an R-side structure other than one
// variance makes R other than diagonal) the smoother's count is the rank of
// its columns, and a note says so.
TEST(PeltraxSmootherDf, RankCountIsNoted) {
    const ex::ProgramRun r = ex::program_runs("ovr_smoother_df_note")
                                 .once("smoother_rank", "proc peltrax data=pspline_curve;\n"
                                                        "  model y = x;\n"
                                                        "  random x / type=pspline;\n"
                                                        "  random _residual_ / type=ar(1);\n"
                                                        "run;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(ex::count_of(r.log, "NOTE: The containment degrees of freedom of the smoother are the rank of its "
                                  "columns in [X Z]; the trace of the hat matrix is not formed for this fit (an "
                                  "R-side structure other than one variance)."),
              1u);
    EXPECT_EQ(ex::table_number(ex::step_table(r.out, 1, "tests3"), 0, "DenDF"), 11);
}

}  // namespace
