// The PELTRAX example of quasi-likelihood fits without random effects
// (examples/peltrax_quasi.ovr) runs through the whole host as
// `ovr --save-tables` runs it. The statements give the variance function and
// no log likelihood; the estimates, their standard errors (the Pearson scale
// times the inverse expected information) and the scale agree with R's glm
// with family quasi(), and a variance mu^1.5 with a Fisher-scoring loop and
// integrate() written out in R
// (examples/tests/reference/peltrax_quasi_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_quasi_reference.csv";
    return examples_test::reference_in(file, model, quantity, name);
}

Table table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_quasi"), step, name);
}

using examples_test::relative_difference;
using examples_test::table_number;

double fit_statistic(int step, const std::string& descr) {
    const Table t = table(step, "fitstatistics");
    for (std::size_t i = 0; i < t.rows.size(); ++i)
        if (t.cell(i, "Descr") == descr) return table_number(t, i, "Value");
    ADD_FAILURE() << "no " << descr << " in step " << step;
    return std::nan("");
}

struct Fit {
    int step;
    const char* model;
    std::vector<std::string> names;  // reference names of the rows with estimates
    bool quasi_value;                // the reference has -2 log quasi-likelihood
};

class PeltraxQuasi : public ::testing::TestWithParam<Fit> {};

TEST_P(PeltraxQuasi, AgreesWithTheQuasiLikelihoodFitOfR) {
    const Fit& f = GetParam();
    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    for (std::size_t i = 0; i < f.names.size(); ++i) {
        SCOPED_TRACE(f.names[i]);
        const double b = ref(f.model, "estimate", f.names[i]);
        EXPECT_NEAR(table_number(pe, i, "Estimate"), b, 1e-7 * std::max(1.0, std::fabs(b)));
        EXPECT_LT(relative_difference(table_number(pe, i, "StdErr"), ref(f.model, "stderr", f.names[i])), 1e-6);
    }
    EXPECT_LT(relative_difference(fit_statistic(f.step, "Pearson Chi-Square / DF"), ref(f.model, "scale")), 1e-7);
    if (f.quasi_value)
        EXPECT_LT(relative_difference(fit_statistic(f.step, "-2 Log Quasi-Likelihood"), ref(f.model, "m2lql")), 1e-8);
}

const std::vector<std::string> kPeriods = {"Intercept", "period 1", "period 2", "period 3"};

INSTANTIATE_TEST_SUITE_P(
    Variances, PeltraxQuasi,
    ::testing::Values(Fit{1, "mu", kPeriods, true}, Fit{2, "binomial", kPeriods, false},
                      Fit{3, "mu15", {"Intercept", "size"}, true}),
    [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

// The variance mu is the Poisson variance: the built-in distribution with an
// overdispersion scale gives the same estimates and standard errors, and its
// scale is the quasi-likelihood's Pearson scale. Twice the mean leaves the
// estimates and standard errors as they are (the scale halves); its
// quasi-likelihood, integrated numerically from y, is half the Poisson
// deviance over 2.
TEST(PeltraxQuasiForms, TheGeneratedVarianceIsTheBuiltInOne) {
    const Table quasi = table(1, "parameterestimates");
    const Table poisson = table(4, "parameterestimates");
    const Table twice = table(5, "parameterestimates");
    ASSERT_TRUE(quasi.exists && poisson.exists && twice.exists);
    for (std::size_t i = 0; i < kPeriods.size(); ++i) {
        SCOPED_TRACE(kPeriods[i]);
        for (const Table* t : {&poisson, &twice}) {
            EXPECT_NEAR(table_number(*t, i, "Estimate"), table_number(quasi, i, "Estimate"), 1e-7);
            EXPECT_LT(relative_difference(table_number(*t, i, "StdErr"), table_number(quasi, i, "StdErr")), 1e-6);
        }
    }
    const Table cp = table(4, "covparms");
    ASSERT_TRUE(cp.exists);
    EXPECT_LT(relative_difference(table_number(cp, 0, "Estimate"), ref("mu", "scale")), 1e-6);
    EXPECT_LT(relative_difference(fit_statistic(5, "Pearson Chi-Square / DF"), ref("mu", "scale") / 2), 1e-7);
    EXPECT_LT(relative_difference(fit_statistic(5, "-2 Log Quasi-Likelihood"), ref("twice_mu", "m2lql")), 1e-8);
}

}  // namespace
