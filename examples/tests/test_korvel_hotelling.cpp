// Hotelling-Lawley tests of the within-subject effects of a repeated-measures
// fit with an unstructured R (HLM, HLPS), run through the host on the
// orthodontic distances and set beside the multivariate linear model's exact
// F tests (korvel_hotelling_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"

namespace fs = std::filesystem;
using examples_test::load_references;
using examples_test::load_table;
using examples_test::Table;

namespace {

const examples_test::ProgramRun& run() {
    static const auto r = examples_test::program_runs("ovr_korvel_hotelling")
                              .once("hotelling",
                                    "proc korvel data=orthodont;\n"
                                    "  class Subject Sex age;\n"
                                    "  model distance = Sex age Sex*age / htype=1,3;\n"
                                    "  repeated age / subject=Subject type=un hlm hlps;\n"
                                    "run;\n");
    return r;
}

double num(const Table& t, size_t row, const std::string& column) { return std::stod(t.cell(row, column)); }

// Both forms give the exact F of the multivariate model for age and Sex*age
// (one between-subject degree of freedom each), in the tables of each type
// asked for; Sex, a between-subject effect, has no multivariate row.
TEST(KorvelHotellingLawley, WithinEffectsMatchTheMultivariateModel) {
    ASSERT_LE(run().status, host::cli::kExitWarnings) << "see " << run().out;
    const auto ref =
        load_references({fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_hotelling_reference.csv"});
    ASSERT_FALSE(ref.empty());
    struct Saved {
        const char* name;
        const char* type;
    };
    for (const auto& [name, type] : {Saved{"s1_hlm3.csv", "3"}, Saved{"s1_hlps3.csv", "3"}, Saved{"s1_hlm1.csv", "1"},
                                     Saved{"s1_hlps1.csv", "1"}}) {
        const Table t = load_table(run().out / name);
        ASSERT_TRUE(t.exists) << name << ", see " << run().out;
        ASSERT_EQ(t.rows.size(), 2u) << name;
        for (size_t i = 0; i < 2; ++i) {
            const std::string effect = t.cell(i, "Effect");
            EXPECT_EQ(effect, i == 0 ? "age" : "Sex*age") << name;
            const std::string key = std::string("hotelling") + type + "|";
            EXPECT_EQ(num(t, i, "NumDF"), ref.at(key + "NumDF|" + effect)) << name;
            EXPECT_NEAR(num(t, i, "DenDF"), ref.at(key + "DenDF|" + effect), 1e-9) << name;
            const double f = ref.at(key + "FValue|" + effect);
            EXPECT_NEAR(num(t, i, "FValue"), f, 1e-6 * f) << name << " " << effect;
            const double pv = ref.at(key + "ProbF|" + effect);
            EXPECT_NEAR(num(t, i, "ProbF"), pv, 1e-6 * pv + 1e-14) << name << " " << effect;
        }
    }
    EXPECT_FALSE(fs::exists(run().out / "s1_hlm2.csv"));
    EXPECT_TRUE(load_table(run().out / "s1_tests3.csv").exists);
}

}  // namespace
