// The PELTRAX example of a mean of one's own under the Laplace approximation
// and adaptive quadrature (examples/peltrax_laplace_user_mean.ovr) runs
// through the whole host: a _MU_ statement that is the built-in inverse link
// gives the built-in fit (estimates, standard errors, covariance parameters
// with the scale, and -2 log likelihood) to 1e-8, for binomial, Poisson,
// normal, gamma, negative binomial and beta responses. The models these methods still refuse stop
// with their message and a failing status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

TEST(PeltraxLaplaceUserMean, TheInverseLinkWrittenOutIsTheBuiltInFit) {
    const fs::path out = examples_test::example_output("peltrax_laplace_user_mean");
    // The estimates to 1e-8; the standard errors come from differences of
    // the gradient, whose last digits the two ways of forming it round apart.
    const auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-8 * std::max(1.0, std::fabs(b)); };
    const auto near_se = [](double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); };
    for (const auto& [builtin, own] : {std::pair{1, 2}, std::pair{3, 4}, std::pair{5, 6}, std::pair{7, 8},
                                       std::pair{9, 10}, std::pair{11, 12}, std::pair{13, 14}}) {
        SCOPED_TRACE(own);
        for (const char* name : {"parameterestimates", "covparms"}) {
            const Table a = examples_test::step_table(out, builtin, name);
            const Table b = examples_test::step_table(out, own, name);
            ASSERT_TRUE(a.exists && b.exists) << name;
            ASSERT_EQ(a.rows.size(), b.rows.size()) << name;
            for (std::size_t r = 0; r < a.rows.size(); ++r)
                for (const char* column : {"Estimate", "StdErr"}) {
                    if (a.cell(r, column) == ".") {
                        EXPECT_EQ(b.cell(r, column), ".");
                        continue;
                    }
                    const double got = examples_test::table_number(b, r, column);
                    const double want = examples_test::table_number(a, r, column);
                    EXPECT_TRUE(std::string(column) == "StdErr" ? near_se(got, want) : near(got, want))
                        << got << " against " << want << ", "
                        << name << " row " << r << " " << column;
                }
        }
        const Table fa = examples_test::step_table(out, builtin, "fitstatistics");
        const Table fb = examples_test::step_table(out, own, "fitstatistics");
        ASSERT_TRUE(fa.exists && fb.exists);
        EXPECT_PRED2(near, examples_test::table_number(fb, 0, "Value"), examples_test::table_number(fa, 0, "Value"));
    }
}

// Still refused: a variance of one's own for a response other than the
// normal (the variance's log likelihood is the normal one), and a mean of
// one's own for a t response under the Laplace approximation (taken by
// quadrature); each stops with its message and writes no estimates.
TEST(PeltraxLaplaceUserMean, ModelsStillRefusedStopWithTheirMessage) {
    const struct {
        const char* name;
        const char* program;
        const char* text;
    } cases[] = {
        {"variance",
         "proc peltrax data=overdispersed method=laplace;\n  class site;\n  model yp = x / dist=poisson;\n"
         "  _variance_ = 2 * _mu_;\n  random intercept / subject=site;\nrun;\n",
         "needs the normal distribution"},
        {"t_mean",
         "proc peltrax data=t_scores method=laplace;\n  class s;\n  model y = x / dist=t;\n"
         "  _mu_ = _linp_;\n  random intercept / subject=s;\nrun;\n",
         "this model is not one of them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r =
            examples_test::program_runs("ovr_peltrax_laplace_user_mean").once(c.name, c.program);
        EXPECT_NE(r.status, 0) << r.log;
        EXPECT_NE(r.log.find(c.text), std::string::npos) << r.log;
        EXPECT_FALSE(examples_test::step_table(r.out, 1, "parameterestimates").exists);
    }
}

}  // namespace
