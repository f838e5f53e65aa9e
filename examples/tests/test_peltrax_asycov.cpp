// ASYCOV and ASYCORR of the PROC statement: the asymptotic covariance and
// correlation of the covariance parameters after pseudo-likelihood, Laplace
// and quadrature fits of the herd model (cbpp), whose diagonal is the square
// of the CovParms standard errors, and with GROUP= one row per group. They
// used to be taken and show nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

std::string herd_model(const char* method) {
    return std::string("proc peltrax data=cbpp asycov asycorr method=") + method +
           ";\n  class herd period;\n  model incidence/size = period / dist=binomial;\n"
           "  random intercept / subject=herd;\n  nloptions gconv=1e-12;\nrun;\n";
}

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_asycov").once(
        "asycov", herd_model("rspl") + herd_model("laplace") + herd_model("quad") +
                      "proc peltrax data=splitplot asycov asycorr;\n  class wp A B;\n  model y = A B A*B;\n"
                      "  random intercept / subject=wp group=A;\nrun;\n");
    return r;
}

// The diagonal of AsyCov is the square of each standard error, AsyCorr is
// the covariance scaled to 1 on its diagonal.
void expect_consistent(int step, size_t parameters) {
    const Table cov = step_table(run().out, step, "asycov");
    const Table corr = step_table(run().out, step, "asycorr");
    const Table parms = step_table(run().out, step, "covparms");
    ASSERT_TRUE(cov.exists && corr.exists && parms.exists) << "step " << step << " " << run().out;
    ASSERT_EQ(cov.rows.size(), parameters);
    ASSERT_EQ(parms.rows.size(), parameters);
    for (size_t i = 0; i < parameters; ++i) {
        EXPECT_EQ(cov.cell(i, "CovParm"), parms.cell(i, "CovParm"));
        const double se = table_number(parms, i, "StdErr");
        const std::string ci = "CovP" + std::to_string(i + 1);
        EXPECT_NEAR(table_number(cov, i, ci), se * se, 1e-10 * se * se) << "step " << step << " row " << i;
        EXPECT_EQ(table_number(corr, i, ci), 1.0);
        for (size_t j = 0; j < parameters; ++j) {
            const std::string cj = "CovP" + std::to_string(j + 1);
            const double scaled = table_number(cov, i, cj) / std::sqrt(table_number(cov, i, ci) * table_number(cov, j, cj));
            EXPECT_NEAR(table_number(corr, i, cj), scaled, 1e-12) << "step " << step << " " << i << "," << j;
        }
    }
}

TEST(PeltraxAsyCov, EachMethodShowsBothTables) {
    ASSERT_EQ(examples_test::step_statuses(run().log), (std::vector<int>{0, 0, 0, 0})) << run().log;
    for (int step = 1; step <= 3; ++step) expect_consistent(step, 1);
    // Laplace's herd variance and its standard error.
    EXPECT_NEAR(table_number(step_table(run().out, 2, "asycov"), 0, "CovP1"), 0.229368 * 0.229368, 1e-5);
}

TEST(PeltraxAsyCov, GroupsAndTheProfiledResidual) {
    expect_consistent(4, 4);
    const Table cov = step_table(run().out, 4, "asycov");
    const std::vector<std::string> groups = {"A 1", "A 2", "A 3", ""};
    for (size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(cov.cell(i, "Group"), groups[i]);
    EXPECT_EQ(cov.cell(3, "CovParm"), "Residual");
}

}  // namespace
