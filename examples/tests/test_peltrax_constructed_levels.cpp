// Constructed effects against what the data give them: standardized
// polynomials (centre and scale from the range or the moments of the rows
// the fit uses), spline knots and level order under FREQ and WEIGHT, the
// rank of a spline basis with fewer distinct values than columns, EFFECT
// statements that name unknown variables, and the DETAILS tables. Reference
// values: examples/tests/reference/peltrax_constructed_levels.{R,csv} (lm,
// splineDesign), closed forms where stated.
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
using examples_test::relative_difference;
using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_constructed_levels.csv",
                                       model, quantity, name);
}

const examples_test::ProgramRun& run_once(const std::string& name, const std::string& text) {
    static std::map<std::string, examples_test::ProgramRun> runs;
    auto it = runs.find(name);
    if (it == runs.end())
        it = runs.emplace(name, examples_test::program_runs("ovr_constructed_levels").once(name, text)).first;
    return it->second;
}

// ---------------------------------------------------------------------------
// Standardized polynomials: {RANGE, MOMENTS, WMOMENTS} x {CENTER, SCALE,
// CENTERSCALE}, with WEIGHT, a CLASS effect and rows missing x, g or y.

struct PolyCase {
    const char* method;
    const char* standardize;
    std::string model() const { return std::string(method) + "_" + standardize; }
};

const PolyCase kPolyCases[] = {{"range", "center"},    {"range", "scale"},    {"range", "centerscale"},
                               {"moments", "center"},  {"moments", "scale"},  {"moments", "centerscale"},
                               {"wmoments", "center"}, {"wmoments", "scale"}, {"wmoments", "centerscale"}};
constexpr int kPolyCrossedStep = 10;
constexpr int kPolyDetailsStep = 11;

const examples_test::ProgramRun& poly_run() {
    std::string text;
    for (const PolyCase& c : kPolyCases)
        text += "proc peltrax data=poly_rows outdesign(x)=" + c.model() +
                ";\n  class g;\n  weight w;\n  effect p = poly(x / degree=2 standardize(method=" + c.method +
                ")=" + c.standardize + ");\n  model y = g p / solution;\nrun;\n";
    text += R"(
proc peltrax data=poly_rows;
  class g;
  weight w;
  effect p = poly(x / degree=2 standardize(method=moments));
  model y = g p*g / solution;
run;
proc peltrax data=poly_rows;
  class g;
  weight w;
  effect p = poly(x / degree=2 standardize(method=wmoments)=centerscale details);
  model y = g p;
run;
)";
    return run_once("poly_standardize", text);
}

class PolynomialStandardization : public ::testing::TestWithParam<int> {};

TEST_P(PolynomialStandardization, EstimatesAndDesignColumnsAreLmOnTheStandardizedColumns) {
    const int k = GetParam();
    const PolyCase& c = kPolyCases[k];
    const std::string model = c.model();
    SCOPED_TRACE(model);
    const auto statuses = examples_test::step_statuses(poly_run().log);
    ASSERT_EQ(statuses.size(), 11u) << poly_run().log;
    // Status 4: the rows missing x or g are noted with a warning.
    EXPECT_EQ(statuses[size_t(k)], 4);
    const Table pe = step_table(poly_run().out, k + 1, "parameterestimates");
    ASSERT_TRUE(pe.exists) << poly_run().out;
    ASSERT_EQ(pe.rows.size(), 7u);
    EXPECT_EQ(pe.cell(4, "Effect"), "s_x");
    EXPECT_EQ(pe.cell(5, "Effect"), "s_x^2");
    for (std::size_t r = 0; r < 6; ++r) {
        const double want = ref(model, "estimate", std::to_string(r + 1));
        const double got = table_number(pe, r, "Estimate");
        if (want == 0)
            EXPECT_EQ(got, 0) << "row " << r;
        else
            EXPECT_LT(relative_difference(got, want), 1e-8) << "row " << r << ": " << got << " against " << want;
    }
    EXPECT_LT(relative_difference(table_number(pe, 6, "Estimate"), ref(model, "scale_estimate")), 1e-8);
    // The design columns row by row: (x - centre) / scale and its square.
    const Table d = load_table(poly_run().out / (model + ".csv"));
    ASSERT_TRUE(d.exists);
    ASSERT_EQ(d.rows.size(), 40u);
    int compared = 0;
    for (std::size_t i = 0; i < d.rows.size(); ++i)
        for (const char* col : {"_X5", "_X6"}) {
            const double want = ref(model, col, std::to_string(i + 1));
            const double got = table_number(d, i, col);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << col << " of row " << i + 1;
            } else if (!std::isnan(got)) {
                EXPECT_NEAR(got, want, 1e-12 * std::max(1.0, std::fabs(want))) << col << " of row " << i + 1;
                ++compared;
            }
        }
    // Every row with x and g known (the row missing g has no design row).
    EXPECT_EQ(compared, 2 * 37);
}

INSTANTIATE_TEST_SUITE_P(MethodsAndForms, PolynomialStandardization, ::testing::Range(0, 9),
                         [](const ::testing::TestParamInfo<int>& info) { return kPolyCases[info.param].model(); });

TEST(PolynomialStandardizationCrossed, CrossedWithAClassVariableIsLm) {
    const Table pe = step_table(poly_run().out, kPolyCrossedStep, "parameterestimates");
    ASSERT_TRUE(pe.exists) << poly_run().log;
    ASSERT_EQ(pe.rows.size(), 11u);
    for (std::size_t r = 0; r < 10; ++r) {
        const double want = ref("moments_crossed", "estimate", std::to_string(r + 1));
        const double got = table_number(pe, r, "Estimate");
        if (want == 0)
            EXPECT_EQ(got, 0) << "row " << r;
        else
            EXPECT_LT(relative_difference(got, want), 1e-8) << "row " << r;
    }
}

// DETAILS: the method line and the scaling table with the moment sums.
TEST(PolynomialStandardizationDetails, ScalingTableGivesTheCentreAndScale) {
    std::ifstream in(poly_run().out / "poly_standardize.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = listing.find("Standardization Method");
    ASSERT_NE(at, std::string::npos) << listing;
    EXPECT_NE(listing.substr(at, listing.find('\n', at) - at).find("Weighted Moments"), std::string::npos);
    const Table t = step_table(poly_run().out, kPolyDetailsStep, "polynomialscaling");
    ASSERT_TRUE(t.exists) << poly_run().out;
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.cell(0, "Variable"), "x");
    for (const char* col : {"Minimum", "Maximum", "nObs", "SumFreqs", "SumWeights", "Sum", "SumSq", "Center", "Scale"})
        EXPECT_NE(t.col(col), -1) << col;
    EXPECT_LT(relative_difference(table_number(t, 0, "Center"), ref("wmoments_centerscale", "centre")), 1e-12);
    EXPECT_LT(relative_difference(table_number(t, 0, "Scale"), ref("wmoments_centerscale", "scale")), 1e-12);
    // 36 rows used (x, g, y known), every frequency 1.
    EXPECT_EQ(table_number(t, 0, "nObs"), 36);
    EXPECT_EQ(table_number(t, 0, "SumFreqs"), 36);
    // The weighted mean is Sum / SumWeights.
    EXPECT_LT(relative_difference(table_number(t, 0, "Sum") / table_number(t, 0, "SumWeights"),
                                  ref("wmoments_centerscale", "centre")),
              1e-12);
    EXPECT_NEAR(table_number(t, 0, "Minimum"), 2.83, 1e-12);
    EXPECT_NEAR(table_number(t, 0, "Maximum"), 11.67, 1e-12);
}

// ---------------------------------------------------------------------------
// Knots under FREQ and WEIGHT: x = 1..10 with FREQ 0.5 (dropped) and WEIGHT 0
// on x <= 5, FREQ 2 and WEIGHT 1.5 on x >= 6. The median of the rows kept is
// 8 (FREQ: the running total of 2s reaches 5 at x = 8, a value of frequency
// above 1); of all rows 5.5. EQUAL and LIST knots do not depend on the rows'
// frequencies.

struct KnotCase {
    const char* method;
    const char* statement;  // "freq f", "weight w" or empty
    double knot;
};

const KnotCase kKnotCases[] = {
    {"percentilelist(50)", "freq f", 8},   {"percentilelist(50)", "weight w", 8}, {"percentilelist(50)", "", 5.5},
    {"equal(1)", "freq f", 5.5},           {"equal(1)", "weight w", 5.5},         {"equal(1)", "", 5.5},
    {"list(4)", "freq f", 4},              {"list(4)", "weight w", 4},            {"list(4)", "", 4}};

const examples_test::ProgramRun& knot_run() {
    std::string text;
    for (const KnotCase& c : kKnotCases)
        text += std::string("proc peltrax data=freq_knots;\n") +
                (c.statement[0] != '\0' ? std::string("  ") + c.statement + ";\n" : std::string()) +
                "  effect sp = spline(x / degree=1 knotmethod=" + c.method + " details);\n  model y = sp;\nrun;\n";
    text += R"(
proc peltrax data=freqweights order=freq;
  freq f;
  class trt;
  model y = trt x / solution;
run;
proc peltrax data=freqweights order=freq;
  class trt;
  model y = trt x / solution;
run;
)";
    return run_once("freq_knots", text);
}

TEST(FrequenciesInLevels, KnotsFollowTheRowsTheFitUses) {
    const auto statuses = examples_test::step_statuses(knot_run().log);
    ASSERT_EQ(statuses.size(), 11u) << knot_run().log;
    for (std::size_t k = 0; k < std::size(kKnotCases); ++k) {
        const KnotCase& c = kKnotCases[k];
        SCOPED_TRACE(std::string(c.method) + " with '" + c.statement + "'");
        const Table knots = step_table(knot_run().out, int(k) + 1, "splineknots");
        ASSERT_TRUE(knots.exists) << knot_run().out;
        int interior = 0;
        for (std::size_t r = 0; r < knots.rows.size(); ++r) {
            if (knots.cell(r, "Boundary") != "0") continue;
            ++interior;
            EXPECT_EQ(table_number(knots, r, "x"), c.knot);
        }
        EXPECT_EQ(interior, 1);
    }
}

// ORDER=FREQ counts each row FREQ times: b (62) before a (53); without FREQ
// both have 30 rows and keep their formatted order.
TEST(FrequenciesInLevels, OrderFreqCountsTheFrequencies) {
    ASSERT_EQ(ref("order_freq", "count", "b"), 62);
    ASSERT_EQ(ref("order_freq", "count", "a"), 53);
    const Table with = step_table(knot_run().out, 10, "classlevels");
    const Table without = step_table(knot_run().out, 11, "classlevels");
    ASSERT_TRUE(with.exists && without.exists) << knot_run().out;
    EXPECT_EQ(with.cell(0, "Values"), "b a");
    EXPECT_EQ(without.cell(0, "Values"), "a b");
    const Table pe = step_table(knot_run().out, 10, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    EXPECT_EQ(pe.cell(1, "trt"), "b");
    EXPECT_EQ(pe.cell(2, "trt"), "a");
}

// ---------------------------------------------------------------------------
// A spline of orthodont's age (four distinct values) crossed with Sex: the
// basis and its products with Sex have rank 8, so the residual DF is 100 and
// Sex keeps its 1 DF, sequential and Type 3, whatever SINGULAR= and however
// many knots.

struct SplineRankCase {
    const char* knots;     // KNOTMETHOD= text or empty
    const char* singular;  // PROC option or empty
    const char* model;     // reference model
};

const SplineRankCase kSplineRankCases[] = {{"", "", "spline_t3"},
                                           {"", "singular=1e-9", "spline_t3"},
                                           {"knotmethod=equal(1)", "", "spline_t1"},
                                           {"knotmethod=equal(1)", "singular=1e-9", "spline_t1"}};

// The Type 3 test of Sex from the general form of the estimable functions.
double sex_type3_ref(const std::string& model, const std::string& quantity) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_spline_sex_type3.csv",
                                       model, quantity, "");
}

const examples_test::ProgramRun& spline_rank_run() {
    std::string text;
    for (const SplineRankCase& c : kSplineRankCases)
        text += std::string("proc peltrax data=orthodont ") + c.singular + ";\n  class Sex;\n  effect sp = spline(age" +
                (c.knots[0] != '\0' ? std::string(" / ") + c.knots : std::string()) +
                ");\n  model distance = sp Sex sp*Sex / htype=1,3;\nrun;\n";
    return run_once("spline_rank", text);
}

TEST(SplineRank, DependentColumnsLeaveTheModel) {
    const auto statuses = examples_test::step_statuses(spline_rank_run().log);
    ASSERT_EQ(statuses, (std::vector<int>{0, 0, 0, 0})) << spline_rank_run().log;
    for (std::size_t k = 0; k < std::size(kSplineRankCases); ++k) {
        const SplineRankCase& c = kSplineRankCases[k];
        SCOPED_TRACE(std::string(c.knots) + " " + c.singular);
        // Sequential tests: sp, then Sex with its 1 DF, then sp*Sex, all over
        // the residual DF of rank 8.
        const Table t1 = step_table(spline_rank_run().out, int(k) + 1, "tests1");
        ASSERT_TRUE(t1.exists) << spline_rank_run().out;
        ASSERT_EQ(t1.rows.size(), 3u);
        EXPECT_EQ(t1.cell(1, "Effect"), "Sex");
        EXPECT_EQ(table_number(t1, 1, "NumDF"), ref(c.model, "sex_df"));
        for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(table_number(t1, r, "DenDF"), ref(c.model, "dendf")) << r;
        const Table t3 = step_table(spline_rank_run().out, int(k) + 1, "tests3");
        ASSERT_TRUE(t3.exists);
        ASSERT_EQ(t3.rows.size(), 3u);
        // Sex keeps its 1 DF in Type 3 as well (sp*Sex holds its columns
        // within rounding of the ill-conditioned basis), with the F of the
        // general form's row orthogonal to sp*Sex.
        EXPECT_EQ(t3.cell(1, "Effect"), "Sex");
        EXPECT_EQ(t3.cell(1, "NumDF"), "1");
        for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(table_number(t3, r, "DenDF"), ref(c.model, "dendf")) << r;
        EXPECT_LT(relative_difference(table_number(t3, 1, "FValue"), sex_type3_ref(c.model, "F")), 1e-9);
        const Table pe = step_table(spline_rank_run().out, int(k) + 1, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        const std::size_t last = pe.rows.size() - 1;
        EXPECT_EQ(pe.cell(last, "Effect"), "Scale");
        EXPECT_LT(relative_difference(table_number(pe, last, "Estimate"), ref(c.model, "scale")), 1e-8);
    }
}

// ---------------------------------------------------------------------------
// EFFECT statements: a variable neither in the data set nor assigned by the
// programming statements is refused as MODEL refuses it; one the statements
// assign is read from them. Errors found while the effects are built name the
// EFFECT statement's line.

struct NameCase {
    const char* effect;  // the EFFECT statement, on line 3 of its step
    const char* model;   // the MODEL statement's effects
    int status;
    const char* message;
};

const NameCase kNameCases[] = {
    {"effect sp = spline(nosuch);", "sp", 3000,
     "ERROR: The name nosuch in the EFFECT statement is neither a variable nor assigned by the program statements."},
    {"effect p = poly(nosuch / degree=2);", "p", 3000,
     "ERROR: The name nosuch in the EFFECT statement is neither a variable nor assigned by the program statements."},
    {"effect c = collection(age nosuch);", "c", 3000,
     "ERROR: The name nosuch in the EFFECT statement is neither a variable nor assigned by the program statements."},
    {"effect m = mm(Sex nosuch);", "m", 1012,
     "ERROR: The variable nosuch of the MULTIMEMBER effect m is not a CLASS variable."},
    {"effect lg = lag(Sex / period=age within=nosuch);", "lg", 3000,
     "ERROR: The name nosuch in the EFFECT statement is neither a variable nor assigned by the program statements."},
    {"effect lg = lag(Sex / within=Subject);", "lg", 1012, "ERROR: The LAG effect lg needs a PERIOD= variable."},
    {"effect p = poly(Sex);", "p", 1012,
     "ERROR: The POLYNOMIAL effect p has a CLASS variable; its variables must be continuous."},
    {"effect m = mm(Sex Subject / weight=(age));", "m", 1012,
     "ERROR: The EFFECT statement m lists a different number of WEIGHT= variables than member variables."},
};

const examples_test::ProgramRun& names_run() {
    std::string text;
    for (const NameCase& c : kNameCases)
        text += std::string("proc peltrax data=orthodont;\n  class Sex Subject;\n  ") + c.effect +
                "\n  model distance = " + c.model + ";\nrun;\n";
    // Variables the statements assign: the same fits as the data set's.
    text += R"(
proc peltrax data=orthodont;
  age2 = 2 * age;
  effect sp = spline(age2);
  effect p = poly(age2 / degree=2);
  effect c = collection(age2);
  model distance = sp p c;
run;
proc peltrax data=orthodont;
  effect sp = spline(age);
  effect p = poly(age / degree=2);
  effect c = collection(age);
  model distance = sp p c;
run;
)";
    return run_once("effect_names", text);
}

TEST(EffectStatementNames, UnknownNamesAreRefusedAtTheEffectLine) {
    const auto statuses = examples_test::step_statuses(names_run().log);
    const std::size_t n = std::size(kNameCases);
    ASSERT_EQ(statuses.size(), n + 2) << names_run().log;
    const std::string& log = names_run().log;
    for (std::size_t k = 0; k < n; ++k) {
        const NameCase& c = kNameCases[k];
        SCOPED_TRACE(c.effect);
        EXPECT_EQ(statuses[k], c.status);
        EXPECT_NE(log.find(c.message), std::string::npos);
        // Each step takes 5 lines; its EFFECT statement is the third.
        const std::string note = "NOTE: The error is in the EFFECT statement on line " + std::to_string(5 * k + 3) + ".";
        EXPECT_NE(log.find(note), std::string::npos) << note;
    }
    EXPECT_EQ(log.find("error is in the MODEL statement"), std::string::npos);
}

TEST(EffectStatementNames, AssignedNamesAreReadFromTheStatements) {
    const auto statuses = examples_test::step_statuses(names_run().log);
    const std::size_t n = std::size(kNameCases);
    ASSERT_EQ(statuses.size(), n + 2) << names_run().log;
    EXPECT_EQ(statuses[n], 0);
    EXPECT_EQ(statuses[n + 1], 0);
    const Table computed = step_table(names_run().out, int(n) + 1, "parameterestimates");
    const Table data = step_table(names_run().out, int(n) + 2, "parameterestimates");
    ASSERT_TRUE(computed.exists && data.exists) << names_run().out;
    ASSERT_EQ(computed.rows.size(), data.rows.size());
    // The spline, polynomial and collection of 2 age span what those of age
    // span: the same residual variance.
    const std::size_t last = data.rows.size() - 1;
    EXPECT_EQ(computed.cell(last, "Effect"), "Scale");
    EXPECT_LT(relative_difference(table_number(computed, last, "Estimate"), table_number(data, last, "Estimate")), 1e-9);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// DETAILS tables, DESIGNROLE= and labels.

const examples_test::ProgramRun& details_run() {
    return run_once("details_labels", R"(
proc peltrax data=lag_panel;
  class subj t c1;
  effect lg = lag(c1 / period=t within=subj details);
  model y = lg;
run;
proc peltrax data=lag_panel;
  class subj t c1;
  effect lg = lag(c1 / period=t within=subj details(levels));
  model y = lg;
run;
proc peltrax data=splitplot;
  class A B;
  effect m = mm(A B / details(delimiter='/'));
  model y = m;
run;
proc peltrax data=lag_roles;
  class grp id t c1;
  effect lg = lag(c1 / period=t within=(grp id) designrole=role details);
  model y = lg / solution;
run;
proc peltrax data=long_levels;
  class g / truncate;
  model y = g / solution;
  lsmeans g / diff;
run;
proc peltrax data=orthodont outdesign(names)=dn;
  class Sex;
  effect sp = spline(age / knotmethod=equal(1));
  model distance = Sex sp age*Sex / solution;
run;
proc peltrax data=orthodont outdesign(z names)=dz;
  class Subject Sex;
  model distance = age Sex;
  random intercept / subject=Subject group=Sex;
run;
proc peltrax data=orthodont outdesign(names)=dp;
  effect p = poly(age / degree=2 noseparate);
  model distance = p / solution;
run;
)");
}

Table details(int step, const std::string& name) { return step_table(details_run().out, step, name); }

// The lagged variable's values (or level numbers) by subject and period,
// as lag_panel.csv gives them; A2 misses period 3 and B1 period 2.
TEST(EffectDetailsTables, LagDesignListsTheSubjectsByPeriod) {
    const Table values = details(1, "lagdesign");
    const Table levels = details(2, "lagdesignlevels");
    ASSERT_TRUE(values.exists && levels.exists) << details_run().log;
    ASSERT_EQ(values.rows.size(), 6u);
    ASSERT_EQ(levels.rows.size(), 6u);
    const char* a1[] = {"b", "b", "c", "b", "c"};
    for (int p = 0; p < 5; ++p) {
        const std::string col = "Period" + std::to_string(p + 1);
        EXPECT_EQ(values.cell(0, col), a1[p]) << col;
        // Levels a b c are 1 2 3.
        EXPECT_EQ(table_number(levels, 0, col), a1[p][0] - 'a' + 1) << col;
    }
    EXPECT_EQ(values.cell(0, "subj"), "A1");
    EXPECT_EQ(values.cell(0, "ConstructedEffect"), "lg");
    EXPECT_EQ(values.cell(1, "Period3"), "");
    EXPECT_TRUE(std::isnan(table_number(levels, 1, "Period3")));
    EXPECT_EQ(values.cell(3, "Period2"), "");
    EXPECT_EQ(table_number(levels, 5, "subj"), 6);
}

TEST(EffectDetailsTables, DelimiterJoinsTheLevels) {
    const Table t = details(3, "mmlevelinfo");
    ASSERT_TRUE(t.exists) << details_run().log;
    EXPECT_EQ(t.cell(0, "Levels"), "3");
    EXPECT_EQ(t.cell(0, "Values"), "1/2/3");
}

// DESIGNROLE=: the rows with role 0 (period 6, no response) form their own
// table; the fit is that of the rows with role 1 (peltrax_lag_reference.csv).
TEST(EffectDetailsTables, DesignRoleZeroRowsFormTheirOwnTable) {
    const auto statuses = examples_test::step_statuses(details_run().log);
    ASSERT_EQ(statuses.size(), 8u) << details_run().log;
    const Table d = details(4, "lagdesign");
    ASSERT_TRUE(d.exists);
    ASSERT_EQ(d.rows.size(), 9u);
    for (std::size_t r = 0; r < 9; ++r) EXPECT_EQ(d.cell(r, "Role"), r < 6 ? "1" : "0") << r;
    EXPECT_EQ(d.cell(6, "Control"), "-");
    EXPECT_EQ(d.cell(6, "Period6"), "c");
    EXPECT_EQ(d.cell(0, "Period6"), "");
    const Table pe = details(4, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 5u);
    const fs::path lag_ref = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_lag_reference.csv";
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_LT(relative_difference(table_number(pe, k, "Estimate"),
                                      examples_test::reference_in(lag_ref, "within_two", "estimate", std::to_string(k + 1))),
                  1e-10)
            << k;
    EXPECT_LT(relative_difference(table_number(pe, 4, "Estimate"),
                                  examples_test::reference_in(lag_ref, "within_two", "scale")),
              1e-10);
}

// TRUNCATE merges the two long levels: every table names the merged level by
// its cut text, as Class Level Information does.
TEST(DesignLabels, TruncatedLevelIsNamedByItsCutText) {
    for (const char* name : {"parameterestimates", "lsmeans", "diffs"}) {
        const Table t = details(5, name);
        ASSERT_TRUE(t.exists) << name;
        EXPECT_EQ(t.cell(name == std::string("parameterestimates") ? 1 : 0, "g"), "averyveryverylon") << name;
    }
    const Table lsm = details(5, "lsmeans");
    EXPECT_NEAR(table_number(lsm, 0, "Estimate"), (1.2 + 2.3 + 1.5 + 2.9 + 1.1 + 2.2) / 6, 1e-12);
}

// ColumnNames: a spline's columns carry their labels 1 to 5 as Parameter
// Estimates does; a GROUP= column its group as "Sex Female".
TEST(DesignLabels, ColumnNamesCarryConstructedLabelsAndNamedGroups) {
    const Table x = details(6, "columnnames");
    ASSERT_TRUE(x.exists) << details_run().log;
    ASSERT_EQ(x.rows.size(), 10u);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(x.cell(3 + k, "Effect"), "sp");
        EXPECT_EQ(x.cell(3 + k, "sp"), std::to_string(k + 1));
    }
    EXPECT_EQ(x.cell(8, "sp"), "");
    const Table z = details(7, "columnnames");
    ASSERT_TRUE(z.exists);
    ASSERT_EQ(z.rows.size(), 2u);
    EXPECT_EQ(z.cell(0, "Group"), "Sex Female");
    EXPECT_EQ(z.cell(1, "Group"), "Sex Male");
}

// One polynomial effect of two columns (NOSEPARATE): its monomials label them.
TEST(DesignLabels, PolynomialColumnsAreLabelledByTheirMonomials) {
    for (const char* name : {"parameterestimates", "columnnames"}) {
        const Table t = details(8, name);
        ASSERT_TRUE(t.exists) << name << details_run().log;
        EXPECT_EQ(t.cell(1, "Effect"), "p") << name;
        EXPECT_EQ(t.cell(1, "p"), "age") << name;
        EXPECT_EQ(t.cell(2, "p"), "age^2") << name;
    }
}

}  // namespace
