// The PELTRAX example of responses with a scale parameter or none
// (examples/peltrax_dist.ovr) runs through the whole host, and each fit
// agrees with a direct maximisation of its log likelihood in R
// (examples/tests/reference/peltrax_dist_reference.{R,csv}): -2 log
// likelihood, the fixed effects and the scale with their standard errors.
// Before the intercept started at the link of the mean response and the
// scale at a moment estimate, the negative binomial fit stopped at an
// invalid starting point and the inverse Gaussian one at a starting point
// without a mean.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_dist_reference.csv", model, quantity,
        name);
}

Table step_table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_dist"), step, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double rel(double got, double want) { return examples_test::relative_difference(got, want); }

struct DistCase {
    int step;
    const char* model;  // model name of the reference file
    bool scale;         // the distribution has a scale parameter
};

class PeltraxDist : public ::testing::TestWithParam<DistCase> {};

// ParameterEstimates: the intercept, periods 1 to 3, the zero level 4 and,
// for a distribution with one, the scale.
TEST_P(PeltraxDist, FitAgreesWithTheMaximisedLikelihood) {
    const DistCase& c = GetParam();
    examples_test::expect_converged_fit(step_table(c.step, "convergencestatus"),
                                        step_table(c.step, "fitstatistics"), ref(c.model, "m2ll"),
                                        1e-6);

    const Table pe = step_table(c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), c.scale ? 6u : 5u);
    const struct {
        std::size_t row;
        const char* effect;
        const char* level;
        const char* name;  // reference name, null for the zero level
    } rows[] = {{0, "Intercept", "", "Intercept"}, {1, "period", "1", "period1"},
                {2, "period", "2", "period2"},     {3, "period", "3", "period3"},
                {4, "period", "4", nullptr},       {5, "Scale", "", "Scale"}};
    for (const auto& r : rows) {
        if (r.row == 5 && !c.scale) break;
        SCOPED_TRACE(r.effect + std::string(" ") + r.level);
        EXPECT_EQ(pe.cell(r.row, "Effect"), r.effect);
        EXPECT_EQ(pe.cell(r.row, "period"), r.level);
        if (r.name == nullptr) {
            EXPECT_EQ(number(pe, r.row, "Estimate"), 0.0);
            continue;
        }
        // Estimates to the precision of R's optimiser; standard errors to
        // that of a numerical Hessian.
        const double want = ref(c.model, "estimate", r.name);
        EXPECT_LT(std::fabs(number(pe, r.row, "Estimate") - want),
                  1e-5 * std::max(1.0, std::fabs(want)));
        EXPECT_LT(rel(number(pe, r.row, "StdErr"), ref(c.model, "stderr", r.name)), 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Distributions, PeltraxDist,
    ::testing::Values(DistCase{1, "negbin", true}, DistCase{2, "geometric", false},
                      DistCase{3, "gamma", true}, DistCase{4, "invgauss", true},
                      DistCase{5, "exponential", false}, DistCase{6, "t", true},
                      DistCase{7, "beta", true}),
    [](const ::testing::TestParamInfo<DistCase>& i) { return std::string(i.param.model); });

}  // namespace
