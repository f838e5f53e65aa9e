// METHOD=LAPLACE and METHOD=QUAD fit every built-in distribution with every
// built-in link, and a mean of the statements' own (_MU_) for the inverse
// Gaussian: each fit against the marginal likelihood written out in R, the
// Laplace approximation at each subject's mode or the integral by
// integrate(), maximised by optim()
// (examples/tests/reference/peltrax_laplace_pairs_reference.{R,csv}).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

double ref(const std::string& model, const std::string& quantity, const std::string& name) {
    return ex::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_laplace_pairs_reference.csv",
                            model, quantity, name);
}

struct Fit {
    const char* model;  // the reference's model
    const char* program;
    std::vector<const char*> fixed;  // reference names of the ParameterEstimates rows
    bool scale;                      // a Scale row follows the subjects' variance
};

const Fit kFits[] = {
    {"poisson_identity",
     "proc peltrax data=cbpp method=laplace;\n  class herd period;\n"
     "  model size = period / dist=poisson link=identity solution;\n  random intercept / subject=herd;\n",
     {"(Intercept)", "period1", "period2", "period3"}, false},
    {"poisson_identity_quad",
     "proc peltrax data=cbpp method=quad(qpoints=25);\n  class herd period;\n"
     "  model size = period / dist=poisson link=identity solution;\n  random intercept / subject=herd;\n",
     {"(Intercept)", "period1", "period2", "period3"}, false},
    {"gamma_reciprocal",
     "proc peltrax data=gamma_times method=laplace;\n  class s;\n"
     "  model y = x / dist=gamma link=reciprocal solution;\n  random intercept / subject=s;\n",
     {"(Intercept)", "x"}, true},
    {"invgauss_log",
     "proc peltrax data=gamma_times method=laplace;\n  class s;\n"
     "  model y = x / dist=invgauss link=log solution;\n  random intercept / subject=s;\n",
     {"(Intercept)", "x"}, true},
    {"invgauss_log",
     "proc peltrax data=gamma_times method=laplace;\n  class s;\n"
     "  model y = x / dist=invgauss solution;\n  _mu_ = exp(_linp_);\n  random intercept / subject=s;\n",
     {"(Intercept)", "x"}, true},
    {"normal_log",
     "proc peltrax data=sleepstudy method=laplace;\n  class Subject;\n"
     "  model Reaction = Days / dist=normal link=log solution;\n  random intercept / subject=Subject;\n",
     {"(Intercept)", "Days"}, true},
    {"invgauss_identity",
     "proc peltrax data=invgauss_times method=laplace;\n  class s;\n"
     "  model y = x / dist=invgauss link=identity solution;\n  random intercept / subject=s;\n",
     {"(Intercept)", "x"}, true},
};

const ex::ProgramRun& run() {
    static const ex::ProgramRun r = [] {
        std::string text;
        for (const Fit& f : kFits) text += std::string(f.program) + "  nloptions gconv=0 absgconv=1e-9;\nrun;\n";
        return ex::program_runs("ovr_peltrax_laplace_pairs").once("pairs", text);
    }();
    return r;
}

// -2 log L to 1e-6 relative, estimates to 1e-3 of their size (at least 1)
// and the variances to 1e-3 relative (R's optimiser and its curvature by
// differences set the digits).
void check_fit(const Fit& f, int step) {
    const double m2ll = ref(f.model, "m2ll", "value");
    ex::expect_converged_fit(ex::step_table(run().out, step, "convergencestatus"),
                             ex::step_table(run().out, step, "fitstatistics"), m2ll, 1e-6 * std::fabs(m2ll));
    const ex::Table pe = ex::step_table(run().out, step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    for (size_t k = 0; k < f.fixed.size(); ++k) {
        const double want = ref(f.model, "beta", f.fixed[k]);
        EXPECT_NEAR(ex::table_number(pe, k, "Estimate"), want, 1e-3 * std::max(1.0, std::fabs(want))) << k;
    }
    const ex::Table cp = ex::step_table(run().out, step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), f.scale ? 2u : 1u);
    EXPECT_LT(ex::relative_difference(ex::table_number(cp, 0, "Estimate"), ref(f.model, "covparm", "intercept")),
              1e-3);
    if (f.scale) {
        EXPECT_LT(ex::relative_difference(ex::table_number(cp, 1, "Estimate"), ref(f.model, "covparm", "scale")),
                  1e-3);
    }
}

TEST(PeltraxLaplacePairs, EveryPairIsFittedAsTheLikelihoodWrittenOut) {
    ASSERT_LE(run().status, ::host::cli::kExitWarnings) << run().log;
    EXPECT_EQ(run().log.find("This build fits"), std::string::npos) << run().log;
    int step = 0;
    for (const Fit& f : kFits) {
        ++step;
        SCOPED_TRACE(std::to_string(step) + " " + f.model);
        check_fit(f, step);
    }
}

}  // namespace
