// The PELTRAX example of generalized linear mixed models fitted by
// pseudo-likelihood (examples/peltrax_pl.ovr) runs through the whole host as
// `ovr --save-tables` runs it: the cases of a disease among the cattle of
// fifteen herds over four periods, binomial (events/trials, logit) and
// Poisson (log), a random intercept per herd, by RSPL and by MSPL. Each
// outer iteration refits the linear mixed model of the pseudo-data and
// re-solves for the random effects of every herd. The fits agree with the
// same doubly iterative scheme written out in R on nlme's linear mixed model
// (examples/tests/reference/peltrax_pl_reference.{R,csv}), and the
// maximum pseudo-likelihood fit of the binomial model lies beside
// MASS::glmmPQL's, which differs only by estimating a residual scale.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_pl_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

const fs::path& example_output() {
    static const fs::path out = [] {
        const examples_test::ProgramRun& r = examples_test::example_run("peltrax_pl");
        EXPECT_EQ(r.status, 0) << "see " << r.out;
        return r.out;
    }();
    return out;
}

Table table(int step, const std::string& name) { return examples_test::step_table(example_output(), step, name); }

using examples_test::table_number;
double number(const Table& t, std::size_t row, const std::string& column) { return table_number(t, row, column); }

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

struct Fit {
    int step;
    const char* model;  // model name of the reference file
    bool restricted;
};

class PeltraxPseudoLikelihood : public ::testing::TestWithParam<Fit> {};

// The herd variance, the fixed effects (the last period the reference level)
// with their standard errors from (X'V^-1X)^-1 of the final linear model,
// and -2 (restricted) log pseudo-likelihood of that model with its
// constants. The outer loop stops when the relative change falls below
// 1.1e-8, as the R scheme does; the estimates agree to what that leaves.
TEST_P(PeltraxPseudoLikelihood, EstimatesAndCriterionAreTheSchemeWrittenOutInR) {
    const Fit& f = GetParam();
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << example_output();
    ASSERT_EQ(cp.rows.size(), 1u);
    EXPECT_EQ(cp.cell(0, "CovParm"), "Intercept");
    EXPECT_LT(rel(number(cp, 0, "Estimate"), ref(f.model, "covparm", "Intercept")), 2e-6);
    // Its standard error: twice the inverse of the criterion's second
    // derivative on the final pseudo-data (numDeriv in R).
    EXPECT_LT(rel(number(cp, 0, "StdErr"), ref(f.model, "covparm_se", "Intercept")), 1e-4);

    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates";
    ASSERT_EQ(pe.rows.size(), 5u);
    const struct {
        const char* period;
        const char* name;
    } rows[] = {{"", "Intercept"}, {"1", "period1"}, {"2", "period2"}, {"3", "period3"}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(pe.cell(i, "period"), rows[i].period);
        EXPECT_LT(rel(number(pe, i, "Estimate"), ref(f.model, "estimate", rows[i].name)), 1e-6);
        EXPECT_LT(rel(number(pe, i, "StdErr"), ref(f.model, "stderr", rows[i].name)), 1e-6);
    }
    EXPECT_EQ(number(pe, 4, "Estimate"), 0.0);

    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), f.restricted ? "-2 Res Log Pseudo-Likelihood" : "-2 Log Pseudo-Likelihood");
    EXPECT_LT(rel(number(fit, 0, "Value"), ref(f.model, "m2ll")), 1e-8);
}

// The loop converges: status 0 with G positive definite, the last outer
// iteration's change below the tolerance, and the criterion of the iteration
// history rising to the final value of the fit statistics (each outer
// iteration's pseudo-data are nearer the fixed point). The R scheme started
// from the same model without random effects needs at most as many
// iterations again.
TEST_P(PeltraxPseudoLikelihood, OuterIterationsConverge) {
    const Fit& f = GetParam();
    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    EXPECT_EQ(conv.cell(0, "pdG"), "1");
    const Table h = table(f.step, "iterhistory");
    ASSERT_TRUE(h.exists);
    const std::size_t n = h.rows.size();
    ASSERT_GE(n, 2u);
    EXPECT_LE(double(n), 2.0 * ref(f.model, "iterations"));
    EXPECT_LT(number(h, n - 1, "Change"), 1.110223024625157e-08);
    EXPECT_GE(number(h, n - 2, "Change"), 1.110223024625157e-08);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(number(h, i, "Iteration"), double(i));
    const Table fit = table(f.step, "fitstatistics");
    EXPECT_LT(rel(number(h, n - 1, "Objective"), number(fit, 0, "Value")), 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Models, PeltraxPseudoLikelihood,
                         ::testing::Values(Fit{1, "binomial_rspl", true}, Fit{2, "binomial_mspl", false},
                                           Fit{3, "poisson_rspl", true}, Fit{4, "poisson_mspl", false}),
                         [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

// MASS::glmmPQL fits the binomial model by ML on the same pseudo-data with a
// free residual scale (1.40 here) in place of the binomial scale 1: the fixed
// effects lie within a tenth of their standard errors of the MSPL fit, and
// the herd variance times that scale is within 15% of the MSPL variance.
TEST(PeltraxPseudoLikelihoodBeside, BinomialMsplLiesBesideAPenalisedQuasiLikelihoodFit) {
    const Table pe = table(2, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    const char* names[] = {"Intercept", "period1", "period2", "period3"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_LT(std::fabs(number(pe, i, "Estimate") - ref("binomial_mspl_pqlmass", "estimate", names[i])),
                  0.1 * number(pe, i, "StdErr"));
    }
    const Table cp = table(2, "covparms");
    const double pql = ref("binomial_mspl_pqlmass", "covparm", "Intercept") *
                       ref("binomial_mspl_pqlmass", "covparm", "Residual");
    EXPECT_LT(rel(number(cp, 0, "Estimate"), pql), 0.15);
}

// With RANDOM _RESIDUAL_ the pseudo-data's variance is the binomial variance
// times a scale estimated beside the herd variance: maximum pseudo-likelihood
// is then MASS::glmmPQL's fit. Against the same scheme on lme iterated to its
// fixed point (tests/reference/peltrax_pl_residual_reference.{R,csv}):
// estimates and covariance parameters 1e-6, standard errors 1e-5, the
// criterion 1e-8; glmmPQL's own fit, which stops earlier, to 1e-4.
TEST(PeltraxPseudoLikelihoodBeside, BinomialMsplWithAResidualScaleIsThePenalisedQuasiLikelihoodFit) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_pl_residual_reference.csv"});
    auto want = [&](const char* model, const char* quantity, const std::string& name) {
        return examples_test::reference_value(all, model, quantity, name);
    };
    const Table conv = table(5, "convergencestatus");
    ASSERT_TRUE(conv.exists) << "no ConvergenceStatus in step 5 of " << example_output();
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    const Table cp = table(5, "covparms");
    ASSERT_EQ(cp.rows.size(), 2u);
    const char* parms[] = {"Intercept", "Residual"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(parms[i]);
        EXPECT_EQ(cp.cell(i, "CovParm"), parms[i]);
        EXPECT_LT(rel(number(cp, i, "Estimate"), want("mspl_residual", "covparm", parms[i])), 1e-6);
        EXPECT_LT(rel(number(cp, i, "Estimate"), want("glmmpql", "covparm", parms[i])), 1e-4);
    }
    const Table pe = table(5, "parameterestimates");
    ASSERT_EQ(pe.rows.size(), 5u);
    const char* names[] = {"Intercept", "period1", "period2", "period3"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_LT(rel(number(pe, i, "Estimate"), want("mspl_residual", "estimate", names[i])), 1e-6);
        EXPECT_LT(rel(number(pe, i, "StdErr"), want("mspl_residual", "stderr", names[i])), 1e-5);
        EXPECT_LT(rel(number(pe, i, "Estimate"), want("glmmpql", "estimate", names[i])), 1e-4);
    }
    const Table fit = table(5, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Pseudo-Likelihood");
    EXPECT_LT(rel(number(fit, 0, "Value"), want("mspl_residual", "m2ll", "")), 1e-8);
}

// PCONV= sets the relative change at which the outer loop stops, MAXOPT= how
// many outer iterations it may take, INITITER= the iterations of the fit
// without random effects that gives the starting values.
TEST(PeltraxPseudoLikelihoodOptions, OuterLoopConvergenceAndLength) {
    const std::string model =
        "  class herd period;\n"
        "  model incidence/size = period / dist=binomial solution;\n"
        "  random intercept / subject=herd;\n"
        "  nloptions gconv=1e-12;\n"
        "run;\n";
    const std::string text = "proc peltrax data=cbpp;\n" + model +            //
                             "proc peltrax data=cbpp pconv=1e-3;\n" + model +  //
                             "proc peltrax data=cbpp maxopt=2;\n" + model +    //
                             "proc peltrax data=cbpp inititer=0;\n" + model;
    const examples_test::ProgramRun& r = examples_test::program_runs("ovr_peltrax_pl_options").once("options", text);
    auto step = [&](int s, const std::string& name) { return examples_test::step_table(r.out, s, name); };
    const Table full = step(1, "iterhistory"), loose = step(2, "iterhistory");
    ASSERT_TRUE(full.exists && loose.exists);
    const std::size_t n = full.rows.size(), m = loose.rows.size();
    EXPECT_LT(m, n);
    EXPECT_LT(number(loose, m - 1, "Change"), 1e-3);
    EXPECT_GE(number(loose, m - 2, "Change"), 1e-3);
    // The verdict names the criterion met with its threshold to six
    // significant digits, as the optimiser's own verdicts do.
    const Table met = step(1, "convergencestatus"), met_loose = step(2, "convergencestatus");
    ASSERT_TRUE(met.exists && met_loose.exists);
    EXPECT_EQ(met.cell(0, "Reason"), "Convergence criterion satisfied: threshold 1.11022e-08 of PCONV.");
    EXPECT_EQ(met_loose.cell(0, "Reason"), "Convergence criterion satisfied: threshold 0.001 of PCONV.");
    EXPECT_EQ(met.cell(0, "Status"), "0");
    // Two outer iterations are not enough: the fit says so and is not
    // printed as a converged one.
    const Table two = step(3, "iterhistory");
    ASSERT_TRUE(two.exists);
    EXPECT_LE(two.rows.size(), 3u);
    const Table conv = step(3, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_NE(conv.cell(0, "Status"), "0");
    // The starting fit's iterations change where the loop starts, not where
    // it ends.
    const Table a = step(1, "parameterestimates"), b = step(4, "parameterestimates");
    ASSERT_TRUE(a.exists && b.exists);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(number(a, i, "Estimate"), number(b, i, "Estimate"), 1e-6);
}

}  // namespace
