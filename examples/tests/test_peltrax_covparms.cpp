// The PELTRAX example of inference about covariance parameters
// (examples/peltrax_covparms.ovr) runs through the whole host as
// `ovr --save-tables` runs it. The asymptotic standard errors of the
// covariance parameters are twice the inverse Hessian of -2 log L of the
// final linear mixed model in the variance parameters, and the COVTEST rows
// are likelihood-ratio statistics of refits with parameters fixed; both
// against R on the same data (examples/tests/reference/
// peltrax_covparms_reference.{R,csv} for the sleep study by lme4 and a dense
// criterion, peltrax_pl_reference.{R,csv} for the linearised binomial
// model), the p-values against the closed forms of their chi-square
// mixtures.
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

double ref(const std::string& file, const std::string& model, const std::string& quantity,
           const std::string& name) {
    static std::map<std::string, std::map<std::string, double>> files;
    auto it = files.find(file);
    if (it == files.end())
        it = files.emplace(file, examples_test::load_references({fs::path(OVR_EXAMPLES_DIR) / "tests/reference" / file}))
                 .first;
    return examples_test::reference_value(it->second, model, quantity, name);
}
double sleep_ref(const std::string& quantity, const std::string& name) {
    return ref("peltrax_covparms_reference.csv", "un", quantity, name);
}

const fs::path& example_output() {
    static const fs::path out = [] {
        const std::string text = examples_test::tight_example_text("peltrax_covparms");
        int status = 0;
        const fs::path dir = examples_test::program_runs("ovr_peltrax_covparms").run("peltrax_covparms", text, &status);
        EXPECT_EQ(status, 0) << "see " << dir;
        return dir;
    }();
    return out;
}

Table table(int step, const std::string& name) {
    return load_table(example_output() / ("s" + std::to_string(step) + "_" + name + ".csv"));
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

// Upper tail of a chi-square with 1 or 2 degrees of freedom, and with 3.
double tail1(double x) { return std::erfc(std::sqrt(x / 2)); }
double tail2(double x) { return std::exp(-x / 2); }
double tail3(double x) { return tail1(x) + std::sqrt(2 * x / M_PI) * std::exp(-x / 2); }

// WALD asks for the Z column: the estimate over its standard error, the
// variances tested one-sided (half the chi-square(1) tail), the covariance
// two-sided.
TEST(PeltraxCovParms, StandardErrorsAndWaldTestsOfTheSleepStudyFit) {
    const Table cp = table(1, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << example_output();
    ASSERT_EQ(cp.rows.size(), 4u);
    const char* names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(cp.cell(i, "CovParm"), names[i]);
        const double se = number(cp, i, "StdErr"), z = number(cp, i, "ZValue");
        EXPECT_LT(rel(se, sleep_ref("se", names[i])), 2e-5);
        EXPECT_LT(rel(z, sleep_ref("est", names[i]) / sleep_ref("se", names[i])), 2e-5);
        const double p = i == 1 ? std::erfc(std::fabs(z) / std::sqrt(2.0)) : 0.5 * tail1(z * z);
        EXPECT_LT(std::fabs(number(cp, i, "ProbZ") - p), 1e-9);
    }
}

// One row per test: DF counts the fixed parameters (the profiled residual
// never among them); a covariance fixed inside its bounds alone gives a
// plain chi-square ("DF"), a variance on its bound with a covariance the
// 50:50 mixture of chi-square(1) and (2) ("MI"), and the others the plain
// chi-square marked "--".
TEST(PeltraxCovParms, LikelihoodRatioTestsOfTheSleepStudyFit) {
    const Table t = table(1, "covtests");
    ASSERT_TRUE(t.exists) << "no Covtests in " << example_output();
    ASSERT_EQ(t.rows.size(), 5u);
    const double full = sleep_ref("m2ll", "full");
    const struct {
        const char* label;
        double df;
        const char* quantity;
        const char* note;
    } rows[] = {{"Independence", 3, "indep", "--"},
                {"No G matrix", 3, "zerog", "--"},
                {"diagonal G", 1, "diagg", "DF"},
                {"no intercept variance", 2, "un11", "MI"},
                {"no slope variance", 2, "un22", "MI"}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(rows[i].label);
        EXPECT_EQ(t.cell(i, "Label"), rows[i].label);
        EXPECT_EQ(number(t, i, "DF"), rows[i].df);
        EXPECT_EQ(t.cell(i, "Note"), rows[i].note);
        const double x = sleep_ref("chisq", rows[i].quantity);
        EXPECT_NEAR(number(t, i, "ChiSq"), x, 1e-5 * std::max(1.0, x));
        EXPECT_NEAR(number(t, i, "Objective"), full + x, 1e-6 * full);
        const double got = number(t, i, "ChiSq");
        const double p = rows[i].df == 1 ? tail1(got) : rows[i].df == 3 ? tail3(got) : 0.5 * tail1(got) + 0.5 * tail2(got);
        EXPECT_NEAR(number(t, i, "ProbChiSq"), p, 1e-9 * std::max(p, 1e-300) + 1e-300);
    }
}

// The binomial model: the herd variance's standard error from the final
// linearised model (no scale: twice the inverse of the second derivative),
// and its test at 0, one evaluation on the same pseudo-data, half the
// chi-square(1) tail.
TEST(PeltraxCovParms, TheHerdVarianceOfTheBinomialModel) {
    const Table cp = table(2, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 1u);
    EXPECT_LT(rel(number(cp, 0, "StdErr"), ref("peltrax_pl_reference.csv", "binomial_rspl", "covparm_se", "Intercept")),
              1e-4);
    const Table t = table(2, "covtests");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(number(t, 0, "DF"), 1.0);
    EXPECT_EQ(t.cell(0, "Note"), "MI");
    const double x = ref("peltrax_pl_reference.csv", "binomial_rspl", "covtest_chisq", "Intercept");
    EXPECT_NEAR(number(t, 0, "ChiSq"), x, 1e-4 * x);
    EXPECT_NEAR(number(t, 0, "ProbChiSq"), 0.5 * tail1(number(t, 0, "ChiSq")), 1e-12);
}

}  // namespace

namespace {

// The edge-case program (examples/tests/programs/peltrax_covtest_edges.ovr).
const examples_test::ProgramRun& edge_run() {
    static const examples_test::ProgramRun run = [] {
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_covtest_edges")
                                                .once("peltrax_covtest_edges",
                                                      examples_test::ProgramRuns::program_text("peltrax_covtest_edges"));
        EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
        return r;
    }();
    return run;
}

Table edge_table(const std::string& name) { return load_table(edge_run().out / (name + ".csv")); }

bool logged(const std::string& text) { return edge_run().log.find(text) != std::string::npos; }

// A refused test keeps its row with missing numbers and a blank note, with
// the message that says why; a test that fixes nothing has DF 0, ChiSq 0
// and ProbChiSq 1; HOMOGENEITY without GROUP= levels is skipped with its
// message; a model without random effects gets no table and no message.
TEST(PeltraxCovtestEdges, RefusedAndEmptyTests) {
    const Table b = edge_table("s1_covtests");
    ASSERT_TRUE(b.exists) << "no Covtests in " << edge_run().out;
    ASSERT_EQ(b.rows.size(), 2u);
    EXPECT_EQ(b.cell(0, "Label"), "below its bound");
    for (const char* column : {"DF", "Objective", "ChiSq", "ProbChiSq"}) EXPECT_EQ(b.cell(0, column), ".") << column;
    EXPECT_EQ(b.cell(0, "Note"), "");
    EXPECT_TRUE(logged("The COVTEST value of covariance parameter 1 lies below its lower bound"));
    EXPECT_EQ(b.cell(1, "Label"), "nothing fixed");
    EXPECT_EQ(number(b, 1, "DF"), 0.0);
    EXPECT_EQ(number(b, 1, "ChiSq"), 0.0);
    EXPECT_EQ(number(b, 1, "ProbChiSq"), 1.0);
    EXPECT_TRUE(logged("COVTEST HOMOGENEITY needs parameters across GROUP= levels"));

    const Table s = edge_table("s2_covtests");
    ASSERT_TRUE(s.exists);
    ASSERT_EQ(s.rows.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) EXPECT_EQ(s.cell(r, "ChiSq"), ".") << r;
    EXPECT_TRUE(logged("A COVTEST test cannot fix the profiled residual scale"));
    EXPECT_TRUE(logged("can fix a parameter that follows the scale only at 0"));
    // A TESTDATA= variable that is not numeric skips its statement.
    EXPECT_TRUE(logged("The TESTDATA= variable CovP2 is not numeric; the COVTEST statement is skipped."));

    EXPECT_FALSE(edge_table("s3_covtests").exists);
    EXPECT_FALSE(logged("produced no test"));
}

}  // namespace
