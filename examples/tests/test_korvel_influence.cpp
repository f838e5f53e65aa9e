// The deletion diagnostics of the MODEL statement's INFLUENCE option, run
// through the host on examples/korvel_influence.ovr and set beside lm()'s
// influence measures and brute-force refits without each pair of
// observations (tests/reference/korvel_influence_reference.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace fs = std::filesystem;
using examples_test::load_references;
using examples_test::load_table;
using examples_test::Table;

namespace {

const examples_test::ProgramRun& example() {
    // The refits are compared with brute-force ones to more digits than the
    // default criterion places them: the example runs converged tightly.
    return examples_test::example_run("korvel_influence");
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::map<std::string, double>& reference() {
    static const auto ref =
        load_references({fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_influence_reference.csv",
                         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_influence_subjects.csv",
                         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_influence_refits.csv",
                         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_influence_levels.csv",
                         fs::path(OVR_EXAMPLES_DIR) / "tests/reference/korvel_influence_sandwich.csv"});
    return ref;
}

double num(const Table& t, size_t row, const std::string& column) {
    const std::string c = t.cell(row, column);
    return c == "." || c == "<none>" ? std::nan("") : std::stod(c);
}

void expect_close(double got, double want, const std::string& what, double tol = 1e-7) {
    EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// Each used observation's row against lm(): the case of the reference, the
// table of the step and the columns it shows.
TEST(KorvelInfluence, SingleObservationsMatchLinearModelMeasures) {
    ASSERT_EQ(example().status, 0) << file_text(example().out / "korvel_influence.log");
    struct Case {
        const char* table;
        const char* ref;
        const char* ld_column;
        bool estimates;
        double tol;  // the weighted fit's variance converges to fewer digits
    };
    const std::vector<std::string> stats = {"Predicted", "Residual", "Leverage", "PRESSres", "Student", "RMSE",
                                            "RStudent",  "CookD",    "DFFITS",   "CovRatio"};
    for (const Case& c : {Case{"s1_influence.csv", "reml", "RLD", true, 1e-7},
                          Case{"s2_influence.csv", "ml", "LD", false, 1e-7},
                          Case{"s3_influence.csv", "wreml", "RLD", false, 5e-6}}) {
        const Table t = load_table(example().out / c.table);
        ASSERT_TRUE(t.exists) << c.table;
        ASSERT_EQ(t.rows.size(), 18u) << c.table;  // every observation read
        int checked = 0;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            const std::string obs = t.cell(i, "Index");
            ASSERT_EQ(obs, std::to_string(i + 1));
            const std::string key = std::string(c.ref) + "|" + obs + "|";
            if (!reference().count(key + "Predicted")) continue;
            ++checked;
            for (const std::string& s : stats)
                expect_close(num(t, i, s), reference().at(key + s), std::string(c.ref) + " " + obs + " " + s, c.tol);
            expect_close(num(t, i, c.ld_column), reference().at(key + "LD"), std::string(c.ref) + " " + obs + " LD",
                         c.tol);
            if (c.estimates)
                for (int k = 1; k <= 5; ++k) {
                    const std::string parm = "Parm" + std::to_string(k);
                    expect_close(num(t, i, parm), reference().at(key + parm), obs + " " + parm);
                }
        }
        EXPECT_EQ(checked, std::string(c.ref) == "wreml" ? 15 : 16) << c.table;
    }
}

// Rows without statistics: a missing response is predicted (with its
// leverage and the full-data root MSE); a missing covariate or a weight of
// 0 leaves only the index and the observed value.
TEST(KorvelInfluence, RowsWithoutStatistics) {
    const Table reml = load_table(example().out / "s1_influence.csv");
    ASSERT_TRUE(reml.exists);
    EXPECT_EQ(reml.cell(15, "Observed"), ".");
    EXPECT_FALSE(std::isnan(num(reml, 15, "Predicted")));
    EXPECT_GT(num(reml, 15, "Leverage"), 0);
    EXPECT_FALSE(std::isnan(num(reml, 15, "RMSE")));
    for (const char* col : {"Residual", "PRESSres", "CookD", "RLD"}) EXPECT_EQ(reml.cell(15, col), ".") << col;
    EXPECT_EQ(num(reml, 16, "Observed"), 6.0);
    for (const char* col : {"Predicted", "Leverage", "RMSE", "CookD"}) EXPECT_EQ(reml.cell(16, col), ".") << col;
    const Table weighted = load_table(example().out / "s3_influence.csv");
    EXPECT_EQ(num(weighted, 17, "Observed"), 5.1);
    for (const char* col : {"Leverage", "PRESSres", "CookD"}) EXPECT_EQ(weighted.cell(17, col), ".") << col;
}

// SIZE=2 KEEP=10: the ten pairs of the largest restricted likelihood
// distance, in that order, each with the statistics of a refit without it.
TEST(KorvelInfluence, PairsRankedByLikelihoodDistance) {
    const Table t = load_table(example().out / "s4_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 10u);
    // The brute-force pairs in the reference, by distance (ties in arrival order).
    std::vector<std::pair<double, std::string>> pairs;
    for (const auto& [key, v] : reference())
        if (key.rfind("pairs|", 0) == 0 && key.size() > 4 && key.substr(key.size() - 4) == "|RLD")
            pairs.emplace_back(v, key.substr(6, key.size() - 10));
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    ASSERT_GE(pairs.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        const std::string tag = pairs[i].second;  // "i j"
        const std::string a = tag.substr(0, tag.find(' ')), b = tag.substr(tag.find(' ') + 1);
        EXPECT_EQ(num(t, i, "Obs_1"), std::stod(a)) << i;
        EXPECT_EQ(num(t, i, "Obs_2"), std::stod(b)) << i;
        char text[16];
        std::snprintf(text, sizeof text, "%2s, %2s", a.c_str(), b.c_str());
        EXPECT_EQ(t.cell(i, "Tuple"), examples_test::trim(text)) << i;
        for (const char* s : {"PRESS", "CookD", "MDFFITS", "CovRatio", "CovTrace", "RMSE", "RLD"})
            expect_close(num(t, i, s), reference().at("pairs|" + tag + "|" + s), tag + " " + s);
    }
}

// A random intercept and slope per subject: each subject deleted in turn at
// the covariance parameters of the fit, against generalised least squares
// redone without the subject (korvel_influence_subjects.R).
TEST(KorvelInfluence, SubjectsMatchGeneralisedLeastSquaresWithoutThem) {
    const Table t = load_table(example().out / "s5_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 18u);
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const std::string subject = t.cell(i, "Subject");
        EXPECT_EQ(t.cell(i, "Effect"), "Subject");
        EXPECT_EQ(t.cell(i, "Nobs"), "10");
        for (const char* s : {"PRESS", "CookD", "MDFFITS", "CovRatio", "CovTrace", "RMSE", "RLD", "Parm1", "Parm2"})
            expect_close(num(t, i, s), reference().at("subject|" + subject + "|" + s), subject + " " + s, 1e-5);
    }
}

// The same model, each observation deleted in turn.
TEST(KorvelInfluence, ObservationsOfSubjectsMatchGeneralisedLeastSquares) {
    const Table t = load_table(example().out / "s6_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 180u);
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const std::string obs = std::to_string(i + 1);
        for (const char* s : {"Predicted", "Residual", "Leverage", "PRESSres", "Student", "RStudent", "DFFITS", "CookD",
                              "CovRatio", "RMSE", "RLD"})
            expect_close(num(t, i, s), reference().at("obs|" + obs + "|" + s), obs + " " + s, 1e-5);
    }
}

// Each subject deleted and the model fitted again: the fixed effects, the
// covariance parameters and every statistic of the refit against lme4's
// refits without the subject (korvel_influence_refits.R). Five iterations
// from the full-data estimates reach lme4's optimum.
TEST(KorvelInfluence, SubjectRefitsMatchLme4Refits) {
    const Table t = load_table(example().out / "s7_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 18u);
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const std::string subject = t.cell(i, "Subject");
        EXPECT_EQ(t.cell(i, "Nobs"), "10");
        const int iterations = std::stoi(t.cell(i, "Iter"));
        EXPECT_GE(iterations, 1) << subject;
        EXPECT_LE(iterations, 5) << subject;
        EXPECT_EQ(t.cell(i, "Notes"), "") << subject;
        for (const char* s : {"PRESS", "CookD", "MDFFITS", "CovRatio", "CovTrace", "CookDCP", "MDFFITSCP", "CovRatioCP",
                              "CovTraceCP", "RMSE", "RLD", "Parm1", "Parm2", "CovP1", "CovP2", "CovP3", "CovP4"})
            expect_close(num(t, i, s), reference().at("refit|" + subject + "|" + s), subject + " " + s, 1e-4);
    }
    // The refits write nothing to the log of their own.
    const std::string log = file_text(example().out / "korvel_influence.log");
    EXPECT_EQ(log.find("not positive definite"), std::string::npos);
}

// The first twelve observations, each deleted and the model fitted again:
// the studentised residuals and DFFITS at the refit's parameters, the
// statistics of the fixed effects and of the covariance parameters against
// lme4's refits (korvel_influence_refits.R). The likelihood distances are
// small differences of large objectives: they are checked to 1e-5.
TEST(KorvelInfluence, ObservationRefitsMatchLme4Refits) {
    const Table t = load_table(example().out / "s11_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 12u);
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const std::string obs = std::to_string(i + 1);
        EXPECT_EQ(t.cell(i, "Index"), obs);
        for (const char* s : {"Predicted", "Residual", "Leverage", "Student", "PRESSres", "RStudent", "DFFITS", "CookD",
                              "CovRatio", "CookDCP", "CovRatioCP", "RMSE", "RLD"}) {
            const double want = reference().at("obsrefit|" + obs + "|" + s);
            EXPECT_NEAR(num(t, i, s), want, 1e-4 * std::fabs(want) + 1e-5) << obs << " " << s;
        }
    }
}

// Pairs with refits: the kept rows carry the refit's iterations, the
// statistics of the covariance parameters and its estimates, ranked by the
// distance.
TEST(KorvelInfluence, PairsWithRefitsKeepTheirRefitStatistics) {
    const Table t = load_table(example().out / "s12_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 3u);
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const int iterations = std::stoi(t.cell(i, "Iter"));
        EXPECT_GE(iterations, 1);
        EXPECT_LE(iterations, 3);
        for (const char* s : {"CookDCP", "MDFFITSCP", "CovRatioCP", "CovTraceCP", "RMSE", "CovP4", "Parm1"})
            EXPECT_FALSE(std::isnan(num(t, i, s))) << i << " " << s;
        if (i > 0) {
            EXPECT_GE(num(t, i - 1, "RLD"), num(t, i, "RLD"));
        }
    }
}

// Levels of an effect of the model: without a level its column goes, and
// every set is singular (with the number of observations of the level).
TEST(KorvelInfluence, LevelsOfAModelEffectAreSingularSets) {
    const Table t = load_table(example().out / "s8_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 3u);
    const char* const levels[] = {"a", "b", "c"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t.cell(i, "g"), levels[i]);
        EXPECT_EQ(t.cell(i, "Notes"), "Singular set");
        for (const char* s : {"CookD", "CovRatio", "RMSE", "RLD"}) EXPECT_EQ(t.cell(i, s), ".") << s;
    }
}

// Levels of a CLASS variable that no effect uses: each group of the
// straight line left out, against least squares redone without it
// (korvel_influence_levels.R). Level c counts only its five used
// observations.
TEST(KorvelInfluence, LevelsOfAClassVariableOutsideTheModel) {
    const Table t = load_table(example().out / "s13_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 3u);
    const char* const levels[] = {"a", "b", "c"};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(t.cell(i, "g"), levels[i]);
        EXPECT_EQ(t.cell(i, "Effect"), "g");
        const std::string key = std::string("lm_g|") + levels[i] + "|";
        for (const char* s : {"Nobs", "PRESS", "CookD", "MDFFITS", "CovRatio", "CovTrace", "RMSE", "RLD", "Parm1", "Parm2"})
            expect_close(num(t, i, s), reference().at(key + s), key + s);
    }
}

// The same with a random intercept per child: girls and boys each left out
// at the covariance parameters of the fit (generalised least squares redone
// by brute force), and with the model fitted again (lme4 without them).
TEST(KorvelInfluence, LevelsOutsideTheModelWithRandomEffects) {
    const Table t = load_table(example().out / "s14_influence.csv");
    const Table r = load_table(example().out / "s15_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_TRUE(r.exists);
    ASSERT_EQ(t.rows.size(), 2u);
    ASSERT_EQ(r.rows.size(), 2u);
    const char* const levels[] = {"Female", "Male"};
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(t.cell(i, "Sex"), levels[i]);
        const std::string key = std::string("gls_sex|") + levels[i] + "|";
        for (const char* s : {"Nobs", "PRESS", "CookD", "MDFFITS", "CovRatio", "CovTrace", "RMSE", "RLD", "Parm1", "Parm2"})
            expect_close(num(t, i, s), reference().at(key + s), key + s, 1e-6);
        ASSERT_EQ(r.cell(i, "Sex"), levels[i]);
        EXPECT_EQ(r.cell(i, "Notes"), "") << levels[i];
        const std::string refit = std::string("refit_sex|") + levels[i] + "|";
        for (const char* s : {"Parm1", "Parm2", "CovP1", "CovP2"})
            expect_close(num(r, i, s), reference().at(refit + s), refit + s, 1e-5);
    }
}

// OBSNO: the Index column holds each observation's own number in the data
// set, across BY groups too (the boys are rows 1-64, the girls 65-108), with
// the statistics of the run that numbers them within the group.
TEST(KorvelInfluence, ObservationNumbersOfTheDataSet) {
    const auto plain = examples_test::program_runs("ovr_korvel_influence")
                           .once("numbered_within", "proc korvel data=orthodont convh=1e-12; by descending Sex;\n"
                                                    "  class Subject; model distance = age / influence;\n"
                                                    "  random intercept / subject=Subject; run;\n"
                                                    "proc korvel data=sleepstudy convh=1e-12; by Subject;\n"
                                                    "  model Reaction = Days / influence; run;\n"
                                                    "proc korvel data=sleepstudy convh=1e-12; by Subject;\n"
                                                    "  model Reaction = Days / influence(obsno); run;\n"
                                                    "proc korvel data=sleepstudy plots(obsno)=pressplot convh=1e-12;\n"
                                                    "  by Subject; model Reaction = Days / influence; run;\n");
    ASSERT_EQ(plain.status, 0) << file_text(plain.out / "numbered_within.log");
    const size_t first[] = {1, 65};
    const size_t count[] = {64, 44};
    for (int g = 0; g < 2; ++g) {
        const std::string suffix = "_g" + std::to_string(g + 1) + ".csv";
        const Table own = load_table(example().out / ("s16_influence" + suffix));
        const Table within = load_table(plain.out / ("s1_influence" + suffix));
        ASSERT_EQ(own.rows.size(), count[g]);
        ASSERT_EQ(within.rows.size(), count[g]);
        for (size_t i = 0; i < count[g]; ++i) {
            EXPECT_EQ(own.cell(i, "Index"), std::to_string(first[g] + i));
            EXPECT_EQ(within.cell(i, "Index"), std::to_string(i + 1));
            for (const char* s : {"Residual", "Leverage", "CookD", "RStudent", "RLD"})
                EXPECT_EQ(own.cell(i, s), within.cell(i, s)) << g << " " << i << " " << s;
        }
    }
    // Without covariance structures: the tenth subject's rows are 91-100,
    // asked for by the INFLUENCE item or by the plots' OBSNO.
    for (const char* step : {"s3", "s4"}) {
        const Table t = load_table(plain.out / (std::string(step) + "_influence_g10.csv"));
        ASSERT_EQ(t.rows.size(), 10u) << step;
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(t.cell(i, "Index"), std::to_string(91 + i)) << step;
    }
    const std::string listing = file_text(plain.out / "numbered_within.lst");
    EXPECT_NE(listing.find("Observation Number"), std::string::npos);
}

// Subject refits under EMPIRICAL and under the Kenward-Roger adjustment:
// the statistics of the fixed effects compare the refit's covariance of
// the fit's own kind with the full fit's (the sandwich, or pbkrtest's
// adjusted covariance, of lme4's refits: korvel_influence_sandwich.R). The
// model-based covariance of the refit gives other values (the fault this
// guards against).
TEST(KorvelInfluence, RefitsKeepTheKindOfCovarianceOfTheFit) {
    const struct {
        const char* file;
        const char* kind;
    } runs[] = {{"s17_influence.csv", "empirical"}, {"s18_influence.csv", "kr"}};
    for (const auto& run : runs) {
        const Table t = load_table(example().out / run.file);
        ASSERT_TRUE(t.exists) << run.kind;
        ASSERT_EQ(t.rows.size(), std::string(run.kind) == "kr" ? 27u : 18u) << run.kind;
        for (size_t i = 0; i < t.rows.size(); ++i) {
            const std::string key = std::string(run.kind) + "|" + t.cell(i, "Subject") + "|";
            EXPECT_EQ(t.cell(i, "Notes"), "") << key;
            for (const char* s : {"CookD", "MDFFITS", "CovRatio", "CovTrace", "Parm2"})
                expect_close(num(t, i, s), reference().at(key + s), key + s, 1e-4);
        }
    }
}

// A random intercept per subject through SUBJECT= and as the random effect
// of the subjects' levels: EFFECT= on the subjects gives the same table.
TEST(KorvelInfluence, SubjectLevelsAgreeAcrossTheTwoFormsOfTheModel) {
    const Table a = load_table(example().out / "s9_influence.csv");
    const Table b = load_table(example().out / "s10_influence.csv");
    ASSERT_TRUE(a.exists);
    ASSERT_TRUE(b.exists);
    ASSERT_EQ(a.rows.size(), 18u);
    ASSERT_EQ(b.rows.size(), 18u);
    for (size_t i = 0; i < 18; ++i) {
        EXPECT_EQ(a.cell(i, "Subject"), b.cell(i, "Subject"));
        for (const char* s : {"PRESS", "CookD", "MDFFITS", "CovRatio", "CovTrace", "RMSE", "RLD"})
            expect_close(num(b, i, s), num(a, i, s), a.cell(i, "Subject") + " " + s, 1e-6);
    }
}

// Requests that cannot be met are refused with their message and no table;
// those that can be met in part say what they leave out beside the table.
TEST(KorvelInfluence, RefusalsNameTheProblem) {
    struct Case {
        const char* name;
        const char* statements;
        const char* message;
        bool table = false;
    };
    const Case cases[] = {
        {"sparse", "proc korvel data=influence sparse; class g; model y = x / influence; random g;",
         "not available with the SPARSE option"},
        {"size", "proc korvel data=influence; class g; model y = g x / influence(size=16);",
         "SIZE=16 is not below the 16 observations used"},
        {"select", "proc korvel data=influence; class g; model y = g x / influence(size=3 select=2 4);",
         "SELECT= names fewer observations than SIZE="},
        {"effect", "proc korvel data=influence; class g; model y = g x / influence(size=2 effect=g);",
         "SIZE= or KEEP= cannot be combined with EFFECT="},
        {"nothing", "proc korvel data=influence; class g; model y = g x / influence(select=40);",
         "There are no observations to delete"},
        {"mivque0", "proc korvel data=influence method=mivque0; class g; model y = x / influence(iter=2);"
                    " random intercept / subject=g;",
         "ITER= needs covariance parameters that are estimated"},
        // EFFECT= deletes by levels: a continuous variable has none, and a
        // name that is no variable of the data set is named as such.
        {"random", "proc korvel data=influence; class g; model y = x / influence(effect=x); random intercept / subject=g;",
         "The levels of the EFFECT= effect could not be formed"},
        {"continuous", "proc korvel data=influence; class g; model y = g / influence(effect=w);",
         "The levels of the EFFECT= effect could not be formed"},
        {"unknown", "proc korvel data=influence; class g; model y = g x / influence(effect=nosuch);",
         "The variable nosuch is not in the data set."},
        {"unknown2", "proc korvel data=influence; class g; model y = g x / influence(iter=2 effect=nosuch);"
                     " random intercept / subject=g;",
         "The levels of the EFFECT= effect could not be formed"},
        // One effect is deleted by levels: the first named.
        {"two_effects", "proc korvel data=influence; class g; model y = g x / influence(effect=g x est);",
         "EFFECT= names more than one effect; only g is used.", true},
        // A residual variance that is a parameter of the fit has no deleted
        // variance; the note names NOPROFILE only when it was given.
        {"noprofile", "proc korvel data=influence noprofile; class g; model y = g x / influence; repeated;",
         "With the residual variance not profiled (NOPROFILE), the influence statistics", true},
        {"not_profiled", "proc korvel data=influence; class g; model y = x / influence;"
                         " random intercept / subject=g nolocal; repeated;",
         "The residual variance of this fit is not profiled: the influence statistics", true},
    };
    for (const Case& c : cases) {
        const auto r = examples_test::program_runs("ovr_korvel_influence").once(c.name, std::string(c.statements) + "\nrun;\n");
        const std::string log = file_text(r.out / (std::string(c.name) + ".log"));
        EXPECT_NE(log.find(c.message), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(fs::exists(r.out / "s1_influence.csv"), c.table) << c.name;
    }
    // The levels deleted are those of g, the first name.
    const Table levels = load_table(examples_test::program_runs("ovr_korvel_influence").root() / "two_effects" /
                                    "s1_influence.csv");
    ASSERT_EQ(levels.rows.size(), 3u);
    EXPECT_EQ(levels.cell(0, "g"), "a");
    EXPECT_EQ(levels.cell(2, "g"), "c");
}

// BY groups: every group runs the diagnostics again on its own fit (a
// linear model per subject here) and nothing of one run is left for the
// next; the tuple search keeps its three rows in every group.
TEST(KorvelInfluence, EveryByGroupHasItsOwnRun) {
    const auto r = examples_test::program_runs("ovr_korvel_influence")
                       .once("by_groups", "proc korvel data=sleepstudy convh=1e-12; by Subject;\n"
                                          "  model Reaction = Days / influence(size=2 keep=3); run;\n"
                                          "proc korvel data=sleepstudy convh=1e-12; by Subject;\n"
                                          "  model Reaction = Days / influence; run;\n");
    ASSERT_EQ(r.status, 0) << file_text(r.out / "by_groups.log");
    const char* const subjects[] = {"308", "309", "310", "330", "331", "332", "333", "334", "335",
                                    "337", "349", "350", "351", "352", "369", "370", "371", "372"};
    for (int g = 1; g <= 18; ++g) {
        const std::string suffix = "_g" + std::to_string(g) + ".csv";
        EXPECT_EQ(load_table(r.out / ("s1_influence" + suffix)).rows.size(), 3u) << g;
        const Table t = load_table(r.out / ("s2_influence" + suffix));
        ASSERT_EQ(t.rows.size(), 10u) << g;
        for (size_t i = 0; i < 10; ++i) {
            const std::string key = std::string("by|") + subjects[g - 1] + ":" + std::to_string(i + 1) + "|";
            // The residual variance of these ten-observation fits comes out of
            // the iterations to about five digits.
            for (const char* s : {"CookD", "RStudent", "RLD"})
                expect_close(num(t, i, s), reference().at(key + s), key + s, 1e-4);
        }
    }
}

// SPARSE that the model does not use still keeps the design rows sparse:
// the diagnostics read them expanded, for every observation (the one with
// a missing response included).
TEST(KorvelInfluence, SparseRowsOfAnIgnoredSparseOption) {
    const auto r = examples_test::program_runs("ovr_korvel_influence")
                       .once("sparse_rows", "proc korvel data=influence sparse; class g;\n"
                                            "  model y = x / influence; random intercept / subject=g;\nrun;\n");
    ASSERT_EQ(r.status, 0) << file_text(r.out / "sparse_rows.log");
    const Table t = load_table(r.out / "s1_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 18u);
    EXPECT_FALSE(std::isnan(num(t, 15, "Predicted")));  // response missing
    EXPECT_FALSE(std::isnan(num(t, 0, "CookD")));
}

}  // namespace

// The influence graphics of the example, drawn from the published Influence
// tables (every step draws one distance plot and one statistics panel, so
// step s draws "-s" of both). Each point of a graph is a row of its table
// with statistics: its data tip names the row's level and carries the
// table's values.
std::vector<std::string> tips_of(const std::string& svg) {
    std::vector<std::string> out;
    const std::string open = "<g class=\"tip\"><title>";
    for (size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
        const size_t from = at + open.size();
        out.push_back(svg.substr(from, svg.find("</title>", from) - from));
    }
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The value after "name = " in a data tip.
double tip_value(const std::string& tip, const std::string& name) {
    const size_t at = tip.find(name + " = ");
    if (at == std::string::npos) return std::nan("");
    return std::stod(tip.substr(at + name.size() + 3));
}

TEST(KorvelInfluence, GraphsOfSubjectRefitsShowTheTable) {
    const fs::path graphs = example().out / "graphs";
    const Table t = load_table(example().out / "s7_influence.csv");
    ASSERT_TRUE(t.exists);
    ASSERT_EQ(t.rows.size(), 18u);
    // The distance by subject: one needle with its marker per subject (18
    // rows are few enough for markers), the subjects as the axis.
    const std::string distance = file_text(graphs / "DistancePlot-7.svg");
    const std::vector<std::string> tips = tips_of(distance);
    ASSERT_EQ(tips.size(), 18u);
    EXPECT_EQ(count_of(distance, "<circle"), 18u);
    EXPECT_NE(distance.find(">Restricted Likelihood Distance<"), std::string::npos);
    EXPECT_NE(distance.find(">Level of Subject<"), std::string::npos);
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const std::string subject = t.cell(i, "Subject");
        EXPECT_NE(tips[i].find("EffectValue = " + subject + "\n"), std::string::npos) << tips[i];
        EXPECT_NE(distance.find(">" + subject + "<"), std::string::npos) << subject;
        // List A of refits: the distance is the plot's own y; then the
        // statistics, the iterations and the observations (seven tips: the
        // root MSE does not fit).
        for (const char* s : {"RLD", "CookD", "CookDCP", "CovRatio", "CovRatioCP"})
            EXPECT_NEAR(tip_value(tips[i], s), num(t, i, s), 1e-4 * std::max(1.0, std::fabs(num(t, i, s))))
                << subject << " " << s;
        EXPECT_EQ(tip_value(tips[i], "Iter"), num(t, i, "Iter")) << subject;
        EXPECT_EQ(tip_value(tips[i], "Nobs"), 10) << subject;
        EXPECT_EQ(tips[i].find("RMSE"), std::string::npos) << subject;
    }
    // With refits the panel has Cook's D and the covariance ratio for the
    // fixed effects and for the covariance parameters.
    const std::string panel = file_text(graphs / "InfluenceStatPanel-7.svg");
    EXPECT_EQ(count_of(panel, "<g class=\"cell\">"), 4u);
    EXPECT_EQ(tips_of(panel).size(), 4 * 18u);
    EXPECT_NE(panel.find(">Influence Diagnostics for Reaction<"), std::string::npos);
    // The estimates after deletion (EST): two fixed effects on one page of
    // two cells, four covariance parameters on one page of 2 x 2, each cell
    // titled by its parameter and holding a point per subject.
    struct Page {
        const char* file;
        std::vector<const char*> titles;
        const char* size;
    };
    const Page pages[] = {
        {"InfluenceEstPlot-5.svg", {"Intercept", "Days"}, "height=\"360\""},
        {"InfluenceEstPlot-6.svg", {"UN(1,1) Subject", "UN(2,1) Subject", "UN(2,2) Subject", "Residual"},
         "height=\"600\""},
    };
    for (const Page& p : pages) {
        const std::string svg = file_text(graphs / p.file);
        EXPECT_EQ(count_of(svg, "<g class=\"cell\">"), p.titles.size()) << p.file;
        EXPECT_EQ(tips_of(svg).size(), 18 * p.titles.size()) << p.file;
        EXPECT_NE(svg.find(p.size), std::string::npos) << p.file;
        for (const char* title : p.titles) EXPECT_NE(svg.find(std::string(">") + title + "<"), std::string::npos) << title;
    }
    // The fixed effects after deleting the first subject, as the table has them.
    const std::vector<std::string> fixed = tips_of(file_text(graphs / "InfluenceEstPlot-5.svg"));
    EXPECT_NEAR(tip_value(fixed[0], "Parm1"), num(t, 0, "Parm1"), 1e-3);
    EXPECT_NEAR(tip_value(fixed[18], "Parm2"), num(t, 0, "Parm2"), 1e-4);
    // The columns only the graphs read stay out of the listing.
    const std::string listing = file_text(example().out / "korvel_influence.lst");
    EXPECT_EQ(listing.find("Level of the Effect"), std::string::npos);
    EXPECT_EQ(listing.find("  Root MSE  "), std::string::npos);
    EXPECT_NE(listing.find("Root MSE without Level"), std::string::npos);
}

// Many points: the 180 observations of the sleep study draw needles
// without markers, each still with its data tip. When every deletion set is
// singular (step 8) there is nothing to draw: a note says so, and the step
// adds no graph (the plots would be empty frames).
TEST(KorvelInfluence, GraphsOfManyObservationsAndOfSingularSets) {
    const fs::path graphs = example().out / "graphs";
    const std::string many = file_text(graphs / "DistancePlot-6.svg");
    EXPECT_EQ(tips_of(many).size(), 180u);
    EXPECT_EQ(count_of(many, "<circle"), 0u);
    EXPECT_NE(many.find(">Observation Number<"), std::string::npos);
    const std::string log = file_text(example().out / "korvel_influence.log");
    const std::string note = "NOTE: No deletion set has influence statistics; the influence graphs are not drawn.";
    EXPECT_EQ(count_of(log, note), 1u) << log;
    const std::string listing = file_text(example().out / "korvel_influence.lst");
    const size_t step8 = listing.find("Influence Diagnostics for Levels of g");
    ASSERT_NE(step8, std::string::npos);
    const size_t next = listing.find("The KORVEL Procedure", step8);
    EXPECT_EQ(listing.substr(step8, next - step8).find("(graph "), std::string::npos);
    for (const fs::directory_entry& e : fs::directory_iterator(graphs))
        EXPECT_FALSE(tips_of(file_text(e.path())).empty()) << e.path();
    // Single observations: the tips carry Observed, Student and Leverage.
    const std::vector<std::string> first = tips_of(file_text(graphs / "DistancePlot-1.svg"));
    ASSERT_FALSE(first.empty());
    for (const char* s : {"Index = ", "CookD = ", "Observed = ", "Student = ", "PRESSres = ", "Leverage = "})
        EXPECT_NE(first[0].find(s), std::string::npos) << s << "\n" << first[0];
}

// The texts of the graphs: the full-data value in a caption as the table
// prints it (BEST10.), the x axis named alike in every graph of a request
// (levels included), and the covariance ratio under one name.
TEST(KorvelInfluence, GraphTextsAgreeWithTheTables) {
    const fs::path graphs = example().out / "graphs";
    const std::string listing = file_text(example().out / "korvel_influence.lst");
    const Table reml = load_table(example().out / "s1_influence.csv");
    ASSERT_TRUE(reml.exists);
    // Observation 16 has no response: its root MSE is the full-data one.
    EXPECT_NE(listing.find("deleted (full-data value 0.74783993)"), std::string::npos);
    EXPECT_NEAR(num(reml, 15, "RMSE"), 0.74783993, 5e-9);
    EXPECT_NE(listing.find("(full-data value 25.5918156)"), std::string::npos);
    EXPECT_EQ(listing.find("(full-data value 0.7478399252"), std::string::npos);
    struct Axis {
        const char* file;
        const char* title;
        size_t count;  // cells titled so
    };
    const Axis axes[] = {{"InfluenceEstPlot-1.svg", "Observation Number", 4},
                         {"InfluenceEstPlot-3.svg", "Level of Subject", 2},
                         {"InfluenceStatPanel-1.svg", "Observation Number", 2},
                         {"InfluenceStatPanel-1.svg", "Covariance Ratio", 1},
                         {"InfluenceStatPanel-7.svg", "Covariance Ratio", 2}};
    for (const Axis& a : axes) {
        const std::string svg = file_text(graphs / a.file);
        EXPECT_EQ(count_of(svg, std::string(">") + a.title + "<"), a.count) << a.file << " " << a.title;
        for (const char* other : {">Obs<", ">Tuple<", ">CovRatio<", ">COVRATIO<"})
            EXPECT_EQ(svg.find(other), std::string::npos) << a.file << " " << other;
    }
    // The covariance ratio has its reference line at 1 with and without refits.
    EXPECT_EQ(count_of(file_text(graphs / "InfluenceStatPanel-1.svg"), "stroke-dasharray:5,3"), 1u);
    EXPECT_EQ(count_of(file_text(graphs / "InfluenceStatPanel-7.svg"), "stroke-dasharray:5,3"), 2u);
}

// The log counts every observation the table counts as not used: one with
// no response and one with no x (2), and with WEIGHT one more for its weight
// of 0 (3).
TEST(KorvelInfluence, NotesCountTheObservationsNotUsed) {
    const std::string log = file_text(example().out / "korvel_influence.log");
    EXPECT_EQ(log.find("NOTE: One observation was not used: it has a missing"), std::string::npos) << log;
    EXPECT_GE(count_of(log, "NOTE: 2 observations were not used: they have missing or invalid values."), 6u);
    EXPECT_EQ(count_of(log, "NOTE: One observation was not used: its weight is zero, negative or missing."), 1u);
    for (int step : {1, 3}) {
        const Table nobs = load_table(example().out / ("s" + std::to_string(step) + "_nobs.csv"));
        ASSERT_TRUE(nobs.exists) << step;
        EXPECT_EQ(num(nobs, 2, "N"), step == 1 ? 2 : 3) << step;
    }
}

// Across routes: deleting the levels of a variable unique to each
// observation is deleting single observations, and a REPEATED statement
// whose R is sigma^2 I gives every statistic of the model without it: its
// variance is the one parameter of the fit and is deleted as a profiled one.
TEST(KorvelInfluence, RoutesAgreeWhereTheirSetsAgree) {
    const auto& runs = examples_test::program_runs("ovr_korvel_influence");
    const fs::path data = runs.root() / "cross_data";
    fs::create_directories(data);
    {
        std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "data" / "influence.csv");
        std::ofstream out(data / "influence.csv");
        std::string line;
        for (int i = 0; std::getline(in, line); ++i) out << (i == 0 ? std::string("id") : std::to_string(i)) << "," << line << "\n";
    }
    auto table = [&](const char* name, const std::string& statements) {
        int status = -1;
        const fs::path out = runs.run(name, "proc korvel data=influence convh=1e-12; class id g; model y = g x / " +
                                                statements + "\nrun;\n", &status, data);
        EXPECT_EQ(status, 0) << name;
        return load_table(out / "s1_influence.csv");
    };
    const Table single = table("cross_single", "influence;");
    const Table levels = table("cross_levels", "influence(effect=id);");
    const Table repeated = table("cross_repeated", "influence; repeated / subject=id;");
    ASSERT_EQ(single.rows.size(), 18u);
    ASSERT_EQ(repeated.rows.size(), 18u);
    size_t compared = 0;
    for (size_t i = 0; i < single.rows.size(); ++i) {
        const std::string index = single.cell(i, "Index");
        if (std::isnan(num(single, i, "CookD"))) continue;
        size_t l = 0;
        while (l < levels.rows.size() && levels.cell(l, "id") != index) ++l;
        ASSERT_LT(l, levels.rows.size()) << index;
        for (const char* s : {"CookD", "CovRatio", "RLD", "RMSE"})
            expect_close(num(levels, l, s), num(single, i, s), std::string("level ") + index + " " + s, 1e-8);
        const double press = num(single, i, "PRESSres");
        expect_close(num(levels, l, "PRESS"), press * press, "level " + index + " PRESS", 1e-8);
        for (const char* s : {"Leverage", "Student", "PRESSres", "CookD", "Predicted", "Residual", "RMSE",
                              "RStudent", "DFFITS", "CovRatio", "RLD"})
            expect_close(num(repeated, i, s), num(single, i, s), "repeated " + index + " " + s, 1e-6);
        ++compared;
    }
    EXPECT_EQ(compared, 16u);
    EXPECT_EQ(file_text(runs.root() / "cross_repeated" / "cross_repeated.log").find("influence statistics that need"), std::string::npos);
}
