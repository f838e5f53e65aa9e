// Options of the PROC statement that steer the iterations: the criterion
// CONVF, CONVG or CONVH measures, ABSOLUTE, NOITPRINT, ITDETAILS, RIDGE=,
// STEP=, MAXSUBITER=, MAXTIME= and NOSCOREMOD. Each is checked by what it
// must change in the tables, on the orthodontic growth data and the
// dyestuff batches.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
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
const std::string kArma = "  class Subject Sex;\n  model distance = age Sex age*Sex;\n"
                          "  repeated / subject=Subject type=arma(1,1);\nrun;\n";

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
    const examples_test::ProgramRun plain = runs.once("arma", "proc korvel data=orthodont;\n" + kArma);
    const examples_test::ProgramRun ridged = runs.once("arma_ridge", "proc korvel data=orthodont ridge=100;\n" + kArma);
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

// The UN (or ARMA(1,1)) fit of the growth data with the PROC options given.
examples_test::ProgramRun run_growth(const std::string& name, const std::string& options, bool arma) {
    auto& runs = examples_test::program_runs("ovr_korvel_fit_options");
    return runs.once(name, "proc korvel data=orthodont " + options + ";\n" + (arma ? kArma : kModel));
}

std::vector<std::string> column(const Table& t, const std::string& name) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < t.rows.size(); ++i) out.push_back(t.cell(i, name));
    return out;
}

// The words that steer the bounded fit's steps change the road, not the
// optimum. STEP= scales the first trial of each line search (a half step
// converges linearly: more iterations; a double one is halved back: more
// evaluations); RIDGE=0 starts the ridge at its
// floor 1e-8; a sub-iteration limit or a time limit that the fit stays
// within changes nothing. The optimum is nlme's (gls with corSymm and
// varIdent for UN, corARMA(p = 1, q = 1) for ARMA(1,1)).
TEST(KorvelFitOptions, StepRidgeAndLimitsWithinReachKeepTheOptimum) {
    struct Case {
        const char* name;
        const char* options;
        bool arma;
        bool same_road;   // the objectives and evaluations of the plain fit's iterations
        bool more_rows;   // more iterations than the plain fit
    };
    const Case cases[] = {
        {"step_half", "step=0.5", false, false, true},
        {"step_two", "step=2", false, false, false},
        {"ridge_floor", "ridge=0", true, false, false},
        {"maxsubiter_one", "maxsubiter=1", true, true, false},
        {"maxsubiter_dot", "maxsubiter=.", true, true, false},
        {"maxtime_long", "maxtime=100000", false, true, false},
        {"maxtime_beside_panel", "plots=residualpanel maxt=100000", false, true, false},
    };
    std::map<bool, Table> plain_history;
    std::map<bool, double> plain_value;
    for (bool arma : {false, true}) {
        const examples_test::ProgramRun r = run_growth(arma ? "road_arma" : "road_un", "", arma);
        plain_history[arma] = load_table(r.out / "s1_iterhistory.csv");
        plain_value[arma] = table_number(load_table(r.out / "s1_fitstatistics.csv"), 0, "Value");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = run_growth(c.name, c.options, c.arma);
        EXPECT_EQ(r.status, 0) << r.log;
        const Table h = load_table(r.out / "s1_iterhistory.csv");
        const Table fit = load_table(r.out / "s1_fitstatistics.csv");
        ASSERT_TRUE(h.exists && fit.exists) << r.log;
        const Table& plain = plain_history[c.arma];
        const bool same = column(h, "M2ResLogLike") == column(plain, "M2ResLogLike") &&
                          column(h, "Evaluations") == column(plain, "Evaluations");
        EXPECT_EQ(same, c.same_road);
        if (c.more_rows) EXPECT_GT(h.rows.size(), plain.rows.size());
        EXPECT_NEAR(table_number(fit, 0, "Value"), plain_value[c.arma], 1e-5);
        EXPECT_NEAR(table_number(fit, 0, "Value"), c.arma ? 433.390 : 424.547, 2e-3);
    }
}

// A limit the fit passes ends it without estimates and says why: the
// ConvergenceStatus reason, the log's warning, the values of the last
// iteration in place of the estimates and the warning status. MAXTIME=0
// stops at the first evaluation of the bounded fit; MAXSUBITER=0 at the
// first step of the ARMA(1,1) fit that must be halved.
TEST(KorvelFitOptions, PassedLimitsEndTheFitWithoutEstimates) {
    struct Case {
        const char* name;
        const char* options;
        bool arma;
        const char* reason;
        const char* log_text;
    };
    const Case cases[] = {
        {"maxtime_zero", "maxtime=0", false, "Time limit (MAXTIME=) reached without convergence.",
         "The fit ended without estimates"},
        {"maxt_zero", "maxt=0", true, "Time limit (MAXTIME=) reached without convergence.",
         "The fit ended without estimates"},
        {"maxsubiter_zero", "maxsubiter=0", true, "Did not converge.",
         "The step was halved more often than the halving limit allows"},
        {"maxsubit_zero", "maxsubit=0", true, "Did not converge.",
         "The step was halved more often than the halving limit allows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = run_growth(c.name, c.options, c.arma);
        EXPECT_EQ(r.status, 1) << r.log;
        const Table status = load_table(r.out / "s1_convergencestatus.csv");
        ASSERT_TRUE(status.exists) << r.log;
        EXPECT_EQ(status.cell(0, "Reason"), c.reason);
        EXPECT_EQ(status.cell(0, "Status"), "1");
        EXPECT_NE(r.log.find(c.log_text), std::string::npos) << r.log;
        EXPECT_FALSE(std::filesystem::exists(r.out / "s1_fitstatistics.csv"));
        EXPECT_TRUE(std::filesystem::exists(r.out / "s1_covparms.csv"));
    }
}

// Values out of range end the step before any fit, naming the option.
TEST(KorvelFitOptions, IterationOptionsOutOfRangeEndTheStep) {
    struct Case {
        const char* name;
        const char* options;
        const char* message;
    };
    const Case cases[] = {
        {"step_zero", "step=0", "STEP= takes a number above 0."},
        {"step_negative", "step=-1", "STEP= takes a number above 0."},
        {"maxtime_negative", "maxtime=-1", "MAXTIME= takes a number of seconds of 0 or more."},
        {"maxsubiter_negative", "maxsubiter=-2", "MAXSUBITER= takes a whole number of 0 or more."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = run_growth(c.name, c.options, false);
        EXPECT_EQ(r.status, 2) << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        EXPECT_FALSE(std::filesystem::exists(r.out / "s1_covparms.csv"));
    }
}

// Fisher scoring still in force at the optimum gives the asymptotic
// covariance of the expected Hessian. In the balanced one-way model (6
// batches of 5) the parameters lambda = sigma2 + 5 sigma2_B and sigma2
// separate: the expected information of REML holds (a - 1)/(2 lambda^2),
// and so does the observed one at the estimates; unmodified scoring
// (NOSCOREMOD) adds the terms of log det X'V^-1X with their own sign,
// (a + 1)/(2 lambda^2); ML holds a/(2 lambda^2) with or without it. With
// Var(sigma2) = 2 sigma2^2/(a(n - 1)), Var(sigma2_B) = (Var(lambda) +
// Var(sigma2))/n^2 and Cov = -Var(sigma2)/n, from the mean squares of the
// data.
TEST(KorvelFitOptions, NoScoreModGivesTheUnmodifiedScoringInformation) {
    const Table data = load_table(std::filesystem::path(OVR_EXAMPLES_DIR) / "data/dyestuff.csv");
    ASSERT_EQ(data.rows.size(), 30u);
    std::map<std::string, std::vector<double>> batches;
    double mean = 0;
    for (std::size_t i = 0; i < data.rows.size(); ++i) {
        batches[data.cell(i, "Batch")].push_back(table_number(data, i, "Yield"));
        mean += table_number(data, i, "Yield") / 30.0;
    }
    const double a = double(batches.size()), n = 5;
    double ssa = 0, sse = 0;
    for (const auto& [name, y] : batches) {
        double m = 0;
        for (double v : y) m += v / n;
        ssa += n * (m - mean) * (m - mean);
        for (double v : y) sse += (v - m) * (v - m);
    }
    const double sigma2 = sse / (a * (n - 1));
    struct Case {
        const char* name;
        const char* options;
        double lambda;
        double c;  // the information of lambda times 2 lambda^2
    };
    const Case cases[] = {
        {"reml_observed", "", ssa / (a - 1), a - 1},
        {"reml_scoring", "scoring=50", ssa / (a - 1), a - 1},
        {"reml_noscoremod", "scoring=50 noscoremod", ssa / (a - 1), a + 1},
        {"reml_noscoremod_alone", "noscoremod", ssa / (a - 1), a - 1},
        {"ml_noscoremod", "method=ml scoring=50 noscoremod", ssa / a, a},
    };
    auto& runs = examples_test::program_runs("ovr_korvel_fit_options");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun r = runs.once(
            c.name, "proc korvel data=dyestuff asycov " + std::string(c.options) +
                        ";\n  class Batch;\n  model Yield = ;\n  random Batch;\nrun;\n");
        EXPECT_EQ(r.status, 0) << r.log;
        const Table cp = load_table(r.out / "s1_covparms.csv");
        const Table asy = load_table(r.out / "s1_asycov.csv");
        ASSERT_TRUE(cp.exists && asy.exists) << r.log;
        EXPECT_NEAR(table_number(cp, 0, "Estimate"), (c.lambda - sigma2) / n, 1e-8 * c.lambda);
        EXPECT_NEAR(table_number(cp, 1, "Estimate"), sigma2, 1e-8 * sigma2);
        const double var_sigma2 = 2 * sigma2 * sigma2 / (a * (n - 1));
        const double var_batch = (2 * c.lambda * c.lambda / c.c + var_sigma2) / (n * n);
        EXPECT_NEAR(table_number(asy, 0, "CovP1"), var_batch, 1e-7 * var_batch);
        EXPECT_NEAR(table_number(asy, 0, "CovP2"), -var_sigma2 / n, 1e-7 * var_sigma2);
        EXPECT_NEAR(table_number(asy, 1, "CovP2"), var_sigma2, 1e-7 * var_sigma2);
    }
}

}  // namespace
