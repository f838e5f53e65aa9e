// The PELTRAX example of a model with random effects (examples/peltrax_glmm.ovr)
// runs through the whole host as `ovr --save-tables` runs it: a normal
// linear model with a random intercept and slope per subject, unstructured,
// fitted by restricted pseudo-likelihood, whose identity link makes it the
// REML fit. Its saved tables agree with lme4's REML fit of the same data
// (examples/tests/reference/peltrax_glmm_reference.{R,csv}); by maximum
// pseudo-likelihood it is the maximum likelihood fit. Models with
// random effects that this build does not fit stop with their message and an
// error status, and print no estimates.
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

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_glmm_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

double covparm_ref(const std::string& model, const std::string& quantity, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_covparms_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

examples_test::ProgramRuns& runs() { return examples_test::program_runs("ovr_peltrax_glmm"); }

const fs::path& example_output() {
    static const fs::path out = [] {
        const examples_test::ProgramRun& r = examples_test::example_run("peltrax_glmm");
        EXPECT_EQ(r.status, 0) << "see " << r.out;
        return r.out;
    }();
    return out;
}

Table table(int step, const std::string& name) { return examples_test::step_table(example_output(), step, name); }

struct Fit {
    int step;
    const char* model;  // model name of the reference file
    bool restricted;
};

class PeltraxRandomEffects : public ::testing::TestWithParam<Fit> {};

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

// The covariance parameters in the data's units (the G entries and the
// residual variance profiled out of the criterion), the fixed effects and
// their standard errors from (X'V^-1X)^-1, with t tests on the residual
// degrees of freedom.
TEST_P(PeltraxRandomEffects, CovarianceParametersAndFixedEffectsAreTheFitOfLme4) {
    const Fit& f = GetParam();
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << example_output();
    ASSERT_EQ(cp.rows.size(), 4u);
    const struct {
        const char* label;
        const char* subject;
    } parms[] = {{"UN(1,1)", "Subject"}, {"UN(2,1)", "Subject"}, {"UN(2,2)", "Subject"}, {"Residual", ""}};
    // The criterion is flat along the intercept variance: estimates agree to
    // 1e-5 of the largest variance.
    const double size = ref(f.model, "covparm", "UN(1,1)");
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(parms[i].label);
        EXPECT_EQ(cp.cell(i, "CovParm"), parms[i].label);
        EXPECT_EQ(cp.cell(i, "Subject"), parms[i].subject);
        EXPECT_NEAR(number(cp, i, "Estimate"), ref(f.model, "covparm", parms[i].label), 1e-5 * size);
        // Twice the inverse Hessian of -2 log L in the variance parameters
        // (the profiled residual variance among them), against the
        // numerical Hessian of the dense criterion in R.
        EXPECT_LT(rel(number(cp, i, "StdErr"), covparm_ref(f.model, "se", parms[i].label)), 2e-5);
    }

    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates";
    ASSERT_EQ(pe.rows.size(), 2u);
    const struct {
        const char* effect;
        const char* name;
    } rows[] = {{"Intercept", "(Intercept)"}, {"Days", "Days"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(rows[i].effect);
        EXPECT_EQ(pe.cell(i, "Effect"), rows[i].effect);
        const double b = number(pe, i, "Estimate"), se = number(pe, i, "StdErr");
        EXPECT_LT(rel(b, ref(f.model, "estimate", rows[i].name)), 1e-8);
        EXPECT_LT(rel(se, ref(f.model, "stderr", rows[i].name)), 1e-5);
        // Containment df: the intercept and Days are contained in the
        // subject's random intercept and slope, each of which adds 17 to the
        // rank of [X Z] beyond X.
        EXPECT_EQ(number(pe, i, "DF"), 17.0);
        EXPECT_LT(rel(number(pe, i, "tValue"), b / se), 1e-9);
    }
}

// -2 (restricted) log likelihood with its constants; the information
// criteria count the four covariance parameters (the profiled residual
// variance among them), with ML the two fixed effects too, and for BIC, CAIC
// and HQIC the 18 subjects; the generalized chi-square over its degrees of
// freedom is the profiled residual variance.
TEST_P(PeltraxRandomEffects, FitStatisticsAndConvergence) {
    const Fit& f = GetParam();
    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists) << "no FitStatistics in " << example_output();
    ASSERT_EQ(fit.rows.size(), 8u);
    const double m2 = ref(f.model, "m2ll");
    const double k = f.restricted ? 4 : 6, subjects = 18, df = f.restricted ? 178 : 180;
    const struct {
        const char* descr;
        double want;
    } want[] = {
        {f.restricted ? "-2 Res Log Likelihood" : "-2 Log Likelihood", m2},
        {"AIC  (smaller is better)", m2 + 2 * k},
        {"AICC (smaller is better)", m2 + 2 * k * df / (df - k - 1)},
        {"BIC  (smaller is better)", m2 + k * std::log(subjects)},
        {"CAIC (smaller is better)", m2 + k * (std::log(subjects) + 1)},
        {"HQIC (smaller is better)", m2 + 2 * k * std::log(std::log(subjects))},
        {"Gener. Chi-Square / DF", ref(f.model, "covparm", "Residual")},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(want[i].descr);
        EXPECT_EQ(fit.cell(i, "Descr"), want[i].descr);
        EXPECT_LT(rel(number(fit, i, "Value"), want[i].want), 1e-9);
    }
    EXPECT_EQ(fit.cell(7, "Descr"), want[6].descr);
    EXPECT_LT(rel(number(fit, 7, "Value"), want[6].want), 1e-5);
    EXPECT_LT(rel(number(fit, 6, "Value") / df, number(fit, 7, "Value")), 1e-12);

    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    ASSERT_EQ(conv.rows.size(), 1u);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    EXPECT_EQ(conv.cell(0, "pdG"), "1");
}

// A normal linear model with random effects is fitted by the optimiser alone
// (no pseudo-data), so IterHistory shows its iterations without Subiter; its
// last objective is the fit's -2 (restricted) log likelihood of lme4. The
// starting solution lies near the fit: one iteration may finish it.
TEST_P(PeltraxRandomEffects, IterationHistoryEndsAtTheFit) {
    const Fit& f = GetParam();
    const Table h = table(f.step, "iterhistory");
    ASSERT_TRUE(h.exists) << "no IterHistory in " << example_output();
    const std::vector<std::string> columns = {"Iteration", "Restarts",  "Evaluations",
                                              "Objective", "Change",    "MaxGradient"};
    EXPECT_EQ(h.columns, columns);
    ASSERT_GE(h.rows.size(), 1u);
    for (std::size_t i = 0; i < h.rows.size(); ++i) EXPECT_EQ(h.cell(i, "Iteration"), std::to_string(i + 1));
    EXPECT_EQ(h.cell(0, "Change"), ".");
    const std::size_t last = h.rows.size() - 1;
    EXPECT_LT(rel(number(h, last, "Objective"), ref(f.model, "m2ll")), 1e-7);
    if (last > 0) EXPECT_LT(number(h, last, "Change"), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxRandomEffects,
                         ::testing::Values(Fit{1, "un", true}, Fit{2, "un_ml", false}),
                         [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

// Models with random effects the pseudo-likelihood road does not fit yet:
// each stops with its message, an error status and no result tables, never a
// crash or a table of wrong numbers.
TEST(PeltraxRandomEffectsRefused, ModelsNotFittedStopWithTheirMessage) {
    const struct {
        const char* program;
        const char* message;
    } cases[] = {
        // an integral approximation of a model it does not serve
        {"proc peltrax data=t_scores method=laplace; class s; model y = x / dist=t;"
         " _mu_ = _linp_; random intercept / subject=s; run;",
         "this model is not one of them. The BY group is not fitted."},
        // random effects the layout does not cover: the fit says so, after
        // the data pass's warning that names the reason
        {"proc peltrax data=sleepstudy; class Subject; model Reaction = Days;"
         " random intercept / subject=Subject group=Days; run;",
         "The random effects of the model could not be laid out; the BY group is not fitted."},
    };
    int n = 0;
    for (const auto& [program, message] : cases) {
        SCOPED_TRACE(program);
        int status = 0;
        const fs::path out = runs().run("refused" + std::to_string(n++), program, &status);
        EXPECT_EQ(status, ::host::cli::kExitStepFailed) << "see " << out;
        std::ifstream log(out / (out.filename().string() + ".log"));
        std::stringstream text;
        text << log.rdbuf();
        EXPECT_NE(text.str().find(message), std::string::npos) << text.str();
        for (const char* name : {"covparms", "parameterestimates", "fitstatistics"})
            EXPECT_FALSE(fs::exists(out / ("s1_" + std::string(name) + ".csv"))) << name;
    }
}

// A numeric binary response that is not a CLASS variable is modelled as the
// indicator of its event: the value 1 when it occurs, else its smallest
// value. Coded 1/2 (event 1) and 2/3 (event 2) it is the complement of the
// 0/1 coding (event 1), and the same fit as the CLASS response coded 1/2,
// without random effects and with a random intercept by pseudo-likelihood.
TEST(PeltraxBinaryCodes, ANumericResponseIsTheIndicatorOfItsEvent) {
    auto program = [](const char* response, bool cls, bool random) {
        return std::string("proc peltrax data=binary_codes;\n  class s") + (cls ? std::string(" ") + response : "") +
               ";\n  model " + response + " = x / dist=binary solution;\n" +
               (random ? "  random intercept / subject=s;\n" : "") + "run;\n";
    };
    for (const bool random : {false, true}) {
        SCOPED_TRACE(random ? "random intercept" : "no random effects");
        std::string text;
        for (const char* response : {"y01", "y12", "y23"}) text += program(response, false, random);
        text += program("y12", true, random);
        const examples_test::ProgramRun r = runs().once(random ? "codes_random" : "codes_fixed", text);
        ASSERT_EQ(r.status, 0) << r.log;
        const Table zero_one = examples_test::step_table(r.out, 1, "parameterestimates");
        ASSERT_EQ(zero_one.rows.size(), 2u) << r.out;
        const struct {
            int step;
            double sign;
        } cases[] = {{2, -1.0}, {3, -1.0}, {4, -1.0}};
        for (const auto& c : cases) {
            SCOPED_TRACE("step " + std::to_string(c.step));
            const Table t = examples_test::step_table(r.out, c.step, "parameterestimates");
            ASSERT_EQ(t.rows.size(), 2u);
            for (std::size_t row = 0; row < 2; ++row) {
                EXPECT_NEAR(examples_test::table_number(t, row, "Estimate"),
                            c.sign * examples_test::table_number(zero_one, row, "Estimate"), 1e-7);
                EXPECT_NEAR(examples_test::table_number(t, row, "StdErr"),
                            examples_test::table_number(zero_one, row, "StdErr"), 1e-7);
            }
        }
        // The profile lists the values as read; the note names the event.
        const Table profile = examples_test::step_table(r.out, 3, "responseprofile");
        ASSERT_EQ(profile.rows.size(), 2u);
        EXPECT_EQ(profile.cell(0, "_Var"), "2");
        EXPECT_EQ(profile.cell(1, "_Var"), "3");
        EXPECT_NE(r.log.find("The modelled probability is that of y12='1'."), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("The modelled probability is that of y23='2'."), std::string::npos) << r.log;
    }
}

}  // namespace
