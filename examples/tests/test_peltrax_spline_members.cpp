// Splines taken apart into members (examples/tests/programs/
// peltrax_spline_members.ovr) through the whole host: one member per column
// (SPLIT), per variable (SEPARATE), per scale (MULTISCALE) and per column of
// each variable and scale. Every member's design columns are those of
// splines::splineDesign over its own variable's knots, and each fit is lm's
// over the same columns (examples/tests/reference/peltrax_spline_members.{R,csv}).
// The members used to leave every spline without knots and end the run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::relative_difference;
using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

const examples_test::ProgramRun& run() { return examples_test::test_program_run("peltrax_spline_members"); }

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_spline_members.csv",
                                       model, quantity, name);
}

constexpr int kRows = 40;

struct Members {
    int step;
    const char* model;                      // the design data set and the reference's model
    int columns;                            // design columns after the intercept
    std::vector<std::string> first_labels;  // the effect of the first row of each member
};

class PeltraxSplineMembers : public ::testing::TestWithParam<Members> {};

// The design columns of every member against splineDesign, row by row.
TEST_P(PeltraxSplineMembers, DesignColumnsAreTheMembersBSplines) {
    const Members& m = GetParam();
    const Table d = load_table(run().out / (std::string(m.model) + ".csv"));
    ASSERT_TRUE(d.exists) << run().out;
    ASSERT_EQ(d.rows.size(), std::size_t(kRows));
    ASSERT_EQ(d.col("_X" + std::to_string(m.columns + 2)), -1) << "more columns than the members have";
    for (int j = 2; j <= m.columns + 1; ++j) {
        const std::string c = "_X" + std::to_string(j);
        ASSERT_GE(d.col(c), 0) << c;
        for (int i = 0; i < kRows; ++i)
            EXPECT_NEAR(table_number(d, std::size_t(i), c), ref(m.model, c, std::to_string(i + 1)), 1e-12)
                << c << " of row " << i + 1;
    }
}

// The fit spans the members' columns as lm does: its residual variance and
// residual degrees of freedom (n less the rank), and the members' names.
TEST_P(PeltraxSplineMembers, FitIsLmOverTheSameColumns) {
    const Members& m = GetParam();
    const Table pe = step_table(run().out, m.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << run().out;
    ASSERT_EQ(pe.rows.size(), std::size_t(m.columns + 2));
    const std::size_t last = pe.rows.size() - 1;
    EXPECT_EQ(pe.cell(last, "Effect"), "Scale");
    EXPECT_LT(relative_difference(table_number(pe, last, "Estimate"), ref(m.model, "scale")), 1e-8);
    EXPECT_EQ(table_number(pe, 0, "DF"), kRows - ref(m.model, "rank"));
    std::vector<std::string> labels;
    for (std::size_t r = 1; r < last; ++r)
        if (labels.empty() || pe.cell(r, "Effect") != labels.back()) labels.push_back(pe.cell(r, "Effect"));
    EXPECT_EQ(labels, m.first_labels);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PeltraxSplineMembers,
    ::testing::Values(Members{1, "split_x", 7, {"s:1", "s:2", "s:3", "s:4", "s:5", "s:6", "s:7"}},
                      Members{2, "separate_xz", 14, {"s_x", "s_z"}},
                      Members{3, "multiscale_x", 19, {"s_S0", "s_S1", "s_S2"}},
                      Members{4, "split_scales_xz", 22,
                              {"s_x_S0:1", "s_x_S0:2", "s_x_S0:3", "s_x_S0:4", "s_x_S0:5", "s_x_S1:1",
                               "s_x_S1:2", "s_x_S1:3", "s_x_S1:4", "s_x_S1:5", "s_x_S1:6", "s_z_S0:1",
                               "s_z_S0:2", "s_z_S0:3", "s_z_S0:4", "s_z_S0:5", "s_z_S1:1", "s_z_S1:2",
                               "s_z_S1:3", "s_z_S1:4", "s_z_S1:5", "s_z_S1:6"}}),
    [](const ::testing::TestParamInfo<Members>& info) { return std::string(info.param.model); });

// With a random intercept the members fit by pseudo-likelihood, and the
// step after the splines runs: every step ends with status 0.
TEST(PeltraxSplineMembersRun, RandomInterceptAndTheNextStep) {
    EXPECT_EQ(run().status, 0) << run().log;
    EXPECT_EQ(examples_test::step_statuses(run().log), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    const Table conv = step_table(run().out, 5, "convergencestatus");
    ASSERT_TRUE(conv.exists) << run().out;
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    const Table a = load_table(run().out / "split_x.csv");
    const Table b = load_table(run().out / "split_random.csv");
    ASSERT_EQ(b.rows.size(), a.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i)
        for (int j = 1; j <= 8; ++j) {
            const std::string c = "_X" + std::to_string(j);
            EXPECT_EQ(a.cell(i, c), b.cell(i, c)) << c << " of row " << i + 1;
        }
    EXPECT_TRUE(step_table(run().out, 6, "covparms").exists);
}

}  // namespace
