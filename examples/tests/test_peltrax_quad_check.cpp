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
    EXPECT_NE(r.log.find("ERROR: The Gauss-Hermite rule with 6000 points could not be formed, or the grid it makes"), std::string::npos)
        << r.log;
    EXPECT_FALSE(ex::step_table(r.out, 1, "iterhistory").exists);
}

// Each grid is sized where its rule is set: the one-level grid of a subject
// (n to the number of its effects) and the multilevel grid of FASTQUAD (the
// product over the levels of n to the order of a level's unit, 8 bytes a
// point, within 2^31 - 1 bytes). A grid that fits is fitted; one that does
// not is refused with 839/767 before any iteration. With blocks and plots,
// 20000 points per level are 3.2e9 bytes under FASTQUAD; without it a block
// holds its intercept and its three plots: 200 points make 200^4.
TEST(PeltraxQuadCheck, EveryGridIsSizedWhereItsRuleIsSet) {
    const std::string one = "  random intercept / subject=block;\n";
    const std::string two = one + "  random intercept / subject=plot(block);\n";
    const struct {
        const char* name;
        const char* points;
        bool fast;
        std::string random;
        bool fits;
    } cases[] = {
        {"one_fits", "5", false, one, true},
        {"one_large", "300000000", false, one, false},
        {"fast_one_fits", "5", true, one, true},
        {"fast_one_large", "300000000", true, one, false},
        {"two_fits", "3", false, two, true},
        {"two_large", "200", false, two, false},
        {"fast_two_fits", "5", true, two, true},
        {"fast_two_large", "20000", true, two, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::string("proc peltrax data=nested method=quad(qpoints=") + c.points +
                                 (c.fast ? " fastquad" : "") + ");\n  class block plot;\n  model y = x / solution;\n" +
                                 c.random + "run;\n";
        const ex::ProgramRun r = ex::program_runs("ovr_peltrax_quad_check").once(c.name, text);
        const std::string refusal =
            std::string("ERROR: The Gauss-Hermite rule with ") + c.points + " points could not be formed";
        if (c.fits) {
            EXPECT_EQ(r.status, 0) << r.log;
            EXPECT_EQ(r.log.find(refusal), std::string::npos) << r.log;
            EXPECT_TRUE(ex::step_table(r.out, 1, "parameterestimates").exists) << r.log;
        } else {
            EXPECT_NE(r.status, 0) << r.log;
            EXPECT_NE(r.log.find(refusal), std::string::npos) << r.log;
            EXPECT_FALSE(ex::step_table(r.out, 1, "iterhistory").exists);
            EXPECT_FALSE(ex::step_table(r.out, 1, "parameterestimates").exists);
        }
    }
}

}  // namespace
