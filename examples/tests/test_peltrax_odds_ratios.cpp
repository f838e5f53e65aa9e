// The PELTRAX example of odds ratios and sequential tests
// (examples/peltrax_odds_ratios.ovr) runs through the whole host as
// `ovr --save-tables` runs it: the ODDSRATIO option's DIFF=, AT and UNIT
// with an interaction, against glm on the same data, and the Type 1 tests
// of a normal model against anova(lm) (examples/tests/reference/peltrax_odds_ratios_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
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

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> values = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_odds_ratios_reference.csv"});
    return examples_test::reference_value(values, model, quantity, name);
}

const examples_test::ProgramRun& example() { return examples_test::example_run("peltrax_odds_ratios"); }

Table table(int step, const std::string& name) { return examples_test::step_table(example().out, step, name); }

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return examples_test::relative_difference(got, want); }

TEST(PeltraxOddsRatios, ExampleRunsCleanly) { EXPECT_EQ(example().status, 0) << "see " << example().out; }

// The rows of each step in order, labelled by what they compare, against
// exp(L b) and its Wald limits from glm.
TEST(PeltraxOddsRatios, DiffAtAndUnitAgainstGlm) {
    const struct {
        int step;
        const char* model;
        std::vector<std::string> labels;
    } cases[] = {
        {1, "all", {"grp a versus b", "grp a versus c", "grp b versus c", "x (one unit)"}},
        {2,
         "first_at",
         {"grp b versus a at x=0.5", "grp c versus a at x=0.5", "2 units of x at x=0.5 and grp a",
          "2 units of x at x=0.5 and grp b", "2 units of x at x=0.5 and grp c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const Table o = table(c.step, "oddsratios");
        ASSERT_TRUE(o.exists) << "no OddsRatios in " << example().out;
        ASSERT_EQ(o.rows.size(), c.labels.size());
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            SCOPED_TRACE(c.labels[i]);
            const std::string row = std::to_string(i + 1);
            EXPECT_EQ(o.cell(i, "Label"), c.labels[i]);
            EXPECT_LT(rel(number(o, i, "Estimate"), ref(c.model, "oddsratio", row)), 1e-5);
            EXPECT_LT(rel(number(o, i, "Lower"), ref(c.model, "oddsratio_lower", row)), 1e-5);
            EXPECT_LT(rel(number(o, i, "Upper"), ref(c.model, "oddsratio_upper", row)), 1e-5);
        }
    }
}

// The two settings each row compares, one column per variable and setting
// (the second's names led by "_"): two groups at the same x, or x and x
// plus its unit at the same group, or x alone with the group cells blank.
TEST(PeltraxOddsRatios, SettingsOfEachRow) {
    const struct {
        int step;
        std::size_t row;
        const char *grp, *other_grp;
        double x_change;  // x - _x
    } cases[] = {
        {1, 0, "a", "b", 0}, {1, 2, "b", "c", 0}, {1, 3, "", "", 1},
        {2, 0, "b", "a", 0}, {2, 4, "c", "c", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.step) + "/" + std::to_string(c.row));
        const Table o = table(c.step, "oddsratios");
        ASSERT_TRUE(o.exists);
        const std::vector<std::string> want = {"Label", "grp", "x", "_grp", "_x", "Estimate", "DF", "Alpha",
                                               "Lower", "Upper"};
        EXPECT_EQ(o.columns, want);
        EXPECT_EQ(o.cell(c.row, "grp"), c.grp);
        EXPECT_EQ(o.cell(c.row, "_grp"), c.other_grp);
        EXPECT_NEAR(number(o, c.row, "x") - number(o, c.row, "_x"), c.x_change, 1e-12);
        // AT x=0.5 holds x (the second setting) at 0.5.
        if (c.step == 2) EXPECT_DOUBLE_EQ(number(o, c.row, "_x"), 0.5);
    }
    // Without AT every row holds x at the same value, its mean.
    const Table o = table(1, "oddsratios");
    for (std::size_t i = 1; i < o.rows.size(); ++i) EXPECT_DOUBLE_EQ(number(o, i, "_x"), number(o, 0, "_x"));
}

// The listing: without LABEL the settings' columns say what is compared and
// the label is not printed; with LABEL the label alone; the footnote names
// what the odds ratios of x are for (none when UNIT and AT both say it in
// the labels).
TEST(PeltraxOddsRatios, LabelsOrSettingsInTheListingAndTheFootnote) {
    const struct {
        const char* name;
        const char* options;
        const char* label;  // the first row's label, printed only with LABEL
        bool label_printed;
        const char* footnote;  // null: none
    } cases[] = {
        {"plain", "", "grp a versus c", false, "for a change of one unit."},
        {"label", "label", "grp a versus c", true, "for a change of one unit."},
        {"at", "at x=1", "grp a versus c at x=1", false, "at the values the AT option gives."},
        {"unit", "unit x=3", "grp a versus c", false, "for the changes the UNIT option gives."},
        {"unit_at", "label unit x=3 at x=1", "grp a versus c at x=1", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = std::string("proc peltrax data=glmcounts;\n  class grp;\n"
                                                 "  model event(event='1') = grp x / dist=binary oddsratio(") +
                                    c.options + ");\nrun;\n";
        const examples_test::ProgramRun r =
            examples_test::program_runs("ovr_peltrax_odds_ratios_labels").once(c.name, program);
        EXPECT_EQ(r.status, 0) << r.log;
        const Table o = load_table(r.out / "s1_oddsratios.csv");
        ASSERT_TRUE(o.exists) << r.out;
        EXPECT_EQ(o.cell(0, "Label"), c.label);
        std::ifstream in(r.out / (std::string(c.name) + ".lst"));
        const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(listing.empty());
        EXPECT_EQ(listing.find(c.label) != std::string::npos, c.label_printed) << listing;
        // The settings' column "_grp" is printed exactly when the label is not.
        EXPECT_EQ(listing.find("_grp") != std::string::npos, !c.label_printed) << listing;
        const bool any_footnote = listing.find("odds ratios of continuous variables") != std::string::npos;
        EXPECT_EQ(any_footnote, c.footnote != nullptr) << listing;
        if (c.footnote != nullptr) EXPECT_NE(listing.find(c.footnote), std::string::npos) << listing;
    }
    // The labels of a change of x: UNIT and AT in their places.
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_odds_ratios_labels")
                                            .once("change", "proc peltrax data=glmcounts;\n"
                                                            "  model event(event='1') = x / dist=binary "
                                                            "oddsratio(unit x=3 at x=1);\nrun;\n");
    const Table o = load_table(r.out / "s1_oddsratios.csv");
    ASSERT_TRUE(o.exists) << r.out;
    EXPECT_EQ(o.cell(0, "Label"), "3 units of x at x=1");
    EXPECT_DOUBLE_EQ(number(o, 0, "x"), 4);
    EXPECT_DOUBLE_EQ(number(o, 0, "_x"), 1);
}

// Type 1: x first, then grp adjusted for x, then x*grp, against anova(lm).
TEST(PeltraxOddsRatios, SequentialTestsOfANormalModel) {
    const Table t = table(3, "tests1");
    ASSERT_TRUE(t.exists) << "no Tests1 in " << example().out;
    ASSERT_EQ(t.rows.size(), 3u);
    const char* effects[] = {"x", "grp", "x*grp"};
    const char* names[] = {"x", "grp", "x:grp"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(effects[i]);
        EXPECT_EQ(t.cell(i, "Effect"), effects[i]);
        EXPECT_EQ(number(t, i, "NumDF"), ref("type1", "numdf", names[i]));
        EXPECT_EQ(number(t, i, "DenDF"), ref("type1", "dendf", ""));
        EXPECT_LT(rel(number(t, i, "FValue"), ref("type1", "f", names[i])), 1e-5);
        EXPECT_LT(rel(number(t, i, "ProbF"), ref("type1", "p", names[i])), 1e-4);
    }
    // The last effect is tested the same way by both types.
    const Table t3 = table(3, "tests3");
    ASSERT_EQ(t3.rows.size(), 3u);
    EXPECT_LT(rel(number(t3, 2, "FValue"), number(t, 2, "FValue")), 1e-8);
}

// Bad input: AT and UNIT naming variables outside the model are named in
// a warning and ignored; DIFF=NONE leaves only the continuous variable.
TEST(PeltraxOddsRatios, ListsNamingOtherVariablesAndDiffNone) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_odds_ratios_bad")
                                            .once("bad", R"(
proc peltrax data=glmcounts;
  class grp;
  model event(event='1') = grp x / dist=binary oddsratio(diff=none at count=1 unit grp=3);
run;
)");
    EXPECT_NE(r.log.find("The AT option of ODDSRATIO names count"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("The UNIT option of ODDSRATIO names grp"), std::string::npos) << r.log;
    const Table o = load_table(r.out / "s1_oddsratios.csv");
    ASSERT_TRUE(o.exists);
    ASSERT_EQ(o.rows.size(), 1u);
    EXPECT_EQ(o.cell(0, "Label"), "x (one unit)");
    EXPECT_LT(rel(number(o, 0, "Estimate"), ref("all", "oddsratio", "4")), 1e-5);
}

}  // namespace
