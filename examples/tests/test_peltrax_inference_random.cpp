// The PELTRAX example of estimates over random effects
// (examples/peltrax_inference_random.ovr) runs through the whole host with
// its tables saved. Rows that act on the fixed effects and the random-effects
// solution of the sleep-study fits agree with lme4's conditional modes and
// with standard errors from the dense inverse of the mixed-model equations
// (examples/tests/reference/peltrax_inference_random_reference.{R,csv}):
// coefficients spread over the subjects, one subject picked by its SUBJECT
// value, a difference of two subjects, and a random intercept alone. A
// coefficient of an effect that no RANDOM statement uses skips its
// statement with a warning.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_random_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_random");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1.0); }

struct Row {
    int step;
    const char* model;
    const char* label;
};

class PeltraxRandomRows : public ::testing::TestWithParam<Row> {};

TEST_P(PeltraxRandomRows, EstimateAndStandardErrorAgreeWithTheMixedModelEquations) {
    const Row& w = GetParam();
    const examples_test::Table t = examples_test::step_table(example().out, w.step, "estimates");
    ASSERT_TRUE(t.exists) << "no Estimates in " << example().out;
    std::size_t row = t.rows.size();
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (t.cell(r, "Label") == w.label) row = r;
    ASSERT_LT(row, t.rows.size()) << "no row " << w.label;
    const double est = examples_test::table_number(t, row, "Estimate");
    const double se = examples_test::table_number(t, row, "StdErr");
    EXPECT_LT(err(est, ref(w.model, "Estimate", w.label)), 1e-5) << est;
    EXPECT_LT(err(se, ref(w.model, "StdErr", w.label)), 1e-4) << se;
    // The t statistic and its df read the same row.
    EXPECT_NEAR(examples_test::table_number(t, row, "tValue"), est / se, 1e-6 * std::fabs(est / se) + 1e-9);
    EXPECT_GT(examples_test::table_number(t, row, "DF"), 0.0);
}

INSTANTIATE_TEST_SUITE_P(SleepStudy, PeltraxRandomRows,
                         ::testing::Values(Row{1, "sleep", "avg day 5"}, Row{1, "sleep", "subj 1 day 5"},
                                           Row{1, "sleep", "subj 3 slope"}, Row{1, "sleep", "3 vs 1"},
                                           Row{2, "intercept", "subj 2 day 0"}));

TEST(PeltraxRandomRowsLimits, LimitsUseTheRowsOwnStandardError) {
    const examples_test::Table t = examples_test::step_table(example().out, 2, "estimates");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1u) << "the statement over a non-random effect is skipped";
    const double est = examples_test::table_number(t, 0, "Estimate");
    const double se = examples_test::table_number(t, 0, "StdErr");
    const double lo = examples_test::table_number(t, 0, "Lower"), hi = examples_test::table_number(t, 0, "Upper");
    EXPECT_NEAR(hi - est, est - lo, 1e-8 * std::fabs(est));
    // The half width is a t quantile (above the normal one) times the SE.
    EXPECT_GT((hi - lo) / 2 / se, 1.959964);
    EXPECT_LT((hi - lo) / 2 / se, 2.3);
}

TEST(PeltraxRandomRowsLimits, AnEffectNoRandomStatementUsesIsRefused) {
    const std::string& log = example().log;
    EXPECT_NE(log.find("random-effect coefficients for an effect that no RANDOM statement uses"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("cannot estimate"), std::string::npos) << log;
}

}  // namespace
