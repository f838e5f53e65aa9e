// CondFitStatistics after the Laplace approximation and quadrature: the
// herd model of cbpp against glmer at its conditional modes
// (examples/tests/reference/peltrax_cond_fit_reference.{R,csv}): -2 log L of
// the responses given the random effects, the Pearson statistic of the
// events among their trials, and Pearson / DF with the df of the fit. The
// table used to be missing, and its Pearson statistic left the trials out.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

std::string herd_model(const char* method) {
    return std::string("proc peltrax data=cbpp method=") + method +
           ";\n  class herd period;\n  model incidence/size = period / dist=binomial;\n"
           "  random intercept / subject=herd;\n  nloptions gconv=1e-12;\nrun;\n";
}

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_cond_fit")
                                                   .once("cond_fit", herd_model("laplace") + herd_model("quad(qpoints=5)"));
    return r;
}

struct Fit {
    int step;
    const char* model;
    double tolerance;  // relative: how closely the two fits' statistics agree
};

TEST(PeltraxCondFit, MatchesGlmerAtTheModes) {
    ASSERT_EQ(examples_test::step_statuses(run().log), (std::vector<int>{0, 0})) << run().log;
    const auto ref = examples_test::load_references(
        {fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_cond_fit_reference.csv"});
    for (const Fit& f : {Fit{1, "laplace", 3e-4}, Fit{2, "quad5", 3e-5}}) {
        const Table t = step_table(run().out, f.step, "condfitstatistics");
        const Table parms = step_table(run().out, f.step, "covparms");
        ASSERT_TRUE(t.exists && parms.exists) << run().out;
        ASSERT_EQ(t.rows.size(), 3u);
        auto want = [&](const char* q) { return examples_test::reference_value(ref, f.model, q, ""); };
        // Both fits converged: their herd variances agree to 0.1%.
        EXPECT_NEAR(table_number(parms, 0, "Estimate"), want("herd_variance"), 1e-3 * 0.42);
        EXPECT_EQ(t.cell(0, "Descr"), "-2 log L(incidence | r. effects)");
        EXPECT_NEAR(table_number(t, 0, "Value"), want("cond_neg2loglik"), f.tolerance * 157);
        EXPECT_EQ(t.cell(1, "Descr"), "Pearson Chi-Square");
        const double pearson = table_number(t, 1, "Value");
        EXPECT_NEAR(pearson, want("pearson"), f.tolerance * 63);
        // 56 observations, maximum likelihood: Pearson / 56.
        EXPECT_NEAR(table_number(t, 2, "Value"), pearson / 56, 1e-12);
    }
}

}  // namespace
