// Options of the PROC statement that steer the iterations: the criterion
// CONVF, CONVG or CONVH measures, ABSOLUTE, NOITPRINT, ITDETAILS and RIDGE=.
// Each is checked by what it must change in the tables, on the orthodontic
// growth data.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::load_table;
using examples_test::Table;
using examples_test::table_number;

const std::string kModel =
    "  class Subject Sex;\n  model distance = age Sex age*Sex;\n  repeated / subject=Subject type=un;\nrun;\n";

examples_test::ProgramRun run(const std::string& name, const std::string& options) {
    auto& runs = examples_test::program_runs("ovr_korvel_fit_options");
    return runs.once(name, "proc korvel data=orthodont " + options + ";\n" + kModel);
}

// N log(2 pi) with the REML N of the model (108 rows, rank 4): the objective
// the criterion divides by is -2 log likelihood less this constant.
const double kConstant = 104 * std::log(2 * std::acos(-1.0));

double criterion_1(const Table& t) { return table_number(t, 1, "Criterion"); }

// CONVF measures the change of the objective between iterations; CONVG and
// CONVH measure the gradient. Without ABSOLUTE each is divided by the
// objective, so the relative and absolute forms differ by that factor.
TEST(KorvelFitOptions, TheCriterionIsTheOneAskedForRelativeOrAbsolute) {
    struct Case {
        const char* name;
        const char* kind;
    };
    const Case cases[] = {{"convf", "convf"}, {"convg", "convg"}, {"convh", "convh"}};
    std::vector<double> relative_values;
    for (const Case& c : cases) {
        const examples_test::ProgramRun rel = run(std::string(c.name) + "_rel", c.kind);
        const examples_test::ProgramRun abs = run(std::string(c.name) + "_abs", std::string(c.kind) + " absolute");
        const Table r = load_table(rel.out / "s1_iterhistory.csv");
        const Table a = load_table(abs.out / "s1_iterhistory.csv");
        ASSERT_TRUE(r.exists && a.exists) << c.kind << "\n" << rel.log;
        ASSERT_GE(r.rows.size(), 3u) << c.kind;
        const double f0 = table_number(r, 0, "M2ResLogLike");
        const double f1 = table_number(r, 1, "M2ResLogLike");
        // The first iteration starts from the same point either way.
        EXPECT_NEAR(table_number(a, 1, "M2ResLogLike"), f1, 1e-9 * f1) << c.kind;
        EXPECT_NEAR(criterion_1(a) / criterion_1(r), std::fabs(f1 - kConstant), 1e-6 * f1) << c.kind;
        if (std::string(c.kind) == "convf") {
            EXPECT_NEAR(criterion_1(a), std::fabs(f0 - f1), 1e-9 * f0);
            EXPECT_GT(criterion_1(r), 0.1);  // far from the tolerance: the fit goes on
        }
        relative_values.push_back(criterion_1(r));
        // Every criterion ends at the same estimates.
        const Table fit = load_table(rel.out / "s1_fitstatistics.csv");
        ASSERT_TRUE(fit.exists) << c.kind << "\n" << rel.log;
        EXPECT_NEAR(table_number(fit, 0, "Value"), 424.547, 2e-3) << c.kind;
    }
    EXPECT_NE(relative_values[0], relative_values[1]);
    EXPECT_NE(relative_values[1], relative_values[2]);
}

// NOITPRINT leaves out the iteration history; ITDETAILS adds the parameters
// of each iteration, which at the last one are the estimates.
TEST(KorvelFitOptions, NoItPrintAndItDetailsShapeTheIterationHistory) {
    const examples_test::ProgramRun quiet = run("noitprint", "noitprint");
    EXPECT_EQ(quiet.status, 0) << quiet.log;
    EXPECT_FALSE(std::filesystem::exists(quiet.out / "s1_iterhistory.csv"));
    EXPECT_TRUE(std::filesystem::exists(quiet.out / "s1_covparms.csv"));

    const examples_test::ProgramRun detail = run("itdetails", "itdetails");
    const Table h = load_table(detail.out / "s1_iterhistory.csv");
    const Table cp = load_table(detail.out / "s1_covparms.csv");
    ASSERT_TRUE(h.exists && cp.exists) << detail.log;
    ASSERT_EQ(cp.rows.size(), 10u);
    const std::size_t last = h.rows.size() - 1;
    for (std::size_t i = 0; i < cp.rows.size(); ++i) {
        const std::string column = "CovP" + std::to_string(i + 1);
        ASSERT_GE(h.col(column), 0) << column;
        const double estimate = table_number(cp, i, "Estimate");
        EXPECT_NEAR(table_number(h, last, column), estimate, 1e-6 * std::fabs(estimate) + 1e-9) << column;
    }
    EXPECT_LT(h.col("CovP10"), h.col("Iteration"));

    // A profiled residual variance: the columns are on the scale of the
    // CovParms table too.
    auto& runs = examples_test::program_runs("ovr_korvel_fit_options");
    const examples_test::ProgramRun random = runs.once(
        "itdetails_random", "proc korvel data=sleepstudy itdetails;\n  class Subject;\n  model Reaction = Days;\n"
                            "  random intercept Days / subject=Subject type=un;\nrun;\n");
    const Table hr = load_table(random.out / "s1_iterhistory.csv");
    const Table cr = load_table(random.out / "s1_covparms.csv");
    ASSERT_TRUE(hr.exists && cr.exists) << random.log;
    for (std::size_t i = 0; i < cr.rows.size(); ++i) {
        const double estimate = table_number(cr, i, "Estimate");
        EXPECT_NEAR(table_number(hr, hr.rows.size() - 1, "CovP" + std::to_string(i + 1)), estimate,
                    1e-6 * std::fabs(estimate));
    }
}

// RIDGE= is the first ridge the bounded fit adds to a Hessian that is not
// positive definite: ARMA(1,1) needs one in its first iteration, and a
// ridge of 100 takes shorter steps to the same optimum.
TEST(KorvelFitOptions, RidgeSetsTheFirstRidgeOfTheBoundedFit) {
    auto& runs = examples_test::program_runs("ovr_korvel_fit_options");
    const std::string arma = "  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
                             "  repeated / subject=Subject type=arma(1,1);\nrun;\n";
    const examples_test::ProgramRun plain = runs.once("arma", "proc korvel data=orthodont;\n" + arma);
    const examples_test::ProgramRun ridged = runs.once("arma_ridge", "proc korvel data=orthodont ridge=100;\n" + arma);
    const Table a = load_table(plain.out / "s1_iterhistory.csv");
    const Table b = load_table(ridged.out / "s1_iterhistory.csv");
    ASSERT_TRUE(a.exists && b.exists) << ridged.log;
    // The first step of the ridged fit is far shorter.
    EXPECT_GT(table_number(b, 1, "M2ResLogLike") - table_number(a, 1, "M2ResLogLike"), 10.0);
    EXPECT_GT(b.rows.size(), a.rows.size());
    const Table fa = load_table(plain.out / "s1_fitstatistics.csv");
    const Table fb = load_table(ridged.out / "s1_fitstatistics.csv");
    ASSERT_TRUE(fa.exists && fb.exists) << ridged.log;
    EXPECT_NEAR(table_number(fb, 0, "Value"), table_number(fa, 0, "Value"), 1e-5);
    EXPECT_NEAR(table_number(fa, 0, "Value"), 433.390, 1e-3);  // nlme gls with corARMA(p = 1, q = 1)
}

}  // namespace
