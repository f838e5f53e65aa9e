// PROC and MODEL options of PELTRAX whose effect shows only in a model made
// for it: the settings of the random-effects mode search of LAPLACE (EBSSTOL=,
// EBSSFRAC=, EBSUBSTEP=), SCOREMOD with the expected Hessian, MODEL ZETA= on
// the Type 2 hypothesis, and LWEIGHT=, which is named in a note as without
// effect. Reference values:
// examples/tests/reference/peltrax_mode_search_reference.{R,csv}.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::Table;

examples_test::ProgramRun run(const std::string& name, const std::string& text) {
    return examples_test::program_runs("ovr_peltrax_fit_option_words").once(name, text);
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

double ref(const std::string& quantity, const std::string& name) {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_mode_search_reference.csv",
                                       "cbpp_herd1_400", quantity, name);
}

// Herd 1 with 400 cases in every period: from 0 the Newton step of its mode
// overshoots by far, and the search must shorten it.
std::string mode_search_program(const std::string& options) {
    return "proc peltrax data=cbpp method=laplace ebdetails " + options +
           ";\n  class herd period;\n  y = incidence;\n  if herd = 1 then y = 400;\n"
           "  model y = period / dist=poisson solution;\n  random intercept / subject=herd;\nrun;\n";
}

// The shortening's fraction and objective tolerance change the path of the
// search, not its end: each converged fit is glmer's Laplace fit. Too few
// shortening steps end the search with the message that quotes the three
// settings; none at all leaves the overshoot to Newton steps, which do not
// come back within EBSTEP's 50.
TEST(PeltraxFitOptionWords, ModeSearchShortening) {
    const struct {
        const char* options;
        const char* message;  // nullptr: the fit converges
    } cases[] = {
        {"", nullptr},
        {"ebssfrac=0.1", nullptr},
        {"ebsstol=1e6", nullptr},
        {"ebsubstep=1", "Step shortening by the factor 0.8 did not reduce the objective in 1 steps (tolerance 1e-08)"},
        {"ebsubstep=1 ebssfrac=0.5 ebsstol=0.25",
         "Step shortening by the factor 0.5 did not reduce the objective in 1 steps (tolerance 0.25)"},
        {"ebsubstep=0", "The search did not converge in 50 iterations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const examples_test::ProgramRun r = run("mode_search", mode_search_program(c.options));
        const Table pe = examples_test::step_table(r.out, 1, "parameterestimates");
        const Table cov = examples_test::step_table(r.out, 1, "covparms");
        const Table fit = examples_test::step_table(r.out, 1, "fitstatistics");
        if (c.message != nullptr) {
            EXPECT_EQ(r.status, ::host::cli::kExitWarnings) << r.log;
            EXPECT_NE(r.log.find("The random-effects mode of herd 1 could not be found"), std::string::npos) << r.log;
            EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.log;
        ASSERT_TRUE(pe.exists && cov.exists && fit.exists) << r.log;
        const char* names[] = {"Intercept", "1", "2", "3"};
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(number(pe, i, "Estimate"), ref("b", names[i]), 2e-4) << names[i];
        EXPECT_NEAR(number(cov, 0, "Estimate"), ref("covparm", "herd"), 1e-3);
        EXPECT_NEAR(number(fit, 0, "Value"), ref("m2ll", ""), 1e-3);
    }
}

// SCOREMOD turns the restricted correction of the expected information
// around; it acts where the expected information is the final Hessian
// (EXPHESSIAN), not on the scoring iterations of SCORING= alone, whose last
// Hessian is the observed one. The estimates are the same in all four.
TEST(PeltraxFitOptionWords, ScoremodChangesTheExpectedInformation) {
    const char* base = "proc peltrax data=cbpp %s;\n  class herd period;\n"
                       "  model incidence/size = period / dist=binomial;\n  random intercept / subject=herd;\nrun;\n";
    const examples_test::ProgramRun r = run(
        "scoremod", examples_test::steps_of(base, {"exphessian", "exphessian scoremod", "scoring=3", "scoring=3 scoremod"}));
    ASSERT_EQ(r.status, 0) << r.log;
    std::vector<double> estimate, stderr_;
    for (int step = 1; step <= 4; ++step) {
        const Table cov = examples_test::step_table(r.out, step, "covparms");
        ASSERT_TRUE(cov.exists) << r.log;
        estimate.push_back(number(cov, 0, "Estimate"));
        stderr_.push_back(number(cov, 0, "StdErr"));
    }
    for (int k = 1; k < 4; ++k) EXPECT_NEAR(estimate[size_t(k)], estimate[0], 1e-9 * estimate[0]);
    EXPECT_GT(std::fabs(stderr_[1] - stderr_[0]), 1e-3 * stderr_[0]) << "SCOREMOD under EXPHESSIAN";
    EXPECT_EQ(stderr_[3], stderr_[2]) << "SCOREMOD with SCORING= alone";
}

// ZETA= is the smallest pivot of the Type 2 and 3 hypotheses. The Type 2 row
// of a covariate after the intercept has the pivot sum (x - mean x)^2: a ZETA
// below it keeps the row and the default F, one above it leaves no row.
TEST(PeltraxFitOptionWords, ZetaIsThePivotOfTheHypothesisRows) {
    std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data/glmcounts.csv");
    std::string line;
    std::getline(in, line);
    std::vector<double> xs;
    while (std::getline(in, line)) {
        // "grp",x,...: the second field, over 10 as the program takes it.
        const std::size_t a = line.find(',') + 1;
        xs.push_back(std::stod(line.substr(a, line.find(',', a) - a)) / 10);
    }
    ASSERT_FALSE(xs.empty());
    double mean = 0, pivot = 0;
    for (double x : xs) mean += x / double(xs.size());
    for (double x : xs) pivot += (x - mean) * (x - mean);
    const struct {
        double zeta;  // 0: not given
        int df;
    } cases[] = {{0, 1}, {0.9 * pivot, 1}, {1.1 * pivot, 0}};
    std::string program;
    for (const auto& c : cases) {
        program += "proc peltrax data=glmcounts;\n  xs = x/10;\n  model count = xs / dist=poisson htype=2";
        if (c.zeta > 0) program += " zeta=" + std::to_string(c.zeta);
        program += ";\nrun;\n";
    }
    const examples_test::ProgramRun r = run("zeta", program);
    ASSERT_EQ(r.status, 0) << r.log;
    const double f = number(examples_test::step_table(r.out, 1, "tests2"), 0, "FValue");
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE(cases[step - 1].zeta);
        const Table t = examples_test::step_table(r.out, step, "tests2");
        ASSERT_TRUE(t.exists) << r.log;
        EXPECT_EQ(number(t, 0, "NumDF"), cases[step - 1].df);
        if (cases[step - 1].df > 0) EXPECT_EQ(number(t, 0, "FValue"), f);
        else EXPECT_TRUE(std::isnan(number(t, 0, "FValue")));
    }
}

// LWEIGHT= is named in a note: the Type 1 rows, which depend on the
// cross-products, stay those of the design's own.
TEST(PeltraxFitOptionWords, LweightIsNoted) {
    const char* step = "proc peltrax data=glmcounts;\n  class grp;\n"
                       "  model count = grp x / dist=poisson htype=1 e1 %s;\nrun;\n";
    const examples_test::ProgramRun r = run("lweight", examples_test::steps_of(step, {"", "lweight=firstorder"}));
    ASSERT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("The option LWEIGHT= has no effect in this procedure."), std::string::npos) << r.log;
    for (const char* name : {"tests1", "coef", "coef_2"}) {
        const Table a = examples_test::step_table(r.out, 1, name), b = examples_test::step_table(r.out, 2, name);
        ASSERT_TRUE(a.exists && b.exists) << name << " " << r.log;
        EXPECT_EQ(a.rows, b.rows) << name;
    }
}

}  // namespace
