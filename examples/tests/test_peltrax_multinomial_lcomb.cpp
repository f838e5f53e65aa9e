// The PELTRAX example of linear combinations of a multinomial response
// (examples/peltrax_multinomial_lcomb.ovr): ESTIMATE, CONTRAST and LSMEANS
// of a cumulative logit and of generalized logits read the estimates in the
// fit's layout (cut-points, then the shared slopes; every column once per
// logit) and agree with maximum likelihood in R
// (examples/tests/reference/peltrax_multinomial_lcomb_reference.{R,csv}:
// MASS::polr and nnet::multinom polished by Newton steps, L theta and
// sqrt(L V L') by hand, Wald chi-squares, softmax probabilities with
// delta-method errors checked against emmeans). The fits themselves agree
// with R's to about 1e-12, so the values are held to 1e-6.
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

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_multinomial_lcomb_reference.csv", model, quantity,
        name);
}

Table table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_multinomial_lcomb"), step, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// Estimate and StdErr of a row, and with `mean` its Mu and StdErrMu, within
// 1e-6 of the reference `name` of `model`.
void expect_row(const Table& t, std::size_t row, const std::string& model, const std::string& name, bool mean) {
    SCOPED_TRACE(model + " " + name);
    const double tol = 1e-6;
    EXPECT_NEAR(number(t, row, "Estimate"), ref(model, "estimate", name), tol);
    EXPECT_NEAR(number(t, row, "StdErr"), ref(model, "stderr", name), tol);
    if (!mean) return;
    EXPECT_NEAR(number(t, row, "Mu"), ref(model, "mu", name), tol);
    EXPECT_NEAR(number(t, row, "StdErrMu"), ref(model, "stderrmu", name), tol);
}

// Cumulative logit: rows over the fixed effects apply to the shared slopes;
// an intercept takes one value per cut-point and ILINK gives the cumulative
// probability of that cut-point, its limits the inverse link of the
// estimate's limits.
TEST(PeltraxMultinomialLcomb, CumulativeEstimatesAndContrasts) {
    const Table e = table(1, "estimates");
    ASSERT_TRUE(e.exists);
    ASSERT_EQ(e.rows.size(), 3u);
    EXPECT_EQ(e.col("resp"), -1);  // no response-level column
    const char* names[] = {"F - M", "no, F curse 20", "perhaps, M shout 20"};
    for (std::size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(e.cell(r, "Label"), names[r]);
        expect_row(e, r, "cumulative", names[r], r > 0);
    }
    EXPECT_EQ(e.cell(0, "Mu"), "._");  // no ILINK
    EXPECT_NEAR(number(e, 0, "ExpEstimate"), std::exp(ref("cumulative", "estimate", "F - M")), 1e-6);
    for (const char* side : {"Lower", "Upper"}) {
        const double x = number(e, 1, side);
        EXPECT_NEAR(number(e, 1, std::string(side) + "Mu"), 1 / (1 + std::exp(-x)), 1e-12) << side;
    }

    const Table c = table(1, "contrasts");
    ASSERT_TRUE(c.exists);
    ASSERT_EQ(c.rows.size(), 2u);
    EXPECT_NEAR(number(c, 0, "ChiSq"), ref("cumulative", "chisq", "btype"), 1e-6);
    EXPECT_EQ(number(c, 0, "NumDF"), 2);
    // The difference of the cut-points is estimable: their total is 0.
    EXPECT_NEAR(number(c, 1, "FValue"), ref("cumulative", "chisq", "cut-points"), 1e-5);
    EXPECT_EQ(number(c, 1, "NumDF"), 1);
}

// LS-means per cut-point, named by the response level, with the cumulative
// probabilities; their differences do not depend on the cut-point and are
// listed once.
TEST(PeltraxMultinomialLcomb, CumulativeLsmeansPerCutPoint) {
    const Table l = table(1, "lsmeans");
    ASSERT_TRUE(l.exists);
    ASSERT_EQ(l.rows.size(), 4u);
    const char* rows[][2] = {{"no", "F"}, {"no", "M"}, {"perhaps", "F"}, {"perhaps", "M"}};
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(l.cell(r, "resp"), rows[r][0]);
        EXPECT_EQ(l.cell(r, "Gender"), rows[r][1]);
        expect_row(l, r, "cumulative_lsmeans", std::string(rows[r][0]) + ":" + rows[r][1], true);
    }
    const Table d = table(1, "diffs");
    ASSERT_TRUE(d.exists);
    ASSERT_EQ(d.rows.size(), 3u);
    EXPECT_EQ(d.col("resp"), -1);
    for (std::size_t r = 0; r < 3; ++r)
        expect_row(d, r, "cumulative_diffs", d.cell(r, "btype") + "-" + d.cell(r, "_btype"), false);
}

// Generalized logits: BYCATEGORY gives a row per logit with its response
// level; without it ESTIMATE shows the first logit. ILINK gives the
// category's probability from both logits with Wald limits on the
// probability scale (symmetric about it where not cut at 0 or 1).
TEST(PeltraxMultinomialLcomb, GeneralizedLogitEstimates) {
    const Table e = table(2, "estimates");
    ASSERT_TRUE(e.exists);
    const struct {
        const char* label;
        const char* level;
        const char* name;
        bool mean;
    } rows[] = {{"F - M", "no", "F - M:no", false},
                {"F - M", "perhaps", "F - M:perhaps", false},
                {"F curse 20", "no", "F curse 20:no", true},
                {"F curse 20", "perhaps", "F curse 20:perhaps", true},
                {"first logit", "no", "F curse 20:no", true}};
    ASSERT_EQ(e.rows.size(), std::size(rows));
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        EXPECT_EQ(e.cell(r, "Label"), rows[r].label);
        EXPECT_EQ(e.cell(r, "resp"), rows[r].level);
        expect_row(e, r, "glogit", rows[r].name, rows[r].mean);
        if (!rows[r].mean) {
            EXPECT_EQ(e.cell(r, "Mu"), "._");
            continue;
        }
        const double mu = number(e, r, "Mu");
        EXPECT_NEAR(number(e, r, "UpperMu") - mu, mu - number(e, r, "LowerMu"), 1e-12);
    }

    const Table c = table(2, "contrasts");
    ASSERT_TRUE(c.exists);
    const struct {
        const char* level;
        const char* name;
        double df;
    } tests[] = {{"", "btype", 4}, {"no", "btype:no", 2}, {"perhaps", "btype:perhaps", 2}};
    ASSERT_EQ(c.rows.size(), std::size(tests));
    for (std::size_t r = 0; r < std::size(tests); ++r) {
        EXPECT_EQ(c.cell(r, "resp"), tests[r].level);
        EXPECT_EQ(number(c, r, "NumDF"), tests[r].df);
        EXPECT_NEAR(number(c, r, "ChiSq"), ref("glogit", "chisq", tests[r].name), 1e-6);
    }
}

// LS-means per logit with the probabilities of their categories, and the
// differences of all pairs per logit.
TEST(PeltraxMultinomialLcomb, GeneralizedLogitLsmeans) {
    const Table l = table(2, "lsmeans");
    ASSERT_TRUE(l.exists);
    ASSERT_EQ(l.rows.size(), 4u);
    for (std::size_t r = 0; r < 4; ++r)
        expect_row(l, r, "glogit_lsmeans", l.cell(r, "Gender") + ":" + l.cell(r, "resp"), true);
    EXPECT_EQ(l.cell(0, "resp"), "no");
    EXPECT_EQ(l.cell(3, "resp"), "perhaps");
    const Table d = table(2, "diffs");
    ASSERT_TRUE(d.exists);
    ASSERT_EQ(d.rows.size(), 6u);
    for (std::size_t r = 0; r < 6; ++r)
        expect_row(d, r, "glogit_diffs", d.cell(r, "btype") + "-" + d.cell(r, "_btype") + ":" + d.cell(r, "resp"),
                   false);
}

// LSMESTIMATE rows over the LS-means: per cut-point or logit, function by
// function; a cumulative statement none of whose rows reaches the
// intercept (its coefficients sum to 0) gives its rows once.
TEST(PeltraxMultinomialLcomb, LsmestimateRows) {
    const struct {
        int step;
        const char* model;       // reference model of the LS-means
        const char* diff_model;  // and of the difference
        const char* diff_name;
    } cases[] = {{1, "cumulative_lsmeans", "cumulative", "F - M"}, {2, "glogit_lsmeans", "glogit", "F - M:"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const Table t = table(c.step, "lsmestimates");
        ASSERT_TRUE(t.exists);
        ASSERT_EQ(t.rows.size(), 4u);
        const char* levels[] = {"no", "no", "perhaps", "perhaps"};
        for (std::size_t r = 0; r < 4; ++r) {
            EXPECT_EQ(t.cell(r, "resp"), levels[r]);
            if (r % 2 == 0) {
                EXPECT_EQ(t.cell(r, "Label"), "F");
                const std::string name =
                    c.step == 1 ? std::string(levels[r]) + ":F" : std::string("F:") + levels[r];
                expect_row(t, r, c.model, name, true);
            } else {
                EXPECT_EQ(t.cell(r, "Label"), "F - M");
                const std::string name = c.step == 1 ? c.diff_name : c.diff_name + std::string(levels[r]);
                expect_row(t, r, c.diff_model, name, false);
            }
        }
    }
    const Table once = table(1, "lsmestimates_2");
    ASSERT_TRUE(once.exists);
    ASSERT_EQ(once.rows.size(), 1u);
    EXPECT_EQ(once.col("resp"), -1);
    expect_row(once, 0, "cumulative_diffs", "curse-scold", false);
}

// Requests a multinomial response does not serve are named and skipped, the
// rest is still computed: an ESTIMATE with a random-effects part, LSMEANS
// LINES, the joint test of LSMESTIMATE. DIFF=CONTROL compares each level
// with the control. A row that is not estimable (a zero level alone) has
// missing values. Bonferroni multiplies the p-values of the three pairs by
// 3, and those of two LSMESTIMATE rows by 2.
TEST(PeltraxMultinomialLcomb, RefusedRequestsAndEdges) {
    static const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_multinomial_lcomb").once("edges", R"(
proc peltrax data=verbagg_want;
  class resp Gender btype;
  model resp = Anger Gender btype / dist=multinomial;
  estimate 'random part' Gender 1 -1 | intercept 1;
  estimate 'M alone' Gender 0 1;
  estimate 'F - M' Gender 1 -1;
  lsmeans btype / diff adjust=bon;
  lsmeans btype / diff lines;
  lsmeans btype / diff=control('shout');
  lsmestimate btype 'curse - scold' 1 -1 0 / joint;
  lsmestimate btype 'curse - scold' 1 -1 0, 'curse - shout' 1 0 -1 / adjust=bon;
run;
)");
    EXPECT_NE(r.log.find("WARNING: The random-effects part of ESTIMATE statements is not computed for a "
                         "multinomial response"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("WARNING: For a multinomial response LSMEANS gives the LS-means and their differences, "
                         "all pairs or against a control, only"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("WARNING: For a multinomial response LSMESTIMATE gives the estimates with their limits, "
                         "adjustment and mean scale only"),
              std::string::npos)
        << r.log;
    EXPECT_TRUE(examples_test::step_table(r.out, 1, "lsmestimates").exists);
    const Table e = examples_test::step_table(r.out, 1, "estimates");
    ASSERT_TRUE(e.exists) << "see " << r.out;
    ASSERT_EQ(e.rows.size(), 2u);
    EXPECT_EQ(e.cell(0, "Label"), "M alone");
    EXPECT_EQ(e.cell(0, "Estimate"), ".");
    EXPECT_EQ(e.cell(1, "Label"), "F - M");
    EXPECT_NEAR(number(e, 1, "Estimate"), ref("cumulative", "estimate", "F - M"), 1e-4);
    const Table d = examples_test::step_table(r.out, 1, "diffs");
    ASSERT_TRUE(d.exists);
    ASSERT_EQ(d.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(number(d, i, "Adjp"), std::min(1.0, 3 * number(d, i, "Probt")), 1e-12) << i;
    // Against the control "shout": each other level less it.
    const Table dc = examples_test::step_table(r.out, 1, "diffs_3");
    ASSERT_TRUE(dc.exists);
    ASSERT_EQ(dc.rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(dc.cell(i, "_btype"), "shout");
        EXPECT_NEAR(number(dc, i, "Estimate"), ref("cumulative_diffs", "estimate", dc.cell(i, "btype") + "-shout"),
                    1e-4);
    }
    const Table lse = examples_test::step_table(r.out, 1, "lsmestimates_2");
    ASSERT_TRUE(lse.exists);
    ASSERT_EQ(lse.rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NEAR(number(lse, i, "Adjp"), std::min(1.0, 2 * number(lse, i, "Probt")), 1e-12) << i;
}

}  // namespace
