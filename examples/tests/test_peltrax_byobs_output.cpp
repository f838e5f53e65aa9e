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
        // A value near 0 (a Pearson residual) is held to the fit's own
        // precision about the means, 1e-7 absolute.
        for (const Column& k : always) {
            const double want = examples_test::reference_in(file, c.model, k.quantity, obs);
            EXPECT_NEAR(examples_test::table_number(t, i, k.name), want, c.tolerance * std::fabs(want) + 1e-7)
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

// One gamma response with a random intercept: its scale is the Residual
// covariance parameter, profiled by default and a parameter of the
// optimisation with NOPROFILE, the same fit either way; under the Laplace
// method the Scale parameter. The conditional variance of the pseudo-data
// is that scale, the conditional data-scale variance phi mu^2, the
// marginal one adds the intercept's variance.
TEST(PeltraxOutputScale, OneScaleAsACovarianceParameter) {
    const std::string model =
        "  class s;\n  model y = x / dist=gamma;\n  random intercept / subject=s;\n";
    const std::string stats = "pred(ilink)=mu variance=v variance(ilink)=vmu";
    const std::string text = "proc peltrax data=gamma_times;\n" + model + "  output out=profiled " + stats +
                             " variance(noblup)=v_pa;\nrun;\n"
                             "proc peltrax data=gamma_times noprofile;\n" + model + "  output out=unprofiled " +
                             stats + " variance(noblup)=v_pa;\nrun;\n"
                             "proc peltrax data=gamma_times method=laplace;\n" + model + "  output out=laplace " +
                             stats + ";\nrun;\n";
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_byobs_output").once("one_scale", text);
    ASSERT_EQ(r.status, 0) << r.log;
    struct Step {
        int step;
        const char* data_set;
        const char* scale;
    } steps[] = {{1, "profiled", "Residual"}, {2, "unprofiled", "Residual"}, {3, "laplace", "Scale"}};
    const Table a = examples_test::load_table(r.out / "profiled.csv");
    for (const Step& st : steps) {
        SCOPED_TRACE(st.data_set);
        const Table cp = examples_test::step_table(r.out, st.step, "covparms");
        ASSERT_TRUE(cp.exists);
        ASSERT_EQ(cp.rows.size(), 2u);
        ASSERT_EQ(cp.cell(1, "CovParm"), st.scale);
        const double phi = examples_test::table_number(cp, 1, "Estimate"), s2 = examples_test::table_number(cp, 0, "Estimate");
        const Table t = examples_test::load_table(r.out / (std::string(st.data_set) + ".csv"));
        ASSERT_TRUE(t.exists);
        ASSERT_EQ(t.rows.size(), a.rows.size());
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            const double mu = examples_test::table_number(t, i, "mu");
            EXPECT_NEAR(examples_test::table_number(t, i, "v"), phi, 1e-9 * phi) << "row " << i;
            EXPECT_NEAR(examples_test::table_number(t, i, "vmu"), phi * mu * mu, 1e-9 * phi * mu * mu) << "row " << i;
            if (st.step == 3) continue;
            EXPECT_NEAR(examples_test::table_number(t, i, "v_pa"), phi + s2, 1e-9 * (phi + s2)) << "row " << i;
            // Profiled or not, the same fit and the same variances.
            for (const char* c : {"v", "v_pa", "vmu"}) {
                const double want = examples_test::table_number(a, i, c);
                EXPECT_NEAR(examples_test::table_number(t, i, c), want, 1e-6 * want) << c << " row " << i;
            }
        }
    }
}

}  // namespace
