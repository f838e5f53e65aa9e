// MEANPLOT(ILINK) of LSMEANS: the mean plot of a binary model shows the
// LS-means and their limits on the mean scale, the Mu, LowerMu and UpperMu
// of the LSMeans table, with an axis naming them inverse linked. It used to
// plot the logits.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

const char* const kProgram =
    "proc peltrax data=glmcounts;\n  class grp;\n  model event(event='1') = grp x / dist=binary;\n"
    "  lsmeans grp / ilink cl plots=meanplot(cl ilink);\nrun;\n";

TEST(PeltraxMeanIlink, PlotsTheMeanScale) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_mean_ilink").once("mean_ilink", kProgram);
    ASSERT_EQ(examples_test::step_statuses(r.log), std::vector<int>{0}) << r.log;
    const Table lsm = step_table(r.out, 1, "lsmeans");
    const Table plot = step_table(r.out, 1, "meanplotdata");
    ASSERT_TRUE(lsm.exists && plot.exists) << r.out;
    ASSERT_EQ(plot.rows.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(plot.cell(i, "Level"), lsm.cell(i, "grp"));
        EXPECT_EQ(table_number(plot, i, "mean"), table_number(lsm, i, "Mu")) << i;
        EXPECT_EQ(table_number(plot, i, "lcl"), table_number(lsm, i, "LowerMu")) << i;
        EXPECT_EQ(table_number(plot, i, "ucl"), table_number(lsm, i, "UpperMu")) << i;
    }
    std::ifstream in(r.out / "mean_ilink.html");
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(html.find("Inverse Linked event LS-Mean"), std::string::npos);
}

}  // namespace
