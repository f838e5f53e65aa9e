// The PELTRAX example of results after maximum likelihood fits
// (examples/peltrax_ml_results.ovr) runs through the whole host as
// `ovr --save-tables` runs it. The herd data by the Laplace approximation
// and by adaptive quadrature: odds ratios, LS-means on both scales, their
// differences, estimates, the Type 3 test and the OUTPUT data set against
// glmer's fits worked out by hand (estimates, covariance, conditional
// modes); generated counts with an observation-level random effect against
// glmer and a negative binomial response against glmmTMB
// (examples/tests/reference/peltrax_ml_results_reference.{R,csv}; the data
// come from examples/tests/reference/make_overdispersed.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_ml_results_reference.csv", model, quantity, name);
}

const examples_test::ProgramRun& example() { return examples_test::example_run("peltrax_ml_results"); }

Table table(int step, const std::string& name) { return examples_test::step_table(example().out, step, name); }

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return examples_test::relative_difference(got, want); }

// One fit of the example: its step and the reference model.
struct Fit {
    int step;
    const char* model;
    std::vector<const char*> fixed;  // estimable rows of ParameterEstimates, in order
    std::vector<const char*> covparms;
};

const Fit kFits[] = {
    {1, "cbpp_laplace", {"Intercept", "period 1", "period 2", "period 3"}, {"Intercept"}},
    {2, "cbpp_quad7", {"Intercept", "period 1", "period 2", "period 3"}, {"Intercept"}},
    {3, "olre_laplace", {"Intercept", "x"}, {"Intercept"}},
    {4, "olre_quad7", {"Intercept", "x"}, {"Intercept"}},
    {5, "negbin_laplace", {"Intercept", "x"}, {"Intercept", "Scale"}},
};

class PeltraxMlFit : public ::testing::TestWithParam<Fit> {};

TEST(PeltraxMlResultsExample, RunsToTheEnd) { EXPECT_EQ(example().status, 0) << example().log; }

// -2 log L, fixed effects and covariance parameters within 1e-5 of the
// peers at the same number of points; standard errors within 1e-3 (the
// peers' Hessians are numerical).
TEST_P(PeltraxMlFit, LikelihoodEstimatesAndCovarianceParametersAreThePeers) {
    const Fit& f = GetParam();
    const Table conv = table(f.step, "convergencestatus"), fit = table(f.step, "fitstatistics");
    examples_test::expect_converged_fit(conv, fit, ref(f.model, "m2ll"), 1e-5 * ref(f.model, "m2ll"));
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    for (std::size_t i = 0; i < f.fixed.size(); ++i) {
        SCOPED_TRACE(f.fixed[i]);
        const double b = number(pe, i, "Estimate");
        EXPECT_NEAR(b, ref(f.model, "estimate", f.fixed[i]), 1e-5 * std::max(1.0, std::fabs(b)));
        EXPECT_LT(rel(number(pe, i, "StdErr"), ref(f.model, "stderr", f.fixed[i])), 1e-3);
    }
    const Table cp = table(f.step, "covparms");
    ASSERT_EQ(cp.rows.size(), f.covparms.size());
    for (std::size_t i = 0; i < f.covparms.size(); ++i) {
        SCOPED_TRACE(f.covparms[i]);
        EXPECT_EQ(cp.cell(i, "CovParm"), f.covparms[i]);
        EXPECT_LT(rel(number(cp, i, "Estimate"), ref(f.model, "covparm", f.covparms[i])), 1e-5);
        const double se = ref(f.model, "covparm_se", f.covparms[i]);
        if (!std::isnan(se)) EXPECT_LT(rel(number(cp, i, "StdErr"), se), 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxMlFit, ::testing::ValuesIn(kFits),
                         [](const ::testing::TestParamInfo<Fit>& i) { return std::string(i.param.model); });

// The herd fits, Laplace and quadrature: steps 1 and 2.
class PeltraxMlHerd : public ::testing::TestWithParam<Fit> {};

// Every period's LS-mean is estimable, the last (the reference level) too:
// estimates, standard errors, t limits on the containment df, and the
// probabilities with their delta-method standard errors.
TEST_P(PeltraxMlHerd, LsmeansOfEveryPeriodOnBothScales) {
    const Fit& f = GetParam();
    const Table ls = table(f.step, "lsmeans");
    ASSERT_EQ(ls.rows.size(), 4u);
    const double df = ref(f.model, "df");
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string level = std::to_string(i + 1);
        SCOPED_TRACE(level);
        EXPECT_EQ(ls.cell(i, "period"), level);
        EXPECT_EQ(number(ls, i, "DF"), df);
        const struct {
            const char* column;
            const char* quantity;
            double tolerance;
        } cells[] = {{"Estimate", "lsmean", 1e-5},      {"StdErr", "lsmean_se", 1e-3},
                     {"Mu", "lsmean_mu", 1e-5},         {"StdErrMu", "lsmean_mu_se", 1e-3},
                     {"Lower", "lsmean_lower", 1e-4},   {"Upper", "lsmean_upper", 1e-4}};
        for (const auto& c : cells) {
            SCOPED_TRACE(c.column);
            EXPECT_LT(rel(number(ls, i, c.column), ref(f.model, c.quantity, level)), c.tolerance);
        }
    }
    // Every pair of periods, the pairs with the last period included.
    const Table d = table(f.step, "diffs");
    ASSERT_EQ(d.rows.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string pair = d.cell(i, "period") + " " + d.cell(i, "_period");
        SCOPED_TRACE(pair);
        EXPECT_LT(rel(number(d, i, "Estimate"), ref(f.model, "diff", pair)), 1e-4);
        EXPECT_LT(rel(number(d, i, "StdErr"), ref(f.model, "diff_se", pair)), 1e-3);
        EXPECT_LT(rel(number(d, i, "Probt"), ref(f.model, "diff_p", pair)), 1e-2);
    }
}

// The odds ratios of the periods against the last and the Type 3 test of
// period: the Wald F over its three columns.
TEST_P(PeltraxMlHerd, OddsRatiosAndTheTypeThreeTest) {
    const Fit& f = GetParam();
    const Table o = table(f.step, "oddsratios");
    ASSERT_EQ(o.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string level = std::to_string(i + 1);
        SCOPED_TRACE(level);
        EXPECT_EQ(o.cell(i, "Label"), "period " + level + " versus 4");
        EXPECT_LT(rel(number(o, i, "Estimate"), ref(f.model, "oddsratio", level)), 1e-4);
        EXPECT_LT(rel(number(o, i, "Lower"), ref(f.model, "oddsratio_lower", level)), 1e-3);
        EXPECT_LT(rel(number(o, i, "Upper"), ref(f.model, "oddsratio_upper", level)), 1e-3);
    }
    const Table t3 = table(f.step, "tests3");
    ASSERT_EQ(t3.rows.size(), 1u);
    EXPECT_EQ(t3.cell(0, "Effect"), "period");
    EXPECT_EQ(number(t3, 0, "NumDF"), 3);
    EXPECT_EQ(number(t3, 0, "DenDF"), ref(f.model, "df"));
    EXPECT_LT(rel(number(t3, 0, "FValue"), ref(f.model, "type3_f", "period")), 1e-3);
    EXPECT_LT(rel(number(t3, 0, "ProbF"), ref(f.model, "type3_p", "period")), 1e-2);
}

// OUTPUT after the fit: marginal and conditional linear predictors (the
// herds' effects at their modes), the conditional mean, residual and
// Pearson residual, and the marginal standard error of every observation.
TEST_P(PeltraxMlHerd, OutputStatisticsUseTheHerdsModes) {
    const Fit& f = GetParam();
    const Table out = examples_test::load_table(example().out /
                                                (f.step == 1 ? "herd_laplace.csv" : "herd_quad.csv"));
    ASSERT_TRUE(out.exists);
    ASSERT_EQ(out.rows.size(), 56u);
    const struct {
        const char* column;
        const char* quantity;
        double tolerance;  // absolute
    } cells[] = {{"PredPA", "predpa", 1e-5}, {"Pred", "pred", 1e-4},       {"PredMu", "predmu", 1e-5},
                 {"ResidMu", "residmu", 1e-5}, {"Pearson", "pearson", 1e-4}, {"StdErrPA", "stderrpa", 1e-4}};
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        const std::string obs = std::to_string(i + 1);
        for (const auto& c : cells) {
            SCOPED_TRACE(std::string(c.column) + " of observation " + obs);
            EXPECT_NEAR(number(out, i, c.column), ref(f.model, c.quantity, obs), c.tolerance);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Herds, PeltraxMlHerd, ::testing::Values(kFits[0], kFits[1]),
                         [](const ::testing::TestParamInfo<Fit>& i) { return std::string(i.param.model); });

// The estimates of the herd fit by the Laplace approximation and the mean
// count of the negative binomial fit at x = 0.5.
TEST(PeltraxMlResultsExample, EstimatesOnBothScales) {
    const Table e = table(1, "estimates");
    ASSERT_EQ(e.rows.size(), 2u);
    EXPECT_EQ(e.cell(0, "Label"), "p2 vs p1");
    EXPECT_LT(rel(number(e, 0, "Estimate"), -ref("cbpp_laplace", "diff", "1 2")), 1e-4);
    EXPECT_LT(rel(number(e, 0, "ExpEstimate"), std::exp(-ref("cbpp_laplace", "diff", "1 2"))), 1e-4);
    EXPECT_EQ(e.cell(1, "Label"), "mean p1");
    EXPECT_LT(rel(number(e, 1, "Mu"), ref("cbpp_laplace", "lsmean_mu", "1")), 1e-5);
    EXPECT_LT(rel(number(e, 1, "StdErrMu"), ref("cbpp_laplace", "lsmean_mu_se", "1")), 1e-3);

    const Table n = table(5, "estimates");
    ASSERT_EQ(n.rows.size(), 1u);
    EXPECT_LT(rel(number(n, 0, "Estimate"), ref("negbin_laplace", "estimate_x05")), 1e-4);
    EXPECT_LT(rel(number(n, 0, "StdErr"), ref("negbin_laplace", "estimate_x05_se")), 1e-3);
    EXPECT_LT(rel(number(n, 0, "Mu"), ref("negbin_laplace", "estimate_x05_mu")), 1e-4);
    EXPECT_LT(rel(number(n, 0, "StdErrMu"), ref("negbin_laplace", "estimate_x05_mu_se")), 1e-3);
}

// UNIT x=10: the odds ratio of a change of ten units, exp(10 b) with its
// limits, labelled by its change, and the footnote that says so; the groups'
// odds ratios are unchanged.
TEST(PeltraxMlResultsExample, OddsRatioOfAChangeOfTenUnits) {
    const Table o = table(6, "oddsratios");
    ASSERT_EQ(o.rows.size(), 3u);
    const char* labels[] = {"grp a versus c", "grp b versus c", "10 units of x"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string row = std::to_string(i + 1);
        SCOPED_TRACE(labels[i]);
        EXPECT_EQ(o.cell(i, "Label"), labels[i]);
        EXPECT_LT(rel(number(o, i, "Estimate"), ref("glm_units", "oddsratio", row)), 1e-6);
        EXPECT_LT(rel(number(o, i, "Lower"), ref("glm_units", "oddsratio_lower", row)), 1e-6);
        EXPECT_LT(rel(number(o, i, "Upper"), ref("glm_units", "oddsratio_upper", row)), 1e-6);
    }
    std::ifstream in(example().out / "peltrax_ml_results.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(listing.find("for the changes the UNIT option gives"), std::string::npos);
}

// ---- Bad input, as a new user would try it ----

const examples_test::ProgramRuns& bad_runs() { return examples_test::program_runs("ovr_peltrax_ml_bad"); }

using examples_test::step_statuses;

// A good step that follows every bad one: it must still run and fit.
constexpr const char* kGoodStep =
    "proc peltrax data=cbpp method=laplace;\n  class herd period;\n"
    "  model incidence/size = period / dist=binomial;\n  random intercept / subject=herd;\nrun;\n";

// Each bad step ends with a message naming what is wrong and a non-zero
// status; the step after it still runs to a fit.
TEST(PeltraxMlResultsBadInput, AMessageANonZeroStatusAndTheNextStepRuns) {
    const struct {
        const char* name;
        const char* program;
        const char* message;
        const char* absent = nullptr;  // a text the log must not hold
    } cases[] = {
        {"unknown_dist",
         "proc peltrax data=overdispersed method=laplace;\n  class site;\n  model yp = x / dist=wibble;\n"
         "  random intercept / subject=site;\nrun;\n",
         "WIBBLE is not a valid value of DIST"},
        {"dist_link",
         "proc peltrax data=t_scores method=laplace;\n  class s;\n"
         "  model y = x / dist=t;\n  _mu_ = _linp_;\n  random intercept / subject=s;\nrun;\n",
         "this model is not one of them"},
        {"quad_crossed",
         "proc peltrax data=cbpp method=quad;\n  class herd period;\n  model incidence/size = / dist=binomial;\n"
         "  random intercept / subject=herd;\n  random intercept / subject=period;\nrun;\n",
         "with one SUBJECT= effect contained in all the others"},
        {"unit_not_in_model",
         "proc peltrax data=glmcounts;\n  class grp;\n"
         "  model event(event='1') = grp x / dist=binary oddsratio(unit z=10);\nrun;\n",
         "The UNIT option of ODDSRATIO names z, which is not a continuous variable of the model"},
        {"all_missing",
         "proc peltrax data=all_missing method=laplace;\n  class g;\n  model y = x / dist=poisson;\n"
         "  random intercept / subject=g;\nrun;\n",
         "No observation can be used"},
        {"all_counts_negative",
         "proc peltrax data=invalid_counts method=laplace;\n  class site;\n  model yneg = x / dist=poisson;\n"
         "  random intercept / subject=site;\nrun;\n",
         "No observation can be used"},
        {"binary_three_values",
         "proc peltrax data=binary_three_values method=laplace;\n  class g;\n  model y = x / dist=binary;\n"
         "  random intercept / subject=g;\nrun;\n",
         "The binary response y has 3 levels in this BY group; it needs exactly 2."},
        {"user_logl_pseudo_likelihood",
         "proc peltrax data=overdispersed;\n  class site;\n  model yp = x;\n  random intercept / subject=site;\n"
         "  _logl_ = yp*_linp_ - exp(_linp_) - lgamma(yp + 1);\nrun;\n",
         "is fitted only by METHOD=LAPLACE or METHOD=QUAD with G-side RANDOM statements"},
        // An R-side statement with a structure of its own beside the G-side
        // effects is refused by the log-likelihood rule; a plain one (no
        // SUBJECT=, no GROUP=) by the integral method's rule.
        {"user_logl_r_side",
         "proc peltrax data=overdispersed method=laplace;\n  class site;\n  model yp = x;\n"
         "  random intercept / subject=site;\n  random _residual_ / subject=site;\n"
         "  _logl_ = yp*_linp_ - exp(_linp_) - lgamma(yp + 1);\nrun;\n",
         "is fitted only by METHOD=LAPLACE or METHOD=QUAD with G-side RANDOM statements"},
        {"user_logl_plain_r_side",
         "proc peltrax data=overdispersed method=laplace;\n  class site;\n  model yp = x;\n"
         "  random intercept / subject=site;\n  random _residual_;\n"
         "  _logl_ = yp*_linp_ - exp(_linp_) - lgamma(yp + 1);\nrun;\n",
         "METHOD=LAPLACE fits G-side RANDOM statements only; R-side RANDOM statements need a pseudo-likelihood method."},
        {"division_by_zero",
         "proc peltrax data=overdispersed method=laplace;\n  class site;\n  model yp = x;\n"
         "  random intercept / subject=site;\n"
         "  _logl_ = yp*_linp_ - exp(_linp_) - lgamma(yp + 1) + yp/yp - 1;\nrun;\n",
         "Division by zero at line 5"},
        // Only where a random effect is away from 0 (its part of the linear
        // predictor): a log likelihood of a part of the linear predictor is
        // refused at the statements.
        {"division_by_zero_in_fit",
         "proc peltrax data=overdispersed method=laplace;\n  class site;\n  model yp = x;\n"
         "  random intercept / subject=site;\n"
         "  _logl_ = yp*_linp_ - exp(_linp_) - lgamma(yp + 1) + 1/(abs(_zgamma_) < 0.2) - 1;\nrun;\n",
         "_LOGL_ cannot depend on _ZGAMMA_"},
        // Generalized logits with an intercept per category through GROUP=
        // on the response: by pseudo-likelihood the response would be laid
        // out as ordinary GROUP= levels, a different model.
        {"category_effects_pl",
         "proc peltrax data=verbagg_want;\n  class resp id;\n  model resp = Anger / dist=multinomial link=glogit;\n"
         "  random intercept / subject=id group=resp;\nrun;\n",
         "random effects per response category are fitted by METHOD=LAPLACE or METHOD=QUAD"},
        // Counts above 1 have no logit: the start fails with its message and
        // no note about a line of statements the user never wrote.
        {"poisson_logit_pl",
         "proc peltrax data=glmcounts;\n  class grp;\n  model count = x / dist=poisson link=logit;\n"
         "  random intercept / subject=grp;\nrun;\n",
         "The starting solution of the fit could not be computed.", "at line"},
        {"class_after_model",
         "proc peltrax data=glmcounts;\n  model count = x / dist=poisson;\n  class grp;\nrun;\n",
         "The CLASS statement must come before the statements that list effects", "no text yet"},
    };
    // Starting values that cannot be computed leave the group unfitted: an
    // error status, not the warning of a fit that went on.
    const std::map<std::string, int> statuses = {{"division_by_zero", 1008}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = bad_runs().once(c.name, std::string(c.program) + kGoodStep);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        if (c.absent != nullptr) EXPECT_EQ(r.log.find(c.absent), std::string::npos) << r.log;
        const std::vector<int> st = step_statuses(r.log);
        ASSERT_EQ(st.size(), 2u) << r.log;
        EXPECT_NE(st[0], 0);
        if (statuses.count(c.name)) EXPECT_EQ(st[0], statuses.at(c.name));
        EXPECT_EQ(st[1], 0);
        EXPECT_TRUE(examples_test::step_table(r.out, 2, "parameterestimates").exists);
    }
}

// Events beyond their trials, trials not above 0 and negative counts are
// not used: the note names each reason with its count, NObs shows the
// observations read and used, and the rest of the group is fitted. An
// observation that cannot be used is no error of the step: the note is a
// NOTE and the step's status stays 0 (the status goes up only when no
// observation is left, case all_counts_negative above). A trials value of 0
// counts as 0 trials and as trials not above 0; trials of -2 count once;
// events above positive trials once.
TEST(PeltraxMlResultsBadInput, InvalidCountsAreLeftOutWithANote) {
    const examples_test::ProgramRun r = bad_runs().once(
        "invalid_counts",
        "proc peltrax data=invalid_counts method=laplace;\n  class site;\n  model e/n = x;\n"
        "  random intercept / subject=site;\nrun;\n"
        "proc peltrax data=invalid_counts method=laplace;\n  class site;\n  model y = x / dist=poisson;\n"
        "  random intercept / subject=site;\nrun;\n"
        "proc peltrax data=invalid_trials method=laplace;\n  class site;\n  model e/n = x;\n"
        "  random intercept / subject=site;\nrun;\n");
    EXPECT_NE(r.log.find("NOTE: Observations not used: 3 with trials not above 0 or fewer trials than events."),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("NOTE: Observations not used: 2 with a negative response."), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("NOTE: Observations not used: 1 with 0 trials, 3 with trials not above 0 or fewer trials "
                         "than events."),
              std::string::npos)
        << r.log;
    EXPECT_EQ(step_statuses(r.log), (std::vector<int>{0, 0, 0})) << r.log;
    const struct {
        int step;
        double used;
    } steps[] = {{1, 33}, {2, 34}, {3, 33}};
    for (const auto& st : steps) {
        SCOPED_TRACE(st.step);
        const Table nobs = examples_test::step_table(r.out, st.step, "nobs");
        ASSERT_TRUE(nobs.exists);
        EXPECT_EQ(number(nobs, 0, "N"), 36);
        EXPECT_EQ(number(nobs, 1, "N"), st.used);
        EXPECT_TRUE(examples_test::step_table(r.out, st.step, "parameterestimates").exists);
    }
}

// A fit that stops short writes its OUTPUT data set whole: every input row
// with its input values and every statistic missing, so no row holds numbers
// of an unfinished fit. The step says why with its warning and status 4; a
// data set of an earlier step under another name stays as it was; the next
// step fits.
TEST(PeltraxMlResultsBadInput, AFitThatStopsShortWritesItsOutputWholeWithoutStatistics) {
    const std::string step =
        "proc peltrax data=cbpp method=laplace;\n  class herd period;\n"
        "  model incidence/size = period / dist=binomial;\n  random intercept / subject=herd;\n";
    const examples_test::ProgramRun r = bad_runs().once(
        "output_after_failed_fit", step + "  output out=good pred=p resid=r;\nrun;\n" + step +
                                       "  nloptions maxiter=1;\n  output out=short pred=p resid=r;\nrun;\n" +
                                       step + "run;\n");
    EXPECT_EQ(step_statuses(r.log), (std::vector<int>{0, 4, 0})) << r.log;
    EXPECT_NE(r.log.find("WARNING: The optimization stopped in iteration 1"), std::string::npos) << r.log;
    const Table input = examples_test::load_table(fs::path(OVR_EXAMPLES_DIR) / "data/cbpp.csv");
    const Table good = examples_test::load_table(r.out / "good.csv");
    const Table stopped = examples_test::load_table(r.out / "short.csv");
    ASSERT_TRUE(input.exists && good.exists && stopped.exists) << r.log;
    ASSERT_EQ(stopped.rows.size(), input.rows.size());
    ASSERT_EQ(good.rows.size(), input.rows.size());
    for (std::size_t i = 0; i < input.rows.size(); ++i) {
        SCOPED_TRACE(i);
        for (const char* v : {"herd", "incidence", "size", "period"})
            EXPECT_EQ(std::stod(stopped.cell(i, v)), std::stod(input.cell(i, v))) << v;
        EXPECT_EQ(stopped.cell(i, "p"), ".");
        EXPECT_EQ(stopped.cell(i, "r"), ".");
        EXPECT_TRUE(std::isfinite(std::stod(good.cell(i, "p"))));
    }
    EXPECT_TRUE(examples_test::step_table(r.out, 3, "parameterestimates").exists);
}

// A run named by its caller with a name beyond 32 characters keeps one
// listing and one log under the name the command line would give it, and
// numbers its steps' saved tables 1 and 2 (a second listing under the full
// name made every step start a new document, the second step's tables
// overwriting the first's).
TEST(PeltraxMlResults, ALongProgramNameKeepsOneListingAndItsStepNumbers) {
    const std::string name = "a_program_name_well_beyond_thirty_two_characters";
    const examples_test::ProgramRun r = bad_runs().once(
        name, "proc peltrax data=glmcounts;\n  model count = x / dist=poisson;\nrun;\n"
              "proc peltrax data=glmcounts;\n  class grp;\n  model count = grp x / dist=poisson;\nrun;\n");
    EXPECT_EQ(step_statuses(r.log), (std::vector<int>{0, 0})) << r.log;
    std::vector<std::string> documents;
    for (const auto& e : fs::directory_iterator(r.out))
        if (e.path().extension() == ".lst" || e.path().extension() == ".log" || e.path().extension() == ".html")
            documents.push_back(e.path().filename().string());
    std::sort(documents.begin(), documents.end());
    const std::string stem = name.substr(0, 32);
    EXPECT_EQ(documents, (std::vector<std::string>{stem + ".html", stem + ".log", stem + ".lst"}));
    const Table first = examples_test::step_table(r.out, 1, "parameterestimates");
    const Table second = examples_test::step_table(r.out, 2, "parameterestimates");
    ASSERT_TRUE(first.exists && second.exists);
    EXPECT_EQ(first.rows.size(), 2u);   // Intercept, x
    EXPECT_EQ(second.rows.size(), 5u);  // Intercept, grp a b c, x
}

// Statements that read a covariate see each observation's value under every
// method: 0.6 x written into _LOGL_ or _MU_ is the fit with that offset.
// Pairs of steps: the statements, then the built-in fit.
TEST(PeltraxMlResults, StatementsReadEachObservationsCovariates) {
    const char* offset_fit = "  off = 0.6*x;\n";
    const struct {
        const char* name;
        std::string statements;
        std::string builtin;
        const char* statistic;  // the row of FitStatistics compared
    } cases[] = {
        {"quad_logl",
         "proc peltrax data=overdispersed method=quad;\n  class site;\n  model yp = / link=log;\n"
         "  random intercept / subject=site;\n"
         "  _logl_ = yp*(_linp_ + 0.6*x) - exp(_linp_ + 0.6*x) - lgamma(yp + 1);\nrun;\n",
         std::string("proc peltrax data=overdispersed method=quad;\n  class site;\n") + offset_fit +
             "  model yp = / dist=poisson offset=off;\n  random intercept / subject=site;\nrun;\n",
         "-2 Log Likelihood"},
        {"fixed_mean",
         "proc peltrax data=overdispersed;\n  model yp = / dist=poisson;\n  _mu_ = exp(_linp_ + 0.6*x);\nrun;\n",
         std::string("proc peltrax data=overdispersed;\n") + offset_fit +
             "  model yp = / dist=poisson offset=off;\nrun;\n",
         "-2 Log Likelihood"},
        {"pl_mean",
         "proc peltrax data=overdispersed;\n  class site;\n  model yp = / dist=poisson;\n"
         "  random intercept / subject=site;\n  _mu_ = exp(_linp_ + 0.6*x);\nrun;\n",
         std::string("proc peltrax data=overdispersed;\n  class site;\n") + offset_fit +
             "  model yp = / dist=poisson offset=off;\n  random intercept / subject=site;\nrun;\n",
         "-2 Res Log Pseudo-Likelihood"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = bad_runs().once(std::string("reads_") + c.name, c.statements + c.builtin);
        // A log likelihood of the statements has no variance function: a
        // warning says so, and under QUAD without PARMS another that its
        // covariance parameters start at defaults.
        const int own_status = c.statements.find("_logl_") != std::string::npos ? 4 : 0;
        EXPECT_EQ(step_statuses(r.log), (std::vector<int>{own_status, 0})) << r.log;
        const Table own = examples_test::step_table(r.out, 1, "fitstatistics");
        const Table builtin = examples_test::step_table(r.out, 2, "fitstatistics");
        ASSERT_TRUE(own.exists && builtin.exists) << r.log;
        const double a = number(own, 0, "Value"), b = number(builtin, 0, "Value");
        EXPECT_EQ(own.cell(0, "Descr"), c.statistic);
        EXPECT_LT(rel(a, b), 1e-6) << a << " " << b;
        const Table pe1 = examples_test::step_table(r.out, 1, "parameterestimates");
        const Table pe2 = examples_test::step_table(r.out, 2, "parameterestimates");
        ASSERT_TRUE(pe1.exists && pe2.exists);
        // The optimiser stops at its own tolerance on each road.
        EXPECT_NEAR(number(pe1, 0, "Estimate"), number(pe2, 0, "Estimate"), 2e-4);
    }
}

// A variance function V(mu)/w is the pseudo-model of WEIGHT w: the counts
// with a random intercept per subject fitted by restricted pseudo-likelihood
// with _VARIANCE_ = _MU_/wt give the fit with WEIGHT wt, for a constant
// weight and for one computed from a covariate.
TEST(PeltraxMlResults, UserVarianceOverAWeightIsTheWeightedFit) {
    const struct {
        const char* name;
        const char* weight;
    } cases[] = {{"constant", "  wt = 2;\n"}, {"covariate", "  wt = 1 + x*x;\n"}};
    const std::string head =
        "proc peltrax data=freqweights;\n  class id trt;\n  model count = trt x / dist=poisson solution;\n"
        "  random intercept / subject=id;\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r =
            bad_runs().once(std::string("variance_weight_") + c.name,
                            head + c.weight + "  _variance_ = _mu_/wt;\nrun;\n" + head + c.weight + "  weight wt;\nrun;\n");
        ASSERT_EQ(step_statuses(r.log), (std::vector<int>{0, 0})) << r.log;
        const Table own = examples_test::step_table(r.out, 1, "fitstatistics");
        const Table weighted = examples_test::step_table(r.out, 2, "fitstatistics");
        ASSERT_TRUE(own.exists && weighted.exists) << r.log;
        EXPECT_EQ(own.cell(0, "Descr"), "-2 Res Log Pseudo-Likelihood");
        EXPECT_LT(rel(number(own, 0, "Value"), number(weighted, 0, "Value")), 1e-6);
        for (const char* name : {"parameterestimates", "covparms"}) {
            SCOPED_TRACE(name);
            const Table a = examples_test::step_table(r.out, 1, name), b = examples_test::step_table(r.out, 2, name);
            ASSERT_TRUE(a.exists && b.exists && a.rows.size() == b.rows.size());
            for (std::size_t i = 0; i < a.rows.size(); ++i)
                EXPECT_NEAR(number(a, i, "Estimate"), number(b, i, "Estimate"), 1e-5) << i;
        }
    }
}

// LS-means over a polynomial effect average its columns over the data: the
// mean of grp level g is Intercept + grp g + b1 mean(x) + b2 mean(x^2).
TEST(PeltraxMlResults, LsmeansAverageAPolynomialOverItsObservedColumns) {
    const examples_test::ProgramRun r = bad_runs().once(
        "lsmeans_polynomial",
        "proc peltrax data=glmcounts;\n  class grp;\n  effect p = polynomial(x / degree=2);\n"
        "  model count = grp p;\n  lsmeans grp;\nrun;\n");
    ASSERT_EQ(step_statuses(r.log), (std::vector<int>{0})) << r.log;
    const Table data = examples_test::load_table(fs::path(OVR_EXAMPLES_DIR) / "data/glmcounts.csv");
    ASSERT_TRUE(data.exists);
    double mx = 0, mx2 = 0;
    for (std::size_t i = 0; i < data.rows.size(); ++i) {
        const double x = std::stod(data.cell(i, "x"));
        mx += x / double(data.rows.size());
        mx2 += x * x / double(data.rows.size());
    }
    const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
    const Table ls = examples_test::step_table(r.out, 1, "lsmeans");
    ASSERT_TRUE(pe.exists && ls.exists) << r.log;
    ASSERT_EQ(pe.rows.size(), 7u);  // Intercept, grp a b c, p: x, x^2, Scale
    ASSERT_EQ(ls.rows.size(), 3u);
    for (std::size_t g = 0; g < 3; ++g) {
        SCOPED_TRACE(g);
        const double want = number(pe, 0, "Estimate") + number(pe, 1 + g, "Estimate") +
                            number(pe, 4, "Estimate") * mx + number(pe, 5, "Estimate") * mx2;
        EXPECT_NEAR(number(ls, g, "Estimate"), want, 1e-9 * (1 + std::fabs(want)));
    }
}

// The Poisson model with an observation-level effect written as a user log
// likelihood through the linear predictor gives the built-in fit.
TEST(PeltraxMlResultsBadInput, UserLogLikelihoodIsTheBuiltInFit) {
    const examples_test::ProgramRun r = bad_runs().once(
        "user_logl",
        "proc peltrax data=overdispersed method=laplace;\n  class obs;\n  model yp = x / link=log;\n"
        "  random intercept / subject=obs;\n  _logl_ = yp*_linp_ - exp(_linp_) - lgamma(yp + 1);\n"
        "  nloptions gconv=1e-12;\nrun;\n");
    const Table fit = examples_test::step_table(r.out, 1, "fitstatistics");
    ASSERT_TRUE(fit.exists) << r.log;
    EXPECT_LT(rel(number(fit, 0, "Value"), ref("olre_laplace", "m2ll")), 1e-5);
    const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NEAR(number(pe, i, "Estimate"), ref("olre_laplace", "estimate", i == 0 ? "Intercept" : "x"), 1e-5);
}

}  // namespace
