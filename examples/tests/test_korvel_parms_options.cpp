// Options of the PARMS statement: RATIOS (values as ratios to the residual
// variance), LOGDETH (the log determinant of the Hessian of each point),
// PNUMDER (the analytic derivatives beside central differences), OLS (the
// default start in place of the values), the residual variance of each
// point in ParmSearch, and the note of METHOD=MIVQUE0 beside PARMS values.
// Sleepstudy with a random intercept by subject. The starts against
// examples/tests/reference/korvel_parms_start.R (lm, lme4 and REML written out).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

using examples_test::load_table;
using examples_test::Table;
using examples_test::table_number;

examples_test::ProgramRun run(const std::string& name, const std::string& proc_options, const std::string& parms) {
    return examples_test::program_runs("ovr_korvel_parms_options")
        .once(name, "proc korvel data=sleepstudy " + proc_options +
                        ";\n  class Subject;\n  model Reaction = Days;\n  random intercept / subject=Subject;\n"
                        "  " + parms + "\nrun;\n");
}

const std::filesystem::path kStarts =
    std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_parms_start.csv";

double start_reference(const std::string& model, const std::string& quantity, const std::string& name = "") {
    return examples_test::reference_in(kStarts, model, quantity, name);
}

double m2rll(const examples_test::ProgramRun& r) {
    const Table fit = load_table(r.out / "s1_fitstatistics.csv");
    EXPECT_TRUE(fit.exists) << r.log;
    return fit.exists ? table_number(fit, 0, "Value") : std::nan("");
}

// RATIOS: (1.3) (960) stands for the intercept variance 1.3 x 960 = 1248.
// Either way the point fixes the ratio 1.3 and the residual variance is
// profiled out: lme4's REML criterion at theta = sqrt(1.3) (its deviance
// function); NOPROFILE evaluates at the values themselves.
TEST(KorvelParmsOptions, RatiosAreTakenAgainstTheResidualVariance) {
    const double as_ratio = m2rll(run("ratios", "", "parms (1.3) (960) / ratios noiter;"));
    const double as_value = m2rll(run("values", "", "parms (1248) (960) / noiter;"));
    EXPECT_NEAR(as_ratio, as_value, 1e-9 * as_value);
    EXPECT_NEAR(as_value, 1786.5318038084, 1e-6);
    EXPECT_NEAR(m2rll(run("kept", "", "parms (1248) (960) / noprofile noiter;")), 1786.5400967, 1e-6);
}

// The numerical derivatives printed by PNUMDER, and LOGDETH's log det of
// the analytic Hessian against the log det of the numerical one.
TEST(KorvelParmsOptions, LogDetHAndNumericalDerivatives) {
    const examples_test::ProgramRun r = run("logdeth", "", "parms (1248) (960) / logdeth pnumder;");
    const Table search = load_table(r.out / "s1_parmsearch.csv");
    ASSERT_TRUE(search.exists) << r.log;
    ASSERT_GE(search.col("LogDetH"), 0);
    EXPECT_EQ(table_number(search, 0, "Variance"), 960);
    std::vector<double> analytic, numerical;
    std::istringstream lines(r.log.substr(r.log.find("Numerical derivatives for 2 parameters:")));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string what, parms;
        double a = 0, n = 0;
        if (!(f >> what >> parms >> a >> n) || (what != "Gradient" && what != "Hessian")) continue;
        analytic.push_back(a);
        numerical.push_back(n);
    }
    ASSERT_EQ(analytic.size(), 5u) << r.log;  // two gradient elements, three of the Hessian
    for (std::size_t i = 0; i < analytic.size(); ++i)
        EXPECT_NEAR(analytic[i], numerical[i], 1e-4 * std::fabs(numerical[i])) << i;
    const double log_det = std::log(numerical[2] * numerical[4] - numerical[3] * numerical[3]);
    EXPECT_NEAR(table_number(search, 0, "LogDetH"), log_det, 1e-4);
}

// OLS starts from the default values (no MIVQUE0), not from the values
// given, and reaches the same optimum; METHOD=MIVQUE0 says it does not use
// the values.
TEST(KorvelParmsOptions, OlsAndMivque0LeaveTheValuesAside) {
    const examples_test::ProgramRun plain = run("plain", "", "");
    const examples_test::ProgramRun ols = run("ols", "", "parms (1248) (960) / ols;");
    EXPECT_NEAR(m2rll(ols), m2rll(plain), 1e-7 * m2rll(plain));

    const examples_test::ProgramRun mivque0 = run("mivque0", "method=mivque0", "parms (1248) (960);");
    EXPECT_NE(mivque0.log.find("METHOD=MIVQUE0 does not use the values of the PARMS statement."), std::string::npos)
        << mivque0.log;
    const examples_test::ProgramRun mivque0_plain = run("mivque0_plain", "method=mivque0", "");
    EXPECT_NEAR(m2rll(mivque0), m2rll(mivque0_plain), 1e-9 * m2rll(mivque0_plain));
}

// Where a fit starts and whether it iterates, on each road (the subject
// blocks, the model equations without SUBJECT=, SPARSE): OLS starts at G = 0
// with the residual variance profiled out (the least-squares fit's, lm's
// REML criterion) and iterates to lme4's optimum; PNUMDER and MAXITER=0
// stay at the PARMS point, its residual variance profiled out at the ratio
// given, and end without estimates.
struct StartCase {
    const char* name;
    const char* proc;        // PROC options
    const char* statements;  // RANDOM and PARMS
    const char* start;       // reference of iteration 0
    const char* end;         // reference of CovParms
    bool iterates;
    bool pnumder_note;
};

class KorvelParmsStarts : public ::testing::TestWithParam<StartCase> {};

TEST_P(KorvelParmsStarts, StartAndIterationsAgreeWithTheReference) {
    const StartCase& c = GetParam();
    const examples_test::ProgramRun r = examples_test::program_runs("ovr_korvel_parms_starts")
                                            .once(c.name, std::string("proc korvel data=sleepstudy ") + c.proc +
                                                              ";\n  class Subject;\n  model Reaction = Days;\n  " +
                                                              c.statements + "\nrun;\n");
    const Table history = load_table(r.out / "s1_iterhistory.csv");
    ASSERT_TRUE(history.exists) << r.log;
    const double first = table_number(history, 0, "M2ResLogLike");
    EXPECT_NEAR(first, start_reference(c.start, "m2rll"), 1e-8 * first);
    const Table cp = load_table(r.out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 2u) << r.log;
    const double tolerance = c.iterates ? 2e-4 : 1e-9;  // the fit stops within its criterion
    EXPECT_NEAR(table_number(cp, 0, "Estimate"), start_reference(c.end, "covparm", "Intercept"),
                tolerance * start_reference(c.end, "covparm", "Intercept"));
    EXPECT_NEAR(table_number(cp, 1, "Estimate"), start_reference(c.end, "covparm", "Residual"),
                tolerance * start_reference(c.end, "covparm", "Residual"));
    const Table status = load_table(r.out / "s1_convergencestatus.csv");
    ASSERT_TRUE(status.exists) << r.log;
    if (c.iterates) {
        // From the profiled start a handful of Newton steps, not the 27 from
        // a residual variance of 1.
        EXPECT_GE(history.rows.size(), 3u);
        EXPECT_LE(history.rows.size(), 12u);
        EXPECT_EQ(status.cell(0, "Status"), "0");
        EXPECT_NEAR(m2rll(r), start_reference("lme4", "m2rll"), 1e-7 * start_reference("lme4", "m2rll"));
    } else {
        EXPECT_EQ(history.rows.size(), 1u);
        EXPECT_EQ(status.cell(0, "Status"), "1");
        EXPECT_FALSE(load_table(r.out / "s1_fitstatistics.csv").exists);
    }
    const bool note = r.log.find("PNUMDER compares the analytic and numerical derivatives at the PARMS values; the "
                                 "fit does not iterate from them.") != std::string::npos;
    EXPECT_EQ(note, c.pnumder_note) << r.log;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, KorvelParmsStarts,
    ::testing::Values(
        StartCase{"ols_subjects", "", "random intercept / subject=Subject;\n  parms (1300) (960) / ols;", "ols",
                  "lme4", true, false},
        StartCase{"ols_equations", "", "random Subject;\n  parms (1300) (960) / ols;", "ols", "lme4", true, false},
        StartCase{"ols_sparse", "sparse", "random Subject;\n  parms / ols;", "ols", "lme4", true, false},
        StartCase{"pnumder_subjects", "", "random intercept / subject=Subject;\n  parms (1300) (960) / pnumder;",
                  "point", "point", false, true},
        StartCase{"pnumder_equations", "", "random Subject;\n  parms (1300) (960) / pnumder;", "point", "point",
                  false, true},
        StartCase{"pnumder_sparse", "sparse", "random Subject;\n  parms (1300) (960) / pnumder;", "point", "point",
                  false, true},
        StartCase{"maxiter0", "maxiter=0", "random intercept / subject=Subject;\n  parms (1300) (960);", "point",
                  "point", false, false}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ITDETAILS: iteration 0 from the default values profiles the residual
// variance out (G = 0), and its row shows the residual variance that
// objective used, the least-squares one, on either start (MIVQUE0 or OLS).
TEST(KorvelParmsOptions, IterationZeroShowsTheProfiledResidualVariance) {
    for (const char* parms : {"", "parms / ols;"}) {
        const examples_test::ProgramRun r = run(std::string("itdetails") + (*parms ? "_ols" : ""), "itdetails", parms);
        const Table history = load_table(r.out / "s1_iterhistory.csv");
        ASSERT_TRUE(history.exists) << r.log;
        EXPECT_EQ(table_number(history, 0, "CovP1"), 0.0) << parms;
        EXPECT_NEAR(table_number(history, 0, "CovP2"), start_reference("ols", "covparm", "Residual"),
                    1e-9 * start_reference("ols", "covparm", "Residual"))
            << parms;
        EXPECT_NEAR(table_number(history, 0, "M2ResLogLike"), start_reference("ols", "m2rll"),
                    1e-8 * start_reference("ols", "m2rll"))
            << parms;
    }
}

}  // namespace
