// The OUTPUT data sets of examples/peltrax_scale_output.ovr: negative
// binomial counts with a random intercept (Laplace, RSPL) or AR(1) residuals
// (RSPL), and beta rates with a random intercept (Laplace). The variance
// function holds the scale: the counts' variances are 1/mu + k on the linear
// predictor's scale and mu + k mu^2 on the data scale, the rates'
// 1/(mu (1 - mu) (1 + phi)) and mu (1 - mu) / (1 + phi). The Laplace fits are
// checked against glmmTMB (examples/tests/reference/peltrax_scale_output_reference.{R,csv});
// the pseudo-likelihood fits against their own Scale and predictions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

struct LaplaceCase {
    const char* data_set;
    const char* model;  // in the reference
    std::size_t rows;
    std::vector<const char*> columns;
};

class PeltraxScaleOutputLaplace : public ::testing::TestWithParam<LaplaceCase> {};

TEST_P(PeltraxScaleOutputLaplace, VariancesAgreeWithGlmmTMB) {
    const LaplaceCase& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_scale_output_reference.csv";
    const fs::path out = examples_test::example_output("peltrax_scale_output");
    const Table t = examples_test::load_table(out / (std::string(c.data_set) + ".csv"));
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), c.rows);
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const std::string obs = std::to_string(i + 1);
        SCOPED_TRACE("observation " + obs);
        for (const char* k : c.columns) {
            const double want = examples_test::reference_in(file, c.model, k, obs);
            EXPECT_NEAR(examples_test::table_number(t, i, k), want, 2e-4 * std::max(std::fabs(want), 1.0)) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxScaleOutputLaplace,
                         ::testing::Values(LaplaceCase{"negbin_laplace", "laplace", 60, {"mu", "v", "vmu", "prmu"}},
                                           LaplaceCase{"beta_laplace", "beta", 240, {"mu", "v", "vmu"}}),
                         [](const ::testing::TestParamInfo<LaplaceCase>& i) { return std::string(i.param.model); });

// The pseudo-likelihood fits: each row's variances from the step's own
// Scale and the row's linear predictor (with the random intercept).
class PeltraxScaleOutputPl : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(PeltraxScaleOutputPl, VariancesHoldTheScale) {
    const fs::path out = examples_test::example_output("peltrax_scale_output");
    const Table t = examples_test::load_table(out / (std::string(GetParam().first) + ".csv"));
    const Table cp = examples_test::step_table(out, GetParam().second, "covparms");
    ASSERT_TRUE(t.exists && cp.exists);
    double k = std::nan("");
    for (std::size_t r = 0; r < cp.rows.size(); ++r)
        if (cp.cell(r, "CovParm") == "Scale") k = examples_test::table_number(cp, r, "Estimate");
    ASSERT_GT(k, 0.01);
    ASSERT_EQ(t.rows.size(), 60u);
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        SCOPED_TRACE("observation " + std::to_string(i + 1));
        const double mu = std::exp(examples_test::table_number(t, i, "eta"));
        EXPECT_NEAR(examples_test::table_number(t, i, "v"), 1 / mu + k, 1e-9);
        EXPECT_NEAR(examples_test::table_number(t, i, "vmu"), mu + k * mu * mu, 1e-9 * mu * mu);
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxScaleOutputPl,
                         ::testing::Values(std::make_pair("negbin_rspl", 2), std::make_pair("negbin_ar1", 3)),
                         [](const auto& i) { return std::string(i.param.first); });

}  // namespace
