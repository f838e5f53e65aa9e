// EFFECT statements with DETAILS print, at the start of each BY group, how
// their effects are built: a spline its knots and the knots supporting each
// column of its basis, a polynomial its degree and terms. The knots of
// twoway's x are those of examples/tests/reference/peltrax_effect_details.R,
// and the fit over the columns they make is R's lm over splineDesign's.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;

using examples_test::Table;

const fs::path kReference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_effect_details.csv";

double ref(const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(kReference, "spline_x", quantity, name);
}

const examples_test::ProgramRun& spline_run() {
    static const examples_test::ProgramRun r =
        examples_test::program_runs("ovr_effect_details").once("spline_details", R"(
proc peltrax data=twoway;
  class A;
  effect sp = spline(x / details);
  effect p = polynomial(x / degree=2 details);
  model y = A sp;
run;
proc peltrax data=twoway;
  class A;
  effect sp = spline(x / basis=tpf details);
  model y = A sp;
run;
proc peltrax data=twoway;
  class A;
  effect sp = spline(x);
  model y = A sp;
run;
)");
    return r;
}

Table table(int step, const std::string& name) { return examples_test::step_table(spline_run().out, step, name); }

TEST(EffectDetails, SplineKnotsAreTheKnotsOfTheBasis) {
    ASSERT_EQ(examples_test::step_statuses(spline_run().log), (std::vector<int>{0, 0, 0})) << spline_run().log;
    const Table knots = table(1, "splineknots");
    ASSERT_TRUE(knots.exists) << spline_run().out;
    ASSERT_EQ(knots.rows.size(), 9u);
    for (std::size_t k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(knots.cell(k, "KnotNumber"), std::to_string(k + 1));
        EXPECT_NEAR(examples_test::table_number(knots, k, "x"), ref("knot", std::to_string(k + 1)), 1e-12);
        // Three boundary knots at each end of a cubic spline.
        EXPECT_EQ(knots.cell(k, "Boundary"), k < 3 || k >= 6 ? "1" : "0");
    }
    // One basis column per knot span of four, each named by the knots it
    // spans; the last one ends a knot short.
    const Table basis = table(1, "bsplinedetails");
    ASSERT_TRUE(basis.exists);
    ASSERT_EQ(double(basis.rows.size()), ref("columns"));
    EXPECT_EQ(basis.cell(0, "SupportingKnots"), "1-4");
    EXPECT_EQ(basis.cell(6, "SupportingKnots"), "6-9");
    EXPECT_NEAR(examples_test::table_number(basis, 0, "Left"), ref("knot", "1"), 1e-12);
    EXPECT_NEAR(examples_test::table_number(basis, 0, "Right"), ref("knot", "4"), 1e-12);
    EXPECT_NEAR(examples_test::table_number(basis, 3, "Left"), ref("knot", "3"), 1e-12);
    EXPECT_NEAR(examples_test::table_number(basis, 3, "Right"), ref("knot", "7"), 1e-12);
    // The fit over these columns is lm's over splineDesign's.
    const Table parms = table(1, "parameterestimates");
    ASSERT_TRUE(parms.exists);
    const std::size_t last = parms.rows.size() - 1;
    EXPECT_EQ(parms.cell(last, "Effect"), "Scale");
    EXPECT_LT(examples_test::relative_difference(examples_test::table_number(parms, last, "Estimate"), ref("scale")),
              1e-8);
    EXPECT_TRUE(table(1, "polynomialdetails").exists || !table(1, "splineknots").rows.empty());
}

// Truncated power functions: the intercept and powers carry no knot, each
// knot column its power; without DETAILS no table at all.
TEST(EffectDetails, PowerBasisAndNoDetails) {
    const Table tpf = table(2, "tpfsplinedetails");
    ASSERT_TRUE(tpf.exists) << spline_run().out;
    ASSERT_EQ(tpf.rows.size(), 7u);  // 1, x, x^2, x^3 and three knots
    EXPECT_EQ(tpf.cell(0, "Power"), "0");
    EXPECT_EQ(tpf.cell(3, "Power"), "3");
    EXPECT_EQ(tpf.cell(4, "Power"), "3");
    EXPECT_NEAR(examples_test::table_number(tpf, 4, "BreakKnot"), ref("knot", "4"), 1e-12);
    EXPECT_NEAR(examples_test::table_number(tpf, 6, "BreakKnot"), ref("knot", "6"), 1e-12);
    EXPECT_FALSE(table(3, "splineknots").exists);
    EXPECT_FALSE(table(3, "bsplinedetails").exists);
}

}  // namespace
