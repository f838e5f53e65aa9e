// The PELTRAX example of a variance given by the programming statements
// under the Laplace approximation and quadrature
// (examples/peltrax_user_variance.ovr) runs through the whole host: the
// response is normal with the statements' variance. Against R
// (examples/tests/reference/peltrax_user_variance_reference.{R,csv}): a
// variance held at 2500 against the exact normal marginal likelihood, one
// proportional to the squared mean against the Laplace and nine-point
// adaptive quadrature criteria written out there, then with the factor of
// the squared mean the scale parameter (_PHI_) estimated with the others;
// -2 log likelihood, estimates and standard errors. A distribution other
// than the normal is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

struct Case {
    int step;
    const char* model;
    bool scale = false;
};

class PeltraxUserVariance : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxUserVariance, AgreesWithTheMarginalLikelihoodInR) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_user_variance_reference.csv";
    const auto want = [&](const std::string& quantity, const std::string& name = "") {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_user_variance");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    const Table cp = examples_test::step_table(out, c.step, "covparms");
    const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
    ASSERT_TRUE(pe.exists && cp.exists && fit.exists);
    ASSERT_EQ(pe.rows.size(), 1u);
    // A scale parameter only where the variance reads _PHI_.
    ASSERT_EQ(cp.rows.size(), c.scale ? 2u : 1u);
    EXPECT_NEAR(number(fit, 0, "Value"), want("neg2loglik"), 1e-10 * want("neg2loglik"));
    // The intercept to 2e-9: -2 log L is flat in it (its standard error is
    // 17), and the search ends where its steps change -2 log L by its
    // rounding, a gradient of about 1e-8 short of the optimum.
    EXPECT_NEAR(number(pe, 0, "Estimate"), want("estimate", "Intercept"), 2e-9 * want("estimate", "Intercept"));
    EXPECT_NEAR(number(cp, 0, "Estimate"), want("estimate", "Batch"), 1e-6 * want("estimate", "Batch"));
    EXPECT_NEAR(number(pe, 0, "StdErr"), want("stderr", "Intercept"), 1e-5 * want("stderr", "Intercept"));
    EXPECT_NEAR(number(cp, 0, "StdErr"), want("stderr", "Batch"), 1e-5 * want("stderr", "Batch"));
    if (!c.scale) return;
    EXPECT_EQ(cp.cell(1, "CovParm"), "Residual");
    EXPECT_NEAR(number(cp, 1, "Estimate"), want("estimate", "Residual"), 1e-6 * want("estimate", "Residual"));
    EXPECT_NEAR(number(cp, 1, "StdErr"), want("stderr", "Residual"), 1e-4 * want("stderr", "Residual"));
}

INSTANTIATE_TEST_SUITE_P(Steps, PeltraxUserVariance,
                         ::testing::Values(Case{1, "constant"}, Case{2, "constant"}, Case{3, "laplace_mu2"},
                                           Case{4, "quad9_mu2"}, Case{5, "laplace_phi_mu2", true},
                                           Case{6, "quad9_phi_mu2", true}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.model) + "_" + std::to_string(i.param.step);
                         });

TEST(PeltraxUserVarianceRefusals, OtherDistributionIsRefused) {
    struct Refusal {
        const char* name;
        const char* variance;
        const char* options;
        const char* text;
    };
    for (const Refusal& c : {Refusal{"poisson", "_VARIANCE_ = 2500;", " / dist=poisson", "needs the normal"},
                             Refusal{"poisson phi", "_VARIANCE_ = _PHI_*_MU_;", " / dist=poisson", "needs the normal"}}) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r =
            examples_test::program_runs("ovr_peltrax_user_variance")
                .once(c.name, std::string("proc peltrax data=dyestuff method=laplace;\n  class Batch;\n  ") +
                                  c.variance + "\n  model Yield =" + c.options +
                                  ";\n  random intercept / subject=Batch;\nrun;\n");
        EXPECT_NE(r.log.find("ERROR"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find(c.text), std::string::npos) << r.log;
        EXPECT_EQ(examples_test::step_table(r.out, 1, "parameterestimates").exists, false);
    }
}

}  // namespace
