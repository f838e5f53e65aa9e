// A RANDOM statement with GROUP=: a variance for each level of the group,
// shown with a Group column in CovParms, SolutionR, MMEq and Coef, and ESTIMATE rows
// whose random part picks a level by GROUP coefficients, against lme4
// (korvel_group_estimate.{R,csv}); GROUP coefficients with two GROUP=
// effects are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::load_table;
using examples_test::Table;
using examples_test::table_number;

double reference(const std::string& quantity) {
    return examples_test::reference_in(
        std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_group_estimate.csv", "group", quantity);
}

const std::string kModel = "  class Subject Sex;\n  model distance = age Sex;\n";

TEST(KorvelGroupLabels, GroupColumnsAndTheEstimateOfOneLevel) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_group_labels")
        .once("group", "proc korvel data=orthodont mmeq;\n" + kModel +
                           "  random intercept / subject=Subject group=Sex solution;\n"
                           "  estimate 'F01' intercept 1 Sex 1 0 age 8 | intercept 1 / subject 1 group 1 0 e;\nrun;\n");
    const Table cp = load_table(r.out / "s1_covparms.csv");
    ASSERT_TRUE(cp.exists) << r.log;
    ASSERT_EQ(cp.rows.size(), 3u);
    const char* groups[] = {"Sex Female", "Sex Male", ""};
    const char* quantities[] = {"female", "male", "residual"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cp.cell(i, "Group"), groups[i]);
        EXPECT_NEAR(table_number(cp, i, "Estimate"), reference(quantities[i]), 1e-5 * reference(quantities[i]));
    }
    const Table sr = load_table(r.out / "s1_solutionr.csv");
    ASSERT_TRUE(sr.exists);
    EXPECT_EQ(sr.cell(0, "Subject"), "F01");
    EXPECT_EQ(sr.cell(0, "Group"), "Sex Female");
    EXPECT_EQ(sr.cell(1, "Group"), "Sex Male");
    // The equations and the ESTIMATE's coefficients: fixed rows (Intercept,
    // age, Sex Female, Sex Male) and the response row have no group, each
    // subject's two random rows the two levels.
    for (const char* name : {"s1_mmeq.csv", "s1_coef.csv"}) {
        const Table t = load_table(r.out / name);
        ASSERT_TRUE(t.exists) << name << r.log;
        ASSERT_GE(t.col("Group"), 0) << name;
        ASSERT_GE(t.rows.size(), 4u + 2u * 27u) << name;
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            const bool random = i >= 4 && i < 4 + 2 * 27;
            const std::string want = !random ? "" : (i - 4) % 2 == 0 ? "Sex Female" : "Sex Male";
            EXPECT_EQ(t.cell(i, "Group"), want) << name << " row " << i;
        }
    }
    const Table est = load_table(r.out / "s1_estimates.csv");
    ASSERT_TRUE(est.exists) << r.log;
    EXPECT_NEAR(table_number(est, 0, "Estimate"), reference("estimate"), 1e-6 * reference("estimate"));
}

TEST(KorvelGroupLabels, GroupCoefficientsNeedOneGroupEffect) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_group_labels")
        .once("two_groups", "proc korvel data=orthodont;\n" + kModel +
                                "  random intercept / subject=Subject group=Sex;\n"
                                "  random age / subject=Subject group=Sex;\n"
                                "  estimate 'F01' intercept 1 | intercept 1 / subject 1 group 1 0;\nrun;\n");
    EXPECT_NE(r.log.find("GROUP coefficients need a single GROUP= effect"), std::string::npos) << r.log;
    EXPECT_FALSE(std::filesystem::exists(r.out / "s1_estimates.csv"));
}

}  // namespace
