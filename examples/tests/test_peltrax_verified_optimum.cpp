// Fits whose optimiser met its criterion short of the REML optimum at the
// default settings (examples/tests/programs/verified_optimum.ovr): the end
// point is checked by Newton-Raphson with the Hessian, and the fit goes on
// from there until the check holds. Each intercept and slope structure spans
// every 2 x 2 G, so each step must end at lme4's REML optimum
// (examples/tests/reference/peltrax_verified_optimum.{R,csv}): -2 Res Log
// Likelihood, G formed from the step's own parameters, and the residual
// variance.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

enum class Form { Un, Fa1, Csh };

struct Case {
    int step;
    const char* model;  // of the reference file
    Form form;
    const char* what;
};

// G (G11, G21, G22) from a step's covariance parameters, in table order.
std::array<double, 3> g_of(const ex::Table& cp, Form form) {
    auto v = [&](std::size_t row) { return ex::table_number(cp, row, "Estimate"); };
    switch (form) {
        case Form::Un:
            return {v(0), v(1), v(2)};
        case Form::Fa1:
            // Diagonal d1, d2, then the loadings l1, l2: G = l l' + diag(d).
            return {v(2) * v(2) + v(0), v(2) * v(3), v(3) * v(3) + v(1)};
        case Form::Csh:
            // Variances s1, s2 and their correlation r.
            return {v(0), v(2) * std::sqrt(v(0) * v(1)), v(1)};
    }
    return {};
}

TEST(PeltraxVerifiedOptimum, DefaultSettingsEndAtTheRemlOptimum) {
    const Case cases[] = {
        {1, "additive", Form::Un, "UN at the defaults"},
        {2, "additive", Form::Fa1, "FA(1) at the defaults"},
        {3, "additive", Form::Csh, "CSH from a slope variance at 0"},
        {4, "interaction", Form::Fa1, "FA(1) from PARMS"},
    };
    const ex::ProgramRun& r = ex::test_program_run("verified_optimum");
    ASSERT_EQ(r.status, 0) << r.log;
    const fs::path ref =
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_verified_optimum.csv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ex::Table status = ex::step_table(r.out, c.step, "convergencestatus");
        ASSERT_TRUE(status.exists);
        EXPECT_EQ(status.cell(0, "Status"), "0") << status.cell(0, "Reason");
        const ex::Table fit = ex::step_table(r.out, c.step, "fitstatistics");
        ASSERT_EQ(fit.cell(0, "Descr"), "-2 Res Log Likelihood");
        const double m2rll = ex::reference_in(ref, c.model, "m2rll");
        EXPECT_LT(ex::relative_difference(ex::table_number(fit, 0, "Value"), m2rll), 1e-9);
        const ex::Table cp = ex::step_table(r.out, c.step, "covparms");
        ASSERT_EQ(cp.rows.size(), c.form == Form::Fa1 ? 5u : 4u);
        const std::array<double, 3> g = g_of(cp, c.form);
        const char* names[] = {"G11", "G21", "G22"};
        for (int k = 0; k < 3; ++k)
            EXPECT_LT(ex::relative_difference(g[size_t(k)],
                                              ex::reference_in(ref, c.model, "covparm", names[k])),
                      1e-4)
                << names[k] << " " << g[size_t(k)];
        EXPECT_EQ(cp.cell(cp.rows.size() - 1, "CovParm"), "Residual");
        EXPECT_LT(ex::relative_difference(ex::table_number(cp, cp.rows.size() - 1, "Estimate"),
                                          ex::reference_in(ref, c.model, "covparm", "Residual")),
                  1e-5);
    }
}

}  // namespace
