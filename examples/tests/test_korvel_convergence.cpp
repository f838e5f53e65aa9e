// How a KORVEL fit ends: every fit that stops without estimates says why in
// its ConvergenceStatus row and in the log, and its step ends with at least
// a warning status; a structure that cannot give a usable V is refused
// before the fit with a message naming the cause.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

const std::string kOrthodont =
    "  class Subject Sex;\n  model distance = age Sex age*Sex;\n";

struct Case {
    const char* what;
    std::string program;
    const char* reason;  // the Reason cell and the log line; null: no table
    int status;          // the Status cell
    int step_status;     // the step's status in the log's closing table
    const char* message;  // a further text the log must carry
};

const std::vector<Case>& cases() {
    static const std::vector<Case> c = {
        {"evaluation limit", 
         "proc korvel data=sleepstudy maxfunc=2;\n  class Subject;\n  model Reaction = Days;\n"
         "  random intercept Days / subject=Subject type=un;\n  parms (100) (0) (1) (900);\nrun;\n",
         "Function evaluation limit reached without convergence.", 1, 4,
         "The fit ended without estimates of the covariance parameters"},
        {"iteration limit of the bounded fit",
         "proc korvel data=orthodont maxiter=1;\n" + kOrthodont +
             "  repeated / subject=Subject type=un;\nrun;\n",
         "Did not converge.", 1, 4, "The fit ended without estimates of the covariance parameters"},
        {"no objective at the values given",
         "proc korvel data=orthodont;\n" + kOrthodont +
             "  repeated / subject=Subject type=cs;\n  parms (-20) (1) / noiter;\nrun;\n",
         "The fit stopped: the objective cannot be evaluated at the parameters reached.", 1, 4,
         "The fit ended without estimates of the covariance parameters"},
        {"FA0 below the block order",
         "proc korvel data=orthodont;\n" + kOrthodont + "  repeated / subject=Subject type=fa0(2);\nrun;\n",
         nullptr, 0, 1012, "TYPE=FA0(2) of the REPEATED statement gives R of rank 2 in blocks of order 4"},
        {"FA0 below the block order with starts",
         "proc korvel data=orthodont;\n" + kOrthodont +
             "  repeated / subject=Subject type=fa0(2);\n  parms (4) (0.5) (4) (0.5) (4) (0.5) (4);\nrun;\n",
         nullptr, 0, 1012, "R is singular in every subject"},
        {"converged", "proc korvel data=orthodont;\n" + kOrthodont + "  repeated / subject=Subject type=cs;\nrun;\n",
         "Convergence criteria met.", 0, 0, "Convergence criteria met."},
    };
    return c;
}

TEST(KorvelConvergence, EveryEndIsNamedWithItsStatus) {
    auto& runs = examples_test::program_runs("ovr_korvel_convergence");
    int n = 0;
    for (const Case& c : cases()) {
        const examples_test::ProgramRun r = runs.once("end" + std::to_string(++n), c.program);
        const std::vector<int> statuses = examples_test::step_statuses(r.log);
        ASSERT_EQ(statuses.size(), 1u) << c.what << "\n" << r.log;
        EXPECT_EQ(statuses[0], c.step_status) << c.what << "\n" << r.log;
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.what << "\n" << r.log;
        const examples_test::Table t = examples_test::load_table(r.out / "s1_convergencestatus.csv");
        if (c.reason == nullptr) {
            EXPECT_FALSE(t.exists) << c.what;
            continue;
        }
        ASSERT_TRUE(t.exists) << c.what << "\n" << r.log;
        EXPECT_EQ(t.cell(0, "Reason"), c.reason) << c.what;
        EXPECT_EQ(t.cell(0, "Status"), std::to_string(c.status)) << c.what;
        EXPECT_NE(r.log.find(c.reason), std::string::npos) << c.what << "\n" << r.log;
        // Without estimates no statistics of the fit follow.
        if (c.step_status != 0)
            EXPECT_FALSE(std::filesystem::exists(r.out / "s1_fitstatistics.csv")) << c.what;
    }
}

// A serial correlation near 1 (a growth series measured daily, fitted with a
// straight line): SP(POW) over the day and SP(EXP), the same model under
// two parameterisations, converge to the optimum of nlme's corCAR1 fit
// (korvel_growth_series.{R,csv}), the power's correlation being
// exp(-1/range) of the exponential. The correlation's curvature there is
// 1e11 times the residual variance's, which the Newton steps must not take
// for a singular Hessian.
TEST(KorvelConvergence, PowerAndExponentialCorrelationsNearOneReachOneOptimum) {
    const std::filesystem::path reference =
        std::filesystem::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_growth_series.csv";
    const double m2rll = examples_test::reference_in(reference, "car1", "m2rll");
    const double rho = examples_test::reference_in(reference, "car1", "rho");
    auto& runs = examples_test::program_runs("ovr_korvel_convergence");
    double correlation[2] = {};
    int n = 0;
    for (const char* type : {"sp(pow)(day)", "sp(exp)(day)"}) {
        const examples_test::ProgramRun r = runs.once(
            "series" + std::to_string(n),
            std::string("proc korvel data=growth_series;\n  class id;\n  model y = day;\n"
                        "  repeated / subject=id type=") + type + ";\nrun;\n");
        const examples_test::Table status = examples_test::load_table(r.out / "s1_convergencestatus.csv");
        ASSERT_TRUE(status.exists) << type << "\n" << r.log;
        EXPECT_EQ(status.cell(0, "Reason"), "Convergence criteria met.") << type;
        EXPECT_EQ(status.cell(0, "Status"), "0") << type;
        const examples_test::Table fit = examples_test::load_table(r.out / "s1_fitstatistics.csv");
        ASSERT_TRUE(fit.exists) << type << "\n" << r.log;
        EXPECT_LT(std::fabs(examples_test::table_number(fit, 0, "Value") - m2rll), 1e-8 * m2rll) << type;
        const examples_test::Table cp = examples_test::load_table(r.out / "s1_covparms.csv");
        ASSERT_TRUE(cp.exists) << type;
        const double v = examples_test::table_number(cp, 0, "Estimate");
        correlation[n] = n == 0 ? v : std::exp(-1.0 / v);
        ++n;
    }
    EXPECT_NEAR(correlation[0], rho, 1e-6);
    EXPECT_NEAR(correlation[1], correlation[0], 1e-5);
}

// A V (or R) that is not positive definite is noted once per pass with the
// iteration and the subject's level, but not at the trial points of the
// bounded fit, which only step back from them, unless ITDETAILS shows the
// iterations' parameters.
TEST(KorvelConvergence, NotPositiveDefiniteNotesNameIterationMatrixAndSubject) {
    const std::string series = "  class id;\n  model y = day;\n  repeated / subject=id type=sp(pow)(day);\nrun;\n";
    struct Case {
        std::string program;
        int count;          // notes in the log
        const char* text;   // the first note, or null
    };
    const Case cases[] = {
        {"proc korvel data=orthodont;\n" + kOrthodont + "  repeated / subject=Subject type=unr;\nrun;\n", 0, nullptr},
        {"proc korvel data=growth_series;\n" + series, 0, nullptr},
        {"proc korvel data=growth_series itdetails;\n" + series, -1,
         "In iteration 1 the estimated R matrix of 1 is not positive definite."},
        {"proc korvel data=orthodont;\n" + kOrthodont +
             "  repeated / subject=Subject type=cs;\n  parms (-20) (1) / noiter;\nrun;\n",
         1, "In iteration 0 the estimated R matrix of F01 is not positive definite."},
    };
    auto& runs = examples_test::program_runs("ovr_korvel_convergence");
    int n = 0;
    for (const Case& c : cases) {
        const examples_test::ProgramRun r = runs.once("notpd" + std::to_string(++n), c.program);
        int count = 0;
        for (std::size_t at = r.log.find("is not positive definite."); at != std::string::npos;
             at = r.log.find("is not positive definite.", at + 1))
            ++count;
        if (c.count >= 0) EXPECT_EQ(count, c.count) << c.program << "\n" << r.log;
        else EXPECT_GT(count, 0) << c.program;
        if (c.text != nullptr) EXPECT_NE(r.log.find(c.text), std::string::npos) << c.program << "\n" << r.log;
    }
}

}  // namespace
