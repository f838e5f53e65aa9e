// Every TYPE= keyword and spatial kind of the RANDOM statement, G-side and
// R-side on the orthodontic growth data: a structure whose elements the fit
// cannot form (ARMAH(1,1), GANTE, SP(LINPOW)) is refused at statement time
// with status 3000, and no other keyword leaves a structure without
// parameters. Every G-side fit converges from the default starts; those whose
// G spans every 2 x 2 matrix reach the REML fit of an unstructured G, and no
// other goes below it (the reference of
// examples/tests/reference/peltrax_start_structures.{R,csv}). On the R side
// every structure converges except FA0(1), whose R of rank 1 leaves V
// singular: that fit ends with its error. TYPE=LIN, RSMOOTH and PSPLINE need inputs of their own and
// have examples of their own (peltrax_spatial.ovr, peltrax_smooth.ovr); the
// direct products have peltrax_products.ovr.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

TEST(PeltraxTypes, EveryKeywordFitsWithParametersOrIsRefused) {
    const std::vector<std::string> refused = {"armah(1,1)", "gante(1)", "sp(linpow)(age)"};
    const std::vector<std::string> types = {
        "vc",           "simple",      "cs",           "compound",     "un",           "unstructured",
        "ar(1)",        "autoreg(1)",  "arh(1)",       "toep",         "toeplitz",     "sp(pow)(age)",
        "sp(sph)(age)", "sp(exp)(age)", "sp(gau)(age)", "sp(linear)(age)", "sp(linl)(age)", "sp(linlog)(age)",
        "sp(powa)(age)", "sp(powera)(age)", "sp(mathsw)(age)", "sp(mat)(age)", "sp(lear)(age)", "arma(1,1)",
        "fa(1)",        "fa0(1)",      "fa1(1)",       "hf",           "huynh",        "feldt",
        "csh",          "toeph",       "ante(1)",      "unr",          "chol",         "cholesky",
        "root",         "armah(1,1)",  "gante(1)",     "sp(linpow)(age)"};
    // The G-side structures that span every 2 x 2 covariance matrix.
    const std::vector<std::string> spanning = {"un",   "unstructured", "arh(1)", "fa(1)", "fa1(1)", "hf",
                                               "huynh", "feldt",       "csh",    "toeph", "ante(1)", "unr",
                                               "chol",  "cholesky"};
    const double unstructured = examples_test::reference_in(
        std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_start_structures.csv", "orthodont", "m2ll");
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_types");
    int at = 0;
    for (const bool r_side : {false, true})
        for (const std::string& t : types) {
            const bool spatial = t.rfind("sp(", 0) == 0;
            const std::string statement = r_side    ? "random _residual_ / subject=Subject type=" + t + ";"
                                          : spatial ? "random intercept / subject=Subject type=" + t + ";"
                                                    : "random intercept age / subject=Subject type=" + t + ";";
            SCOPED_TRACE(statement);
            const std::string text = "proc peltrax data=orthodont;\n  class Subject Sex;\n  model distance = age Sex;\n  " +
                                     statement + "\nrun;\n";
            const examples_test::ProgramRun run = runs.once("type" + std::to_string(at++), text);
            const std::vector<int> statuses = examples_test::step_statuses(run.log);
            ASSERT_EQ(statuses.size(), 1u) << run.log;
            EXPECT_EQ(run.log.find("has no parameters"), std::string::npos);
            const bool refuse = std::find(refused.begin(), refused.end(), t) != refused.end();
            if (refuse) {
                EXPECT_EQ(statuses[0], 3000);
                EXPECT_NE(run.log.find("ARMAH(1,1), GANTE and SP(LINPOW) are not available"), std::string::npos);
                continue;
            }
            if (r_side && t == "fa0(1)") {
                EXPECT_NE(statuses[0], 0);
                EXPECT_NE(run.log.find("The starting solution of the fit could not be computed"), std::string::npos);
                continue;
            }
            EXPECT_EQ(statuses[0], 0) << run.log;
            const double m2ll =
                examples_test::table_number(examples_test::step_table(run.out, 1, "fitstatistics"), 0, "Value");
            ASSERT_TRUE(std::isfinite(m2ll)) << run.log;
            if (r_side) continue;
            if (std::find(spanning.begin(), spanning.end(), t) != spanning.end())
                EXPECT_LT(examples_test::relative_difference(m2ll, unstructured), 1e-6) << m2ll;
            else
                EXPECT_GT(m2ll, unstructured * (1.0 - 1e-6));
        }
}

// A band of one keeps the diagonal alone: UN(1) of an intercept and a slope
// per subject is two independent variances, and TOEP(1) one variance common
// to both (lme4 and nlme, peltrax_banded_reference.R). R-side VC, with or
// without SUBJECT=, is the rows' one variance, with no profiled scale beside
// it; R-side beside the profiled scale TOEP(1) has no parameter of its own:
// the step says so and fits the same independent rows in one evaluation.
TEST(PeltraxTypes, BandOfOneIsTheDiagonal) {
    const std::filesystem::path file =
        std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_banded_reference.csv";
    const struct {
        const char* model;
        const char* statement;
        std::vector<const char*> names;
        bool no_parameters;
    } cases[] = {
        {"un1", "random intercept age / subject=Subject type=un(1);", {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"},
         false},
        {"toep1", "random intercept age / subject=Subject type=toep(1);", {"Variance", "Residual"}, false},
        {"independent", "random _residual_ / subject=Subject type=toep(1);", {"Residual"}, true},
        {"independent", "random _residual_ / subject=Subject;", {"Residual"}, false},
        {"independent", "random _residual_;", {"Residual"}, false},
    };
    examples_test::ProgramRuns& runs = examples_test::program_runs("ovr_peltrax_types");
    int at = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        const examples_test::ProgramRun run = runs.once(
            "band" + std::to_string(at++),
            std::string("proc peltrax data=orthodont;\n  class Subject;\n  model distance = age;\n  ") + c.statement +
                "\nrun;\n");
        EXPECT_EQ(run.log.find("has no parameters") != std::string::npos, c.no_parameters) << run.log;
        const std::vector<int> statuses = examples_test::step_statuses(run.log);
        ASSERT_EQ(statuses.size(), 1u) << run.log;
        EXPECT_EQ(statuses[0], 0) << run.log;
        const examples_test::Table fit = examples_test::step_table(run.out, 1, "fitstatistics");
        const examples_test::Table cp = examples_test::step_table(run.out, 1, "covparms");
        ASSERT_TRUE(fit.exists && cp.exists) << run.log;
        const double m2rll = examples_test::reference_in(file, c.model, "m2rll");
        EXPECT_NEAR(examples_test::table_number(fit, 0, "Value"), m2rll, 1e-5);
        ASSERT_EQ(cp.rows.size(), c.names.size());
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(cp.cell(i, "CovParm"), c.names[i]);
            EXPECT_NEAR(examples_test::table_number(cp, i, "Estimate"),
                        examples_test::reference_in(file, c.model, "est", c.names[i]), 1e-4)
                << c.names[i];
        }
        if (std::string(c.model) == "independent" && !c.no_parameters) {
            // One parameter in AIC; the variance's standard error is
            // sigma^2 sqrt(2 / (n - p)) with n - p = 106.
            EXPECT_NEAR(examples_test::table_number(fit, 1, "Value"), m2rll + 2, 1e-5);
            const double s2 = examples_test::reference_in(file, c.model, "est", "Residual");
            EXPECT_NEAR(examples_test::table_number(cp, 0, "StdErr"), s2 * std::sqrt(2.0 / 106), 1e-4);
        }
    }
}

}  // namespace
