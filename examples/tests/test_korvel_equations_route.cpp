// Random effects without SUBJECT= make the group one subject: its fit goes
// through the equations of the fixed and random effects instead of one V of
// the order of all rows. The fit equals the one through one sparse factor of
// the same equations (SPARSE) and, where the model can be written with
// SUBJECT=, the one through each subject's V_i: the criterion to 1e-8, the
// estimates, their standard errors, the degrees of freedom and the tests; the
// sparse factor's predicted random effects equal the equations' row for row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;

struct Model {
    const char* name;
    std::string data, classes, model, random, random_by_subject;
};

const std::vector<Model>& models() {
    static const std::vector<Model> m{
        {"crossed raters and items", "crossed", "rater item trt", "score = trt", "rater item", ""},
        {"nested plots in blocks", "nested", "block plot", "y = x", "block plot(block)", ""},
        {"sleepstudy intercepts and slopes", "sleepstudy", "Subject", "Reaction = Days",
         "Subject Days*Subject", "intercept Days / subject=Subject"},
    };
    return m;
}

std::string step(const Model& m, const std::string& options, const std::string& random,
                 const std::string& ddfm) {
    return "proc korvel data=" + m.data + " convh=1e-14" + options + ";\n  class " + m.classes + ";\n  model " +
           m.model + " / solution ddfm=" + ddfm + ";\n  random " + random + ";\nrun;\n";
}

// Per model: the equations, SPARSE (both with the random-effects solutions),
// then (where written) the subjects' V_i; each with Satterthwaite's degrees of
// freedom.
const ex::ProgramRun& run() {
    static const ex::ProgramRun r = [] {
        std::string text;
        for (const Model& m : models()) {
            text += step(m, "", m.random + " / solution", "satterthwaite");
            text += step(m, " sparse", m.random + " / solution", "satterthwaite");
            if (!m.random_by_subject.empty()) text += step(m, "", m.random_by_subject, "satterthwaite");
        }
        return ex::program_runs("ovr_korvel_equations_route").once("equations_route", text);
    }();
    return r;
}

// The first `rows` rows (all when 0) of two tables agree in the columns.
void expect_same(const ex::Table& got, const ex::Table& want, const std::vector<std::string>& columns,
                 double tolerance, const std::string& what, size_t rows = 0) {
    ASSERT_TRUE(got.exists) << what;
    ASSERT_TRUE(want.exists) << what;
    ASSERT_EQ(got.rows.size(), want.rows.size()) << what;
    for (size_t i = 0; i < (rows > 0 ? rows : want.rows.size()); ++i)
        for (const std::string& c : columns) {
            const double a = ex::table_number(got, i, c), b = ex::table_number(want, i, c);
            if (std::isnan(b)) {
                EXPECT_TRUE(std::isnan(a)) << what << " row " << i << " " << c;
                continue;
            }
            EXPECT_LE(std::fabs(a - b), tolerance * std::max(std::fabs(b), 1e-6))
                << what << " row " << i << " " << c << ": " << a << " against " << b;
        }
}

// The same columns in the same order, and every text cell (Effect, levels)
// the same in every row.
void expect_same_labels(const ex::Table& got, const ex::Table& want, const std::vector<std::string>& numbers,
                        const std::string& what) {
    ASSERT_EQ(got.columns, want.columns) << what;
    ASSERT_EQ(got.rows.size(), want.rows.size()) << what;
    for (size_t i = 0; i < want.rows.size(); ++i)
        for (const std::string& c : want.columns)
            if (std::find(numbers.begin(), numbers.end(), c) == numbers.end())
                EXPECT_EQ(got.cell(i, c), want.cell(i, c)) << what << " row " << i << " " << c;
}

TEST(KorvelEquationsRoute, EqualsSparseAndTheSubjectsV) {
    const std::vector<int> statuses = ex::step_statuses(run().log);
    ASSERT_EQ(statuses.size(), 7u) << run().log;
    for (int s : statuses) EXPECT_EQ(s, 0);
    int at = 1;
    for (const Model& m : models()) {
        const int equations = at++, sparse = at++;
        std::vector<int> others{sparse};
        if (!m.random_by_subject.empty()) others.push_back(at++);
        for (int other : others) {
            const std::string what = std::string(m.name) + (other == sparse ? " / SPARSE" : " / V_i");
            expect_same(ex::step_table(run().out, equations, "fitstatistics"),
                        ex::step_table(run().out, other, "fitstatistics"), {"Value"}, 1e-8, what + " fit", 2);
            expect_same(ex::step_table(run().out, equations, "covparms"),
                        ex::step_table(run().out, other, "covparms"), {"Estimate"}, 1e-5, what + " covparms");
            expect_same(ex::step_table(run().out, equations, "solutionf"),
                        ex::step_table(run().out, other, "solutionf"), {"Estimate", "StdErr", "DF", "tValue"},
                        1e-5, what + " solution");
            expect_same(ex::step_table(run().out, equations, "tests3"), ex::step_table(run().out, other, "tests3"),
                        {"NumDF", "DenDF", "FValue"}, 1e-5, what + " tests");
        }
        // The predicted random effects, row for row.
        const std::string what = std::string(m.name) + " / SPARSE random solution";
        const ex::Table want = ex::step_table(run().out, equations, "solutionr");
        const ex::Table got = ex::step_table(run().out, sparse, "solutionr");
        const std::vector<std::string> numbers{"Estimate", "StdErrPred", "DF", "tValue", "Probt"};
        ASSERT_GT(want.rows.size(), 0u) << what;
        expect_same_labels(got, want, numbers, what);
        expect_same(got, want, numbers, 1e-6, what);
    }
}

}  // namespace

// A lone LIN(1) structure is G = theta L: through the equations its inverse
// is L^-1 / theta, with L^-1 and log det L prepared from the LDATA= matrix.
// L = 2 I over the six batches is the variance-component model with theta
// half the batch variance, at the same criterion.
TEST(KorvelEquationsRoute, LoneLinearStructureEqualsVarianceComponents) {
    const std::string body = ";\n  class Batch;\n  model Yield = / solution;\n  random Batch";
    const ex::ProgramRun r = ex::program_runs("ovr_korvel_equations_route_lin")
                                 .once("equations_route_lin", "proc korvel data=dyestuff convh=1e-14" + body +
                                                                  ";\nrun;\nproc korvel data=dyestuff convh=1e-14" +
                                                                  body + " / type=lin(1) ldata=lin_twice6;\nrun;\n");
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), 2u) << r.log;
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], 0) << r.log;
    expect_same(ex::step_table(r.out, 2, "fitstatistics"), ex::step_table(r.out, 1, "fitstatistics"), {"Value"},
                1e-9, "LIN(1) fit", 1);
    const ex::Table vc = ex::step_table(r.out, 1, "covparms"), lin = ex::step_table(r.out, 2, "covparms");
    ASSERT_EQ(lin.rows.size(), 2u);
    EXPECT_LT(ex::relative_difference(2.0 * ex::table_number(lin, 0, "Estimate"), ex::table_number(vc, 0, "Estimate")),
              1e-6);
    EXPECT_LT(ex::relative_difference(ex::table_number(lin, 1, "Estimate"), ex::table_number(vc, 1, "Estimate")),
              1e-6);
    expect_same(ex::step_table(r.out, 2, "solutionf"), ex::step_table(r.out, 1, "solutionf"),
                {"Estimate", "StdErr", "DF"}, 1e-6, "LIN(1) solution");
}

// The sparse equations keep no random columns per subject: the random-effects
// part of ESTIMATE and CONTRAST is refused there with a message that says so,
// while the same statement through the dense equations is estimated.
TEST(KorvelEquationsRoute, RandomPartOfEstimatesIsRefusedUnderSparse) {
    const std::string body = ";\n  class rater item trt;\n  model score = trt;\n  random rater item;\n"
                             "  estimate 'r1' intercept 1 trt 1 0 | rater 1;\nrun;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_korvel_equations_route_estimate")
                                 .once("equations_route_estimate", "proc korvel data=crossed" + body +
                                                                       "proc korvel data=crossed sparse" + body);
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), 2u) << r.log;
    EXPECT_EQ(statuses[0], 0) << r.log;
    EXPECT_EQ(statuses[1], 1012) << r.log;
    EXPECT_NE(r.log.find("ERROR: The ESTIMATE statement has a random-effects part, which is not formed under SPARSE"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("names no effect of a RANDOM statement"), std::string::npos) << r.log;
    EXPECT_EQ(ex::step_table(r.out, 1, "estimates").rows.size(), 1u);
}

// Through the equations the fit reads the cross-products the set-up summed,
// and the rows of X and Z are made only for the outputs that want them:
// OUTP= and OUTPM= equal those of the subjects' V_i row for row, the rows
// that a zero weight leaves out included (no prediction there).
TEST(KorvelEquationsRoute, OutputsByObservationEqualTheSubjectsV) {
    auto step = [](const std::string& out, const std::string& random) {
        return "proc korvel data=sleepstudy convh=1e-14;\n  class Subject;\n  model Reaction = Days / outp=" + out +
               "p outpm=" + out + "m;\n  random " + random + ";\n  weight Days;\nrun;\n";
    };
    const ex::ProgramRun r =
        ex::program_runs("ovr_korvel_equations_route_outp")
            .once("equations_route_outp",
                  step("e", "Subject Days*Subject") + step("v", "intercept Days / subject=Subject"));
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), 2u) << r.log;
    for (int s : statuses) EXPECT_EQ(s, 0) << r.log;
    EXPECT_EQ(ex::count_of(r.log, "18 observations were not used"), 2u) << r.log;
    expect_same(ex::step_table(r.out, 1, "fitstatistics"), ex::step_table(r.out, 2, "fitstatistics"), {"Value"},
                1e-9, "weighted fit", 2);
    for (const char* kind : {"p", "m"}) {
        const ex::Table got = ex::load_table(r.out / (std::string("e") + kind + ".csv"));
        const ex::Table want = ex::load_table(r.out / (std::string("v") + kind + ".csv"));
        ASSERT_EQ(want.rows.size(), 180u) << kind;
        EXPECT_TRUE(std::isnan(ex::table_number(want, 0, "Pred"))) << kind;
        expect_same(got, want, {"Pred", "StdErrPred", "DF", "Resid"}, 1e-7, std::string("OUTP") + kind);
    }
}
