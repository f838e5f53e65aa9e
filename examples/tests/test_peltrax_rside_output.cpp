// The OUTPUT data sets of examples/peltrax_rside_output.ovr: models whose
// residual covariance R has parameters of its own (a free scale of Poisson
// counts, first-order autoregressive residuals of counts, a residual
// variance per arm beside a random intercept of a normal response). Each
// row's residual variance is its diagonal element of R times the variance
// function; the Pearson and studentized residuals are scaled by it. The
// reference (examples/tests/reference/peltrax_rside_output_reference.{R,csv})
// refits the models in R (the pseudo-data fixed point by generalised least
// squares; REML for the normal response) and writes out every row. Two of
// the data sets miss some responses: the fits leave those rows out, and
// each still takes its diagonal element of R at its own GROUP= level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

struct Case {
    const char* data_set;
    const char* model;  // in the reference
    std::size_t rows;
    double tolerance;  // relative, absolute below 1
    std::vector<const char*> columns;  // the OUTPUT variables, named alike in the reference
    std::size_t unused = 0;            // rows whose response is missing
};

class PeltraxRsideOutput : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxRsideOutput, StatisticsTakeTheRowsDiagonalOfR) {
    const Case& c = GetParam();
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_rside_output_reference.csv";
    const fs::path out = examples_test::example_output("peltrax_rside_output");
    const Table t = examples_test::load_table(out / (std::string(c.data_set) + ".csv"));
    ASSERT_TRUE(t.exists) << "no " << c.data_set << " in " << out;
    ASSERT_EQ(t.rows.size(), c.rows);
    std::size_t unused = 0;
    for (std::size_t i = 0; i < c.rows; ++i) {
        const std::string obs = std::to_string(i + 1);
        SCOPED_TRACE("observation " + obs);
        // A row whose response is missing is not used in the fit: it has no
        // residuals, but its predictions and variances are those of its
        // place in the model.
        const bool used = !std::isnan(examples_test::table_number(t, i, "y"));
        unused += used ? 0 : 1;
        for (const char* k : c.columns) {
            const std::string name = k;
            if (!used && (name[0] == 'r' || name.rfind("pr", 0) == 0 || name.rfind("st", 0) == 0)) {
                EXPECT_TRUE(std::isnan(examples_test::table_number(t, i, k))) << k;
                continue;
            }
            const double want = examples_test::reference_in(file, c.model, k, obs);
            EXPECT_NEAR(examples_test::table_number(t, i, k), want, c.tolerance * std::max(std::fabs(want), 1.0)) << k;
        }
    }
    EXPECT_EQ(unused, c.unused);
}

INSTANTIATE_TEST_SUITE_P(
    Fits, PeltraxRsideOutput,
    ::testing::Values(Case{"rside_scale", "scale", 60, 1e-6, {"eta", "v", "vmu", "r", "pr", "prmu", "st"}},
                      Case{"rside_ar1", "ar1", 60, 1e-6, {"eta", "v", "vmu", "r", "pr", "prmu", "st"}},
                      Case{"rside_arms", "arms", 144, 2e-5, {"eta", "eta_pa", "v", "v_pa", "vmu", "pr", "pr_pa", "st_pa"}},
                      Case{"rside_ar1_missing", "ar1_missing", 60, 1e-6, {"eta", "v", "vmu", "r", "pr", "st"}, 4},
                      Case{"rside_arms_missing", "arms_missing", 144, 2e-5,
                           {"eta", "eta_pa", "v", "v_pa", "vmu", "pr", "pr_pa"}, 11}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.model); });

// A normal response with a random intercept and an R-side structure: the
// marginal variances are the diagonal of ZGZ' + R, the intercepts' variance
// plus the row's residual variance (its arm's, or the AR(1) variance), and
// given the random effects R's diagonal alone, all from the step's own
// covariance parameters. (The REML criterion of the arms is flat in the
// intercepts' variance: R's fit above agrees in it to some 1e-12 while the
// variance differs by 3e-6; here the fit is held to itself.)
struct NormalCase {
    const char* data_set;
    int step;
    const char* response;
    const char* group;  // the GROUP= variable of the residual variances, or empty
};

class PeltraxRsideOutputNormal : public ::testing::TestWithParam<NormalCase> {};

TEST_P(PeltraxRsideOutputNormal, VariancesAreTheDiagonalOfV) {
    const NormalCase& c = GetParam();
    const fs::path out = examples_test::example_output("peltrax_rside_output");
    const Table t = examples_test::load_table(out / (std::string(c.data_set) + ".csv"));
    const Table cp = examples_test::step_table(out, c.step, "covparms");
    ASSERT_TRUE(t.exists && cp.exists);
    double s2 = std::nan("");
    std::map<std::string, double> residual;  // by GROUP= label ("arm A"), "" without
    for (std::size_t k = 0; k < cp.rows.size(); ++k) {
        const std::string name = cp.cell(k, "CovParm");
        const double value = examples_test::table_number(cp, k, "Estimate");
        if (name == "Intercept") s2 = value;
        if (name == "Residual" || name == "Variance") residual[cp.col("Group") < 0 ? "" : cp.cell(k, "Group")] = value;
    }
    ASSERT_FALSE(std::isnan(s2));
    ASSERT_FALSE(t.rows.empty());
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        SCOPED_TRACE("observation " + std::to_string(i + 1));
        const std::string label = *c.group ? std::string(c.group) + " " + t.cell(i, c.group) : "";
        ASSERT_EQ(residual.count(label), 1u) << label;
        const double ra = residual[label], y = examples_test::table_number(t, i, c.response);
        EXPECT_NEAR(examples_test::table_number(t, i, "v_pa"), s2 + ra, 1e-9 * (s2 + ra));
        EXPECT_NEAR(examples_test::table_number(t, i, "v"), ra, 1e-9 * ra);
        EXPECT_NEAR(examples_test::table_number(t, i, "pr_pa"),
                    (y - examples_test::table_number(t, i, "eta_pa")) / std::sqrt(s2 + ra), 1e-9);
        EXPECT_NEAR(examples_test::table_number(t, i, "pr"),
                    (y - examples_test::table_number(t, i, "eta")) / std::sqrt(ra), 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxRsideOutputNormal,
                         ::testing::Values(NormalCase{"rside_arms", 3, "y", "arm"},
                                           NormalCase{"rside_sleep", 4, "Reaction", ""},
                                           NormalCase{"rside_sleep_np", 5, "Reaction", ""}),
                         [](const ::testing::TestParamInfo<NormalCase>& i) { return std::string(i.param.data_set); });

// Variances that differ from place to place among a patient's visits: a row
// the fit did not use for its missing response keeps its place, so it gets
// the variance of its day, as every used row of that day does.
TEST(PeltraxRsideOutputHeterogeneous, UnusedRowsTakeTheVarianceOfTheirPlace) {
    const fs::path out = examples_test::example_output("peltrax_rside_output");
    const Table t = examples_test::load_table(out / "rside_arh_missing.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 144u);
    std::size_t unused = 0;
    std::vector<double> variances;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        SCOPED_TRACE("observation " + std::to_string(i + 1));
        const bool used = !std::isnan(examples_test::table_number(t, i, "y"));
        unused += used ? 0 : 1;
        EXPECT_FALSE(std::isnan(examples_test::table_number(t, i, "eta")));
        const double v = examples_test::table_number(t, i, "v");
        ASSERT_FALSE(std::isnan(v));
        // Every patient's rows are days 1 to 6 in order.
        if (i >= 6) EXPECT_NEAR(v, examples_test::table_number(t, i % 6, "v"), 1e-9 * v);
        if (used) variances.push_back(v);
    }
    EXPECT_EQ(unused, 11u);
    // The used rows' variances are not one value: the structure is heterogeneous.
    ASSERT_FALSE(variances.empty());
    const auto [low, high] = std::minmax_element(variances.begin(), variances.end());
    EXPECT_GT(*high - *low, 0.1 * *high);
}

// The residual scale profiled or a parameter of its own: one fit, one set
// of statistics.
TEST(PeltraxRsideOutputProfile, ProfiledScaleGivesTheSameStatistics) {
    const fs::path out = examples_test::example_output("peltrax_rside_output");
    const Table a = examples_test::load_table(out / "rside_sleep.csv");
    const Table b = examples_test::load_table(out / "rside_sleep_np.csv");
    ASSERT_TRUE(a.exists && b.exists);
    ASSERT_EQ(a.rows.size(), 180u);
    ASSERT_EQ(b.rows.size(), 180u);
    for (std::size_t i = 0; i < a.rows.size(); ++i)
        for (const char* k : {"eta", "eta_pa", "v", "v_pa", "pr", "pr_pa", "st_pa"}) {
            const double want = examples_test::table_number(a, i, k);
            EXPECT_NEAR(examples_test::table_number(b, i, k), want, 1e-5 * std::max(std::fabs(want), 1.0))
                << k << " observation " << i + 1;
        }
}

// Gamma times with AR(1) residuals alone: the residual variance s, profiled
// (step 9) or a parameter of its own (step 10), scales each row's variance
// function: V = s on the log link's scale, s mu^2 on the data scale.
TEST(PeltraxRsideOutputProfile, ResidualVarianceScalesTheGammaRows) {
    const fs::path out = examples_test::example_output("peltrax_rside_output");
    for (const auto& [name, step] : {std::pair<const char*, int>{"rside_gamma", 9}, {"rside_gamma_np", 10}}) {
        SCOPED_TRACE(name);
        const Table t = examples_test::load_table(out / (std::string(name) + ".csv"));
        const Table cp = examples_test::step_table(out, step, "covparms");
        ASSERT_TRUE(t.exists && cp.exists);
        double s = std::nan("");
        for (std::size_t k = 0; k < cp.rows.size(); ++k)
            if (cp.cell(k, "CovParm") == "Residual" || cp.cell(k, "CovParm") == "Variance")
                s = examples_test::table_number(cp, k, "Estimate");
        ASSERT_GT(s, 0.1);
        ASSERT_FALSE(t.rows.empty());
        for (std::size_t i = 0; i < t.rows.size(); ++i) {
            SCOPED_TRACE("observation " + std::to_string(i + 1));
            const double mu = std::exp(examples_test::table_number(t, i, "eta"));
            const double y = examples_test::table_number(t, i, "y");
            EXPECT_NEAR(examples_test::table_number(t, i, "v"), s, 1e-9 * s);
            EXPECT_NEAR(examples_test::table_number(t, i, "vmu"), s * mu * mu, 1e-9 * s * mu * mu);
            EXPECT_NEAR(examples_test::table_number(t, i, "pr"), (y - mu) / mu / std::sqrt(s), 1e-9);
        }
    }
}

}  // namespace
