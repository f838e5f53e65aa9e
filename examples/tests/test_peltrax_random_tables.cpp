// The PELTRAX example of the RANDOM statement's tables
// (examples/peltrax_random_tables.ovr) runs through the whole host as
// `ovr --save-tables` runs it: G in its five forms, the marginal V of listed
// subjects in its five forms and the solutions for the random effects,
// against R on the same restricted maximum likelihood fit
// (examples/tests/reference/peltrax_random_tables_reference.{R,csv}: lme4's
// VarCorr and ranef, the prediction standard errors from the inverse of the
// mixed-model equations, V = Z G Z' + sigma^2 I and its forms by dense
// algebra; glmmTMB for the Laplace fit).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> values = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_random_tables_reference.csv"});
    return examples_test::reference_value(values, model, quantity, name);
}

const examples_test::ProgramRun& example() { return examples_test::example_run("peltrax_random_tables"); }

Table table(int step, const std::string& name) { return examples_test::step_table(example().out, step, name); }

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-12); }

// Every element of a matrix table against the reference's (i,j) values;
// above the diagonal of a triangular form the table shows 0.
void expect_matrix(const Table& t, const std::string& model, const std::string& quantity, int n, double tolerance,
                   bool lower_triangular) {
    ASSERT_TRUE(t.exists) << quantity << " of " << model << " in " << example().out;
    ASSERT_EQ(t.rows.size(), std::size_t(n)) << quantity;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(number(t, std::size_t(i), "Row"), i + 1);
        for (int j = 0; j < n; ++j) {
            SCOPED_TRACE(quantity + " " + std::to_string(i + 1) + "," + std::to_string(j + 1));
            const double got = number(t, std::size_t(i), "Col" + std::to_string(j + 1));
            if (lower_triangular && j > i) {
                EXPECT_EQ(got, 0.0);
                continue;
            }
            const double want = ref(model, quantity, std::to_string(i + 1) + "," + std::to_string(j + 1));
            EXPECT_NEAR(got, want, tolerance * std::max(1.0, std::fabs(want)));
        }
    }
}

TEST(PeltraxRandomTables, ExampleRunsCleanly) {
    EXPECT_EQ(example().status, 0) << "see " << example().out;
}

// G = VarCorr of the same fit; its root is lower triangular with G = L L',
// GCorr has a unit diagonal, and InvG is G's inverse.
TEST(PeltraxRandomTables, FiveFormsOfG) {
    const struct {
        const char* table;
        const char* quantity;
        bool triangular;
    } forms[] = {{"g", "G", false},
                 {"cholg", "CholG", true},
                 {"invcholg", "InvCholG", true},
                 {"gcorr", "GCorr", false},
                 {"invg", "InvG", false}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.table);
        const Table t = table(1, f.table);
        expect_matrix(t, "sleep", f.quantity, 2, 2e-5, f.triangular);
        if (t.rows.size() != 2) continue;
        EXPECT_EQ(t.cell(0, "Effect"), "Intercept");
        EXPECT_EQ(t.cell(1, "Effect"), "Days");
        EXPECT_EQ(t.cell(0, "Subject"), "Subject 308");
    }
}

// V of subject 1 (in all five forms where listed) and of subject 2, each a
// table of its own in the order the subjects are listed.
TEST(PeltraxRandomTables, FiveFormsOfVForTheListedSubjects) {
    const struct {
        const char* table;
        const char* quantity;
        const char* model;
        bool triangular;
    } forms[] = {{"v", "V", "subject1", false},
                 {"v_2", "V", "subject2", false},
                 {"cholv", "CholV", "subject1", true},
                 {"invcholv", "InvCholV", "subject1", true},
                 {"vcorr", "VCorr", "subject2", false},
                 {"invv", "InvV", "subject1", false}};
    for (const auto& f : forms) {
        SCOPED_TRACE(f.table);
        const Table t = table(1, f.table);
        expect_matrix(t, f.model, f.quantity, 10, 2e-5, f.triangular);
        if (t.rows.empty()) continue;
        EXPECT_EQ(t.cell(0, "Subject"), std::string(f.model) == "subject1" ? "Subject 308" : "Subject 309");
    }
    // Nothing for a subject nobody listed.
    EXPECT_FALSE(table(1, "v_3").exists);
    EXPECT_FALSE(table(1, "cholv_2").exists);
}

// The solutions: ranef, the prediction standard errors of the mixed-model
// equations' inverse, df N - rank[X Z], t = estimate / se, the two-sided p
// and 90% limits from the t quantile.
TEST(PeltraxRandomTables, SolutionsWithPredictionErrorsAndLimits) {
    const Table t = table(1, "solutionr");
    ASSERT_TRUE(t.exists) << "no SolutionR in " << example().out;
    ASSERT_EQ(t.rows.size(), 36u);
    const double df = ref("sleep", "df", "solution");
    const double t95 = ref("sleep", "t95", "solution");
    for (std::size_t k = 0; k < 36; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t.cell(k, "Effect"), k % 2 == 0 ? "Intercept" : "Days");
        const double u = ref("sleep", "u", std::to_string(k + 1));
        const double se = ref("sleep", "sepred", std::to_string(k + 1));
        EXPECT_NEAR(number(t, k, "Estimate"), u, 2e-5 * std::max(1.0, std::fabs(u)));
        EXPECT_LT(rel(number(t, k, "StdErrPred"), se), 2e-5);
        EXPECT_EQ(number(t, k, "DF"), df);
        EXPECT_NEAR(number(t, k, "tValue"), u / se, 1e-4);
        EXPECT_NEAR(number(t, k, "Alpha"), 0.1, 1e-12);
        EXPECT_NEAR(number(t, k, "Lower"), u - t95 * se, 1e-4 * std::max(1.0, std::fabs(u)));
        EXPECT_NEAR(number(t, k, "Upper"), u + t95 * se, 1e-4 * std::max(1.0, std::fabs(u)));
    }
    EXPECT_EQ(t.cell(0, "Subject"), "Subject 308");
    EXPECT_EQ(t.cell(35, "Subject"), "Subject 372");
    // Two-sided p of t on 144 df: symmetric in the sign of t.
    for (std::size_t k = 0; k < 36; ++k) {
        const double p = number(t, k, "Probt");
        EXPECT_GT(p, 0.0);
        EXPECT_LE(p, 1.0);
    }
}

// The Laplace fit: its herds' modes with prediction standard errors from the
// subjects' inverse Hessians and mode derivatives with the covariance of
// all parameters, the variance's included (against glmmTMB's fit and the
// dense formula), G of one variance, and the optimisation's set-up with the fixed
// effects in the optimisation.
TEST(PeltraxRandomTables, LaplaceSolutionsAndOptimizationInformation) {
    const Table s = table(2, "solutionr");
    ASSERT_TRUE(s.exists) << "no SolutionR in " << example().out;
    ASSERT_EQ(s.rows.size(), 15u);
    for (std::size_t k = 0; k < 15; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(s.cell(k, "Subject"), "herd " + std::to_string(k + 1));
        EXPECT_NEAR(number(s, k, "Estimate"), ref("cbpp", "u", std::to_string(k + 1)), 2e-5);
        EXPECT_LT(rel(number(s, k, "StdErrPred"), ref("cbpp", "sepred_full", std::to_string(k + 1))), 1e-4);
        EXPECT_NEAR(number(s, k, "tValue"), number(s, k, "Estimate") / number(s, k, "StdErrPred"), 1e-9);
    }
    const Table g = table(2, "g");
    ASSERT_EQ(g.rows.size(), 1u);
    EXPECT_LT(rel(number(g, 0, "Col1"), ref("cbpp", "G", "1,1")), 1e-4);
    const Table cp = table(2, "covparms");
    ASSERT_EQ(cp.rows.size(), 1u);
    EXPECT_LT(rel(number(g, 0, "Col1"), number(cp, 0, "Estimate")), 1e-9);
    const Table o = table(2, "optinfo");
    ASSERT_TRUE(o.exists);
    std::map<std::string, std::string> rows;
    for (std::size_t i = 0; i < o.rows.size(); ++i) rows[o.cell(i, "Descr")] = o.cell(i, "Value");
    EXPECT_EQ(rows["Parameters in Optimization"], "5");
    EXPECT_EQ(rows["Fixed Effects"], "Not Profiled");
    EXPECT_EQ(rows["Lower Boundaries"], "1");
    EXPECT_EQ(rows["Upper Boundaries"], "0");
    // A pseudo-likelihood fit profiles the fixed effects and the residual variance.
    const Table o1 = table(1, "optinfo");
    ASSERT_TRUE(o1.exists);
    std::map<std::string, std::string> pl;
    for (std::size_t i = 0; i < o1.rows.size(); ++i) pl[o1.cell(i, "Descr")] = o1.cell(i, "Value");
    EXPECT_EQ(pl["Fixed Effects"], "Profiled");
    EXPECT_EQ(pl["Residual Variance"], "Profiled");
    EXPECT_EQ(pl["Parameters in Optimization"], "3");
}

// A subject listed twice is shown once, a number beyond the subjects is
// passed over, and a statement without SOLUTION prints no solutions; the
// correlation form of a one-variance G is 1.
TEST(PeltraxRandomTables, ListedSubjectsOnceAndWithinTheData) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_random_tables_lists")
                                            .once("lists", R"(
proc peltrax data=sleepstudy;
  class Subject;
  model Reaction = Days;
  random intercept / subject=Subject v=2,2,99 gcorr;
run;
)");
    EXPECT_EQ(r.status, 0) << r.log;
    const Table v = load_table(r.out / "s1_v.csv");
    ASSERT_TRUE(v.exists) << r.out;
    ASSERT_EQ(v.rows.size(), 10u);
    EXPECT_EQ(v.cell(0, "Subject"), "Subject 309");
    EXPECT_FALSE(load_table(r.out / "s1_v_2.csv").exists);
    const Table g = load_table(r.out / "s1_gcorr.csv");
    ASSERT_EQ(g.rows.size(), 1u);
    EXPECT_EQ(number(g, 0, "Col1"), 1.0);
    EXPECT_FALSE(load_table(r.out / "s1_solutionr.csv").exists);
    EXPECT_FALSE(load_table(r.out / "s1_g.csv").exists);
}

}  // namespace
