// The counts of examples/data/rng_counts.csv, drawn by the system's own
// generator (examples/peltrax_rng_counts.ovr): a Poisson count with an effect
// of each visit on its own by the Laplace approximation and by quadrature,
// against lme4's glmer at the same points; the same fits written as a log
// likelihood of one's own; a negative binomial count with an effect per site
// against glmmTMB (tests/reference/peltrax_rng_counts_reference.{R,csv}).
#include <gtest/gtest.h>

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
using examples_test::table_number;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_rng_counts_reference.csv"});
    return examples_test::reference_value(all, model, quantity, name);
}

const examples_test::ProgramRun& example() { return examples_test::example_run("peltrax_rng_counts"); }

Table table(int step, const std::string& name) { return examples_test::step_table(example().out, step, name); }

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

// The log likelihoods of the statements have no variance function and no
// PARMS starts: warnings, never an error.
TEST(PeltraxRngCounts, RunsToTheEnd) {
    EXPECT_EQ(example().status, ::host::cli::kExitWarnings) << example().log;
    EXPECT_EQ(example().log.find("ERROR"), std::string::npos) << example().log;
}

struct Fit {
    int step;
    const char* model;
    std::vector<const char*> covparms;  // reference names of the CovParms rows, in order
    const char* se_quantity;            // the quantity of their standard errors
};

class PeltraxRngCountsFit : public ::testing::TestWithParam<Fit> {};

// -2 log L, the covariance parameters and the fixed effects to 1e-5 relative
// of the peer at the same points; standard errors to 1e-3 (the peers'
// Hessians are numerical).
TEST_P(PeltraxRngCountsFit, AgreesWithThePeer) {
    const Fit& f = GetParam();
    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists) << example().log;
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Likelihood");
    EXPECT_LT(rel(table_number(fit, 0, "Value"), ref(f.model, "m2ll")), 1e-5);
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    const char* fixed[] = {"Intercept", "x"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(fixed[i]);
        EXPECT_EQ(pe.cell(i, "Effect"), fixed[i]);
        EXPECT_LT(rel(table_number(pe, i, "Estimate"), ref(f.model, "estimate", fixed[i])), 1e-5);
        EXPECT_LT(rel(table_number(pe, i, "StdErr"), ref(f.model, "stderr", fixed[i])), 1e-3);
    }
    const Table cp = table(f.step, "covparms");
    ASSERT_EQ(cp.rows.size(), f.covparms.size());
    for (std::size_t i = 0; i < f.covparms.size(); ++i) {
        SCOPED_TRACE(f.covparms[i]);
        const char* quantity = f.se_quantity == std::string("stderr") ? "estimate" : "covparm";
        EXPECT_LT(rel(table_number(cp, i, "Estimate"), ref(f.model, quantity, f.covparms[i])), 1e-5);
        EXPECT_LT(rel(table_number(cp, i, "StdErr"), ref(f.model, f.se_quantity, f.covparms[i])), 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Fits, PeltraxRngCountsFit,
                         ::testing::Values(Fit{1, "olre_laplace", {"Intercept"}, "covparm_se"},
                                           Fit{2, "olre_quad7", {"Intercept"}, "covparm_se"},
                                           Fit{5, "negbin_laplace", {"Intercept_var", "Scale"}, "stderr"}),
                         [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

// Containment df with an effect of each visit on its own (SUBJECT=obs, 200
// visits): the visits' intercepts have rank 200 - 2 beyond X = (Intercept,
// x), so Intercept gets 198 and x, in no random effect, the residual
// 200 - 2 - 198 = 0: a number, not an infinite df, so its t and F tests have
// no p-value. With an intercept per site (40 sites, x varying within them)
// Intercept gets 39 and x 200 - 2 - 39 = 159.
TEST(PeltraxRngCounts, ObservationEffectsLeaveNoResidualDf) {
    struct Case {
        int step;
        double intercept, x;
    };
    for (const Case& c : {Case{1, 198, 0}, Case{2, 198, 0}, Case{3, 198, 0}, Case{4, 198, 0}, Case{5, 39, 159}}) {
        SCOPED_TRACE("step " + std::to_string(c.step));
        const Table pe = table(c.step, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        ASSERT_EQ(pe.cell(1, "Effect"), "x");
        EXPECT_EQ(table_number(pe, 0, "DF"), c.intercept);
        EXPECT_EQ(pe.cell(1, "DF"), c.x == 0 ? "0" : std::to_string(int(c.x)));
        const Table t3 = table(c.step, "tests3");
        ASSERT_TRUE(t3.exists);
        EXPECT_EQ(t3.cell(0, "DenDF"), pe.cell(1, "DF"));
        // The t value stays; its p-value needs a positive df.
        EXPECT_GT(table_number(pe, 1, "tValue"), 3);
        EXPECT_GT(table_number(t3, 0, "FValue"), 9);
        if (c.x == 0) {
            EXPECT_EQ(pe.cell(1, "Probt"), ".");
            EXPECT_EQ(t3.cell(0, "ProbF"), ".");
        } else {
            EXPECT_LT(table_number(pe, 1, "Probt"), 1e-3);
            EXPECT_NEAR(table_number(t3, 0, "ProbF"), table_number(pe, 1, "Probt"), 1e-12);
        }
    }
}

// The Poisson log likelihood written as statements (with -LGAMMA(yp+1)) is
// the built-in distribution: every saved number of the fit agrees, to 3e-6
// (the built-in fit starts from the linear model of its pseudo-data, the
// statements' fit from the default variance, and the variance is the
// flattest direction of both searches).
TEST(PeltraxRngCounts, UserLogLikelihoodIsTheBuiltInPoisson) {
    const struct {
        int builtin, user;
    } pairs[] = {{1, 3}, {2, 4}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.user);
        for (const char* name : {"fitstatistics", "parameterestimates", "covparms"}) {
            SCOPED_TRACE(name);
            const Table a = table(p.builtin, name), b = table(p.user, name);
            ASSERT_TRUE(a.exists && b.exists);
            ASSERT_EQ(a.rows.size(), b.rows.size());
            for (std::size_t i = 0; i < a.rows.size(); ++i)
                for (const char* column : {"Value", "Estimate", "StdErr"}) {
                    if (a.col(column) < 0) continue;
                    EXPECT_LT(rel(table_number(b, i, column), table_number(a, i, column)), 3e-6)
                        << "row " << i << " " << column;
                }
        }
    }
}

}  // namespace
