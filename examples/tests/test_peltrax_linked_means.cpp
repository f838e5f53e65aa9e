// Fits whose mean is a non-identity function of the linear predictor start
// where the link puts the mean response, not at the least-squares line of the
// response (whose mean under a log link is e^251 for reaction times near 300):
// a normal response with LINK=LOG or RECIPROCAL, with and without a random
// intercept and with the response in other units, and means the statements
// write out, increasing and decreasing, for a gamma and a Poisson response.
// Each must end converged at the optimum of R's glm or glmer
// (examples/tests/reference/peltrax_linked_means.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

const ex::ProgramRuns& runs() { return ex::program_runs("ovr_peltrax_linked_means"); }

fs::path reference_file() { return fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_linked_means.csv"; }

// The fit of a step converged, its -2 log likelihood and both estimates at
// the reference model's values.
// `criterion` names the reference value of the fit statistics' first row.
void expect_reference_fit(const ex::ProgramRun& r, const std::string& model, double tolerance,
                          const char* criterion = "m2ll") {
    SCOPED_TRACE(model);
    ASSERT_EQ(r.status, 0) << r.log;
    const ex::Table status = ex::step_table(r.out, 1, "convergencestatus");
    ASSERT_TRUE(status.exists) << r.log;
    EXPECT_EQ(status.cell(0, "Status"), "0") << status.cell(0, "Reason");
    const ex::Table fit = ex::step_table(r.out, 1, "fitstatistics");
    ASSERT_TRUE(fit.exists) << r.log;
    EXPECT_LT(ex::relative_difference(ex::table_number(fit, 0, "Value"),
                                      ex::reference_in(reference_file(), model, criterion)),
              tolerance)
        << fit.cell(0, "Value");
    const ex::Table pe = ex::step_table(r.out, 1, "parameterestimates");
    ASSERT_TRUE(pe.exists) << r.log;
    ASSERT_GE(pe.rows.size(), 2u);
    const char* names[] = {"Intercept", "Days"};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(pe.cell(i, "Effect"), names[i]);
        const double want = ex::reference_in(reference_file(), model, "estimate", names[i]);
        EXPECT_LT(ex::relative_difference(ex::table_number(pe, i, "Estimate"), want), 1e-4)
            << names[i] << " " << pe.cell(i, "Estimate");
        EXPECT_NE(pe.cell(i, "StdErr"), "._") << names[i];
    }
}

// {log, reciprocal} x {Reaction, Reaction / 100} x {no random effect, a
// random intercept by the Laplace approximation}. Without random effects
// the normal scale is the residual mean square RSS / (n - p) and the first
// fit statistic the restricted criterion at glm's estimates; with the
// random intercept, the Laplace approximation written out in R.
TEST(PeltraxLinkedMeans, NormalResponseUnderLogAndReciprocalLinks) {
    for (const char* link : {"log", "reciprocal"})
        for (const bool divided : {false, true})
            for (const bool random : {false, true}) {
                const std::string model = std::string("normal_") + (link[0] == 'l' ? "log" : "inverse") +
                                          (divided ? "_div100" : "_raw") + (random ? "_intercept" : "_none");
                const std::string text =
                    std::string("proc peltrax data=sleepstudy") + (random ? " method=laplace" : "") +
                    ";\n  class Subject;\n  y = Reaction" + (divided ? " / 100" : "") + ";\n" +
                    "  model y = Days / dist=normal link=" + link + " solution;\n" +
                    (random ? "  random intercept / subject=Subject;\n" : "") + "run;\n";
                const ex::ProgramRun r = runs().once(model, text);
                expect_reference_fit(r, model, 1e-7, random ? "m2ll" : "m2rll");
                if (random) continue;
                const ex::Table pe = ex::step_table(r.out, 1, "parameterestimates");
                ASSERT_EQ(pe.rows.size(), 3u);
                EXPECT_EQ(pe.cell(2, "Effect"), "Scale");
                EXPECT_LT(ex::relative_difference(ex::table_number(pe, 2, "Estimate"),
                                                  ex::reference_in(reference_file(), model, "scale")),
                          1e-4);
            }
}

// {exp(eta), exp(-eta), 1/eta, -1/eta} x {gamma, Poisson}: the decreasing
// forms are the increasing ones with the signs of the estimates turned.
TEST(PeltraxLinkedMeans, MeansTheStatementsWriteOut) {
    const struct {
        const char* form;
        const char* mean;
    } forms[] = {
        {"exp", "exp(_linp_)"},
        {"expneg", "exp(-_linp_)"},
        {"recip", "1 / _linp_"},
        {"recipneg", "-1 / _linp_"},
    };
    for (const char* dist : {"gamma", "poisson"})
        for (const auto& f : forms) {
            const std::string model = std::string("user_") + dist + "_" + f.form;
            const std::string text = std::string("proc peltrax data=sleepstudy;\n  _mu_ = ") + f.mean +
                                     ";\n  model Reaction = Days / dist=" + dist + " solution;\nrun;\n";
            expect_reference_fit(runs().once(model, text), model, 1e-7);
        }
}

}  // namespace
