// The PELTRAX example of pseudo-likelihood with variances other than the
// distribution's own (examples/peltrax_quasi_pl.ovr) runs through the whole
// host as `ovr --save-tables` runs it: a beta and a negative binomial
// response whose statements give the variance, with a random intercept and
// a profiled scale, and a negative binomial response with an R-side AR(1)
// structure. No R package fits these models by restricted
// pseudo-likelihood; the doubly iterative loop is written out densely in R
// (examples/tests/reference/peltrax_quasi_pl_reference.{R,csv}).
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

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    static const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_quasi_pl_reference.csv";
    return examples_test::reference_in(file, model, quantity, name);
}

// The example at its default criteria: its pseudo-likelihood loops cannot
// meet a tight one.
const fs::path& shipped() {
    static const fs::path out = [] {
        const examples_test::ProgramRun& r = examples_test::shipped_example_run("peltrax_quasi_pl");
        EXPECT_EQ(r.status, 0) << "see " << r.out;
        return r.out;
    }();
    return out;
}

Table table(int step, const std::string& name) {
    return examples_test::step_table(shipped(), step, name);
}

using examples_test::relative_difference;
using examples_test::table_number;

struct Fit {
    int step;
    const char* model;
    std::vector<std::string> parms;  // CovParm labels in order
};

class PeltraxQuasiPl : public ::testing::TestWithParam<Fit> {};

TEST_P(PeltraxQuasiPl, AgreesWithTheDensePseudoLikelihoodLoop) {
    const Fit& f = GetParam();
    const Table conv = table(f.step, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    const Table cp = table(f.step, "covparms");
    ASSERT_TRUE(cp.exists);
    ASSERT_EQ(cp.rows.size(), f.parms.size());
    for (std::size_t i = 0; i < f.parms.size(); ++i) {
        SCOPED_TRACE(f.parms[i]);
        EXPECT_EQ(cp.cell(i, "CovParm"), f.parms[i]);
        EXPECT_LT(relative_difference(table_number(cp, i, "Estimate"), ref(f.model, "covparm", f.parms[i])), 1e-5);
    }
    const Table pe = table(f.step, "parameterestimates");
    ASSERT_TRUE(pe.exists);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string name = i == 0 ? "Intercept" : "x";
        SCOPED_TRACE(name);
        EXPECT_LT(relative_difference(table_number(pe, i, "Estimate"), ref(f.model, "estimate", name)), 1e-6);
        EXPECT_LT(relative_difference(table_number(pe, i, "StdErr"), ref(f.model, "stderr", name)), 1e-5);
    }
    const Table fit = table(f.step, "fitstatistics");
    ASSERT_TRUE(fit.exists);
    EXPECT_EQ(fit.cell(0, "Descr"), "-2 Res Log Pseudo-Likelihood");
    EXPECT_LT(relative_difference(table_number(fit, 0, "Value"), ref(f.model, "m2rlpl")), 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Variances, PeltraxQuasiPl,
                         ::testing::Values(Fit{1, "beta_user", {"Intercept", "Residual"}},
                                           Fit{2, "negbin_user", {"Intercept", "Residual"}},
                                           Fit{3, "negbin_ar1", {"AR(1)", "Scale"}}),
                         [](const ::testing::TestParamInfo<Fit>& info) { return std::string(info.param.model); });

// Groups that the data do not tell apart drive the subject variance to 0,
// so the random-effects solutions are formed through the factor of a
// singular G. The fit ends cleanly at the boundary and says that G is not
// positive definite; it never writes past its work arrays (the sanitizer
// build checks this).
TEST(PeltraxQuasiPlSingularG, AVarianceAtZeroEndsCleanly) {
    const std::string program = "proc peltrax data=glmcounts; class grp;\n"
                                "  model count = x / dist=gamma;\n"
                                "  _variance_ = _mu_ + 0.5 * _mu_ * _mu_;\n"
                                "  random intercept / subject=grp;\nrun;\n";
    const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_quasi_pl_singular").once("singular_gamma", program);
    EXPECT_EQ(r.status, 0) << "see " << r.out;
    const Table conv = examples_test::step_table(r.out, 1, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
    EXPECT_EQ(conv.cell(0, "pdG"), "0");
    const Table cp = examples_test::step_table(r.out, 1, "covparms");
    ASSERT_TRUE(cp.exists);
    EXPECT_EQ(table_number(cp, 0, "Estimate"), 0.0);
}

}  // namespace
