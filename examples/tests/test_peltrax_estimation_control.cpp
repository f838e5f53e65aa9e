// Estimation controls of fits with random effects through the whole host
// (examples/tests/programs/peltrax_estimation_control.ovr): the expected
// information in place of the observed one (EXPHESSIAN), against the
// restricted likelihood's information formed densely in R
// (examples/tests/reference/peltrax_exphessian_reference.{R,csv}), and the
// note on the outer iterations Fisher scoring served (SCORING=), and the
// start of generalized logits from a held reference linear predictor
// (REFLINP=).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_peltrax_estimation_control")
            .once("estimation_control", examples_test::ProgramRuns::program_text("peltrax_estimation_control"));
    return r;
}

const Table& reference() {
    static const Table t =
        load_table(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_exphessian_reference.csv");
    return t;
}

std::vector<double> values(const std::string& quantity) {
    std::vector<double> v;
    for (std::size_t k = 0; k < reference().rows.size(); ++k)
        if (reference().cell(k, "quantity") == quantity)
            v.push_back(examples_test::table_number(reference(), k, "value"));
    return v;
}

// The subject and residual variances' standard errors: the observed
// information by default, the expected one, tr(P V_j P V_k) / 2, with
// EXPHESSIAN. The two differ by some 5e-4 on these unbalanced data; the
// estimates (and so the standard errors) meet lme4's to some 1e-6.
TEST(PeltraxEstimationControl, ExpectedInformationGivesTheCovarianceParametersErrors) {
    ASSERT_EQ(run().status, 0) << run().log;
    const struct {
        int step;
        const char* quantity;
    } steps[] = {{1, "se_observed"}, {2, "se_expected"}};
    const std::vector<double> estimate = values("estimate");
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        const Table cp = load_table(run().out / ("s" + std::to_string(s.step) + "_covparms.csv"));
        const std::vector<double> se = values(s.quantity);
        ASSERT_TRUE(cp.exists);
        ASSERT_EQ(cp.rows.size(), se.size());
        for (std::size_t i = 0; i < se.size(); ++i) {
            EXPECT_NEAR(examples_test::table_number(cp, i, "Estimate"), estimate[i], 5e-6 * estimate[i]) << i;
            EXPECT_NEAR(examples_test::table_number(cp, i, "StdErr"), se[i], 5e-6 * se[i]) << i;
        }
    }
}

// SCORING=2 under a Newton-Raphson technique: the note names the outer
// iteration scoring stopped in, not "every iteration" (the last run of the
// optimiser took fewer iterations than that).
TEST(PeltraxEstimationControl, ScoringNoteCountsOuterIterations) {
    ASSERT_EQ(run().status, 0) << run().log;
    std::ifstream in(run().out / "estimation_control.lst");
    const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(listing.find("Fisher scoring was used for the first 2 iterations."), std::string::npos);
    EXPECT_EQ(listing.find("Fisher scoring was used in every iteration."), std::string::npos);
    const Table h = load_table(run().out / "s3_iterhistory.csv");
    ASSERT_TRUE(h.exists);
    EXPECT_GT(h.rows.size(), 3u);
}

// REFLINP=3: the intercepts' Newton fit about the held value does not
// settle and the linear-predictor search starts them at 3; the estimates are
// the default start's. A value whose mean overflows (REFLINP=800) admits no
// start: the step ends with the error and its status.
TEST(PeltraxEstimationControl, HeldLinearPredictorStartsTheGeneralizedLogits) {
    ASSERT_EQ(run().status, 0) << run().log;
    const Table held = load_table(run().out / "s4_parameterestimates.csv");
    const Table plain = load_table(run().out / "s5_parameterestimates.csv");
    ASSERT_TRUE(held.exists);
    ASSERT_TRUE(plain.exists);
    ASSERT_EQ(held.rows.size(), plain.rows.size());
    ASSERT_GT(held.rows.size(), 0u);
    for (std::size_t i = 0; i < held.rows.size(); ++i)
        for (const char* column : {"Estimate", "StdErr"}) {
            const double a = examples_test::table_number(held, i, column);
            const double b = examples_test::table_number(plain, i, column);
            // The reference levels' rows have no standard error in either.
            if (std::isnan(b)) EXPECT_TRUE(std::isnan(a)) << i << " " << column;
            else EXPECT_NEAR(a, b, 1e-6 * std::max(1.0, std::fabs(b))) << i << " " << column;
        }

    const examples_test::ProgramRun bad =
        examples_test::program_runs("ovr_peltrax_estimation_control")
            .once("overflowing_start", "proc peltrax data=verbagg_want;\n"
                                       "  class resp Gender btype;\n"
                                       "  model resp = Anger Gender btype / dist=multinomial link=glogit "
                                       "reflinp=800;\n"
                                       "run;\n");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.log.find("ERROR: The starting values of the fixed effects could not be computed."),
              std::string::npos)
        << bad.log;
    EXPECT_EQ(bad.log.find("Parameter Estimates"), std::string::npos);
}

// A RANDOM statement whose R-side effect cannot place the rows (a continuous
// effect) is refused when the statement is read, naming the effect, and is
// never blamed on the method asked for.
TEST(PeltraxEstimationControl, RandomEffectsWithoutALayoutAreNotBlamedOnTheMethod) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_estimation_control")
                                            .once("no_layout",
                                                  "proc peltrax data=orthodont method=rspl;\n  class Subject Sex;\n"
                                                  "  model distance = age Sex age*Sex;\n"
                                                  "  random age / subject=Subject type=un residual;\nrun;\n");
    EXPECT_GT(r.status, ::host::cli::kExitWarnings);
    EXPECT_NE(r.log.find("The effect age of an R-side RANDOM statement has continuous variables"), std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("this model is not one of them"), std::string::npos) << r.log;
}

}  // namespace
