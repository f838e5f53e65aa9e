// Profile-likelihood limits of covariance parameters under METHOD=LAPLACE
// and METHOD=QUAD (examples/tests/programs/peltrax_integral_plr.ovr), both
// maximum likelihood and, for a normal response, the exact likelihood:
// against -2 log L profiled in R and searched by uniroot, and lme4's
// confint(profile()) by ML, squared
// (examples/tests/reference/peltrax_integral_plr_reference.{R,csv}).
// The unstructured variances of orthodont have lower limits of 0: their
// refits near 0 keep G positive definite, and at 0 their covariances are
// held at 0.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

double ref(const std::string& model, const std::string& kind, const std::string& name) {
    static const std::map<std::string, double> all = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_integral_plr_reference.csv"});
    return examples_test::reference_value(all, model, kind, name);
}

const examples_test::ProgramRun& run() {
    const examples_test::ProgramRun& r = examples_test::test_program_run("peltrax_integral_plr");
    EXPECT_EQ(r.status, 0) << "see " << r.out;
    return r;
}

double err(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-12); }

struct Case {
    int step;
    const char* model;
    std::size_t row;
    const char* name;
};

class PeltraxIntegralPlr : public ::testing::TestWithParam<Case> {};

// A limit inside the range meets the level (p-value alpha); a lower limit of
// 0 is the end of the range with the p-value of the statistic there.
TEST_P(PeltraxIntegralPlr, LimitsMatchTheProfiledLikelihood) {
    const Case& c = GetParam();
    const examples_test::Table cp = examples_test::step_table(run().out, c.step, "covparms");
    ASSERT_TRUE(cp.exists) << "no CovParms in " << run().out;
    EXPECT_EQ(cp.cell(c.row, "CovParm"), c.name);
    EXPECT_LT(err(examples_test::table_number(cp, c.row, "Estimate"), ref(c.model, "fit", c.name)), 1e-3);
    for (const char* side : {"lower", "upper"}) {
        SCOPED_TRACE(side);
        const bool lower = std::string(side) == "lower";
        const double got = examples_test::table_number(cp, c.row, lower ? "LowerLRCL" : "UpperLRCL");
        const double p = examples_test::table_number(cp, c.row, lower ? "probLRLower" : "probLRUpper");
        const std::string key = std::string(side) + ":" + c.name;
        const double want = ref(c.model, "plr", key);
        ASSERT_TRUE(std::isfinite(got)) << key << " missing";
        if (want == 0) {
            EXPECT_EQ(got, 0.0);
            EXPECT_EQ(ref(c.model, "lme4", key), 0.0);
            EXPECT_LT(err(p, ref(c.model, "plr", "plower:" + std::string(c.name))), 1e-3);
            EXPECT_GT(p, 0.05);
            continue;
        }
        EXPECT_LT(err(got, want), 1e-4);
        // lme4 interpolates its profile of the standard deviation.
        EXPECT_LT(err(got, ref(c.model, "lme4", key)), 1e-3);
        EXPECT_LT(err(p, 0.05), 2e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, PeltraxIntegralPlr,
                         ::testing::Values(Case{1, "sleep_vc", 0, "Intercept"}, Case{1, "sleep_vc", 1, "Residual"},
                                           Case{2, "sleep_vc", 0, "Intercept"}, Case{2, "sleep_vc", 1, "Residual"},
                                           Case{3, "orthodont_un", 0, "UN(1,1)"},
                                           Case{3, "orthodont_un", 2, "UN(2,2)"},
                                           Case{3, "orthodont_un", 3, "Residual"},
                                           Case{4, "orthodont_un", 0, "UN(1,1)"},
                                           Case{4, "orthodont_un", 2, "UN(2,2)"},
                                           Case{4, "orthodont_un", 3, "Residual"}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return std::string(info.param.step % 2 ? "laplace_" : "quad_") + info.param.model + "_" + n;
                         });

// Every limit shown is one: a limit inside the range has the quantile as
// its statistic (p-value alpha), one at a bound a statistic below it. A
// search whose refits disagree near a bound leaves its limit missing rather
// than show a point whose statistic is not at the level (pseudo-likelihood:
// the statistic at a UN(1,1) ratio of 0 is 4.12, p 0.042, by lme4's REML).
TEST(PeltraxIntegralPlrChecks, ShownLimitsAreAtTheLevelOrAtTheBound) {
    for (int step : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(step);
        const examples_test::Table cp = examples_test::step_table(run().out, step, "covparms");
        ASSERT_TRUE(cp.exists) << "no CovParms in " << run().out;
        for (std::size_t row = 0; row < cp.rows.size(); ++row) {
            SCOPED_TRACE(cp.cell(row, "CovParm"));
            for (const char* side : {"Lower", "Upper"}) {
                const double x = examples_test::table_number(cp, row, std::string(side) + "LRCL");
                const double p = examples_test::table_number(cp, row, std::string("probLR") + side);
                if (!std::isfinite(x)) continue;
                if (x == 0) EXPECT_GE(p, 0.05 * (1 - 2e-3)) << side;
                else EXPECT_LT(err(p, 0.05), 2e-3) << side;
            }
        }
    }
}

}  // namespace
