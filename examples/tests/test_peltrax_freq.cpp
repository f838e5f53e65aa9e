// The PELTRAX example of frequencies and weights (examples/peltrax_freq.ovr)
// runs through the whole host as `ovr --save-tables` runs it, and its saved
// tables agree with R on the same data
// (examples/tests/reference/peltrax_freq_reference.{R,csv}): glm with prior
// weights for events/trials with a frequency and for Poisson counts with a
// weight, lm with weights, lmer with weights for the normal response with a
// random intercept (restricted and maximum pseudo-likelihood are restricted
// and maximum likelihood there), glmer with weights by the Laplace
// approximation and quadrature. A frequency of k fits as the row repeated k
// times (the expanded data set, no R needed), and KORVEL's weighted fit of
// the same linear mixed model agrees.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_freq_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

const fs::path& example_output() {
    static const fs::path out = [] {
        const examples_test::ProgramRun& r = examples_test::example_run("peltrax_freq");
        EXPECT_EQ(r.status, 0) << "see " << r.out;
        return r.out;
    }();
    return out;
}

Table table(int step, const std::string& name) { return examples_test::step_table(example_output(), step, name); }

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return examples_test::relative_difference(got, want); }

// Rows of ParameterEstimates: the intercept, trt a, trt b (the zero level), x.
const std::vector<std::pair<std::size_t, std::string>> kFixedRows = {{0, "(Intercept)"}, {1, "trta"}, {3, "x"}};

struct Fit {
    int step;
    const char* model;      // model name of the reference file
    const char* criterion;  // the first fit statistic
    const char* quantity;   // its reference, "" when there is none
    double estimate_tol;
    double stderr_tol;
    bool covparms;
};

class PeltraxFrequencyWeight : public ::testing::TestWithParam<Fit> {};

TEST_P(PeltraxFrequencyWeight, FitAgreesWithR) {
    const Fit& f = GetParam();
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates in " << example_output();
    for (const auto& [row, name] : kFixedRows) {
        SCOPED_TRACE(name);
        EXPECT_LT(rel(number(pe, row, "Estimate"), ref(f.model, "estimate", name)), f.estimate_tol);
        EXPECT_LT(rel(number(pe, row, "StdErr"), ref(f.model, "stderr", name)), f.stderr_tol);
    }
    EXPECT_EQ(number(pe, 2, "Estimate"), 0.0);
    if (f.covparms) {
        const Table cp = table(f.step, "covparms");
        ASSERT_TRUE(cp.exists);
        EXPECT_EQ(cp.cell(0, "CovParm"), "Intercept");
        EXPECT_LT(rel(number(cp, 0, "Estimate"), ref(f.model, "covparm", "Intercept")), 10 * f.estimate_tol);
        if (cp.rows.size() > 1) {
            EXPECT_EQ(cp.cell(1, "CovParm"), "Residual");
            EXPECT_LT(rel(number(cp, 1, "Estimate"), ref(f.model, "covparm", "Residual")), 10 * f.estimate_tol);
        }
    }
    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), f.criterion);
    if (*f.quantity != 0) EXPECT_LT(rel(number(fit, 0, "Value"), ref(f.model, f.quantity)), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(
    Example, PeltraxFrequencyWeight,
    ::testing::Values(Fit{1, "binomial_freq", "-2 Log Likelihood", "m2ll", 1e-8, 1e-6, false},
                      Fit{2, "poisson_weight", "-2 Log Likelihood", "m2ll", 1e-8, 1e-6, false},
                      Fit{3, "normal_weight", "-2 Res Log Likelihood", "m2rll", 1e-10, 1e-8, false},
                      Fit{4, "lmm_weight", "-2 Res Log Likelihood", "m2rll", 1e-7, 1e-6, true},
                      Fit{5, "lmm_weight_ml", "-2 Log Likelihood", "m2ll", 1e-6, 1e-5, true},
                      Fit{6, "glmm_freq_laplace", "-2 Log Likelihood", "m2ll", 1e-6, 1e-5, true},
                      Fit{7, "glmm_freq_quad", "-2 Log Likelihood", "", 1e-5, 1e-4, true}),
    [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

// The weighted least-squares scale is lm's residual variance.
TEST(PeltraxFrequencyWeightTables, WeightedLeastSquaresScale) {
    const Table pe = table(3, "parameterestimates");
    ASSERT_EQ(pe.rows.size(), 5u) << example_output();
    EXPECT_EQ(pe.cell(4, "Effect"), "Scale");
    EXPECT_LT(rel(number(pe, 4, "Estimate"), ref("normal_weight", "scale")), 1e-10);
}

// The OUTPUT data set of the weighted Poisson fit: Pearson residuals and
// variances on the data scale divided by the weight, as R's.
TEST(PeltraxFrequencyWeightTables, OutputTakesTheWeight) {
    const Table out = examples_test::load_table(example_output() / "poisson_weight.csv");
    ASSERT_EQ(out.rows.size(), 60u) << example_output();
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        const std::string obs = std::to_string(i + 1);
        EXPECT_NEAR(number(out, i, "PearsonMuPA"), ref("poisson_weight", "pearson", obs), 1e-7) << obs;
        EXPECT_LT(rel(number(out, i, "Variance_DepPA"), ref("poisson_weight", "variance", obs)), 1e-7) << obs;
    }
}

// NObs: observations and sums of frequencies read and used, events and
// trials counted with their frequencies; ModelInfo names the variables; the
// residual df count frequencies.
TEST(PeltraxFrequencyWeightTables, CountsNamesAndDegreesOfFreedom) {
    const Table nobs = table(1, "nobs");
    ASSERT_TRUE(nobs.exists) << example_output();
    const std::vector<std::pair<std::string, double>> want = {
        {"Number of Observations Read", 60},
        {"Number of Observations Used", 60},
        {"Sum of Frequencies Read", ref("binomial_freq", "sumfreq")},
        {"Sum of Frequencies Used", ref("binomial_freq", "sumfreq")},
        {"Number of Events", ref("binomial_freq", "events")},
        {"Number of Trials", ref("binomial_freq", "trials")}};
    ASSERT_EQ(nobs.rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(nobs.cell(i, "Label"), want[i].first);
        EXPECT_EQ(number(nobs, i, "N"), want[i].second) << want[i].first;
    }
    EXPECT_EQ(number(table(1, "parameterestimates"), 0, "DF"), ref("binomial_freq", "sumfreq") - 3);
    const struct {
        int step;
        const char* label;
        const char* name;
    } infos[] = {{1, "Frequency Variable", "f"}, {2, "Weight Variable", "w"}};
    for (const auto& c : infos) {
        const Table mi = table(c.step, "modelinfo");
        bool found = false;
        for (std::size_t i = 0; i < mi.rows.size(); ++i)
            if (mi.cell(i, "Descr") == c.label) found = mi.cell(i, "Value") == c.name;
        EXPECT_TRUE(found) << c.label;
    }
    // Without FREQ there are no frequency rows.
    EXPECT_EQ(table(2, "nobs").rows.size(), 2u);
}

// KORVEL's weighted fit of the same linear mixed model: the same variances
// and -2 restricted log likelihood.
TEST(PeltraxFrequencyWeightTables, KorvelWeightedFitAgrees) {
    const Table cp = table(9, "covparms");
    const Table pel = table(4, "covparms");
    ASSERT_TRUE(cp.exists && pel.exists) << example_output();
    for (std::size_t i = 0; i < 2; ++i) EXPECT_LT(rel(number(cp, i, "Estimate"), number(pel, i, "Estimate")), 1e-5);
    EXPECT_LT(rel(number(table(9, "fitstatistics"), 0, "Value"), number(table(4, "fitstatistics"), 0, "Value")),
              1e-9);
}

// A frequency of k fits as k copies of the row: the frequency fits of the
// example against the same models on the expanded data set, by every method.
TEST(PeltraxFrequencyWeightTables, FrequencyIsTheRowRepeated) {
    const struct {
        int step;
        const char* method;
    } fits[] = {{6, "laplace"}, {7, "quad(qpoints=7)"}, {8, "rspl"}};
    std::string text;
    for (const auto& f : fits)
        text += std::string("proc peltrax data=freqweights_expanded method=") + f.method +
                ";\n  class id trt;\n  model events/trials = trt x / dist=binomial solution;\n"
                "  random intercept / subject=id;\n  nloptions absgconv=1e-10 gconv=1e-12;\nrun;\n";
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_freq_expanded").once("expanded", text);
    ASSERT_EQ(r.status, 0) << r.out;
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& f = fits[k];
        SCOPED_TRACE(f.method);
        const int expanded = int(k) + 1;
        const Table a = table(f.step, "parameterestimates");
        const Table b = examples_test::step_table(r.out, expanded, "parameterestimates");
        ASSERT_TRUE(a.exists && b.exists) << r.out;
        for (const auto& [row, name] : kFixedRows) {
            EXPECT_LT(rel(number(a, row, "Estimate"), number(b, row, "Estimate")), 1e-6) << name;
            EXPECT_LT(rel(number(a, row, "StdErr"), number(b, row, "StdErr")), 1e-5) << name;
        }
        EXPECT_LT(rel(number(table(f.step, "covparms"), 0, "Estimate"),
                      number(examples_test::step_table(r.out, expanded, "covparms"), 0, "Estimate")),
                  1e-5);
        EXPECT_LT(rel(number(table(f.step, "fitstatistics"), 0, "Value"),
                      number(examples_test::step_table(r.out, expanded, "fitstatistics"), 0, "Value")),
                  1e-8);
        // The expanded set reads 115 observations, the compact one 60.
        EXPECT_EQ(number(examples_test::step_table(r.out, expanded, "nobs"), 0, "N"), 115.0);
    }
}

// A multinomial response without random effects: the answers counted per
// pattern of the covariates with a frequency fit as the answers one by one,
// ordered (cumulative logit) and nominal (generalized logit).
TEST(PeltraxFrequencyWeightTables, MultinomialCountsAreTheAnswersOneByOne) {
    const char* links[] = {"", " link=glogit"};
    std::string text;
    for (const char* link : links)
        for (const char* data : {"verbagg_want", "verbagg_want_counts"}) {
            text += std::string("proc peltrax data=") + data +
                    ";\n  class resp Gender btype;\n  model resp = Anger Gender btype / dist=multinomial" + link +
                    " solution;\n";
            if (std::string(data) == "verbagg_want_counts") text += "  freq count;\n";
            text += "  nloptions absgconv=1e-10 gconv=0;\nrun;\n";
        }
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_freq_multinomial").once("multinomial", text);
    ASSERT_EQ(r.status, 0) << r.out;
    for (int step : {1, 3}) {
        SCOPED_TRACE(step);
        const Table a = examples_test::step_table(r.out, step, "parameterestimates");
        const Table b = examples_test::step_table(r.out, step + 1, "parameterestimates");
        ASSERT_TRUE(a.exists && b.exists) << r.out;
        ASSERT_EQ(a.rows.size(), b.rows.size());
        for (std::size_t i = 0; i < a.rows.size(); ++i) {
            const double ea = number(a, i, "Estimate"), eb = number(b, i, "Estimate");
            EXPECT_NEAR(ea, eb, 1e-6 * std::max(1.0, std::fabs(ea))) << i;
            if (!std::isnan(number(a, i, "StdErr")))
                EXPECT_LT(rel(number(b, i, "StdErr"), number(a, i, "StdErr")), 1e-5) << i;
        }
        EXPECT_LT(rel(number(examples_test::step_table(r.out, step + 1, "fitstatistics"), 0, "Value"),
                      number(examples_test::step_table(r.out, step, "fitstatistics"), 0, "Value")),
                  1e-9);
        EXPECT_EQ(number(examples_test::step_table(r.out, step + 1, "nobs"), 3, "N"), 720.0);
        // The response profile counts the frequencies.
        const Table pa = examples_test::step_table(r.out, step, "responseprofile");
        const Table pb = examples_test::step_table(r.out, step + 1, "responseprofile");
        ASSERT_TRUE(pa.exists && pb.exists);
        ASSERT_EQ(pa.rows.size(), 3u);
        ASSERT_EQ(pb.rows.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(number(pb, i, "Count"), number(pa, i, "Count")) << i;
    }
}

}  // namespace
