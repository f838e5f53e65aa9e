// ESTIMATE and CONTRAST rows with a random-effects part after METHOD=LAPLACE
// and METHOD=QUAD: the linear predictor of herd 1 in period 1 of cbpp at
// the herd's mode, its standard error from the covariance of all parameters
// and the herd's inverse Hessian at the mode, against glmmTMB's prediction
// (Laplace) and lme4's quadrature fit with 7 points
// (examples/tests/reference/peltrax_integral_random_rows_reference.{R,csv});
// the CONTRAST's F is the square of the estimate's t. Quadrature with one
// point is the Laplace approximation (its optimum lies within 1e-4). An effect after the bar that is not a
// random effect of the model is refused with its message.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

double ref(const std::string& model, const std::string& quantity) {
    return ex::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_integral_random_rows_reference.csv",
                            model, quantity, "h1p1");
}

std::string step(const std::string& method) {
    return "proc peltrax data=cbpp method=" + method +
           ";\n  class herd period;\n  model incidence/size = period;\n  random intercept / subject=herd;\n"
           "  estimate 'h1 p1' intercept 1 period 1 0 0 0 | intercept 1 / subject 1;\n"
           "  contrast 'h1 p1' intercept 1 period 1 0 0 0 | intercept 1 / subject 1;\nrun;\n";
}

TEST(PeltraxIntegralRandomRows, EstimateAndContrastAtTheModes) {
    const std::string text = step("laplace") + step("quad(qpoints=1)") + step("quad(qpoints=7)") +
                             "proc peltrax data=cbpp method=laplace;\n  class herd period;\n"
                             "  model incidence/size = period;\n  random intercept / subject=herd;\n"
                             "  estimate 'bad' intercept 1 | period 1 / subject 1;\nrun;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_peltrax_integral_rows").once("integral_rows", text);
    ASSERT_LE(r.status, ::host::cli::kExitWarnings) << r.log;
    struct Case {
        int step;
        const char* model;
        bool stderr_known;
    };
    for (const Case& c : {Case{1, "laplace", true}, Case{2, "laplace", true}, Case{3, "quad7", false}}) {
        SCOPED_TRACE(c.step);
        const ex::Table e = ex::step_table(r.out, c.step, "estimates");
        const ex::Table f = ex::step_table(r.out, c.step, "contrasts");
        ASSERT_EQ(e.rows.size(), 1u) << r.log;
        ASSERT_EQ(f.rows.size(), 1u) << r.log;
        const double est = ex::table_number(e, 0, "Estimate"), se = ex::table_number(e, 0, "StdErr");
        EXPECT_NEAR(est, ref(c.model, "estimate"), 1e-4);
        if (c.stderr_known) EXPECT_NEAR(se, ref(c.model, "stderr"), 1e-4);
        EXPECT_NEAR(ex::table_number(f, 0, "FValue"), (est / se) * (est / se), 1e-9);
        EXPECT_NEAR(ex::table_number(f, 0, "ProbF"), ex::table_number(e, 0, "Probt"), 1e-12);
    }
    EXPECT_FALSE(ex::step_table(r.out, 4, "estimates").exists);
    EXPECT_NE(r.log.find("WARNING: The ESTIMATE statement has random-effect coefficients for an effect that no RANDOM"),
              std::string::npos)
        << r.log;
}

}  // namespace
