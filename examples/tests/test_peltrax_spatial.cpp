// The PELTRAX example of spatial covariance structures
// (examples/peltrax_spatial.ovr) runs through the whole host as
// `ovr --save-tables` runs it. R side: a normal response whose residuals are
// correlated within plots by the distance of their points in the plane, by
// SP(EXP), SP(POW), SP(SPH) and SP(GAU), against nlme's gls by REML polished on the
// criterion written out densely, and SP(MAT) on that criterion. G side: one
// effect per site, correlated by the distance between sites, with
// coordinates each site takes from its
// observations; a normal response against the dense REML criterion, Poisson
// counts by the Laplace approximation against the dense Laplace objective
// (examples/tests/reference/peltrax_spatial_reference.{R,csv}); a P-spline
// of a normal response against its mixed-model form written out with
// splines::splineDesign (peltrax_pspline_reference.{R,csv}); SP(LEAR) against
// its REML criterion written out densely (peltrax_lear_reference.{R,csv}). Besides, the
// residual SP(EXP) in one coordinate on the unbalanced sleep study must be
// the fit of the KORVEL procedure's reference for the same model, and the
// LIN(3) structure read from an LDATA= data set its LDATA= reference.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::relative_difference;
using examples_test::Table;
using examples_test::table_number;

double ref(const std::string& file, const std::string& model, const std::string& quantity,
           const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference" / file, model, quantity,
                                       name);
}

struct Fit {
    int step;
    const char* model;
    std::vector<const char*> parms;  // CovParm labels in order
    const char* criterion;           // FitStatistics' first row and its reference quantity
    const char* quantity;
    const char* file = "peltrax_spatial_reference.csv";
};

class PeltraxSpatial : public ::testing::TestWithParam<Fit> {};

// Each fit's covariance parameters, fixed effects and likelihood are those
// of the dense criterion at its optimum.
TEST_P(PeltraxSpatial, FitEqualsTheDenseCriterionsOptimum) {
    const Fit& f = GetParam();
    const fs::path out = examples_test::example_output("peltrax_spatial");
    const std::string file = f.file;
    const Table cp = examples_test::step_table(out, f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms; see " << out;
    ASSERT_EQ(cp.rows.size(), f.parms.size());
    for (std::size_t i = 0; i < f.parms.size(); ++i) {
        SCOPED_TRACE(f.parms[i]);
        EXPECT_EQ(cp.cell(i, "CovParm"), f.parms[i]);
        EXPECT_LT(relative_difference(table_number(cp, i, "Estimate"), ref(file, f.model, "covparm", f.parms[i])),
                  2e-5);
    }
    const Table pe = examples_test::step_table(out, f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    const char* const names[] = {"Intercept", "x"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_LT(relative_difference(table_number(pe, i, "Estimate"), ref(file, f.model, "fixed", names[i])), 1e-5);
    }
    const Table fit = examples_test::step_table(out, f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), f.criterion);
    EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref(file, f.model, f.quantity)), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(
    Structures, PeltraxSpatial,
    ::testing::Values(
        Fit{1, "plots_exp", {"SP(EXP)", "Residual"}, "-2 Res Log Likelihood", "m2rll"},
        Fit{2, "plots_pow", {"SP(POW)", "Residual"}, "-2 Res Log Likelihood", "m2rll"},
        Fit{3, "plots_sph", {"SP(SPH)", "Residual"}, "-2 Res Log Likelihood", "m2rll"},
        Fit{4, "sites_normal", {"Variance", "SP(EXP)", "Residual"}, "-2 Res Log Likelihood", "m2rll"},
        Fit{5, "sites_poisson", {"Variance", "SP(EXP)"}, "-2 Log Likelihood", "m2ll"},
        Fit{6, "curve_pspline", {"Var[PSpline(x)]", "Residual"}, "-2 Res Log Likelihood", "m2rll",
            "peltrax_pspline_reference.csv"},
        Fit{7, "plots_mat", {"SP(MAT)", "Smoothness", "Residual"}, "-2 Res Log Likelihood", "m2rll"},
        Fit{8, "plots_gau", {"SP(GAU)", "Residual"}, "-2 Res Log Likelihood", "m2rll"},
        Fit{9, "plots_lear", {"SP(LEAR)", "Decay", "Residual"}, "-2 Res Log Likelihood", "m2rll",
            "peltrax_lear_reference.csv"}),
    [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

// G-side SP(LEAR) at two given points of its parameters: the REML criterion
// and the GLS fixed effects of the dense V = Z G Z' + s2 I; the P-spline's
// knot vector as the reference lays it out.
TEST(PeltraxSpatialLear, GSideCriterionAndSplineKnotsEqualTheDenseReference) {
    const fs::path out = examples_test::example_output("peltrax_spatial");
    const char* const file = "peltrax_lear_reference.csv";
    for (auto [step, model] : {std::pair{10, "sites_lear_pos"}, std::pair{11, "sites_lear_neg"}}) {
        SCOPED_TRACE(model);
        const Table fit = examples_test::step_table(out, step, "fitstatistics");
        ASSERT_TRUE(fit.exists) << "see " << out;
        EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref(file, model, "m2rll")), 1e-11);
        const Table pe = examples_test::step_table(out, step, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        EXPECT_LT(relative_difference(table_number(pe, 0, "Estimate"), ref(file, model, "fixed", "Intercept")), 1e-10);
        EXPECT_LT(relative_difference(table_number(pe, 1, "Estimate"), ref(file, model, "fixed", "x")), 1e-10);
    }
    const Table knots = examples_test::step_table(out, 6, "knotinfo");
    ASSERT_EQ(knots.rows.size(), 16u);
    for (std::size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(table_number(knots, k, "Knot"), double(k + 1));
        EXPECT_NEAR(table_number(knots, k, "x"),
                    ref("peltrax_pspline_reference.csv", "curve_pspline", "knot", std::to_string(k + 1)), 1e-12);
    }
}

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_peltrax_spatial");

// The same data, the same model: the pseudo-likelihood fit of a normal
// response is the REML fit of the linear mixed model, so the residual
// SP(EXP) in days and LIN(3) from LDATA= agree with the KORVEL references.
TEST(PeltraxSpatialCross, LinearModelFitsEqualTheKorvelReferences) {
    struct Case {
        const char* name;
        const char* program;
        const char* file;
        const char* model;
        const char* criterion;  // the reference's -2 Res Log Likelihood
        std::vector<const char*> parms;
    } cases[] = {
        {"sleep_sp_exp",
         "proc peltrax data=sleepstudy_unbalanced;\n  class Subject;\n  model Reaction = Days;\n"
         "  random _residual_ / subject=Subject type=sp(exp)(Days);\n  nloptions gconv=1e-12;\nrun;\n",
         "korvel_spatial.csv", "sleep_sp_exp_reml", "m2ll", {"SP(EXP)", "Residual"}},
        {"sleep_sp_pow",
         "proc peltrax data=sleepstudy_unbalanced;\n  class Subject;\n  model Reaction = Days;\n"
         "  random _residual_ / subject=Subject type=sp(pow)(Days);\n  nloptions gconv=1e-12;\nrun;\n",
         "korvel_spatial.csv", "sleep_sp_pow_reml", "m2ll", {"SP(POW)", "Residual"}},
        {"sleep_lin3",
         "proc peltrax data=sleepstudy;\n  class Subject;\n  model Reaction = Days;\n"
         "  random intercept Days / subject=Subject type=lin(3) ldata=lin_un;\n  nloptions gconv=1e-12;\nrun;\n",
         "korvel_ldata_reference.csv", "sleepstudy_lin3", "m2rll", {"LIN(1)", "LIN(2)", "LIN(3)", "Residual"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        const fs::path out = kRuns.run(c.name, c.program, &status);
        EXPECT_EQ(status, 0) << "see " << out;
        const Table cp = examples_test::load_table(out / "s1_covparms.csv");
        ASSERT_EQ(cp.rows.size(), c.parms.size()) << "see " << out;
        for (std::size_t i = 0; i < c.parms.size(); ++i) {
            EXPECT_EQ(cp.cell(i, "CovParm"), c.parms[i]);
            EXPECT_LT(relative_difference(table_number(cp, i, "Estimate"), ref(c.file, c.model, "covparm", c.parms[i])),
                      2e-5)
                << c.parms[i];
        }
        const Table fit = examples_test::load_table(out / "s1_fitstatistics.csv");
        ASSERT_TRUE(fit.exists);
        EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref(c.file, c.model, c.criterion)), 1e-8);
    }
}

}  // namespace

namespace {

// The covariance parameters, fixed effects and -2 log L of a run's step 1.
std::vector<double> fit_numbers(const examples_test::ProgramRun& r) {
    std::vector<double> v;
    for (const char* name : {"covparms", "parameterestimates", "fitstatistics"}) {
        const Table t = examples_test::step_table(r.out, 1, name);
        EXPECT_TRUE(t.exists) << name << "; see " << r.out;
        const char* column = std::string(name) == "fitstatistics" ? "Value" : "Estimate";
        for (std::size_t i = 0; i < t.rows.size(); ++i) v.push_back(table_number(t, i, column));
    }
    return v;
}

}  // namespace

// Each site takes its coordinates from its observations by GCOORD=: in
// spatial_sites_moved the second and third observations of every site are
// moved by +-(0.5, 0.25) from its place, so the first, the last and the mean
// of its observations are all the place the sites have in spatial_sites,
// and every rule gives the sites' model of spatial_sites: at the same
// covariance parameters (the default range starts from the span of all
// observations, which the moves widen) the same criterion and generalized
// least-squares estimates.
TEST(PeltraxSpatialCoordinates, EachRuleTakesTheLevelsPlaceFromItsObservations) {
    const char* model =
        "  class site;\n  model y = x / solution;\n  random site / type=sp(exp)(east north)@R;\n"
        "  parms (0.8) (1.5) (0.4);\n  nloptions technique=none;\nrun;\n";
    auto program = [&](const char* data, const char* rule) {
        std::string m = model;
        m.replace(m.find("@R"), 2, rule);
        return std::string("proc peltrax data=") + data + ";\n" + m;
    };
    const examples_test::ProgramRun want = kRuns.once("coords_placed", program("spatial_sites", ""));
    ASSERT_EQ(want.status, 0) << want.log;
    const std::vector<double> expect = fit_numbers(want);
    ASSERT_GE(expect.size(), 6u);
    for (const char* rule : {" gcoord=first", " gcoord=last", " gcoord=mean"}) {
        SCOPED_TRACE(rule);
        const examples_test::ProgramRun got =
            kRuns.once(std::string("coords_moved_") + (rule + 8), program("spatial_sites_moved", rule));
        ASSERT_EQ(got.status, 0) << got.log;
        const std::vector<double> v = fit_numbers(got);
        ASSERT_EQ(v.size(), expect.size());
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_LT(relative_difference(v[i], expect[i]), 1e-9) << i;
    }
    // Without a rule the last observation's place is taken, as with LAST;
    // the default of the moved data agrees too (its last observation is at
    // the place).
    const examples_test::ProgramRun dflt = kRuns.once("coords_moved_default", program("spatial_sites_moved", ""));
    ASSERT_EQ(dflt.status, 0) << dflt.log;
    const std::vector<double> v = fit_numbers(dflt);
    ASSERT_EQ(v.size(), expect.size());
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_LT(relative_difference(v[i], expect[i]), 1e-9) << i;
}

namespace {

// Where a site's observations lie at places of their own
// (spatial_sites_spread), each GCOORD= rule gives the sites other places and
// other distances: at the same PARMS values, the criterion with the
// residual variance profiled, the covariance parameters and the GLS
// estimates of each rule against the dense computation
// (examples/tests/reference/peltrax_gcoord_reference.{R,csv}); no rule (LAST)
// and GCOORDS= are the same rules.
TEST(PeltraxSpatialCoordinates, EachRuleGivesTheDenseFitOfItsPlaces) {
    const char* const file = "peltrax_gcoord_reference.csv";
    struct Case {
        const char* name;
        const char* option;
        const char* model;
    };
    std::vector<double> criteria;
    for (const Case& c : {Case{"spread_first", " gcoord=first", "first"}, Case{"spread_last", " gcoord=last", "last"},
                          Case{"spread_mean", " gcoord=mean", "mean"}, Case{"spread_average", " gcoords=average", "mean"},
                          Case{"spread_default", "", "last"}}) {
        SCOPED_TRACE(c.option);
        const std::string program = std::string("proc peltrax data=spatial_sites_spread;\n  class site;\n"
                                                "  model y = x / solution;\n  random site / type=sp(exp)(east north)") +
                                    c.option + ";\n  parms (0.8) (1.5) (0.4);\n  nloptions technique=none;\nrun;\n";
        const examples_test::ProgramRun r = kRuns.once(c.name, program);
        ASSERT_EQ(r.status, 0) << r.log;
        const Table fit = examples_test::step_table(r.out, 1, "fitstatistics");
        ASSERT_TRUE(fit.exists) << "see " << r.out;
        EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref(file, c.model, "m2rll")), 1e-11);
        criteria.push_back(table_number(fit, 0, "Value"));
        const Table cp = examples_test::step_table(r.out, 1, "covparms");
        ASSERT_EQ(cp.rows.size(), 3u);
        EXPECT_LT(relative_difference(table_number(cp, 0, "Estimate"), ref(file, c.model, "covparm", "Variance")), 1e-10);
        EXPECT_LT(relative_difference(table_number(cp, 2, "Estimate"), ref(file, c.model, "covparm", "Residual")), 1e-10);
        const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
        ASSERT_EQ(pe.rows.size(), 2u);
        EXPECT_LT(relative_difference(table_number(pe, 0, "Estimate"), ref(file, c.model, "estimate", "Intercept")), 1e-10);
        EXPECT_LT(relative_difference(table_number(pe, 1, "Estimate"), ref(file, c.model, "estimate", "x")), 1e-10);
    }
    // The three rules place the sites differently.
    ASSERT_EQ(criteria.size(), 5u);
    EXPECT_GT(std::fabs(criteria[0] - criteria[1]), 0.1);
    EXPECT_GT(std::fabs(criteria[1] - criteria[2]), 0.1);
    EXPECT_GT(std::fabs(criteria[0] - criteria[2]), 0.1);
}

}  // namespace
