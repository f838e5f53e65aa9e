// LS-means with observed margins, at covariate values, by level, and their
// covariance and correlation columns, run through the host on the school
// scores and set beside emmeans (korvel_margins_reference.R), with the
// margins of the analysis data or of another data set.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"

namespace fs = std::filesystem;
using examples_test::load_references;
using examples_test::load_table;
using examples_test::Table;

namespace {

const char* const kProgram =
    "proc korvel data=scores;\n"
    "  class school method classroom;\n"
    "  model score = school method pupil;\n"
    "  random intercept / subject=classroom;\n"
    "  lsmeans school / cov corr;\n"
    "  lsmeans school / om e;\n"
    "  lsmeans school / at pupil=2 e;\n"
    "  lsmeans school / bylevel;\n"
    "  lsmeans school / at nosuch=1;\n"
    "  lsmeans school / bylevel at pupil=2;\n"
    "run;\n";

const examples_test::ProgramRun& run() {
    static const auto r = examples_test::program_runs("ovr_korvel_margins").once("margins", kProgram);
    return r;
}

std::string log_text() {
    std::ifstream in(run().out / "margins.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double num(const Table& t, size_t row, const std::string& column) { return std::stod(t.cell(row, column)); }

// Each statement's rows against the reference of its weighting: the
// estimates and standard errors, and for COV/CORR the whole matrices.
TEST(KorvelLsmeansMargins, MatchTheReference) {
    const auto ref = load_references({fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_margins_reference.csv"});
    ASSERT_FALSE(ref.empty());
    const Table t = load_table(run().out / "s1_lsmeans.csv");
    ASSERT_TRUE(t.exists) << "see " << run().out;
    ASSERT_EQ(t.rows.size(), 15u);
    const char* const schools[] = {"S1", "S2", "S3"};
    struct Case {
        size_t first;
        const char* model;
        const char* margins;
        const char* by_level;
    };
    for (const Case& c : {Case{0, "balanced", "Balanced", "No"}, Case{3, "om", "WORK.SCORES", "No"},
                          Case{6, "at", "Balanced", "No"}, Case{9, "bylevel", "WORK.SCORES", "Yes"},
                          Case{12, "bylevel", "WORK.SCORES", "Yes"}}) {
        for (size_t i = 0; i < 3; ++i) {
            const size_t r = c.first + i;
            const std::string key = std::string(c.model) + "|";
            EXPECT_EQ(t.cell(r, "school"), schools[i]);
            EXPECT_EQ(t.cell(r, "Margins"), c.margins) << r;
            EXPECT_EQ(t.cell(r, "ByLevel"), c.by_level) << r;
            const double est = ref.at(key + "estimate|" + schools[i]);
            const double se = ref.at(key + "stderr|" + schools[i]);
            EXPECT_NEAR(num(t, r, "Estimate"), est, 1e-6 * std::fabs(est)) << c.model << " " << r;
            EXPECT_NEAR(num(t, r, "StdErr"), se, 1e-5 * se) << c.model << " " << r;
        }
    }
    // The covariate's value of each row: its mean, the AT value, its mean
    // within the level.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(num(t, i, "pupil"), 3.0, 1e-12);
        EXPECT_EQ(num(t, 6 + i, "pupil"), 2.0);
        EXPECT_NEAR(num(t, 9 + i, "pupil"), ref.at(std::string("bylevel|pupil|") + schools[i]), 1e-12);
    }
    for (size_t i = 0; i < 3; ++i)
        for (int j = 1; j <= 3; ++j) {
            const std::string k = std::to_string(j);
            const double cov = ref.at("balanced|cov" + k + "|" + schools[i]);
            EXPECT_NEAR(num(t, i, "Cov" + k), cov, 1e-5 * std::fabs(cov)) << i << "," << j;
            EXPECT_NEAR(num(t, i, "Corr" + k), ref.at("balanced|corr" + k + "|" + schools[i]), 1e-6);
            EXPECT_EQ(t.cell(3 + i, "Cov" + k), ".");  // a statement without COV
        }
}

// The coefficient tables of OM and AT say which margins and covariate
// values their rows take.
TEST(KorvelLsmeansMargins, CoefficientTitlesNameTheMargins) {
    std::ifstream in(run().out / "margins.lst");
    std::stringstream s;
    s << in.rdbuf();
    const std::string listing = s.str();
    EXPECT_NE(listing.find("Coefficients for LS-means of school With Observed Margins (WORK.SCORES)"),
              std::string::npos);
    EXPECT_NE(listing.find("Coefficients for LS-means of school At pupil=2"), std::string::npos);
}

// AT naming a variable the model does not have skips its statement with an
// error; AT with BYLEVEL is set aside with a warning.
TEST(KorvelLsmeansMargins, AtProblemsAreNamed) {
    const std::string log = log_text();
    EXPECT_NE(log.find("ERROR: The AT variable nosuch is not a covariate of the model"), std::string::npos) << log;
    EXPECT_NE(log.find("WARNING: AT is not used with BYLEVEL"), std::string::npos);
}

// OM= naming another data set: its frequencies weight the other effects
// (method 1:3 there, 2:1 in the analysis data; an observation with levels
// the model lacks does not count); a margins data set without a CLASS
// variable of the model is named in an error and its statement gets no rows.
const char* const kOtherProgram =
    "proc korvel data=scores;\n"
    "  class school method classroom;\n"
    "  model score = school method pupil;\n"
    "  random intercept / subject=classroom;\n"
    "  lsmeans school / om=scores_margins e;\n"
    "  lsmeans school / om=scores_noroom;\n"
    "  lsmeans school / om;\n"
    "run;\n";

TEST(KorvelLsmeansMargins, OtherDataSetGivesTheWeights) {
    static const auto other =
        examples_test::program_runs("ovr_korvel_margins_other").once("other", kOtherProgram);
    const auto ref = load_references({fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_margins_reference.csv"});
    const Table t = load_table(other.out / "s1_lsmeans.csv");
    ASSERT_TRUE(t.exists) << "see " << other.out;
    ASSERT_EQ(t.rows.size(), 6u);
    const char* const schools[] = {"S1", "S2", "S3"};
    for (size_t r = 0; r < 6; ++r) {
        const std::string key = std::string(r < 3 ? "omdata" : "om") + "|";
        const char* school = schools[r % 3];
        EXPECT_EQ(t.cell(r, "school"), school);
        EXPECT_EQ(t.cell(r, "Margins"), r < 3 ? "WORK.SCORES_MARGINS" : "WORK.SCORES") << r;
        const double est = ref.at(key + "estimate|" + school);
        const double se = ref.at(key + "stderr|" + school);
        EXPECT_NEAR(num(t, r, "Estimate"), est, 1e-6 * std::fabs(est)) << r;
        EXPECT_NEAR(num(t, r, "StdErr"), se, 1e-5 * se) << r;
    }
    std::ifstream in(other.out / "other.log");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("ERROR: The variable classroom of the model is not in the margins data set."),
              std::string::npos)
        << s.str();
    std::ifstream lst(other.out / "other.lst");
    std::stringstream l;
    l << lst.rdbuf();
    EXPECT_NE(l.str().find("Coefficients for LS-means of school With Observed Margins (WORK.SCORES_MARGINS)"),
              std::string::npos);
}

}  // namespace
