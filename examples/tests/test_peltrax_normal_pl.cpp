// A normal response fitted by pseudo-likelihood (examples/peltrax_normal_pl.ovr):
// with the identity link the pseudo-data are the data, so PELTRAX's RSPL fit
// is KORVEL's REML fit and its MSPL fit KORVEL's ML fit of the same model on
// the same data. Reaction times of 18 subjects over ten days, a random
// intercept and slope per subject with an unstructured covariance. The two
// modules share no fitting code: each table of one is set beside the same
// table of the other, to 1e-6 relative.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;
using examples_test::table_number;

const fs::path& example_output() {
    static const fs::path out = [] {
        const examples_test::ProgramRun& r = examples_test::example_run("peltrax_normal_pl");
        EXPECT_EQ(r.status, 0) << r.log;
        return r.out;
    }();
    return out;
}

Table table(int step, const std::string& name) { return examples_test::step_table(example_output(), step, name); }

double rel(double got, double want) { return std::fabs(got - want) / std::max(std::fabs(want), 1e-300); }

struct Pair {
    int korvel;   // the KORVEL step
    int peltrax;  // the PELTRAX step of the same model
    const char* criterion;
};

class NormalPseudoLikelihood : public ::testing::TestWithParam<Pair> {};

// The G entries and the residual variance with their standard errors, the
// fixed effects with theirs, their degrees of freedom and t values.
TEST_P(NormalPseudoLikelihood, EstimatesAreTheLinearMixedModelsFit) {
    const Pair& p = GetParam();
    const Table kc = table(p.korvel, "covparms"), pc = table(p.peltrax, "covparms");
    ASSERT_TRUE(kc.exists && pc.exists) << "see " << example_output();
    ASSERT_EQ(pc.rows.size(), 4u);
    ASSERT_EQ(kc.rows.size(), pc.rows.size());
    for (std::size_t i = 0; i < pc.rows.size(); ++i) {
        SCOPED_TRACE(pc.cell(i, "CovParm"));
        EXPECT_EQ(pc.cell(i, "CovParm"), kc.cell(i, "CovParm"));
        EXPECT_EQ(pc.cell(i, "Subject"), kc.cell(i, "Subject"));
        EXPECT_LT(rel(table_number(pc, i, "Estimate"), table_number(kc, i, "Estimate")), 1e-6);
        EXPECT_LT(rel(table_number(pc, i, "StdErr"), table_number(kc, i, "StdErr")), 1e-6);
    }
    const Table ks = table(p.korvel, "solutionf"), ps = table(p.peltrax, "parameterestimates");
    ASSERT_TRUE(ks.exists && ps.exists);
    ASSERT_EQ(ps.rows.size(), 2u);
    ASSERT_EQ(ks.rows.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(ps.cell(i, "Effect"));
        EXPECT_EQ(ps.cell(i, "Effect"), ks.cell(i, "Effect"));
        for (const char* column : {"Estimate", "StdErr", "DF", "tValue"})
            EXPECT_LT(rel(table_number(ps, i, column), table_number(ks, i, column)), 1e-6) << column;
    }
}

// -2 (restricted) log likelihood and the information criteria AIC, AICC and
// BIC that both modules show, which count the same parameters (each module
// labels them its own way).
TEST_P(NormalPseudoLikelihood, FitStatisticsAreTheLinearMixedModels) {
    const Pair& p = GetParam();
    const Table kf = table(p.korvel, "fitstatistics"), pf = table(p.peltrax, "fitstatistics");
    ASSERT_TRUE(kf.exists && pf.exists);
    EXPECT_EQ(pf.cell(0, "Descr"), p.criterion);
    EXPECT_EQ(kf.cell(0, "Descr"), p.criterion);
    ASSERT_GE(kf.rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(pf.cell(i, "Descr"));
        EXPECT_EQ(pf.cell(i, "Descr").substr(0, 4), kf.cell(i, "Descr").substr(0, 4));
        EXPECT_LT(rel(table_number(pf, i, "Value"), table_number(kf, i, "Value")), 1e-6);
    }
    const Table conv = table(p.peltrax, "convergencestatus");
    ASSERT_TRUE(conv.exists);
    EXPECT_EQ(conv.cell(0, "Status"), "0");
}

INSTANTIATE_TEST_SUITE_P(Methods, NormalPseudoLikelihood,
                         ::testing::Values(Pair{1, 2, "-2 Res Log Likelihood"}, Pair{3, 4, "-2 Log Likelihood"}),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                             return std::string(info.param.korvel == 1 ? "restricted" : "maximum");
                         });

}  // namespace
