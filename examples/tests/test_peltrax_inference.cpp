// The PELTRAX example of CONTRAST, ESTIMATE and LSMEANS statements
// (examples/peltrax_inference.ovr) runs through the whole host as
// `ovr --save-tables` runs it, and its Estimates, Contrasts, LSMeans and
// Diffs tables agree with glm, lme4 and emmeans on the same data
// (examples/tests/reference/peltrax_inference_reference.{R,csv}): linear
// combinations with their t tests and limits on 56 residual degrees of
// freedom, the mean scale through the inverse link (delta-method standard
// errors), exponentiated estimates, joint F tests, LS-means at the
// covariate's mean and their Tukey- and Sidak-adjusted differences.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const std::map<std::string, double>& reference() {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_reference.csv"});
    return ref;
}

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    const auto it = reference().find(model + "|" + quantity + "|" + name);
    if (it == reference().end()) {
        ADD_FAILURE() << "no reference value " << model << " " << quantity << " " << name;
        return std::nan("");
    }
    return it->second;
}

const fs::path& example_output() {
    static const fs::path out = [] {
        const std::string text = examples_test::tight_example_text("peltrax_inference");
        int status = 0;
        const fs::path dir =
            examples_test::program_runs("ovr_peltrax_inference").run("peltrax_inference", text, &status);
        EXPECT_LE(status, ::host::cli::kExitWarnings) << "see " << dir;
        return dir;
    }();
    return out;
}

Table step_table(int step, const std::string& name) {
    return load_table(example_output() / ("s" + std::to_string(step) + "_" + name + ".csv"));
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// Relative error, absolute below 1 (p-values, differences near 0).
double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1.0); }

// Finds the row whose column `column` reads `text`.
std::size_t row_of(const Table& t, const std::string& column, const std::string& text) {
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (t.cell(r, column) == text) return r;
    ADD_FAILURE() << "no row " << column << "=" << text;
    return t.rows.size();
}

struct Column {
    const char* column;    // of the table
    const char* quantity;  // of the reference file
};

void expect_row(const Table& t, std::size_t row, const std::string& model, const std::string& name,
                std::initializer_list<Column> columns, double tol) {
    for (const Column& c : columns) {
        SCOPED_TRACE(std::string(c.column) + " of " + name);
        EXPECT_LT(err(number(t, row, c.column), ref(model, c.quantity, name)), tol)
            << number(t, row, c.column) << " vs " << ref(model, c.quantity, name);
    }
}

struct GlmCase {
    int step;
    const char* model;
    const char* difference;  // label of the difference ESTIMATE
    const char* mean;        // label of the ILINK ESTIMATE
    const char* adjustment;
};

class PeltraxInference : public ::testing::TestWithParam<GlmCase> {};

TEST_P(PeltraxInference, EstimatesAgreeWithGlm) {
    const GlmCase& c = GetParam();
    const Table t = step_table(c.step, "estimates");
    ASSERT_TRUE(t.exists) << "no Estimates in " << example_output();
    ASSERT_EQ(t.rows.size(), 2u);
    const std::size_t d = row_of(t, "Label", c.difference), m = row_of(t, "Label", c.mean);
    ASSERT_LT(d, 2u);
    ASSERT_LT(m, 2u);
    expect_row(t, d, c.model, c.difference,
               {{"Estimate", "est"}, {"StdErr", "se"}, {"tValue", "t"}, {"Probt", "p"}, {"Lower", "lower"},
                {"Upper", "upper"}, {"ExpEstimate", "exp"}, {"ExpLower", "exp_lower"}, {"ExpUpper", "exp_upper"}},
               1e-6);
    EXPECT_EQ(number(t, d, "DF"), 56.0);
    // The mean-scale row: the inverse link of the estimate and its limits,
    // the delta-method standard error; no exponentiated values asked.
    expect_row(t, m, c.model, c.mean,
               {{"Estimate", "est"}, {"StdErr", "se"}, {"Mu", "mu"}, {"StdErrMu", "mu_se"},
                {"LowerMu", "mu_lower"}, {"UpperMu", "mu_upper"}},
               1e-6);
    EXPECT_EQ(t.cell(m, "ExpEstimate"), ".");
    // The difference row asked for no mean scale.
    EXPECT_EQ(t.cell(d, "Mu"), "._") << "not applicable";
}

TEST_P(PeltraxInference, LsmeansAndAdjustedDifferencesAgreeWithEmmeans) {
    const GlmCase& c = GetParam();
    const Table lsm = step_table(c.step, "lsmeans");
    ASSERT_TRUE(lsm.exists) << "no LSMeans in " << example_output();
    ASSERT_EQ(lsm.rows.size(), 3u);
    for (const char* level : {"a", "b", "c"}) {
        const std::size_t r = row_of(lsm, "grp", level);
        ASSERT_LT(r, 3u);
        EXPECT_EQ(lsm.cell(r, "Effect"), "grp");
        EXPECT_EQ(number(lsm, r, "DF"), 56.0);
        expect_row(lsm, r, c.model, level,
                   {{"Estimate", "lsm_est"}, {"StdErr", "lsm_se"}, {"tValue", "lsm_t"}, {"Probt", "lsm_p"},
                    {"Lower", "lsm_lower"}, {"Upper", "lsm_upper"}, {"Mu", "lsm_mu"}, {"StdErrMu", "lsm_mu_se"},
                    {"LowerMu", "lsm_mu_lower"}, {"UpperMu", "lsm_mu_upper"}},
                   1e-6);
    }
    const Table diffs = step_table(c.step, "diffs");
    ASSERT_TRUE(diffs.exists) << "no Diffs";
    ASSERT_EQ(diffs.rows.size(), 3u);
    for (std::size_t r = 0; r < 3; ++r) {
        const std::string name = diffs.cell(r, "grp") + "-" + diffs.cell(r, "_grp");
        SCOPED_TRACE(name);
        EXPECT_EQ(diffs.cell(r, "Adjustment"), c.adjustment);
        expect_row(diffs, r, c.model, name,
                   {{"Estimate", "diff_est"}, {"StdErr", "diff_se"}, {"tValue", "diff_t"}, {"Probt", "diff_p"},
                    {"Lower", "diff_lower"}, {"Upper", "diff_upper"}, {"Adjp", "diff_adjp"},
                    {"AdjLower", "diff_adjlower"}, {"AdjUpper", "diff_adjupper"}},
                   1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, PeltraxInference,
                         ::testing::Values(GlmCase{1, "poisson", "a vs c", "mean a at x=0.5", "Tukey-Kramer"},
                                           GlmCase{2, "binary", "b vs c", "p(a) at x=0", "Sidak"}),
                         [](const ::testing::TestParamInfo<GlmCase>& info) { return std::string(info.param.model); });

// Joint F tests of several rows and of one row, with their chi-square
// forms, against the Wald statistic of the same rows.
TEST(PeltraxInferenceContrasts, JointTestsAgreeWithWaldStatistics) {
    const Table t = step_table(1, "contrasts");
    ASSERT_TRUE(t.exists) << "no Contrasts in " << example_output();
    ASSERT_EQ(t.rows.size(), 2u);
    for (const char* label : {"grp", "x"}) {
        const std::size_t r = row_of(t, "Label", label);
        ASSERT_LT(r, 2u);
        EXPECT_EQ(number(t, r, "NumDF"), ref("poisson", "c_numdf", label));
        EXPECT_EQ(number(t, r, "DenDF"), 56.0);
        expect_row(t, r, "poisson", label, {{"FValue", "c_f"}, {"ProbF", "c_probf"}}, 1e-6);
    }
}

// With random effects: the linear combinations of the restricted maximum
// likelihood fit of the sleep study against lme4's estimates and standard
// errors, with the containment df (17) that are also the Kenward-Roger df
// of lmerTest on this balanced design; the Type 3 test of Days likewise.
TEST(PeltraxInferenceMixed, EstimateContrastAndType3TestOfTheSleepStudyFit) {
    const Table t = step_table(3, "estimates");
    ASSERT_TRUE(t.exists) << "no Estimates in " << example_output();
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(number(t, 0, "DF"), 17.0);
    expect_row(t, 0, "sleepstudy", "day 5", {{"Estimate", "est"}, {"StdErr", "se"}}, 1e-5);
    expect_row(t, 0, "sleepstudy", "day 5", {{"Lower", "lower"}, {"Upper", "upper"}}, 1e-6);
    EXPECT_LT(err(number(t, 0, "Probt"), ref("sleepstudy", "p", "day 5")), 1e-6);
    EXPECT_LT(err(number(t, 0, "tValue"), ref("sleepstudy", "est", "day 5") / ref("sleepstudy", "se", "day 5")),
              1e-5);

    const Table c = step_table(3, "contrasts");
    ASSERT_TRUE(c.exists) << "no Contrasts";
    ASSERT_EQ(c.rows.size(), 1u);
    EXPECT_EQ(number(c, 0, "NumDF"), 1.0);
    EXPECT_EQ(number(c, 0, "DenDF"), 17.0);
    EXPECT_LT(err(number(c, 0, "FValue"), ref("sleepstudy", "t3_f", "Days")), 1e-5);
    EXPECT_LT(err(number(c, 0, "ProbF"), ref("sleepstudy", "t3_probf", "Days")), 1e-6);

    const Table t3 = step_table(3, "tests3");
    ASSERT_TRUE(t3.exists) << "no Tests3";
    ASSERT_EQ(t3.rows.size(), 1u);
    EXPECT_EQ(t3.cell(0, "Effect"), "Days");
    EXPECT_NEAR(number(t3, 0, "DenDF"), ref("sleepstudy", "t3_dendf", "Days"), 1e-9);
    EXPECT_LT(err(number(t3, 0, "FValue"), ref("sleepstudy", "t3_f", "Days")), 1e-5);
    EXPECT_LT(err(number(t3, 0, "ProbF"), ref("sleepstudy", "t3_probf", "Days")), 1e-6);
}

}  // namespace

namespace {

// The edge-case program (examples/tests/programs/peltrax_lcomb_edges.ovr).
const examples_test::ProgramRun& edge_run() {
    static const examples_test::ProgramRun run = [] {
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lcomb_edges")
                                                .once("peltrax_lcomb_edges",
                                                      examples_test::ProgramRuns::program_text("peltrax_lcomb_edges"));
        EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
        return r;
    }();
    return run;
}

Table edge_table(const std::string& name) { return load_table(edge_run().out / (name + ".csv")); }

// A zero divisor and a random part skip only their statements, with their
// messages; a row that is not estimable shows missing values; one-sided rows
// halve the p-value on their side and leave the other limit open; ALPHA=0
// falls back to 0.05 with a note; DF= and DIVISOR= act on their rows only.
TEST(PeltraxInferenceEdges, EstimateRowsAtTheirEdges) {
    const Table t = edge_table("s1_estimates");
    ASSERT_TRUE(t.exists) << "no Estimates in " << edge_run().out;
    for (std::size_t r = 0; r < t.rows.size(); ++r) EXPECT_NE(t.cell(r, "Label"), "zero divisor") << "skipped";
    EXPECT_NE(edge_run().log.find("A divisor of the ESTIMATE statement zero divisor is 0"), std::string::npos);
    EXPECT_NE(edge_run().log.find("ALPHA= of the ESTIMATE statement must lie strictly between 0 and 1"),
              std::string::npos);
    ASSERT_EQ(t.rows.size(), 6u);

    // Two rows adjusted together (Bonferroni: twice the raw p-value), in a
    // table of their own titled by the adjustment; the adjusted limits are
    // wider than the raw ones. The table of the other statements has no
    // adjustment columns.
    const Table a = edge_table("s1_estimates_2");
    ASSERT_EQ(a.rows.size(), 2u);
    for (const char* label : {"adj a", "adj b"}) {
        const std::size_t r = row_of(a, "Label", label);
        ASSERT_LT(r, a.rows.size());
        EXPECT_EQ(a.cell(r, "Adjustment"), "Bonferroni");
        EXPECT_NEAR(number(a, r, "Adjp"), std::min(1.0, 2 * number(a, r, "Probt")), 1e-9);
        EXPECT_LT(number(a, r, "AdjLower"), number(a, r, "Lower"));
        EXPECT_GT(number(a, r, "AdjUpper"), number(a, r, "Upper"));
    }
    EXPECT_LT(err(number(a, row_of(a, "Label", "adj a"), "Estimate"), ref("poisson", "est", "a vs c")), 1e-6);
    EXPECT_EQ(t.col("Adjp"), -1);
    // The statements are numbered in program order over both tables (the
    // skipped one has no number): the adjusted one, last, after the others.
    for (std::size_t r = 0; r < t.rows.size(); ++r) EXPECT_EQ(number(t, r, "Statement"), double(r + 1));
    EXPECT_EQ(number(a, 0, "Statement"), 7.0);
    std::ifstream in(edge_run().out / "peltrax_lcomb_edges.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(examples_test::listing_has_lines(listing, {"Estimates", "Adjustment for Multiplicity: Bonferroni", ""}));

    const std::size_t na = row_of(t, "Label", "a alone");
    for (const char* c : {"Estimate", "StdErr", "DF", "tValue", "Probt", "Lower", "Upper"})
        EXPECT_EQ(t.cell(na, c), ".") << c;

    const std::string m = "poisson", ac = "a vs c";
    struct Case {
        const char* label;
        const char* tails;
        double df;
        const char* p;      // reference quantity of Probt
        const char* lower;  // reference quantity, or null for the open end
        const char* upper;
    } cases[] = {
        {"lower", "Lower", 56, "p_lower", nullptr, "upper_one_sided"},
        {"upper", "Upper", 56, "p_upper", "lower_one_sided", nullptr},
        {"alpha 0", "Both", 56, "p", "lower", "upper"},
        {"df 10", "Both", 10, "p_df10", nullptr, nullptr},
        {"halved", "Both", 56, "p", "lower", "upper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t r = row_of(t, "Label", c.label);
        ASSERT_LT(r, t.rows.size());
        EXPECT_EQ(t.cell(r, "Tails"), c.tails);
        EXPECT_EQ(number(t, r, "DF"), c.df);
        EXPECT_LT(err(number(t, r, "Estimate"), ref(m, "est", ac)), 1e-6);
        EXPECT_LT(err(number(t, r, "StdErr"), ref(m, "se", ac)), 1e-6);
        EXPECT_LT(err(number(t, r, "Probt"), ref(m, c.p, ac)), 1e-6);
        if (std::string(c.label) == "lower") {
            EXPECT_EQ(t.cell(r, "Lower"), ".M");
        }
        if (std::string(c.label) == "upper") {
            EXPECT_EQ(t.cell(r, "Upper"), ".I");
        }
        if (c.lower != nullptr) {
            EXPECT_LT(err(number(t, r, "Lower"), ref(m, c.lower, ac)), 1e-6);
        }
        if (c.upper != nullptr) {
            EXPECT_LT(err(number(t, r, "Upper"), ref(m, c.upper, ac)), 1e-6);
        }
        EXPECT_EQ(number(t, r, "Alpha"), 0.05);
    }

    // Without df the reference is the normal distribution.
    const Table n = edge_table("s2_estimates");
    ASSERT_EQ(n.rows.size(), 1u);
    EXPECT_EQ(n.cell(0, "DF"), ".I");
    expect_row(n, 0, m, ac, {{"Probt", "p_normal"}, {"Lower", "lower_normal"}, {"Upper", "upper_normal"}}, 1e-6);
}

TEST(PeltraxInferenceEdges, ContrastsAndControlDifferences) {
    const Table c = edge_table("s1_contrasts");
    ASSERT_TRUE(c.exists) << "no Contrasts in " << edge_run().out;
    ASSERT_EQ(c.rows.size(), 1u) << "the random part's statement is skipped";
    EXPECT_NE(edge_run().log.find("The CONTRAST statement has coefficients of random effects"), std::string::npos);
    EXPECT_EQ(c.cell(0, "Label"), "not estimable");
    for (const char* col : {"NumDF", "DenDF", "FValue", "ProbF"}) EXPECT_EQ(c.cell(0, col), ".") << col;

    // Each level against the control b: the difference level - b, the
    // Bonferroni p-value twice the raw one (capped at 1).
    const Table d = edge_table("s1_diffs");
    ASSERT_TRUE(d.exists);
    ASSERT_EQ(d.rows.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(d.cell(r, "_grp"), "b");
        EXPECT_EQ(d.cell(r, "Adjustment"), "Bonferroni");
        EXPECT_NEAR(number(d, r, "Adjp"), std::min(1.0, 2 * number(d, r, "Probt")), 1e-9);
    }
    EXPECT_EQ(d.cell(0, "grp"), "a");
    EXPECT_LT(err(number(d, 0, "Estimate"), ref("poisson", "diff_est", "a-b")), 1e-6);
    EXPECT_EQ(d.cell(1, "grp"), "c");
    EXPECT_LT(err(number(d, 1, "Estimate"), -ref("poisson", "diff_est", "b-c")), 1e-6);

    // CONTROLL: lower-tailed p-values of level - c.
    const Table l = edge_table("s1_diffs_2");
    ASSERT_TRUE(l.exists);
    ASSERT_EQ(l.rows.size(), 2u);
    EXPECT_EQ(l.cell(0, "grp"), "a");
    EXPECT_EQ(l.cell(0, "Tails"), "Lower");
    EXPECT_LT(err(number(l, 0, "Probt"), ref("poisson", "p_lower", "a vs c")), 1e-6);
}

}  // namespace
