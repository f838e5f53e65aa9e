// The OUTPUT data sets of examples/peltrax_byobs_output.ovr: a normal, a
// gamma and a Poisson response of each subject sharing one random intercept,
// the distribution named by kind, fitted by RSPL and by the Laplace method,
// and the same responses without random effects.
// Each row's variances carry its own distribution's scale on the residual
// part. The reference (examples/tests/reference/peltrax_byobs_output_reference.{R,csv})
// finds the random intercepts again at the fits of
// peltrax_byobs_scales_reference.csv (the pseudo-data fixed point, the
// subjects' modes) and writes out the variances of subjects 1 to 4.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

struct Column {
    const char* name;      // in the OUTPUT data set
    const char* quantity;  // in the reference
};

struct Case {
    const char* data_set;
    const char* model;
    double tolerance;  // relative
    bool marginal;     // the marginal variances exist
};

class PeltraxByObsOutput : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxByObsOutput, VariancesTakeEachRowsOwnScale) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_byobs_output_reference.csv";
    const fs::path out = examples_test::example_output("peltrax_byobs_output");
    const Table t = examples_test::load_table(out / (std::string(c.data_set) + ".csv"));
    ASSERT_TRUE(t.exists) << "no " << c.data_set << " in " << out;
    ASSERT_EQ(t.rows.size(), 600u);
    const Column always[] = {{"eta", "pred"}, {"eta_pa", "pred_pa"}, {"v", "variance"}, {"vmu", "variance_ilink"},
                             {"pr", "pearson"}};
    for (std::size_t i = 0; i < 48; ++i) {
        const std::string obs = std::to_string(i + 1);
        const std::string kind = t.cell(i, "kind");
        SCOPED_TRACE("observation " + obs + " (" + kind + ")");
        for (const Column& k : always) {
            const double want = examples_test::reference_in(file, c.model, k.quantity, obs);
            EXPECT_NEAR(examples_test::table_number(t, i, k.name), want, c.tolerance * std::fabs(want) + 1e-9)
                << k.name;
        }
        if (!c.marginal) continue;
        const double v_pa = examples_test::reference_in(file, c.model, "variance_pa", obs);
        EXPECT_NEAR(examples_test::table_number(t, i, "v_pa"), v_pa, c.tolerance * v_pa) << "v_pa";
        // The data-scale marginal variance exists for the identity link only.
        if (kind == "Normal")
            EXPECT_NEAR(examples_test::table_number(t, i, "vmu_pa"), v_pa, c.tolerance * v_pa);
        else
            EXPECT_TRUE(std::isnan(examples_test::table_number(t, i, "vmu_pa")));
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxByObsOutput,
                         ::testing::Values(Case{"scales_pl", "rspl", 1e-6, true},
                                           Case{"scales_laplace", "laplace", 1e-5, false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

// Without random effects: the fit of peltrax_byobs_fixed_reference.csv
// (maximum likelihood in R), each row's variance from its closed form there:
// the normal rows' scale, the gamma rows' scale times mu^2, the counts' mu.
TEST(PeltraxByObsOutputFixed, VariancesTakeEachRowsOwnScale) {
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_byobs_fixed_reference.csv";
    const auto want = [&](const std::string& name) {
        return examples_test::reference_in(file, "normal_gamma_poisson", "estimate", name);
    };
    const fs::path out = examples_test::example_output("peltrax_byobs_output");
    const Table t = examples_test::load_table(out / "scales_fixed.csv");
    ASSERT_TRUE(t.exists) << "no scales_fixed in " << out;
    ASSERT_GT(t.rows.size(), 0u);
    const char* const fixed[] = {"inn", "ig", "ip", "xn", "xg", "xp"};
    const double phi_n = want("Scale(Normal)"), phi_g = want("Scale(Gamma)");
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        const std::string kind = t.cell(i, "kind");
        SCOPED_TRACE("row " + std::to_string(i + 1) + " (" + kind + ")");
        double eta = 0;
        for (const char* b : fixed) eta += examples_test::table_number(t, i, b) * want(b);
        ASSERT_NEAR(examples_test::table_number(t, i, "eta"), eta, 1e-6);
        const double mu = kind == "Normal" ? eta : std::exp(eta);
        const double v = kind == "Normal" ? phi_n : kind == "Gamma" ? phi_g : 1 / mu;
        const double vmu = kind == "Normal" ? phi_n : kind == "Gamma" ? phi_g * mu * mu : mu;
        EXPECT_NEAR(examples_test::table_number(t, i, "v"), v, 1e-5 * v);
        EXPECT_NEAR(examples_test::table_number(t, i, "vmu"), vmu, 1e-5 * vmu);
        const double y = examples_test::table_number(t, i, "y");
        EXPECT_NEAR(examples_test::table_number(t, i, "pr"), (y - mu) / std::sqrt(vmu), 1e-5 * (1 + std::fabs(y - mu)));
    }
}

}  // namespace
