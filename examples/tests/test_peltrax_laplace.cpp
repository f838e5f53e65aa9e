// The PELTRAX example of generalized linear mixed models fitted by maximum
// likelihood (examples/peltrax_laplace.ovr) runs through the whole host as
// `ovr --save-tables` runs it: the herd data (binomial events/trials, random
// intercept per herd) by the Laplace approximation and by adaptive quadrature
// with 7 points, and counts with a random intercept and slope (unstructured)
// by the Laplace approximation. Its saved tables agree with glmer's fits of
// the same data with nAGQ = 1 and 7
// (examples/tests/reference/peltrax_laplace_reference.{R,csv}). The example
// of responses with a scale parameter (examples/peltrax_laplace_scale.ovr)
// fits reaction times (normal) by the Laplace approximation and by
// quadrature, both the exact marginal likelihood of lmer with REML = FALSE,
// a gamma and a negative binomial response by the Laplace approximation
// against glmmTMB, and the negative binomial response by quadrature with 21
// points against its marginal likelihood integrated numerically
// (examples/tests/reference/peltrax_laplace_scale_reference.{R,csv}). The
// example of several RANDOM statements (examples/peltrax_laplace_levels.ovr)
// fits an effect per herd and one per observation, and herds crossed with
// periods, by the Laplace approximation against glmer, the herd model
// without SUBJECT= and by the multilevel grid with one level against the
// one-subject fits, plots within blocks by the multilevel grid against the
// exact marginal likelihood of a normal response, the herd and observation
// effects by the multilevel grid against numerical integration, and
// COVTEST refits against glmer's deviance function
// (examples/tests/reference/peltrax_laplace_levels_reference.{R,csv}); and
// counts of plots nested in blocks (SUBJECT=plot(block)) by the Laplace
// approximation against the criterion written out in R and by the
// multilevel grid against the likelihood integrated out by brute force
// (examples/tests/reference/peltrax_laplace_nested_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_reference.csv",
         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_scale_reference.csv",
         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_levels_reference.csv",
         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_nested_reference.csv",
         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_covtest_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

examples_test::ProgramRuns& runs() { return examples_test::program_runs("ovr_peltrax_laplace"); }

// One run of an example program per test binary: its output folder and
// exit status.
struct ExampleRun {
    fs::path out;
    int status = -1;
};

const ExampleRun& example_run(const std::string& name) {
    static std::map<std::string, ExampleRun> done;
    auto it = done.find(name);
    if (it == done.end()) {
        ExampleRun r;
        r.out = runs().run(name, examples_test::tight_example_text(name), &r.status);
        it = done.emplace(name, r).first;
    }
    return it->second;
}

const fs::path& example_output() { return example_run("peltrax_laplace").out; }
int example_status() { return example_run("peltrax_laplace").status; }
// The example of responses with a scale parameter
// (examples/peltrax_laplace_scale.ovr).
const fs::path& scale_example_output() { return example_run("peltrax_laplace_scale").out; }
int scale_example_status() { return example_run("peltrax_laplace_scale").status; }

Table step_table(const fs::path& out, int step, const std::string& name) {
    return load_table(out / ("s" + std::to_string(step) + "_" + name + ".csv"));
}
Table table(int step, const std::string& name) { return step_table(example_output(), step, name); }
Table scale_table(int step, const std::string& name) { return step_table(scale_example_output(), step, name); }

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

struct Fixed {
    const char* effect;  // Effect column
    const char* level;   // the CLASS level column, "" for none
    const char* name;    // name in the reference file
};

struct Fit {
    int step;
    const char* model;                  // model name of the reference file
    const char* level_column;           // the CLASS column of ParameterEstimates, "" none
    std::vector<Fixed> fixed;           // estimable rows, in table order
    std::size_t estimate_rows;          // rows of ParameterEstimates (singular ones included)
    std::vector<const char*> covparms;  // CovParm labels, in order
    const char* subject;                // the Subject column
};

const Fit kFits[] = {
    {1, "cbpp_laplace", "period",
     {{"Intercept", "", "Intercept"}, {"period", "1", "period 1"}, {"period", "2", "period 2"},
      {"period", "3", "period 3"}},
     5, {"Intercept"}, "herd"},
    {2, "cbpp_quad7", "period",
     {{"Intercept", "", "Intercept"}, {"period", "1", "period 1"}, {"period", "2", "period 2"},
      {"period", "3", "period 3"}},
     5, {"Intercept"}, "herd"},
    {3, "counts_laplace", "", {{"Intercept", "", "Intercept"}, {"x", "", "x"}}, 2,
     {"UN(1,1)", "UN(2,1)", "UN(2,2)"}, "s"},
    {4, "cbpp_quad25", "period",
     {{"Intercept", "", "Intercept"}, {"period", "1", "period 1"}, {"period", "2", "period 2"},
      {"period", "3", "period 3"}},
     5, {"Intercept"}, "herd"},
};

class PeltraxMaximumLikelihood : public ::testing::TestWithParam<Fit> {};

TEST(PeltraxMaximumLikelihoodExample, RunsToTheEnd) {
    const fs::path out = example_output();
    EXPECT_EQ(example_status(), 0) << "see " << out;
}

// The fixed effects (glmer's parameterization with the last period as the
// reference level), their standard errors from the Hessian of -2 log L over
// all parameters, and a singular column shown as 0 without a standard error.
TEST_P(PeltraxMaximumLikelihood, FixedEffectsAndStandardErrorsAreGlmers) {
    const Fit& f = GetParam();
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << example_output();
    ASSERT_EQ(pe.rows.size(), f.estimate_rows);
    for (std::size_t i = 0; i < f.fixed.size(); ++i) {
        const Fixed& x = f.fixed[i];
        SCOPED_TRACE(x.name);
        EXPECT_EQ(pe.cell(i, "Effect"), x.effect);
        if (*f.level_column != '\0') {
            EXPECT_EQ(pe.cell(i, f.level_column), x.level);
        }
        const double b = number(pe, i, "Estimate"), se = number(pe, i, "StdErr");
        EXPECT_NEAR(b, ref(f.model, "estimate", x.name), 1e-5 * std::max(1.0, std::fabs(b)));
        EXPECT_LT(rel(se, ref(f.model, "stderr", x.name)), 1e-4);
    }
    for (std::size_t i = f.fixed.size(); i < f.estimate_rows; ++i) {
        EXPECT_EQ(number(pe, i, "Estimate"), 0.0);
        EXPECT_EQ(pe.cell(i, "StdErr"), ".");
    }
}

// The entries of G with their standard errors from the same Hessian (the
// reference differentiates the deviance numerically: 1e-3).
TEST_P(PeltraxMaximumLikelihood, CovarianceParametersAreGlmers) {
    const Fit& f = GetParam();
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << example_output();
    ASSERT_EQ(cp.rows.size(), f.covparms.size());
    const double size = ref(f.model, "covparm", f.covparms[0]);
    for (std::size_t i = 0; i < f.covparms.size(); ++i) {
        SCOPED_TRACE(f.covparms[i]);
        EXPECT_EQ(cp.cell(i, "CovParm"), f.covparms[i]);
        EXPECT_EQ(cp.cell(i, "Subject"), f.subject);
        EXPECT_NEAR(number(cp, i, "Estimate"), ref(f.model, "covparm", f.covparms[i]), 2e-5 * size);
        EXPECT_LT(rel(number(cp, i, "StdErr"), ref(f.model, "covparm_se", f.covparms[i])), 1e-3);
    }
}

// -2 log L with every constant; the information criteria count the fixed
// effects and the covariance parameters, with the observations used for
// AICC and the number of subjects for BIC, CAIC and HQIC.
TEST_P(PeltraxMaximumLikelihood, FitStatisticsAndConvergence) {
    const Fit& f = GetParam();
    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists) << "no FitStatistics in " << example_output();
    ASSERT_EQ(fit.rows.size(), 6u);
    const double m2 = ref(f.model, "m2ll"), k = ref(f.model, "nparm"), n = ref(f.model, "subjects");
    const Table nobs = table(f.step, "nobs");
    ASSERT_TRUE(nobs.exists);
    const double used = number(nobs, 1, "N");
    const struct {
        const char* descr;
        double want;
    } want[] = {
        {"-2 Log Likelihood", m2},
        {"AIC  (smaller is better)", m2 + 2 * k},
        {"AICC (smaller is better)", m2 + 2 * k * used / (used - k - 1)},
        {"BIC  (smaller is better)", m2 + k * std::log(n)},
        {"CAIC (smaller is better)", m2 + k * (std::log(n) + 1)},
        {"HQIC (smaller is better)", m2 + 2 * k * std::log(std::log(n))},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(want[i].descr);
        EXPECT_EQ(fit.cell(i, "Descr"), want[i].descr);
        EXPECT_LT(rel(number(fit, i, "Value"), want[i].want), 1e-8);
    }

    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    ASSERT_EQ(conv.rows.size(), 1u);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    EXPECT_EQ(conv.cell(0, "pdG"), "1");
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxMaximumLikelihood, ::testing::ValuesIn(kFits),
                         [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

}  // namespace

namespace {

// Models the Laplace approximation and quadrature do not fit in this build:
// each stops with its message and an error status and prints no estimates,
// never a crash or a table of wrong numbers.
TEST(PeltraxMaximumLikelihoodRefused, ModelsNotFittedStopWithTheirMessage) {
    const char* const programs[] = {
        // a mean of the statements' own for a t response under the Laplace
        // approximation
        "proc peltrax data=t_scores method=laplace; class s; model y = x / dist=t; _mu_ = _linp_;"
        " random intercept / subject=s; run;",
    };
    int n = 0;
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        int status = 0;
        const fs::path out = runs().run("refused" + std::to_string(n++), program, &status);
        EXPECT_EQ(status, ::host::cli::kExitStepFailed) << "see " << out;
        std::ifstream log(out / (out.filename().string() + ".log"));
        std::stringstream text;
        text << log.rdbuf();
        // An R-side statement is refused with the statements, any other model
        // when its group is fitted.
        const bool rside = std::string(program).find("_residual_") != std::string::npos;
        EXPECT_NE(text.str().find(rside ? "R-side RANDOM statements need a pseudo-likelihood method"
                                        : "This build fits METHOD=LAPLACE and METHOD=QUAD"),
                  std::string::npos)
            << text.str();
        for (const char* name : {"covparms", "parameterestimates", "fitstatistics"})
            EXPECT_FALSE(fs::exists(out / ("s1_" + std::string(name) + ".csv"))) << name;
    }
}

}  // namespace

namespace {

// The first look at both procedures (examples/intro.ovr) runs to the end; its
// logistic mixed model by the Laplace approximation, converged by the
// default criteria, is glmer's fit: -2 log L to 1e-7, the estimates, their
// standard errors and the variance to 1e-3.
TEST(IntroductionExample, LogisticMixedModelIsGlmers) {
    int status = -1;
    const fs::path out = runs().run("intro", examples_test::tight_example_text("intro"), &status);
    EXPECT_EQ(status, 0) << "see " << out;
    const Table pe = load_table(out / "s2_parameterestimates.csv");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << out;
    ASSERT_EQ(pe.rows.size(), 3u);
    const char* names[] = {"Intercept", "method A"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_LT(rel(number(pe, i, "Estimate"), ref("intro_laplace", "estimate", names[i])), 1e-3);
        EXPECT_LT(rel(number(pe, i, "StdErr"), ref("intro_laplace", "stderr", names[i])), 1e-3);
    }
    const Table cp = load_table(out / "s2_covparms.csv");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 1u);
    EXPECT_LT(rel(number(cp, 0, "Estimate"), ref("intro_laplace", "covparm", "Intercept")), 1e-3);
    const Table fit = load_table(out / "s2_fitstatistics.csv");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Likelihood");
    EXPECT_LT(rel(number(fit, 0, "Value"), ref("intro_laplace", "m2ll")), 1e-7);
}

}  // namespace

namespace {

struct CovRow {
    const char* label;  // CovParm column
    const char* name;   // name in the reference file
    const char* subject;
};

struct ScaleFit {
    int step;
    const char* model;  // model name of the reference file
    std::vector<const char*> fixed;
    std::vector<CovRow> covparms;
};

const ScaleFit kScaleFits[] = {
    {1, "sleep_normal", {"Intercept", "Days"},
     {{"Intercept", "Intercept_var", "Subject"}, {"Residual", "Residual", ""}}},
    {2, "sleep_normal", {"Intercept", "Days"},
     {{"Intercept", "Intercept_var", "Subject"}, {"Residual", "Residual", ""}}},
    {3, "scaled_gamma", {"Intercept", "x"}, {{"Intercept", "Intercept_var", "s"}, {"Scale", "Scale", ""}}},
    {4, "scaled_negbin", {"Intercept", "x"}, {{"Intercept", "Intercept_var", "s"}, {"Scale", "Scale", ""}}},
    {5, "scaled_negbin_integral", {"Intercept", "x"},
     {{"Intercept", "Intercept_var", "s"}, {"Scale", "Scale", ""}}},
};

class PeltraxScaleMaximumLikelihood : public ::testing::TestWithParam<ScaleFit> {};

TEST(PeltraxScaleMaximumLikelihoodExample, RunsToTheEnd) {
    const fs::path out = scale_example_output();
    EXPECT_EQ(scale_example_status(), 0) << "see " << out;
}

// Fixed effects and their standard errors from the Hessian of -2 log L over
// all parameters, the scale among them.
TEST_P(PeltraxScaleMaximumLikelihood, FixedEffectsAndStandardErrors) {
    const ScaleFit& f = GetParam();
    const Table pe = scale_table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << scale_example_output();
    ASSERT_EQ(pe.rows.size(), f.fixed.size());
    for (std::size_t i = 0; i < f.fixed.size(); ++i) {
        SCOPED_TRACE(f.fixed[i]);
        EXPECT_EQ(pe.cell(i, "Effect"), f.fixed[i]);
        const double b = number(pe, i, "Estimate");
        EXPECT_NEAR(b, ref(f.model, "estimate", f.fixed[i]), 1e-5 * std::max(1.0, std::fabs(b)));
        EXPECT_LT(rel(number(pe, i, "StdErr"), ref(f.model, "stderr", f.fixed[i])), 1e-4);
    }
}

// The variance of the random intercept, then the scale as the last row,
// with standard errors (the reference differentiates -2 log L numerically).
TEST_P(PeltraxScaleMaximumLikelihood, CovarianceParametersEndWithTheScale) {
    const ScaleFit& f = GetParam();
    const Table cp = scale_table(f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << scale_example_output();
    ASSERT_EQ(cp.rows.size(), f.covparms.size());
    for (std::size_t i = 0; i < f.covparms.size(); ++i) {
        const CovRow& r = f.covparms[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(cp.cell(i, "CovParm"), r.label);
        EXPECT_EQ(cp.cell(i, "Subject"), r.subject);
        EXPECT_LT(rel(number(cp, i, "Estimate"), ref(f.model, "estimate", r.name)), 1e-5);
        EXPECT_LT(rel(number(cp, i, "StdErr"), ref(f.model, "stderr", r.name)), 1e-3);
    }
}

// -2 log L with every constant of the likelihood and the information
// criteria, which count the scale among the parameters.
TEST_P(PeltraxScaleMaximumLikelihood, FitStatisticsAndConvergence) {
    const ScaleFit& f = GetParam();
    const Table fit = scale_table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists) << "no FitStatistics in " << scale_example_output();
    ASSERT_EQ(fit.rows.size(), 6u);
    const double m2 = ref(f.model, "m2ll"), k = ref(f.model, "nparm"), n = ref(f.model, "subjects");
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Likelihood");
    EXPECT_LT(rel(number(fit, 0, "Value"), m2), 1e-9);
    EXPECT_EQ(fit.cell(1, "Descr"), "AIC  (smaller is better)");
    EXPECT_LT(rel(number(fit, 1, "Value"), m2 + 2 * k), 1e-9);
    EXPECT_EQ(fit.cell(3, "Descr"), "BIC  (smaller is better)");
    EXPECT_LT(rel(number(fit, 3, "Value"), m2 + k * std::log(n)), 1e-9);

    const Table conv = scale_table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    ASSERT_EQ(conv.rows.size(), 1u);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
}

// The optimiser's iterations are the rows of the iteration history: an
// Evaluations column and the optimiser's largest gradient, no Subiter; the
// objective falls to -2 log L at the last row, where the gradient is small.
TEST_P(PeltraxScaleMaximumLikelihood, IterationHistoryIsTheOptimisersRun) {
    const ScaleFit& f = GetParam();
    const Table it = scale_table(f.step, "iterhistory");
    ASSERT_TRUE(it.exists) << "no IterHistory in " << scale_example_output();
    ASSERT_GE(it.rows.size(), 2u);
    EXPECT_TRUE((it.col("Evaluations") >= 0));
    EXPECT_TRUE((it.col("MaxGradient") >= 0));
    EXPECT_FALSE((it.col("Subiter") >= 0));
    const std::size_t last = it.rows.size() - 1;
    EXPECT_LT(rel(number(it, last, "Objective"), ref(f.model, "m2ll")), 1e-9);
    EXPECT_LT(number(it, last, "MaxGradient"), 1e-3);
    // Never up, but for the rounding of the last digits near the optimum.
    for (std::size_t i = 1; i <= last; ++i)
        EXPECT_LE(number(it, i, "Objective"), number(it, i - 1, "Objective") * (1 + 1e-12));
}

INSTANTIATE_TEST_SUITE_P(ScaleFits, PeltraxScaleMaximumLikelihood, ::testing::ValuesIn(kScaleFits),
                         [](const ::testing::TestParamInfo<ScaleFit>& info) {
                             return std::string(info.param.model) + "_" + std::to_string(info.param.step);
                         });

}  // namespace

namespace {

// The log of a run in folder `out`.
std::string log_text(const fs::path& out) {
    std::ifstream log(out / (out.filename().string() + ".log"));
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
}

// The example of several RANDOM statements (examples/peltrax_laplace_levels.ovr).
const fs::path& levels_output() { return example_run("peltrax_laplace_levels").out; }
Table levels_table(int step, const std::string& name) { return step_table(levels_output(), step, name); }

struct LevelCov {
    const char* label;  // CovParm column
    const char* name;   // name in the reference file
};

struct LevelFit {
    int step;
    const char* what;
    const char* model;                  // model name of the reference file
    std::vector<const char*> fixed;     // estimable rows, in table order, by reference name
    std::size_t estimate_rows;          // rows of ParameterEstimates (singular ones included)
    std::vector<LevelCov> covparms;
};

const std::vector<const char*> kPeriods = {"Intercept", "period 1", "period 2", "period 3"};

const LevelFit kLevelFits[] = {
    // herd and observation effects, one subject of 71 effects
    {1, "HerdAndObservationLaplace", "cbpp_obs_laplace", kPeriods, 5,
     {{"Intercept", "herd"}, {"Intercept", "obs"}}},
    // RANDOM herd without SUBJECT=: the fit with a subject per herd
    {2, "HerdWithoutSubject", "cbpp_laplace", kPeriods, 5, {{"herd", "Intercept"}}},
    // the multilevel grid with one level: the one-level grid
    {3, "MultilevelGridOneLevel", "cbpp_quad7", kPeriods, 5, {{"Intercept", "Intercept"}}},
    // plots within blocks by the multilevel grid with three points: exact
    {4, "PlotsInBlocksMultilevelGrid", "nested_normal", {"Intercept", "x"}, 2,
     {{"Intercept", "block"}, {"Intercept", "plot"}, {"Residual", "Residual"}}},
    // the same by the Laplace approximation: exact too
    {5, "PlotsInBlocksLaplace", "nested_normal", {"Intercept", "x"}, 2,
     {{"Intercept", "block"}, {"Intercept", "plot"}, {"Residual", "Residual"}}},
    // the multilevel grid with one point: the Laplace approximation
    {6, "HerdAndObservationOnePoint", "cbpp_obs_laplace", kPeriods, 5,
     {{"Intercept", "herd"}, {"Intercept", "obs"}}},
    // herds crossed with periods
    {7, "HerdsCrossedWithPeriods", "cbpp_crossed_laplace", {"Intercept"}, 1,
     {{"Intercept", "herd"}, {"Intercept", "period"}}},
    // plots nested in the blocks (SUBJECT=plot(block)) by the Laplace
    // approximation, and by quadrature with one point: the Laplace
    // criterion written out in R
    {9, "NestedSubjectLaplace", "nested_counts_laplace", {"Intercept", "x"}, 2,
     {{"Intercept", "block"}, {"Intercept", "plot"}}},
    {10, "NestedSubjectOnePoint", "nested_counts_laplace", {"Intercept", "x"}, 2,
     {{"Intercept", "block"}, {"Intercept", "plot"}}},
    // the multilevel grid with 15 points: the brute-force integral
    {13, "NestedSubjectMultilevelGrid", "nested_counts_exact", {"Intercept", "x"}, 2,
     {{"Intercept", "block"}, {"Intercept", "plot"}}},
};

class PeltraxRandomLevels : public ::testing::TestWithParam<LevelFit> {};

TEST(PeltraxRandomLevelsExample, RunsToTheEnd) {
    EXPECT_EQ(example_run("peltrax_laplace_levels").status, 0) << "see " << levels_output();
}

// -2 log L, the fixed effects, the covariance parameters in statement order
// and every standard error (from the Hessian of -2 log L over all
// parameters) against the references; the fit converged with G positive
// definite.
TEST_P(PeltraxRandomLevels, FitIsTheReferences) {
    const LevelFit& f = GetParam();
    const Table fit = levels_table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists) << "no FitStatistics in " << levels_output();
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Likelihood");
    EXPECT_LT(rel(number(fit, 0, "Value"), ref(f.model, "m2ll")), 1e-9);

    const Table pe = levels_table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), f.estimate_rows);
    for (std::size_t i = 0; i < f.fixed.size(); ++i) {
        SCOPED_TRACE(f.fixed[i]);
        const double b = number(pe, i, "Estimate");
        EXPECT_NEAR(b, ref(f.model, "estimate", f.fixed[i]), 1e-5 * std::max(1.0, std::fabs(b)));
        EXPECT_LT(rel(number(pe, i, "StdErr"), ref(f.model, "stderr", f.fixed[i])), 1e-4);
    }

    const Table cp = levels_table(f.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), f.covparms.size());
    double size = 0;
    for (const LevelCov& c : f.covparms) size = std::max(size, ref(f.model, "covparm", c.name));
    for (std::size_t i = 0; i < f.covparms.size(); ++i) {
        const LevelCov& c = f.covparms[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cp.cell(i, "CovParm"), c.label);
        EXPECT_NEAR(number(cp, i, "Estimate"), ref(f.model, "covparm", c.name), 2e-5 * size);
        EXPECT_LT(rel(number(cp, i, "StdErr"), ref(f.model, "covparm_se", c.name)), 1e-3);
    }

    const Table conv = levels_table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    EXPECT_EQ(conv.cell(0, "pdG"), "1");
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxRandomLevels, ::testing::ValuesIn(kLevelFits),
                         [](const ::testing::TestParamInfo<LevelFit>& info) { return std::string(info.param.what); });

// The multilevel grid with 11 points over the herd and observation effects
// is -2 log L integrated numerically (R's integrate(), nested) at its
// estimates to 5e-7, and between the Laplace approximation (step 1) and it
// the herd variance has grown.
TEST(PeltraxRandomLevelsExample, MultilevelGridIsTheIntegralOverNestedEffects) {
    const Table fit = levels_table(8, "fitstatistics");
    ASSERT_TRUE(fit.exists) << "no FitStatistics in " << levels_output();
    EXPECT_LT(rel(number(fit, 0, "Value"), ref("cbpp_obs_fastquad11", "m2ll")), 5e-7);
    const Table cp = levels_table(8, "covparms"), laplace = levels_table(1, "covparms");
    ASSERT_TRUE(cp.exists && laplace.exists);
    EXPECT_GT(number(cp, 0, "Estimate"), number(laplace, 0, "Estimate"));
    const Table conv = levels_table(8, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
}

// Plots nested in the blocks by quadrature with five points: the one grid
// over a block's effects (its intercept and one per plot) and the multilevel
// grid, which sums each plot's effect out on the points of the block's, are
// the same integral rule, so the two fits agree to the optimiser's
// convergence; the five-point fit lies between the Laplace fit and the
// brute-force integral.
TEST(PeltraxRandomLevelsExample, NestedSubjectGridsAgree) {
    const Table one = levels_table(11, "fitstatistics"), multi = levels_table(12, "fitstatistics");
    ASSERT_TRUE(one.exists && multi.exists) << "see " << levels_output();
    const double m2 = number(one, 0, "Value");
    EXPECT_LT(rel(number(multi, 0, "Value"), m2), 1e-10);
    EXPECT_LT(std::fabs(m2 - ref("nested_counts_exact", "m2ll")),
              std::fabs(ref("nested_counts_laplace", "m2ll") - ref("nested_counts_exact", "m2ll")));
    for (const char* name : {"parameterestimates", "covparms"}) {
        SCOPED_TRACE(name);
        const Table a = levels_table(11, name), b = levels_table(12, name);
        ASSERT_TRUE(a.exists && b.exists);
        ASSERT_EQ(a.rows.size(), b.rows.size());
        for (std::size_t i = 0; i < a.rows.size(); ++i) {
            EXPECT_NEAR(number(b, i, "Estimate"), number(a, i, "Estimate"), 1e-6 * std::fabs(number(a, i, "Estimate")));
            EXPECT_NEAR(number(b, i, "StdErr"), number(a, i, "StdErr"), 1e-5 * number(a, i, "StdErr"));
        }
    }
}

// COVTEST after these fits refits the marginal likelihood with the tested
// variance held, over the fixed effects and the other variance: the
// likelihood-ratio statistic is glmer's deviance function maximised with
// that variance held (nAGQ = 1, and 7 for the one-level multilevel grid),
// less its optimum, and the objective is -2 log L of the refit. A variance
// held inside its space is referred to the chi-square with 1 df; one held at
// 0 (the model without that random effect) to the half-and-half mixture of
// chi-squares with 0 and 1 df.
TEST(PeltraxRandomLevelsCovtest, RefitsHoldTheTestedVariance) {
    const struct {
        int step;
        const char* model;
        std::vector<const char*> labels;
    } fits[] = {
        {1, "cbpp_obs_laplace", {"herd 0.1", "no herd"}},
        {3, "cbpp_quad7", {"herd 0.2", "no herd"}},
    };
    for (const auto& f : fits) {
        SCOPED_TRACE(f.model);
        const Table ct = levels_table(f.step, "covtests");
        ASSERT_TRUE(ct.exists) << "no Covtests in " << levels_output();
        ASSERT_EQ(ct.rows.size(), f.labels.size());
        const double m2 = number(levels_table(f.step, "fitstatistics"), 0, "Value");
        for (std::size_t i = 0; i < f.labels.size(); ++i) {
            SCOPED_TRACE(f.labels[i]);
            EXPECT_EQ(ct.cell(i, "Label"), f.labels[i]);
            EXPECT_EQ(number(ct, i, "DF"), 1.0);
            const double chisq = ref(f.model, "covtest_chisq", f.labels[i]);
            EXPECT_NEAR(number(ct, i, "ChiSq"), chisq, 1e-6 * std::max(1.0, chisq));
            EXPECT_NEAR(number(ct, i, "Objective"), m2 + chisq, 1e-6 * m2);
            const bool boundary = std::string(f.labels[i]) == "no herd";
            const double p = (boundary ? 0.5 : 1.0) * std::erfc(std::sqrt(chisq / 2.0));
            EXPECT_NEAR(number(ct, i, "ProbChiSq"), p, 1e-6);
            if (boundary) EXPECT_EQ(ct.cell(i, "Note"), "MI");
        }
    }
    // The held-at-0 statistic is that of the fit without the herd effect.
    EXPECT_NEAR(ref("cbpp_obs_laplace", "covtest_chisq", "no herd"),
                ref("cbpp_obs_laplace", "covtest_chisq_refit", "no herd"), 1e-8);
}

// Grids that cannot be evaluated stop the group with a message that says
// why and what to use instead, and print no estimates: the multilevel grid
// over crossed effects (herds and periods), and the one-level grid over the
// 71 effects of the herd and observation model (7^71 points), refused where
// its rule is set.
TEST(PeltraxRandomLevelsRefused, GridsThatCannotBeEvaluatedSayWhy) {
    const struct {
        const char* program;
        const char* message;
    } cases[] = {
        {"proc peltrax data=cbpp method=quad(qpoints=3 fastquad); class herd period; model incidence/size = ;"
         " random intercept / subject=herd; random intercept / subject=period; run;",
         "METHOD=QUAD(FASTQUAD) needs random effects nested within each other"},
        {"proc peltrax data=cbpp_obs method=quad(qpoints=7); class herd period obs; model incidence/size = ;"
         " random intercept / subject=herd; random intercept / subject=obs; run;",
         "with one SUBJECT= effect contained in all the others"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        int status = 0;
        const fs::path out = runs().run("grid" + std::to_string(n++), c.program, &status);
        EXPECT_NE(status, 0) << "see " << out;
        const std::string text = log_text(out);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        for (const char* name : {"covparms", "parameterestimates", "fitstatistics"})
            EXPECT_FALSE(fs::exists(out / ("s1_" + std::string(name) + ".csv"))) << name;
    }
}

// The conditional predictions of OUTPUT after the Laplace fit carry their
// standard errors and limits: from the herds' inverse Hessians and mode
// derivatives and the covariance of all parameters, the variance's
// included, against the joint covariance of glmer's estimates and modes
// written out densely in R
// (examples/tests/reference/peltrax_laplace_output_reference.{R,csv}).
TEST(PeltraxLaplaceOutput, ConditionalStandardErrorsFromTheModes) {
    int status = -1;
    const fs::path out = runs().run("output_se",
                                    "proc peltrax data=cbpp method=laplace;\n"
                                    "  class herd period;\n"
                                    "  model incidence/size = period / dist=binomial;\n"
                                    "  random intercept / subject=herd;\n"
                                    "  output out=herd_rows pred stderr lcl ucl;\n"
                                    "  nloptions gconv=1e-12;\nrun;\n",
                                    &status);
    ASSERT_EQ(status, 0) << out;
    const Table t = load_table(out / "herd_rows.csv");
    ASSERT_TRUE(t.exists) << out;
    ASSERT_EQ(t.rows.size(), 56u);
    const fs::path refs = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_output_reference.csv";
    for (std::size_t i = 0; i < 8; ++i) {
        const std::string obs = std::to_string(i + 1);
        const double pred = examples_test::reference_in(refs, obs, "pred");
        const double se = examples_test::reference_in(refs, obs, "stderr_full");
        EXPECT_NEAR(examples_test::table_number(t, i, "Pred"), pred, 1e-5) << obs;
        EXPECT_NEAR(examples_test::table_number(t, i, "StdErr"), se, 1e-5 * se) << obs;
        const double half = examples_test::table_number(t, i, "UCL") - examples_test::table_number(t, i, "Pred");
        EXPECT_NEAR(examples_test::table_number(t, i, "Pred") - examples_test::table_number(t, i, "LCL"), half, 1e-9);
        EXPECT_GT(half, 1.9 * se) << obs;
    }
}

}  // namespace
