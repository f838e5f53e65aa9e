// The example of fits whatever the memory (examples/peltrax_memsize.ovr) runs
// twice through the whole host: with the machine's memory, and with 1 KB
// (`--memsize 1`), so that the observations are read back from the work files
// at each pass, the subjects' cross-products of a model whose R has no
// parameters go to utility files, and those of a model whose R has
// parameters are formed from the blocks of R at each evaluation. Every
// estimate, standard error, covariance parameter and fit statistic of the
// two runs agrees (bit for bit where the same sums are formed); the two
// sleepstudy fits agree with lme4 and nlme.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::Table;

const examples_test::ProgramRun& run(bool short_memory) {
    static const examples_test::ProgramRun plenty = examples_test::program_runs("ovr_peltrax_memsize")
        .once("peltrax_memsize", examples_test::roads_example_text("peltrax_memsize"));
    static const examples_test::ProgramRun little = examples_test::program_runs("ovr_peltrax_memsize")
        .once("peltrax_memsize_1k", examples_test::roads_example_text("peltrax_memsize"), 1);
    return short_memory ? little : plenty;
}

// Every numeric cell of a table of the two runs, column by column, to the
// relative tolerance (0: bit for bit).
void expect_same_table(int step, const std::string& name, const std::vector<std::string>& columns,
                       double tolerance) {
    SCOPED_TRACE("step " + std::to_string(step) + " " + name);
    const Table a = examples_test::step_table(run(false).out, step, name);
    const Table b = examples_test::step_table(run(true).out, step, name);
    ASSERT_TRUE(a.exists) << "see " << run(false).out;
    ASSERT_TRUE(b.exists) << "see " << run(true).out;
    ASSERT_EQ(a.rows.size(), b.rows.size());
    ASSERT_GT(a.rows.size(), 0u);
    for (const std::string& c : columns)
        for (std::size_t i = 0; i < a.rows.size(); ++i) {
            const double x = examples_test::table_number(a, i, c), y = examples_test::table_number(b, i, c);
            if (std::isnan(x)) {
                EXPECT_TRUE(std::isnan(y)) << c << " row " << i;
                continue;
            }
            EXPECT_LE(std::fabs(x - y), tolerance * std::max(1.0, std::fabs(x)))
                << c << " row " << i << ": " << x << " against " << y;
        }
}

TEST(PeltraxMemsize, BothRunsEnd) {
    EXPECT_EQ(run(false).status, 0) << "see " << run(false).out;
    EXPECT_EQ(run(true).status, 0) << "see " << run(true).out;
}

// The cross-products read back from the files are those kept in memory, so
// the normal G-side fit (step 1) agrees bit for bit. With little memory the
// random-effects solutions of the binomial fit (step 3), about which its
// pseudo-data are formed, come from the subjects' swept random-effects
// blocks kept in "UTWTRS" rather than from inverting each subject's matrix
// again: 1e-9. Those formed from the blocks of R are summed in another
// order than V's: 1e-8 for the normal response, and for the Poisson fit
// (step 4) as far as its outer iterations converge (their relative
// criterion is 1.1e-8).
TEST(PeltraxMemsize, EveryStepGivesTheSameFitWithLittleMemory) {
    const double tolerance[] = {0.0, 1e-8, 1e-9, 1e-7};
    for (int step = 1; step <= 4; ++step) {
        const Table conv = examples_test::step_table(run(true).out, step, "convergencestatus");
        ASSERT_TRUE(conv.exists) << "step " << step;
        EXPECT_EQ(conv.cell(0, "Status"), "0") << "step " << step << ": " << conv.cell(0, "Reason");
        const double t = tolerance[step - 1];
        expect_same_table(step, "parameterestimates", {"Estimate", "StdErr", "DF", "tValue"}, t);
        expect_same_table(step, "covparms", {"Estimate", "StdErr"}, t);
        expect_same_table(step, "fitstatistics", {"Value"}, t);
    }
}

// The sleepstudy fits, the crossed raters and items and the growth of the
// children against R (examples/tests/reference/peltrax_memsize_reference.R):
// the random intercept and slope (UN, also of the growth lines) and the
// crossed random effects against lme4, the random intercept with AR(1)
// residuals within subjects (also of the growth lines), and the subjects as
// one block of random effects with AR(1) residuals over all rows, against
// nlme, by their restricted criteria and fixed effects (of the growth lines
// the males' intercept and slope), in both runs.
TEST(PeltraxMemsize, SleepstudyFitsMatchR) {
    const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_memsize_reference.csv";
    const struct {
        int step;
        const char* model;
        const char* names[2];
        std::size_t rows[2];
    } fits[] = {{1, "un", {"Intercept", "Days"}, {0, 1}},
                {2, "ar1", {"Intercept", "Days"}, {0, 1}},
                {5, "crossed", {"Intercept", "trtA"}, {0, 1}},
                {7, "ar1_whole", {"Intercept", "Days"}, {0, 1}},
                {8, "growth_un", {"Intercept", "age"}, {0, 3}},
                {9, "growth_ar1", {"Intercept", "age"}, {0, 3}}};
    for (bool little : {false, true})
        for (const auto& f : fits) {
            SCOPED_TRACE(std::string(f.model) + (little ? " with 1 KB" : ""));
            const Table fit = examples_test::step_table(run(little).out, f.step, "fitstatistics");
            const Table pe = examples_test::step_table(run(little).out, f.step, "parameterestimates");
            ASSERT_TRUE(fit.exists && pe.exists);
            EXPECT_LT(examples_test::relative_difference(examples_test::table_number(fit, 0, "Value"),
                                                         examples_test::reference_in(file, f.model, "m2rll")),
                      1e-8);
            const char* const* names = f.names;
            for (std::size_t i = 0; i < 2; ++i)
                EXPECT_LT(examples_test::relative_difference(examples_test::table_number(pe, f.rows[i], "Estimate"),
                                                             examples_test::reference_in(file, f.model, "estimate",
                                                                                         names[i])),
                          1e-6)
                    << names[i];
        }
}

// Random effects without SUBJECT= (steps 5 to 7): with little memory the
// whole data's cross-products are formed once per pseudo-data with the fixed
// effects absorbed and read back from a utility file at each evaluation, in
// place of V of the group's rows, or, where R has a parameter of its own
// (step 7), formed anew from R's blocks at each evaluation. Every table of
// the three steps (estimates,
// covariance parameters, fit statistics, the solutions of the random effects
// and their tests) agrees with the run that holds the rows in memory to
// 1e-9, and so do the objectives of the iteration history. Its largest
// gradient is left out: at the optimum it is rounding noise of terms many
// orders larger (6.03e-6 against 6.02e-6 in the last row of step 6).
TEST(PeltraxMemsize, RandomEffectsWithoutSubjectsGiveEveryTableWithLittleMemory) {
    std::vector<std::string> tables;
    for (int step : {5, 6, 7}) {
        const Table conv = examples_test::step_table(run(true).out, step, "convergencestatus");
        ASSERT_TRUE(conv.exists) << "step " << step;
        EXPECT_EQ(conv.cell(0, "Status"), "0") << "step " << step << ": " << conv.cell(0, "Reason");
        for (const char* t : {"classlevels", "convergencestatus", "covparms", "dimensions", "fitstatistics", "modelinfo",
                              "nobs", "optinfo", "parameterestimates", "solutionr", "tests3"})
            tables.push_back("s" + std::to_string(step) + "_" + t + ".");
        expect_same_table(step, "iterhistory", {"Objective"}, 1e-9);
        const Table sr = examples_test::step_table(run(true).out, step, "solutionr");
        EXPECT_EQ(sr.rows.size(), step == 5 ? 55u : step == 6 ? 15u : 18u) << "step " << step;
    }
    examples_test::expect_same_saved_tables(run(false).out, run(true).out, 1e-9, tables);
}

// Children with four rows each and nine columns of [X Z y] (steps 8 and 9):
// with little memory their cross-products would outgrow the rows they come
// from, so nothing is kept and every evaluation forms them from the rows
// read back from the work files (from the blocks of R in step 9). Every
// table and the objectives of the iteration history agree with the run that
// holds the rows in memory to 1e-9 (the criteria against R above).
TEST(PeltraxMemsize, CrossProductsLargerThanTheRowsAreNotKept) {
    std::vector<std::string> tables;
    for (int step : {8, 9}) {
        const Table conv = examples_test::step_table(run(true).out, step, "convergencestatus");
        ASSERT_TRUE(conv.exists) << "step " << step;
        EXPECT_EQ(conv.cell(0, "Status"), "0") << "step " << step << ": " << conv.cell(0, "Reason");
        for (const char* t : {"classlevels", "convergencestatus", "covparms", "dimensions", "fitstatistics",
                              "modelinfo", "nobs", "optinfo", "parameterestimates", "tests3"})
            tables.push_back("s" + std::to_string(step) + "_" + t + ".");
        // A fit whose start meets the criterion has no iterations to list.
        const bool iterated = examples_test::step_table(run(false).out, step, "iterhistory").exists;
        EXPECT_EQ(examples_test::step_table(run(true).out, step, "iterhistory").exists, iterated) << "step " << step;
        if (iterated) expect_same_table(step, "iterhistory", {"Objective"}, 1e-9);
    }
    examples_test::expect_same_saved_tables(run(false).out, run(true).out, 1e-9, tables);
}

}  // namespace
