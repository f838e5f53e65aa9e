// OUTDESIGN(NAMES) with the random-effects columns: a second ColumnNames
// table tells each Z column's effect, levels, group and variable name. Only
// the fixed-effects table used to be printed, and none with Z alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::step_table;
using examples_test::Table;

const char* const kProgram =
    "proc peltrax data=cbpp outdesign(x z names)=dz;\n  class herd period;\n"
    "  model incidence/size = period / dist=binomial;\n  random intercept / subject=herd;\nrun;\n"
    "proc peltrax data=cbpp outdesign(z names)=dz2;\n  class herd period;\n"
    "  model incidence/size = period / dist=binomial;\n  random period / subject=herd;\nrun;\n"
    "proc peltrax data=splitplot outdesign(z names)=dz3;\n  class wp A B;\n  model y = A B A*B;\n"
    "  random intercept / subject=wp group=A;\nrun;\n";

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_design_names").once("design_names", kProgram);
    return r;
}

TEST(PeltraxDesignNames, RandomColumnsHaveTheirTable) {
    ASSERT_EQ(examples_test::step_statuses(run().log), (std::vector<int>{0, 0, 0})) << run().log;
    // X and Z: the fixed table, then the random one.
    const Table x = step_table(run().out, 1, "columnnames");
    const Table z = step_table(run().out, 1, "columnnames_2");
    ASSERT_TRUE(x.exists && z.exists) << run().out;
    EXPECT_EQ(x.rows.size(), 5u);
    EXPECT_EQ(x.cell(0, "Name"), "_X1");
    ASSERT_EQ(z.rows.size(), 1u);
    EXPECT_EQ(z.cell(0, "Column"), "1");
    EXPECT_EQ(z.cell(0, "Effect"), "Intercept");
    EXPECT_EQ(z.cell(0, "Name"), "_Z1");
    // Z alone: one row per level of the random effect.
    const Table periods = step_table(run().out, 2, "columnnames");
    ASSERT_EQ(periods.rows.size(), 4u);
    EXPECT_FALSE(step_table(run().out, 2, "columnnames_2").exists);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(periods.cell(k, "Effect"), "period");
        EXPECT_EQ(periods.cell(k, "period"), std::to_string(k + 1));
        EXPECT_EQ(periods.cell(k, "Name"), "_Z" + std::to_string(k + 1));
    }
    // GROUP=: one column per group, with its Group named as its label
    // elsewhere reads: the GROUP= effect and its level.
    const Table groups = step_table(run().out, 3, "columnnames");
    ASSERT_EQ(groups.rows.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(groups.cell(k, "Group"), "A " + std::to_string(k + 1));
}

}  // namespace
