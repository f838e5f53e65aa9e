// The example of two different SUBJECT= effects nested in the subjects
// (examples/peltrax_nested.ovr): plots and rows crossed inside each block,
// as three G-side random intercepts (step 1), with the plots as the blocks
// of a compound-symmetric residual covariance (step 2), and with the plots
// and the rows each the blocks of a residual covariance of its own, added in
// R (step 3). All three fits agree with lme4
// (examples/tests/reference/peltrax_nested_reference.R) and with each other.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::Table;

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_nested")
        .once("peltrax_nested", examples_test::ProgramRuns::example_text("peltrax_nested"));
    return r;
}

double reference(const std::string& quantity, const std::string& name = "") {
    static const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_nested_reference.csv";
    return examples_test::reference_in(file, "nested", quantity, name);
}

TEST(PeltraxNested, EveryStepIsTheFitOfR) {
    ASSERT_EQ(run().status, 0) << "see " << run().out;
    // The covariance parameters of each step in the order of lme4's.
    const struct {
        int step;
        std::size_t rows[4];  // block, plot, row, residual
    } steps[] = {{1, {0, 1, 2, 3}}, {2, {0, 2, 1, 3}}, {3, {0, 1, 2, 3}}};
    for (const auto& s : steps) {
        SCOPED_TRACE("step " + std::to_string(s.step));
        const Table conv = examples_test::step_table(run().out, s.step, "convergencestatus");
        ASSERT_TRUE(conv.exists);
        EXPECT_EQ(conv.cell(0, "Status"), "0") << conv.cell(0, "Reason");
        const Table fit = examples_test::step_table(run().out, s.step, "fitstatistics");
        const Table pe = examples_test::step_table(run().out, s.step, "parameterestimates");
        const Table cp = examples_test::step_table(run().out, s.step, "covparms");
        ASSERT_TRUE(fit.exists && pe.exists && cp.exists);
        EXPECT_LT(examples_test::relative_difference(examples_test::table_number(fit, 0, "Value"), reference("m2rll")),
                  1e-8);
        const char* names[] = {"Intercept", "x"};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_LT(examples_test::relative_difference(examples_test::table_number(pe, i, "Estimate"),
                                                         reference("estimate", names[i])),
                      1e-6)
                << names[i];
            EXPECT_LT(examples_test::relative_difference(examples_test::table_number(pe, i, "StdErr"),
                                                         reference("stderr", names[i])),
                      1e-5)
                << names[i];
        }
        ASSERT_EQ(cp.rows.size(), 4u);
        const char* components[] = {"block", "plot", "row", "Residual"};
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_LT(examples_test::relative_difference(examples_test::table_number(cp, s.rows[i], "Estimate"),
                                                         reference("variance", components[i])),
                      1e-5)
                << components[i];
    }
}

}  // namespace
