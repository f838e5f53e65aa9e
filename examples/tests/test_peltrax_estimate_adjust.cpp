// ESTIMATE tables of PELTRAX: the p-value's header by the sidedness of the
// table's rows, STEPDOWN and ADJDFE=ROW.
//
// The header is "Pr > t" over rows that are all UPPER, "Pr < t" over rows
// that are all LOWER, "Pr > |t|" over two-sided rows, and "Pr by Tails" with
// a Tails column only where the rows of one table differ.
//
// STEPDOWN steps Bonferroni and Sidak down in Holm's order: the closed forms
// (p.adjust's "holm", and Holm's order with 1 - (1 - p)^m) over the table's
// own raw p-values. Under DDFM=SATTERTHWAITE it needs ADJDFE=ROW (839/635,
// single step without it); limits with it are the single-step ones (839/636,
// once).
//
// ADJDFE=ROW adjusts each row at its own Satterthwaite df: Bonferroni
// p-values and limits against lmerTest
// (examples/tests/reference/peltrax_estimate_adjust_reference.{R,csv});
// without it every row takes the statement's df (839/744).
//
// The adjusted limits on the mean scale (the logistic of AdjLower and
// AdjUpper) and exponentiated, with their open ends for one-sided rows (0
// and 1, 0 and .I) and "." and 0 beyond the largest and smallest exponents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

const char* kCbpp =
    "proc peltrax data=cbpp method=laplace;\n  class herd period;\n  model incidence/size = period;\n"
    "  random intercept / subject=herd;\n";

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return ex::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_estimate_adjust_reference.csv",
                            model, quantity, name);
}

// The header of a column of a saved table.
std::string header(const fs::path& out, const std::string& table, const std::string& column) {
    const ex::Table meta = ex::load_table(out / (table + ".csv.meta"));
    for (size_t r = 0; r < meta.rows.size(); ++r)
        if (ex::trim(meta.cell(r, "name")) == column) return ex::trim(meta.cell(r, "label"));
    return "";
}

bool has_column(const ex::Table& t, const std::string& column) {
    return std::find(t.columns.begin(), t.columns.end(), column) != t.columns.end();
}

TEST(PeltraxEstimateAdjust, ProbabilityHeaderFollowsTheTablesRows) {
    struct Case {
        const char* statements;
        std::vector<const char*> headers;  // per Estimates table, in order
        std::vector<bool> tails;
    };
    const std::vector<Case> cases = {
        {"  estimate 'u' period 1 -1 0 0 / upper;\n", {"Pr > t"}, {false}},
        {"  estimate 'l' period 1 -1 0 0 / lower;\n", {"Pr < t"}, {false}},
        {"  estimate 'u' period 1 -1 0 0 / upper;\n  estimate 'l' period 1 -1 0 0 / lower;\n", {"Pr by Tails"}, {true}},
        // The plain and the adjusted tables differ in sidedness: both show
        // Tails.
        {"  estimate 'u' period 1 -1 0 0 / upper;\n  estimate 'c' period 1 -1 0 0, 'd' period 1 0 -1 0 / adjust=bon;\n",
         {"Pr by Tails", "Pr by Tails"},
         {true, true}},
        {"  estimate 'x' period 1 -1 0 0;\n  estimate 'u' period 1 -1 0 0, 'v' period 1 0 -1 0 / upper adjust=bon;\n",
         {"Pr by Tails", "Pr by Tails"},
         {true, true}},
        {"  estimate 'x' period 1 -1 0 0 / upper;\n  estimate 'u' period 1 -1 0 0, 'v' period 1 0 -1 0 / upper adjust=bon;\n",
         {"Pr > t", "Pr > t"},
         {false, false}},
    };
    std::string text;
    for (const Case& c : cases) text += std::string(kCbpp) + c.statements + "run;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_estimate_header").once("estimate_header", text);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].statements);
        for (size_t t = 0; t < cases[i].headers.size(); ++t) {
            const std::string name =
                "s" + std::to_string(i + 1) + "_estimates" + (t == 0 ? std::string() : "_" + std::to_string(t + 1));
            const ex::Table table = ex::load_table(r.out / (name + ".csv"));
            ASSERT_TRUE(table.exists) << name;
            EXPECT_EQ(header(r.out, name, "Probt"), cases[i].headers[t]) << name;
            EXPECT_EQ(has_column(table, "Tails"), cases[i].tails[t]) << name;
        }
    }
}

// Holm's step-down of the p-values with m - i + 1 comparisons at the i-th
// smallest: Bonferroni (k p) or Sidak (1 - (1 - p)^k), never decreasing.
std::vector<double> step_down(const std::vector<double>& p, bool sidak) {
    std::vector<size_t> order(p.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
    std::vector<double> out(p.size());
    double run = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        const double k = double(p.size() - i), q = p[order[i]];
        run = std::max(run, sidak ? 1 - std::pow(1 - q, k) : k * q);
        out[order[i]] = std::min(1.0, run);
    }
    return out;
}

TEST(PeltraxEstimateAdjust, StepDownBonferroniAndSidak) {
    const std::string rows = "  estimate 'a' period 1 -1 0 0, 'b' period 1 0 -1 0, 'c' period 1 0 0 -1 / ";
    struct Case {
        const char* options;
        const char* method;  // the Adjustment column (cut to 12 characters)
        bool sidak;
    };
    const std::vector<Case> cases = {
        {"adjust=bon stepdown", "Step-down Bo", false},
        {"stepdown", "Step-down Bo", false},
        {"adjust=sidak stepdown cl", "Step-down Si", true},
        {"adjust=bon stepdown(type=logical) cl", "Step-down Bo", false},
    };
    std::string text = kCbpp;
    for (const Case& c : cases) text += rows + c.options + ";\n";
    text += "run;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_estimate_stepdown").once("estimate_stepdown", text);
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    // Two statements with limits, one note.
    EXPECT_EQ(ex::count_of(r.log, "NOTE: With STEPDOWN the adjusted confidence limits are those of the single-step"), 1u);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].options);
        // Every statement is adjusted: a table each, the first unnumbered.
        const std::string name = i == 0 ? std::string("s1_estimates") : "s1_estimates_" + std::to_string(i + 1);
        const ex::Table t = ex::load_table(r.out / (name + ".csv"));
        ASSERT_EQ(t.rows.size(), 3u);
        std::vector<double> p;
        for (size_t k = 0; k < 3; ++k) p.push_back(ex::table_number(t, k, "Probt"));
        const std::vector<double> want = step_down(p, cases[i].sidak);
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(ex::table_number(t, k, "Adjp"), want[k], 1e-12 + 1e-9 * want[k]) << k;
            EXPECT_EQ(ex::trim(t.cell(k, "Adjustment")), cases[i].method);
        }
        // Stepping down lowers the larger p-values below the single step.
        EXPECT_LT(ex::table_number(t, 0, "Adjp"), 3 * p[0]);
    }
}

TEST(PeltraxEstimateAdjust, RowDfUnderSatterthwaite) {
    const std::string fit =
        "proc peltrax data=splitplot_balanced;\n  class wp A B;\n  model y = A B A*B / ddfm=satterthwaite;\n"
        "  random intercept / subject=wp;\n";
    const std::string rows = "  estimate 'A' A 1 -1 0, 'B' B 1 -1 0 / adjust=bon cl";
    const std::string text = fit + rows + " adjdfe=row;\n" + rows + ";\n" + rows + " adjdfe=row stepdown;\n" + rows +
                             " stepdown;\nrun;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_estimate_rowdf").once("estimate_rowdf", text);
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    EXPECT_EQ(ex::count_of(r.log, "NOTE: Under DDFM=SATTERTHWAITE or KENWARDROGER an ESTIMATE adjustment reads"), 1u);
    EXPECT_EQ(ex::count_of(r.log, "WARNING: STEPDOWN with DDFM=SATTERTHWAITE or KENWARDROGER needs ADJDFE=ROW"), 1u);
    const char* names[] = {"A", "B"};
    // Statements 1 and 2: each row's df, then the statement's; statement 4
    // (STEPDOWN refused) is the single step of statement 2.
    for (const auto& [table, model] : std::vector<std::pair<std::string, std::string>>{
             {"s1_estimates", "splitplot_row"}, {"s1_estimates_2", "splitplot_statement"},
             {"s1_estimates_4", "splitplot_statement"}}) {
        SCOPED_TRACE(table);
        const ex::Table t = ex::load_table(r.out / (table + ".csv"));
        ASSERT_EQ(t.rows.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(ex::table_number(t, k, "DF"), ref("splitplot_row", "df", names[k]), 1e-4);
            EXPECT_NEAR(ex::table_number(t, k, "Adjp"), ref(model, "adjp", names[k]), 1e-5);
            EXPECT_NEAR(ex::table_number(t, k, "AdjLower"), ref(model, "adjlower", names[k]), 1e-5);
            EXPECT_NEAR(ex::table_number(t, k, "AdjUpper"), ref(model, "adjupper", names[k]), 1e-5);
        }
    }
    // Statement 3 steps down at the rows' own df.
    const ex::Table t = ex::load_table(r.out / "s1_estimates_3.csv");
    ASSERT_EQ(t.rows.size(), 2u);
    const std::vector<double> p = {ex::table_number(t, 0, "Probt"), ex::table_number(t, 1, "Probt")};
    const std::vector<double> want = step_down(p, false);
    for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(ex::table_number(t, k, "Adjp"), want[k], 1e-9) << k;
}

TEST(PeltraxEstimateAdjust, AdjustedLimitsOnTheMeanScaleAndExponentiated) {
    const std::string rows = "  estimate 'a' period 1 -1 0 0, 'b' period 1 0 -1 0 / adjust=bon ilink exp cl";
    const std::string text = std::string(kCbpp) + rows + ";\n" + rows + " lower;\n" + rows + " upper;\n" +
                             "  estimate 'big' period 3000 -3000 0 0, 'small' period -3000 3000 0 0 / adjust=bon exp cl;\n"
                             "run;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_estimate_mu").once("estimate_mu", text);
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    const char* tables[] = {"s1_estimates", "s1_estimates_2", "s1_estimates_3"};
    for (int sides = 0; sides < 3; ++sides) {
        SCOPED_TRACE(tables[sides]);
        const ex::Table t = ex::load_table(r.out / (std::string(tables[sides]) + ".csv"));
        ASSERT_EQ(t.rows.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            if (sides == 1) {
                EXPECT_EQ(t.cell(k, "AdjLower"), ".M");
                EXPECT_EQ(ex::table_number(t, k, "AdjLowerMu"), 0.0);
                EXPECT_EQ(ex::table_number(t, k, "ExpAdjLower"), 0.0);
            } else {
                const double lo = ex::table_number(t, k, "AdjLower");
                EXPECT_NEAR(ex::table_number(t, k, "AdjLowerMu"), 1 / (1 + std::exp(-lo)), 1e-12);
                // The adjusted limit lies outside the unadjusted one.
                EXPECT_LT(lo, ex::table_number(t, k, "Lower"));
                EXPECT_NEAR(ex::table_number(t, k, "ExpAdjLower"), std::exp(lo), 1e-12 * std::exp(lo));
            }
            if (sides == 2) {
                EXPECT_EQ(t.cell(k, "AdjUpper"), ".I");
                EXPECT_EQ(ex::table_number(t, k, "AdjUpperMu"), 1.0);
                EXPECT_EQ(t.cell(k, "ExpAdjUpper"), ".I");
            } else {
                const double up = ex::table_number(t, k, "AdjUpper");
                EXPECT_NEAR(ex::table_number(t, k, "AdjUpperMu"), 1 / (1 + std::exp(-up)), 1e-12);
                EXPECT_NEAR(ex::table_number(t, k, "ExpAdjUpper"), std::exp(up), 1e-12 * std::exp(up));
            }
        }
    }
    const ex::Table big = ex::load_table(r.out / "s1_estimates_4.csv");
    ASSERT_EQ(big.rows.size(), 2u);
    EXPECT_GT(ex::table_number(big, 0, "AdjLower"), 709.782712893384);
    EXPECT_EQ(big.cell(0, "ExpAdjLower"), ".");
    EXPECT_EQ(big.cell(0, "ExpAdjUpper"), ".");
    EXPECT_LT(ex::table_number(big, 1, "AdjUpper"), -708.3964185);
    EXPECT_EQ(ex::table_number(big, 1, "ExpAdjLower"), 0.0);
    EXPECT_EQ(ex::table_number(big, 1, "ExpAdjUpper"), 0.0);
}

size_t labelled_row(const ex::Table& t, const std::string& label) {
    for (size_t r = 0; r < t.rows.size(); ++r)
        if (ex::trim(t.cell(r, "Label")) == label) return r;
    ADD_FAILURE() << "no row " << label;
    return 0;
}

TEST(PeltraxEstimateAdjust, RowDivisors) {
    struct Case {
        const char* label;
        const char* base;  // the undivided row
        double divisor;    // the product of the statement's and the row's own divisors
    };
    const std::vector<Case> cases = {
        {"own", "base", 2},       {"own and statement", "base", 6}, {"first of two", "base", 8},
        {"second of two", "base", 2}, {"list 1", "base", 2},        {"list 2", "base", 5},
        {"list 3 own", "base", -5},   {"random", "subject base", 2}, {"doubled own", "base", 4},
    };
    const std::string text = std::string(kCbpp) +
                             "  estimate 'base' period 1 -1 0 0;\n"
                             "  estimate 'subject base' intercept 1 period 1 0 0 0 | intercept 1 / subject 1;\n"
                             "  estimate 'own' period 1 -1 0 0 (divisor=2);\n"
                             "  estimate 'own and statement' period 1 -1 0 0 (divisor=2) / divisor=3;\n"
                             "  estimate 'first of two' period 1 -1 0 0 (divisor=4), 'second of two' period 1 -1 0 0"
                             " / divisor=2;\n"
                             "  estimate 'list 1' period 1 -1 0 0, 'list 2' period 1 -1 0 0,"
                             " 'list 3 own' period 1 -1 0 0 (divisor=-1) / divisor=2 5;\n"
                             "  estimate 'random' intercept 1 period 1 0 0 0 | intercept 1 (divisor=2) / subject 1;\n"
                             "  estimate 'doubled own' period 2 -2 0 0 (divisor=8);\n"
                             "  estimate 'zero' period 1 -1 0 0 (divisor=0);\n"
                             "run;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_estimate_divisor").once("estimate_divisor", text);
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    const ex::Table t = ex::load_table(r.out / "s1_estimates.csv");
    ASSERT_TRUE(t.exists) << r.out;
    // The zero divisor skips its statement alone.
    EXPECT_EQ(t.rows.size(), 2 + cases.size());
    EXPECT_EQ(ex::count_of(r.log, "A divisor of an ESTIMATE statement is 0"), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t row = labelled_row(t, c.label), base = labelled_row(t, c.base);
        const double d = c.divisor;
        EXPECT_NEAR(ex::table_number(t, row, "Estimate"), ex::table_number(t, base, "Estimate") / d, 1e-12);
        EXPECT_NEAR(ex::table_number(t, row, "StdErr"), ex::table_number(t, base, "StdErr") / std::fabs(d), 1e-12);
        EXPECT_NEAR(ex::table_number(t, row, "Probt"), ex::table_number(t, base, "Probt"), 1e-12);
    }
}

// Bonferroni step-down p-values with each step's bound given: the tested
// p-value times the size of its subset, raised to every earlier step's.
std::vector<double> stepped(const std::vector<double>& p, const std::vector<size_t>& order,
                            const std::vector<double>& sizes) {
    std::vector<double> out(p.size());
    double run = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        run = std::max(run, std::min(1.0, sizes[k] * p[order[k]]));
        out[order[k]] = run;
    }
    return out;
}

std::vector<size_t> by_p(const std::vector<double>& p) {
    std::vector<size_t> order(p.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
    return order;
}

// The pairs (i, j), i < j, of four means in the Diffs order.
const std::vector<std::pair<int, int>> kPairs = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

// The largest number of pairwise equalities that can hold together with the
// tested one while the pairs already rejected are false: over every
// partition of the four means into blocks, the pairs within blocks.
double largest_true_set(size_t tested, const std::vector<bool>& rejected) {
    double best = 0;
    // Block labels of the four means, in restricted-growth form.
    for (int code = 0; code < 256; ++code) {
        int b[4] = {code & 3, (code >> 2) & 3, (code >> 4) & 3, (code >> 6) & 3};
        if (b[0] != 0 || b[1] > 1 || b[2] > std::max(b[0], b[1]) + 1 || b[3] > std::max({b[0], b[1], b[2]}) + 1)
            continue;
        std::vector<bool> equal(6);
        double n = 0;
        bool ok = true;
        for (size_t k = 0; k < 6; ++k) {
            equal[k] = b[kPairs[k].first] == b[kPairs[k].second];
            if (equal[k] && rejected[k]) ok = false;
            n += equal[k];
        }
        if (ok && equal[tested]) best = std::max(best, n);
    }
    return best;
}

// The qualifiers of STEPDOWN: TYPE=LOGICAL(n C) caps the closed subsets of a
// step at n (C is the default), TYPE=LOGICAL(n L) searches the first n
// steps and tests the later ones on their free subsets, and LSMESTIMATE's
// ORDER=ROWS tests the rows in their own order instead of by p-value.
TEST(PeltraxEstimateAdjust, StepDownQualifiers) {
    const std::string est = "  estimate 'a' period 1 -1 0 0, 'b' period 1 0 -1 0, 'c' period 1 0 0 -1 / ";
    const std::string lse = "  lsmestimate period 'a' 1 -1 0 0, 'b' 1 0 -1 0, 'c' 1 0 0 -1 / ";
    const std::string lsm = "  lsmeans period / diff adjust=bon stepdown";
    enum Want { kFree, kRows, kLogical, kLogicalSteps1, kLogicalSteps2 };
    struct Case {
        std::string statement;
        Want want;
        const char* table;
    };
    const std::vector<Case> cases = {
        // Three independent rows: their closed subsets are the free ones.
        {est + "stepdown(type=logical(2))", kFree, "estimates"},
        {est + "stepdown(type=logical(2 c))", kFree, "estimates"},
        {est + "stepdown(type=logical(2 l))", kFree, "estimates"},
        {lse + "stepdown", kFree, "lsmestimates"},
        {lse + "stepdown(order=pvalue)", kFree, "lsmestimates"},
        {lse + "stepdown(order=pval type=logical(3 C) report)", kFree, "lsmestimates"},
        {lse + "stepdown(order=rows)", kRows, "lsmestimates"},
        {lse + "stepdown(type=logical(2 L) order=rows)", kRows, "lsmestimates"},
        // All pairs of four means: the partitions bound the true sets.
        {lsm + ";", kFree, "diffs"},
        {lsm + "(type=logical);", kLogical, "diffs"},
        {lsm + "(type=logical(1 L));", kLogicalSteps1, "diffs"},
        {lsm + "(type=logical(2 L));", kLogicalSteps2, "diffs"},
    };
    bool logical_differs = false;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.statement);
        const std::string text = std::string(kCbpp) + c.statement + (c.statement.back() == ';' ? "" : ";") + "\nrun;\n";
        const ex::ProgramRun r =
            ex::program_runs("ovr_peltrax_stepdown_words").once("stepdown_words_" + std::to_string(i), text);
        ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
        const ex::Table t = ex::load_table(r.out / ("s1_" + std::string(c.table) + ".csv"));
        ASSERT_TRUE(t.exists);
        const size_t m = t.rows.size();
        ASSERT_EQ(m, std::string(c.table) == "diffs" ? 6u : 3u);
        std::vector<double> adjp, p;
        for (size_t k = 0; k < m; ++k) {
            adjp.push_back(ex::table_number(t, k, "Adjp"));
            p.push_back(ex::table_number(t, k, "Probt"));
        }
        std::vector<size_t> order = by_p(p);
        std::vector<double> sizes(m);
        std::vector<bool> rejected(m, false);
        for (size_t k = 0; k < m; ++k) {
            const bool searched = c.want == kLogical || (c.want == kLogicalSteps2 && k < 2);
            sizes[k] = searched ? largest_true_set(order[k], rejected) : double(m - k);
            rejected[order[k]] = true;
        }
        if (c.want == kRows) {
            std::iota(order.begin(), order.end(), size_t(0));
            for (size_t k = 0; k < m; ++k) sizes[k] = double(m - k);
        }
        const std::vector<double> want = stepped(p, order, sizes);
        for (size_t k = 0; k < m; ++k) EXPECT_NEAR(adjp[k], want[k], 1e-9 + 1e-7 * want[k]) << k;
        if (c.want == kLogical) logical_differs = want != stepped(p, by_p(p), {6, 5, 4, 3, 2, 1});
    }
    EXPECT_TRUE(logical_differs);
}

}  // namespace
