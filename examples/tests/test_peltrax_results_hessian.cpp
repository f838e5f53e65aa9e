// The Hessian tables of fits with random effects (PROC HESSIAN) through the
// whole host (examples/peltrax_results_hessian.ovr), against numDeriv's
// Hessian of the criterion written out in R at R's own optimum
// (examples/tests/reference/peltrax_results_hessian_reference.{R,csv}): the
// profiled restricted log likelihood over the variance ratio of a
// pseudo-likelihood fit, the Laplace approximation over the fixed effects
// and the variance, and the multinomial log likelihoods of a cumulative and
// a generalized logit model over their estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

const examples_test::ProgramRun& example() { return examples_test::example_run("peltrax_results_hessian"); }

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_results_hessian_reference.csv", model, quantity, name);
}

// A row per position, numbered from 1; `positions` gives each row's position
// in R's parameters (0: an aliased column, a row and column of zeros).
void expect_hessian(const Table& t, const std::string& model, const std::vector<int>& positions, double tolerance) {
    ASSERT_TRUE(t.exists) << model << " in " << example().out;
    ASSERT_EQ(t.rows.size(), positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        EXPECT_EQ(examples_test::table_number(t, i, "Row"), double(i + 1));
        for (std::size_t j = 0; j < positions.size(); ++j) {
            const double got = examples_test::table_number(t, i, "Col" + std::to_string(j + 1));
            const int ri = positions[i], rj = positions[j];
            if (ri == 0 || rj == 0) {
                EXPECT_EQ(got, 0.0) << model << " " << i + 1 << "," << j + 1;
                continue;
            }
            const double want = ref(model, "Hessian", std::to_string(ri) + "," + std::to_string(rj));
            EXPECT_NEAR(got, want, tolerance * std::max(1.0, std::fabs(want))) << model << " " << i + 1 << "," << j + 1;
        }
    }
}

TEST(PeltraxResultsHessian, ExampleRunsCleanly) { EXPECT_EQ(example().status, 0) << "see " << example().out; }

// Pseudo-likelihood: one row per covariance parameter the optimiser moves
// (the residual variance is profiled out), labelled as in CovParms.
TEST(PeltraxResultsHessian, CovarianceParametersOfAPseudoLikelihoodFit) {
    const Table t = examples_test::step_table(example().out, 1, "hessian");
    expect_hessian(t, "dyestuff", {1}, 1e-4);
    if (!t.exists) return;
    EXPECT_EQ(t.cell(0, "CovParm"), "Intercept");
    EXPECT_EQ(t.cell(0, "Subject"), "Batch");
    EXPECT_EQ(t.col("Effect"), -1);
}

// Laplace: the four estimable fixed effects (period 4 is aliased and takes
// no row), then the herd variance.
TEST(PeltraxResultsHessian, FixedEffectsAndVarianceOfALaplaceFit) {
    const Table t = examples_test::step_table(example().out, 2, "hessian");
    expect_hessian(t, "cbpp", {1, 2, 3, 4, 5}, 1e-4);
    if (!t.exists) return;
    EXPECT_EQ(t.cell(0, "Effect"), "Intercept");
    EXPECT_EQ(t.cell(1, "Effect"), "period");
    EXPECT_EQ(t.cell(1, "period"), "1");
    EXPECT_EQ(t.cell(3, "period"), "3");
    EXPECT_EQ(t.cell(4, "Effect"), "");
    EXPECT_EQ(t.cell(4, "CovParm"), "Intercept");
    EXPECT_EQ(t.cell(4, "Subject"), "herd");
    EXPECT_EQ(t.cell(0, "CovParm"), "");
}

// Cumulative logit: the cut-points of "no" and "perhaps" on the intercept
// rows, then Anger, Gender F and M, btype curse, scold and shout.
TEST(PeltraxResultsHessian, CumulativeLogitInTheLayoutOfItsEstimates) {
    const Table t = examples_test::step_table(example().out, 3, "hessian");
    expect_hessian(t, "cumulative", {1, 2, 3, 4, 0, 5, 6, 0}, 1e-4);
    if (!t.exists) return;
    EXPECT_EQ(t.cell(0, "Effect"), "Intercept");
    EXPECT_EQ(t.cell(0, "resp"), "no");
    EXPECT_EQ(t.cell(1, "resp"), "perhaps");
    EXPECT_EQ(t.cell(2, "Effect"), "Anger");
    EXPECT_EQ(t.cell(2, "resp"), "");
    EXPECT_EQ(t.cell(4, "Gender"), "M");
}

// Generalized logits: each design column for "no", then for "perhaps".
TEST(PeltraxResultsHessian, GeneralizedLogitsInTheLayoutOfTheirEstimates) {
    const Table t = examples_test::step_table(example().out, 4, "hessian");
    expect_hessian(t, "glogit", {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 0, 0}, 1e-4);
    if (!t.exists) return;
    EXPECT_EQ(t.cell(0, "resp"), "no");
    EXPECT_EQ(t.cell(1, "resp"), "perhaps");
    EXPECT_EQ(t.cell(13, "Effect"), "btype");
    EXPECT_EQ(t.cell(13, "btype"), "shout");
}

}  // namespace
