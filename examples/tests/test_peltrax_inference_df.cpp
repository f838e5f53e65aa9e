// Degrees of freedom and the sides of tests across the roads of a fit:
// - a multinomial response with random effects counts its observations, not
//   the k - 1 category rows of each that pseudo-likelihood fits: the same
//   containment and residual df by pseudo-likelihood and the Laplace
//   approximation, for cumulative logits and generalized logits;
// - a covariance parameter bounded below by 0 is tested one-sided, whatever
//   its structure; under NOBOUND, and for covariances and correlations,
//   two-sided (examples/tests/programs/covparm_sides.ovr against the
//   formulas of examples/tests/reference/peltrax_covparm_sides.R);
// - the Estimates tables show Tails when the statements' sidedness differs,
//   within a table or between the plain and the adjusted tables.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace ex = examples_test;
namespace fs = std::filesystem;

TEST(PeltraxInferenceDf, MultinomialDfCountObservationsOnEveryRoad) {
    // 720 answers; rank 4 with cumulative logits (two cut-points, Anger,
    // Gender), 6 with generalized logits (three columns per function);
    // containment: 720 less the rank of [X Z] (3 columns, 120 subjects of
    // which Anger and Gender are constant).
    struct Case {
        const char* method;
        const char* link;
        const char* ddfm;
        double df;
    };
    const Case cases[] = {
        {"", "", "", 600},          {"", "", " ddfm=residual", 716},
        {"", " link=glogit", "", 600}, {"", " link=glogit", " ddfm=residual", 714},
        {" method=laplace", "", "", 600}, {" method=laplace", "", " ddfm=residual", 716},
        {" method=laplace", " link=glogit", "", 600}, {" method=laplace", " link=glogit", " ddfm=residual", 714},
    };
    std::string program;
    for (const Case& c : cases)
        program += std::string("proc peltrax data=verbagg_want") + c.method +
                   ";\n  class resp Gender id;\n  model resp = Anger Gender / dist=multinomial" + c.link + c.ddfm +
                   " solution;\n  random intercept / subject=id;\nrun;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_inference_df").once("multinomial_df", program);
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), std::size(cases)) << r.log;
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(std::string(cases[k].method) + cases[k].link + cases[k].ddfm);
        EXPECT_EQ(statuses[k], 0);
        const ex::Table tests = ex::step_table(r.out, int(k) + 1, "tests3");
        ASSERT_EQ(tests.rows.size(), 2u);
        for (size_t e = 0; e < 2; ++e) EXPECT_EQ(ex::table_number(tests, e, "DenDF"), cases[k].df);
        const ex::Table pe = ex::step_table(r.out, int(k) + 1, "parameterestimates");
        // The intercepts, contained in the random intercept, take its count
        // under containment: 120 subjects less the 3 columns of X.
        const bool contain = *cases[k].ddfm == 0;
        for (size_t e = 0; e < pe.rows.size(); ++e)
            if (pe.cell(e, "StdErr") != ".")
                EXPECT_EQ(ex::table_number(pe, e, "DF"),
                          contain && pe.cell(e, "Effect") == "Intercept" ? 117 : cases[k].df)
                    << e;
    }
}

TEST(PeltraxInferenceDf, CovParmSidesFollowTheLowerBound) {
    const ex::ProgramRun& r = ex::test_program_run("covparm_sides");
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), 11u) << r.log;
    const fs::path reference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_covparm_sides.csv";
    int step = 0;
    std::vector<std::string> models;
    for (const char* type : {"vc", "un", "cs", "ar(1)", "toep"})
        for (const char* bound : {"bounded", "nobound"}) models.push_back(std::string(type) + "_" + bound);
    models.push_back("cbpp_pl");
    for (const std::string& model : models) {
        ++step;
        SCOPED_TRACE(model);
        EXPECT_EQ(statuses[size_t(step - 1)], 0);
        const ex::Table cp = ex::step_table(r.out, step, "covparms");
        ASSERT_FALSE(cp.rows.empty());
        const size_t rows = model == "cbpp_pl" ? 1 : cp.rows.size();
        for (size_t k = 0; k < rows; ++k) {
            const std::string name = cp.cell(k, "CovParm");
            SCOPED_TRACE(name);
            for (const auto& [quantity, column] : {std::pair{"probz", "ProbZ"}, {"lower", "LowerWaldCL"},
                                                   {"upper", "UpperWaldCL"}}) {
                const double want = ex::reference_in(reference, model, quantity, name);
                EXPECT_NEAR(ex::table_number(cp, k, column), want, 1e-9 * std::max(1.0, std::fabs(want)))
                    << column;
            }
            // A one-sided lower limit of a variance is positive.
            if (ex::reference_in(reference, model, "sides", name) == 1)
                EXPECT_GT(ex::table_number(cp, k, "LowerWaldCL"), 0);
        }
    }
}

TEST(PeltraxInferenceDf, TailsWhenSidednessDiffersAcrossTheEstimatesTables) {
    // Each case: its statements and, per Estimates table in order (the
    // plain one, then one per adjusted statement), whether it has Tails.
    struct Case {
        const char* statements;
        std::vector<bool> tails;
    };
    const Case cases[] = {
        // Upper in the plain table, lower in the adjusted one.
        {"estimate 'a' period 1 -1 0 0 / upper;\n"
         "estimate 'c' period 1 -1 0 0, 'd' period 1 0 -1 0 / lower adjust=bon;\n",
         {true, true}},
        // Upper everywhere: the header names the tail.
        {"estimate 'a' period 1 -1 0 0 / upper;\n"
         "estimate 'c' period 1 -1 0 0, 'd' period 1 0 -1 0 / upper adjust=bon;\n",
         {false, false}},
        // Mixed within the plain table.
        {"estimate 'a' period 1 -1 0 0 / upper;\nestimate 'b' period 1 0 -1 0;\n", {true}},
        // Adjusted statements of different sides.
        {"estimate 'c' period 1 -1 0 0 / upper adjust=bon;\nestimate 'd' period 1 0 -1 0 / adjust=bon;\n",
         {true, true}},
    };
    for (const char* method : {" method=laplace", ""}) {
        std::string program;
        for (const Case& c : cases)
            program += std::string("proc peltrax data=cbpp") + method +
                       ";\n  class herd period;\n  model incidence/size = period / dist=binomial;\n"
                       "  random intercept / subject=herd;\n" + c.statements + "run;\n";
        const ex::ProgramRun r = ex::program_runs("ovr_inference_df").once("tails", program);
        ASSERT_EQ(ex::step_statuses(r.log), std::vector<int>(std::size(cases), 0)) << r.log;
        for (size_t k = 0; k < std::size(cases); ++k) {
            SCOPED_TRACE(std::string(method) + " case " + std::to_string(k + 1));
            for (size_t t = 0; t < cases[k].tails.size(); ++t) {
                const ex::Table e = ex::step_table(r.out, int(k) + 1,
                                                   t == 0 ? "estimates" : "estimates_" + std::to_string(t + 1));
                ASSERT_TRUE(e.exists) << t;
                EXPECT_EQ(e.col("Tails") >= 0, cases[k].tails[t]) << t;
            }
            EXPECT_FALSE(ex::step_table(r.out, int(k) + 1, "estimates_" + std::to_string(cases[k].tails.size() + 1))
                             .exists);
        }
    }
}

// A user mean of a lognormal or t response under the Laplace approximation
// and quadrature: _MU_ = _LINP_ is the built-in fit (the lognormal's
// -2 log L is lme4's ML fit of log y, the t's with 3 df glmmTMB's Laplace
// fit: examples/tests/reference/peltrax_user_mean_scale.R), and an affine
// mean 0.1 + 0.5 _LINP_ is the same model reparameterised: the same -2 log L,
// the intercept (b0 - 0.1) / 0.5, the slope and the random intercept's
// standard deviation doubled. A t response's user mean under the Laplace
// approximation is refused.
TEST(PeltraxInferenceDf, UserMeanOfLognormalAndT) {
    const char* means[] = {"", "  _mu_ = _linp_;\n", "  _mu_ = 0.1 + 0.5*_linp_;\n"};
    struct Fit {
        const char* method;
        const char* dist;
        const char* data;
    };
    const Fit fits[] = {{"laplace", "lognormal", "lognormal_times"},
                        {"quad", "lognormal", "lognormal_times"},
                        {"quad", "t", "t_scores"},
                        {"laplace", "t", "t_scores"}};
    std::string program;
    for (const Fit& f : fits)
        for (const char* mean : means)
            program += std::string("proc peltrax data=") + f.data + " method=" + f.method + ";\n  class s;\n" + mean +
                       "  model y = x / dist=" + f.dist + " solution;\n  random intercept / subject=s;\nrun;\n";
    const ex::ProgramRun r = ex::program_runs("ovr_inference_df").once("user_mean_scale", program);
    const std::vector<int> statuses = ex::step_statuses(r.log);
    ASSERT_EQ(statuses.size(), 12u) << r.log;
    const fs::path reference = fs::path(OVR_EXAMPLES_DIR) / "tests/reference/peltrax_user_mean_scale.csv";
    auto m2ll = [&](int step) { return ex::table_number(ex::step_table(r.out, step, "fitstatistics"), 0, "Value"); };
    for (size_t f = 0; f < 3; ++f) {
        SCOPED_TRACE(std::string(fits[f].dist) + " " + fits[f].method);
        const int base = int(f) * 3 + 1;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(statuses[size_t(base - 1 + k)], 0) << k;
        if (std::string(fits[f].method) == "laplace")
            EXPECT_NEAR(m2ll(base), ex::reference_in(reference, fits[f].dist, "m2ll", "laplace"), 1e-6);
        EXPECT_NEAR(m2ll(base + 1), m2ll(base), 1e-7);
        EXPECT_NEAR(m2ll(base + 2), m2ll(base), 1e-6);
        const ex::Table pe = ex::step_table(r.out, base, "parameterestimates");
        const ex::Table pa = ex::step_table(r.out, base + 2, "parameterestimates");
        EXPECT_NEAR(ex::table_number(pa, 0, "Estimate"), (ex::table_number(pe, 0, "Estimate") - 0.1) / 0.5, 1e-5);
        EXPECT_NEAR(ex::table_number(pa, 1, "Estimate"), ex::table_number(pe, 1, "Estimate") / 0.5, 1e-5);
        const ex::Table cp = ex::step_table(r.out, base, "covparms");
        const ex::Table ca = ex::step_table(r.out, base + 2, "covparms");
        EXPECT_NEAR(ex::table_number(ca, 0, "Estimate"), ex::table_number(cp, 0, "Estimate") / 0.25,
                    1e-5 * ex::table_number(ca, 0, "Estimate"));
        EXPECT_NEAR(ex::table_number(ca, 1, "Estimate"), ex::table_number(cp, 1, "Estimate"),
                    1e-5 * ex::table_number(ca, 1, "Estimate"));
    }
    EXPECT_EQ(statuses[9], 0);
    EXPECT_NEAR(m2ll(10), ex::reference_in(reference, "t", "m2ll", "laplace"), 1e-6);
    EXPECT_EQ(statuses[10], 1012);
    EXPECT_EQ(statuses[11], 1012);
    EXPECT_EQ(ex::count_of(r.log, "ERROR: This build fits METHOD=LAPLACE and METHOD=QUAD"), 2u);
}

}  // namespace
