// Edge cases of the OUTDESIGN= and SUBGRADIENT= data sets of PELTRAX
// (examples/tests/programs/peltrax_design_edges.ovr) through the whole host:
// observations outside the fit, NOMISS, the Z columns alone with NOVAR, a
// prefix whose names the host changes, and a later BY group with more
// design columns than the first.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRun& run() {
    static const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_design")
                                                   .once("design", examples_test::ProgramRuns::program_text(
                                                                       "peltrax_design_edges"));
    return r;
}

double number(const Table& t, std::size_t row, const std::string& column) {
    return examples_test::table_number(t, row, column);
}

// An observation without a response keeps its X columns (its design values
// are there) and has missing gradients; NOMISS drops exactly those rows.
TEST(PeltraxDesign, ObservationsOutsideTheFit) {
    ASSERT_TRUE(fs::exists(run().out / "all_rows.csv")) << run().out;
    const Table all = load_table(run().out / "all_rows.csv");
    const Table used = load_table(run().out / "used_rows.csv");
    const Table grad = load_table(run().out / "missing_gradients.csv");
    ASSERT_EQ(all.rows.size(), 60u);
    ASSERT_EQ(used.rows.size(), 57u);
    ASSERT_EQ(grad.rows.size(), 60u);
    const std::vector<std::string> x = {"_X1", "_X2", "_X3", "_X4", "_X5"};
    for (const std::string& c : x) ASSERT_GE(all.col(c), 0) << c;
    std::size_t j = 0;
    for (std::size_t i = 0; i < all.rows.size(); ++i) {
        const bool missing = std::isnan(number(all, i, "count"));
        for (const std::string& c : x) EXPECT_FALSE(std::isnan(number(all, i, c))) << c << " of row " << i + 1;
        for (const char* g : {"Gradient1", "Gradient2", "Gradient3", "Gradient4"})
            EXPECT_EQ(std::isnan(number(grad, i, g)), missing) << g << " of row " << i + 1;
        if (missing) continue;
        ASSERT_LT(j, used.rows.size());
        for (const std::string& c : x) EXPECT_EQ(number(used, j, c), number(all, i, c));
        ++j;
    }
    EXPECT_EQ(j, used.rows.size());
}

// An observation outside the fit whose subject is fitted has its subject's
// number and its Z row (1 and Days), as every observation of that subject.
TEST(PeltraxDesign, ObservationOutsideTheFitFindsItsSubject) {
    const Table t = load_table(run().out / "sleep_design.csv");
    ASSERT_TRUE(t.exists) << run().out;
    ASSERT_EQ(t.rows.size(), 180u);
    std::size_t outside = 0;
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        // Ten days per subject, subjects in data order.
        EXPECT_EQ(number(t, i, "_SubjectID_"), double(i / 10 + 1)) << i + 1;
        EXPECT_EQ(number(t, i, "_Z1"), 1.0) << i + 1;
        EXPECT_EQ(number(t, i, "_Z2"), number(t, i, "Days")) << i + 1;
        outside += std::isnan(number(t, i, "Reaction"));
    }
    EXPECT_EQ(outside, 20u);
}

// Z alone with NOVAR: the BY variable, the SUBJECT= variable, the subject's
// number and the Z column; the batch the data pass skips has no rows.
TEST(PeltraxDesign, ZColumnsWithNovar) {
    const Table z = load_table(run().out / "z_only.csv");
    ASSERT_TRUE(z.exists) << run().out;
    EXPECT_EQ(z.columns, (std::vector<std::string>{"batch", "herd", "_SubjectID_", "_Z1"}));
    ASSERT_EQ(z.rows.size(), 56u);
    for (std::size_t i = 0; i < z.rows.size(); ++i) {
        const int herd = std::stoi(z.cell(i, "herd"));
        EXPECT_EQ(number(z, i, "_SubjectID_"), herd <= 8 ? herd : herd - 8) << i + 1;
        EXPECT_EQ(number(z, i, "_Z1"), 1.0);
    }
}

// X columns named like the Z columns: the host renames the later ones and
// the log names each renamed variable.
TEST(PeltraxDesign, RenamedColumnsAreReported) {
    const Table t = load_table(run().out / "clash.csv");
    ASSERT_TRUE(t.exists) << run().out;
    ASSERT_EQ(t.columns.size(), 4u + 1 + 5 + 1);
    EXPECT_EQ(t.columns[4], "_SubjectID_");
    EXPECT_EQ(t.columns[5], "_Z1");
    const std::string renamed = t.columns.back();
    EXPECT_NE(renamed, "_Z1");
    EXPECT_NE(run().log.find("WORK.CLASH was renamed to " + renamed + ":"), std::string::npos) << run().log;
    EXPECT_EQ(run().log.find("was renamed to _Z1:"), std::string::npos) << run().log;
}

// The second group's extra column is announced and not written.
TEST(PeltraxDesign, LaterGroupWithMoreColumns) {
    const Table t = load_table(run().out / "by_levels_design.csv");
    ASSERT_TRUE(t.exists) << run().out;
    EXPECT_EQ(t.columns, (std::vector<std::string>{"g", "a", "y", "_X1", "_X2", "_X3"}));
    ASSERT_EQ(t.rows.size(), 8u);
    EXPECT_NE(run().log.find("BY group 2 has more X columns"), std::string::npos) << run().log;
    // a = 3 in the second group: the intercept alone among the kept columns.
    EXPECT_EQ(number(t, 6, "_X1"), 1.0);
    EXPECT_EQ(number(t, 6, "_X2"), 0.0);
    EXPECT_EQ(number(t, 6, "_X3"), 0.0);
}

}  // namespace
