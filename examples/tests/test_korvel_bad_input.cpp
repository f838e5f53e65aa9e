// Mistakes a new user makes (examples/tests/programs/bad_input.ovr): each
// step names what is wrong in the log and ends with an error status, and the
// good step after it still runs and saves its tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"

namespace fs = std::filesystem;

namespace {

const examples_test::ProgramRun& run() {
    static const auto r = examples_test::program_runs("ovr_bad_input")
                              .once("bad_input", examples_test::ProgramRuns::program_text("bad_input"));
    return r;
}

std::string log_text() {
    std::ifstream in(run().out / "bad_input.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The log of step s (1-based): from its "proc" line to the next one.
std::string step_log(int s) {
    const std::string log = log_text();
    std::vector<size_t> starts;
    for (size_t at = log.find("proc korvel"); at != std::string::npos; at = log.find("proc korvel", at + 1))
        starts.push_back(at);
    if (s < 1 || size_t(s) > starts.size()) return std::string();
    const size_t end = size_t(s) < starts.size() ? starts[size_t(s)] : log.find("Step    Procedure");
    return log.substr(starts[size_t(s) - 1], end == std::string::npos ? std::string::npos : end - starts[size_t(s) - 1]);
}

// The status of step s in the closing table of a log.
int step_status_of(const std::string& log, int s) {
    const size_t table = log.find("Step    Procedure");
    if (table == std::string::npos) return -1;
    std::istringstream in(log.substr(table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream cells(line);
        int step = 0, status = -1;
        std::string procedure;
        if (cells >> step >> procedure >> status && step == s) return status;
    }
    return -1;
}

int step_status(int s) { return step_status_of(log_text(), s); }

struct Case {
    int step;
    const char* what;
    const char* message;  // a part of the error naming what is wrong
};

const std::vector<Case> kCases = {
    {1, "response is a CLASS variable", "The response variable Sex is not numeric"},
    {3, "SUBJECT= variable not in the data", "The variable Patient is not in the data set"},
    {5, "duplicate times within a subject", "Observations 2 and 3 belong to one subject"},
    {7, "every response missing", "No observation"},
    {9, "unknown TYPE=", "WIGGLY"},
    {11, "more parameters than observations", "3 observations leave no degrees of freedom"},
    {13, "refused header", "column name \"2nd\" is not a valid name"},
    {15, "response not in the data", "The variable Reactn is not in the data set"},
    {17, "a structure KORVEL does not have", "CHOL"},
    {19, "a direct product on one crossed RANDOM effect", "available only in the REPEATED statement"},
    {21, "a direct product on two RANDOM effects", "available only in the REPEATED statement"},
};

TEST(KorvelBadInput, EachMistakeIsNamedAndEndsItsStep) {
    EXPECT_EQ(run().status, host::cli::kExitStepFailed) << "see " << run().out;
    for (const Case& c : kCases) {
        const std::string log = step_log(c.step);
        ASSERT_FALSE(log.empty()) << c.what;
        const size_t error = log.find("ERROR:");
        ASSERT_NE(error, std::string::npos) << c.what << "\n" << log;
        EXPECT_NE(log.find(c.message, error), std::string::npos) << c.what << "\n" << log;
        EXPECT_GE(step_status(c.step), 1012) << c.what;
        EXPECT_EQ(step_status(c.step + 1), 0) << "after " << c.what;
    }
}

// The good step after each mistake fits the dyestuff batches as usual.
TEST(KorvelBadInput, TheNextStepRuns) {
    for (const Case& c : kCases) {
        const int next = c.step + 1;
        const examples_test::Table t =
            examples_test::load_table(run().out / ("s" + std::to_string(next) + "_covparms.csv"));
        ASSERT_TRUE(t.exists) << "after " << c.what;
        ASSERT_EQ(t.rows.size(), 2u) << "after " << c.what;
        EXPECT_NEAR(std::stod(t.cell(1, "Estimate")), 2451.25, 0.01) << "after " << c.what;
    }
}

// A failed step leaves no table of its own behind.
TEST(KorvelBadInput, FailedStepsSaveNoEstimates) {
    for (const Case& c : kCases)
        EXPECT_FALSE(fs::exists(run().out / ("s" + std::to_string(c.step) + "_covparms.csv"))) << c.what;
}

// LSMEANS may name only effects of the MODEL statement: one outside it is
// an error that names the statement.
TEST(KorvelBadInput, AnEffectOutsideTheModelIsNamedWithItsStatement) {
    const auto r = examples_test::program_runs("ovr_bad_input")
                       .once("outside", "proc korvel data=dyestuff; class Batch;\n  model Yield = ;\n"
                                        "  random Batch;\n  lsmeans Batch;\nrun;\n");
    std::ifstream in(r.out / "outside.log");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("The LSMEANS statement names an effect that is not in the model"), std::string::npos)
        << s.str();
}

// BY values out of order (the boys come before the girls): the group before
// the first one out of order is fitted, the log names the observation, and
// the step ends with an error; with NOTSORTED both groups are fitted.
TEST(KorvelBadInput, UnsortedByValuesEndTheStepWithAnError) {
    struct Case {
        const char* name;
        const char* by;
        int status;
        size_t groups;
    } cases[] = {{"unsorted", "by Sex;", 3000, 1}, {"notsorted", "by Sex notsorted;", 0, 2}};
    for (const Case& c : cases) {
        const auto r = examples_test::program_runs("ovr_bad_input")
                           .once(c.name, std::string("proc korvel data=orthodont;\n  ") + c.by +
                                             "\n  class Subject;\n  model distance = age;\n"
                                             "  random intercept / subject=Subject;\nrun;\n");
        EXPECT_EQ(step_status_of(r.log, 1), c.status) << r.log;
        EXPECT_EQ(r.log.find("is not sorted at observation 65") != std::string::npos, c.status != 0) << r.log;
        for (size_t g = 1; g <= 2; ++g)
            EXPECT_EQ(fs::exists(r.out / ("s1_fitstatistics_g" + std::to_string(g) + ".csv")), g <= c.groups)
                << c.name << " group " << g;
    }
}

}  // namespace
