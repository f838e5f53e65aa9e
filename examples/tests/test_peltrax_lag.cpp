// LAG effects of a small panel (examples/tests/programs/peltrax_lag.ovr)
// through the whole host: the OUTDESIGN= columns against the lag matrix
// built by hand, the fit against lm on the same columns
// (examples/tests/reference/peltrax_lag_reference.{R,csv}), and the bad
// input that ends a step with a message. The lag columns used to be missing
// values throughout and the fit nonsense under status 0.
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

const examples_test::ProgramRun& run() { return examples_test::test_program_run("peltrax_lag"); }

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_lag_reference.csv", model,
                                       quantity, name);
}

constexpr std::size_t kRows = 28;

struct LagCase {
    int step;
    const char* model;  // the design data set and the reference's model
};

class PeltraxLag : public ::testing::TestWithParam<LagCase> {};

// Zeros in the first NLAG periods, the indicator of the level NLAG periods
// earlier after them, missing values where the subject skipped that period.
TEST_P(PeltraxLag, DesignColumnsAreTheLagMatrix) {
    const LagCase& c = GetParam();
    const Table d = load_table(run().out / (std::string(c.model) + ".csv"));
    ASSERT_TRUE(d.exists) << run().out;
    ASSERT_EQ(d.rows.size(), kRows);
    ASSERT_EQ(d.col("_X5"), -1);
    for (int j = 2; j <= 4; ++j) {
        const std::string col = "_X" + std::to_string(j);
        for (std::size_t i = 0; i < kRows; ++i) {
            const double want = ref(c.model, col, std::to_string(i + 1));
            const double got = table_number(d, i, col);
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got)) << col << " of row " << i + 1 << ": " << got;
            else
                EXPECT_EQ(got, want) << col << " of row " << i + 1;
        }
    }
}

// lm over the intercept and the lag columns of the rows whose lag is known.
TEST_P(PeltraxLag, FitIsLmOnTheSameColumns) {
    const LagCase& c = GetParam();
    const Table pe = step_table(run().out, c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << run().out;
    ASSERT_EQ(pe.rows.size(), 5u);
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_LT(relative_difference(table_number(pe, k, "Estimate"), ref(c.model, "estimate", std::to_string(k + 1))),
                  1e-10)
            << "row " << k;
    EXPECT_EQ(pe.cell(4, "Effect"), "Scale");
    EXPECT_LT(relative_difference(table_number(pe, 4, "Estimate"), ref(c.model, "scale")), 1e-10);
    const Table fit = step_table(run().out, c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Res Log Likelihood");
    EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref(c.model, "m2rll")), 1e-10);
    const Table nobs = step_table(run().out, c.step, "nobs");
    ASSERT_TRUE(nobs.exists);
    EXPECT_EQ(table_number(nobs, 1, "N"), ref(c.model, "used"));
}

INSTANTIATE_TEST_SUITE_P(Panels, PeltraxLag,
                         ::testing::Values(LagCase{1, "within_two"}, LagCase{2, "nlag_two"}),
                         [](const ::testing::TestParamInfo<LagCase>& info) { return std::string(info.param.model); });

// Each bad step ends with an error status and names what is wrong; the
// steps after it still run.
TEST(PeltraxLagRun, BadInputEndsItsStepWithAMessage) {
    EXPECT_EQ(examples_test::step_statuses(run().log), (std::vector<int>{4, 4, 3000, 3000, 1012})) << run().log;
    for (const char* text : {"ERROR: Two observations of one subject share a period in the LAG effect lg.",
                             "ERROR: In the LAG effect lg, flag is 0 on an observation whose responses are all present.",
                             "ERROR: The lagged variable c1 of the LAG effect lg is not a CLASS variable."})
        EXPECT_NE(run().log.find(text), std::string::npos) << text;
}

}  // namespace
