// The PELTRAX example of responses of several distributions and a random
// intercept per subject (examples/peltrax_laplace_families.ovr: an inverse
// Gaussian response with the log link, a t response with 4 degrees of
// freedom, geometric and exponential responses with the log link, a
// lognormal response, exponential times with censored rows marked by the
// statements) runs through the whole host. The Laplace and five-point quadrature
// fits agree with the criteria written out in R
// (examples/tests/reference/peltrax_laplace_families_reference.{R,csv}: each
// subject's mode by Newton's method, statmod's Gauss-Hermite nodes, nlminb,
// standard errors from numDeriv's Hessian): -2 log likelihood, the fixed
// effects, the variance and the scale (where the distribution has one) with
// their standard errors. The censored times agree with the survival log
// likelihood written out the same way
// (examples/tests/reference/peltrax_laplace_censored_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>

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
    bool scale = true;
    const char* reference = "peltrax_laplace_families_reference.csv";
};

class PeltraxLaplaceFamilies : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxLaplaceFamilies, AgreesWithTheCriterionWrittenOutInR) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference" / c.reference;
    const auto want = [&](const std::string& quantity, const std::string& name = "") {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_laplace_families");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    const Table cp = examples_test::step_table(out, c.step, "covparms");
    const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
    ASSERT_TRUE(pe.exists && cp.exists && fit.exists);
    ASSERT_EQ(pe.rows.size(), 2u);
    ASSERT_EQ(cp.rows.size(), c.scale ? 2u : 1u);
    if (c.scale) EXPECT_EQ(cp.cell(1, "CovParm"), "Scale");
    EXPECT_NEAR(number(fit, 0, "Value"), want("neg2loglik"), 1e-8 * want("neg2loglik"));
    const struct {
        const Table& t;
        std::size_t row;
        const char* name;
    } rows[] = {{pe, 0, "Intercept"}, {pe, 1, "x"}, {cp, 0, "s"}, {cp, 1, "Scale"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.t.rows.size() <= r.row) continue;
        EXPECT_NEAR(number(r.t, r.row, "Estimate"), want("estimate", r.name), 1e-5 * std::fabs(want("estimate", r.name)));
        EXPECT_NEAR(number(r.t, r.row, "StdErr"), want("stderr", r.name), 1e-4 * want("stderr", r.name));
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxLaplaceFamilies,
                         ::testing::Values(Case{1, "laplace"}, Case{2, "quad5"}, Case{3, "t_laplace"},
                                           Case{4, "t_quad5"}, Case{5, "geom_laplace", false},
                                           Case{6, "geom_quad5", false}, Case{7, "expo_laplace", false},
                                           Case{8, "expo_quad5", false}, Case{9, "logn_laplace"},
                                           Case{10, "logn_quad5"},
                                           Case{11, "cens_laplace", false, "peltrax_laplace_censored_reference.csv"},
                                           Case{12, "cens_quad5", false, "peltrax_laplace_censored_reference.csv"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

// The censored times with the distribution taken from a variable ("Expo" on
// every row, DIST=BYOBS): the same fit as DIST=EXPONENTIAL with the same
// _CENSOR_, by the Laplace approximation (step 13 against 11) and by
// quadrature (14 against 12), to 1e-8: the named Laplace fit ends where its
// steps change -2 log L by its rounding (FCONV), 3e-9 short of the
// optimum in the intercept that the fit by observation reaches.
TEST(PeltraxLaplaceFamilies, CensoredTimesByObservationAreTheExponentialFit) {
    const fs::path out = examples_test::example_output("peltrax_laplace_families");
    for (const auto& [by_obs, named] : {std::pair{13, 11}, std::pair{14, 12}}) {
        SCOPED_TRACE(by_obs);
        const Table conv = examples_test::step_table(out, by_obs, "convergencestatus");
        ASSERT_TRUE(conv.exists);
        EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
        for (const char* name : {"parameterestimates", "covparms", "fitstatistics"}) {
            const Table a = examples_test::step_table(out, by_obs, name);
            const Table b = examples_test::step_table(out, named, name);
            ASSERT_TRUE(a.exists && b.exists) << name;
            ASSERT_EQ(a.rows.size(), b.rows.size()) << name;
            const bool fit = std::string(name) == "fitstatistics";
            for (std::size_t r = 0; r < b.rows.size(); ++r)
                for (const char* column : {"Estimate", "StdErr", "Value"}) {
                    if (fit != (std::string(column) == "Value")) continue;
                    // The Pearson statistic is left out: the named fit takes
                    // the whole likelihood from the statements.
                    if (fit && b.cell(r, "Descr").find("Pearson") != std::string::npos) continue;
                    const double want = number(b, r, column);
                    EXPECT_NEAR(number(a, r, column), want, 1e-8 * std::max(1.0, std::fabs(want)))
                        << name << " row " << r << " " << column;
                }
        }
    }
}

}  // namespace
