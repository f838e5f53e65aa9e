// DDFM=BETWITHIN under a single unstructured R: the fixed effects all take
// the between-subject degrees of freedom, whether the REPEATED statement
// names an effect or orders each subject's rows as they come; a banded UN is
// not unstructured and leaves the within effects their within df.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

struct Case {
    const char* effect;  // the REPEATED effect, or "" for none
    const char* type;
    std::vector<double> den_df;  // age, Sex, age*Sex
};

const std::vector<Case> kCases = {
    {"", "un", {25, 25, 25}},      {"", "unr", {25, 25, 25}},      {"", "un(2)", {79, 25, 79}},
    {"agec ", "un", {25, 25, 25}}, {"agec ", "unr", {25, 25, 25}}, {"agec ", "un(2)", {79, 25, 79}},
};

TEST(KorvelBetWithin, SingleUnstructuredRWithOrWithoutAnEffect) {
    std::string text;
    for (const Case& c : kCases)
        text += std::string("proc korvel data=orthodont_agec;\n  class Subject Sex agec;\n"
                            "  model distance = age Sex age*Sex / ddfm=betwithin;\n  repeated ") +
                c.effect + "/ subject=Subject type=" + c.type + ";\nrun;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_korvel_betwithin").once("betwithin", text);
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), kCases.size()) << r.log;
    for (size_t i = 0; i < kCases.size(); ++i) {
        const Case& c = kCases[i];
        EXPECT_EQ(statuses[i], 0) << c.effect << c.type;
        const ex::Table t = ex::step_table(r.out, int(i) + 1, "tests3");
        ASSERT_EQ(t.rows.size(), 3u) << c.effect << c.type;
        for (size_t e = 0; e < 3; ++e)
            EXPECT_EQ(ex::table_number(t, e, "DenDF"), c.den_df[e]) << c.effect << c.type << " " << t.cell(e, "Effect");
    }
}

}  // namespace
