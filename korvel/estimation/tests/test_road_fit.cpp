// Whole KORVEL steps in process against the host: program text, the driver's
// set-up and row loader, the estimation through the entry table, and the
// CovParms and fit-statistics tables of the listing, against lme4 and nlme
// (tests/data/make_oracles.R).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/host/host_context.h"
#include "host/core/run_config.h"
#include "host/testkit/test_host.h"
#include "korvel/driver/kor_entry_points.h"
#include "korvel/driver/korvel_main.h"
#include "korvel/estimation/tests/estimation_fixture.h"

namespace {

namespace fs = std::filesystem;
using kor_test::oracle;
using kor_test::relative_error;

class KorvelFitRoad : public ::testing::Test {
  protected:
    host::testkit::TestHost host;
    static fs::path shared_dir() {
        static const fs::path d = [] {
            fs::path p =
                fs::temp_directory_path() / ("korvel_fit_road_" + std::to_string(::getpid()));
            fs::create_directories(p / "data");
            for (const char* f : {"sleepstudy.csv", "orthodont.csv"})
                fs::copy_file(fs::path("tests/data") / f, p / "data" / f,
                              fs::copy_options::overwrite_existing);
            return p;
        }();
        return d;
    }
    void SetUp() override {
        host::runConfig().dataDir = (shared_dir() / "data").string();
        host::runConfig().outDir = (shared_dir() / "out").string();
        host::runConfig().programName = "fit";
        host::runConfig().quiet = true;
        bind_host(host.object(), nullptr);
    }
    int32_t run(const std::string& statements) {
        fs::remove_all(shared_dir() / "out");
        return host.runStep([] { korvel_main(nullptr, nullptr, 0, 0); }, statements).status;
    }
    std::string listing() {
        std::ifstream f(shared_dir() / "out" / "fit.lst");
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // The number at the end of the first listing line after the covariance
    // parameter table's heading that begins with label.
    static double listed(const std::string& text, const std::string& label) {
        const size_t from = text.find("Covariance Parameter Estimates");
        if (from == std::string::npos) return NAN;
        const size_t at = text.find("  " + label + " ", from);
        if (at == std::string::npos) return NAN;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        return std::stod(line.substr(line.find_last_of(' ') + 1));
    }
};

TEST_F(KorvelFitRoad, SleepstudyRemlAndMlMatchLme4) {
    for (const bool ml : {false, true}) {
        const char* c = ml ? "sleepstudy_un_ml" : "sleepstudy_un_reml";
        const int32_t status =
            run(std::string("korvel data=sleepstudy") + (ml ? " method=ml" : "") +
                "; class Subject; model Reaction = Days / solution;"
                " random int Days / subject=Subject type=un; run;");
        EXPECT_EQ(status, 0);
        const std::string text = listing();
        EXPECT_NE(text.find("Convergence criteria met."), std::string::npos);
        EXPECT_LT(relative_error(listed(text, "UN(1,1)"), oracle(c, "un11")), 1e-7) << c;
        EXPECT_LT(relative_error(listed(text, "UN(2,1)"), oracle(c, "un21")), 1e-6) << c;
        EXPECT_LT(relative_error(listed(text, "UN(2,2)"), oracle(c, "un22")), 1e-7) << c;
        EXPECT_LT(relative_error(listed(text, "Residual"), oracle(c, "residual")), 1e-7) << c;
        const double m2ll = listed(text, ml ? "-2 Log Likelihood" : "-2 Res Log Likelihood");
        EXPECT_LT(relative_error(m2ll, oracle(c, "m2ll")), 1e-8) << c;
    }
}

// V_i is factored by the matrix library's packed Cholesky of the entry table:
// on the serial rows, and on the handle's threads from THREADEDCHOL= on
// (orders 10 here), with the same fit.
int32_t g_cholesky_calls = 0;
int32_t g_largest_order = 0;
int32_t counting_cholesky(KorFitContext* ctx, double* a, int32_t n, int32_t* rank, char* pivots,
                          double* logdet) {
    ++g_cholesky_calls;
    g_largest_order = std::max(g_largest_order, n);
    return kor_builtin_entry_points().packed_cholesky(ctx, a, n, rank, pivots, logdet);
}

TEST_F(KorvelFitRoad, SubjectCovarianceFactoredThroughTheEntryTable) {
    kor_entry_points().packed_cholesky = &counting_cholesky;
    double reference[5] = {};
    for (const char* threads : {"", " threadedchol=4"}) {
        g_cholesky_calls = 0;
        g_largest_order = 0;
        EXPECT_EQ(run(std::string("korvel data=sleepstudy") + threads +
                      "; class Subject; model Reaction = Days;"
                      " random int Days / subject=Subject type=un; run;"),
                  0);
        EXPECT_GT(g_cholesky_calls, 18) << threads;  // at least one pass over the subjects
        EXPECT_EQ(g_largest_order, 10) << threads;
        const std::string text = listing();
        const double got[5] = {listed(text, "UN(1,1)"), listed(text, "UN(2,1)"),
                               listed(text, "UN(2,2)"), listed(text, "Residual"),
                               listed(text, "-2 Res Log Likelihood")};
        EXPECT_LT(relative_error(got[4], oracle("sleepstudy_un_reml", "m2ll")), 1e-8) << threads;
        for (int i = 0; i < 5; ++i) {
            if (*threads == 0)
                reference[i] = got[i];
            else
                EXPECT_LT(relative_error(got[i], reference[i]), 1e-9) << i;
        }
    }
    kor_reset_entry_points();
}

TEST_F(KorvelFitRoad, RepeatedAr1MatchesGls) {
    for (const bool ml : {false, true}) {
        const char* c = ml ? "orthodont_ar1_ml" : "orthodont_ar1_reml";
        const int32_t status = run(std::string("korvel data=orthodont") + (ml ? " method=ml" : "") +
                                   "; class Subject; model distance = age;"
                                   " repeated / subject=Subject type=ar(1); run;");
        EXPECT_EQ(status, 0);
        const std::string text = listing();
        // gls stops about 1e-6 short in these parameters (see test_fit.cpp).
        EXPECT_LT(relative_error(listed(text, "AR(1)"), oracle(c, "rho")), 5e-6) << c;
        EXPECT_LT(relative_error(listed(text, "Residual"), oracle(c, "residual")), 5e-6) << c;
        const double m2ll = listed(text, ml ? "-2 Log Likelihood" : "-2 Res Log Likelihood");
        EXPECT_LT(relative_error(m2ll, oracle(c, "m2ll")), 1e-8) << c;
    }
}

// A structure the estimation cannot fit yet ends the step with a message and
// status 1012, never a wrong table; a group of one subject fits.
TEST_F(KorvelFitRoad, UnsupportedStructureAndOneSubject) {
    EXPECT_EQ(run("korvel data=orthodont; class Subject; model distance = age;"
                  " repeated / subject=Subject type=un(2); run;"),
              1012);
    EXPECT_TRUE(host.logContains("not supported by the estimation in this build"));
    EXPECT_EQ(listing().find("Covariance Parameter Estimates"), std::string::npos);

    {
        std::ifstream in("tests/data/sleepstudy.csv");
        std::ofstream out(shared_dir() / "data" / "one.csv");
        std::string line;
        for (int i = 0; i < 11 && std::getline(in, line); ++i) out << line << "\n";  // subject 308
    }
    EXPECT_EQ(run("korvel data=one; class Subject; model Reaction = Days;"
                  " repeated / subject=Subject type=ar(1); run;"),
              0);
    const std::string text = listing();
    const char* c = "one_subject_ar1_reml";
    EXPECT_LT(relative_error(listed(text, "AR(1)"), oracle(c, "rho")), 1e-4) << text;
    EXPECT_LT(relative_error(listed(text, "Residual"), oracle(c, "residual")), 1e-4);
    EXPECT_LT(relative_error(listed(text, "-2 Res Log Likelihood"), oracle(c, "m2ll")), 1e-8);
}

}  // namespace
