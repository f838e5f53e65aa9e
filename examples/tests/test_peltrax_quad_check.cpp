// The quadrature check and the size of the quadrature grid. QCHECK lists the
// objective at the converged estimates under the points in use and each
// larger count; its changes between counts are glmer's (nAGQ = k) at the
// same estimates (tests/reference/peltrax_quad_check_reference.R). A check
// with no larger count says so (839/765). A grid beyond the bytes the rule
// admits is refused where the rule is set, before any iteration.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

const char* const kCbpp =
    "proc peltrax data=cbpp method=quad(%s);\n  class herd period;\n"
    "  model incidence/size = period / dist=binomial;\n  random intercept / subject=herd;\nrun;\n";

std::string cbpp(const std::string& options) {
    std::string text = kCbpp;
    text.replace(text.find("%s"), 2, options);
    return text;
}

TEST(PeltraxQuadCheck, ChangesBetweenCountsAreThoseOfTheIntegral) {
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_quad_check").once("check", cbpp("qpoints=5 qcheck"));
    ASSERT_EQ(r.status, 0) << r.log;
    const ex::Table check = ex::step_table(r.out, 1, "quadcheck");
    ASSERT_TRUE(check.exists) << r.log;
    const ex::Table ref = ex::load_table(std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference" /
                                         "peltrax_quad_check_reference.csv");
    ASSERT_EQ(check.rows.size(), ref.rows.size());
    const double f0 = ex::table_number(check, 0, "Objective");
    const double d0 = ex::table_number(ref, 0, "deviance");
    EXPECT_EQ(check.cell(0, "RelDiffConv"), "._");
    EXPECT_EQ(check.cell(0, "RelDiffPrev"), "._");
    for (std::size_t i = 0; i < ref.rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ex::table_number(check, i, "QuadPoints"), ex::table_number(ref, i, "points"));
        const double f = ex::table_number(check, i, "Objective");
        EXPECT_NEAR(f - f0, ex::table_number(ref, i, "deviance") - d0, 5e-6);
        if (i == 0) continue;
        const double prev = ex::table_number(check, i - 1, "Objective");
        EXPECT_NEAR(ex::table_number(check, i, "RelDiffConv"), (f - f0) / std::fabs(f0), 1e-10);
        EXPECT_NEAR(ex::table_number(check, i, "RelDiffPrev"), (f - prev) / std::fabs(prev), 1e-10);
    }
    // The fit's results are those of the points in use.
    const ex::Table fit = ex::step_table(r.out, 1, "fitstatistics");
    EXPECT_NEAR(ex::table_number(fit, 0, "Value"), f0, 1e-6);
}

TEST(PeltraxQuadCheck, NoLargerCountIsNoted) {
    const ex::ProgramRun r =
        ex::program_runs("ovr_peltrax_quad_check").once("none", cbpp("qpoints=5 qmax=5 qcheck"));
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("NOTE: The quadrature check has no count to compare: QMAX=5 leaves no count above the 5 "
                         "points in use with QFAC=10."),
              std::string::npos)
        << r.log;
    EXPECT_FALSE(ex::step_table(r.out, 1, "quadcheck").exists);
}

TEST(PeltraxQuadCheck, AGridBeyondItsBytesIsRefusedBeforeAnyIteration) {
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_quad_check")
                                 .once("grid", "proc peltrax data=sleepstudy method=quad(qpoints=6000);\n"
                                               "  class Subject;\n  model Reaction = Days;\n"
                                               "  random intercept Days / subject=Subject type=un;\nrun;\n");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.log.find("ERROR: The Gauss-Hermite rule with 6000 points could not be formed."), std::string::npos)
        << r.log;
    EXPECT_FALSE(ex::step_table(r.out, 1, "iterhistory").exists);
}

}  // namespace
