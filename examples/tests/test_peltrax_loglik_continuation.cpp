// The continued log likelihood of the built-in distributions (C1, NOC1 and
// TURN= of the PROC statement) through the whole host. Ten binary rows
// separated at x = 5.5 drive the fit's means to 0 and 1: without the
// continuation (NOC1, or TURN=NONE, whose near side is the floor) every
// trial point beyond the safe range meets the flat floor, steps are halved
// again and again and the iteration limit ends the fit; with it (HARD, the
// default, or SOFT) the steps keep their length and the fit converges at a
// -2 log likelihood of 0. The design columns are left uncentred so that the
// runs take the path of the columns as given.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

examples_test::ProgramRuns& runs() { return examples_test::program_runs("ovr_peltrax_loglik_continuation"); }

const fs::path& separated_data() {
    static const fs::path dir = [] {
        const fs::path d = runs().root() / "data";
        fs::create_directories(d);
        std::ofstream out(d / "sep.csv");
        out << "x,y\n";
        for (int x = 1; x <= 10; ++x) out << x << ',' << (x > 5 ? 1 : 0) << '\n';
        return d;
    }();
    return dir;
}

struct Fit {
    int status = 0;
    Table history, convergence;
};

Fit separated_fit(const std::string& name, const std::string& options) {
    Fit f;
    const fs::path out =
        runs().run(name,
                   "proc peltrax data=sep" + options +
                       ";\n  model y(event='1') = x / dist=binary nocenter;\nrun;\n",
                   &f.status, separated_data());
    f.history = examples_test::step_table(out, 1, "iterhistory");
    f.convergence = examples_test::step_table(out, 1, "convergencestatus");
    return f;
}

double largest_evaluation_count(const Table& history) {
    double most = 0;
    for (std::size_t r = 0; r < history.rows.size(); ++r)
        most = std::max(most, examples_test::table_number(history, r, "Evaluations"));
    return most;
}

TEST(PeltraxLoglikContinuation, SeparatedBinaryRowsByOption) {
    const struct {
        const char* name;
        const char* options;
        bool continued;
    } cases[] = {
        {"default", "", true},
        {"hard", " c1(turn=hard)", true},
        {"soft", " c1(turn=soft)", true},
        {"none", " c1(turn=none)", false},
        {"noc1", " noc1", false},
    };
    const Fit floored = separated_fit("reference_noc1", " noc1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Fit f = separated_fit(c.name, c.options);
        ASSERT_TRUE(f.history.exists && f.convergence.exists);
        const double status = examples_test::table_number(f.convergence, 0, "Status");
        if (c.continued) {
            EXPECT_EQ(status, 0.0);
            // Every step after the first is taken whole.
            EXPECT_LE(largest_evaluation_count(f.history), 3.0);
            const double last = examples_test::table_number(f.history, f.history.rows.size() - 1, "Objective");
            EXPECT_LT(last, 1e-4);
        } else {
            // The run of the floored log likelihood: halved steps up to the
            // iteration limit, row for row the run of NOC1.
            EXPECT_EQ(status, 2.0);
            EXPECT_GE(largest_evaluation_count(f.history), 7.0);
            EXPECT_EQ(f.history.rows, floored.history.rows);
        }
    }
}

}  // namespace
