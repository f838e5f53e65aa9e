// The PELTRAX example of the own df of LS-means rows
// (examples/peltrax_inference_lsmdf.ovr) runs through the whole host with
// its tables saved. Orthodontic distances with a random intercept and slope
// by REML: under DDFM=SATTERTHWAITE and DDFM=KENWARDROGER each LS-mean of
// Sex and their difference take their own df, against lmerTest's contest
// (examples/tests/reference/peltrax_inference_lsmdf_reference.{R,csv}).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double lsm_ref(const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_inference_lsmdf_reference.csv"});
    return examples_test::reference_value(all, "orthodont", "lsm", name);
}

const examples_test::ProgramRun& example() {
    const examples_test::ProgramRun& r = examples_test::example_run("peltrax_inference_lsmdf");
    EXPECT_LE(r.status, ::host::cli::kExitWarnings) << "see " << r.out;
    return r;
}

double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-12); }

class PeltraxLsmeansDf : public ::testing::TestWithParam<int> {};

TEST_P(PeltraxLsmeansDf, EachRowTakesItsOwnDf) {
    const int step = GetParam();
    const examples_test::Table lsm = examples_test::step_table(example().out, step, "lsmeans");
    ASSERT_TRUE(lsm.exists) << "no LSMeans in " << example().out;
    const char* rows[] = {"Female", "Male"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(rows[r]);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "Estimate"), lsm_ref(std::string("est:") + rows[r])), 1e-7);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "DF"), lsm_ref(std::string("df:") + rows[r])), 1e-5);
    }
    // The two rows' df differ: they are the rows' own.
    EXPECT_NE(examples_test::table_number(lsm, 0, "DF"), examples_test::table_number(lsm, 1, "DF"));
    const examples_test::Table diffs = examples_test::step_table(example().out, step, "diffs");
    ASSERT_TRUE(diffs.exists) << "no Diffs";
    EXPECT_LT(err(examples_test::table_number(diffs, 0, "Estimate"), lsm_ref("est:diff")), 1e-7);
    EXPECT_LT(err(examples_test::table_number(diffs, 0, "DF"), lsm_ref("df:diff")), 1e-5);
}

// Under SATTERTHWAITE the errors are the model-based ones.
TEST(PeltraxLsmeansDfChecks, SatterthwaiteErrorsAreModelBased) {
    const examples_test::Table lsm = examples_test::step_table(example().out, 1, "lsmeans");
    ASSERT_TRUE(lsm.exists);
    EXPECT_LT(err(examples_test::table_number(lsm, 0, "StdErr"), lsm_ref("se:Female")), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxLsmeansDf, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("Satterthwaite") : std::string("KenwardRoger");
                         });

}  // namespace

namespace {

// LS-means of effects the model and the statement name in ways that once
// spoiled them: a CLASS effect beside its interaction with a covariate (the
// covariate at its mean, against emmeans in
// examples/tests/reference/peltrax_lsmeans_covariate_reference.{R,csv}),
// and a SLICE= effect that is only a RANDOM subject (it is reported and
// leaves the model and its LS-means as they are without it).
const examples_test::ProgramRun& named_effects_run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lsm_named").once("named", R"(
proc peltrax data=orthodont;
  class Sex;
  model distance = Sex Sex*age;
  lsmeans Sex / diff;
run;
proc peltrax data=splitplot_balanced;
  class wp A B;
  model y = A B A*B;
  random intercept / subject=wp;
  lsmeans A*B;
run;
proc peltrax data=splitplot_balanced;
  class wp A B;
  model y = A B A*B;
  random intercept / subject=wp;
  lsmeans A*B / slice=wp slicediff=wp;
run;
)");
    return r;
}

double covariate_ref(const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_lsmeans_covariate_reference.csv"});
    return examples_test::reference_value(all, "sexage", kind, name);
}

TEST(PeltraxLsmeansNamedEffects, ClassEffectBesideItsCovariateInteractionTakesTheCovariateMean) {
    const fs::path& out = named_effects_run().out;
    const examples_test::Table lsm = examples_test::step_table(out, 1, "lsmeans");
    ASSERT_TRUE(lsm.exists) << "no LSMeans in " << out;
    const char* rows[] = {"Female", "Male"};
    for (std::size_t r = 0; r < 2; ++r) {
        SCOPED_TRACE(rows[r]);
        const std::string n = rows[r];
        EXPECT_LT(err(examples_test::table_number(lsm, r, "Estimate"), covariate_ref("lsm", "est:" + n)), 1e-9);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "StdErr"), covariate_ref("lsm", "se:" + n)), 1e-8);
        EXPECT_EQ(examples_test::table_number(lsm, r, "DF"), covariate_ref("lsm", "df:" + n));
    }
    const examples_test::Table d = examples_test::step_table(out, 1, "diffs");
    ASSERT_TRUE(d.exists);
    EXPECT_LT(err(examples_test::table_number(d, 0, "Estimate"), covariate_ref("diff", "est")), 1e-9);
    EXPECT_LT(err(examples_test::table_number(d, 0, "StdErr"), covariate_ref("diff", "se")), 1e-8);
}

TEST(PeltraxLsmeansNamedEffects, SliceEffectOutsideTheModelLeavesTheModelAlone) {
    const examples_test::ProgramRun& r = named_effects_run();
    const examples_test::Table plain = examples_test::step_table(r.out, 2, "lsmeans");
    const examples_test::Table sliced = examples_test::step_table(r.out, 3, "lsmeans");
    ASSERT_TRUE(plain.exists && sliced.exists) << "see " << r.out;
    for (std::size_t i = 0; i < 9; ++i) {
        const double want = examples_test::table_number(plain, i, "Estimate");
        EXPECT_TRUE(std::isfinite(want)) << i;
        EXPECT_EQ(examples_test::table_number(sliced, i, "Estimate"), want) << i;
        EXPECT_EQ(examples_test::table_number(sliced, i, "StdErr"), examples_test::table_number(plain, i, "StdErr"));
    }
    // The fixed effects are those of the MODEL statement: 16 columns.
    const examples_test::Table dims = examples_test::step_table(r.out, 3, "dimensions");
    ASSERT_TRUE(dims.exists);
    bool seen = false;
    for (std::size_t i = 0; i < dims.rows.size(); ++i)
        if (dims.cell(i, "Descr") == "Columns in X") {
            seen = true;
            EXPECT_EQ(examples_test::table_number(dims, i, "Value"), 16);
        }
    EXPECT_TRUE(seen);
    EXPECT_EQ(r.status, ::host::cli::kExitWarnings);
    EXPECT_NE(r.log.find("The SLICE= effect wp is not contained"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("The SLICEDIFF= effect wp is not contained"), std::string::npos) << r.log;
}

}  // namespace

namespace {

// The odds of LS-means and the odds ratios of their differences (logit
// link), and step-down adjustments of the differences, against emmeans and
// Holm's step-down Bonferroni in
// examples/tests/reference/peltrax_lsmeans_odds_reference.{R,csv}; the
// options' conflicts are reported and leave the statement unadjusted.
const examples_test::ProgramRun& odds_run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lsm_odds").once("odds", R"(
proc peltrax data=glmcounts;
  class grp;
  model event(event='1') = grp x / dist=binary link=logit;
  lsmeans grp / diff cl odds oddsratio adjust=bon;
  nloptions absgconv=1e-10 gconv=0;
run;
proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson link=log;
  lsmeans grp / diff oddsratio odds;
run;
proc peltrax data=orthodont;
  class age;
  model distance = age;
  lsmeans age / diff adjust=bon stepdown;
  lsmeans age / diff adjust=bon stepdown(type=logical) cl;
  lsmeans age / adjust=nelson stepdown;
run;
proc peltrax data=orthodont;
  class Subject age;
  model distance = age / ddfm=satterthwaite;
  random intercept / subject=Subject;
  lsmeans age / diff adjust=bon stepdown;
run;
proc peltrax data=orthodont;
  class Subject Sex age;
  model distance = Sex age Sex*age / ddfm=satterthwaite;
  random intercept / subject=Subject;
  lsmeans Sex*age / diff adjust=bon adjdfe=row cl;
  lsmeans Sex*age / diff adjust=bon;
  lsmestimate Sex*age 'within' 1 -1 0 0 0 0 0 0, 'between' 1 0 0 0 -1 0 0 0 / adjust=bon adjdfe=row cl;
run;
)");
    return r;
}

double odds_ref(const std::string& model, const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_lsmeans_odds_reference.csv"});
    return examples_test::reference_value(all, model, kind, name);
}

TEST(PeltraxLsmeansOdds, OddsAndOddsRatiosAreThoseOfTheLogitScale) {
    const fs::path& out = odds_run().out;
    const examples_test::Table lsm = examples_test::step_table(out, 1, "lsmeans");
    ASSERT_TRUE(lsm.exists) << "no LSMeans in " << out;
    const char* levels[] = {"a", "b", "c"};
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(levels[r]);
        const std::string k = levels[r];
        EXPECT_LT(err(examples_test::table_number(lsm, r, "Estimate"), odds_ref("logit", "lsm", "est:" + k)), 1e-6);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "Odds"), odds_ref("logit", "lsm", "odds:" + k)), 1e-6);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "LowerOdds"), odds_ref("logit", "lsm", "lowerodds:" + k)),
                  1e-6);
        EXPECT_LT(err(examples_test::table_number(lsm, r, "UpperOdds"), odds_ref("logit", "lsm", "upperodds:" + k)),
                  1e-6);
    }
    const examples_test::Table d = examples_test::step_table(out, 1, "diffs");
    ASSERT_TRUE(d.exists);
    const char* pairs[] = {"a-b", "a-c", "b-c"};
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(pairs[r]);
        const std::string k = pairs[r];
        EXPECT_LT(err(examples_test::table_number(d, r, "Estimate"), odds_ref("logit", "diff", "est:" + k)), 1e-6);
        EXPECT_LT(err(examples_test::table_number(d, r, "OddsRatio"), odds_ref("logit", "diff", "oddsratio:" + k)),
                  1e-6);
        EXPECT_LT(err(examples_test::table_number(d, r, "LowerOR"), odds_ref("logit", "diff", "loweror:" + k)), 1e-6);
        EXPECT_LT(err(examples_test::table_number(d, r, "UpperOR"), odds_ref("logit", "diff", "upperor:" + k)), 1e-6);
        EXPECT_LT(err(examples_test::table_number(d, r, "AdjLowerOR"), odds_ref("logit", "bon", "adjloweror:" + k)),
                  1e-6);
        EXPECT_LT(err(examples_test::table_number(d, r, "AdjUpperOR"), odds_ref("logit", "bon", "adjupperor:" + k)),
                  1e-6);
        EXPECT_LT(err(examples_test::table_number(d, r, "Adjp"), odds_ref("logit", "bon", "p:" + k)), 1e-6);
    }
    // With the log link the odds are refused, once, and no column shows them.
    const examples_test::ProgramRun& r = odds_run();
    const examples_test::Table lsm2 = examples_test::step_table(out, 2, "lsmeans");
    const examples_test::Table d2 = examples_test::step_table(out, 2, "diffs");
    ASSERT_TRUE(lsm2.exists && d2.exists);
    EXPECT_LT(lsm2.col("Odds"), 0);
    EXPECT_LT(d2.col("OddsRatio"), 0);
    const std::string refused = "Odds and odds ratios need a logit link";
    const size_t at = r.log.find(refused);
    EXPECT_NE(at, std::string::npos) << r.log;
    EXPECT_EQ(r.log.find(refused, at + 1), std::string::npos) << "given once";
}

TEST(PeltraxLsmeansStepdown, StepDownBonferroniIsHolms) {
    const examples_test::ProgramRun& r = odds_run();
    const examples_test::Table d = examples_test::step_table(r.out, 3, "diffs");
    ASSERT_TRUE(d.exists) << "no Diffs in " << r.out;
    const char* pairs[] = {"8-10", "8-12", "8-14", "10-12", "10-14", "12-14"};
    ASSERT_EQ(d.rows.size(), 6u);
    bool differs = false;
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(pairs[i]);
        const std::string k = pairs[i];
        EXPECT_LT(err(examples_test::table_number(d, i, "Probt"), odds_ref("age", "diff", "p:" + k)), 1e-6);
        EXPECT_LT(err(examples_test::table_number(d, i, "Adjp"), odds_ref("age", "holm", "p:" + k)), 1e-6);
        differs = differs || err(odds_ref("age", "holm", "p:" + k), odds_ref("age", "bon", "p:" + k)) > 1e-3;
    }
    EXPECT_TRUE(differs) << "the single-step values would pass";
    EXPECT_EQ(d.cell(0, "Adjustment"), "Step-down Bonferroni, free");
    // TYPE=LOGICAL with CL: the step-down title and the message that names
    // the limits; the limits are the single-step ones (a note says so).
    const examples_test::Table l = examples_test::step_table(r.out, 3, "diffs_2");
    ASSERT_TRUE(l.exists);
    EXPECT_EQ(l.cell(0, "Adjustment"), "Step-down Bonferroni, logical (limits Bonferroni)");
    for (std::size_t i = 0; i < l.rows.size(); ++i)
        EXPECT_GE(examples_test::table_number(l, i, "Adjp"), examples_test::table_number(l, i, "Probt") - 1e-12);
    EXPECT_NE(r.log.find("With STEPDOWN the adjusted confidence limits are those of the single-step adjustment"),
              std::string::npos);
    std::ifstream in(r.out / "odds.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(examples_test::listing_has_lines(
        listing, {"Differences of age Least Squares Means",
                  "Adjustment for Multiple Comparisons (p-values step down): Step-down Bonferroni, logical (limits "
                  "Bonferroni)"}));
}

TEST(PeltraxLsmeansStepdown, ConflictsLeaveTheDifferencesUnadjusted) {
    const examples_test::ProgramRun& r = odds_run();
    EXPECT_EQ(r.status, ::host::cli::kExitWarnings);
    // NELSON: no step-down, and no adjustment at all; the differences
    // (those of ADJUST=NELSON, against the average) stay.
    EXPECT_NE(r.log.find("STEPDOWN cannot be used with ADJUST=NELSON"), std::string::npos) << r.log;
    const examples_test::Table n = examples_test::step_table(r.out, 3, "diffs_3");
    ASSERT_TRUE(n.exists);
    ASSERT_EQ(n.rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(n.cell(i, "_age"), "Avg");
        EXPECT_EQ(n.cell(i, "Adjp"), ".");
        EXPECT_EQ(n.cell(i, "Adjustment"), "");
    }
    // Satterthwaite df without ADJDFE=ROW: the differences stay, unadjusted.
    EXPECT_NE(r.log.find("STEPDOWN with DDFM=SATTERTHWAITE or KENWARDROGER needs ADJDFE=ROW"), std::string::npos);
    const examples_test::Table s = examples_test::step_table(r.out, 4, "diffs");
    ASSERT_TRUE(s.exists);
    EXPECT_EQ(s.rows.size(), 6u);
    EXPECT_LT(s.col("Adjp"), 0);
}

// ADJDFE=ROW: each difference's own Satterthwaite df go to the adjustment,
// so the Bonferroni p-value is 28 times the row's own; with the effect's df
// (the default) it is not, where the row's df differ from the effect's.
TEST(PeltraxLsmeansStepdown, RowDfReachTheAdjustment) {
    const fs::path& out = odds_run().out;
    const examples_test::Table row = examples_test::step_table(out, 5, "diffs");
    const examples_test::Table source = examples_test::step_table(out, 5, "diffs_2");
    ASSERT_TRUE(row.exists && source.exists) << "see " << out;
    ASSERT_EQ(row.rows.size(), 28u);
    double low = 1e300, high = 0;
    bool source_differs = false;
    std::map<double, double> crit_of_df;
    for (std::size_t i = 0; i < 28; ++i) {
        SCOPED_TRACE(i);
        const double p = examples_test::table_number(row, i, "Probt");
        const double df = examples_test::table_number(row, i, "DF");
        low = std::min(low, df);
        high = std::max(high, df);
        EXPECT_NEAR(examples_test::table_number(row, i, "Adjp"), std::min(1.0, 28 * p), 1e-9);
        const double sp = 28 * examples_test::table_number(source, i, "Probt");
        source_differs = source_differs || (sp < 0.5 && err(examples_test::table_number(source, i, "Adjp"), sp) > 1e-4);
        // The adjusted limits take the critical value of the row's own df.
        const double crit = (examples_test::table_number(row, i, "AdjUpper") - examples_test::table_number(row, i, "Estimate")) /
                            examples_test::table_number(row, i, "StdErr");
        EXPECT_GT(crit, 2.5);
        const auto seen = crit_of_df.find(std::round(df * 1e6) / 1e6);
        if (seen != crit_of_df.end()) {
            EXPECT_NEAR(crit, seen->second, 1e-6);
        }
        crit_of_df[std::round(df * 1e6) / 1e6] = crit;
    }
    EXPECT_GT(high - low, 1) << "the rows' df differ";
    EXPECT_TRUE(source_differs);
    double c_low = 1e300, c_high = 0;
    for (const auto& [df, c] : crit_of_df) {
        c_low = std::min(c_low, c);
        c_high = std::max(c_high, c);
    }
    EXPECT_GT(c_high - c_low, 1e-3) << "one critical value for all rows";

    // LSMESTIMATE rows with ADJDFE=ROW: each row's own df, and adjusted
    // limits from each row's critical value (wider than the unadjusted).
    const examples_test::Table lse = examples_test::step_table(out, 5, "lsmestimates");
    ASSERT_TRUE(lse.exists);
    ASSERT_EQ(lse.rows.size(), 2u);
    EXPECT_GT(std::fabs(examples_test::table_number(lse, 0, "DF") - examples_test::table_number(lse, 1, "DF")), 1);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(examples_test::table_number(lse, i, "Adjp"), std::min(1.0, 2 * examples_test::table_number(lse, i, "Probt")),
                    1e-9);
        EXPECT_GT(examples_test::table_number(lse, i, "AdjUpper"), examples_test::table_number(lse, i, "Upper"));
        EXPECT_LT(examples_test::table_number(lse, i, "AdjLower"), examples_test::table_number(lse, i, "Lower"));
    }
}

}  // namespace

namespace {

// LS-means at covariate values (AT), within each level (BYLEVEL) and with
// observed margins (OBSMARGINS), with their Margins, ByLevel and AtVar
// columns, against emmeans and closed forms in
// examples/tests/reference/peltrax_lsmeans_margins_reference.{R,csv}.
const examples_test::ProgramRun& margins_run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lsm_margins").once("margins", R"(
proc peltrax data=glmcounts;
  class grp;
  model count = grp x;
  lsmeans grp / bylevel diff;
  lsmeans grp / at x=0.5;
  lsmeans grp;
  lsmestimate grp 'a - b' 1 -1 / bylevel;
run;
proc peltrax data=orthodont;
  class Sex age;
  model distance = Sex age;
  lsmeans age / om;
  lsmeans age;
  lsmeans age / at x=1;
  lsmeans age / bylevel at age=1;
run;
proc peltrax data=orthodont;
  class Sex age;
  model distance = Sex age Sex*age;
  lsmeans Sex*age / slicediff=Sex om;
run;
)");
    return r;
}

double margins_ref(const std::string& model, const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_lsmeans_margins_reference.csv"});
    return examples_test::reference_value(all, model, kind, name);
}

TEST(PeltraxLsmeansMargins, AtBylevelAndObservedMargins) {
    const examples_test::ProgramRun& r = margins_run();
    const examples_test::Table by = examples_test::step_table(r.out, 1, "lsmeans");
    const examples_test::Table at = examples_test::step_table(r.out, 1, "lsmeans_2");
    const examples_test::Table plain = examples_test::step_table(r.out, 1, "lsmeans_3");
    ASSERT_TRUE(by.exists && at.exists && plain.exists) << "see " << r.out;
    const char* groups[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(groups[i]);
        const std::string k = groups[i];
        // BYLEVEL: the group's mean count, x at the group's mean.
        EXPECT_LT(err(examples_test::table_number(by, i, "Estimate"), margins_ref("counts", "bylevel", "est:" + k)),
                  1e-9);
        EXPECT_LT(err(examples_test::table_number(by, i, "x"), margins_ref("counts", "bylevel", "x:" + k)), 1e-9);
        EXPECT_EQ(by.cell(i, "ByLevel"), "Yes");
        EXPECT_EQ(by.cell(i, "Margins"), "WORK.GLMCOUNTS");
        // AT x=0.5.
        EXPECT_LT(err(examples_test::table_number(at, i, "Estimate"), margins_ref("counts", "at", "est:" + k)), 1e-9);
        EXPECT_LT(err(examples_test::table_number(at, i, "StdErr"), margins_ref("counts", "at", "se:" + k)), 1e-6);
        EXPECT_EQ(examples_test::table_number(at, i, "x"), 0.5);
        EXPECT_EQ(at.cell(i, "ByLevel"), "No");
        EXPECT_EQ(at.cell(i, "Margins"), "Balanced");
        // Neither: x at its mean.
        EXPECT_LT(err(examples_test::table_number(plain, i, "x"), margins_ref("counts", "mean", "x")), 1e-9);
    }
    // The differences of BYLEVEL LS-means show no covariate value.
    const examples_test::Table d = examples_test::step_table(r.out, 1, "diffs");
    ASSERT_TRUE(d.exists);
    EXPECT_EQ(d.cell(0, "x"), ".");
    EXPECT_LT(err(examples_test::table_number(d, 0, "Estimate"),
                  margins_ref("counts", "bylevel", "est:a") - margins_ref("counts", "bylevel", "est:b")),
              1e-9);

    const examples_test::Table om = examples_test::step_table(r.out, 2, "lsmeans");
    const examples_test::Table bal = examples_test::step_table(r.out, 2, "lsmeans_2");
    ASSERT_TRUE(om.exists && bal.exists);
    const char* ages[] = {"8", "10", "12", "14"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(ages[i]);
        const std::string k = ages[i];
        EXPECT_LT(err(examples_test::table_number(om, i, "Estimate"), margins_ref("orthodont", "om", "est:" + k)),
                  1e-9);
        EXPECT_LT(err(examples_test::table_number(om, i, "StdErr"), margins_ref("orthodont", "om", "se:" + k)), 1e-6);
        EXPECT_EQ(om.cell(i, "Margins"), "WORK.ORTHODONT");
        EXPECT_LT(err(examples_test::table_number(bal, i, "Estimate"),
                      margins_ref("orthodont", "balanced", "est:" + k)),
                  1e-9);
        EXPECT_EQ(bal.cell(i, "Margins"), "Balanced");
    }
    // LSMESTIMATE with BYLEVEL: the same rows.
    const examples_test::Table lse = examples_test::step_table(r.out, 1, "lsmestimates");
    ASSERT_TRUE(lse.exists);
    EXPECT_LT(err(examples_test::table_number(lse, 0, "Estimate"),
                  margins_ref("counts", "bylevel", "est:a") - margins_ref("counts", "bylevel", "est:b")),
              1e-9);
    // The simple differences show the margins of their statement.
    const examples_test::Table sd = examples_test::step_table(r.out, 3, "slicediffs");
    ASSERT_TRUE(sd.exists);
    EXPECT_EQ(sd.cell(0, "Margins"), "WORK.ORTHODONT");
    // AT without a covariate in the model, and AT with BYLEVEL: reported,
    // and the LS-means are formed without the AT values.
    EXPECT_NE(r.log.find("AT needs a covariate of the model"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("AT cannot be used with BYLEVEL"), std::string::npos);
    EXPECT_EQ(r.status, ::host::cli::kExitWarnings);
}

}  // namespace

namespace {

// COV, CORR and E of LSMEANS, ANOMWEIGHT=, OBSMARGINS= another data set and
// the count of control levels. Against emmeans in
// examples/tests/reference/peltrax_lsmeans_cov_reference.{R,csv} (least
// squares, orthodont) and korvel_margins_reference.{R,csv} (REML with a
// random classroom intercept, the margins of scores_margins).
const examples_test::ProgramRun& cov_run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lsm_cov").once("cov", R"(
proc peltrax data=orthodont;
  class Sex age;
  model distance = Sex age;
  lsmeans Sex / cov corr e diff=anom;
  lsmeans age / corr e;
  lsmeans Sex / diff=anom anomweight=none;
run;
proc peltrax data=scores;
  class school method classroom;
  model score = school method pupil;
  random intercept / subject=classroom;
  lsmeans school / om=scores_margins cov;
  lsmeans school / om;
run;
proc peltrax data=orthodont;
  class Sex age;
  model distance = Sex age;
  lsmeans age / diff=control('8' '10');
  lsmeans Sex / diff=control('Male');
run;
proc peltrax data=verbagg_want;
  class resp Gender btype;
  model resp = Anger Gender btype / dist=multinomial;
  estimate 'F - M' Gender 1 -1;
  lsmeans Gender;
run;
proc peltrax data=orthodont;
  class Sex age;
  model distance = Sex age;
  lsmeans age Sex / diff=control lines;
run;
proc peltrax data=orthodont;
  class Sex age;
  model distance = Sex age Sex*age;
  lsmeans Sex*age / slicediff=Sex adjust=nelson;
run;
)");
    return r;
}

double cov_ref(const std::string& model, const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_lsmeans_cov_reference.csv",
         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_margins_reference.csv"});
    return examples_test::reference_value(all, model, kind, name);
}

bool near(double got, double want, double tol) { return std::fabs(got - want) <= tol * (1 + std::fabs(want)); }

TEST(PeltraxLsmeansCov, CovCorrColumnsAreThoseOfTheLsmeans) {
    const examples_test::ProgramRun& r = cov_run();
    const examples_test::Table sex = examples_test::step_table(r.out, 1, "lsmeans");
    const examples_test::Table age = examples_test::step_table(r.out, 1, "lsmeans_2");
    ASSERT_TRUE(sex.exists && age.exists) << "see " << r.out;
    // Both tables have the columns of the largest COV and CORR effect (age,
    // 4 levels; Sex has 2): the cells beyond an effect's levels are missing,
    // and so are those of a statement without COV.
    const char* sexes[] = {"Female", "Male"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(sexes[i]);
        EXPECT_EQ(sex.cell(i, "Sex"), sexes[i]);
        for (int j = 1; j <= 2; ++j) {
            const std::string c = std::to_string(j);
            EXPECT_TRUE(near(examples_test::table_number(sex, i, "Cov" + c), cov_ref("Sex", "cov" + c, sexes[i]), 1e-9));
            EXPECT_TRUE(near(examples_test::table_number(sex, i, "Corr" + c), cov_ref("Sex", "corr" + c, sexes[i]), 1e-9));
        }
        EXPECT_EQ(sex.cell(i, "Corr3"), ".");
        EXPECT_EQ(sex.cell(i, "Corr4"), ".");
    }
    const char* ages[] = {"8", "10", "12", "14"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(ages[i]);
        for (int j = 1; j <= 4; ++j) {
            const std::string c = std::to_string(j);
            EXPECT_TRUE(near(examples_test::table_number(age, i, "Corr" + c), cov_ref("age", "corr" + c, ages[i]), 1e-9));
        }
        EXPECT_EQ(age.cell(i, "Cov1"), ".");
    }
    // The report prints the matrices a statement asks for, headed Cov1,
    // Corr1, ... (two Cov columns: only Sex asks for them): age's table has
    // no Cov columns, the third (Sex again, neither) none at all.
    std::ifstream in(r.out / "cov.html");
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> stats = {"Estimate", "Standard Error", "DF", "t Value", "Pr &gt; |t|"};
    const std::vector<std::string> cov = {"Cov1", "Cov2"}, corr = {"Corr1", "Corr2", "Corr3", "Corr4"};
    auto headers = [&](std::vector<std::string> h, const std::vector<std::vector<std::string>>& more) {
        h.insert(h.end(), stats.begin(), stats.end());
        for (const std::vector<std::string>& m : more) h.insert(h.end(), m.begin(), m.end());
        return h;
    };
    EXPECT_EQ(examples_test::html_table(html, "Least Squares Means", 0).headers,
              headers({"Effect", "Sex"}, {cov, corr}));
    EXPECT_EQ(examples_test::html_table(html, "Least Squares Means", 1).headers, headers({"Effect", "age"}, {corr}));
    EXPECT_EQ(examples_test::html_table(html, "Least Squares Means", 2).headers, headers({"Effect", "Sex"}, {}));
}

// E: the Coef table's rows are the LS-means' coefficients over the model's
// columns; the columns emmeans keeps (treatment coding) equal them and each
// CLASS variable's columns sum to 1 (the reference level is the rest).
TEST(PeltraxLsmeansCov, CoefTableHoldsTheLsmeansRows) {
    const examples_test::ProgramRun& r = cov_run();
    const examples_test::Table c = examples_test::step_table(r.out, 1, "coef");
    const examples_test::Table c2 = examples_test::step_table(r.out, 1, "coef_2");
    ASSERT_TRUE(c.exists && c2.exists) << "see " << r.out;
    ASSERT_EQ(c.rows.size(), 7u);  // Intercept, Sex (2), age (4)
    const char* sexes[] = {"Female", "Male"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(sexes[k]);
        const std::string row = "Row" + std::to_string(k + 1);
        double sex_sum = 0, age_sum = 0;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const std::string effect = c.cell(i, "Effect");
            const double x = examples_test::table_number(c, i, row);
            std::string name = effect == "Intercept" ? "(Intercept)" : effect + c.cell(i, effect);
            if (effect == "Sex") sex_sum += x;
            if (effect == "age") age_sum += x;
            if (name == "SexFemale" || name == "age8") continue;
            EXPECT_TRUE(near(x, cov_ref("Sex", "coef:" + name, sexes[k]), 1e-12)) << name;
        }
        EXPECT_DOUBLE_EQ(sex_sum, 1.0);
        EXPECT_DOUBLE_EQ(age_sum, 1.0);
    }
    EXPECT_NE(c.cell(0, "LMatrix"), c2.cell(0, "LMatrix"));
    std::ifstream in(r.out / "cov.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(listing.find("Coefficients for Sex Least Squares Means"), std::string::npos);
}

// ANOM differences against the average weighted by the inverse variances of
// the LS-means (the default), and with ANOMWEIGHT=NONE against the plain
// average.
TEST(PeltraxLsmeansCov, AnomWeights) {
    const examples_test::ProgramRun& r = cov_run();
    const examples_test::Table var = examples_test::step_table(r.out, 1, "diffs");
    const examples_test::Table none = examples_test::step_table(r.out, 1, "diffs_2");
    ASSERT_TRUE(var.exists && none.exists) << "see " << r.out;
    const char* sexes[] = {"Female", "Male"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(sexes[i]);
        EXPECT_EQ(var.cell(i, "_Sex"), "Avg");
        EXPECT_TRUE(near(examples_test::table_number(var, i, "Estimate"), cov_ref("anom", "estimate", sexes[i]), 1e-9));
        EXPECT_TRUE(near(examples_test::table_number(var, i, "StdErr"), cov_ref("anom", "stderr", sexes[i]), 1e-9));
        EXPECT_TRUE(
            near(examples_test::table_number(none, i, "Estimate"), cov_ref("anomnone", "estimate", sexes[i]), 1e-9));
        EXPECT_TRUE(
            near(examples_test::table_number(none, i, "StdErr"), cov_ref("anomnone", "stderr", sexes[i]), 1e-9));
    }
}

// OBSMARGINS= another data set: the method weights are its frequencies; the
// Margins column names it. The fit's REML variance components stop within
// about 1e-4 of lmer's (GCONV), so errors and covariances are compared to
// 2e-4; the estimates do not depend on them here.
TEST(PeltraxLsmeansCov, MarginsOfAnotherDataSet) {
    const examples_test::ProgramRun& r = cov_run();
    const examples_test::Table other = examples_test::step_table(r.out, 2, "lsmeans");
    const examples_test::Table own = examples_test::step_table(r.out, 2, "lsmeans_2");
    ASSERT_TRUE(other.exists && own.exists) << "see " << r.out;
    const char* schools[] = {"S1", "S2", "S3"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(schools[i]);
        EXPECT_EQ(other.cell(i, "Margins"), "WORK.SCORES_MARGINS");
        EXPECT_EQ(own.cell(i, "Margins"), "WORK.SCORES");
        EXPECT_TRUE(near(examples_test::table_number(other, i, "Estimate"), cov_ref("omdata", "estimate", schools[i]),
                         1e-6));
        EXPECT_TRUE(
            near(examples_test::table_number(other, i, "StdErr"), cov_ref("omdata", "stderr", schools[i]), 2e-4));
        EXPECT_TRUE(near(examples_test::table_number(other, i, "Cov" + std::to_string(i + 1)),
                         cov_ref("omdata", "cov" + std::to_string(i + 1), schools[i]), 2e-4));
        EXPECT_TRUE(
            near(examples_test::table_number(own, i, "Estimate"), cov_ref("om", "estimate", schools[i]), 1e-6));
    }
}

// Control levels that do not name one level of each CLASS variable of the
// effect: 686 with the effect's name, and no differences; a good list
// still compares with its control.
TEST(PeltraxLsmeansCov, ControlLevelCountIsChecked) {
    const examples_test::ProgramRun& r = cov_run();
    EXPECT_NE(r.log.find("The control levels given do not name one level of each CLASS variable of age"),
              std::string::npos)
        << r.log;
    const examples_test::Table d = examples_test::step_table(r.out, 3, "diffs");
    ASSERT_TRUE(d.exists) << "see " << r.out;
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.cell(0, "Sex"), "Female");
    EXPECT_EQ(d.cell(0, "_Sex"), "Male");
}

// A multinomial response's estimates are laid out by response function (one
// cut-point per level but the last before the slopes): ESTIMATE reads the
// shared slopes and LSMEANS gives one LS-mean per cut-point, named by the
// response level, both as maximum likelihood in R gives them
// (peltrax_multinomial_lcomb_reference; this fit is converged less tightly).
TEST(PeltraxLsmeansCov, MultinomialResponseReadsItsLayout) {
    const examples_test::ProgramRun& r = cov_run();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_multinomial_lcomb_reference.csv";
    EXPECT_EQ(r.log.find("not computed for a multinomial response"), std::string::npos) << r.log;
    const examples_test::Table est = examples_test::step_table(r.out, 4, "estimates");
    ASSERT_TRUE(est.exists) << "see " << r.out;
    ASSERT_EQ(est.rows.size(), 1u);
    EXPECT_NEAR(examples_test::table_number(est, 0, "Estimate"),
                examples_test::reference_in(file, "cumulative", "estimate", "F - M"), 1e-4);
    EXPECT_NEAR(examples_test::table_number(est, 0, "StdErr"),
                examples_test::reference_in(file, "cumulative", "stderr", "F - M"), 1e-4);
    const examples_test::Table lsm = examples_test::step_table(r.out, 4, "lsmeans");
    ASSERT_TRUE(lsm.exists);
    ASSERT_EQ(lsm.rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string name = lsm.cell(i, "resp") + ":" + lsm.cell(i, "Gender");
        SCOPED_TRACE(name);
        EXPECT_NEAR(examples_test::table_number(lsm, i, "Estimate"),
                    examples_test::reference_in(file, "cumulative_lsmeans", "estimate", name), 1e-4);
        EXPECT_NEAR(examples_test::table_number(lsm, i, "StdErr"),
                    examples_test::reference_in(file, "cumulative_lsmeans", "stderr", name), 1e-4);
    }
}

// The control plot of one-sided comparisons draws one decision limit: for
// CONTROLL the lower one at the level's LS-mean less the Diffs' upper limit
// (its lower limit is .M), the upper one at the control's LS-mean; CONTROLU
// the other way round. Two-sided comparisons draw both from their limits.
TEST(PeltraxLsmeansCov, OneSidedControlPlotLimits) {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_lsm_sided").once("sided", R"(
proc peltrax data=glmcounts;
  class grp;
  model count = grp x;
  lsmeans grp / diff=controll('b') cl plots=controlplot;
  lsmeans grp / diff=controlu('b') cl plots=controlplot;
  lsmeans grp / diff=control('b') cl plots=controlplot;
run;
)");
    const examples_test::Table lsm = examples_test::step_table(r.out, 1, "lsmeans");
    ASSERT_TRUE(lsm.exists) << "see " << r.out;
    const double control = examples_test::table_number(lsm, 1, "Estimate");
    const char* suffix[] = {"", "_2", "_3"};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const examples_test::Table d = examples_test::step_table(r.out, 1, std::string("diffs") + suffix[k]);
        const examples_test::Table plot = examples_test::step_table(r.out, 1, std::string("controlplotdata") + suffix[k]);
        ASSERT_TRUE(d.exists && plot.exists);
        ASSERT_EQ(plot.rows.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const double mean = examples_test::table_number(plot, i, "Mean");
            const double ldl = examples_test::table_number(plot, i, "LDL");
            const double udl = examples_test::table_number(plot, i, "UDL");
            if (k == 0) {
                EXPECT_EQ(d.cell(i, "Lower"), ".M");
                EXPECT_NEAR(ldl, mean - examples_test::table_number(d, i, "Upper"), 1e-10);
                EXPECT_NEAR(udl, control, 1e-10);
            } else if (k == 1) {
                EXPECT_NEAR(ldl, control, 1e-10);
                EXPECT_NEAR(udl, mean - examples_test::table_number(d, i, "Lower"), 1e-10);
            } else {
                EXPECT_NEAR(ldl, mean - examples_test::table_number(d, i, "Upper"), 1e-10);
                EXPECT_NEAR(udl, mean - examples_test::table_number(d, i, "Lower"), 1e-10);
            }
        }
    }
}

// Options a statement cannot serve are named and set aside (LINES with
// control differences, NELSON for simple differences); the rest runs.
TEST(PeltraxLsmeansCov, UnservedOptionsAreNamed) {
    const examples_test::ProgramRun& r = cov_run();
    for (const char* text : {"WARNING: LINES needs the differences of all pairs of LS-means",
                             "WARNING: NELSON cannot adjust simple differences within slices"})
        EXPECT_NE(r.log.find(text), std::string::npos) << text << "\n" << r.log;
    const examples_test::Table sex = examples_test::step_table(r.out, 5, "lsmeans_2");
    ASSERT_TRUE(sex.exists) << "see " << r.out;
    EXPECT_EQ(sex.rows.size(), 2u);
    EXPECT_TRUE(examples_test::step_table(r.out, 5, "diffs_2").exists);
    EXPECT_FALSE(examples_test::step_table(r.out, 5, "lsmlines").exists);
    const examples_test::Table sd = examples_test::step_table(r.out, 6, "slicediffs");
    ASSERT_TRUE(sd.exists) << "see " << r.out;
    EXPECT_LT(sd.col("Adjp"), 0);
}

}  // namespace

namespace {

// The plots of an LSMEANS statement against its differences, MEANPLOT's
// SLICEBY= and PLOTBY=, and AT with a variable outside the model: each
// statement alone in a step of the two-way model with a covariate. A plot
// the statement's differences cannot serve is named and not drawn; a plot
// named alone brings its own differences; a mean plot whose SLICEBY= and
// PLOTBY= share a CLASS variable is dropped, a PLOTBY= that adds nothing is
// ignored. AT with a variable the model does not have leaves LSMEANS
// without AT values and makes the LSMESTIMATE statement invalid; both raise
// the step's status to warnings, the plot notes do not.
struct PlotCase {
    const char* statement;
    const char* message;    // expected warning ("" none)
    int diff_rows;          // rows of Diffs, -1 none
    const char* plot;       // the plot's data table expected ("" none)
    int status;
};

class PeltraxLsmeansPlotChecks : public ::testing::TestWithParam<PlotCase> {};

TEST_P(PeltraxLsmeansPlotChecks, ConflictsAreNamedAndThePlotsFollowTheDifferences) {
    const PlotCase& c = GetParam();
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_lsm_plot_checks");
    const std::string name = "checks_" + std::to_string(std::hash<std::string>()(c.statement) % 100000);
    const examples_test::ProgramRun r = runs.once(name, std::string("proc peltrax data=twoway;\n"
                                                                    "  class A B;\n"
                                                                    "  model y = A B A*B x;\n  ") +
                                                            c.statement + "\nrun;\n");
    EXPECT_EQ(r.status, c.status) << r.log;
    if (*c.message != '\0') EXPECT_NE(r.log.find(std::string("WARNING: ") + c.message), std::string::npos) << r.log;
    else EXPECT_EQ(r.log.find("WARNING"), std::string::npos) << r.log;
    const examples_test::Table d = examples_test::step_table(r.out, 1, "diffs");
    EXPECT_EQ(d.exists, c.diff_rows >= 0);
    if (d.exists) EXPECT_EQ(int(d.rows.size()), c.diff_rows);
    for (const char* plot : {"diffplotdata", "controlplotdata", "anomplotdata", "meanplotdata"})
        EXPECT_EQ(examples_test::step_table(r.out, 1, plot).exists, std::string(plot) == c.plot) << plot;
}

INSTANTIATE_TEST_SUITE_P(
    Statements, PeltraxLsmeansPlotChecks,
    ::testing::Values(
        PlotCase{"lsmeans A / diff=control plots=diffplot;",
                 "The difference plot of LS-means needs the differences of all pairs", 2, "", 0},
        PlotCase{"lsmeans A / diff plots=controlplot;", "The control plot of LS-means needs differences with a control",
                 3, "", 0},
        PlotCase{"lsmeans A / diff=control plots=anomplot;", "The ANOM plot of LS-means needs DIFF=ANOM", 2, "", 0},
        PlotCase{"lsmeans A / plots=diffplot;", "", 3, "diffplotdata", 0},
        PlotCase{"lsmeans A / plots=controlplot;", "", 2, "controlplotdata", 0},
        PlotCase{"lsmeans A / plots=anomplot;", "", 3, "anomplotdata", 0},
        PlotCase{"lsmeans A*B / plots=meanplot(plotby=A);", "PLOTBY= of the mean plot of LS-means needs SLICEBY=", -1,
                 "meanplotdata", 0},
        PlotCase{"lsmeans A*B / plots=meanplot(sliceby=A plotby=A);",
                 "PLOTBY= of the mean plot of LS-means names the SLICEBY= effect", -1, "meanplotdata", 0},
        PlotCase{"lsmeans A*B / plots=meanplot(sliceby=A plotby=A*B);",
                 "SLICEBY= and PLOTBY= of the mean plot of LS-means share a CLASS variable", -1, "", 0},
        PlotCase{"lsmeans A*B / plots=meanplot(sliceby=A plotby=B);", "", -1, "meanplotdata", 0},
        PlotCase{"lsmeans A / at y=1;", "The AT variable of the LSMEANS statement, y, is not a variable of the model.",
                 -1, "", ::host::cli::kExitWarnings},
        PlotCase{"lsmestimate A 'a1-a2' 1 -1 / at y=1;",
                 "The AT variable of the LSMESTIMATE statement, y, is not a variable of the model.", -1, "",
                 ::host::cli::kExitWarnings}));

// AT with a variable outside the model: LSMEANS forms its LS-means without
// the AT values (those of the statement without AT); LSMESTIMATE writes no
// table.
TEST(PeltraxLsmeansPlotChecks, AtOutsideTheModelLeavesTheLsmeansWithoutIt) {
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_lsm_plot_checks");
    const examples_test::ProgramRun r = runs.once("at_outside", "proc peltrax data=twoway;\n"
                                                                "  class A B;\n"
                                                                "  model y = A B A*B x;\n"
                                                                "  lsmeans A / at y=1;\n"
                                                                "  lsmeans A;\n"
                                                                "  lsmestimate A 'a1-a2' 1 -1 / at y=1;\n"
                                                                "run;\n");
    const examples_test::Table with = examples_test::step_table(r.out, 1, "lsmeans");
    const examples_test::Table without = examples_test::step_table(r.out, 1, "lsmeans_2");
    ASSERT_TRUE(with.exists && without.exists) << r.log;
    ASSERT_EQ(with.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(examples_test::table_number(with, i, "Estimate"), examples_test::table_number(without, i, "Estimate"));
    EXPECT_FALSE(examples_test::step_table(r.out, 1, "lsmestimates").exists);
    EXPECT_NE(r.log.find("WARNING: AT needs a covariate of the model"), std::string::npos) << r.log;
}

// The p-value of a constrained joint test is simulated: a seed given inside
// JOINT( ) is the one used, so two steps with it agree and the log names it
// (no seed is chosen from the clock).
TEST(PeltraxLsmEstimate, JointSeedIsUsed) {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_joint_seed").once("seed", R"(
proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson link=log;
  lsmestimate grp 'a above c' 1 0 -1, 'b above c' 0 1 -1 / upper joint(nsamp=2000 seed=7);
run;
proc peltrax data=glmcounts;
  class grp;
  model count = grp x / dist=poisson link=log;
  lsmestimate grp 'a above c' 1 0 -1, 'b above c' 0 1 -1 / upper joint(nsamp=2000 seed=7);
run;
)");
    EXPECT_EQ(r.log.find("was chosen"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("SYSRANDOM=7"), std::string::npos) << r.log;
    const examples_test::Table a = examples_test::step_table(r.out, 1, "lsmftest");
    const examples_test::Table b = examples_test::step_table(r.out, 2, "lsmftest");
    ASSERT_TRUE(a.exists && b.exists) << r.out;
    EXPECT_EQ(a.cell(0, "ProbChiBarSq"), b.cell(0, "ProbChiBarSq"));
    EXPECT_FALSE(a.cell(0, "ProbChiBarSq").empty());
}

}  // namespace
