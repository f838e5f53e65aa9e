// E of ESTIMATE and CONTRAST on the herd model of the cbpp data: each
// statement shows its coefficients in a Coef table of its own, numbered with
// the other L matrices, the random part row by row with its subject. E used
// to be taken and show nothing.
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
    "proc peltrax data=cbpp;\n"
    "  class herd period;\n"
    "  model incidence/size = period / dist=binomial;\n"
    "  random intercept / subject=herd;\n"
    "  estimate 'p1 vs p2' period 1 -1 0 0 / e;\n"
    "  estimate 'herd 1 p1' intercept 1 period 1 0 0 0 | intercept 1 / subject 1 e;\n"
    "  contrast 'periods' period 1 -1 0 0, period 0 1 -1 0 / e;\n"
    "  estimate 'a' period 1 -1 0 0, 'b' period 0 1 -1 0 / e;\n"
    "run;\n";

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_lcomb_coef").once("lcomb_coef", kProgram);
    return r;
}

std::vector<double> column(const Table& t, const std::string& name, size_t from, size_t count) {
    std::vector<double> out;
    for (size_t r = from; r < from + count && r < t.rows.size(); ++r) out.push_back(table_number(t, r, name));
    return out;
}

TEST(PeltraxLcombCoef, OneTablePerStatementWithItsRandomPart) {
    ASSERT_EQ(examples_test::step_statuses(run().log), std::vector<int>{0}) << run().log;
    const Table p12 = step_table(run().out, 1, "coef");
    const Table herd = step_table(run().out, 1, "coef_2");
    const Table contrast = step_table(run().out, 1, "coef_3");
    const Table several = step_table(run().out, 1, "coef_4");
    ASSERT_TRUE(p12.exists && herd.exists && contrast.exists && several.exists) << run().out;
    // The running L-matrix numbers.
    EXPECT_EQ(p12.cell(0, "LMatrix"), "1");
    EXPECT_EQ(herd.cell(0, "LMatrix"), "2");
    EXPECT_EQ(contrast.cell(0, "LMatrix"), "3");
    EXPECT_EQ(several.cell(0, "LMatrix"), "4");
    // The intercept and the four periods.
    EXPECT_EQ(column(p12, "Row1", 0, 5), (std::vector<double>{0, 1, -1, 0, 0}));
    EXPECT_EQ(p12.rows.size(), 5u);
    EXPECT_LT(p12.col("Subject"), 0);
    // The fixed part, then one row per herd: herd 1's intercept only.
    ASSERT_EQ(herd.rows.size(), 5u + 15u);
    EXPECT_EQ(column(herd, "Row1", 0, 5), (std::vector<double>{1, 1, 0, 0, 0}));
    for (size_t h = 0; h < 15; ++h) {
        EXPECT_EQ(herd.cell(5 + h, "Effect"), "Intercept");
        EXPECT_EQ(herd.cell(5 + h, "Subject"), "herd " + std::to_string(h + 1));
        EXPECT_EQ(table_number(herd, 5 + h, "Row1"), h == 0 ? 1.0 : 0.0) << h;
    }
    // A contrast of two rows, and an ESTIMATE of two rows in one table.
    for (const Table* t : {&contrast, &several}) {
        EXPECT_EQ(column(*t, "Row1", 0, 5), (std::vector<double>{0, 1, -1, 0, 0}));
        EXPECT_EQ(column(*t, "Row2", 0, 5), (std::vector<double>{0, 0, 1, -1, 0}));
    }
    const std::string listing = [] {
        std::ifstream in(run().out / "lcomb_coef.lst");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    for (const char* title : {"Coefficients for Estimate p1 vs p2", "Coefficients for Estimate herd 1 p1",
                              "Coefficients for Contrast periods", "Coefficients for Estimate Several Rows"})
        EXPECT_NE(listing.find(title), std::string::npos) << title;
}

}  // namespace
