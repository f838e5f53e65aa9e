// The PELTRAX example of fits from default starts
// (examples/peltrax_default_starts.ovr) runs through the whole host: no
// PARMS value is given, so each fit starts from its structure's defaults
// and the starting solution. The orthodontic intercept and slope as UN,
// CHOL and FA(1) reach lme4's REML fit (UN, CHOL and FA(1) by the Laplace
// approximation its ML fit), the factor-analytic R reaches its
// criterion written out in R, the sleep-deprivation fits lme4's, and the
// crossed raters and items take the 40 raters as the sample size of their
// information criteria (examples/tests/reference/
// peltrax_default_starts_reference.{R,csv}). A PARMS start with a negative
// loading keeps its sign and ends below its starting criterion.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;
using examples_test::table_number;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_default_starts_reference.csv",
                                       model, quantity, name);
}

const fs::path& output() {
    static const fs::path out = examples_test::example_output("peltrax_default_starts");
    return out;
}

Table table(int step, const std::string& name) { return examples_test::step_table(output(), step, name); }

TEST(PeltraxDefaultStarts, EveryFitReachesItsOptimumFromTheDefaults) {
    const struct {
        int step;
        const char* model;
        const char* quantity;
    } fits[] = {{1, "lme4", "reml_m2ll"},           {2, "lme4", "reml_m2ll"},  {3, "lme4", "reml_m2ll"},
                {4, "criterion", "rside_fa_m2ll"}, {5, "lme4", "sleep_m2ll"}, {6, "lme4", "sleep_m2ll"},
                {8, "lme4", "ml_m2ll"},            {9, "lme4", "ml_m2ll"},    {10, "lme4", "ml_m2ll"}};
    for (const auto& f : fits) {
        SCOPED_TRACE(f.step);
        const Table conv = table(f.step, "convergencestatus");
        ASSERT_TRUE(conv.exists);
        EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
        if (conv.col("pdG") >= 0) EXPECT_EQ(conv.cell(0, "pdG"), "1");
        EXPECT_NEAR(table_number(table(f.step, "fitstatistics"), 0, "Value"), ref(f.model, f.quantity), 2e-3);
    }
}

TEST(PeltraxDefaultStarts, UnstructuredAndCholeskyGAreLme4s) {
    const Table un = table(1, "covparms");
    const Table chol = table(2, "covparms");
    ASSERT_EQ(un.rows.size(), 4u);
    ASSERT_EQ(chol.rows.size(), 4u);
    const double l11 = table_number(chol, 0, "Estimate"), l21 = table_number(chol, 1, "Estimate"),
                 l22 = table_number(chol, 2, "Estimate");
    const double g[3] = {ref("lme4", "G", "11"), ref("lme4", "G", "21"), ref("lme4", "G", "22")};
    const double from_chol[3] = {l11 * l11, l21 * l11, l21 * l21 + l22 * l22};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(table_number(un, std::size_t(k), "Estimate"), g[k], 2e-3 * std::fabs(g[0])) << k;
        EXPECT_NEAR(from_chol[k], g[k], 2e-3 * std::fabs(g[0])) << k;
    }
    // No Cholesky diagonal is left at its bound of 0.
    EXPECT_GT(l22, 0.1);
}

TEST(PeltraxDefaultStarts, OneSubjectTakesTheRatersAsItsSampleSize) {
    const Table fit = table(7, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_NEAR(table_number(fit, 3, "Value"), ref("lme4", "crossed_bic"), 1e-3);
    EXPECT_NEAR(table_number(fit, 4, "Value"), ref("lme4", "crossed_caic"), 1e-3);
    EXPECT_NEAR(table_number(fit, 5, "Value"), ref("lme4", "crossed_hqic"), 1e-3);
}

TEST(PeltraxDefaultStarts, ANegativeLoadingOfParmsKeepsItsSign) {
    const examples_test::ProgramRun& run = examples_test::program_runs("ovr_default_starts")
                                               .once("fa_parms", R"(
proc peltrax data=orthodont;
  class Subject Sex;
  model distance = age Sex age*Sex;
  random intercept age / subject=Subject type=fa(1);
  parms (1) (0.01) (2.4) (-0.12) (1.7);
run;
)");
    ASSERT_EQ(run.status, 0) << run.log;
    const Table start = examples_test::step_table(run.out, 1, "parmsearch");
    ASSERT_TRUE(start.exists);
    const Table cp = examples_test::step_table(run.out, 1, "covparms");
    ASSERT_EQ(cp.cell(3, "CovParm"), "FA(2,1)");
    EXPECT_LT(table_number(cp, 3, "Estimate"), -0.1);
    EXPECT_LT(table_number(examples_test::step_table(run.out, 1, "fitstatistics"), 0, "Value"),
              table_number(start, 0, "Objective") - 0.4);
}

// A Cholesky diagonal started at its bound of 0 is a stationary point of the
// objective whatever the data say: the fit probes off the bound, leaves it
// and reaches lme4's optimum, REML and by the Laplace approximation ML, with
// a diagonal well away from 0. (A G of rank 1 keeps its zero diagonal: the
// ridge_counts fit of examples/peltrax_laplace_singular.ovr.)
TEST(PeltraxDefaultStarts, ACholeskyDiagonalStartedAtZeroLeavesTheBound) {
    const struct {
        const char* name;
        const char* method;
        const char* residual;
        const char* quantity;
    } fits[] = {{"chol_zero_reml", "", "1.7", "reml_m2ll"}, {"chol_zero_laplace", " method=laplace", "1.3", "ml_m2ll"}};
    for (const auto& f : fits) {
        SCOPED_TRACE(f.name);
        const examples_test::ProgramRun& run = examples_test::program_runs("ovr_default_starts")
                                                   .once(f.name, std::string("proc peltrax data=orthodont") + f.method +
                                                                     ";\n  class Subject Sex;\n"
                                                                     "  model distance = age Sex age*Sex;\n"
                                                                     "  random intercept age / subject=Subject type=chol;\n"
                                                                     "  parms (2.4) (-0.12) (0) (" +
                                                                     f.residual + ");\nrun;\n");
        ASSERT_EQ(run.status, 0) << run.log;
        const Table conv = examples_test::step_table(run.out, 1, "convergencestatus");
        ASSERT_TRUE(conv.exists);
        EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
        EXPECT_EQ(conv.cell(0, "pdG"), "1");
        const Table cp = examples_test::step_table(run.out, 1, "covparms");
        ASSERT_EQ(cp.cell(2, "CovParm"), "CHOL(2,2)");
        EXPECT_GT(table_number(cp, 2, "Estimate"), 0.1);
        EXPECT_NEAR(table_number(examples_test::step_table(run.out, 1, "fitstatistics"), 0, "Value"),
                    ref("lme4", f.quantity), 2e-3);
    }
}

}  // namespace
