// Options and labels that reach both procedures through the shared
// libraries and the host: KORVEL's level order and reference levels (PROC
// ORDER=, CLASS REF=) against the group means of a one-way layout; a CLASS
// effect inside a spline crossed with it, tested as R finds it; the labels
// of constructed columns; the THREADS and CPUCOUNT system options (threaded
// tables equal one-thread ones); the random-number library's settings and
// the log lines they let through.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "host/cli/run_program.h"
#include "host/core/run_config.h"

namespace {

using examples_test::step_table;
using examples_test::Table;
using examples_test::table_number;

// examples/data/class_order.csv: c first in the data, b the most frequent.
const double kMeanA = (2.0 + 2.6) / 2;
const double kMeanB = (3.3 + 3.9 + 3.0 + 3.6) / 4;
const double kMeanC = (5.1 + 4.7 + 4.4) / 3;

double mean_of(const std::string& level) { return level == "a" ? kMeanA : level == "b" ? kMeanB : kMeanC; }

// Each step's Class Level Information lists the levels in the order asked
// for, with the reference level last; the solution's last row is zero, the
// intercept is the reference level's mean and every other row the
// difference of its level's mean from it (lm with that level as the base).
TEST(KorvelClassOrder, OrderAndReferenceLevels) {
    const examples_test::ProgramRun& r = examples_test::test_program_run("korvel_class_order");
    ASSERT_EQ(r.status, 0) << r.log;
    const struct {
        int step;
        const char* what;
        std::vector<std::string> levels;
    } cases[] = {
        {1, "formatted", {"a", "b", "c"}},           {2, "ORDER=DATA", {"c", "a", "b"}},
        {3, "ORDER=FREQ", {"b", "c", "a"}},          {4, "ORDER=INTERNAL", {"a", "b", "c"}},
        {5, "g(REF='a')", {"b", "c", "a"}},          {6, "/ REF=FIRST", {"b", "c", "a"}},
        {7, "ORDER=DATA g(REF=FIRST)", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Table info = step_table(r.out, c.step, "classlevels");
        ASSERT_TRUE(info.exists) << r.out;
        EXPECT_EQ(info.cell(0, "Values"), c.levels[0] + " " + c.levels[1] + " " + c.levels[2]);
        const Table sol = step_table(r.out, c.step, "solutionf");
        ASSERT_TRUE(sol.exists);
        ASSERT_EQ(sol.rows.size(), 4u);
        const double base = mean_of(c.levels[2]);
        EXPECT_NEAR(table_number(sol, 0, "Estimate"), base, 1e-10);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(sol.cell(k + 1, "g"), c.levels[k]);
            EXPECT_NEAR(table_number(sol, k + 1, "Estimate"), mean_of(c.levels[k]) - base, 1e-10);
        }
        EXPECT_EQ(sol.cell(3, "StdErr"), ".");
    }
}

}  // namespace
