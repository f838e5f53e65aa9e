// The PELTRAX example of count models at their edges
// (examples/peltrax_count_edges.ovr) runs through the whole host. Counts less
// dispersed than Poisson counts take the negative binomial scale to its floor
// and the random intercepts' variance to 0, converged, at the Poisson fit of
// glm (the optimum glm.nb and glmmTMB run towards); the CLASS statement's
// REF= puts the named or first level in the zero row, as glm with relevel
// (examples/tests/reference/peltrax_count_edges_reference.{R,csv}); a
// DIST=BYOBS variable the statements compute gives the pseudo-likelihood fit
// of the distributions read from the data
// (examples/tests/reference/peltrax_byobs_pl_reference.{R,csv}); pseudo-
// likelihood loops whose runs stop short of the linear model's optimum under
// the default criteria settle at the fixed point all the same: autoregressive
// residuals of Poisson counts as gls iterated on the pseudo-data, and normal,
// gamma and Poisson rows as the fit with a tight GCONV
// (examples/tests/reference/peltrax_byobs_scales_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

double want(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_count_edges_reference.csv";
    return examples_test::reference_in(file, model, quantity, name);
}

Table table(int step, const std::string& name) {
    return examples_test::step_table(examples_test::example_output("peltrax_count_edges"), step, name);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

void expect_converged_at(int step, const std::string& model, double m2ll_tolerance) {
    const Table conv = table(step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const Table fit = table(step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Log Likelihood");
    EXPECT_NEAR(number(fit, 0, "Value"), want(model, "m2ll"), m2ll_tolerance);
}

// Without random effects: the Newton iterations settle at the Poisson fit,
// k on its floor of 1e-6 (where -2 log L lies within 1e-4 of the Poisson
// value); standard errors as the Poisson fit's.
TEST(PeltraxCountEdges, UnderdispersedNegativeBinomialEndsAtThePoissonFit) {
    expect_converged_at(1, "negbin", 1e-3);
    const Table pe = table(1, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 3u);
    EXPECT_NEAR(number(pe, 0, "Estimate"), want("negbin", "estimate", "(Intercept)"), 1e-4);
    EXPECT_NEAR(number(pe, 1, "Estimate"), want("negbin", "estimate", "x"), 1e-4);
    EXPECT_NEAR(number(pe, 0, "StdErr"), want("negbin", "stderr", "(Intercept)"), 1e-4);
    EXPECT_NEAR(number(pe, 1, "StdErr"), want("negbin", "stderr", "x"), 1e-4);
    EXPECT_EQ(pe.cell(2, "Effect"), "Scale");
    const double k = number(pe, 2, "Estimate");
    EXPECT_GT(k, 0.0);
    EXPECT_LE(k, 1.0001e-6);
    // glm.nb stops its theta iterations on the way to the same optimum.
    EXPECT_LT(k, want("negbin", "k_nb"));
}

// LAPLACE with a random intercept: both parameters on their bounds, the fixed
// effects those of the Poisson fit (and of glmmTMB's fit, which ends there).
// Held on their bounds for the covariance of the estimates, the two have no
// standard errors and the fixed effects have the Poisson fit's.
TEST(PeltraxCountEdges, LaplaceEndsWithTheVarianceAndScaleOnTheirBounds) {
    expect_converged_at(2, "negbin", 1e-3);
    const Table pe = table(2, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 2u);
    for (const char* model : {"negbin", "negbin_laplace"}) {
        SCOPED_TRACE(model);
        EXPECT_NEAR(number(pe, 0, "Estimate"), want(model, "estimate", "(Intercept)"), 1e-3);
        EXPECT_NEAR(number(pe, 1, "Estimate"), want(model, "estimate", "x"), 1e-3);
    }
    EXPECT_NEAR(number(pe, 0, "StdErr"), want("negbin", "stderr", "(Intercept)"), 1e-4);
    EXPECT_NEAR(number(pe, 1, "StdErr"), want("negbin", "stderr", "x"), 1e-4);
    const Table cp = table(2, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 2u);
    EXPECT_EQ(cp.cell(1, "CovParm"), "Scale");
    EXPECT_NEAR(number(cp, 0, "Estimate"), 0.0, 1e-8);
    EXPECT_GT(number(cp, 1, "Estimate"), 0.0);
    EXPECT_LE(number(cp, 1, "Estimate"), 1.0001e-6);
    for (std::size_t r = 0; r < 2; ++r) EXPECT_TRUE(std::isnan(number(cp, r, "StdErr"))) << r;
}

// CLASS REF=: the rows of grp follow the level order with the reference level
// moved last, as its zero row; estimates and standard errors as glm's with
// that reference level.
TEST(PeltraxCountEdges, ClassReferenceLevelTakesTheZeroRow) {
    struct Case {
        int step;
        const char* model;
        std::vector<std::string> levels;  // grp's rows, the reference last
    };
    const Case cases[] = {{3, "ref_b", {"a", "c", "b"}}, {4, "ref_first", {"b", "c", "a"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        expect_converged_at(c.step, c.model, 1e-4);
        const Table pe = table(c.step, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        ASSERT_EQ(pe.rows.size(), 5u);
        EXPECT_NEAR(number(pe, 0, "Estimate"), want(c.model, "estimate", "(Intercept)"), 1e-5);
        EXPECT_NEAR(number(pe, 1, "Estimate"), want(c.model, "estimate", "x"), 1e-5);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(pe.cell(2 + i, "grp"), c.levels[i]);
            const double est = number(pe, 2 + i, "Estimate");
            if (i == 2) {
                EXPECT_EQ(est, 0.0);
                continue;
            }
            EXPECT_NEAR(est, want(c.model, "estimate", "grp" + c.levels[i]), 1e-5);
            EXPECT_NEAR(number(pe, 2 + i, "StdErr"), want(c.model, "stderr", "grp" + c.levels[i]), 1e-5);
        }
    }
}

// DIST=BYOBS from a variable the statements compute, by name (step 5) and by
// numeric code (step 6): every row keeps its own distribution through the
// fit, the binary rows their Bernoulli variance as the counts their Poisson
// one.
TEST(PeltraxCountEdges, ComputedDistributionVariableGivesTheFitOfTheData) {
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_byobs_pl_reference.csv";
    for (int step : {5, 6}) {
        SCOPED_TRACE(step);
        const Table conv = table(step, "convergencestatus");
        ASSERT_TRUE(conv.exists);
        EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
        const Table pe = table(step, "parameterestimates");
        ASSERT_TRUE(pe.exists);
        ASSERT_EQ(pe.rows.size(), 4u);
        const char* names[] = {"ib", "ip", "xb", "xp"};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(pe.cell(i, "Effect"), names[i]);
            EXPECT_NEAR(number(pe, i, "Estimate"), examples_test::reference_in(file, "rspl", "estimate", names[i]), 1e-5);
            EXPECT_NEAR(number(pe, i, "StdErr"), examples_test::reference_in(file, "rspl", "stderr", names[i]), 1e-5);
        }
        const Table cp = table(step, "covparms");
        ASSERT_TRUE(cp.exists);
        EXPECT_NEAR(number(cp, 0, "Estimate"), examples_test::reference_in(file, "rspl", "estimate", "Intercept"), 1e-5);
    }
}

// Poisson counts with AR(1) residuals within block, default criteria.
TEST(PeltraxCountEdges, AutoregressiveResidualsOfCountsReachTheFixedPoint) {
    const Table conv = table(7, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const Table pe = table(7, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 2u);
    const char* fixed[] = {"(Intercept)", "x"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(fixed[i]);
        EXPECT_NEAR(number(pe, i, "Estimate"), want("ar1", "estimate", fixed[i]), 1e-6);
        EXPECT_NEAR(number(pe, i, "StdErr"), want("ar1", "stderr", fixed[i]), 1e-6);
    }
    const Table cp = table(7, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 2u);
    const char* covparms[] = {"Variance", "AR(1)"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cp.cell(i, "CovParm"), covparms[i]);
        EXPECT_NEAR(number(cp, i, "Estimate"), want("ar1", "covparm", covparms[i]), 1e-6);
    }
}

// Normal, gamma and Poisson rows by pseudo-likelihood, default criteria.
TEST(PeltraxCountEdges, TwoScalesByObservationReachTheFixedPoint) {
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_byobs_scales_reference.csv";
    const Table conv = table(8, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
    const Table pe = table(8, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    ASSERT_EQ(pe.rows.size(), 6u);
    const char* fixed[] = {"inn", "ig", "ip", "xn", "xg", "xp"};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(fixed[i]);
        EXPECT_NEAR(number(pe, i, "Estimate"), examples_test::reference_in(file, "rspl", "estimate", fixed[i]), 1e-6);
        EXPECT_NEAR(number(pe, i, "StdErr"), examples_test::reference_in(file, "rspl", "stderr", fixed[i]), 1e-6);
    }
    const Table cp = table(8, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), 3u);
    const char* covparms[] = {"Intercept", "Scale (Normal)", "Scale (Gamma)"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cp.cell(i, "CovParm"), covparms[i]);
        const double e = examples_test::reference_in(file, "rspl", "estimate", covparms[i]);
        EXPECT_NEAR(number(cp, i, "Estimate"), e, 1e-6 * e);
    }
}

// The AR(1) parameter at -1 and the gamma scale at its floor are points the
// optimiser only tries on its way (a step cut short there); the fits
// converge and their log has no warning about them.
TEST(PeltraxCountEdges, TrialPointsOnABoundLeaveNoWarning) {
    const examples_test::ProgramRun& run = examples_test::example_run("peltrax_count_edges");
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.log.find("is not positive definite"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("WARNING"), std::string::npos) << run.log;
}

}  // namespace
