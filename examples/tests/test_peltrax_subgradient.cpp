// SUBGRADIENT= after METHOD=LAPLACE and METHOD=QUAD: one row per herd with
// its key and 2 s, s its share of the gradient of -log L, so that the rows
// sum to the gradient of the objective (-2 log L) at the estimates. Under
// QUAD with 25 points each row is checked against central differences of
// that herd's -2 log marginal likelihood formed by R's integrate()
// (examples/tests/reference/peltrax_subgradient_reference.{R,csv}), at
// glmer's estimates, which the product's match within 1e-4.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

double ref(const std::string& quantity, const std::string& name) {
    return ex::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_subgradient_reference.csv",
                            "cbpp_quad", quantity, name);
}

const ex::ProgramRun& run() {
    static const ex::ProgramRun r = ex::program_runs("ovr_peltrax_subgradient")
                                        .once("subgradient",
                                              "proc peltrax data=cbpp method=laplace subgradient=sg_laplace;\n"
                                              "  class herd period;\n"
                                              "  model incidence/size = period / solution;\n"
                                              "  random intercept / subject=herd;\n"
                                              "  nloptions gconv=0 absgconv=1e-10;\nrun;\n"
                                              "proc peltrax data=cbpp method=quad(qpoints=25) subgradient=sg_quad;\n"
                                              "  class herd period;\n"
                                              "  model incidence/size = period / solution;\n"
                                              "  random intercept / subject=herd;\n"
                                              "  nloptions gconv=0 absgconv=1e-10;\nrun;\n");
    return r;
}

TEST(PeltraxSubjectGradients, IntegralMethodsWriteOneRowPerHerd) {
    for (const char* name : {"sg_laplace", "sg_quad"}) {
        SCOPED_TRACE(name);
        const ex::Table t = ex::load_table(run().out / (std::string(name) + ".csv"));
        ASSERT_TRUE(t.exists) << run().log;
        ASSERT_EQ(t.rows.size(), 15u);
        // The herds in order of their levels, each once.
        for (size_t h = 0; h < 15; ++h) EXPECT_EQ(ex::trim(t.cell(h, "herd")), std::to_string(h + 1));
        // At the optimum the rows cancel: their sum is the objective's
        // gradient, zero within the convergence criterion.
        for (int k = 1; k <= 5; ++k) {
            double sum = 0, scale = 0;
            for (size_t h = 0; h < 15; ++h) {
                const double g = ex::table_number(t, h, "Gradient" + std::to_string(k));
                ASSERT_TRUE(std::isfinite(g));
                sum += g;
                scale = std::max(scale, std::fabs(g));
            }
            EXPECT_GT(scale, 0.1) << k;
            EXPECT_LT(std::fabs(sum), 1e-4) << k;
        }
    }
}

TEST(PeltraxSubjectGradients, QuadratureRowsAreTheHerdsDerivatives) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().log;
    const ex::Table pe = ex::step_table(run().out, 2, "parameterestimates");
    const ex::Table cp = ex::step_table(run().out, 2, "covparms");
    ASSERT_TRUE(pe.exists && cp.exists);
    for (size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(ex::table_number(pe, k, "Estimate"), ref("estimate", "p" + std::to_string(k + 1)), 1e-4);
    EXPECT_NEAR(ex::table_number(cp, 0, "Estimate"), ref("estimate", "p5"), 1e-4);
    const ex::Table t = ex::load_table(run().out / "sg_quad.csv");
    ASSERT_EQ(t.rows.size(), 15u);
    for (size_t h = 0; h < 15; ++h)
        for (int k = 1; k <= 5; ++k) {
            const std::string g = "Gradient" + std::to_string(k);
            const double want = ref("herd" + std::to_string(h + 1), g);
            EXPECT_NEAR(ex::table_number(t, h, g), want, 2e-3 * std::max(1.0, std::fabs(want))) << h + 1 << " " << g;
        }
}

}  // namespace
