// The PELTRAX example of direct-product covariance structures
// (examples/peltrax_products.ovr) runs through the whole host as
// `ovr --save-tables` runs it: a G-side effect half*time of the sleep study
// with UN@CS, UN@AR(1) and UN@UN, against a REML written out in R with
// V = U (x) C + s2 I per subject (examples/tests/reference/
// peltrax_products_reference.{R,csv}, which also derives the fixture): the
// UN@CS fit, and the criterion of the other two at given values.
// Effect lists a direct product cannot lay out are refused at statement time
// and the steps after them still run. The R-side products are fitted in
// test_peltrax_rside_effect.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;
using examples_test::table_number;

double ref(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_products_reference.csv",
                                       model, quantity, name);
}

// The example at its default criteria: its pseudo-likelihood loops cannot
// meet a tight one.
const fs::path& shipped() {
    static const fs::path out = [] {
        const examples_test::ProgramRun& r = examples_test::shipped_example_run("peltrax_products");
        // Step 4 may end unconverged with a warning (below).
        EXPECT_LE(r.status, host::cli::kExitWarnings) << "see " << r.out;
        return r.out;
    }();
    return out;
}

Table table(int step, const std::string& name) {
    return examples_test::step_table(shipped(), step, name);
}

const std::vector<std::string> kUnUnLabels = {
    "half UN(1,1)", "UN(2,1)", "UN(2,2)", "time UN(1,1)", "UN(2,1)", "UN(2,2)", "UN(3,1)", "UN(3,2)", "UN(3,3)",
    "UN(4,1)",      "UN(4,2)", "UN(4,3)", "UN(4,4)",      "UN(5,1)", "UN(5,2)", "UN(5,3)", "UN(5,4)", "UN(5,5)",
    "Residual"};

void expect_labels(const Table& cp, const std::vector<std::string>& labels) {
    ASSERT_EQ(cp.rows.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(cp.cell(i, "CovParm"), labels[i]) << i;
}

// UN@CS reaches R's REML fit; the labels name both factors.
TEST(PeltraxProducts, UnCsFitMatchesAWrittenOutReml) {
    EXPECT_NEAR(table_number(table(1, "fitstatistics"), 0, "Value"), ref("un@cs", "m2ll"), 1e-3);
    const Table cp = table(1, "covparms");
    expect_labels(cp, {"half UN(1,1)", "UN(2,1)", "UN(2,2)", "time Corr", "Residual"});
    const char* names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Corr", "Residual"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_LT(examples_test::relative_difference(table_number(cp, i, "Estimate"), ref("un@cs", "est", names[i])),
                  1e-4)
            << names[i];
}

// At given values the criterion of UN@AR(1) and UN@UN is R's: the rows of
// the block are (level of half, level of time) with time fastest.
TEST(PeltraxProducts, CriterionAtGivenValuesMatchesAWrittenOutReml) {
    const struct {
        int step;
        const char* model;
    } points[] = {{2, "un@ar(1)"}, {3, "un@un"}};
    for (const auto& p : points) {
        SCOPED_TRACE(p.model);
        EXPECT_NEAR(table_number(table(p.step, "fitstatistics"), 0, "Value"), ref(p.model, "m2ll_at"), 1e-3);
    }
    expect_labels(table(2, "covparms"), {"half UN(1,1)", "UN(2,1)", "UN(2,2)", "time AR(1)", "Residual"});
    expect_labels(table(3, "covparms"), kUnUnLabels);
}

// UN@UN fitted from the default starts holds the second factor's first
// entry at 1. Its R-side form (no residual variance of its own) reaches the
// written-out REML optimum; that optimum is a point of the G-side model, so
// the G-side fit ends there or below. (The G-side optimum lies where the
// residual variance goes to 0, the profiled scale at its bound: the fit
// approaches it to within a few parts in a million.)
TEST(PeltraxProducts, UnUnHoldsTheSecondFactorsFirstEntry) {
    // Today the G-side fit can stop short of that optimum, where the
    // residual variance is at its bound; it then ends unconverged (status
    // 2, with its warning and no estimates), never "converged" short of it.
    const double optimum = ref("un@un", "rside_m2ll");
    const std::string status = table(4, "convergencestatus").cell(0, "Status");
    if (status == "2") {
        EXPECT_FALSE(table(4, "covparms").exists);
    } else {
        EXPECT_EQ(status, "0");
        const Table cp = table(4, "covparms");
        expect_labels(cp, kUnUnLabels);
        EXPECT_EQ(table_number(cp, 3, "Estimate"), 1.0);
        EXPECT_LT(table_number(table(4, "fitstatistics"), 0, "Value"), optimum * (1.0 + 1e-5));
    }

    const examples_test::ProgramRun run = examples_test::program_runs("ovr_peltrax_products").once(
        "unun_rside",
        "proc peltrax data=sleep_halves;\n  class Subject half time;\n  model Reaction = half;\n"
        "  random half*time / subject=Subject type=un@un residual;\nrun;\n");
    EXPECT_EQ(examples_test::step_table(run.out, 1, "convergencestatus").cell(0, "Status"), "0") << run.log;
    EXPECT_LT(examples_test::relative_difference(
                  table_number(examples_test::step_table(run.out, 1, "fitstatistics"), 0, "Value"), optimum),
              1e-6);
}

// An effect list other than one crossing of two CLASS variables (on either
// side) ends its step with status 3000 and a message stating the rule; the
// step after them fits.
TEST(PeltraxProducts, OtherEffectListsAreRefusedAndLaterStepsRun) {
    const char* refused[] = {
        "random intercept / subject=Subject type=un@ar(1);",
        "random half time / subject=Subject type=un@cs;",
        "random half*time*Days / subject=Subject type=un@un;",
        "random half*Days / subject=Subject type=un@cs;",
        "random _residual_ / subject=Subject type=un@cs;",
    };
    std::string text;
    for (const char* r : refused)
        text += std::string("proc peltrax data=sleep_halves;\n  class Subject half time;\n  model Reaction = half;\n  ") +
                r + "\nrun;\n";
    text += "proc peltrax data=sleep_halves;\n  class Subject;\n  model Reaction = Days;\n"
            "  random intercept / subject=Subject;\nrun;\n";
    const examples_test::ProgramRun run = examples_test::program_runs("ovr_peltrax_products").once("refused", text);
    const std::vector<int> statuses = examples_test::step_statuses(run.log);
    ASSERT_EQ(statuses.size(), std::size(refused) + 1) << run.log;
    for (std::size_t i = 0; i < std::size(refused); ++i) EXPECT_EQ(statuses[i], 3000) << refused[i];
    EXPECT_EQ(statuses.back(), 0);
    EXPECT_NE(run.log.find("TYPE=UN@CS needs one effect of the RANDOM statement, the crossing A*B of two CLASS"),
              std::string::npos);
    EXPECT_NE(run.log.find("TYPE=UN@AR(1) needs one effect of the RANDOM statement"), std::string::npos);
}

double order_ref(const std::string& model) {
    return examples_test::reference_in(
        fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_products_order_reference.csv", model, "m2ll");
}

// The first variable of the crossing as written indexes the unstructured
// factor, whatever the CLASS statement's order: half*time is U(half) (x)
// C(time), time*half U(time) (x) C(half). Every cell of {CLASS half time,
// CLASS time half} x {half*time, time*half} x {R-side, G-side}, against the
// written-out REML (peltrax_products_reference.R, which writes
// peltrax_products_order_reference.csv). R-side fits and the G-side
// time*half fit (an interior optimum) reach it to 1e-6. The G-side
// half*time optimum lies where the residual variance goes to 0, at the
// R-side optimum, where the default fit may stop short for that reason (the
// profiled residual at its bound): it is checked at given values (the
// layout) and, when it ends with estimates, for labels naming half and a
// -2 log L not below the R-side optimum.
TEST(PeltraxProducts, UnstructuredFactorFollowsTheCrossingAsWritten) {
    const struct Cell {
        const char* effect;
        const char* type;
        const char* options;
        std::string parms;
        const char* model;  // the reference
        bool at_least;      // -2 log L only not below the reference
    } cells[] = {
        {"half*time", "un@ar(1)", "residual", "", "rside half*time un@ar(1)", false},
        {"time*half", "un@ar(1)", "residual", "", "rside time*half un@ar(1)", false},
        {"time*half", "un@ar(1)", "", "", "gside time*half un@ar(1)", false},
        {"half*time", "un@ar(1)", "", "parms (1200) (700) (3700) (0.77) (50) / noiter;",
         "gside half*time un@ar(1) at", false},
        {"time*half", "un@ar(1)", "",
         "parms (1800) (1500) (2500) (1000) (1400) (1600) (1500) (1700) (1600) (2800) (1400) (1200) (1500) (2900) "
         "(3700) (0.4) (160) / noiter;",
         "gside time*half un@ar(1) at", false},
        {"half*time", "un@ar(1)", "", "", "rside half*time un@ar(1)", true},
    };
    int run_at = 0;
    for (const char* classes : {"half time", "time half"})
        for (const Cell& c : cells) {
            const std::string& parms = c.parms;
            SCOPED_TRACE(std::string("class ") + classes + "; " + c.effect + " " + c.options + " " + parms);
            const examples_test::ProgramRun run = examples_test::program_runs("ovr_peltrax_products").once(
                "order" + std::to_string(run_at++),
                std::string("proc peltrax data=sleep_halves;\n  class Subject ") + classes +
                    ";\n  model Reaction = half;\n  random " + c.effect + " / subject=Subject type=" + c.type + " " +
                    c.options + ";\n  " + parms + "\nrun;\n");
            const Table cp = examples_test::step_table(run.out, 1, "covparms");
            const Table fit = examples_test::step_table(run.out, 1, "fitstatistics");
            if (c.at_least && !cp.exists) continue;  // stopped without estimates (see above)
            ASSERT_TRUE(cp.exists) << run.log;
            const bool half_first = std::string(c.effect) == "half*time";
            EXPECT_EQ(cp.cell(0, "CovParm"), half_first ? "half UN(1,1)" : "time UN(1,1)");
            const std::size_t second = half_first ? 3 : 15;
            ASSERT_GT(cp.rows.size(), second);
            EXPECT_EQ(cp.cell(second, "CovParm"), half_first ? "time AR(1)" : "half AR(1)");
            const double m2ll = table_number(fit, 0, "Value");
            if (c.at_least) {
                EXPECT_GT(m2ll, order_ref(c.model) * (1.0 - 1e-9));
                continue;
            }
            if (parms.empty())
                EXPECT_EQ(examples_test::step_table(run.out, 1, "convergencestatus").cell(0, "Status"), "0");
            EXPECT_LT(examples_test::relative_difference(m2ll, order_ref(c.model)), 1e-6);
        }
    // UN@CS: one cell with the CLASS statement out of the crossing's order.
    const examples_test::ProgramRun run = examples_test::program_runs("ovr_peltrax_products").once(
        "order_cs",
        "proc peltrax data=sleep_halves;\n  class Subject time half;\n  model Reaction = half;\n"
        "  random half*time / subject=Subject type=un@cs residual;\nrun;\n");
    expect_labels(examples_test::step_table(run.out, 1, "covparms"),
                  {"half UN(1,1)", "UN(2,1)", "UN(2,2)", "time Corr"});
    EXPECT_EQ(examples_test::step_table(run.out, 1, "convergencestatus").cell(0, "Status"), "0");
    EXPECT_LT(examples_test::relative_difference(
                  table_number(examples_test::step_table(run.out, 1, "fitstatistics"), 0, "Value"),
                  order_ref("rside half*time un@cs")),
              1e-6);
}

}  // namespace
