// The PELTRAX example of computed starting values (examples/peltrax_start_rside.ovr)
// runs through the whole host as `ovr --save-tables` runs it, against
// examples/tests/reference/peltrax_start_rside_reference.{R,csv}:
// - fits whose only structure is on the residual side (compound symmetry and
//   AR(1) with the scale profiled, against nlme::gls by REML; a Poisson
//   response with compound-symmetric residuals, against the restricted
//   pseudo-likelihood loop written out with gls), which start where V is
//   positive definite and converge;
// - the starting values themselves (TECHNIQUE=NONE) against the solution of
//   the restricted estimating equations at the default values, computed
//   densely in R;
// - the starting fixed effects of fits without random effects (TECHNIQUE=NONE)
//   against examples/tests/reference/peltrax_fixed_starts_reference.{R,csv}:
//   intercepts from the category frequencies, the best of three candidate
//   vectors by objective, and the weighted least-squares fit of the working
//   response under a variance of the statements.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::relative_difference;
using examples_test::Table;
using examples_test::table_number;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_start_rside_reference.csv";
    return examples_test::reference_in(file, model, quantity, name);
}

Table table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_start_rside"), step, name);
}

std::string log_text() {
    const fs::path out = examples_test::example_output("peltrax_start_rside");
    std::ifstream in(out / "peltrax_start_rside.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every step fits: the profiled compound-symmetric residual used to fail at
// its start (V singular), and no step reports a failed starting solution.
TEST(PeltraxStartRside, EveryStepFits) {
    const std::string log = log_text();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.find("starting solution"), std::string::npos);
    EXPECT_EQ(log.find("cannot be computed at the starting point"), std::string::npos);
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const Table conv = table(step, "convergencestatus");
        ASSERT_TRUE(conv.exists);
        EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    }
}

// Compound symmetry and AR(1) within subject, the scale profiled: REML of gls.
TEST(PeltraxStartRside, ProfiledResidualStructuresAgreeWithGls) {
    const struct {
        int step;
        const char* model;
        const char* parm;
    } cases[] = {{1, "cs", "CS"}, {2, "ar1", "AR(1)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const Table cp = table(c.step, "covparms");
        ASSERT_TRUE(cp.exists);
        ASSERT_EQ(cp.rows.size(), 2u);
        EXPECT_EQ(cp.cell(0, "CovParm"), c.parm);
        EXPECT_EQ(cp.cell(1, "CovParm"), "Residual");
        // The likelihood is flat in the subject covariance to about 1e-6.
        EXPECT_LT(relative_difference(table_number(cp, 0, "Estimate"), ref(c.model, "covparm", c.parm)), 1e-5);
        EXPECT_LT(relative_difference(table_number(cp, 1, "Estimate"), ref(c.model, "covparm", "Residual")), 1e-5);
        const Table pe = table(c.step, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        const char* names[] = {"Intercept", "Days"};
        for (std::size_t r = 0; r < 2; ++r) {
            SCOPED_TRACE(names[r]);
            EXPECT_LT(relative_difference(table_number(pe, r, "Estimate"), ref(c.model, "estimate", names[r])), 1e-7);
            EXPECT_LT(relative_difference(table_number(pe, r, "StdErr"), ref(c.model, "stderr", names[r])), 1e-5);
        }
        const Table fit = table(c.step, "fitstatistics");
        ASSERT_TRUE(fit.exists);
        EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref(c.model, "criterion")), 1e-9);
    }
}

// A Poisson response with compound-symmetric residuals within herd: the
// pseudo-likelihood loop of gls. The period means (intercept plus the
// level's effect) are compared, as the two parameterise the levels apart.
TEST(PeltraxStartRside, PoissonWithResidualStructureAgreesWithThePseudoLikelihoodLoop) {
    const Table cp = table(3, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 2u);
    EXPECT_EQ(cp.cell(0, "CovParm"), "Variance");
    EXPECT_EQ(cp.cell(1, "CovParm"), "CS");
    EXPECT_LT(relative_difference(table_number(cp, 0, "Estimate"), ref("poisson", "covparm", "Variance")), 1e-6);
    EXPECT_NEAR(table_number(cp, 1, "Estimate"), ref("poisson", "covparm", "CS"), 1e-7);
    const Table pe = table(3, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 5u);
    const double intercept = table_number(pe, 0, "Estimate");
    const double r_intercept = ref("poisson", "estimate", "Intercept");
    const char* levels[] = {"period 1", "period 2", "period 3"};
    // Level 1 is R's reference level and this fit's first effect row.
    std::vector<double> got, want;
    for (int k = 0; k < 4; ++k) {
        got.push_back(intercept + table_number(pe, std::size_t(k + 1), "Estimate"));
        want.push_back(r_intercept + (k == 0 ? 0.0 : ref("poisson", "estimate", levels[k - 1])));
    }
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[size_t(k)], want[size_t(k)], 1e-7) << "period " << k + 1;
}

// The starting values (TECHNIQUE=NONE): the solution of the restricted
// estimating equations at the default values. With the scale profiled only
// the ratio to the residual is the start's (the scale is profiled again at
// it); under NOPROFILE the values themselves.
TEST(PeltraxStartRside, StartingValuesSolveTheEstimatingEquations) {
    const Table profiled = table(4, "covparms");
    ASSERT_TRUE(profiled.exists);
    ASSERT_EQ(profiled.rows.size(), 2u);
    EXPECT_EQ(profiled.cell(0, "CovParm"), "CS");
    EXPECT_EQ(profiled.cell(1, "CovParm"), "Residual");
    EXPECT_LT(relative_difference(table_number(profiled, 0, "Estimate") / table_number(profiled, 1, "Estimate"),
                                  ref("start_profiled", "covparm", "CS") / ref("start_profiled", "covparm", "Residual")),
              1e-9);
    const Table own = table(5, "covparms");
    ASSERT_TRUE(own.exists);
    ASSERT_EQ(own.rows.size(), 2u);
    const char* labels[] = {"Variance", "CS"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(labels[i]);
        EXPECT_EQ(own.cell(i, "CovParm"), labels[i]);
        EXPECT_LT(relative_difference(table_number(own, i, "Estimate"), ref("start_noprofile", "covparm", labels[i])),
                  1e-9);
    }
}

// Under METHOD=QUAD the PARMS points are evaluated with the one-point rule
// before the number of points is chosen: every point has an objective (none
// had one without a rule), and the fit from the best point reaches the fit
// from the default start.
TEST(PeltraxStartQuad, ParmsPointsAreEvaluatedBeforeThePointsAreChosen) {
    const std::string body = "proc peltrax data=cbpp method=quad;\n"
                             "  class herd period;\n"
                             "  model incidence/size = period / dist=binomial;\n"
                             "  random intercept / subject=herd;\n";
    const examples_test::ProgramRun with =
        examples_test::program_runs("ovr_peltrax_start_quad").once("quad_parms", body + "  parms (0.2 0.4 0.8);\nrun;\n");
    const examples_test::ProgramRun without =
        examples_test::program_runs("ovr_peltrax_start_quad").once("quad_default", body + "run;\n");
    ASSERT_EQ(with.status, 0) << "see " << with.out;
    ASSERT_EQ(without.status, 0) << "see " << without.out;
    const Table search = examples_test::step_table(with.out, 1, "parmsearch");
    ASSERT_TRUE(search.exists);
    ASSERT_EQ(search.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(table_number(search, i, "Objective"))) << i;
    EXPECT_LT(table_number(search, 1, "Objective"), table_number(search, 0, "Objective"));
    EXPECT_LT(table_number(search, 1, "Objective"), table_number(search, 2, "Objective"));
    const Table a = examples_test::step_table(with.out, 1, "covparms");
    const Table b = examples_test::step_table(without.out, 1, "covparms");
    ASSERT_TRUE(a.exists);
    ASSERT_TRUE(b.exists);
    // The likelihood is flat in the variance: the two runs stop 2e-4 apart
    // in it at the default criteria, and apart in -2 log L by no more than
    // the relative decrease GCONV=1e-8 leaves to be made.
    EXPECT_LT(relative_difference(table_number(a, 0, "Estimate"), table_number(b, 0, "Estimate")), 1e-3);
    const Table fa = examples_test::step_table(with.out, 1, "fitstatistics");
    const Table fb = examples_test::step_table(without.out, 1, "fitstatistics");
    ASSERT_TRUE(fa.exists);
    ASSERT_TRUE(fb.exists);
    EXPECT_LT(relative_difference(table_number(fa, 0, "Value"), table_number(fb, 0, "Value")), 1e-8);
    EXPECT_EQ(examples_test::step_table(with.out, 1, "convergencestatus").cell(0, "Status"), "0");
}


double starts_ref(const std::string& model, const std::string& quantity, const std::string& name) {
    static const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_fixed_starts_reference.csv";
    return examples_test::reference_in(file, model, quantity, name);
}

// Each program is left at its starting fixed effects; the rows of its
// ParameterEstimates table in order. With REFLINP= the reference category's
// linear predictor is held at the value given and the generalized-logit
// intercepts are fitted about it by Newton steps: the log ratios shifted by
// that value (the steps stop at a change below 1e-4, hence 1e-7). A mean
// the statements give starts from the least-squares solution of the
// response.
TEST(PeltraxFixedStarts, StartsOfFitsWithoutRandomEffects) {
    const struct {
        const char* run;
        const char* model;
        const char* text;
        std::vector<const char*> names;
        double shift;
        double tolerance;
    } cases[] = {
        {"nominal", "nominal",
         "proc peltrax data=verbagg_want;\n  class resp;\n  model resp = / dist=multinomial link=glogit solution;\n",
         {"no", "perhaps"}, 0.0, 1e-9},
        {"nominal_reflinp", "nominal",
         "proc peltrax data=verbagg_want;\n  class resp;\n"
         "  model resp = / dist=multinomial link=glogit solution reflinp=1.5;\n",
         {"no", "perhaps"}, 1.5, 1e-7},
        {"nominal_reflinp_negative", "nominal",
         "proc peltrax data=verbagg_want;\n  class resp;\n"
         "  model resp = / dist=multinomial link=glogit solution reflinp=-0.75;\n",
         {"no", "perhaps"}, -0.75, 1e-7},
        {"ordinal", "ordinal", "proc peltrax data=verbagg_want;\n  class resp;\n  model resp = / dist=multinomial solution;\n",
         {"no", "perhaps"}, 0.0, 1e-9},
        {"choice", "choice", "proc peltrax data=glmcounts;\n  model count = x / dist=poisson solution;\n",
         {"Intercept", "x"}, 0.0, 1e-9},
        {"user_mean", "user_mean",
         "proc peltrax data=glmcounts;\n  model count = x / dist=poisson solution;\n  _mu_ = exp(_linp_);\n",
         {"Intercept", "x"}, 0.0, 1e-9},
        {"working", "working",
         "proc peltrax data=glmcounts;\n  model count = x / link=log solution;\n  _variance_ = _mu_;\n",
         {"Intercept", "x"}, 0.0, 1e-9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_fixed_starts")
                                                .once(c.run, std::string(c.text) + "  nloptions technique=none;\nrun;\n");
        ASSERT_EQ(r.status, 0) << "see " << r.out;
        const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        ASSERT_GE(pe.rows.size(), c.names.size());
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            SCOPED_TRACE(c.names[i]);
            EXPECT_NEAR(table_number(pe, i, "Estimate"), starts_ref(c.model, "estimate", c.names[i]) + c.shift,
                        c.tolerance);
        }
    }
}

}  // namespace
