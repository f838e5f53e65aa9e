// Options of the PARMS statement: RATIOS (values as ratios to the residual
// variance), LOGDETH (the log determinant of the Hessian of each point),
// PNUMDER (the analytic derivatives beside central differences), OLS (the
// default start in place of the values), the residual variance of each
// point in ParmSearch, and the note of METHOD=MIVQUE0 beside PARMS values.
// Sleepstudy with a random intercept by subject.
#include <gtest/gtest.h>

#include <cmath>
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
    const Table history = load_table(ols.out / "s1_iterhistory.csv");
    ASSERT_TRUE(history.exists) << ols.log;
    EXPECT_GT(table_number(history, 0, "M2ResLogLike"), 1e5);  // G = 0 and a residual variance of 1
    EXPECT_NEAR(m2rll(ols), m2rll(plain), 1e-7 * m2rll(plain));

    const examples_test::ProgramRun mivque0 = run("mivque0", "method=mivque0", "parms (1248) (960);");
    EXPECT_NE(mivque0.log.find("METHOD=MIVQUE0 does not use the values of the PARMS statement."), std::string::npos)
        << mivque0.log;
    const examples_test::ProgramRun mivque0_plain = run("mivque0_plain", "method=mivque0", "");
    EXPECT_NEAR(m2rll(mivque0), m2rll(mivque0_plain), 1e-9 * m2rll(mivque0_plain));
}

}  // namespace
