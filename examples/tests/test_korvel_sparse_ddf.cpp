// Degrees of freedom on the sparse road: DDFM=SATTERTHWAITE from the sparse
// equations equals the dense road's (and lmerTest's), the G tables are the
// same on both roads, V is answered with a note, and the Kenward-Roger
// methods, whose terms the sparse equations do not form, are refused with a
// message naming the method.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

// Builds one PROC step around the same model, so steps differ only in what the arguments add. The
// pieces are pasted in as they come: `options` needs its leading space and `tables` its own slash.
// With " sparse", "kr" and "" the step opens "convh=1e-14 sparse;" and its RANDOM statement has no
// options.
std::string step(const std::string& options, const std::string& ddfm, const std::string& tables) {
    return "proc korvel data=sleepstudy convh=1e-14" + options +
           ";\n  class Subject;\n  model Reaction = Days / solution ddfm=" + ddfm +
           ";\n  random Subject Days*Subject" + tables + ";\nrun;\n";
}

const ex::ProgramRun& run() {
    // The static runs the program on the first call, and the tests share the result. They address
    // steps by position: 1 dense, 2 sparse, 3 KR, 4 KR2, so a step added or moved here shifts
    // every number below.
    static const ex::ProgramRun r = ex::program_runs("ovr_korvel_sparse_ddf")
                                        .once("sparse_ddf", step("", "satterthwaite", " / g gcorr") +
                                                                step(" sparse", "satterthwaite", " / g gcorr v") +
                                                                step(" sparse", "kr", "") + step(" sparse", "kr2", ""));
    return r;
}

// The log of step s (1-based).
std::string step_log(int s) {
    const std::string& log = run().log;
    std::vector<size_t> starts;
    // A step's part begins where the log shows its "proc korvel" text; anything before the first
    // one belongs to no step.
    for (size_t at = log.find("proc korvel"); at != std::string::npos; at = log.find("proc korvel", at + 1))
        starts.push_back(at);
    // An empty string for a step that is not there makes the searches for a message fail instead
    // of reading past `starts`.
    if (s < 1 || size_t(s) > starts.size()) return std::string();
    const size_t end = size_t(s) < starts.size() ? starts[size_t(s)] : std::string::npos;
    // With starts at 10, 250 and 600, step 2 is the 350 characters from 250; the last step runs to
    // the end of the log.
    return log.substr(starts[size_t(s) - 1], end == std::string::npos ? end : end - starts[size_t(s) - 1]);
}

std::filesystem::path reference() {
    return std::filesystem::path(OVR_EXAMPLES_DIR) / "tests" / "reference" / "korvel_sparse_ddf.csv";
}

TEST(KorvelSparseDdf, SatterthwaiteEqualsTheDenseRoad) {
    const std::vector<int> statuses = ex::step_statuses(run().log);
    ASSERT_EQ(statuses.size(), 4u) << run().log;
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0);
    const ex::Table dense = ex::step_table(run().out, 1, "solutionf");
    const ex::Table sparse = ex::step_table(run().out, 2, "solutionf");
    ASSERT_EQ(dense.rows.size(), 2u);
    ASSERT_EQ(sparse.rows.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string effect = dense.cell(i, "Effect");
        for (const char* column : {"Estimate", "StdErr", "DF", "tValue", "Probt"})
            EXPECT_LT(ex::relative_difference(ex::table_number(sparse, i, column), ex::table_number(dense, i, column)),
                      1e-6)
                << effect << " " << column;
        // Agreement of the two roads would not show an error they share, so DF is also held to the
        // saved reference.
        EXPECT_LT(ex::relative_difference(ex::table_number(sparse, i, "DF"),
                                          ex::reference_in(reference(), "sleepstudy_vc", "df", effect)),
                  1e-5)
            << effect;
    }
    const ex::Table tests_dense = ex::step_table(run().out, 1, "tests3");
    const ex::Table tests_sparse = ex::step_table(run().out, 2, "tests3");
    ASSERT_TRUE(tests_sparse.exists);
    EXPECT_LT(ex::relative_difference(ex::table_number(tests_sparse, 0, "DenDF"), ex::table_number(tests_dense, 0, "DenDF")),
              1e-6);
}

TEST(KorvelSparseDdf, GTablesOnBothRoadsAndANoteForV) {
    for (const char* name : {"g", "gcorr"}) {
        const ex::Table dense = ex::step_table(run().out, 1, name);
        const ex::Table sparse = ex::step_table(run().out, 2, name);
        ASSERT_TRUE(sparse.exists) << name;
        ASSERT_EQ(sparse.rows.size(), dense.rows.size()) << name;
        // 18 subjects times two random effects; the equality above would also hold for two empty
        // tables.
        ASSERT_EQ(sparse.rows.size(), 36u) << name;
        for (size_t i = 0; i < dense.rows.size(); ++i) {
            EXPECT_EQ(sparse.cell(i, "Effect"), dense.cell(i, "Effect")) << name << " row " << i;
            for (int j = 1; j <= 36; ++j) {
                const std::string col = "Col" + std::to_string(j);
                const double d = ex::table_number(dense, i, col), s = ex::table_number(sparse, i, col);
                // The bound is absolute up to 1 and relative beyond, since G is full of zeros:
                // 1e-6 for an entry of 0, 6e-4 for one of 600.
                EXPECT_LE(std::fabs(s - d), 1e-6 * std::max(1.0, std::fabs(d))) << name << " " << i << " " << col;
            }
        }
    }
    EXPECT_FALSE(std::filesystem::exists(run().out / "s2_v.csv"));
    EXPECT_NE(step_log(2).find("The SPARSE equations form no V matrix of a subject"), std::string::npos) << step_log(2);
}

TEST(KorvelSparseDdf, KenwardRogerIsRefusedWithItsName) {
    const std::vector<int> statuses = ex::step_statuses(run().log);
    ASSERT_EQ(statuses.size(), 4u);
    // The " needs" after each name keeps the first text from matching the KENWARDROGER2 message.
    const char* names[] = {"DDFM=KENWARDROGER needs", "DDFM=KENWARDROGER2 needs"};
    for (int s = 3; s <= 4; ++s) {
        EXPECT_EQ(statuses[size_t(s - 1)], 1012) << s;
        EXPECT_NE(step_log(s).find(names[s - 3]), std::string::npos) << step_log(s);
        // The step asks for SOLUTION, so a fit that went through would have saved this table, as
        // steps 1 and 2 do.
        EXPECT_FALSE(std::filesystem::exists(run().out / ("s" + std::to_string(s) + "_solutionf.csv"))) << s;
    }
}

}  // namespace
