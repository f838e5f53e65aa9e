// R-side RANDOM statements that name their effect
// (examples/tests/programs/peltrax_rside_effect.ovr): each row's level of the
// effect is its row of R, so a subject with a missing visit keeps its other
// visits in place. References: examples/tests/reference/
// peltrax_rside_effect_reference.{R,csv} (nlme's gls over the age index,
// and a REML written out with V = U (x) C for the direct products).
// Also the statement checks of the R side and of the knot range, the note
// on rows placed by their order after excluded rows, and the OUTPUT
// variance of a row without a response.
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
    return examples_test::reference_in(fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_rside_effect_reference.csv",
                                       model, quantity, name);
}

examples_test::ProgramRuns& runs() { return examples_test::program_runs("ovr_peltrax_rside_effect"); }

// The program's output folder, run once.
const fs::path& program_out() {
    static const fs::path out = [] {
        int status = 0;
        const fs::path o =
            runs().run("rside_effect", examples_test::ProgramRuns::program_text("peltrax_rside_effect"), &status);
        EXPECT_EQ(status, 0);
        return o;
    }();
    return out;
}

double m2ll(int step) { return table_number(examples_test::step_table(program_out(), step, "fitstatistics"), 0, "Value"); }

Table covparms(int step) { return examples_test::step_table(program_out(), step, "covparms"); }

// Without M02's age-10 row every structure is nlme's fit with the rows at
// their own ages (by position it would be 461.28, 481.57 and 493.53).
TEST(PeltraxRsideEffect, RowsSitAtTheirLevelsAsNlmeAlignsThem) {
    const struct {
        int step;
        const char* model;
    } fits[] = {{1, "un"}, {2, "ar1"}, {3, "csh"}};
    for (const auto& f : fits) EXPECT_NEAR(m2ll(f.step), ref(f.model, "m2ll"), 2e-3) << f.model;
    const Table ar = covparms(2);
    EXPECT_EQ(ar.cell(0, "CovParm"), "AR(1)");
    EXPECT_NEAR(table_number(ar, 0, "Estimate"), ref("ar1", "AR(1)"), 1e-4);
    EXPECT_NEAR(table_number(ar, 1, "Estimate"), ref("ar1", "Variance"), 1e-3);
    const Table csh = covparms(3);
    EXPECT_EQ(csh.cell(4, "CovParm"), "CSH");
    EXPECT_NEAR(table_number(csh, 4, "Estimate"), ref("csh", "CSH"), 1e-3);
    // SP(POW) over the ages, two years apart: rho^2 is AR(1)'s correlation.
    EXPECT_NEAR(m2ll(8), ref("ar1", "m2ll"), 2e-3);
    EXPECT_NEAR(std::pow(table_number(covparms(8), 0, "Estimate"), 2), ref("ar1", "AR(1)"), 1e-4);
}

// On the full data the named effect and the rows' order are one fit, with
// and without GROUP=.
TEST(PeltraxRsideEffect, FullDataGivesTheSameFitInBothForms) {
    EXPECT_NEAR(m2ll(4), ref("full_ar1", "m2ll"), 2e-3);
    EXPECT_NEAR(m2ll(5), m2ll(4), 1e-6);
    EXPECT_NEAR(m2ll(6), m2ll(7), 1e-6);
    const Table a = covparms(6), b = covparms(7);
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i)
        EXPECT_NEAR(table_number(a, i, "Estimate"), table_number(b, i, "Estimate"), 1e-6) << i;
}

// R-side direct products of half*time reach the REML written out in R, from
// starts near the optimum and from the default starts and criteria. The
// structure holds the variances: no residual scale is profiled beside it.
TEST(PeltraxRsideEffect, DirectProductsMatchAWrittenOutReml) {
    const struct {
        int step;
        const char* model;
    } fits[] = {{9, "un@ar(1)"}, {10, "un@cs"}, {12, "un@ar(1)"}, {13, "un@cs"}};
    for (const auto& f : fits) {
        SCOPED_TRACE(f.model + std::string(" step ") + std::to_string(f.step));
        EXPECT_NEAR(m2ll(f.step), ref(f.model, "m2ll"), 2e-3);
        const Table cp = covparms(f.step);
        ASSERT_EQ(cp.rows.size(), 4u);
        const char* names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)"};
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_LT(examples_test::relative_difference(table_number(cp, i, "Estimate"), ref(f.model, "est", names[i])),
                      1e-3)
                << names[i];
        EXPECT_NEAR(table_number(cp, 3, "Estimate"), ref(f.model, "est", "second"), 1e-4);
    }
    EXPECT_NEAR(m2ll(11), ref("un@un", "m2ll_at"), 2e-3);
}

// Heterogeneous variances by position over ten days reach nlme's fit with
// the default starts and criteria; the variances are parameters, with no
// Residual row beside them.
TEST(PeltraxRsideEffect, HeterogeneousStructuresReachNlmeFromTheDefaults) {
    const struct {
        int step;
        const char* model;
        std::size_t parameters;
    } fits[] = {{14, "sleep_csh", 11}, {15, "sleep_arh1", 11}, {16, "sleep_un", 55}};
    for (const auto& f : fits) {
        SCOPED_TRACE(f.model);
        EXPECT_NEAR(m2ll(f.step), ref(f.model, "m2ll"), 2e-3);
        const Table cp = covparms(f.step);
        ASSERT_EQ(cp.rows.size(), f.parameters);
        for (std::size_t i = 0; i < cp.rows.size(); ++i) EXPECT_NE(cp.cell(i, "CovParm"), "Residual") << i;
        EXPECT_LT(examples_test::relative_difference(table_number(cp, 0, "Estimate"), ref(f.model, "Var(1)")), 1e-3);
        // AIC counts the structure's parameters and nothing else.
        const Table fs = examples_test::step_table(program_out(), f.step, "fitstatistics");
        EXPECT_NEAR(table_number(fs, 1, "Value"), m2ll(f.step) + 2.0 * double(f.parameters), 0.01);
    }
}

// Beside a random intercept whose variance goes to its bound of 0, the fit
// ends between ARH(1) alone (the bound's criterion) and lme's fit.
TEST(PeltraxRsideEffect, HeterogeneousStructureBesideARandomIntercept) {
    EXPECT_GT(m2ll(17), ref("sleep_arh1", "m2ll") - 2e-3);
    EXPECT_LT(m2ll(17), ref("sleep_int_arh1", "m2ll") + 2e-3);
    const Table cp = covparms(17);
    ASSERT_EQ(cp.rows.size(), 12u);
    EXPECT_EQ(cp.cell(0, "CovParm"), "Intercept");
    EXPECT_EQ(cp.cell(11, "CovParm"), "ARH(1)");
}

std::string step(const std::string& data, const std::string& cls, const std::string& model, const std::string& random,
                 const std::string& extra = "") {
    return "proc peltrax data=" + data + ";\n  class " + cls + ";\n  model " + model + ";\n  " + random + "\n" + extra +
           "run;\n";
}

// Statement checks: each step's status and message; the step after a
// refused one still runs. KNOTMIN= and KNOTMAX= belong to TYPE=RSMOOTH: with
// another type they are ignored with a warning (the P-spline keeps the
// data's range).
TEST(PeltraxRsideEffect, ChecksOfTheStatement) {
    const struct {
        std::string text;
        int status;
        const char* message;  // null: none of the messages below
    } cases[] = {
        {step("orthodont", "Subject Sex age", "distance = Sex", "random age Sex / subject=Subject type=un residual;"),
         2000, "may name at most one effect"},
        {step("orthodont", "Subject Sex", "distance = Sex", "random age / subject=Subject type=un residual;"), 3000,
         "The effect age of an R-side RANDOM statement has continuous variables"},
        {step("orthodont", "Subject Sex age", "distance = Sex", "random _residual_ age / subject=Subject type=un;"),
         2000, "names either an effect or _RESIDUAL_"},
        // Every subject's four rows have one level of Sex; F01 (rows 65-68) comes first.
        {step("orthodont", "Subject Sex", "distance = age", "random Sex / subject=Subject type=vc residual;"), 1008,
         "Observations 65 and 66 belong to one subject and take the same level of the R-side RANDOM effect Sex"},
        // Copies of a row by its frequency would share its level.
        {step("freqweights", "id trt", "y = x", "random trt / subject=id type=un residual;", "  freq f;\n"), 1012,
         "rows repeated by frequency or by response category cannot be placed by the levels of an R-side effect"},
        {step("orthodont", "Subject Sex", "distance = age", "random age / subject=Subject type=pspline knotmin=(0);"),
         4, "The KNOTMIN= option of the RANDOM statement applies to TYPE=RSMOOTH only"},
        {step("orthodont", "Subject Sex", "distance = age",
              "random intercept / subject=Subject type=un knotmax=(30) knotmin=(0);"),
         4, "The KNOTMAX= option of the RANDOM statement applies to TYPE=RSMOOTH only"},
        {step("orthodont", "Subject Sex", "distance = age", "random intercept / subject=Subject;"), 0, nullptr},
    };
    std::string text;
    for (const auto& c : cases) text += c.text;
    const examples_test::ProgramRun run = runs().once("checks", text);
    const std::vector<int> statuses = examples_test::step_statuses(run.log);
    ASSERT_EQ(statuses.size(), std::size(cases)) << run.log;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(statuses[i], cases[i].status) << cases[i].text;
        if (cases[i].message != nullptr) EXPECT_NE(run.log.find(cases[i].message), std::string::npos) << cases[i].text;
    }
    // KNOTMAX= comes before KNOTMIN= in one statement.
    const std::size_t max_at = run.log.rfind("The KNOTMAX= option");
    EXPECT_LT(max_at, run.log.rfind("The KNOTMIN= option"));
}

// A structure placing rows by their order notes rows excluded for a reason
// other than a missing response; a structure whose elements do not depend
// on the place, or a named effect, does not.
TEST(PeltraxRsideEffect, NoteOnRowsPlacedByOrderAfterExcludedRows) {
    const char* note = "move the later rows of their subject up one place";
    const struct {
        const char* data;
        const char* random;
        bool noted;
    } cases[] = {
        {"orthodont_noage", "random _residual_ / subject=Subject type=un;", true},
        {"orthodont_noage", "random _residual_ / subject=Subject type=ar(1);", true},
        {"orthodont_noage", "random _residual_ / subject=Subject type=cs;", false},
        {"orthodont_noage", "random _residual_ / subject=Subject type=toep(1);", false},
        {"orthodont", "random _residual_ / subject=Subject type=un;", false},
        {"orthodont_missing", "random _residual_ / subject=Subject type=un;", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data) + ": " + c.random);
        const examples_test::ProgramRun run =
            runs().once("note", step(c.data, "Subject Sex", "distance = age Sex age*Sex", c.random));
        EXPECT_EQ(run.log.find(note) != std::string::npos, c.noted) << run.log;
    }
}

// A row without a response keeps its place: its OUTPUT variance is that of
// its age, in both R-side forms, as on every other row of that age.
TEST(PeltraxRsideEffect, OutputVarianceOfARowWithoutAResponse) {
    const std::string output = "  output out=ov variance=v;\n";
    for (const char* random : {"random _residual_ / subject=Subject type=csh;",
                               "random age / subject=Subject type=csh residual;"}) {
        SCOPED_TRACE(random);
        int status = 0;
        const fs::path o = runs().run(
            "output", step("orthodont_missing", "Subject Sex age", "distance = Sex", random, output), &status);
        EXPECT_EQ(status, 0);
        const Table t = examples_test::load_table(o / "ov.csv");
        ASSERT_EQ(t.rows.size(), 108u);
        // Row 5 is M02's age-8 row, whose distance is missing.
        ASSERT_TRUE(std::isnan(table_number(t, 4, "distance")));
        const double v = table_number(t, 4, "v");
        EXPECT_TRUE(std::isfinite(v));
        for (std::size_t i = 0; i < t.rows.size(); i += 4) EXPECT_NEAR(table_number(t, i, "v"), v, 1e-9) << i;
    }
}

}  // namespace
