// The PELTRAX example of GROUP= under the Laplace approximation and adaptive
// quadrature (examples/peltrax_laplace_groups.ovr) runs through the whole
// host. Each level of the GROUP= effect has a covariance block and a
// variance of its own: lme4's fits with one term per level
// (examples/tests/reference/peltrax_laplace_groups_reference.{R,csv}) are the
// same models. A normal response by either method is lmer's exact maximum
// likelihood fit; the binary one by the Laplace approximation is glmer's
// model, its criterion written out in R and minimised there (glmer's own
// deviance function is about 3e-5 above it at the same point).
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

struct Case {
    int step;
    const char* model;
    std::vector<std::string> fixed;     // the estimates' rows with a parameter, in order
    std::vector<std::string> covparms;  // the rows of CovParms
    std::vector<std::string> groups;    // their Group column
};

class PeltraxLaplaceGroups : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxLaplaceGroups, EachLevelHasItsOwnVarianceAsInLme4) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_groups_reference.csv";
    const auto want = [&](const std::string& quantity, const std::string& name = "") {
        return examples_test::reference_in(file, c.model, quantity, name);
    };
    const fs::path out = examples_test::example_output("peltrax_laplace_groups");
    const Table conv = examples_test::step_table(out, c.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");

    const Table pe = examples_test::step_table(out, c.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    std::size_t k = 0;
    for (std::size_t r = 0; r < pe.rows.size(); ++r) {
        const double estimate = examples_test::table_number(pe, r, "Estimate");
        if (pe.cell(r, "StdErr") == ".") continue;  // a zero level
        ASSERT_LT(k, c.fixed.size());
        SCOPED_TRACE(c.fixed[k]);
        const double w = want("estimate", c.fixed[k++]);
        EXPECT_NEAR(estimate, w, 1e-6 * std::max(1.0, std::fabs(w)));
    }
    EXPECT_EQ(k, c.fixed.size());

    const Table cp = examples_test::step_table(out, c.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), c.covparms.size());
    for (std::size_t r = 0; r < cp.rows.size(); ++r) {
        SCOPED_TRACE(c.covparms[r]);
        const double w = want("covparm", c.covparms[r]);
        EXPECT_NEAR(examples_test::table_number(cp, r, "Estimate"), w, 1e-5 * w);
        EXPECT_EQ(cp.cell(r, "Group"), c.groups[r]);
    }
    const Table fit = examples_test::step_table(out, c.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_NEAR(examples_test::table_number(fit, 0, "Value"), want("m2ll"), 1e-10 * want("m2ll"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PeltraxLaplaceGroups,
    ::testing::Values(Case{1, "arm_int", {"Intercept", "day"}, {"A", "B", "Residual"}, {"arm A", "arm B", ""}},
                      Case{2, "clinic_int", {"Intercept", "day"}, {"c1", "c2", "Residual"},
                           {"clinic c1", "clinic c2", ""}},
                      Case{3, "btype_int", {"Intercept", "Anger", "GenderF", "btypecurse", "btypescold"},
                           {"curse", "scold", "shout"}, {"btype curse", "btype scold", "btype shout"}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

}  // namespace
