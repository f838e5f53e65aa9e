// CLASS levels longer than 16 characters (examples/tests/programs/
// long_levels.ovr) through both procedures: two values that agree in their
// first 16 characters stay two levels with their whole text in Class Level
// Information and in the solution, LS-means and differences tables, with
// the group means as LS-means and no warning. They used to be cut to 16
// characters and merged into one level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

const examples_test::ProgramRun& run() { return examples_test::test_program_run("long_levels"); }

const std::string kAlpha = "averyveryverylonglevelname_alpha";
const std::string kBeta = "averyveryverylonglevelname_beta";

struct Procedure {
    int step;
    const char* name;
    const char* solution;  // the saved name of the fixed-effects solution
};

class LongLevels : public ::testing::TestWithParam<Procedure> {};

TEST_P(LongLevels, KeepTheirWholeTextInEveryTable) {
    const Procedure& p = GetParam();
    EXPECT_EQ(run().status, 0) << run().log;
    EXPECT_EQ(run().log.find("WARNING"), std::string::npos) << run().log;
    const Table levels = step_table(run().out, p.step, "classlevels");
    ASSERT_TRUE(levels.exists) << run().out;
    EXPECT_EQ(levels.cell(0, "Levels"), "3");
    EXPECT_EQ(levels.cell(0, "Values"), kAlpha + " " + kBeta + " short");
    const Table solution = step_table(run().out, p.step, p.solution);
    ASSERT_TRUE(solution.exists);
    EXPECT_EQ(solution.cell(1, "g"), kAlpha);
    EXPECT_EQ(solution.cell(2, "g"), kBeta);
    EXPECT_EQ(solution.cell(3, "g"), "short");
    // The LS-means of a one-way model are the group means.
    const Table lsm = step_table(run().out, p.step, "lsmeans");
    ASSERT_TRUE(lsm.exists);
    const std::vector<std::pair<std::string, double>> means = {
        {kAlpha, (1.2 + 1.5 + 1.1) / 3}, {kBeta, (2.3 + 2.9 + 2.2) / 3}, {"short", (0.4 + 0.7) / 2}};
    ASSERT_EQ(lsm.rows.size(), means.size());
    for (std::size_t i = 0; i < means.size(); ++i) {
        EXPECT_EQ(lsm.cell(i, "g"), means[i].first);
        EXPECT_NEAR(table_number(lsm, i, "Estimate"), means[i].second, 1e-12);
    }
    const Table diffs = step_table(run().out, p.step, "diffs");
    ASSERT_TRUE(diffs.exists);
    EXPECT_EQ(diffs.cell(0, "g"), kAlpha);
    EXPECT_EQ(diffs.cell(0, "_g"), kBeta);
    EXPECT_NEAR(table_number(diffs, 0, "Estimate"), means[0].second - means[1].second, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Procedures, LongLevels,
                         ::testing::Values(Procedure{1, "peltrax", "parameterestimates"},
                                           Procedure{2, "korvel", "solutionf"}),
                         [](const ::testing::TestParamInfo<Procedure>& info) { return std::string(info.param.name); });

// TRUNCATE cuts the levels to its width (16 without a number): the two long
// values then agree and merge into one level, with the warning that says so.
TEST(LongLevels, TruncateCutsToItsWidth) {
    const examples_test::ProgramRun& r = examples_test::test_program_run("long_levels_truncate");
    const std::string cut = kAlpha.substr(0, 16);
    struct Case {
        int step;
        const char* levels;
        std::string values;
    } cases[] = {{1, "2", cut + " short"},
                 {2, "2", cut + " short"},
                 {3, "3", kAlpha + " " + kBeta + " short"},
                 {4, "2", cut + " short"}};
    for (const Case& c : cases) {
        const Table levels = step_table(r.out, c.step, "classlevels");
        ASSERT_TRUE(levels.exists) << "step " << c.step << "\n" << r.log;
        EXPECT_EQ(levels.cell(0, "Levels"), c.levels) << "step " << c.step;
        EXPECT_EQ(levels.cell(0, "Values"), c.values) << "step " << c.step;
    }
    EXPECT_NE(r.log.find("longer than 16 characters and are cut"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("longer than 40 characters"), std::string::npos) << r.log;
}

}  // namespace
