// LS-means of a CLASS effect crossed with a B-spline (examples/tests/
// programs/peltrax_spline_lsmeans.ovr) through the whole host: the rows of
// the Coef table against the coefficients built by hand and checked
// estimable in R, and the LS-means against L b and sqrt(L G L' s2)
// (examples/tests/reference/peltrax_spline_lsmeans.{R,csv}). The s*g
// columns used to carry the spline's means divided by the number of g
// levels, which left every LS-mean of g non-estimable; a polynomial crossed
// with g gave an LS-mean of h its means once for every level of g.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::relative_difference;
using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

const examples_test::ProgramRun& run() { return examples_test::test_program_run("peltrax_spline_lsmeans"); }

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_spline_lsmeans.csv",
                                       model, quantity, name);
}

struct Target {
    int step;
    const char* model;
    int levels;
    int columns;  // design columns
};

class PeltraxSplineLsmeans : public ::testing::TestWithParam<Target> {};

TEST_P(PeltraxSplineLsmeans, RowsAreTheHandBuiltCoefficients) {
    const Target& t = GetParam();
    ASSERT_LT(ref(t.model, "estimability"), 1e-10);  // the rows are estimable
    const Table coef = step_table(run().out, t.step, "coef");
    ASSERT_TRUE(coef.exists) << run().out;
    ASSERT_EQ(coef.rows.size(), std::size_t(t.columns));
    for (int i = 1; i <= t.levels; ++i) {
        const std::string row = "Row" + std::to_string(i);
        for (int j = 0; j < t.columns; ++j)
            EXPECT_NEAR(table_number(coef, std::size_t(j), row), ref(t.model, row, std::to_string(j + 1)), 1e-14)
                << row << " column " << j + 1;
    }
}

TEST_P(PeltraxSplineLsmeans, EstimatesAreLbWithTheirStandardErrors) {
    const Target& t = GetParam();
    const Table lsm = step_table(run().out, t.step, "lsmeans");
    ASSERT_TRUE(lsm.exists) << run().out;
    ASSERT_EQ(lsm.rows.size(), std::size_t(t.levels));
    for (int i = 0; i < t.levels; ++i) {
        const std::string k = std::to_string(i + 1);
        EXPECT_LT(relative_difference(table_number(lsm, std::size_t(i), "Estimate"), ref(t.model, "estimate", k)), 1e-9);
        EXPECT_LT(relative_difference(table_number(lsm, std::size_t(i), "StdErr"), ref(t.model, "stderr", k)), 1e-8);
        EXPECT_EQ(table_number(lsm, std::size_t(i), "DF"), ref(t.model, "df"));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, PeltraxSplineLsmeans,
                         ::testing::Values(Target{1, "by_g", 3, 32}, Target{2, "by_h", 2, 34},
                                           Target{3, "poly_by_h", 2, 14}),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.model); });

}  // namespace
