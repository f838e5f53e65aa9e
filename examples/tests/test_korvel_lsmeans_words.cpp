// Words of KORVEL's LSMEANS statement. DIFF=ANOM, ADJUST=NELSON and
// PLOTS=ANOMPLOT, which other statements know, are refused where they stand:
// the step ends with the syntax status and shows no differences (they used
// to be answered with all-pair differences, exact Dunnett p-values headed
// "None", or nothing at all). TDIFF, ALT=, SINGULAR= and INTERCEPT each do
// what the table of cases below says, checked against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

struct Word {
    const char* options;  // the LSMEANS options
    const char* message;  // what the log says
};

class KorvelLsmeansWords : public ::testing::TestWithParam<Word> {};

TEST_P(KorvelLsmeansWords, AreRefusedWithoutDifferences) {
    const Word& w = GetParam();
    const std::string program = std::string("proc korvel data=splitplot;\n  class wp A B;\n  model y = A B A*B;\n"
                                            "  random intercept / subject=wp;\n  lsmeans B / ") +
                                w.options + ";\nrun;\n";
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_korvel_lsmeans_words").once("words", program);
    EXPECT_EQ(examples_test::step_statuses(r.log), std::vector<int>{2000}) << r.log;
    EXPECT_NE(r.log.find(w.message), std::string::npos) << r.log;
    EXPECT_FALSE(examples_test::step_table(r.out, 1, "diffs").exists);
}

INSTANTIATE_TEST_SUITE_P(
    NotInTheStatement, KorvelLsmeansWords,
    ::testing::Values(Word{"diff=anom", "ANOM is not a valid value of DIFF in the LSMEANS statement"},
                      Word{"diff=control adjust=nelson", "NELSON is not a valid value of ADJUST in the LSMEANS"},
                      Word{"diff plots=anomplot", "ANOMPLOT is not a valid value of PLOTS in the LSMEANS"}));

// A splitplot fit with the LSMEANS statements given.
examples_test::ProgramRun splitplot(const std::string& name, const std::string& statements,
                                    const char* model = "A B A*B;\n  random intercept / subject=wp") {
    const std::string program = std::string("proc korvel data=splitplot;\n  class wp A B;\n  model y = ") + model +
                                ";\n" + statements + "\nrun;\n";
    return examples_test::program_runs("ovr_korvel_lsmeans_words").once(name, program);
}

// Every cell of two saved tables equal.
void expect_same_table(const examples_test::Table& a, const examples_test::Table& b, const std::string& what) {
    ASSERT_TRUE(a.exists && b.exists) << what;
    EXPECT_EQ(a.columns, b.columns) << what;
    ASSERT_EQ(a.rows.size(), b.rows.size()) << what;
    for (size_t i = 0; i < a.rows.size(); ++i) EXPECT_EQ(a.rows[i], b.rows[i]) << what << " row " << i;
}

// The p-value of a one-sided t test from the two-sided one of the same t:
// half of it on the alternative's side, one less that half on the other.
double one_sided(double two_sided, double t, int side) {
    return side * t > 0 ? two_sided / 2 : 1 - two_sided / 2;
}

enum class Expect {
    kSameAsOther,   // the tables equal those of the other options
    kOneSided,      // the tests one-sided, the limit on their side that of twice alpha
    kAdjustedSide,  // Bonferroni of m one-sided comparisons: Adjp = min(1, m Probt)
    kTails,         // statements of two alternatives: a Tails column
    kControlLower,  // CONTROLL: control minus level, small p when the level is below
    kEstimable,     // LS-means missing by default, estimated under the tolerance given
    kNoted,         // the word named in a note, the tables those of the other options
};

struct WordCase {
    const char* name;
    const char* statements;  // after MODEL
    const char* other;       // the statements compared with
    const char* table;       // lsmeans or diffs
    int side;                // of kOneSided
    Expect expect;
    const char* model = "A B A*B;\n  random intercept / subject=wp";
};

class KorvelLsmeansWordEffects : public ::testing::TestWithParam<WordCase> {};

TEST_P(KorvelLsmeansWordEffects, DoWhatTheyName) {
    const WordCase& c = GetParam();
    const examples_test::ProgramRun r = splitplot(std::string(c.name) + "_with", c.statements, c.model);
    ASSERT_EQ(examples_test::step_statuses(r.log), std::vector<int>{0}) << r.log;
    const examples_test::Table got = examples_test::step_table(r.out, 1, c.table);
    ASSERT_TRUE(got.exists) << r.log;
    const examples_test::ProgramRun o = splitplot(std::string(c.name) + "_other", c.other, c.model);
    const examples_test::Table other = examples_test::step_table(o.out, 1, c.table);
    using examples_test::table_number;
    switch (c.expect) {
        case Expect::kNoted:
            EXPECT_NE(r.log.find("The option INTERCEPT has no effect in this procedure."), std::string::npos) << r.log;
            [[fallthrough]];
        case Expect::kSameAsOther:
            expect_same_table(got, other, c.name);
            break;
        case Expect::kOneSided: {
            // The other run is two-sided with alpha=0.1: its limit on the
            // alternative's side is the one-sided limit at 0.05.
            ASSERT_EQ(got.rows.size(), other.rows.size());
            for (size_t i = 0; i < got.rows.size(); ++i) {
                const double est = table_number(got, i, "Estimate"), se = table_number(got, i, "StdErr");
                const double t = table_number(got, i, "tValue");
                EXPECT_NEAR(t, est / se, 1e-9 * std::fabs(t)) << i;
                EXPECT_EQ(table_number(other, i, "tValue"), t) << i;
                EXPECT_NEAR(table_number(got, i, "Probt"), one_sided(table_number(other, i, "Probt"), t, c.side), 1e-12)
                    << i;
                const char* kept = c.side > 0 ? "Lower" : "Upper";
                const char* dropped = c.side > 0 ? "Upper" : "Lower";
                EXPECT_NEAR(table_number(got, i, kept), table_number(other, i, kept), 1e-9) << i;
                EXPECT_TRUE(std::isnan(table_number(got, i, dropped))) << i;
                EXPECT_EQ(table_number(got, i, "Alpha"), 0.05) << i;
            }
            break;
        }
        case Expect::kAdjustedSide: {
            ASSERT_FALSE(got.rows.empty());
            const double m = double(got.rows.size());
            for (size_t i = 0; i < got.rows.size(); ++i) {
                const double p = table_number(got, i, "Probt");
                EXPECT_NEAR(p, one_sided(table_number(other, i, "Probt"), table_number(got, i, "tValue"), c.side), 1e-12);
                EXPECT_NEAR(table_number(got, i, "Adjp"), std::min(1.0, m * p), 1e-10) << i;
            }
            break;
        }
        case Expect::kTails: {
            ASSERT_EQ(got.rows.size(), 6u);
            for (size_t i = 0; i < 6; ++i) EXPECT_EQ(got.cell(i, "Tails"), i < 3 ? "Upper" : "Both") << i;
            EXPECT_EQ(other.col("Tails"), -1);
            break;
        }
        case Expect::kControlLower: {
            // The other run is DIFF=CONTROL: level minus control, two-sided.
            ASSERT_EQ(got.rows.size(), other.rows.size());
            for (size_t i = 0; i < got.rows.size(); ++i) {
                EXPECT_EQ(got.cell(i, "B"), other.cell(i, "_B")) << i;
                EXPECT_EQ(got.cell(i, "_B"), other.cell(i, "B")) << i;
                EXPECT_NEAR(table_number(got, i, "Estimate"), -table_number(other, i, "Estimate"), 1e-12) << i;
                const double p = one_sided(table_number(other, i, "Probt"), table_number(other, i, "tValue"), -1);
                EXPECT_NEAR(table_number(got, i, "Probt"), p, 1e-12) << i;
            }
            break;
        }
        case Expect::kEstimable: {
            ASSERT_EQ(got.rows.size(), other.rows.size());
            for (size_t i = 0; i < got.rows.size(); ++i) {
                EXPECT_TRUE(std::isnan(table_number(other, i, "Estimate"))) << i;
                EXPECT_TRUE(std::isfinite(table_number(got, i, "Estimate"))) << i;
            }
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Words, KorvelLsmeansWordEffects,
    ::testing::Values(
        // TDIFF asks for the differences as DIFF does, with the same types.
        WordCase{"tdiff", "  lsmeans B / tdiff cl;", "  lsmeans B / diff cl;", "diffs", 0, Expect::kSameAsOther},
        WordCase{"tdiff_control", "  lsmeans B / tdiff=controll('2') adjust=dunnett;",
                 "  lsmeans B / diff=controll('2') adjust=dunnett;", "diffs", 0, Expect::kSameAsOther},
        // ALT= names the alternative of the t tests of the LS-means and of
        // the differences with a control: above 0, below 0, or either side
        // (0, the default).
        WordCase{"alt_up", "  lsmeans B / alt=1 cl;", "  lsmeans B / alpha=0.1;", "lsmeans", 1, Expect::kOneSided},
        WordCase{"alt_down", "  lsmeans B / alt=-2 cl;", "  lsmeans B / alpha=0.1;", "lsmeans", -1,
                 Expect::kOneSided},
        WordCase{"alt_diff", "  lsmeans B / diff=control alt=0.5 cl;", "  lsmeans B / diff=control alpha=0.1;",
                 "diffs", 1, Expect::kOneSided},
        WordCase{"alt_zero", "  lsmeans B / diff=control alt=0;", "  lsmeans B / diff=control;", "diffs", 0,
                 Expect::kSameAsOther},
        // Differences of all pairs stay two-sided, as their adjustments are.
        WordCase{"alt_pairs", "  lsmeans B / diff alt=1 adjust=tukey;", "  lsmeans B / diff adjust=tukey;", "diffs", 0,
                 Expect::kSameAsOther},
        WordCase{"alt_control", "  lsmeans B / diff=control alt=1 adjust=bon;", "  lsmeans B / diff=control;",
                 "diffs", 1, Expect::kAdjustedSide},
        WordCase{"alt_control_below", "  lsmeans B / diff=control alt=-1 adjust=bon;", "  lsmeans B / diff=control;",
                 "diffs", -1, Expect::kAdjustedSide},
        // CONTROLL tests each level below the control, CONTROLU above it.
        WordCase{"controll", "  lsmeans B / diff=controll;", "  lsmeans B / diff=control;", "diffs", 0,
                 Expect::kControlLower},
        WordCase{"controlu", "  lsmeans B / diff=controlu alpha=0.05;", "  lsmeans B / diff=control alpha=0.1;",
                 "diffs", 1, Expect::kOneSided},
        WordCase{"alt_tails", "  lsmeans B / alt=1;\n  lsmeans A;", "  lsmeans B;\n  lsmeans A;", "lsmeans", 0,
                 Expect::kTails},
        // SINGULAR= is the estimability tolerance: A is confounded with the
        // whole plots, its LS-means are not estimable under the default.
        WordCase{"singular", "  lsmeans A / singular=1;", "  lsmeans A;", "lsmeans", 0, Expect::kEstimable, "wp A"},
        // INTERCEPT is named in a note and changes nothing.
        WordCase{"intercept", "  lsmeans B / intercept;", "  lsmeans B;", "lsmeans", 0, Expect::kNoted}),
    [](const ::testing::TestParamInfo<WordCase>& i) { return std::string(i.param.name); });

// LSMESTIMATE, SLICE and CODE: each statement either gives its table or
// names itself in a warning, with the step status that goes with it.
struct StatementCase {
    const char* name;
    const char* statement;
    const char* table;    // the table it gives, or null
    const char* message;  // what the log says, or null
    int status;
};

class KorvelLsmeansStatements : public ::testing::TestWithParam<StatementCase> {};

TEST_P(KorvelLsmeansStatements, GiveTheirTableOrAWarning) {
    const StatementCase& c = GetParam();
    const examples_test::ProgramRun r = splitplot(std::string("statement_") + c.name, c.statement);
    EXPECT_EQ(examples_test::step_statuses(r.log), std::vector<int>{c.status}) << r.log;
    if (c.table) {
        const examples_test::Table t = examples_test::step_table(r.out, 1, c.table);
        ASSERT_TRUE(t.exists) << r.log;
        EXPECT_FALSE(t.rows.empty());
    }
    if (c.message) EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    // SLICE shows its LS-means only with MEANS.
    if (std::string(c.name).rfind("slice", 0) == 0)
        EXPECT_EQ(examples_test::step_table(r.out, 1, "lsmeans").exists, std::string(c.statement).find("means") !=
                                                                               std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, KorvelLsmeansStatements,
    ::testing::Values(
        StatementCase{"lsmestimate", "  lsmestimate A 'a1-a2' 1 -1 / cl;", "lsmestimates", nullptr, 0},
        StatementCase{"lsmestimate_random", "  lsmestimate wp 'w' 1 -1;", nullptr,
                      "The LSMESTIMATE statement names an effect that is not in the model", 2000},
        StatementCase{"lsmestimate_extra", "  lsmestimate A 'four' 1 -1 0 0;", "lsmestimates",
                      "gives more coefficients than the effect's 3 LS-means", 4},
        StatementCase{"lsmestimate_joint", "  lsmestimate A 'a1-a2' 1 -1 / joint;", "lsmestimates",
                      "The option JOINT has no effect", 0},
        StatementCase{"slice", "  slice A*B / sliceby=A;", "slices", nullptr, 0},
        StatementCase{"slice_diff", "  slice A*B / sliceby=A diff nof;", "slicediffs", nullptr, 0},
        StatementCase{"slice_means", "  slice A*B / sliceby=A means;", "slices", nullptr, 0},
        StatementCase{"code", "  code file='score.txt';", nullptr,
                      "The CODE statement is not carried out by this procedure", 4}),
    [](const ::testing::TestParamInfo<StatementCase>& i) { return std::string(i.param.name); });

// LSMESTIMATE and SLICE / DIFF against emmeans contrasts of the same fit
// (korvel_lsmestimate_reference.R); and against this procedure's own
// ESTIMATE of the same coefficients and LS-means differences.
TEST(KorvelLsmestimate, AgreesWithEmmeansAndTheDifferences) {
    const examples_test::ProgramRun r = splitplot(
        "lsmestimate_reference",
        "  lsmeans A / diff cl;\n"
        "  lsmestimate A 'a1-a2' 1 -1, 'a1-a3' 1 0 -1, 'avg' 1 1 1 (divisor=3) / cl;\n"
        "  estimate 'a1-a2' A 1 -1;\n  estimate 'avg' intercept 9 A 3 3 3 B 3 3 3 A*B 1 1 1 1 1 1 1 1 1 / divisor=9;\n"
        "  slice A*B / sliceby=A diff;",
        "A B A*B;\n  random wp");
    const std::filesystem::path ref = std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_lsmestimate_reference.csv";
    const examples_test::Table lse = examples_test::step_table(r.out, 1, "lsmestimates");
    const examples_test::Table diffs = examples_test::step_table(r.out, 1, "diffs");
    const examples_test::Table est = examples_test::step_table(r.out, 1, "estimates");
    const examples_test::Table sd = examples_test::step_table(r.out, 1, "slicediffs");
    ASSERT_TRUE(lse.exists && diffs.exists && est.exists && sd.exists) << r.log;
    EXPECT_EQ(examples_test::step_statuses(r.log), std::vector<int>{0}) << r.log;
    ASSERT_EQ(lse.rows.size(), 3u);
    const char* labels[] = {"a1-a2", "a1-a3", "avg"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lse.cell(i, "Label"), labels[i]);
        const double want = examples_test::reference_in(ref, "splitplot", "lsmestimate", labels[i]);
        const double want_se = examples_test::reference_in(ref, "splitplot", "lsmestimate_stderr", labels[i]);
        EXPECT_NEAR(examples_test::table_number(lse, i, "Estimate"), want, 1e-5 * std::fabs(want) + 1e-7) << labels[i];
        EXPECT_NEAR(examples_test::table_number(lse, i, "StdErr"), want_se, 1e-5 * want_se) << labels[i];
    }
    // The differences of A's LS-means are the first two rows; the same
    // coefficients through ESTIMATE give every statistic.
    for (const char* col : {"Estimate", "StdErr", "DF", "tValue", "Probt", "Lower", "Upper"}) {
        EXPECT_NEAR(examples_test::table_number(lse, 0, col), examples_test::table_number(diffs, 0, col), 1e-9) << col;
        EXPECT_NEAR(examples_test::table_number(lse, 1, col), examples_test::table_number(diffs, 1, col), 1e-9) << col;
    }
    for (size_t i = 0; i < 2; ++i)
        for (const char* col : {"Estimate", "StdErr", "DF", "tValue", "Probt"})
            EXPECT_NEAR(examples_test::table_number(lse, i == 0 ? 0 : 2, col), examples_test::table_number(est, i, col),
                        1e-8)
                << est.cell(i, "Label") << " " << col;
    // SLICE / DIFF: the pairs of B within each level of A.
    ASSERT_EQ(sd.rows.size(), 9u);
    for (size_t i = 0; i < sd.rows.size(); ++i) {
        const std::string name = "A" + sd.cell(i, "A") + " B" + sd.cell(i, "B") + "-B" + sd.cell(i, "_B");
        EXPECT_EQ(sd.cell(i, "Slice"), "A " + sd.cell(i, "A"));
        EXPECT_EQ(sd.cell(i, "A"), sd.cell(i, "_A"));
        const double want = examples_test::reference_in(ref, "splitplot", "slicediff", name);
        const double want_se = examples_test::reference_in(ref, "splitplot", "slicediff_stderr", name);
        EXPECT_NEAR(examples_test::table_number(sd, i, "Estimate"), want, 1e-5 * std::fabs(want) + 1e-7) << name;
        EXPECT_NEAR(examples_test::table_number(sd, i, "StdErr"), want_se, 1e-5 * want_se) << name;
        EXPECT_EQ(examples_test::table_number(sd, i, "DF"), examples_test::table_number(diffs, 0, "DF")) << name;
    }
}

}  // namespace
