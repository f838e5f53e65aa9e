// The PELTRAX example of a log likelihood of one's own under the Laplace
// approximation and adaptive quadrature (examples/peltrax_user_loglik.ovr):
// the Poisson model written with programming statements gives the fit of
// DIST=POISSON, step by step, and the effect of each visit matches glmer's
// fits (examples/tests/reference/peltrax_ml_results_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

const examples_test::ProgramRun& example() { return examples_test::example_run("peltrax_user_loglik"); }

Table table(int step, const std::string& name) { return examples_test::step_table(example().out, step, name); }

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_ml_results_reference.csv", model, quantity, name);
}

// A log likelihood of the statements has no variance function, and without
// PARMS its covariance parameters start at defaults: both are warnings, and
// the run ends with them, not with an error.
TEST(PeltraxUserLoglikExample, RunsToTheEnd) {
    EXPECT_EQ(example().status, ::host::cli::kExitWarnings) << example().log;
    EXPECT_EQ(example().log.find("ERROR"), std::string::npos) << example().log;
}

// Each fit written with _LOGL_ beside the same fit with DIST=POISSON: -2 log
// L, the fixed effects, the variance and every standard error agree to 1e-6.
TEST(PeltraxUserLoglikExample, TheStatementsGiveThePoissonFit) {
    const struct {
        const char* name;
        int builtin, user;
    } pairs[] = {
        {"visit, Laplace", 1, 2},
        {"visit, quadrature (7)", 3, 4},
        {"site, Laplace", 5, 6},
        {"site, quadrature (9) through the mean", 7, 8},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        const Table conv = table(p.user, "convergencestatus");
        const Table fit_b = table(p.builtin, "fitstatistics"), fit_u = table(p.user, "fitstatistics");
        ASSERT_TRUE(fit_b.exists && fit_u.exists) << example().log;
        const double m2ll = number(fit_b, 0, "Value");
        examples_test::expect_converged_fit(conv, fit_u, m2ll, 1e-6 * std::fabs(m2ll));
        for (const char* t : {"parameterestimates", "covparms"}) {
            SCOPED_TRACE(t);
            const Table b = table(p.builtin, t), u = table(p.user, t);
            ASSERT_TRUE(b.exists && u.exists);
            ASSERT_EQ(b.rows.size(), u.rows.size());
            for (std::size_t i = 0; i < b.rows.size(); ++i)
                for (const char* c : {"Estimate", "StdErr"}) {
                    const double want = number(b, i, c);
                    EXPECT_NEAR(number(u, i, c), want, 1e-6 * std::max(1.0, std::fabs(want))) << c << " row " << i;
                }
        }
    }
}

// The fits of an effect per visit against glmer's at the same points.
TEST(PeltraxUserLoglikExample, VisitEffectFitsAreGlmers) {
    const struct {
        int step;
        const char* model;
    } fits[] = {{2, "olre_laplace"}, {4, "olre_quad7"}};
    for (const auto& f : fits) {
        SCOPED_TRACE(f.model);
        const double m2ll = ref(f.model, "m2ll");
        EXPECT_LT(std::fabs(number(table(f.step, "fitstatistics"), 0, "Value") - m2ll), 1e-5 * m2ll);
        const Table pe = table(f.step, "parameterestimates");
        EXPECT_NEAR(number(pe, 0, "Estimate"), ref(f.model, "estimate", "Intercept"), 1e-5);
        EXPECT_NEAR(number(pe, 1, "Estimate"), ref(f.model, "estimate", "x"), 1e-5);
        EXPECT_LT(examples_test::relative_difference(number(table(f.step, "covparms"), 0, "Estimate"),
                                                     ref(f.model, "covparm", "Intercept")),
                  1e-5);
    }
}

}  // namespace
