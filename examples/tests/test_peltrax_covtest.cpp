// The PELTRAX example of covariance tests under linear constraints, at the
// starting values, from a TESTDATA= data set and across GROUP= levels
// (examples/peltrax_covtest.ovr), run through the whole host. The statistics
// are against restricted REML fits in R (examples/tests/reference/
// peltrax_covtest_reference.{R,csv}: the criterion written out and
// minimised under each constraint, lme4 for the homogeneity test) and the
// sleep-study tests of peltrax_covparms_reference.csv; the p-values against
// closed forms of the chi-square tails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_covtest_reference.csv",
                                       model, quantity, name);
}
double covparms_ref(const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_covparms_reference.csv",
                                       "un", quantity, name);
}

Table table(int step) {
    return examples_test::load_table(examples_test::example_output("peltrax_covtest") /
                                     ("s" + std::to_string(step) + "_covtests.csv"));
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// Upper tails of chi-square with 1 to 4 degrees of freedom.
double tail(double x, int df) {
    switch (df) {
        case 1: return std::erfc(std::sqrt(x / 2));
        case 2: return std::exp(-x / 2);
        case 3: return tail(x, 1) + std::sqrt(2 * x / M_PI) * std::exp(-x / 2);
        default: return std::exp(-x / 2) * (1 + x / 2);
    }
}

// GENERAL rows, START and TESTDATA=: DF is the rank of the constraints or
// the count of fixed parameters (the profiled residual not among them);
// constraints and starting values read the plain chi-square ("DF"), rows
// that each fix one parameter at 0 read as fixed values (a variance and a
// covariance on the boundary: "MI"); a TESTDATA= test is labelled by its
// data set, one row per observation of CovP variables.
TEST(PeltraxCovtest, ConstraintsStartingValuesAndTestData) {
    const Table t = table(1);
    ASSERT_TRUE(t.exists) << "no Covtests in " << examples_test::example_output("peltrax_covtest");
    ASSERT_EQ(t.rows.size(), 8u);
    const double full = covparms_ref("m2ll", "full");
    const struct {
        const char* label;
        int df;
        const char* note;
        double chisq;
    } rows[] = {
        {"equal variances", 1, "DF", ref("sleep", "chisq", "equal")},
        {"equal, no covariance", 2, "DF", ref("sleep", "chisq", "equal_nocov")},
        {"intercept only", 2, "MI", covparms_ref("chisq", "un22")},
        {"Starting values", 3, "DF", ref("sleep", "chisq", "start_profiled")},
        {"WORK.COVTEST_VALUES", 1, "DF", covparms_ref("chisq", "diagg")},
        {"WORK.COVTEST_VALUES", 2, "MI", covparms_ref("chisq", "un11")},
        {"WORK.COVTEST_ESTIMATE", 2, "MI", covparms_ref("chisq", "un22")},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(rows[i].label + std::string(" row ") + std::to_string(i));
        EXPECT_EQ(t.cell(i, "Label"), rows[i].label);
        EXPECT_EQ(number(t, i, "DF"), rows[i].df);
        EXPECT_EQ(t.cell(i, "Note"), rows[i].note);
        const double x = number(t, i, "ChiSq");
        EXPECT_NEAR(x, rows[i].chisq, 1e-6 * std::max(1.0, rows[i].chisq));
        EXPECT_NEAR(number(t, i, "Objective"), full + rows[i].chisq, 1e-6 * std::max(1.0, rows[i].chisq));
        const double p = std::string(rows[i].note) == "MI" ? 0.5 * tail(x, 1) + 0.5 * tail(x, 2) : tail(x, rows[i].df);
        EXPECT_NEAR(number(t, i, "ProbChiSq"), p, 1e-9 * p + 1e-300);
    }
}

// PARMS and ESTIMATES: one column per covariance parameter with the values
// the test starts from (here the fit's estimates, nothing being fixed) and
// the estimates after the refit, which meet the constraint UN(1,1) =
// UN(2,2) and R's constrained minimum.
TEST(PeltraxCovtest, ParmsAndEstimatesColumns) {
    const Table t = table(1);
    ASSERT_TRUE(t.exists);
    const char* names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"};
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(number(t, 0, "CovP" + std::to_string(k + 1)), covparms_ref("est", names[k]),
                    1e-4 * std::fabs(covparms_ref("est", names[k])))
            << names[k];
    EXPECT_NEAR(number(t, 0, "Est1"), number(t, 0, "Est3"), 1e-9 * number(t, 0, "Est1"));
    for (int k : {0, 1, 3})
        EXPECT_NEAR(number(t, 0, "Est" + std::to_string(k + 1)), ref("sleep", "est_equal", names[k]),
                    1e-4 * std::fabs(ref("sleep", "est_equal", names[k])))
            << names[k];
    // A fixed value shows as given.
    EXPECT_EQ(number(t, 2, "CovP2"), 0.0);
    EXPECT_EQ(number(t, 2, "Est3"), 0.0);
}

// MAXITER=1 stops the constrained refit after one iteration: the
// restricted objective there is above the constrained minimum, the ChiSq
// shown, no p-value and a blank note.
TEST(PeltraxCovtest, IterationLimitShowsTheStatisticWithoutAPValue) {
    const Table t = table(1);
    ASSERT_EQ(t.rows.size(), 8u);
    EXPECT_EQ(t.cell(7, "Label"), "one iteration");
    EXPECT_EQ(number(t, 7, "DF"), 1.0);
    EXPECT_GT(number(t, 7, "ChiSq"), ref("sleep", "chisq", "equal") + 1e-6);
    EXPECT_EQ(t.cell(7, "ProbChiSq"), ".");
    EXPECT_EQ(t.cell(7, "Note"), "");
}

// Without a profiled scale START holds every parameter, the residual
// variance too: -2 log L at the starting values themselves.
TEST(PeltraxCovtest, StartingValuesWithTheResidualOptimised) {
    const Table t = table(2);
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(number(t, 0, "DF"), 4.0);
    EXPECT_EQ(t.cell(0, "Note"), "DF");
    const double f0 = covparms_ref("m2ll", "full") + ref("sleep", "chisq", "start");
    EXPECT_NEAR(number(t, 0, "Objective"), f0, 1e-9 * f0);
    EXPECT_NEAR(number(t, 0, "ChiSq"), ref("sleep", "chisq", "start"), 1e-6);
    EXPECT_NEAR(number(t, 0, "ProbChiSq"), tail(number(t, 0, "ChiSq"), 4), 1e-12);
}

// HOMOGENEITY: the intercept variances of the two sexes constrained equal,
// one constraint, the plain chi-square(1); lme4's fits with one variance per
// sex and one for both.
TEST(PeltraxCovtest, HomogeneityAcrossGroupLevels) {
    const Table t = table(3);
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.cell(0, "Label"), "Homogeneity");
    EXPECT_EQ(number(t, 0, "DF"), 1.0);
    EXPECT_EQ(t.cell(0, "Note"), "DF");
    const double x = ref("orthodont", "chisq", "homogeneity");
    EXPECT_NEAR(number(t, 0, "ChiSq"), x, 1e-7);
    EXPECT_NEAR(number(t, 0, "Objective"), ref("orthodont", "m2ll", "by_sex") + x, 1e-7);
    EXPECT_NEAR(number(t, 0, "ProbChiSq"), tail(number(t, 0, "ChiSq"), 1), 1e-12);
}

// CLASSICAL: the herd variance at its bound 0 with the plain chi-square(1)
// tail, not half of it; with CLASSICAL on every statement the table has no
// Note column. The statistic against the final linearised model in R.
TEST(PeltraxCovtest, ClassicalReadsThePlainChiSquare) {
    const Table t = table(4);
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.col("Note"), -1);
    const double x = examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_pl_reference.csv", "binomial_rspl", "covtest_chisq",
        "Intercept");
    EXPECT_NEAR(number(t, 0, "ChiSq"), x, 1e-4 * x);
    EXPECT_NEAR(number(t, 0, "ProbChiSq"), tail(number(t, 0, "ChiSq"), 1), 1e-12);
}

}  // namespace
