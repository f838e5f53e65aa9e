// Posterior sampling through the whole host (examples/korvel_prior.ovr):
// the draws of a random-intercept model under a flat prior against moments
// and CDF values from numerical integration in R, the grid's log posterior
// against the restricted likelihood written out in R (checked there against
// lme4), and the residual variance alone against its inverse gamma. The
// references are korvel/prior/tests/data/oneway_*.csv (posterior_oracle.R).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"

namespace {

namespace fs = std::filesystem;
using examples_test::load_table;
using examples_test::Table;

const examples_test::ProgramRuns& kRuns = examples_test::program_runs("ovr_prior");

const examples_test::ProgramRun& example() {
    static const examples_test::ProgramRun run = [] {
        std::ifstream in(fs::path(OVR_EXAMPLES_DIR) / "korvel_prior.ovr");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return kRuns.once("korvel_prior", text);
    }();
    return run;
}

fs::path reference_dir() { return fs::path(OVR_EXAMPLES_DIR) / ".." / "korvel" / "prior" / "tests" / "data"; }

std::map<std::string, double> posterior_reference() {
    std::map<std::string, double> m;
    const Table t = load_table(reference_dir() / "oneway_posterior.csv");
    for (size_t i = 0; i < t.rows.size(); ++i) m[t.cell(i, "quantity")] = std::stod(t.cell(i, "value"));
    return m;
}

std::vector<double> column(const Table& t, const char* name) {
    std::vector<double> v;
    for (size_t i = 0; i < t.rows.size(); ++i) v.push_back(std::stod(t.cell(i, name)));
    return v;
}

TEST(KorvelPrior, ProgramWritesTablesAndDataSets) {
    const auto& run = example();
    EXPECT_LE(run.status, host::cli::kExitWarnings) << "see " << run.out;
    for (const char* name : {"s1_posterior.csv", "s1_base.csv", "s1_bound.csv", "s1_accrates.csv",
                             "s2_posterior.csv", "s2_base.csv", "post.csv", "grid.csv", "resid.csv"})
        EXPECT_TRUE(fs::exists(run.out / name)) << name << " in " << run.out;
}

TEST(KorvelPrior, RandomInterceptDrawsMatchTheIntegratedPosterior) {
    const Table post = load_table(example().out / "post.csv");
    ASSERT_TRUE(post.exists);
    auto ref = posterior_reference();
    const std::vector<double> su = column(post, "covp1"), se = column(post, "covp2"), lr = column(post, "logratio");
    const std::vector<double> sample = column(post, "sample");
    // The rows after the last restart are the sample: its last 10000 rows.
    ASSERT_GE(su.size(), 10000u);
    EXPECT_EQ(sample.back(), 10000);
    const size_t first = su.size() - 10000;
    for (int j = 0; j < 2; ++j) {
        const std::vector<double>& x = j == 0 ? su : se;
        const std::string name = j == 0 ? "su" : "se";
        double m = 0;
        for (size_t i = first; i < x.size(); ++i) m += x[i] / 10000;
        EXPECT_NEAR(m, ref["mean_" + name], 4 * std::sqrt(ref["var_" + name] / 10000)) << name;
    }
    for (double q : {0.5, 1.0, 2.0, 4.0}) {
        char key[32];
        std::snprintf(key, sizeof key, "cdf_su_%g", q);
        double p = 0;
        for (size_t i = first; i < su.size(); ++i) p += su[i] <= q ? 1e-4 : 0;
        EXPECT_NEAR(p, ref[key], 4 * std::sqrt(ref[key] * (1 - ref[key]) / 1e4) + 1e-3) << key;
    }
    // Fixed effects are drawn beside the variances.
    EXPECT_NEAR(column(post, "beta1")[first], ref["ybar"], 6.0);
    (void)lr;
}

TEST(KorvelPrior, GridLogPosteriorIsTheRestrictedLikelihood) {
    const Table g = load_table(example().out / "grid.csv");
    ASSERT_TRUE(g.exists);
    ASSERT_EQ(g.rows.size(), 9u);
    const Table reml = load_table(reference_dir() / "oneway_reml.csv");
    int matched = 0;
    for (size_t i = 0; i < g.rows.size(); ++i) {
        const double su = std::stod(g.cell(i, "CovP1")), se = std::stod(g.cell(i, "CovP2"));
        const double logf = std::stod(g.cell(i, "LogF")), logg = std::stod(g.cell(i, "LogG"));
        EXPECT_NEAR(std::stod(g.cell(i, "LogRatio")), logf - logg, 1e-6 * (1 + std::fabs(logf)));
        for (size_t r = 0; r < reml.rows.size(); ++r)
            if (std::stod(reml.cell(r, "su")) == su && std::stod(reml.cell(r, "se")) == se) {
                EXPECT_NEAR(logf, -0.5 * std::stod(reml.cell(r, "reml")), 1e-6) << su << " " << se;
                ++matched;
            }
    }
    EXPECT_EQ(matched, 3);
}

TEST(KorvelPrior, ResidualVarianceAloneIsInverseGamma) {
    const Table post = load_table(example().out / "resid.csv");
    ASSERT_TRUE(post.exists);
    auto ref = posterior_reference();
    std::vector<double> s2 = column(post, "covp1");
    ASSERT_EQ(s2.size(), 10000u);
    double m = 0;
    for (double v : s2) m += v / double(s2.size());
    EXPECT_NEAR(m, ref["resid_mean"], 4 * ref["resid_sd"] / 100);
    std::sort(s2.begin(), s2.end());
    // Quartiles within a few of their Monte Carlo standard errors.
    for (auto [p, key] : {std::pair{0.25, "resid_q25"}, {0.5, "resid_q50"}, {0.75, "resid_q75"}}) {
        double below = 0;
        for (double v : s2) below += v <= ref[key] ? 1e-4 : 0;
        EXPECT_NEAR(below, p, 4 * std::sqrt(p * (1 - p) / 1e4)) << key;
    }
    // Importance sampling with the exact base: one log ratio for every draw.
    const std::vector<double> lr = column(post, "logratio");
    for (double v : lr) ASSERT_NEAR(v, lr[0], 1e-6 * (1 + std::fabs(lr[0])));
}

}  // namespace

namespace {

// log of the inverse-gamma density with shape a and scale b at x.
double log_ig(double a, double b, double x) { return a * std::log(b) - std::lgamma(a) - b / x - (a + 1) * std::log(x); }

TEST(KorvelPrior, DataSetPriorBaseAndTransformEnterTheGrid) {
    const std::string text =
        "proc korvel data=oneway;\n  class g;\n  model y = ;\n  random intercept / subject=g;\n"
        "  prior data=prior_ig / nsample=200 seed=3 alg=is tdata=prior_identity bdata=prior_base out=p outg=gr ptrans "
        "grid=(1 2.5 0.3 4, 1 0.8 1.4 2);\nrun;\n";
    const auto run = kRuns.once("data_sets", text);
    EXPECT_LE(run.status, host::cli::kExitWarnings) << "see " << run.out;
    const Table g = load_table(run.out / "gr.csv");
    ASSERT_TRUE(g.exists) << run.out;
    ASSERT_EQ(g.rows.size(), 16u);
    const Table reml = load_table(reference_dir() / "oneway_reml.csv");
    int matched = 0;
    for (size_t i = 0; i < g.rows.size(); ++i) {
        const double su = std::stod(g.cell(i, "CovP1")), se = std::stod(g.cell(i, "CovP2"));
        // The base read from BDATA= on the identity transformation.
        EXPECT_NEAR(std::stod(g.cell(i, "LogG")), log_ig(3, 4, su) + log_ig(14, 9, se), 1e-9);
        for (size_t r = 0; r < reml.rows.size(); ++r)
            if (std::stod(reml.cell(r, "su")) == su && std::stod(reml.cell(r, "se")) == se) {
                // Restricted likelihood times the prior of DATA=.
                const double want = -0.5 * std::stod(reml.cell(r, "reml")) + log_ig(2, 3, su) + log_ig(3, 1.5, se);
                EXPECT_NEAR(std::stod(g.cell(i, "LogF")), want, 1e-6) << su << " " << se;
                ++matched;
            }
    }
    EXPECT_EQ(matched, 4);
    const Table p = load_table(run.out / "p.csv");
    EXPECT_EQ(p.rows.size(), 200u);
    // The transformation read from TDATA=: the identity.
    const Table trans = load_table(run.out / "s1_trans.csv");
    ASSERT_EQ(trans.rows.size(), 2u) << run.out;
    EXPECT_EQ(std::stod(trans.cell(0, "CovP1")), 1);
    EXPECT_EQ(std::stod(trans.cell(0, "CovP2")), 0);
    EXPECT_EQ(std::stod(trans.cell(1, "CovP2")), 1);
}

TEST(KorvelPrior, BadRequestsEndTheStepWithTheirMessage) {
    struct Case {
        const char* name;
        const char* prior;
        const char* text;  // in the log
    } cases[] = {
        {"nsearch", "prior / nsearch=1 out=p;", "NSEARCH= must be at least 2."},
        {"seed", "prior / seed=3000000000 out=p;", "SEED= must be less than 2147483647."},
        {"no_type", "prior data=prior_notype / out=p;", "needs a character Type variable"},
        {"bad_count", "prior data=prior_badcount / out=p;", "A row, column or value of the PRIOR DATA= data set"},
        {"tdata_short", "prior / tdata=prior_ig out=p;", "A CovP variable of the TDATA= data set is absent."},
        {"grid", "prior / grid=(1 2 3) out=p;", "one list of values per covariance parameter"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("proc korvel data=oneway;\n  class g;\n  model y = ;\n") +
                                 "  random intercept / subject=g;\n  " + c.prior + "\nrun;\n";
        const auto run = kRuns.once(std::string("bad_") + c.name, text);
        EXPECT_GT(run.status, host::cli::kExitWarnings) << c.name;
        std::ifstream in(run.out / (std::string("bad_") + c.name + ".log"));
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(log.find(c.text), std::string::npos) << c.name << ":\n" << log;
    }
}

TEST(KorvelPrior, NoOutDataSetDrawsNothing) {
    const auto run = kRuns.once("no_out", "proc korvel data=oneway;\n  class g;\n  model y = ;\n"
                                          "  random intercept / subject=g;\n  prior flat / seed=2;\nrun;\n");
    EXPECT_LE(run.status, host::cli::kExitWarnings);
    std::ifstream in(run.out / "no_out.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("needs an OUT= data set"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(run.out / "s1_base.csv"));
    EXPECT_FALSE(fs::exists(run.out / "s1_accrates.csv"));
}

}  // namespace
