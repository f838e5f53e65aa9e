// The OUTPUT data sets of examples/peltrax_beta_output.ovr: beta rates
// (logit link) by restricted pseudo-likelihood with a random intercept,
// without random effects, with AR(1) residuals and among normal rows, and
// by the Laplace method. Each row is checked against the closed form of
// the beta variance from the row's own linear predictor and the step's
// printed scale: with f = 1 / (1 + phi) (the profiled residual variance
// under pseudo-likelihood, from the precision phi otherwise) and
// mu' = mu (1 - mu),
//   VARIANCE(ILINK)  V3 = f mu (1 - mu)      VARIANCE  V0 = V3 / mu'^2
//   PEARSON(ILINK)   (y - mu) / sqrt(V3)     PEARSON   (y - mu) / mu' / sqrt(V0)
//   STUDENT          (y - mu) / mu' / sqrt(V0 - STDERR^2)
// and the marginal variance V1 = f / (mu (1 - mu)) + the intercept's
// variance at the marginal mean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

struct Case {
    const char* data_set;
    int step;
    const char* table;     // the saved table that prints the scale
    const char* key;       // its column of row names
    const char* scale;     // the scale's row
    bool residual;         // the scale is 1 / (1 + phi) rather than phi
    std::size_t rows;      // beta rows of the data set
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.data_set; }

double named_value(const Table& t, const char* key, const std::string& name) {
    for (std::size_t r = 0; r < t.rows.size(); ++r)
        if (t.cell(r, key) == name) return examples_test::table_number(t, r, "Estimate");
    return std::nan("");
}

void expect_close(const Table& t, std::size_t i, const char* column, double want) {
    EXPECT_NEAR(examples_test::table_number(t, i, column), want, 1e-9 * std::max(std::fabs(want), 1.0)) << column;
}

class PeltraxBetaOutput : public ::testing::TestWithParam<Case> {};

TEST_P(PeltraxBetaOutput, VariancesHoldPhiOnce) {
    const Case& c = GetParam();
    const fs::path out = examples_test::example_output("peltrax_beta_output");
    const Table t = examples_test::load_table(out / (std::string(c.data_set) + ".csv"));
    const Table scales = examples_test::step_table(out, c.step, c.table);
    ASSERT_TRUE(t.exists && scales.exists);
    const double value = named_value(scales, c.key, c.scale);
    ASSERT_GT(value, 0.0) << c.scale;
    const double f = c.residual ? value : 1 / (1 + value);
    ASSERT_LT(f, 0.5);
    const bool by_kind = t.col("kind") >= 0, marginal = t.col("v_pa") >= 0, random = t.col("eta_pa") >= 0;
    // The intercept's variance.
    const double g =
        random ? named_value(examples_test::step_table(out, c.step, "covparms"), "CovParm", "Intercept") : 0.0;
    ASSERT_FALSE(std::isnan(g));
    std::size_t rows = 0;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        if (by_kind && t.cell(i, "kind") != "Beta") continue;
        ++rows;
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const double y = examples_test::table_number(t, i, "y");
        const double mu = 1 / (1 + std::exp(-examples_test::table_number(t, i, "eta")));
        const double d = mu * (1 - mu);
        const double v3 = f * d, v0 = v3 / (d * d);
        expect_close(t, i, "mu", mu);
        expect_close(t, i, "vmu", v3);
        expect_close(t, i, "v", v0);
        expect_close(t, i, "prmu", (y - mu) / std::sqrt(v3));
        expect_close(t, i, "pr", (y - mu) / d / std::sqrt(v0));
        if (t.col("st") >= 0) {
            const double se = examples_test::table_number(t, i, "se");
            ASSERT_LT(se * se, v0);
            expect_close(t, i, "st", (y - mu) / d / std::sqrt(v0 - se * se));
        }
        if (random) {
            const double m = 1 / (1 + std::exp(-examples_test::table_number(t, i, "eta_pa")));
            const double v1 = f / (m * (1 - m)) + g;
            expect_close(t, i, "v_pa", v1);
            expect_close(t, i, "pr_pa", (y - m) / (m * (1 - m)) / std::sqrt(v1));
        } else if (marginal) {
            // No random effects: the marginal statistics are the conditional ones.
            expect_close(t, i, "v_pa", v0);
            expect_close(t, i, "vmu_pa", v3);
            expect_close(t, i, "prmu_pa", (y - mu) / std::sqrt(v3));
        }
    }
    EXPECT_EQ(rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Fits, PeltraxBetaOutput,
    ::testing::Values(Case{"beta_rspl", 1, "covparms", "CovParm", "Residual", true, 240},
                      Case{"beta_fixed", 2, "parameterestimates", "Effect", "Scale", false, 240},
                      Case{"beta_laplace", 3, "covparms", "CovParm", "Scale", false, 240},
                      Case{"beta_ar1", 4, "covparms", "CovParm", "Residual", true, 240},
                      Case{"beta_byobs", 5, "covparms", "CovParm", "Scale (Beta)", false, 200}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.data_set); });

}  // namespace
