// Held parameters in the degrees of freedom: a parameter that HOLD= keeps
// adds nothing to the Satterthwaite and Kenward-Roger terms (its rows of the
// inverse information are zero), a note says the information is singular,
// and with every parameter held there is nothing to weigh: a warning and no
// tests of the fixed effects.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

constexpr const char* kSingular = "The information matrix of the covariance parameters is singular: the DDFM=";
constexpr const char* kEmpty = "No covariance parameter is estimated (all are held or at a bound): DDFM=";

struct Case {
    const char* hold;
    const char* ddfm;
    const char* method;  // its name in the messages
};

std::filesystem::path reference(const char* name) {
    return std::filesystem::path(OVR_EXAMPLES_DIR) / "tests" / "reference" / name;
}

TEST(KorvelHeldDdf, HeldRowsAddNothingToTheTerms) {
    std::vector<Case> cases;
    for (const char* hold : {"", " / hold=1,2", " / hold=1,2,3"})
        for (const auto& [ddfm, method] : {std::pair{"kr", "KENWARDROGER"}, std::pair{"satterthwaite", "SATTERTHWAITE"}})
            cases.push_back({hold, ddfm, method});
    std::string text;
    for (const Case& c : cases)
        text += std::string("proc korvel data=sleepstudy;\n  class Subject;\n  model Reaction = Days / solution ddfm=") +
                c.ddfm + ";\n  random intercept Days / subject=Subject;\n  parms (600) (35) (650)" + c.hold +
                ";\nrun;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_korvel_held_ddf").once("held_ddf", text);
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), cases.size()) << r.log;
    // Step logs: the text between one "proc korvel" and the next.
    std::vector<size_t> starts;
    for (size_t at = r.log.find("proc korvel"); at != std::string::npos; at = r.log.find("proc korvel", at + 1))
        starts.push_back(at);
    ASSERT_EQ(starts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string what = std::string(c.ddfm) + c.hold;
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : std::string::npos;
        const std::string log = r.log.substr(starts[i], end == std::string::npos ? end : end - starts[i]);
        const ex::Table sol = ex::step_table(r.out, int(i) + 1, "solutionf");
        const bool singular = log.find(std::string(kSingular) + c.method + " terms") != std::string::npos;
        const bool empty = log.find(std::string(kEmpty) + c.method + " has") != std::string::npos;
        if (std::string(c.hold).empty()) {
            // Nothing held: the fit of independent intercepts and slopes, as lmerTest.
            EXPECT_EQ(statuses[i], 0) << what;
            EXPECT_FALSE(singular || empty) << what;
            for (size_t e = 0; e < 2; ++e)
                EXPECT_LT(ex::relative_difference(ex::table_number(sol, e, "DF"),
                                                  ex::reference_in(reference("korvel_sparse_ddf.csv"), "sleepstudy_vc",
                                                                   "df", sol.cell(e, "Effect"))),
                          1e-4)
                    << what;
        } else if (std::string(c.hold) == " / hold=1,2") {
            // Only the residual variance: the formula's df, above the
            // residual df, are clipped there.
            EXPECT_EQ(statuses[i], 0) << what;
            EXPECT_TRUE(singular) << what << "\n" << log;
            EXPECT_NEAR(ex::table_number(ex::step_table(r.out, int(i) + 1, "covparms"), 2, "Estimate"),
                        ex::reference_in(reference("korvel_held_ddf.csv"), "sleepstudy_held12", "covparm", "Residual"),
                        0.1)
                << what;
            for (size_t e = 0; e < 2; ++e) {
                const double formula = ex::reference_in(reference("korvel_held_ddf.csv"), "sleepstudy_held12", "df",
                                                        sol.cell(e, "Effect"));
                EXPECT_EQ(ex::table_number(sol, e, "DF"), std::min(formula, 178.0)) << what;
            }
        } else {
            EXPECT_EQ(statuses[i], 4) << what;
            EXPECT_TRUE(empty) << what << "\n" << log;
            EXPECT_FALSE(sol.exists) << what;
            EXPECT_FALSE(ex::step_table(r.out, int(i) + 1, "tests3").exists) << what;
        }
    }
}

// The influence refits meet the same singular information at every deleted
// set: they say so once for the group, beside the fit's own note.
TEST(KorvelHeldDdf, InfluenceRefitsNoteASingularInformationOnce) {
    const ex::ProgramRun r = ex::program_runs("ovr_korvel_held_ddf").once(
        "held_influence",
        "proc korvel data=sleepstudy;\n  class Subject;\n"
        "  model Reaction = Days / ddfm=kr influence(iter=3 effect=Subject);\n"
        "  random intercept Days / subject=Subject;\n  parms (600) (35) (650) / hold=1,2;\nrun;\n");
    const auto count = [&](const std::string& text) {
        int n = 0;
        for (std::size_t at = r.log.find(text); at != std::string::npos; at = r.log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(std::string(kSingular) + "KENWARDROGER"), 1) << r.log;
    EXPECT_EQ(count("In the influence refits the information matrix is singular: the DDFM=KENWARDROGER"), 1) << r.log;
    EXPECT_TRUE(std::filesystem::exists(r.out / "s1_influence.csv")) << r.log;
}

}  // namespace
