// The PELTRAX example of distributions taken from the data without random
// effects (examples/peltrax_byobs_fixed.ovr): each row's log likelihood is
// that of its own distribution, and every distribution with a scale has a
// scale parameter of its own. With fixed effects of their own per
// distribution the joint fit is the separate fits side by side, so the
// reference (examples/tests/reference/peltrax_byobs_fixed_reference.{R,csv})
// takes lm and glm, writes the joint -2 log L out with every constant and
// differentiates it numerically for the standard errors (scales included).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_byobs_fixed_reference.csv", model, quantity, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

Table table(int step, const std::string& name) {
    return load_table(examples_test::example_output("peltrax_byobs_fixed") /
                      ("s" + std::to_string(step) + "_" + name + ".csv"));
}

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

struct JointFit {
    int step;
    const char* model;
    std::vector<std::string> rows;  // the estimates table's rows, scales last
};

class PeltraxByObsFixed : public ::testing::TestWithParam<JointFit> {};

// The fixed effects of every distribution, the scale of each distribution
// that has one (labelled with the distribution's name, in order of first
// occurrence), their standard errors from the Hessian of -2 log L, and
// -2 log L with every constant of the three distributions.
TEST_P(PeltraxByObsFixed, EstimatesAreThoseOfTheSeparateFits) {
    const JointFit& f = GetParam();
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates";
    ASSERT_EQ(pe.rows.size(), f.rows.size());
    for (std::size_t i = 0; i < f.rows.size(); ++i) {
        SCOPED_TRACE(f.rows[i]);
        const bool scale = f.rows[i].rfind("Scale", 0) == 0;
        EXPECT_EQ(pe.cell(i, "Effect"), scale ? "Scale (" + f.rows[i].substr(6, f.rows[i].size() - 7) + ")"
                                              : f.rows[i]);
        // The default GCONV stops the joint Newton run within 3e-5 of the
        // separate fits (its path depends on the columns' working form).
        EXPECT_LT(rel(number(pe, i, "Estimate"), ref(f.model, "estimate", f.rows[i])), 3e-5);
        EXPECT_LT(rel(number(pe, i, "StdErr"), ref(f.model, "stderr", f.rows[i])), 1e-4);
    }
    const Table fs = table(f.step, "fitstatistics");
    ASSERT_TRUE(fs.exists);
    EXPECT_NEAR(number(fs, 0, "Value"), ref(f.model, "m2ll"), 1e-6);
    // Fixed effects and every scale are counted in the criteria.
    EXPECT_NEAR(number(fs, 1, "Value") - number(fs, 0, "Value"), 2.0 * double(f.rows.size()), 1e-9);
    // The separate fits' -2 log L add up to the joint one.
    EXPECT_NEAR(ref(f.model, "m2ll_separate"), ref(f.model, "m2ll"), 1e-8);
}

INSTANTIATE_TEST_SUITE_P(
    Fits, PeltraxByObsFixed,
    ::testing::Values(JointFit{1, "normal_poisson", {"inorm", "ipois", "xn", "xp", "Scale(Normal)"}},
                      JointFit{2,
                               "normal_gamma_poisson",
                               {"inn", "ig", "ip", "xn", "xg", "xp", "Scale(Normal)", "Scale(Gamma)"}}));

// Rows of one distribution (and link, when the link comes from the data
// too) give the fit of the distribution (and link) given by name.
TEST(PeltraxByObsFixedOneDistribution, EqualsTheNamedDistribution) {
    for (const auto [by_step, named_step] : {std::pair{3, 4}, std::pair{5, 6}}) {
        SCOPED_TRACE(by_step);
        const Table by_obs = table(by_step, "parameterestimates"), named = table(named_step, "parameterestimates");
        ASSERT_TRUE(by_obs.exists && named.exists);
        ASSERT_EQ(by_obs.rows.size(), named.rows.size());
        for (std::size_t i = 0; i < named.rows.size(); ++i) {
            EXPECT_NEAR(number(by_obs, i, "Estimate"), number(named, i, "Estimate"), 1e-6);
            EXPECT_NEAR(number(by_obs, i, "StdErr"), number(named, i, "StdErr"), 1e-6);
        }
        EXPECT_NEAR(number(table(by_step, "fitstatistics"), 0, "Value"),
                    number(table(named_step, "fitstatistics"), 0, "Value"), 1e-7);
    }
}

}  // namespace
