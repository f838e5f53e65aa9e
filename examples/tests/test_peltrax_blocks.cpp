// The example of one subject made of blocks (examples/peltrax_blocks.ovr)
// runs twice through the whole host: with the machine's memory, where the
// one subject is loaded whole, and with 1 KB (`--memsize 1`), where its rows
// are gathered from the work files block by block. Every table of the two
// runs agrees to 1e-9; the first step (compound symmetry within an item)
// and the second (the items as a random effect) are the same model and agree
// with each other and with lme4 (examples/tests/reference/peltrax_blocks_reference.R).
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
    static const examples_test::ProgramRun plenty = examples_test::program_runs("ovr_peltrax_blocks")
        .once("peltrax_blocks", examples_test::roads_example_text("peltrax_blocks"));
    static const examples_test::ProgramRun little = examples_test::program_runs("ovr_peltrax_blocks")
        .once("peltrax_blocks_1k", examples_test::roads_example_text("peltrax_blocks"), 1);
    return short_memory ? little : plenty;
}

double reference(const std::string& quantity, const std::string& name = "") {
    static const fs::path file = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_blocks_reference.csv";
    return examples_test::reference_in(file, "crossed", quantity, name);
}

TEST(PeltraxBlocks, BothRunsConvergeInEveryStep) {
    for (bool little : {false, true}) {
        ASSERT_EQ(run(little).status, 0) << "see " << run(little).out;
        for (int step = 1; step <= 4; ++step) {
            const Table conv = examples_test::step_table(run(little).out, step, "convergencestatus");
            ASSERT_TRUE(conv.exists) << "step " << step;
            EXPECT_EQ(conv.cell(0, "Status"), "0") << "step " << step << ": " << conv.cell(0, "Reason");
        }
    }
}

// The subject loaded whole and the subject taken block by block give every
// table of the four steps alike. With little memory the models whose R has
// parameters form the whole data's cross-products from R's blocks at each
// evaluation, sums in another order: the Poisson fit of step 3 carries that
// rounding through its pseudo-data to about 1e-9 of its parameters. Step 4
// (R without parameters) gathers the blocks in one pass over the data.
TEST(PeltraxBlocks, GatheredBlocksGiveEveryTableOfTheWholeSubject) {
    const fs::path plenty = run(false).out, little = run(true).out;
    for (int step = 1; step <= 4; ++step) {
        std::vector<std::string> tables;
        for (const char* t : {"covparms", "dimensions", "fitstatistics", "nobs", "parameterestimates", "tests3"})
            tables.push_back("s" + std::to_string(step) + "_" + t + ".");
        if (step == 1) tables.push_back("s1_solutionr.");
        examples_test::expect_same_saved_tables(plenty, little, step == 3 ? 1e-8 : 1e-9, tables);
    }
}

// The blocks of compound symmetry are the items' random intercepts: the
// two steps agree with each other and with lme4 in both runs.
TEST(PeltraxBlocks, CompoundSymmetryWithinItemsIsTheCrossedFitOfR) {
    for (bool little : {false, true}) {
        SCOPED_TRACE(little ? "1 KB" : "plenty");
        const fs::path out = run(little).out;
        const Table fit1 = examples_test::step_table(out, 1, "fitstatistics");
        const Table fit2 = examples_test::step_table(out, 2, "fitstatistics");
        const Table pe1 = examples_test::step_table(out, 1, "parameterestimates");
        const Table cp1 = examples_test::step_table(out, 1, "covparms");
        const Table cp2 = examples_test::step_table(out, 2, "covparms");
        ASSERT_TRUE(fit1.exists && fit2.exists && pe1.exists && cp1.exists && cp2.exists);
        const double m2 = examples_test::table_number(fit1, 0, "Value");
        EXPECT_LT(examples_test::relative_difference(m2, reference("m2rll")), 1e-8);
        EXPECT_LT(examples_test::relative_difference(m2, examples_test::table_number(fit2, 0, "Value")), 1e-9);
        const char* names[] = {"Intercept", "trtA"};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_LT(examples_test::relative_difference(examples_test::table_number(pe1, i, "Estimate"),
                                                         reference("estimate", names[i])),
                      1e-6)
                << names[i];
            EXPECT_LT(examples_test::relative_difference(examples_test::table_number(pe1, i, "StdErr"),
                                                         reference("stderr", names[i])),
                      1e-5)
                << names[i];
        }
        // rater, the items' common covariance (CS), the residual.
        ASSERT_EQ(cp1.rows.size(), 3u);
        EXPECT_EQ(cp1.cell(1, "CovParm"), "CS");
        const char* components[] = {"rater", "item", "Residual"};
        for (std::size_t i = 0; i < 3; ++i) {
            const double got = examples_test::table_number(cp1, i, "Estimate");
            EXPECT_LT(examples_test::relative_difference(got, reference("variance", components[i])), 1e-5)
                << components[i];
            EXPECT_LT(examples_test::relative_difference(got, examples_test::table_number(cp2, i, "Estimate")), 1e-6)
                << components[i];
        }
    }
}

}  // namespace

namespace {

// A group that is one subject whose R is made of blocks takes R one block
// at a time also when its rows are held in memory: 2000 rows of 200 items,
// the raters a random effect without SUBJECT= and the items' scores
// compound-symmetric, fit at the defaults and reach lme4's REML optimum
// of the crossed model (examples/tests/reference/peltrax_rated_items.{R,csv}).
TEST(PeltraxBlocks, OneSubjectOfManyRowsTakesItsBlocksInMemory) {
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_peltrax_blocks")
                                            .once("rated_items",
                                                  "proc peltrax data=rated_items;\n  class rater item trt;\n"
                                                  "  model score = trt / solution;\n  random rater;\n"
                                                  "  random _residual_ / subject=item type=cs;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.log;
    const fs::path ref = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_rated_items.csv";
    const examples_test::Table status = examples_test::step_table(r.out, 1, "convergencestatus");
    EXPECT_EQ(status.cell(0, "Status"), "0") << status.cell(0, "Reason");
    const examples_test::Table fit = examples_test::step_table(r.out, 1, "fitstatistics");
    ASSERT_EQ(fit.cell(0, "Descr"), "-2 Res Log Likelihood");
    EXPECT_LT(examples_test::relative_difference(examples_test::table_number(fit, 0, "Value"),
                                                 examples_test::reference_in(ref, "rated_items", "m2rll")),
              1e-9);
    const examples_test::Table cp = examples_test::step_table(r.out, 1, "covparms");
    ASSERT_EQ(cp.rows.size(), 3u);
    const char* names[] = {"rater", "CS", "Residual"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_LT(examples_test::relative_difference(examples_test::table_number(cp, i, "Estimate"),
                                                     examples_test::reference_in(ref, "rated_items", "covparm", names[i])),
                  1e-4)
            << names[i];
}

}  // namespace
