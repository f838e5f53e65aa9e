// CORRB and COVBI of the MODEL statement after fits with random effects (the
// herd model of cbpp by pseudo-likelihood, Laplace and quadrature): CovBI is
// the inverse of CovB over the non-singular columns and CorrB its
// correlation form. Only CovB used to be shown there.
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

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r = [] {
        std::string text;
        for (const char* method : {"rspl", "laplace", "quad"})
            text += std::string("proc peltrax data=cbpp method=") + method +
                    ";\n  class herd period;\n  model incidence/size = period / dist=binomial covb corrb covbi;\n"
                    "  random intercept / subject=herd;\nrun;\n";
        return examples_test::program_runs("ovr_peltrax_covb_random").once("covb_random", text);
    }();
    return r;
}

double cell(const Table& t, size_t i, size_t j) { return table_number(t, i, "Col" + std::to_string(j + 1)); }

TEST(PeltraxCovbRandom, InverseAndCorrelationOfCovB) {
    ASSERT_EQ(examples_test::step_statuses(run().log), (std::vector<int>{0, 0, 0})) << run().log;
    for (int step = 1; step <= 3; ++step) {
        const Table covb = step_table(run().out, step, "covb");
        const Table covbi = step_table(run().out, step, "covbi");
        const Table corrb = step_table(run().out, step, "corrb");
        ASSERT_TRUE(covb.exists && covbi.exists && corrb.exists) << "step " << step << " " << run().out;
        const size_t n = 4;  // the intercept and periods 1 to 3; period 4 is singular
        ASSERT_EQ(covb.rows.size(), n + 1);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                double product = 0;
                for (size_t k = 0; k < n; ++k) product += cell(covbi, i, k) * cell(covb, k, j);
                EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 1e-8) << "step " << step << " " << i << "," << j;
                const double r = cell(covb, i, j) / std::sqrt(cell(covb, i, i) * cell(covb, j, j));
                EXPECT_NEAR(cell(corrb, i, j), r, 1e-12) << "step " << step << " " << i << "," << j;
                EXPECT_LE(std::fabs(cell(corrb, i, j)), 1.0);
            }
        for (size_t j = 0; j < n; ++j) EXPECT_EQ(cell(covbi, n, j), 0.0);
    }
}

}  // namespace
