// The PELTRAX example of Laplace fits with the probit and complementary
// log-log links and of a beta response (examples/peltrax_laplace_links.ovr)
// runs through the whole host with its tables saved, and agrees with
// glmmTMB, whose Laplace approximation takes the observed Hessian of the
// random effects as these fits do (glmer's takes the expected one, which
// differs for links other than the canonical one): the herd data with the
// same links, the beta response with its beta family; and the probit model
// by quadrature with 25 points against glmer with nAGQ = 25
// (examples/tests/reference/peltrax_laplace_links_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::relative_difference;
using examples_test::table_number;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_links_reference.csv", model, quantity, name);
}

examples_test::Table table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_laplace_links"), step, name);
}

struct Fit {
    int step;
    const char* model;
    std::vector<std::pair<std::size_t, const char*>> fixed;  // ParameterEstimates row, reference name
    std::vector<const char*> covparms;                      // reference names, in table order
};

const Fit kFits[] = {
    {1, "cbpp_probit", {{0, "Intercept"}, {1, "period 1"}, {2, "period 2"}, {3, "period 3"}}, {"herd"}},
    {2, "cbpp_cloglog", {{0, "Intercept"}, {1, "period 1"}, {2, "period 2"}, {3, "period 3"}}, {"herd"}},
    {3, "beta_logit", {{0, "Intercept"}, {1, "x"}}, {"s", "Scale"}},
    {4, "cbpp_probit_quad25", {{0, "Intercept"}, {1, "period 1"}, {2, "period 2"}, {3, "period 3"}}, {"herd"}},
};

class PeltraxLaplaceLinks : public ::testing::TestWithParam<Fit> {};

// -2 log L to 1e-8 relative, fixed effects and covariance parameters to
// 1e-5, standard errors of the fixed effects to 1e-3 (the peers' Hessians
// are numerical).
TEST_P(PeltraxLaplaceLinks, AgreesWithThePeer) {
    const Fit& f = GetParam();
    const auto fit = table(f.step, "fitstatistics");
    examples_test::expect_converged_fit(table(f.step, "convergencestatus"), fit, ref(f.model, "m2ll"),
                                        1e-8 * std::fabs(ref(f.model, "m2ll")));
    const auto pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    for (const auto& [row, name] : f.fixed) {
        SCOPED_TRACE(name);
        const double b = table_number(pe, row, "Estimate");
        EXPECT_NEAR(b, ref(f.model, "estimate", name), 1e-5 * std::max(1.0, std::fabs(b)));
        EXPECT_LT(relative_difference(table_number(pe, row, "StdErr"), ref(f.model, "stderr", name)), 1e-3);
    }
    const auto cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), f.covparms.size());
    for (std::size_t i = 0; i < f.covparms.size(); ++i) {
        SCOPED_TRACE(f.covparms[i]);
        EXPECT_LT(relative_difference(table_number(cp, i, "Estimate"), ref(f.model, "covparm", f.covparms[i])),
                  1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxLaplaceLinks, ::testing::ValuesIn(kFits),
                         [](const auto& info) { return std::string(info.param.model); });

}  // namespace
