// The PELTRAX example of generalized linear models without random effects
// (examples/peltrax_glm.ovr) runs through the whole host as
// `ovr --save-tables` runs it, and its saved tables agree with R's glm on the
// same data (examples/tests/reference/peltrax_glm_reference.{R,csv}):
// estimates and standard errors on the covariate's own scale, t tests with
// the residual degrees of freedom, -2 log likelihood and the information
// criteria, the Pearson statistic, the convergence status and the Type 3
// Wald tests. The Poisson model fitted a second time through a log
// likelihood of the user's own gives the same fit.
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

const std::map<std::string, double>& reference() {
    static const std::map<std::string, double> ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_glm_reference.csv"});
    return ref;
}

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    const auto it = reference().find(model + "|" + quantity + "|" + name);
    if (it == reference().end()) {
        ADD_FAILURE() << "no reference value " << model << " " << quantity << " " << name;
        return std::nan("");
    }
    return it->second;
}

// The example's output folder (the program runs once per test process).
const fs::path& example_output() {
    static const fs::path out = [] {
        const std::string text = examples_test::tight_example_text("peltrax_glm");
        int status = 0;
        const fs::path dir = examples_test::program_runs("ovr_peltrax_glm").run("peltrax_glm", text, &status);
        EXPECT_LE(status, ::host::cli::kExitWarnings) << "see " << dir;
        return dir;
    }();
    return out;
}

Table step_table(int step, const std::string& name) {
    return load_table(example_output() / ("s" + std::to_string(step) + "_" + name + ".csv"));
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

struct GlmCase {
    int step;
    const char* model;  // model name of the reference file
    bool pearson;       // the fit has a variance function
};

class PeltraxGlm : public ::testing::TestWithParam<GlmCase> {};

// Rows of ParameterEstimates in design-column order: the intercept, the
// three levels of grp (the last, c, the zero level) and x.
TEST_P(PeltraxGlm, EstimatesStandardErrorsAndTestsAgreeWithGlm) {
    const GlmCase& c = GetParam();
    const Table pe = step_table(c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << example_output();
    ASSERT_EQ(pe.rows.size(), 5u);
    struct Row {
        std::size_t row;
        const char* effect;
        const char* level;
        const char* name;  // R's coefficient, null for the zero level
    } rows[] = {{0, "Intercept", "", "(Intercept)"},
                {1, "grp", "a", "grpa"},
                {2, "grp", "b", "grpb"},
                {3, "grp", "c", nullptr},
                {4, "x", "", "x"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.effect + std::string(" ") + r.level);
        EXPECT_EQ(pe.cell(r.row, "Effect"), r.effect);
        EXPECT_EQ(pe.cell(r.row, "grp"), r.level);
        if (r.name == nullptr) {
            EXPECT_EQ(number(pe, r.row, "Estimate"), 0.0);
            EXPECT_EQ(pe.cell(r.row, "StdErr"), ".");
            continue;
        }
        EXPECT_LT(rel(number(pe, r.row, "Estimate"), ref(c.model, "estimate", r.name)), 1e-6);
        EXPECT_LT(rel(number(pe, r.row, "StdErr"), ref(c.model, "stderr", r.name)), 1e-6);
        EXPECT_EQ(number(pe, r.row, "DF"), 56.0);
        EXPECT_LT(rel(number(pe, r.row, "Probt"), ref(c.model, "probt", r.name)), 1e-6);
    }

    const Table t3 = step_table(c.step, "tests3");
    ASSERT_TRUE(t3.exists) << "no Tests3";
    ASSERT_EQ(t3.rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string effect = t3.cell(i, "Effect");
        SCOPED_TRACE(effect);
        EXPECT_EQ(number(t3, i, "NumDF"), ref(c.model, "t3_numdf", effect));
        EXPECT_EQ(number(t3, i, "DenDF"), 56.0);
        EXPECT_LT(rel(number(t3, i, "FValue"), ref(c.model, "t3_f", effect)), 1e-6);
        EXPECT_LT(rel(number(t3, i, "ProbF"), ref(c.model, "t3_probf", effect)), 1e-6);
    }
}

TEST_P(PeltraxGlm, FitStatisticsAndConvergenceAgreeWithGlm) {
    const GlmCase& c = GetParam();
    const Table fit = step_table(c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists) << "no FitStatistics in " << example_output();
    const char* quantities[] = {"m2ll", "aic", "aicc", "bic", "caic", "hqic", "pearson", "pearson_df"};
    const std::size_t rows = c.pearson ? 8 : 6;
    ASSERT_EQ(fit.rows.size(), rows);
    for (std::size_t i = 0; i < rows; ++i) {
        SCOPED_TRACE(fit.cell(i, "Descr"));
        EXPECT_LT(rel(number(fit, i, "Value"), ref(c.model, quantities[i])), 1e-6);
    }
    const Table conv = step_table(c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists) << "no ConvergenceStatus";
    ASSERT_EQ(conv.rows.size(), 1u);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    EXPECT_NE(conv.cell(0, "Reason").find("satisfied"), std::string::npos) << conv.cell(0, "Reason");
}

// The optimiser's own iterations are the rows of IterHistory: its columns in
// their order, iterations counted from 1, Change the decrease of the
// objective (missing on the first row), and the last row the converged fit:
// half of glm's -2 log likelihood with a largest gradient under ABSGCONV.
TEST_P(PeltraxGlm, IterationHistoryRowsAreTheOptimisersIterations) {
    const GlmCase& c = GetParam();
    const Table h = step_table(c.step, "iterhistory");
    ASSERT_TRUE(h.exists) << "no IterHistory in " << example_output();
    const std::vector<std::string> columns = {"Iteration", "Restarts",  "Evaluations",
                                              "Objective", "Change",    "MaxGradient"};
    EXPECT_EQ(h.columns, columns);
    ASSERT_GE(h.rows.size(), 2u);
    for (std::size_t i = 0; i < h.rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h.cell(i, "Iteration"), std::to_string(i + 1));
        EXPECT_EQ(h.cell(i, "Restarts"), "0");
        EXPECT_GE(number(h, i, "Evaluations"), 1);
        if (i == 0) {
            EXPECT_EQ(h.cell(i, "Change"), ".");
        } else {
            const double decrease = number(h, i - 1, "Objective") - number(h, i, "Objective");
            EXPECT_NEAR(number(h, i, "Change"), decrease, 1e-9 * std::fabs(number(h, i, "Objective")));
        }
    }
    const std::size_t last = h.rows.size() - 1;
    EXPECT_LT(rel(2 * number(h, last, "Objective"), ref(c.model, "m2ll")), 1e-9);
    EXPECT_LE(number(h, last, "MaxGradient"), 1e-10);
    EXPECT_GT(number(h, 0, "MaxGradient"), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Models, PeltraxGlm,
                         ::testing::Values(GlmCase{1, "poisson", true}, GlmCase{2, "binary", true},
                                           // The Poisson log likelihood as the user's statement.
                                           GlmCase{3, "poisson", false}),
                         [](const ::testing::TestParamInfo<GlmCase>& info) {
                             return std::string(info.param.model) + (info.param.pearson ? "" : "_user_loglik");
                         });

// The normal linear model: lm's estimates, standard errors and t tests, the
// residual variance as the Scale row with its standard error, and -2
// restricted log likelihood.
TEST(PeltraxLinear, EstimatesScaleAndRestrictedLikelihoodAgreeWithLm) {
    const Table pe = step_table(4, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << example_output();
    ASSERT_EQ(pe.rows.size(), 6u);
    const struct {
        std::size_t row;
        const char* name;
    } rows[] = {{0, "(Intercept)"}, {1, "grpa"}, {2, "grpb"}, {4, "x"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_LT(rel(number(pe, r.row, "Estimate"), ref("normal", "estimate", r.name)), 1e-9);
        EXPECT_LT(rel(number(pe, r.row, "StdErr"), ref("normal", "stderr", r.name)), 1e-6);
        EXPECT_LT(rel(number(pe, r.row, "Probt"), ref("normal", "probt", r.name)), 1e-6);
    }
    EXPECT_EQ(pe.cell(5, "Effect"), "Scale");
    EXPECT_LT(rel(number(pe, 5, "Estimate"), ref("normal", "scale")), 1e-9);
    EXPECT_LT(rel(number(pe, 5, "StdErr"), ref("normal", "scale_stderr")), 1e-6);
    const Table fit = step_table(4, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Res Log Likelihood");
    EXPECT_LT(rel(number(fit, 0, "Value"), ref("normal", "m2rll")), 1e-9);
}

// Least squares needs no iterations: the linear model writes no history.
TEST(PeltraxLinear, LeastSquaresWritesNoIterationHistory) {
    EXPECT_TRUE(step_table(4, "parameterestimates").exists) << example_output();
    EXPECT_FALSE(step_table(4, "iterhistory").exists);
}

// These counts are less dispersed than Poisson counts (variance 1.39 times
// the mean about a common mean, but a Pearson statistic below its degrees of
// freedom under the model): the negative binomial's likelihood rises as its
// scale k falls to 0, where the model is the Poisson one (R's glm.nb takes
// its theta to infinity). The fit converges with k at its smallest value
// and the Poisson fit's estimates, standard errors and -2 log L; it used to
// creep towards 0 until the iteration limit.
TEST(PeltraxNegativeBinomial, UnderdispersedCountsEndAtThePoissonFit) {
    int status = 0;
    const fs::path out = examples_test::program_runs("ovr_peltrax_glm")
                             .run("negbin_underdispersed",
                                  "proc peltrax data=glmcounts;\n  class grp;\n"
                                  "  model count = grp x / dist=negbin solution;\n"
                                  "  nloptions absgconv=1e-10 gconv=0;\nrun;\n",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    auto table = [&](const std::string& name) { return load_table(out / ("s1_" + name + ".csv")); };
    const Table conv = table("convergencestatus");
    ASSERT_TRUE(conv.exists) << out;
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    const Table pe = table("parameterestimates");
    ASSERT_TRUE(pe.exists);
    const struct {
        std::size_t row;
        const char* name;
    } rows[] = {{0, "(Intercept)"}, {1, "grpa"}, {2, "grpb"}, {4, "x"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_LT(rel(number(pe, r.row, "Estimate"), ref("poisson", "estimate", r.name)), 1e-5);
        EXPECT_LT(rel(number(pe, r.row, "StdErr"), ref("poisson", "stderr", r.name)), 1e-5);
    }
    EXPECT_EQ(pe.cell(5, "Effect"), "Scale");
    EXPECT_GT(number(pe, 5, "Estimate"), 0.0);
    EXPECT_LE(number(pe, 5, "Estimate"), 1e-6);
    const Table fit = table("fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_LT(rel(number(fit, 0, "Value"), ref("poisson", "m2ll")), 1e-6);
}

}  // namespace

namespace {

// A value of a reference file of examples/tests/reference.
double file_ref(const char* file, const std::string& model, const std::string& quantity, const std::string& name) {
    static std::map<std::string, std::map<std::string, double>> loaded;
    auto it = loaded.find(file);
    if (it == loaded.end())
        it = loaded.emplace(file, examples_test::load_references({fs::path(OVR_EXAMPLES_DIR) / "tests/reference" / file}))
                 .first;
    return examples_test::reference_value(it->second, model, quantity, name);
}

// The parameter estimates of a fit without random effects that must end
// converged with status 0.
Table converged_estimates(const std::string& name, const std::string& program) {
    int status = 0;
    const fs::path out = examples_test::program_runs("ovr_peltrax_glm").run(name, program, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(load_table(out / "s1_convergencestatus.csv").cell(0, "Status"), "0") << out;
    return load_table(out / "s1_parameterestimates.csv");
}

}  // namespace

// A normal response under the log and the reciprocal link, without random
// effects, at the default settings, on the reaction times and on them
// divided by 100: glm's estimates, and standard errors from the observed
// information (which under these links holds the residuals too). The scale
// used to start at 0, where every mean fits alike: the fit stopped at once
// on the least-squares line of the identity link, "converged".
TEST(PeltraxNormalLinks, LogAndReciprocalFitAsGlmDoes) {
    const char* file = "peltrax_normal_links_reference.csv";
    const struct {
        const char* model;
        const char* link;
        const char* divisor;
    } cases[] = {{"log_1", "log", "1"}, {"log_100", "log", "100"}, {"inverse_1", "reciprocal", "1"},
                 {"inverse_100", "reciprocal", "100"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const Table pe = converged_estimates(std::string("normal_") + c.model,
                                             std::string("proc peltrax data=sleepstudy;\n  y = Reaction / ") +
                                                 c.divisor + ";\n  model y = Days / dist=normal link=" + c.link +
                                                 " solution;\nrun;\n");
        ASSERT_TRUE(pe.exists);
        for (const auto& [row, name] : {std::pair<std::size_t, const char*>{0, "(Intercept)"}, {1, "Days"}}) {
            SCOPED_TRACE(name);
            EXPECT_LT(rel(number(pe, row, "Estimate"), file_ref(file, c.model, "estimate", name)), 1e-6);
            EXPECT_LT(rel(number(pe, row, "StdErr"), file_ref(file, c.model, "stderr_observed", name)), 1e-4);
        }
    }
}

// Means the statements give, rising or falling in the linear predictor: glm's
// fit under the built-in link each writes out, the coefficients' signs turned
// for a falling mean. A falling mean's least-squares intercept (a mean of
// exp(-251) for reaction times near 300) used to be taken as its start, and
// the fit stopped there, "converged".
TEST(PeltraxUserMeans, RisingAndFallingMeansFitAsGlmDoes) {
    const char* file = "peltrax_user_means_reference.csv";
    const struct {
        const char* mean;
        const char* dist;
        const char* model;
        double sign;
        double tolerance;
    } cases[] = {{"exp(_linp_)", "gamma", "gamma_log", 1, 1e-6},
                 {"exp(-_linp_)", "gamma", "gamma_log", -1, 1e-6},
                 {"1/_linp_", "gamma", "gamma_inverse", 1, 1e-6},
                 // the default criterion stops these within 1e-5 of glm, some
                 // 1% of a standard error
                 {"exp(_linp_)", "poisson", "poisson_log", 1, 1e-4},
                 {"exp(-_linp_)", "poisson", "poisson_log", -1, 1e-4},
                 {"1/_linp_", "poisson", "poisson_inverse", 1, 1e-4}};
    int at = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mean) + " " + c.dist);
        const Table pe = converged_estimates("user_mean_" + std::to_string(at++),
                                             std::string("proc peltrax data=sleepstudy;\n  _mu_ = ") + c.mean +
                                                 ";\n  model Reaction = Days / dist=" + c.dist + " solution;\nrun;\n");
        ASSERT_TRUE(pe.exists);
        for (const auto& [row, name] : {std::pair<std::size_t, const char*>{0, "(Intercept)"}, {1, "Days"}})
            EXPECT_LT(rel(number(pe, row, "Estimate"), c.sign * file_ref(file, c.model, "estimate", name)),
                      c.tolerance)
                << name;
    }
}
