// The PELTRAX example of distributions taken from the data by
// pseudo-likelihood (examples/peltrax_byobs_pl.ovr): binary outcomes and
// counts of each subject sharing one random intercept, each row linearised
// by its own distribution and link. The reference
// (examples/tests/reference/peltrax_byobs_pl_reference.{R,csv}) writes the
// linearisation and the linear mixed model of the pseudo-data out densely
// and iterates them to their fixed point, by the restricted (RSPL) and the
// full (MSPL) likelihood of the pseudo-data; a normal response beside a
// Poisson one has its scale on its own rows.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_byobs_pl_reference.csv",
                                       model, quantity, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

Table table(int step, const std::string& name) {
    return load_table(examples_test::example_output("peltrax_byobs_pl") /
                      ("s" + std::to_string(step) + "_" + name + ".csv"));
}

struct PlFit {
    int step;
    const char* model;
};

class PeltraxByObsPseudoLikelihood : public ::testing::TestWithParam<PlFit> {};

// The fixed effects of both distributions with their standard errors and
// the variance of the shared intercept at the fixed point of the
// linearisation.
TEST_P(PeltraxByObsPseudoLikelihood, FixedPointIsTheWrittenOutLinearisation) {
    const PlFit& f = GetParam();
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists) << "no ParameterEstimates";
    const char* fixed[] = {"ib", "ip", "xb", "xp"};
    ASSERT_EQ(pe.rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(fixed[i]);
        EXPECT_EQ(pe.cell(i, "Effect"), fixed[i]);
        EXPECT_NEAR(number(pe, i, "Estimate"), ref(f.model, "estimate", fixed[i]), 1e-7);
        EXPECT_NEAR(number(pe, i, "StdErr"), ref(f.model, "stderr", fixed[i]), 1e-7);
    }
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 1u);
    EXPECT_EQ(cp.cell(0, "CovParm"), "Intercept");
    EXPECT_NEAR(number(cp, 0, "Estimate"), ref(f.model, "estimate", "Intercept"), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxByObsPseudoLikelihood,
                         ::testing::Values(PlFit{1, "rspl"}, PlFit{2, "mspl"}),
                         [](const auto& info) { return std::string(info.param.model); });

// Rows of one distribution give the fit of the distribution given by name.
TEST(PeltraxByObsPseudoLikelihoodOneDistribution, EqualsTheNamedDistribution) {
    for (const char* name : {"parameterestimates", "covparms"}) {
        SCOPED_TRACE(name);
        const Table by_obs = table(3, name), named = table(4, name);
        ASSERT_TRUE(by_obs.exists && named.exists);
        ASSERT_EQ(by_obs.rows.size(), named.rows.size());
        for (std::size_t i = 0; i < named.rows.size(); ++i) {
            EXPECT_NEAR(number(by_obs, i, "Estimate"), number(named, i, "Estimate"), 1e-9);
            EXPECT_NEAR(number(by_obs, i, "StdErr"), number(named, i, "StdErr"), 1e-9);
        }
    }
}

// A normal and a Poisson response: the normal rows' residual variance is a
// covariance parameter of their pseudo-data alone
// (examples/tests/reference/peltrax_byobs_pl_scale_reference.{R,csv}).
TEST(PeltraxByObsPseudoLikelihoodScale, BelongsToTheScaledRowsOnly) {
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_byobs_pl_scale_reference.csv";
    auto want = [&](const char* quantity, const char* name) {
        return examples_test::reference_in(file, "rspl_scale", quantity, name);
    };
    const Table pe = table(5, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    const char* fixed[] = {"inorm", "ipois", "xn", "xp"};
    ASSERT_EQ(pe.rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(fixed[i]);
        EXPECT_NEAR(number(pe, i, "Estimate"), want("estimate", fixed[i]), 1e-7);
        EXPECT_NEAR(number(pe, i, "StdErr"), want("stderr", fixed[i]), 1e-7);
    }
    const Table cp = table(5, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 2u);
    const char* covparms[] = {"Intercept", "Residual"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cp.cell(i, "CovParm"), covparms[i]);
        EXPECT_NEAR(number(cp, i, "Estimate"), want("estimate", covparms[i]), 1e-6);
    }
}

// Rows of one distribution with a scale: the named distribution's fit, whose
// scale is profiled, to the accuracy of the two searches.
TEST(PeltraxByObsPseudoLikelihoodScale, OneScaledDistributionEqualsTheNamedOne) {
    for (const char* name : {"parameterestimates", "covparms"}) {
        SCOPED_TRACE(name);
        const Table by_obs = table(6, name), named = table(7, name);
        ASSERT_TRUE(by_obs.exists && named.exists);
        ASSERT_EQ(by_obs.rows.size(), named.rows.size());
        for (std::size_t i = 0; i < named.rows.size(); ++i) {
            EXPECT_NEAR(number(by_obs, i, "Estimate"), number(named, i, "Estimate"),
                        1e-5 * std::fabs(number(named, i, "Estimate")));
            EXPECT_NEAR(number(by_obs, i, "StdErr"), number(named, i, "StdErr"),
                        1e-5 * number(named, i, "StdErr"));
        }
    }
}

}  // namespace
