// The example of two different SUBJECT= effects nested in the subjects
// (examples/peltrax_nested.ovr): plots and rows crossed inside each block,
// as three G-side random intercepts (step 1), with the plots as the blocks
// of a compound-symmetric residual covariance (step 2), with the plots and
// the rows each the blocks of a residual covariance of its own, added in R
// (step 3), and all three on the R side (step 5). These fits agree with lme4
// (examples/tests/reference/peltrax_nested_reference.R) and with each other.
// Step 4 adds AR(1) over the plots of each row and compound symmetry over
// the rows of each plot in R; its restricted likelihood is written out in
// the same R script.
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

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_nested")
        .once("peltrax_nested", examples_test::roads_example_text("peltrax_nested"));
    return r;
}

// The same program with 1 KB of memory (`--memsize`): the observations are
// read back from the work files, and the fits whose R has parameters form
// each block's cross-products anew at every evaluation.
const examples_test::ProgramRun& run_with_little_memory() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_nested")
        .once("peltrax_nested_1k", examples_test::roads_example_text("peltrax_nested"), 1);
    return r;
}

double reference(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_nested_reference.csv";
    return examples_test::reference_in(file, model, quantity, name);
}

// Step `step` against the reference fit `model`: -2 Res Log Likelihood, the
// fixed effects and their standard errors, and covariance parameter rows[i]
// against the reference's component i.
void expect_step_is_fit(int step, const std::string& model, const std::size_t (&rows)[4],
                        const char* const (&components)[4]) {
    SCOPED_TRACE("step " + std::to_string(step));
    const Table conv = examples_test::step_table(run().out, step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const Table fit = examples_test::step_table(run().out, step, "fitstatistics");
    const Table pe = examples_test::step_table(run().out, step, "parameterestimates");
    const Table cp = examples_test::step_table(run().out, step, "covparms");
    ASSERT_TRUE(fit.exists && pe.exists && cp.exists);
    EXPECT_LT(examples_test::relative_difference(examples_test::table_number(fit, 0, "Value"),
                                                 reference(model, "m2rll")),
              1e-8);
    const char* names[] = {"Intercept", "x"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_LT(examples_test::relative_difference(examples_test::table_number(pe, i, "Estimate"),
                                                     reference(model, "estimate", names[i])),
                  1e-6)
            << names[i];
        EXPECT_LT(examples_test::relative_difference(examples_test::table_number(pe, i, "StdErr"),
                                                     reference(model, "stderr", names[i])),
                  1e-5)
            << names[i];
    }
    ASSERT_EQ(cp.rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_LT(examples_test::relative_difference(examples_test::table_number(cp, rows[i], "Estimate"),
                                                     reference(model, "variance", components[i])),
                  1e-5)
            << components[i];
}

TEST(PeltraxNested, EveryStepOfTheThreeInterceptsIsTheFitOfR) {
    ASSERT_EQ(run().status, 0) << "see " << run().out;
    // The covariance parameters of each step in the order of lme4's.
    const struct {
        int step;
        std::size_t rows[4];  // block, plot, row, residual
    } steps[] = {{1, {0, 1, 2, 3}}, {2, {0, 2, 1, 3}}, {3, {0, 1, 2, 3}}, {5, {0, 1, 2, 3}}};
    const char* const components[] = {"block", "plot", "row", "Residual"};
    for (const auto& s : steps) expect_step_is_fit(s.step, "nested", s.rows, components);
}

TEST(PeltraxNested, ResidualAr1OverRowsBesideCsOverPlotsIsTheLikelihoodWrittenOutInR) {
    ASSERT_EQ(run().status, 0) << "see " << run().out;
    const char* const components[] = {"block", "rho", "plot", "Residual"};
    expect_step_is_fit(4, "ar1cs", {0, 1, 2, 3}, components);
}

// Containment df of the fixed effects (72 rows: 6 blocks, each of 4 plots by
// 3 rows, X = (Intercept, x)). Beyond X the blocks' intercepts have rank 5,
// the plots' 24 - 6 = 18 beyond the blocks, the rows' 18 - 6 = 12 beyond
// both: Intercept gets the smallest, 5, and x the rest of the residual,
// 72 - 2 - 5 - 18 - 12 = 35; R-side statements add no columns (steps 2 to
// 4); without a G-side statement (step 5) the default df method is
// BETWITHIN: the Intercept takes the 6 blocks less 1, x the rest, 70 - 5.
// Steps 1 and 2 are KORVEL's containment df of the same models.
TEST(PeltraxNested, ContainmentDfCountsTheNestedSubjectsColumns) {
    ASSERT_EQ(run().status, 0) << "see " << run().out;
    const struct {
        int step;
        double intercept, x;
    } steps[] = {{1, 5, 35}, {2, 5, 53}, {3, 5, 65}, {4, 5, 65}, {5, 5, 65}};
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(s.step));
        const Table pe = examples_test::step_table(run().out, s.step, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        EXPECT_EQ(examples_test::table_number(pe, 0, "DF"), s.intercept);
        EXPECT_EQ(examples_test::table_number(pe, 1, "DF"), s.x);
    }
}

// With little memory every step gives the tables of the run in memory. In
// step 2 the plots are R's blocks within each block of the field: the
// objective, gradient and Hessian take a subject's plots one at a time from
// the work files, never a matrix of the subject's rows, and the sums in
// that order move the results by rounding only.
TEST(PeltraxNested, LittleMemoryGivesTheTablesOfTheRunInMemory) {
    ASSERT_EQ(run().status, 0) << "see " << run().out;
    ASSERT_EQ(run_with_little_memory().status, 0) << "see " << run_with_little_memory().out;
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::vector<std::string> tables;
        for (const char* t : {"covparms", "fitstatistics", "parameterestimates", "convergencestatus"})
            tables.push_back("s" + std::to_string(step) + "_" + t + ".");
        examples_test::expect_same_saved_tables(run().out, run_with_little_memory().out, 1e-9, tables);
    }
}

}  // namespace
