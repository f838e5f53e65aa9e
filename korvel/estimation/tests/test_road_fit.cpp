// Whole KORVEL steps in process against the host: program text, the driver's
// set-up and row loader, the estimation through the entry table, and the
// CovParms and fit-statistics tables of the listing, against lme4 and nlme
// (tests/data/make_oracles.R).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
            for (const char* f : {"sleepstudy.csv", "sleepstudy_unbalanced.csv", "orthodont.csv",
                                  "dyestuff.csv", "splitplot.csv"})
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
        // Empty the output folder but keep it: the run's data session holds it open.
        fs::create_directories(shared_dir() / "out");
        for (const auto& e : fs::directory_iterator(shared_dir() / "out")) fs::remove_all(e.path());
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
    // The rows of the iteration history: iteration, evaluations, objective, criterion.
    static std::vector<std::array<double, 4>> history(const std::string& text) {
        std::vector<std::array<double, 4>> rows;
        size_t at = text.find("Iteration History");
        if (at == std::string::npos) return rows;
        at = text.find("Criterion", at);
        at = text.find('\n', at) + 1;
        for (;;) {
            const size_t end = text.find('\n', at);
            std::istringstream line(text.substr(at, end - at));
            std::array<double, 4> r{};
            std::string crit;
            if (!(line >> r[0] >> r[1] >> r[2] >> crit)) break;
            r[3] = crit == "." ? NAN : std::stod(crit);
            rows.push_back(r);
            at = end + 1;
        }
        return rows;
    }
};

// The default road starts from MIVQUE0. On balanced sleepstudy (every subject
// has the same X_i = Z_i) MIVQUE0 is the REML optimum and its ML form the ML
// optimum (closed forms in R), so the fit takes no Newton step: the history
// shows the start (iteration 0, at G = 0) and one iteration at the MIVQUE0
// point with a criterion at rounding level. Unbalanced, the fit iterates with
// a falling objective. METHOD=MIVQUE0 ends with the MIVQUE0 estimates.
TEST_F(KorvelFitRoad, HistoryFromTheMivque0Start) {
    struct Case {
        const char* data;
        const char* method;
        const char* oracle;  // the estimates
        int min_rows, max_rows;
    };
    const Case cases[] = {
        {"sleepstudy", "reml", "sleepstudy_mivque0", 2, 2},
        {"sleepstudy", "ml", "sleepstudy_mivque0_ml", 2, 2},
        {"sleepstudy", "mivque0", "sleepstudy_mivque0", 1, 1},
        {"sleepstudy_unbalanced", "mivque0", "sleepstudy_unbalanced_mivque0", 1, 1},
        {"sleepstudy_unbalanced", "reml", nullptr, 4, 10},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.data) + " " + c.method;
        EXPECT_EQ(run(std::string("korvel data=") + c.data + " method=" + c.method +
                      " convh=1e-12; class Subject; model Reaction = Days;"
                      " random int Days / subject=Subject type=un; run;"),
                  0)
            << what;
        const std::string text = listing();
        const auto rows = history(text);
        EXPECT_GE(int(rows.size()), c.min_rows) << what;
        EXPECT_LE(int(rows.size()), c.max_rows) << what;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], double(i)) << what;
            if (i > 0) {
                EXPECT_LT(rows[i][2], rows[i - 1][2]) << what << " row " << i;
            }
        }
        if (rows.size() > 1) {
            EXPECT_LT(rows.back()[3], 1e-12) << what;
        }
        if (c.oracle == nullptr) continue;
        const char* names[] = {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"};
        const char* keys[] = {"un11", "un21", "un22", "residual"};
        for (int i = 0; i < 4; ++i)
            EXPECT_LT(relative_error(listed(text, names[i]), oracle(c.oracle, keys[i])), 1e-9)
                << what << " " << names[i];
    }
    // The unbalanced MIVQUE0 estimates are not the REML ones.
    EXPECT_GT(relative_error(oracle("sleepstudy_unbalanced_mivque0", "un11"), 572.91915749), 1e-3);
}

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

// REPEATED structures against gls by REML and ML. TOEP(2) starts from
// MIVQUE0 lags outside the positive-definite set and is repaired by a ridge;
// gls fits it as a moving average of order 1 (the same model while the lag-1
// correlation stays below 1/2, as here).
TEST_F(KorvelFitRoad, RepeatedStructuresMatchGls) {
    struct Case {
        const char* type;
        const char* oracle;
        const char* label;  // the correlation-side parameter
        const char* key;
        double tolerance;  // where gls stops short in the parameters
    };
    const Case cases[] = {
        {"ar(1)", "orthodont_ar1", "AR(1)", "rho", 5e-6},
        {"toep(2)", "orthodont_toep2", "TOEP(2)", "lag1", 2e-5},
    };
    for (const Case& k : cases)
        for (const bool ml : {false, true}) {
            const std::string c = std::string(k.oracle) + (ml ? "_ml" : "_reml");
            const int32_t status = run(std::string("korvel data=orthodont") +
                                       (ml ? " method=ml" : "") +
                                       "; class Subject; model distance = age;"
                                       " repeated / subject=Subject type=" + k.type + "; run;");
            EXPECT_EQ(status, 0) << c;
            const std::string text = listing();
            EXPECT_NE(text.find("Convergence criteria met."), std::string::npos) << c;
            // gls stops short in the parameters (see test_fit.cpp); the
            // objective is flat there and agrees to many more digits.
            EXPECT_LT(relative_error(listed(text, k.label), oracle(c, k.key)), k.tolerance) << c;
            EXPECT_LT(relative_error(listed(text, "Residual"), oracle(c, "residual")), k.tolerance)
                << c;
            const double m2ll = listed(text, ml ? "-2 Log Likelihood" : "-2 Res Log Likelihood");
            EXPECT_LT(relative_error(m2ll, oracle(c, "m2ll")), 1e-8) << c;
        }
}

// PARMS: NOITER evaluates the fit at the values given; without it the
// bounded fit starts there (its history opens with the objective at the
// start, the same number NOITER gives) and reaches the lme4 optimum. A count
// that does not fit, a grid and crossed bounds end the step with 1012;
// LOWERB= holds a parameter at its bound.
TEST_F(KorvelFitRoad, ParmsStartsAndEvaluates) {
    const std::string model =
        "korvel data=sleepstudy convh=1e-12; class Subject; model Reaction = Days;"
        " random int Days / subject=Subject type=un; ";
    const char* c = "sleepstudy_un_reml";
    char optimum[256];
    std::snprintf(optimum, sizeof optimum, "parms (%.17g) (%.17g) (%.17g) (%.17g) / noiter;",
                  oracle(c, "un11"), oracle(c, "un21"), oracle(c, "un22"), oracle(c, "residual"));
    EXPECT_EQ(run(model + optimum + " run;"), 0);
    std::string text = listing();
    EXPECT_TRUE(history(text).empty());
    // The listing prints the fit statistics to ten digits.
    EXPECT_LT(relative_error(listed(text, "-2 Res Log Likelihood"), oracle(c, "m2ll")), 1e-9);
    EXPECT_LT(relative_error(listed(text, "UN(2,1)"), oracle(c, "un21")), 1e-9);

    EXPECT_EQ(run(model + "parms 100 0 10 1000 / noiter; run;"), 0);
    const double at_start = listed(listing(), "-2 Res Log Likelihood");
    EXPECT_EQ(run(model + "parms 100 0 10 1000; run;"), 0);
    text = listing();
    const auto rows = history(text);
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0][1], 1.0);
    EXPECT_LT(relative_error(rows[0][2], at_start), 1e-9);
    EXPECT_LT(relative_error(listed(text, "-2 Res Log Likelihood"), oracle(c, "m2ll")), 1e-9);
    for (const char* key : {"un11", "un22", "residual"})
        EXPECT_LT(relative_error(listed(text, key == std::string("un11")   ? "UN(1,1)"
                                              : key == std::string("un22") ? "UN(2,2)"
                                                                           : "Residual"),
                                 oracle(c, key)),
                  1e-6)
            << key;

    struct Bad {
        const char* parms;
        const char* text;
    };
    const Bad bad[] = {
        {"parms 100 0 10;", "must give 4 values"},
        {"parms (100 200) (0) (10);", "must give 4 values"},
        {"parms 100 0 10 1000 / lowerb=1 . . . upperb=0.5 . . .;", "above its upper bound"},
        {"parms 100 0 10 1000 / hold=5;", "take parameter numbers from 1 to 4"},
        {"parms / pdata=sleepstudy;", "needs the variables CovP1 to CovP4"},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(run(model + b.parms + " run;"), 1012) << b.parms;
        EXPECT_TRUE(host.logContains(b.text)) << b.parms;
    }

    // The REML optimum has UN(1,1) = 612: a lower bound of 700 holds it there.
    EXPECT_EQ(run(model + "parms 100 0 10 1000 / lowerb=700 . . .; run;"), 0);
    text = listing();
    EXPECT_NE(text.find("Convergence criteria met."), std::string::npos);
    EXPECT_EQ(listed(text, "UN(1,1)"), 700.0);
    EXPECT_GT(listed(text, "-2 Res Log Likelihood"), oracle(c, "m2ll"));

    // HOLD= keeps a parameter at its starting value: the residual variance
    // held at its REML optimum leaves the others at theirs, and UN(1,1) held
    // at 700 gives the fit bounded below by 700 (both converged tightly).
    char held[160];
    std::snprintf(held, sizeof held, "parms 100 0 10 %.17g / hold=4; run;",
                  oracle(c, "residual"));
    EXPECT_EQ(run(model + held), 0);
    text = listing();
    EXPECT_LT(relative_error(listed(text, "Residual"), oracle(c, "residual")), 1e-10);
    for (const auto& [label, key] :
         {std::pair{"UN(1,1)", "un11"}, std::pair{"UN(2,1)", "un21"}, std::pair{"UN(2,2)", "un22"}})
        EXPECT_LT(relative_error(listed(text, label), oracle(c, key)), 1e-6) << label;
    std::string tight = model;
    tight.replace(tight.find("1e-12"), 5, "1e-20");
    EXPECT_EQ(run(tight + "parms 700 0 10 1000 / hold=1; run;"), 0);
    const std::string by_hold = listing();
    EXPECT_EQ(run(tight + "parms 700 0 10 1000 / lowerb=700 . . .; run;"), 0);
    const std::string by_bound = listing();
    for (const char* label : {"UN(1,1)", "UN(2,1)", "UN(2,2)", "Residual"})
        EXPECT_LT(relative_error(listed(by_hold, label), listed(by_bound, label)), 1e-8) << label;
}

// METHOD=TYPE1, TYPE2, TYPE3 equate the random effects' sums of squares
// with their expectations: on balanced dyestuff all three are the REML
// optimum of lme4; on the unbalanced split plot with two random effects
// TYPE1 equals its closed form in R.
TEST_F(KorvelFitRoad, AnovaEstimates) {
    struct Case {
        const char* program;
        const char* oracle;
        std::vector<std::pair<const char*, const char*>> parms;  // label, key
        double tolerance;
    };
    const std::string dyestuff = "; class Batch; model Yield = ; random Batch; run;";
    const Case cases[] = {
        {"korvel data=dyestuff method=type1", "dyestuff_vc_reml",
         {{"Batch", "vc"}, {"Residual", "residual"}}, 1e-7},
        {"korvel data=dyestuff method=type2", "dyestuff_vc_reml",
         {{"Batch", "vc"}, {"Residual", "residual"}}, 1e-7},
        {"korvel data=dyestuff method=type3", "dyestuff_vc_reml",
         {{"Batch", "vc"}, {"Residual", "residual"}}, 1e-7},
        {"korvel data=splitplot method=type1; class wp A B; model y = B; random A wp; run;",
         "splitplot_type1", {{"A", "A"}, {"wp", "wp"}, {"Residual", "residual"}}, 1e-9},
    };
    for (const Case& c : cases) {
        std::string program = c.program;
        if (program.find("dyestuff") != std::string::npos) program += dyestuff;
        EXPECT_EQ(run(program), 0) << program;
        const std::string text = listing();
        EXPECT_TRUE(history(text).empty()) << program;
        for (const auto& [label, key] : c.parms)
            EXPECT_LT(relative_error(listed(text, label), oracle(c.oracle, key)), c.tolerance)
                << program << " " << label;
    }
}

// The factor-analytic structure, once refused by the estimation, fits (the
// one structure the set-up refuses, SP(LINP), is tested with the set-up); a
// group of one subject fits.
TEST_F(KorvelFitRoad, FactorStructureAndOneSubject) {
    EXPECT_EQ(run("korvel data=orthodont; class Subject; model distance = age;"
                  " repeated / subject=Subject type=fa(1); run;"),
              0);
    EXPECT_NE(listing().find("FA(4,1)"), std::string::npos) << listing();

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

namespace {

// The largest relative difference of the marginal variance diagonal from
// the rows of V_i formed whole (the factor's rows, as the residual pass
// once read it) and from a dense Z G Z' + R, over every subject; the
// number of rows compared.
struct DiagonalCheck {
    double worst_factor = 0, worst_dense = 0;
    int rows = 0;
};
DiagonalCheck g_diagonal_check;

int32_t checking_residuals(KorFitContext* ctx, int32_t variant) {
    KorEstimationState* s = ctx->estimation;
    if (variant == 0 && s != nullptr && s->fit_done) {
        const int32_t q = s->subject_random_count;
        for (int32_t i = 0; i < s->subject_count; ++i) {
            s->subject_index = i;
            if (s->entries.load_subject_rows(s) != 0) break;
            const int32_t n = s->rows.n;
            std::vector<double> d(static_cast<size_t>(n)), r(static_cast<size_t>(n) * (n + 1) / 2),
                g(static_cast<size_t>(q) * (q + 1) / 2 + 1);
            variance_diagonal(s, d.data());
            s->entries.build_subject_r(s, r.data());
            if (q > 0) s->entries.build_g(s, g.data());
            auto gp = [&](int a, int b) { return a >= b ? g[size_t(a) * (a + 1) / 2 + b] : g[size_t(b) * (b + 1) / 2 + a]; };
            if (kor_factor_subject_v(s) != 0) continue;
            for (int32_t j = 0; j < n; ++j) {
                double dense = r[size_t(j) * (j + 3) / 2], factor = 0;
                for (int32_t a = 0; a < q; ++a)
                    for (int32_t b = 0; b < q; ++b) dense += s->rows.z[j * q + a] * gp(a, b) * s->rows.z[j * q + b];
                for (int32_t k = 0; k <= j; ++k) {
                    const double l = s->v_matrix[size_t(j) * (j + 1) / 2 + k];
                    factor += l * l;
                }
                g_diagonal_check.worst_dense = std::max(g_diagonal_check.worst_dense, relative_error(d[size_t(j)], dense));
                g_diagonal_check.worst_factor = std::max(g_diagonal_check.worst_factor, relative_error(d[size_t(j)], factor));
                ++g_diagonal_check.rows;
            }
        }
    }
    return kor_builtin_entry_points().predicted_residuals(ctx, variant);
}

}  // namespace

// The marginal variance of every row without forming V_i equals the diagonal
// of V_i formed whole, with RANDOM and REPEATED structures together, G
// diagonal or not, with and without weights, and with R = sigma^2 I.
TEST_F(KorvelFitRoad, MarginalVarianceDiagonalEqualsTheWholeV) {
    const char* models[] = {
        "random int / subject=Subject; repeated / subject=Subject type=ar(1);",
        "random int age / subject=Subject type=un; repeated / subject=Subject type=cs;",
        "weight age; random int age / subject=Subject; repeated / subject=Subject type=ar(1);",
        "weight age; random int / subject=Subject;",
        "random int age / subject=Subject type=un;",
        "repeated / subject=Subject type=un;",
    };
    kor_entry_points().predicted_residuals = &checking_residuals;
    for (const char* m : models) {
        g_diagonal_check = DiagonalCheck{};
        EXPECT_EQ(run(std::string("korvel data=orthodont; class Subject Sex; model distance = age Sex / outpm=pm;") +
                      m + " run;"),
                  0)
            << m;
        EXPECT_EQ(g_diagonal_check.rows, 108) << m;
        EXPECT_LT(g_diagonal_check.worst_dense, 1e-13) << m;
        EXPECT_LT(g_diagonal_check.worst_factor, 1e-12) << m;
    }
    kor_reset_entry_points();
}
