// The coefficients of the Type 1, 2 and 3 hypotheses (MODEL E, E1, E2, E3)
// through the whole host (examples/peltrax_results_coef.ovr): one Coef table
// per effect and type, its rows the design columns labelled like the
// parameter estimates, against the row spaces R writes out for the same
// two-way layout (examples/tests/reference/peltrax_results_coef_reference.{R,csv}:
// sequential and adjusted projections, and the sum-to-zero coding for Type 3),
// compared in reduced row echelon form. For a multinomial response the rows
// are the positions of its estimates (cut-points and slopes, or the columns
// of each generalized logit), and the Type 3 tests are the Wald chi-squares
// of polr and multinom fits in sum-to-zero coding.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <cstdio>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

const examples_test::ProgramRun& example() { return examples_test::example_run("peltrax_results_coef"); }

Table table(int step, int k) {
    return examples_test::step_table(example().out, step, k == 1 ? "coef" : "coef_" + std::to_string(k));
}

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_results_coef_reference.csv",
                                       model, quantity, name);
}

using Matrix = std::vector<std::vector<double>>;

// Reduced row echelon form with partial pivoting; rows of zeros dropped.
Matrix rref(Matrix m) {
    const std::size_t cols = m.empty() ? 0 : m[0].size();
    std::size_t r = 0;
    for (std::size_t c = 0; c < cols && r < m.size(); ++c) {
        std::size_t piv = r;
        for (std::size_t i = r; i < m.size(); ++i)
            if (std::fabs(m[i][c]) > std::fabs(m[piv][c])) piv = i;
        if (std::fabs(m[piv][c]) < 1e-9) continue;
        std::swap(m[r], m[piv]);
        const double d = m[r][c];
        for (double& x : m[r]) x /= d;
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (i == r) continue;
            const double f = m[i][c];
            for (std::size_t j = 0; j < cols; ++j) m[i][j] -= f * m[r][j];
        }
        ++r;
    }
    m.resize(r);
    return m;
}

// The table's L rows (its "Row%d" columns over the design columns) against
// the reference row space.
void expect_hypothesis(const Table& t, const std::string& model, const std::string& quantity, std::size_t columns) {
    ASSERT_TRUE(t.exists) << quantity << " in " << example().out;
    ASSERT_EQ(t.rows.size(), columns);
    const int rank = int(ref(model, quantity, "rank"));
    int k = 0;
    while (t.col("Row" + std::to_string(k + 1)) >= 0) ++k;
    ASSERT_EQ(k, rank) << quantity;
    Matrix l(static_cast<std::size_t>(k), std::vector<double>(columns));
    for (int r = 0; r < k; ++r)
        for (std::size_t c = 0; c < columns; ++c)
            l[std::size_t(r)][c] = examples_test::table_number(t, c, "Row" + std::to_string(r + 1));
    const Matrix got = rref(l);
    ASSERT_EQ(got.size(), std::size_t(rank)) << quantity << ": the rows are dependent";
    for (int r = 0; r < rank; ++r)
        for (std::size_t c = 0; c < columns; ++c)
            EXPECT_NEAR(got[std::size_t(r)][c], ref(model, quantity, std::to_string(r + 1) + "," + std::to_string(c + 1)),
                        1e-7)
                << quantity << " row " << r + 1 << " column " << c + 1;
}

TEST(PeltraxResultsCoef, ExampleRunsCleanly) { EXPECT_EQ(example().status, 0) << "see " << example().out; }

// E: Types 1, 2 and 3 for A, B and A*B (the intercept left out), numbered on
// in "LMatrix", each type's tables before its tests.
TEST(PeltraxResultsCoef, AllThreeTypesOfTheTwoWayModel) {
    const char* effects[] = {"A", "B", "A*B"};
    int k = 0;
    for (int type = 1; type <= 3; ++type)
        for (const char* e : effects) {
            ++k;
            SCOPED_TRACE("table " + std::to_string(k));
            const Table t = table(1, k);
            expect_hypothesis(t, "twoway", "Type" + std::to_string(type) + " " + e, 16);
            if (!t.exists) continue;
            EXPECT_EQ(t.cell(0, "LMatrix"), std::to_string(k));
            // The rows are the design columns, labelled as the estimates are.
            EXPECT_EQ(t.cell(0, "Effect"), "Intercept");
            EXPECT_EQ(t.cell(1, "Effect"), "A");
            EXPECT_EQ(t.cell(1, "A"), "a1");
            EXPECT_EQ(t.cell(7, "Effect"), "A*B");
            EXPECT_EQ(t.cell(7, "A"), "a1");
            EXPECT_EQ(t.cell(7, "B"), "b1");
            EXPECT_EQ(t.cell(8, "B"), "b2");
            EXPECT_EQ(t.cell(15, "A"), "a3");
        }
    EXPECT_FALSE(table(1, 10).exists);
    EXPECT_TRUE(examples_test::step_table(example().out, 1, "tests1").exists);
    EXPECT_TRUE(examples_test::step_table(example().out, 1, "tests3").exists);
}

// E3 with INTERCEPT and a covariate: five tables of Type 3 only, the
// intercept's first.
TEST(PeltraxResultsCoef, TypeThreeWithTheInterceptAndACovariate) {
    const char* effects[] = {"Intercept", "A", "B", "A*B", "x"};
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(effects[k - 1]);
        const Table t = table(2, k);
        expect_hypothesis(t, "covariate", std::string("Type3 ") + effects[k - 1], 17);
        if (t.exists) EXPECT_EQ(t.cell(16, "Effect"), "x");
    }
    EXPECT_FALSE(table(2, 6).exists);
}

// A multinomial response: the Coef rows are the positions of the estimates,
// each labelled by its effect and, for the cut-points and the generalized
// logits' columns, by the answer (the response's column); the tests of Type 3 are the Wald
// chi-squares of R's maximum likelihood fits.
TEST(PeltraxResultsCoef, MultinomialHypothesesOverTheEstimates) {
    struct Case {
        int step;
        const char* model;
        std::size_t positions;
        std::vector<int> types;
        std::vector<std::pair<std::string, std::string>> first_rows;  // Effect, response level
        std::vector<double> num_df;
    };
    const std::vector<Case> cases = {
        {3, "cumulative", 14, {1, 2, 3}, {{"Intercept", "no"}, {"Intercept", "perhaps"}, {"Anger", ""}}, {1, 1, 2, 2}},
        {4, "glogit", 26, {3}, {{"Intercept", "no"}, {"Intercept", "perhaps"}, {"Anger", "no"}, {"Anger", "perhaps"}},
         {2, 2, 4, 4}},
    };
    const char* effects[] = {"Anger", "Gender", "btype", "Gender*btype"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        int k = 0;
        for (int type : c.types)
            for (const char* e : effects) {
                ++k;
                SCOPED_TRACE(std::string("Type") + std::to_string(type) + " " + e);
                const Table t = table(c.step, k);
                expect_hypothesis(t, c.model, "Type" + std::to_string(type) + " " + e, c.positions);
                if (!t.exists) continue;
                for (std::size_t r = 0; r < c.first_rows.size(); ++r) {
                    EXPECT_EQ(t.cell(r, "Effect"), c.first_rows[r].first) << r;
                    EXPECT_EQ(t.cell(r, "resp"), c.first_rows[r].second) << r;
                }
                EXPECT_EQ(t.cell(c.positions - 1, "Effect"), "Gender*btype");
                EXPECT_EQ(t.cell(c.positions - 1, "btype"), "shout");
            }
        EXPECT_FALSE(table(c.step, k + 1).exists);
        const Table tests = examples_test::step_table(example().out, c.step, "tests3");
        ASSERT_TRUE(tests.exists);
        ASSERT_EQ(tests.rows.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(effects[i]);
            EXPECT_EQ(tests.cell(i, "Effect"), effects[i]);
            EXPECT_EQ(examples_test::table_number(tests, i, "NumDF"), c.num_df[i]);
            const double want = ref(c.model, std::string("Chisq Type3 ") + effects[i], "1,1");
            EXPECT_NEAR(examples_test::table_number(tests, i, "ChiSq"), want, 1e-6 * want);
            EXPECT_NEAR(examples_test::table_number(tests, i, "FValue"), want / c.num_df[i], 1e-6 * want);
        }
    }
}

// E of ESTIMATE and CONTRAST on a multinomial response: the rows over the
// positions of the estimates, each labelled by its effect and answer, the
// tables numbered on (LMatrix). The coefficients are those the statements
// write: curse 1, scold -1 (the first row), curse 1, shout -1 (the second),
// on the slopes of the cumulative logit, on each generalized logit's own
// columns; an ESTIMATE of generalized logits shows the first logit's row,
// with BYCATEGORY one row per logit.
TEST(PeltraxResultsCoef, StatementCoefficientsOfAMultinomialResponse) {
    struct Entry {
        std::size_t position;
        int row;  // 1-based Row column
        double value;
    };
    struct Case {
        int step, k, lmatrix;
        std::size_t positions;
        int rows;
        std::vector<Entry> nonzero;
        std::pair<std::size_t, std::string> labelled;  // a position and its answer
    };
    // Cumulative: 2 cut-points, Anger, Gender F M, btype curse scold shout.
    // Generalized logits: each design column for "no", then "perhaps".
    const std::vector<Case> cases = {
        {5, 1, 1, 8, 1, {{5, 1, 1}, {6, 1, -1}}, {1, "perhaps"}},
        {5, 2, 2, 8, 2, {{5, 1, 1}, {6, 1, -1}, {5, 2, 1}, {7, 2, -1}}, {0, "no"}},
        {6, 1, 1, 14, 1, {{8, 1, 1}, {10, 1, -1}}, {9, "perhaps"}},
        {6, 2, 2, 14, 2, {{8, 1, 1}, {10, 1, -1}, {9, 2, 1}, {11, 2, -1}}, {10, "no"}},
        {6, 3, 3, 14, 4,
         {{8, 1, 1}, {10, 1, -1}, {8, 2, 1}, {12, 2, -1}, {9, 3, 1}, {11, 3, -1}, {9, 4, 1}, {13, 4, -1}},
         {13, "perhaps"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + " table " + std::to_string(c.k));
        const Table t = table(c.step, c.k);
        ASSERT_TRUE(t.exists) << example().out;
        ASSERT_EQ(t.rows.size(), c.positions);
        EXPECT_EQ(t.col("Row" + std::to_string(c.rows + 1)), -1);
        for (std::size_t r = 0; r < c.positions; ++r) {
            EXPECT_EQ(examples_test::table_number(t, r, "LMatrix"), c.lmatrix);
            for (int k = 1; k <= c.rows; ++k) {
                double want = 0;
                for (const Entry& e : c.nonzero)
                    if (e.position == r && e.row == k) want = e.value;
                EXPECT_EQ(examples_test::table_number(t, r, "Row" + std::to_string(k)), want) << r << " Row" << k;
            }
        }
        EXPECT_EQ(t.cell(c.labelled.first, "resp"), c.labelled.second);
        EXPECT_EQ(t.cell(c.positions - 1, "btype"), "shout");
    }
    EXPECT_FALSE(table(5, 3).exists);
    EXPECT_FALSE(table(6, 4).exists);
}

// The report shows the coefficients of every row with four decimals, also a
// row whose coefficients are whole numbers (Row4 of A*B) beside rows of
// fractions.
TEST(PeltraxResultsCoef, EveryRowShowsTheSameDecimals) {
    std::ifstream in(example().out / "peltrax_results_coef.html");
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const examples_test::HtmlTable t = examples_test::html_table(html, "Type I Coefficients for A*B");
    ASSERT_TRUE(t.exists) << example().out;
    const Table saved = table(1, 3);
    ASSERT_EQ(t.rows.size(), saved.rows.size());
    ASSERT_EQ(t.headers.size(), 7u);  // Effect, A, B, Row1 to Row4
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        for (int k = 1; k <= 4; ++k) {
            const std::string& cell = t.rows[r][size_t(2 + k)];
            char want[32];
            std::snprintf(want, sizeof want, "%.4f", examples_test::table_number(saved, r, "Row" + std::to_string(k)));
            EXPECT_EQ(cell, std::string(want) == "-0.0000" ? "0.0000" : want) << r << " Row" << k;
        }
}

}  // namespace
