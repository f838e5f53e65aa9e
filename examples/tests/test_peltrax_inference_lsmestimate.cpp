// The PELTRAX example of LSMESTIMATE statements
// (examples/peltrax_inference_lsmestimate.ovr) runs through the whole host
// with its tables saved, and its LSMEstimates and LSMFTest tables agree with
// emmeans contrasts of the LS-means of the same glm
// (examples/tests/reference/peltrax_inference_lsmestimate_reference.{R,csv}):
// rows over the LS-means at the covariate's mean and at AT values, divisors,
// limits, rate ratios, the mean scale, Bonferroni and Sidak adjustment, the
// covariance and correlation of the rows, the joint F test and the
// chi-bar-square test of a one-sided row. A second program takes the
// statement to its edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_lsmestimate_reference.csv"});
    return examples_test::reference_value(all, "poisson", quantity, name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_lsmestimate");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

Table table(const examples_test::ProgramRun& run, const std::string& name) {
    return load_table(run.out / (name + ".csv"));
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// Relative error, absolute below 1.
double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1.0); }

std::size_t row_of(const Table& t, const std::string& label) {
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (t.cell(r, "Label") == label) return r;
    ADD_FAILURE() << "no row " << label;
    return t.rows.size();
}

struct Column {
    const char* column;
    const char* quantity;
};

void expect_columns(const Table& t, const std::string& label, std::initializer_list<Column> columns, double tol) {
    const std::size_t r = row_of(t, label);
    ASSERT_LT(r, t.rows.size());
    for (const Column& c : columns) {
        SCOPED_TRACE(std::string(c.column) + " of " + label);
        EXPECT_LT(err(number(t, r, c.column), ref(c.quantity, label)), tol)
            << number(t, r, c.column) << " vs " << ref(c.quantity, label);
    }
}

constexpr Column kRowStatistics[] = {{"Estimate", "est"}, {"StdErr", "se"},     {"tValue", "t"},
                                     {"Probt", "p"},      {"Lower", "lower"},   {"Upper", "upper"}};

void expect_statistics(const Table& t, const std::string& label, double tol) {
    for (const Column& c : kRowStatistics) expect_columns(t, label, {c}, tol);
    EXPECT_EQ(number(t, row_of(t, label), "DF"), 56.0) << label;
}

// Differences of LS-means at the covariate's mean, one divided by its own
// DIVISOR=: the statistics, exponentiated and mean-scale values, the
// Bonferroni adjustment, the covariance and correlation of the two rows.
TEST(PeltraxLsmestimate, RowsAtTheMeanAgreeWithEmmeansContrasts) {
    const Table t = table(example(), "s1_lsmestimates");
    ASSERT_TRUE(t.exists) << "no LSMEstimates in " << example().out;
    ASSERT_EQ(t.rows.size(), 2u);
    for (const char* label : {"a - c", "b - mean(a,c)"}) {
        const std::size_t r = row_of(t, label);
        ASSERT_LT(r, 2u);
        EXPECT_EQ(t.cell(r, "Statement"), "1");
        EXPECT_EQ(t.cell(r, "Effect"), "grp");
        EXPECT_EQ(t.cell(r, "Adjustment"), "Bonferroni");
        expect_statistics(t, label, 1e-6);
        expect_columns(t, label,
                       {{"Adjp", "adjp"}, {"AdjLower", "adjlower"}, {"AdjUpper", "adjupper"},
                        {"ExpEstimate", "exp"}, {"ExpLower", "exp_lower"}, {"ExpUpper", "exp_upper"},
                        {"Mu", "mu"}, {"StdErrMu", "mu_se"}, {"LowerMu", "mu_lower"}, {"UpperMu", "mu_upper"}},
                       1e-6);
        EXPECT_LT(err(number(t, r, "AdjLowerMu"), std::exp(number(t, r, "AdjLower"))), 1e-9);
        EXPECT_LT(err(number(t, r, "ExpAdjUpper"), std::exp(number(t, r, "AdjUpper"))), 1e-9);
    }
    EXPECT_LT(err(number(t, 0, "Cov1"), ref("cov11", "1")), 1e-6);
    EXPECT_LT(err(number(t, 1, "Cov1"), ref("cov21", "1")), 1e-6);
    EXPECT_LT(err(number(t, 0, "Cov2"), ref("cov21", "1")), 1e-6);
    EXPECT_LT(err(number(t, 1, "Cov2"), ref("cov22", "1")), 1e-6);
    EXPECT_EQ(number(t, 0, "Corr1"), 1.0);
    EXPECT_LT(err(number(t, 1, "Corr1"), ref("corr21", "1")), 1e-6);

    // ELSM: the rows over the LS-means as divided.
    const Table e = table(example(), "s1_coef");
    ASSERT_TRUE(e.exists) << "no Coef table";
    ASSERT_EQ(e.rows.size(), 3u);
    const double want[3][2] = {{1, -0.5}, {0, 1}, {-1, -0.5}};
    for (std::size_t lev = 0; lev < 3; ++lev) {
        EXPECT_EQ(e.cell(lev, "grp"), std::string(1, char('a' + lev)));
        EXPECT_EQ(number(e, lev, "Row1"), want[lev][0]);
        EXPECT_EQ(number(e, lev, "Row2"), want[lev][1]);
    }

    // The joint test of both rows, labelled.
    const Table f = table(example(), "s1_lsmftest");
    ASSERT_TRUE(f.exists) << "no LSMFTest";
    ASSERT_EQ(f.rows.size(), 1u);
    EXPECT_EQ(f.cell(0, "Label"), "groups");
    EXPECT_EQ(number(f, 0, "NumDF"), 2.0);
    EXPECT_EQ(number(f, 0, "DenDF"), 56.0);
    for (const Column& c : {Column{"FValue", "f"}, Column{"ProbF", "probf"}, Column{"ChiSq", "chisq"},
                            Column{"ProbChiSq", "probchisq"}})
        EXPECT_LT(err(number(f, 0, c.column), ref(c.quantity, "groups")), 1e-6) << c.column;
}

// LS-means at x = 1, and halved differences with the Sidak adjustment
// (three rows of rank two); rows without labels are numbered.
TEST(PeltraxLsmestimate, AtValuesAndSidakAdjustment) {
    const Table at = table(example(), "s1_lsmestimates_2");
    ASSERT_TRUE(at.exists) << "no second LSMEstimates";
    ASSERT_EQ(at.rows.size(), 2u);
    for (const char* label : {"a at x=1", "a - b at x=1"}) {
        expect_statistics(at, label, 1e-6);
        expect_columns(at, label, {{"Mu", "mu"}, {"StdErrMu", "mu_se"}, {"LowerMu", "mu_lower"}}, 1e-6);
    }
    EXPECT_EQ(at.col("Adjp"), -1) << "not adjusted";
    // The covariate's value column: 1 here, its mean in the other tables.
    EXPECT_EQ(number(at, 0, "x"), 1.0);
    const Table first = table(example(), "s1_lsmestimates");
    EXPECT_GT(std::fabs(number(first, 0, "x") - 1.0), 0.1);

    const Table s = table(example(), "s1_lsmestimates_3");
    ASSERT_TRUE(s.exists) << "no third LSMEstimates";
    ASSERT_EQ(s.rows.size(), 3u);
    for (const char* label : {"1", "2", "3"}) {
        EXPECT_EQ(s.cell(row_of(s, label), "Adjustment"), "Sidak");
        expect_statistics(s, label, 1e-6);
        expect_columns(s, label, {{"Adjp", "adjp"}, {"AdjLower", "adjlower"}, {"AdjUpper", "adjupper"}}, 1e-6);
    }
}

// Each statement's table: an adjusted one names its adjustment in a second
// title line; the unadjusted one prints no adjusted mean-scale limits,
// which the step's adjusted statements give it as "not applicable" in its
// data only. Values in the LS-means' formats, p-values as p-values.
TEST(PeltraxLsmestimate, TablesTitleTheirAdjustmentAndPrintTheirOwnColumns) {
    const examples_test::ProgramRun& r = example();
    std::ifstream in(r.out / "peltrax_inference_lsmestimate.html");
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream lin(r.out / "peltrax_inference_lsmestimate.lst");
    const std::string listing((std::istreambuf_iterator<char>(lin)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(examples_test::listing_has_lines(
        listing, {"Least Squares Means Estimates", "Adjustment for Multiplicity: Bonferroni", ""}));
    EXPECT_TRUE(examples_test::listing_has_lines(
        listing, {"Least Squares Means Estimates", "Adjustment for Multiplicity: Sidak", ""}));
    const examples_test::HtmlTable at = examples_test::html_table(html, "Least Squares Means Estimates", 1);
    ASSERT_TRUE(at.exists) << r.out;
    const std::vector<std::string> headers = {
        "Statement", "Effect", "Label",      "x",          "Estimate",  "Standard Error",      "DF",
        "t Value",   "Tails",  "Pr &gt; |t|", "Alpha",     "Lower",     "Upper",               "Mean",
        "Standard Error Mean", "Lower Mean", "Upper Mean"};
    EXPECT_EQ(at.headers, headers);
    ASSERT_EQ(at.rows.size(), 2u);
    EXPECT_EQ(at.rows[0][4], "1.3397");
    EXPECT_EQ(at.rows[0][9], "&lt;.0001");
    const Table kept = table(r, "s1_lsmestimates_2");
    ASSERT_TRUE(kept.exists);
    EXPECT_EQ(kept.cell(0, "AdjLowerMu"), "._");
}

// An upper-tailed row: its p-value and open upper limit; the chi-bar-square
// statistic of one row is max(0, t)^2, its p-value half the chi-square tail
// (simulated: within a few times the accuracy of the sample).
TEST(PeltraxLsmestimate, UpperTailedRowAndChiBarSquare) {
    const Table t = table(example(), "s1_lsmestimates_4");
    ASSERT_TRUE(t.exists) << "no fourth LSMEstimates";
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_LT(err(number(t, 0, "Probt"), ref("p_upper", "a above c")), 1e-6);
    EXPECT_LT(err(number(t, 0, "Lower"), ref("lower_one_sided", "a above c")), 1e-6);
    EXPECT_EQ(t.cell(0, "Upper"), ".I");
    EXPECT_EQ(t.cell(0, "ExpUpper"), ".I");
    EXPECT_EQ(t.cell(0, "Tails"), "Upper");

    const Table f = table(example(), "s1_lsmftest_2");
    ASSERT_TRUE(f.exists) << "no second LSMFTest";
    EXPECT_LT(err(number(f, 0, "ChibarSq"), ref("chibar", "a above c")), 1e-6);
    EXPECT_NEAR(number(f, 0, "ProbChibarSq"), ref("prob_chibar", "a above c"), 0.005);
}

// The simulation draws from the seed the log names: without SEED= one is
// chosen and noted (and published as SYSRANDOM); given back as SEED= it
// repeats the run's listing exactly, and two runs with one SEED= agree.
std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PeltraxLsmestimate, TheNotedSeedRepeatsTheSimulation) {
    const examples_test::ProgramRun& first = example();
    const std::string note = "The constrained joint tests need random numbers; the seed ";
    const std::size_t at = first.log.find(note);
    ASSERT_NE(at, std::string::npos) << first.log;
    const std::string seed = first.log.substr(at + note.size(), first.log.find(' ', at + note.size()) - at - note.size());
    ASSERT_FALSE(seed.empty());
    EXPECT_NE(first.log.find("SYSRANDOM=" + seed + "\n"), std::string::npos) << first.log;

    std::string text = examples_test::tight_example_text("peltrax_inference_lsmestimate");
    const std::string joint = "joint(nsamp=200000);";
    const std::size_t j = text.find(joint);
    ASSERT_NE(j, std::string::npos);
    text.replace(j, joint.size(), "joint(nsamp=200000) seed=" + seed + ";");
    const examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_lsmestimate_seed");
    const examples_test::ProgramRun a = runs.once("lsmestimate_seed_a", text);
    const examples_test::ProgramRun b = runs.once("lsmestimate_seed_b", text);
    ASSERT_LE(a.status, ::host::cli::kExitWarnings) << a.log;
    EXPECT_EQ(a.log.find(note), std::string::npos) << "a given seed is not chosen";

    const std::string listing = file_text(first.out / "peltrax_inference_lsmestimate.lst");
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(file_text(a.out / "lsmestimate_seed_a.lst"), listing);
    EXPECT_EQ(file_text(b.out / "lsmestimate_seed_b.lst"), listing);
    const Table fa = table(a, "s1_lsmftest_2"), fb = table(b, "s1_lsmftest_2");
    ASSERT_TRUE(fa.exists && fb.exists);
    EXPECT_EQ(fa.cell(0, "ProbChibarSq"), fb.cell(0, "ProbChibarSq"));
    EXPECT_EQ(fa.cell(0, "ProbChibarSq"), table(first, "s1_lsmftest_2").cell(0, "ProbChibarSq"));
}

// ---- Edges --------------------------------------------------------------------

const examples_test::ProgramRun& edges() {
    static const examples_test::ProgramRun run = [] {
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lsmestimate_edges")
                                                .once("peltrax_lsmestimate_edges",
                                                      examples_test::ProgramRuns::program_text(
                                                          "peltrax_lsmestimate_edges"));
        EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
        return r;
    }();
    return run;
}

// Statements that cannot be formed are skipped with their messages; the
// others still count in the "Statement" column.
TEST(PeltraxLsmestimateEdges, InvalidStatementsAreNamedAndSkipped) {
    const std::string& log = edges().log;
    for (const char* text : {"A divisor of an LSMESTIMATE statement is 0",
                             "The AT variable of the LSMESTIMATE statement, z, is not a variable of the model.",
                             "has more coefficients than its effect has levels",
                             "BOUNDS= of JOINT is ignored"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    const Table first = table(edges(), "s1_lsmestimates");
    ASSERT_TRUE(first.exists) << "no LSMEstimates in " << edges().out;
    EXPECT_EQ(first.cell(0, "Statement"), "3") << "two statements were skipped";
}

TEST(PeltraxLsmestimateEdges, LabelsDivisorsStepdownAndSides) {
    // Extra values are ignored: the first row is a - c.
    const Table extra = table(edges(), "s1_lsmestimates");
    ASSERT_EQ(extra.rows.size(), 2u);
    EXPECT_LT(err(number(extra, 0, "Estimate"), ref("est", "a - c")), 1e-6);
    EXPECT_EQ(extra.cell(1, "Label"), "") << "a row without its own label";
    // Two rows with COV next to three: every table gets three columns, the
    // third missing here.
    EXPECT_EQ(extra.cell(0, "Cov3"), ".");
    EXPECT_LT(err(number(extra, 0, "Cov1"), ref("se", "a - c") * ref("se", "a - c")), 1e-6);

    // DIVISOR=2 halves every row, a row's own DIVISOR=3 multiplies into it;
    // STEPDOWN alone adjusts (step-down Bonferroni, Holm: the smallest p
    // times 3), named as stepping down.
    const Table h = table(edges(), "s1_lsmestimates_2");
    ASSERT_EQ(h.rows.size(), 3u);
    EXPECT_LT(err(number(h, row_of(h, "halves"), "Estimate"), ref("est", "a - c") / 2), 1e-6);
    EXPECT_LT(err(number(h, row_of(h, "thirds"), "Estimate"), 2 * ref("est", "2") / 6), 1e-6);
    EXPECT_LT(err(number(h, 2, "Estimate"), ref("est", "1")), 1e-6);
    EXPECT_EQ(h.cell(0, "Adjustment"), "Step-down Bonferroni, free");
    double smallest = 1;
    std::size_t at = 0;
    for (std::size_t r = 0; r < 3; ++r)
        if (number(h, r, "Probt") < smallest) smallest = number(h, at = r, "Probt");
    EXPECT_NEAR(number(h, at, "Adjp"), std::min(1.0, 3 * smallest), 1e-9);
    for (std::size_t r = 0; r < 3; ++r) EXPECT_GE(number(h, r, "Adjp"), number(h, r, "Probt") - 1e-12);
    EXPECT_LT(err(number(h, 2, "Cov3"), ref("se", "1") * ref("se", "1")), 1e-6);

    // LOWER and UPPER together: two-sided, but the Tails column is shown.
    const Table b = table(edges(), "s1_lsmestimates_3");
    ASSERT_EQ(b.rows.size(), 1u);
    EXPECT_EQ(b.cell(0, "Tails"), "Both");
    EXPECT_LT(err(number(b, 0, "Probt"), ref("p", "a - c")), 1e-6);

    // An estimate beyond the largest exponent has no exponentiated value and
    // an upper limit of .I; one far below 0 exponentiates to 0.
    const Table x = table(edges(), "s1_lsmestimates_5");
    ASSERT_EQ(x.rows.size(), 2u);
    const std::size_t huge = row_of(x, "huge"), tiny = row_of(x, "tiny");
    ASSERT_LT(huge, 2u);
    ASSERT_LT(tiny, 2u);
    EXPECT_GT(number(x, huge, "Estimate"), 709.8);
    EXPECT_EQ(x.cell(huge, "ExpEstimate"), ".");
    EXPECT_EQ(x.cell(huge, "ExpUpper"), ".I");
    EXPECT_LT(number(x, tiny, "Estimate"), -709);
    EXPECT_EQ(number(x, tiny, "ExpEstimate"), 0.0);
    EXPECT_EQ(number(x, tiny, "ExpLower"), 0.0);
}

// ---- Bracketed items and E ------------------------------------------------------

const examples_test::ProgramRun& items() {
    static const examples_test::ProgramRun run = [] {
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lsmestimate_items")
                                                .once("peltrax_lsmestimate_items",
                                                      examples_test::ProgramRuns::program_text(
                                                          "peltrax_lsmestimate_items"));
        // The second step's malformed brackets are errors of their own rows:
        // the step reports them in its status, and its other rows are shown.
        EXPECT_EQ(r.status, ::host::cli::kExitStepFailed) << "see " << r.out;
        return r;
    }();
    return run;
}

// Rows of bracketed items give the rows written by position, and E shows
// each row over the design columns (Intercept, grp a, b, c, x): L = K M with
// M the LS-mean rows (1, indicator of the level, mean of x), so that a
// difference has no intercept or x and a row at x=1 carries 1 for both.
TEST(PeltraxLsmestimateItems, BracketedRowsAndTheirCoefficientsOverTheDesign) {
    const Table by_position = table(items(), "s1_lsmestimates");
    const Table by_items = table(items(), "s1_lsmestimates_2");
    ASSERT_TRUE(by_position.exists && by_items.exists) << items().out;
    ASSERT_EQ(by_items.rows.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(by_items.cell(r, "Label"), by_position.cell(r, "Label"));
        for (const char* c : {"Estimate", "StdErr", "Probt"})
            EXPECT_DOUBLE_EQ(number(by_items, r, c), number(by_position, r, c)) << c;
    }
    EXPECT_LT(err(number(by_items, 0, "Estimate"), ref("est", "a - c")), 1e-6);

    const struct {
        const char* table;
        std::size_t rows;
        double l[2][5];
    } coef[] = {{"s1_coef", 2, {{0, 1, 0, -1, 0}, {0, -0.5, 1, -0.5, 0}}},
                {"s1_coef_2", 2, {{0, 1, 0, -1, 0}, {0, -0.5, 1, -0.5, 0}}},
                {"s1_coef_3", 1, {{1, 1, 0, 0, 1}, {}}}};
    for (const auto& c : coef) {
        SCOPED_TRACE(c.table);
        const Table t = table(items(), c.table);
        ASSERT_TRUE(t.exists);
        ASSERT_EQ(t.rows.size(), 5u);
        for (std::size_t col = 0; col < 5; ++col)
            for (std::size_t r = 0; r < c.rows; ++r)
                EXPECT_NEAR(number(t, col, "Row" + std::to_string(r + 1)), c.l[r][col], 1e-12)
                    << "column " << col << " row " << r;
        EXPECT_EQ(t.cell(1, "grp"), "a");
        EXPECT_EQ(t.col("Row" + std::to_string(c.rows + 1)), -1);
    }
}

// When one statement of the step has AT, the E tables of the others are
// titled with the covariate values they use (x at its mean), as the one with
// AT is with its own: the titles of the step read alike.
TEST(PeltraxLsmestimateItems, ETitlesShowTheCovariateValuesWhenAnyStatementHasAt) {
    std::ifstream in(items().out / "peltrax_lsmestimate_items.lst");
    ASSERT_TRUE(in) << items().out;
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/glmcounts.csv");
    ASSERT_TRUE(data.exists);
    double mean = 0;
    for (std::size_t r = 0; r < data.rows.size(); ++r) mean += number(data, r, "x");
    mean /= double(data.rows.size());
    char at_mean[64];
    std::snprintf(at_mean, sizeof at_mean, "x=%g", mean);
    const std::string title = "Coefficients of the Least Squares Means Estimates of grp At ";
    std::size_t at = 0;
    std::vector<std::string> tails;
    while ((at = listing.find(title, at)) != std::string::npos) {
        at += title.size();
        tails.push_back(listing.substr(at, listing.find('\n', at) - at));
    }
    ASSERT_EQ(tails.size(), 3u) << listing;
    EXPECT_NE(tails[0].find(at_mean), std::string::npos) << tails[0];
    EXPECT_NE(tails[1].find(at_mean), std::string::npos) << tails[1];
    EXPECT_NE(tails[2].find("x=1"), std::string::npos) << tails[2];
}

// An item names a level of each CLASS variable of the effect: [1, 1 1] is
// arm A at clinic c1. The estimate is the difference of the two cell means
// of the data (the model is saturated); an item short of a level is
// refused with the count it needs, and extra level numbers are ignored.
TEST(PeltraxLsmestimateItems, ItemsOfACrossedEffect) {
    const Table data = load_table(fs::path(OVR_EXAMPLES_DIR) / "data/arms.csv");
    ASSERT_TRUE(data.exists);
    double sum[2] = {0, 0}, count[2] = {0, 0};
    for (std::size_t r = 0; r < data.rows.size(); ++r) {
        const std::string cell = data.cell(r, "arm") + data.cell(r, "clinic");
        const int k = cell == "Ac1" ? 0 : cell == "Bc2" ? 1 : -1;
        if (k < 0) continue;
        sum[k] += number(data, r, "y");
        count[k] += 1;
    }
    const double want = sum[0] / count[0] - sum[1] / count[1];
    for (const char* name : {"s2_lsmestimates", "s2_lsmestimates_2", "s2_lsmestimates_3"}) {
        const Table t = table(items(), name);
        ASSERT_TRUE(t.exists) << name;
        EXPECT_NEAR(number(t, 0, "Estimate"), want, 1e-9) << name;
    }
    EXPECT_EQ(table(items(), "s2_lsmestimates_3").cell(0, "Label"), "extra");
    EXPECT_EQ(table(items(), "s2_lsmestimates_3").cell(0, "Statement"), "4") << "the short statement is skipped";
    EXPECT_NE(items().log.find("Each bracket of arm*clinic needs 3 numbers"), std::string::npos) << items().log;
    EXPECT_NE(items().log.find("More values are given for arm*clinic than needed"), std::string::npos);
}

// OM (OBSMARGINS) weighs the LS-means by the input data's margins and
// BYLEVEL averages each level's observations; both name the data set in the
// Margins column, the other statements "Balanced", and ByLevel says which
// statement averaged. A BYLEVEL row without AT of its own shows its
// covariate's coefficient. Against the emmeans values of
// examples/tests/reference/peltrax_lsmeans_margins_reference.{R,csv}.
TEST(PeltraxLsmestimateMargins, ObservedMarginsAndByLevel) {
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_lsmestimate_margins").once("lsmestimate_margins", R"(
proc peltrax data=orthodont;
  class Sex age;
  model distance = Sex age;
  lsmestimate age 'a8' 1 0 0 0, 'a8 - a14' 1 0 0 -1 / om;
  lsmestimate age 'a8' 1 0 0 0 / obsmargins;
  lsmestimate age 'a8' 1 0 0 0;
run;
proc peltrax data=glmcounts;
  class grp;
  model count = grp x;
  lsmestimate grp 'a' 1 0 0, 'a - b' 1 -1 0 / bylevel;
  lsmestimate grp 'b' 0 1 0 / at x=0.5;
run;
)");
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    static const std::map<std::string, double> refs = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_lsmeans_margins_reference.csv"});
    auto want = [&](const char* model, const char* kind, const std::string& name) {
        return examples_test::reference_value(refs, model, kind, name);
    };
    struct Case {
        const char* table;
        std::size_t row;
        double estimate, std_err;  // std_err 0: not checked
        const char* margins;
        const char* by_level;  // null: no ByLevel column
    };
    const std::vector<Case> cases = {
        {"s1_lsmestimates", 0, want("orthodont", "om", "est:8"), want("orthodont", "om", "se:8"), "WORK.ORTHODONT", nullptr},
        {"s1_lsmestimates", 1, want("orthodont", "om", "est:8") - want("orthodont", "om", "est:14"), 0, "WORK.ORTHODONT",
         nullptr},
        {"s1_lsmestimates_2", 0, want("orthodont", "om", "est:8"), want("orthodont", "om", "se:8"), "WORK.ORTHODONT",
         nullptr},
        {"s1_lsmestimates_3", 0, want("orthodont", "balanced", "est:8"), 0, "Balanced", nullptr},
        {"s2_lsmestimates", 0, want("counts", "bylevel", "est:a"), 0, "WORK.GLMCOUNTS", "Yes"},
        {"s2_lsmestimates", 1, want("counts", "bylevel", "est:a") - want("counts", "bylevel", "est:b"), 0,
         "WORK.GLMCOUNTS", "Yes"},
        {"s2_lsmestimates_2", 0, want("counts", "at", "est:b"), want("counts", "at", "se:b"), "Balanced", "No"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " row " + std::to_string(c.row));
        const Table t = table(r, c.table);
        ASSERT_TRUE(t.exists) << r.out;
        EXPECT_LT(err(number(t, c.row, "Estimate"), c.estimate), 1e-9);
        if (c.std_err > 0) EXPECT_LT(err(number(t, c.row, "StdErr"), c.std_err), 1e-6);
        EXPECT_EQ(t.cell(c.row, "Margins"), c.margins);
        if (c.by_level != nullptr)
            EXPECT_EQ(t.cell(c.row, "ByLevel"), c.by_level);
        else
            EXPECT_EQ(std::find(t.columns.begin(), t.columns.end(), "ByLevel"), t.columns.end());
    }
    // The covariate column: a BYLEVEL row's own coefficient of x, an AT row
    // its value.
    const Table by = table(r, "s2_lsmestimates");
    EXPECT_LT(err(number(by, 0, "x"), want("counts", "bylevel", "x:a")), 1e-9);
    EXPECT_LT(err(number(by, 1, "x"), want("counts", "bylevel", "x:a") - want("counts", "bylevel", "x:b")), 1e-9);
    EXPECT_EQ(number(table(r, "s2_lsmestimates_2"), 0, "x"), 0.5);
}

}  // namespace

