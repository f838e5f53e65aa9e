// The PELTRAX example of random effects with GROUP= (examples/peltrax_group.ovr)
// runs through the whole host as `ovr --save-tables` runs it: 24 patients in
// two arms, measured on six days in two clinics, a normal response. Each
// level of the GROUP= effect has a covariance block and parameters of its
// own; the fits are lme4's REML fits with one term per level
// (examples/tests/reference/peltrax_group_reference.{R,csv}). GROUP= on an
// R-side statement gives each level residual parameters of its own; those
// fits are nlme's with varIdent weights
// (examples/tests/reference/peltrax_group_residual_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_group_reference.csv",
                                       model, quantity, name);
}

Table table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_group"), step, name);
}

using examples_test::table_number;
using examples_test::relative_difference;

struct Parm {
    const char* label;  // CovParm
    const char* group;  // Group
    const char* name;   // name in the reference file
};

struct Fit {
    int step;
    const char* model;
    std::vector<Parm> parms;  // the Residual follows
};

class PeltraxGroup : public ::testing::TestWithParam<Fit> {};

// One row per parameter of each GROUP= level, level by level, with the
// level in the Group column; the estimates, the fixed effects with their
// standard errors and -2 Res Log Likelihood are lme4's.
TEST_P(PeltraxGroup, EveryLevelHasItsOwnBlockAsInLme4) {
    const Fit& f = GetParam();
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms";
    ASSERT_EQ(cp.rows.size(), f.parms.size() + 1);
    double size = 0;
    for (const Parm& p : f.parms) size = std::max(size, std::fabs(ref(f.model, "covparm", p.name)));
    for (std::size_t i = 0; i < f.parms.size(); ++i) {
        const Parm& p = f.parms[i];
        SCOPED_TRACE(p.name);
        EXPECT_EQ(cp.cell(i, "CovParm"), p.label);
        EXPECT_EQ(cp.cell(i, "Subject"), "id");
        EXPECT_EQ(cp.cell(i, "Group"), p.group);
        EXPECT_NEAR(table_number(cp, i, "Estimate"), ref(f.model, "covparm", p.name), 2e-6 * size);
    }
    const std::size_t last = f.parms.size();
    EXPECT_EQ(cp.cell(last, "CovParm"), "Residual");
    EXPECT_EQ(cp.cell(last, "Group"), "");
    EXPECT_LT(relative_difference(table_number(cp, last, "Estimate"), ref(f.model, "covparm", "Residual")), 2e-6);

    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates";
    ASSERT_EQ(pe.rows.size(), 2u);
    const char* const names[] = {"Intercept", "day"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_LT(relative_difference(table_number(pe, i, "Estimate"), ref(f.model, "estimate", names[i])), 1e-6);
        EXPECT_LT(relative_difference(table_number(pe, i, "StdErr"), ref(f.model, "stderr", names[i])), 1e-5);
    }

    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Res Log Likelihood");
    EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref(f.model, "m2rll")), 1e-9);
    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
}

// ESTIMATE over random effects of a GROUP= statement: the GROUP values
// weight the blocks of the levels, so a patient's prediction takes its
// random intercept from its arm's block (lme4's fixed effect plus ranef).
TEST(PeltraxGroupEstimates, GroupValuesPickTheBlockOfTheLevel) {
    const Table t = table(1, "estimates");
    ASSERT_TRUE(t.exists) << "no Estimates";
    ASSERT_EQ(t.rows.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        const std::string label = t.cell(r, "Label");
        SCOPED_TRACE(label);
        EXPECT_LT(relative_difference(table_number(t, r, "Estimate"), ref("arm_int", "predicted", label)), 1e-6);
    }
}

// Containment degrees of freedom with GROUP=: a random effect's variables
// take in its SUBJECT= and GROUP= effects, and each of its GROUP= blocks adds
// its columns to [X Z]. Counted by hand for 144 rows of 24 patients, X =
// (Intercept, day): the patients' intercepts in their arm's block are 24
// columns, rank 23 beyond the Intercept, so Intercept gets 23 and day the
// residual 144 - 2 - 23 = 119; with day's slopes too (step 2) day is
// contained and gets 24 - 1 = 23; an intercept per patient and clinic
// (step 3) is 48 columns, rank 47 beyond X, leaving day 144 - 2 - 47 = 95.
// A G-side intercept beside GROUP= on the R side (step 7) counts as without
// it; R-side statements alone (steps 4 to 6) take BETWITHIN by default: the
// Intercept the 24 patients less 1, day (within them) 142 - 23 = 119.
TEST(PeltraxGroupDf, ContainmentCountsTheColumnsOfEveryGroupBlock) {
    struct Case {
        int step;
        double intercept, day;
    };
    for (const Case& c : {Case{1, 23, 119}, Case{2, 23, 23}, Case{3, 47, 95}, Case{4, 23, 119},
                          Case{5, 23, 119}, Case{6, 23, 119}, Case{7, 23, 119}}) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        const Table pe = table(c.step, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        ASSERT_EQ(pe.cell(0, "Effect"), "Intercept");
        EXPECT_EQ(table_number(pe, 0, "DF"), c.intercept);
        EXPECT_EQ(table_number(pe, 1, "DF"), c.day);
        const Table t3 = table(c.step, "tests3");
        ASSERT_TRUE(t3.exists);
        EXPECT_EQ(t3.cell(0, "Effect"), "day");
        EXPECT_EQ(table_number(t3, 0, "DenDF"), c.day);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, PeltraxGroup,
    ::testing::Values(Fit{1, "arm_int", {{"Intercept", "arm A", "A"}, {"Intercept", "arm B", "B"}}},
                      Fit{2,
                          "arm_un",
                          {{"UN(1,1)", "arm A", "A UN(1,1)"},
                           {"UN(2,1)", "arm A", "A UN(2,1)"},
                           {"UN(2,2)", "arm A", "A UN(2,2)"},
                           {"UN(1,1)", "arm B", "B UN(1,1)"},
                           {"UN(2,1)", "arm B", "B UN(2,1)"},
                           {"UN(2,2)", "arm B", "B UN(2,2)"}}},
                      Fit{3, "clinic_int", {{"Intercept", "clinic c1", "c1"}, {"Intercept", "clinic c2", "c2"}}}),
    [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

}  // namespace

namespace {

double residual_ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_group_residual_reference.csv", model, quantity, name);
}

struct ResidualFit {
    int step;
    const char* model;
    // CovParm, Group and the reference name of each row of CovParms.
    std::vector<std::array<const char*, 3>> rows;
};

class PeltraxGroupResidual : public ::testing::TestWithParam<ResidualFit> {};

// GROUP= on an R-side statement: each level's residual block has parameters
// of its own and rows of different levels are uncorrelated; no common scale
// is profiled. The estimates are nlme's REML fits with varIdent weights (and
// a pdDiag random effect per level for CS); -2 Res Log Likelihood is the
// dense criterion at nlme's estimates, which the fit may only improve on.
TEST_P(PeltraxGroupResidual, EveryLevelHasResidualParametersOfItsOwn) {
    const ResidualFit& f = GetParam();
    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms";
    ASSERT_EQ(cp.rows.size(), f.rows.size());
    for (std::size_t i = 0; i < f.rows.size(); ++i) {
        SCOPED_TRACE(f.rows[i][2]);
        EXPECT_EQ(cp.cell(i, "CovParm"), f.rows[i][0]);
        EXPECT_EQ(cp.cell(i, "Group"), f.rows[i][1]);
        EXPECT_LT(relative_difference(table_number(cp, i, "Estimate"), residual_ref(f.model, "covparm", f.rows[i][2])),
                  2e-5);
    }
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    const char* const names[] = {"Intercept", "day"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_LT(relative_difference(table_number(pe, i, "Estimate"), residual_ref(f.model, "estimate", names[i])),
                  1e-6);
        EXPECT_LT(relative_difference(table_number(pe, i, "StdErr"), residual_ref(f.model, "stderr", names[i])), 1e-5);
    }
    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Res Log Likelihood");
    const double at_reference = residual_ref(f.model, "m2rll");
    EXPECT_LT(table_number(fit, 0, "Value"), at_reference + 1e-8);
    EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), at_reference), 1e-10);
}

INSTANTIATE_TEST_SUITE_P(
    ResidualBlocks, PeltraxGroupResidual,
    ::testing::Values(
        ResidualFit{4, "vc_arm", {{"Residual", "arm A", "Residual A"}, {"Residual", "arm B", "Residual B"}}},
        ResidualFit{5,
                    "cs_arm",
                    {{"Variance", "arm A", "Variance A"},
                     {"CS", "arm A", "CS A"},
                     {"Variance", "arm B", "Variance B"},
                     {"CS", "arm B", "CS B"}}},
        ResidualFit{6,
                    "cs_clinic",
                    {{"Variance", "clinic c1", "Variance c1"},
                     {"CS", "clinic c1", "CS c1"},
                     {"Variance", "clinic c2", "Variance c2"},
                     {"CS", "clinic c2", "CS c2"}}},
        ResidualFit{7,
                    "int_arm",
                    {{"Intercept", "", "Intercept"},
                     {"Residual", "arm A", "Residual A"},
                     {"Residual", "arm B", "Residual B"}}}),
    [](const ::testing::TestParamInfo<ResidualFit>& info) { return std::string(info.param.model); });

}  // namespace
