// Posterior sampling through the whole host (examples/korvel_prior.ovr):
// the draws of a random-intercept model under a flat prior against moments
// and CDF values from numerical integration in R, the grid's log posterior
// against the restricted likelihood written out in R (checked there against
// lme4), and the residual variance alone against its inverse gamma. The
// references are korvel/prior/tests/data/oneway_*.csv (posterior_oracle.R,
// posterior_effects.R).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/tests/program_runs.h"
#include "examples/tests/saved_tables.h"
#include "korvel/prior/tests/ks_distance.h"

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

std::map<std::string, double> posterior_reference(const char* file = "oneway_posterior.csv") {
    std::map<std::string, double> m;
    const Table t = load_table(reference_dir() / file);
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
                             "s2_posterior.csv", "s2_base.csv", "post.csv", "grid.csv", "resid.csv",
                             "s3_posterior.csv", "s3_base.csv", "s3_accrates.csv", "s3_trans.csv", "chain.csv",
                             "chaing.csv", "groups.csv", "plots.csv"})
        EXPECT_TRUE(fs::exists(run.out / name)) << name << " in " << run.out;
}

// The set-up and behaviour tables of the three sampled models: the
// "Posterior" rows, the residual variance's base (its exact inverse gamma,
// shape N*/2 and scale RSS/2 from R), the bound of the rejection sampler
// (the largest log ratio of the draws plus FUZZ) and the chain's rate of new
// states counted from its rows.
TEST(KorvelPrior, TablesDescribeTheSampleAndTheSampler) {
    const auto& run = example();
    const std::pair<const char*, std::vector<std::string>> posterior[] = {
        {"s1_posterior.csv", {"Flat", "Rejection Sampling", "10000", "1"}},
        {"s2_posterior.csv", {"Jeffreys", "Importance Sampling", "10000", "5"}},
        {"s3_posterior.csv", {"Jeffreys", "Independence Chain", "10000", "1"}},
    };
    const std::vector<std::string> descr = {"Prior", "Algorithm", "Sample Size", "Seed"};
    for (const auto& [file, values] : posterior) {
        const Table t = load_table(run.out / file);
        ASSERT_EQ(t.rows.size(), 4u) << file;
        for (size_t r = 0; r < 4; ++r) {
            EXPECT_EQ(examples_test::trim(t.cell(r, "Descr")), descr[r]) << file;
            EXPECT_EQ(examples_test::trim(t.cell(r, "Value")), values[r]) << file;
        }
    }
    auto ref = posterior_reference();
    const Table base = load_table(run.out / "s2_base.csv");
    ASSERT_EQ(base.rows.size(), 1u);
    EXPECT_EQ(examples_test::trim(base.cell(0, "Type")), "ig");
    EXPECT_NEAR(std::stod(base.cell(0, "Parm1")), ref["resid_shape"], 1e-9 * ref["resid_shape"]);
    EXPECT_NEAR(std::stod(base.cell(0, "Parm2")), ref["resid_scale"], 1e-8 * ref["resid_scale"]);
    // The flat posterior of the balanced layout is a product of inverse
    // gammas in (se + 5 su, se), which the fitted base matches: one log
    // ratio for every draw, LogBound FUZZ above it, every candidate taken.
    const Table bound = load_table(run.out / "s1_bound.csv");
    ASSERT_EQ(bound.rows.size(), 1u);
    const std::vector<double> lr = column(load_table(run.out / "post.csv"), "logratio");
    const double top = *std::max_element(lr.begin(), lr.end());
    EXPECT_NEAR(std::stod(bound.cell(0, "LogBound")), top + 1e-5, 1e-7);
    const Table rs = load_table(run.out / "s1_accrates.csv");
    EXPECT_GE(std::stod(rs.cell(0, "Sampling")), 0.999);
    EXPECT_EQ(std::stod(rs.cell(0, "Boundary")), 1);
    // The chain: a row that repeats the one before is a rejection.
    const Table chain = load_table(run.out / "chain.csv");
    const std::vector<double> su = column(chain, "covp1"), se = column(chain, "covp2");
    double fresh = 1;
    for (size_t i = 1; i < su.size(); ++i) fresh += su[i] != su[i - 1] || se[i] != se[i - 1];
    const Table ic = load_table(run.out / "s3_accrates.csv");
    EXPECT_NEAR(std::stod(ic.cell(0, "Sampling")), fresh / double(su.size()), 1e-12);
    const double boundary = std::stod(ic.cell(0, "Boundary"));
    EXPECT_GT(boundary, 0);
    EXPECT_LE(boundary, 1);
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

// ---- The random effects ----

// The one-way data: the group means and the overall mean.
struct OneWay {
    std::vector<double> group_mean = std::vector<double>(8, 0.0);
    double mean = 0;
};
OneWay oneway() {
    OneWay o;
    const Table t = load_table(reference_dir() / "oneway.csv");
    for (size_t i = 0; i < t.rows.size(); ++i) {
        const double y = std::stod(t.cell(i, "y"));
        o.group_mean[size_t(std::stoi(t.cell(i, "g")) - 1)] += y / 5;
        o.mean += y / 40;
    }
    return o;
}

// The law of (b, u) given the variances (su, se) of the one-way layout:
// b ~ N(ybar, lam / N) and u_i given b ~ N(slope (b - ybar) + k (ybar_i - ybar),
// su se / lam), lam = se + 5 su, k = 5 su / lam, slope = -k.
struct EffectsLaw {
    double var_beta, k, slope, cond_var;
};
EffectsLaw effects_law(double su, double se) {
    const double lam = se + 5 * su, k = 5 * su / lam;
    return {lam / 40, k, -k, su * se / lam};
}

TEST(KorvelPrior, EffectsLawIsTheDenseInverseOfTheEquations) {
    const Table dense = load_table(reference_dir() / "oneway_effects_dense.csv");
    ASSERT_EQ(dense.rows.size(), 4u);
    const OneWay o = oneway();
    for (size_t r = 0; r < dense.rows.size(); ++r) {
        auto v = [&](const char* c) { return std::stod(dense.cell(r, c)); };
        const EffectsLaw law = effects_law(v("su"), v("se"));
        EXPECT_NEAR(v("beta"), o.mean, 1e-9);
        EXPECT_NEAR(v("var_beta"), law.var_beta, 1e-12);
        EXPECT_NEAR(v("u1"), law.k * (o.group_mean[0] - o.mean), 1e-9);
        EXPECT_NEAR(v("u8"), law.k * (o.group_mean[7] - o.mean), 1e-9);
        EXPECT_NEAR(v("cond_slope"), law.slope, 1e-12);
        EXPECT_NEAR(v("cond_var"), law.cond_var, 1e-12);
    }
}

TEST(KorvelPrior, DrawnEffectsFollowTheirLawGivenTheVariances) {
    const Table post = load_table(example().out / "post.csv");
    ASSERT_TRUE(post.exists);
    ASSERT_GE(post.col("gam8"), 0) << "random-effect columns";
    const OneWay o = oneway();
    const size_t first = post.rows.size() - 10000;
    // Standardised by their law given each draw's variances (and, for u,
    // its b): independent standard normals when the joint draw is right.
    std::vector<double> zb, zu;
    for (size_t i = first; i < post.rows.size(); ++i) {
        const double su = std::stod(post.cell(i, "covp1")), se = std::stod(post.cell(i, "covp2"));
        const double b = std::stod(post.cell(i, "beta1"));
        const EffectsLaw law = effects_law(su, se);
        zb.push_back((b - o.mean) / std::sqrt(law.var_beta));
        for (int g = 0; g < 8; ++g) {
            const double u = std::stod(post.cell(i, ("gam" + std::to_string(g + 1)).c_str()));
            const double m = law.slope * (b - o.mean) + law.k * (o.group_mean[size_t(g)] - o.mean);
            zu.push_back((u - m) / std::sqrt(law.cond_var));
        }
    }
    auto phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    for (const std::vector<double>* z : {&zb, &zu}) {
        double m = 0, v = 0;
        for (double x : *z) m += x / double(z->size());
        for (double x : *z) v += (x - m) * (x - m) / double(z->size() - 1);
        const double n = double(z->size());
        EXPECT_NEAR(m, 0, 4 / std::sqrt(n));
        EXPECT_NEAR(v, 1, 4 * std::sqrt(2 / n));
        EXPECT_LT(prior_test::ks_distance(*z, phi), prior_test::ks_critical(z->size()));
    }
}

TEST(KorvelPrior, DrawnEffectsHaveTheirPosteriorMoments) {
    const Table post = load_table(example().out / "post.csv");
    ASSERT_TRUE(post.exists);
    auto ref = posterior_reference("oneway_effects_flat.csv");
    const size_t first = post.rows.size() - 10000;
    for (int j = 0; j <= 8; ++j) {
        const std::string col = j == 0 ? "beta1" : "gam" + std::to_string(j);
        const std::string key = j == 0 ? "beta" : "u" + std::to_string(j);
        double m = 0;
        for (size_t i = first; i < post.rows.size(); ++i) m += std::stod(post.cell(i, col.c_str())) / 1e4;
        EXPECT_NEAR(m, ref["mean_" + key], 4 * std::sqrt(ref["var_" + key] / 1e4)) << col;
    }
}

// ---- The default prior and algorithm ----

// Mean and its standard error over 50 batches (a chain is autocorrelated).
void batch_mean(const std::vector<double>& x, double* mean, double* se) {
    const size_t b = 50, per = x.size() / b;
    std::vector<double> m(b, 0.0);
    for (size_t i = 0; i < b * per; ++i) m[i / per] += x[i] / double(per);
    *mean = 0;
    for (double v : m) *mean += v / double(b);
    double ss = 0;
    for (double v : m) ss += (v - *mean) * (v - *mean);
    *se = std::sqrt(ss / double(b - 1) / double(b));
}

double log_ig(double a, double b, double x);

TEST(KorvelPrior, DefaultChainMatchesTheJeffreysPosterior) {
    const auto& run = example();
    const Table chain = load_table(run.out / "chain.csv");
    ASSERT_EQ(chain.rows.size(), 10000u) << run.out;
    EXPECT_EQ(std::stod(chain.cell(9999, "sample")), 10000);
    auto ref = posterior_reference("oneway_jeffreys.csv");
    for (const char* name : {"su", "se"}) {
        const std::vector<double> x = column(chain, name[1] == 'u' ? "covp1" : "covp2");
        double m = 0, se = 0;
        batch_mean(x, &m, &se);
        // A chain's standard error is at least that of as many independent
        // draws (batch means of skewed draws can come out below it).
        se = std::max(se, std::sqrt(ref[std::string("var_") + name] / double(x.size())));
        EXPECT_NEAR(m, ref[std::string("mean_") + name], 4 * se) << name;
    }
    const std::vector<double> su = column(chain, "covp1");
    for (double q : {1.0, 2.0}) {
        std::vector<double> below;
        for (double v : su) below.push_back(v <= q ? 1 : 0);
        double p = 0, se = 0;
        batch_mean(below, &p, &se);
        char key[32];
        std::snprintf(key, sizeof key, "cdf_su_%g", q);
        EXPECT_NEAR(p, ref[key], 4 * se + 1e-3) << key;
    }
    // The grid: LogF is the log posterior written out in R; LogG the base's
    // inverse gammas at the transformed point t = T theta.
    const Table g = load_table(run.out / "chaing.csv");
    const Table base = load_table(run.out / "s3_base.csv");
    const Table trans = load_table(run.out / "s3_trans.csv");
    ASSERT_EQ(g.rows.size(), 16u);
    ASSERT_EQ(base.rows.size(), 2u);
    ASSERT_EQ(trans.rows.size(), 2u);
    int matched = 0;
    for (size_t i = 0; i < g.rows.size(); ++i) {
        const double th[2] = {std::stod(g.cell(i, "CovP1")), std::stod(g.cell(i, "CovP2"))};
        double logg = 0;
        for (size_t r = 0; r < 2; ++r) {
            const double t = std::stod(trans.cell(r, "CovP1")) * th[0] + std::stod(trans.cell(r, "CovP2")) * th[1];
            logg += log_ig(std::stod(base.cell(r, "Parm1")), std::stod(base.cell(r, "Parm2")), t);
        }
        EXPECT_NEAR(std::stod(g.cell(i, "LogG")), logg, 1e-8 * (1 + std::fabs(logg)));
        char key[48];
        std::snprintf(key, sizeof key, "logpost_%g_%g", th[0], th[1]);
        if (ref.count(key)) {
            EXPECT_NEAR(std::stod(g.cell(i, "LogF")), ref[key], 1e-5) << key;
            ++matched;
        }
    }
    EXPECT_EQ(matched, 4);
}

// ---- Tests of the fixed effects ----

TEST(KorvelPrior, GroupTestOfEveryDrawIsItsFStatistic) {
    const Table post = load_table(example().out / "groups.csv");
    ASSERT_EQ(post.rows.size(), 2000u);
    ASSERT_GE(post.col("t3f1"), 0);
    ASSERT_GE(post.col("beta9"), 0);
    // The covariance of the solution at the estimates is s (X'X)^-, s =
    // SSW / 32: the F statistic of equal group means mu_i = b_1 + b_(i+1)
    // is 5 sum (mu_i - mean mu)^2 / (7 s) whatever rows the test uses.
    auto ref = posterior_reference();
    const double s = ref["SSW"] / 32;
    for (size_t r = 0; r < post.rows.size(); r += 97) {
        std::vector<double> mu;
        double mbar = 0;
        for (int g = 0; g < 8; ++g) {
            mu.push_back(std::stod(post.cell(r, "beta1")) + std::stod(post.cell(r, ("beta" + std::to_string(g + 2)).c_str())));
            mbar += mu.back() / 8;
        }
        double ss = 0;
        for (double m : mu) ss += (m - mbar) * (m - mbar);
        EXPECT_NEAR(std::stod(post.cell(r, "t3f1")), 5 * ss / (7 * s), 1e-7 * (1 + 5 * ss / (7 * s))) << r;
        EXPECT_EQ(std::stod(post.cell(r, "beta9")), 0);
    }
}

// ---- Contrasts, estimates and LS-means of the draws ----

double cell(const Table& t, size_t r, const std::string& name) { return std::stod(t.cell(r, name)); }

// (L b)'(L C L')^-1 (L b) / k for k rows (k = 1 or 2) over b, C dense p x p.
double f_statistic(const std::vector<std::vector<double>>& l, const std::vector<double>& b,
                   const std::vector<std::vector<double>>& c) {
    const size_t k = l.size(), p = b.size();
    std::vector<double> lb(k, 0.0);
    std::vector<std::vector<double>> m(k, std::vector<double>(k, 0.0));
    for (size_t i = 0; i < k; ++i)
        for (size_t a = 0; a < p; ++a) {
            lb[i] += l[i][a] * b[a];
            for (size_t j = 0; j < k; ++j)
                for (size_t d = 0; d < p; ++d) m[i][j] += l[i][a] * c[a][d] * l[j][d];
        }
    if (k == 1) return lb[0] * lb[0] / m[0][0];
    const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    return (lb[0] * lb[0] * m[1][1] - 2 * lb[0] * lb[1] * m[0][1] + lb[1] * lb[1] * m[0][0]) / det / 2;
}

TEST(KorvelPrior, GroupStatementsAreTheirRowsOfTheDrawnMeans) {
    const Table post = load_table(example().out / "groups.csv");
    ASSERT_EQ(post.rows.size(), 2000u);
    for (const char* name : {"con1", "est1", "est2", "est3", "lsm1", "lsm8", "dif1", "dif28"})
        ASSERT_GE(post.col(name), 0) << name;
    EXPECT_LT(post.col("t3f1"), post.col("con1"));
    EXPECT_LT(post.col("con1"), post.col("est1"));
    // One column per row of the three-row estimate, in row order.
    EXPECT_EQ(post.col("est2"), post.col("est1") + 1);
    EXPECT_EQ(post.col("est3"), post.col("est2") + 1);
    EXPECT_LT(post.col("est3"), post.col("lsm1"));
    EXPECT_LT(post.col("lsm8"), post.col("dif1"));
    EXPECT_LT(post.col("dif28"), post.col("logf"));
    const double s = posterior_reference()["SSW"] / 32;  // the residual variance at the estimates
    std::map<std::string, double> ref;
    {
        const Table t = load_table(reference_dir() / "oneway_statements.csv");
        for (size_t i = 0; i < t.rows.size(); ++i) ref[t.cell(i, "quantity")] = std::stod(t.cell(i, "value"));
    }
    std::map<std::string, double> sum;
    for (size_t r = 0; r < post.rows.size(); ++r) {
        std::vector<double> mu;
        for (int g = 0; g < 8; ++g) mu.push_back(cell(post, r, "beta1") + cell(post, r, "beta" + std::to_string(g + 2)));
        // Every value of the draw is its row of the drawn means.
        std::map<std::string, double> want;
        for (int g = 0; g < 8; ++g) want["lsm" + std::to_string(g + 1)] = mu[size_t(g)];
        int d = 0;
        for (int i = 0; i < 8; ++i)
            for (int j = i + 1; j < 8; ++j) want["dif" + std::to_string(++d)] = mu[size_t(i)] - mu[size_t(j)];
        want["est1"] = mu[0] - mu[1];
        want["est2"] = mu[0] - mu[2];
        // The third row is not estimable: missing on every draw.
        ASSERT_EQ(examples_test::trim(post.cell(r, "est3")), ".") << "est3 on draw " << r;
        // The contrast's variance at the estimates is 2 s / 5.
        want["con1"] = (mu[0] - mu[1]) * (mu[0] - mu[1]) / (2 * s / 5);
        for (const auto& [name, v] : want) {
            const double got = cell(post, r, name);
            ASSERT_NEAR(got, v, 1e-9 * (1 + std::fabs(v))) << name << " on draw " << r;
            sum[name] += got / double(post.rows.size());
        }
    }
    // The posterior means are the LS-means (and their differences) whatever
    // the variance: 4 Monte Carlo standard errors of the draws.
    const double var_mean = ref["post_var_sigma2"] / 5;
    for (const auto& [name, m] : sum) {
        if (name == "con1") continue;
        const double v = name[0] == 'l' ? var_mean : 2 * var_mean;
        // The second row of the estimate is the difference of groups 1 and 3.
        EXPECT_NEAR(m, ref[name == "est2" ? "dif2" : name], 4 * std::sqrt(v / double(post.rows.size()))) << name;
    }
}

// An ESTIMATE of several rows is an estimate per row: each row of the
// Estimates table under its own label is its difference of LS-means (the
// Diffs table), and the row that cannot be estimated is missing alone.
TEST(KorvelPrior, EachRowOfAnEstimateIsItsOwnEstimate) {
    const auto& run = example();
    const Table est = load_table(run.out / "s4_estimates.csv");
    const Table diffs = load_table(run.out / "s4_diffs.csv");
    ASSERT_EQ(est.rows.size(), 3u);
    ASSERT_GE(diffs.rows.size(), 2u);
    EXPECT_EQ(est.cell(0, "Label"), "g1 - g2");
    EXPECT_EQ(est.cell(1, "Label"), "g1 - g3");
    EXPECT_EQ(est.cell(2, "Label"), "g8 effect");
    for (size_t r = 0; r < 2; ++r) {
        ASSERT_EQ(diffs.cell(r, "_g"), std::to_string(r + 2));
        for (const char* c : {"Estimate", "StdErr", "tValue"})
            EXPECT_NEAR(cell(est, r, c), cell(diffs, r, c), 1e-10) << c << " of row " << r;
    }
    EXPECT_EQ(est.cell(2, "Estimate"), ".");
    // The log says why that row is missing, once (not once per draw).
    const std::string warning = "WARNING: The estimate g8 effect is not estimable; its row shows missing values.";
    const size_t at = run.log.find(warning);
    EXPECT_NE(at, std::string::npos) << run.log;
    if (at != std::string::npos) EXPECT_EQ(run.log.find(warning, at + 1), std::string::npos) << run.log;
}

TEST(KorvelPrior, SplitPlotStatementsAreTheirRowsOfTheDrawnEffects) {
    const auto& run = example();
    const Table post = load_table(run.out / "plots.csv");
    ASSERT_EQ(post.rows.size(), 500u);
    for (const char* name : {"beta16", "slf1", "slf3", "con1", "est1", "est2", "lsm1", "lsm12", "dif1", "dif3"})
        ASSERT_GE(post.col(name), 0) << name;
    EXPECT_LT(post.col("lsm12"), post.col("dif1"));
    EXPECT_LT(post.col("slf3"), post.col("con1"));
    // The covariance of the solution at the estimates, as the CovB table shows it.
    const Table covb = load_table(run.out / "s5_covb.csv");
    ASSERT_EQ(covb.rows.size(), 16u) << run.out;
    std::vector<std::vector<double>> c(16, std::vector<double>(16));
    for (size_t i = 0; i < 16; ++i)
        for (size_t j = 0; j < 16; ++j) c[i][j] = std::stod(covb.cell(i, "Col" + std::to_string(j + 1)));
    // Columns: intercept, A1-A3, B1-B3, A*B11 ... A*B33.
    auto cell_row = [](int a, int b) {
        std::vector<double> l(16, 0.0);
        l[0] = 1;
        l[size_t(1 + a)] = 1;
        l[size_t(4 + b)] = 1;
        l[size_t(7 + 3 * a + b)] = 1;
        return l;
    };
    auto a_row = [&](int a) {
        std::vector<double> l(16, 0.0);
        for (int b = 0; b < 3; ++b)
            for (size_t k = 0; k < 16; ++k) l[k] += cell_row(a, b)[k] / 3;
        return l;
    };
    auto minus = [](std::vector<double> x, const std::vector<double>& y) {
        for (size_t k = 0; k < x.size(); ++k) x[k] -= y[k];
        return x;
    };
    auto dot = [](const std::vector<double>& l, const std::vector<double>& b) {
        double v = 0;
        for (size_t k = 0; k < l.size(); ++k) v += l[k] * b[k];
        return v;
    };
    for (size_t r = 0; r < post.rows.size(); ++r) {
        std::vector<double> b(16);
        for (size_t k = 0; k < 16; ++k) b[k] = cell(post, r, "beta" + std::to_string(k + 1));
        std::map<std::string, double> want;
        for (int a = 0; a < 3; ++a) {
            want["lsm" + std::to_string(a + 1)] = dot(a_row(a), b);
            for (int bb = 0; bb < 3; ++bb) want["lsm" + std::to_string(4 + 3 * a + bb)] = dot(cell_row(a, bb), b);
            want["slf" + std::to_string(a + 1)] =
                f_statistic({minus(cell_row(a, 0), cell_row(a, 1)), minus(cell_row(a, 0), cell_row(a, 2))}, b, c);
        }
        want["dif1"] = dot(minus(a_row(0), a_row(1)), b);
        want["dif2"] = dot(minus(a_row(0), a_row(2)), b);
        want["dif3"] = dot(minus(a_row(1), a_row(2)), b);
        want["est1"] = want["dif1"];
        want["con1"] = f_statistic({minus(a_row(0), a_row(1)), minus(a_row(1), a_row(2))}, b, c);
        for (const auto& [name, v] : want)
            ASSERT_NEAR(cell(post, r, name), v, 1e-6 * (1 + std::fabs(v))) << name << " on draw " << r;
        // The estimate over the first whole plot's random effect.
        const double e2 = dot(cell_row(0, 0), b) + cell(post, r, "gam1");
        ASSERT_NEAR(cell(post, r, "est2"), e2, 1e-6 * (1 + std::fabs(e2))) << "est2 on draw " << r;
    }
}

// ---- Statements with a random part ----

TEST(KorvelPrior, RandomPartStatementsAreTheirRowsOfTheDrawnEffects) {
    const Table post = load_table(example().out / "post.csv");
    ASSERT_TRUE(post.exists);
    for (const char* name : {"gam8", "con1", "con2", "est1", "est2", "est3"}) ASSERT_GE(post.col(name), 0) << name;
    EXPECT_LT(post.col("gam8"), post.col("con1"));
    EXPECT_LT(post.col("con2"), post.col("est1"));
    // Covariances of the rows' estimates at the estimates, from the dense
    // inverse of the mixed-model equations in R.
    auto ref = posterior_reference("oneway_random_rows.csv");
    const double m11 = ref["m11"], m21 = ref["m21"], m22 = ref["m22"], det = m11 * m22 - m21 * m21;
    const size_t first = post.rows.size() - 10000;
    std::map<std::string, std::vector<double>> drawn;
    for (size_t r = first; r < post.rows.size(); ++r) {
        const double b = cell(post, r, "beta1");
        std::vector<double> u;
        double ubar = 0;
        for (int g = 1; g <= 8; ++g) {
            u.push_back(cell(post, r, "gam" + std::to_string(g)));
            ubar += u.back() / 8;
        }
        const double w1 = b, w2 = b + u[0];
        std::map<std::string, double> want = {
            {"est1", b + u[0]},
            {"est2", u[0] - u[1]},
            {"est3", b + ubar},
            {"con1", (u[0] - u[1]) * (u[0] - u[1]) / ref["pev_diff12"]},
            {"con2", (w1 * w1 * m22 - 2 * w1 * w2 * m21 + w2 * w2 * m11) / det / 2},
        };
        for (const auto& [name, v] : want) {
            const double got = cell(post, r, name);
            ASSERT_NEAR(got, v, 1e-6 * (1 + std::fabs(v))) << name << " on draw " << r;
            drawn[name].push_back(got);
        }
    }
    // Posterior means by integration in R, within four Monte Carlo errors
    // (the rejection sample's draws are independent).
    const std::pair<const char*, const char*> means[] = {
        {"est1", "group1"}, {"est2", "diff12"}, {"est3", "average"}, {"con1", "f12"}};
    for (const auto& [column, key] : means) {
        const std::vector<double>& x = drawn[column];
        const double n = double(x.size());
        double m = 0, v = 0;
        for (double d : x) m += d / n;
        for (double d : x) v += (d - m) * (d - m) / (n - 1);
        const std::string k = key;
        const double sd = ref.count("var_" + k) ? std::sqrt(ref["var_" + k]) : std::sqrt(v);
        EXPECT_NEAR(m, ref["mean_" + k], 4 * sd / std::sqrt(n)) << column;
        if (ref.count("var_" + k)) EXPECT_NEAR(v, ref["var_" + k], 0.1 * ref["var_" + k]) << column;
    }
}

// The statements' rows are gathered again for the sample without a second
// word in the log: each note or error of a statement appears once.
TEST(KorvelPrior, StatementMessagesAreGivenOnce) {
    const auto run = kRuns.once("once", "proc korvel data=oneway;\n  class g;\n  model y = g;\n"
                                        "  random intercept;\n"
                                        "  estimate 'no such' g 1 -1 | g 1;\n"
                                        "  lsmeans g / at y=1;\n"
                                        "  lsmeans g / diff adjust=dunnett;\n"
                                        "  prior / nsample=20 seed=3 out=once;\nrun;\n");
    EXPECT_LE(run.status, host::cli::kExitStepFailed) << run.out;
    EXPECT_TRUE(fs::exists(run.out / "once.csv")) << run.log;
    for (const char* text : {"The random-effects part of an ESTIMATE statement names no effect",
                             "AT is not used: the model has no covariates.",
                             "ADJUST=DUNNETT compares with a control"}) {
        size_t count = 0;
        for (size_t at = run.log.find(text); at != std::string::npos; at = run.log.find(text, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << text << "\n" << run.log;
    }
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
        {"mdata_short", "prior / mdata=prior_mshort out=p;", "The MDATA= data set"},
        {"mdata_vars", "prior / mdata=prior_ig out=p;", "A variable that the MDATA= data set needs is absent."},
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

TEST(KorvelPrior, MatrixDataSetGivesTheFactorOfTheFixedEffects) {
    // The leading block 4 of MDATA= (in either form): every draw of the mean
    // is its solution (ybar at any variances of this balanced layout) plus
    // a normal of variance 1/4.
    const OneWay o = oneway();
    for (const char* data : {"prior_m", "prior_mb"}) {
        const std::string text = std::string("proc korvel data=oneway;\n  class g;\n  model y = / solution;\n") +
                                 "  random intercept / subject=g;\n  prior flat / nsample=2000 seed=4 alg=is mdata=" +
                                 data + " out=m;\nrun;\n";
        const auto run = kRuns.once(std::string("mdata_") + data, text);
        EXPECT_LE(run.status, host::cli::kExitWarnings) << data << " see " << run.out;
        const Table m = load_table(run.out / "m.csv");
        ASSERT_EQ(m.rows.size(), 2000u) << data;
        std::vector<double> z;
        for (double b : column(m, "beta1")) z.push_back(2 * (b - o.mean));
        auto phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
        EXPECT_LT(prior_test::ks_distance(z, phi), prior_test::ks_critical(z.size())) << data;
        const Table post = load_table(run.out / "s1_posterior.csv");
        std::string named;
        for (size_t i = 0; i < post.rows.size(); ++i)
            if (examples_test::trim(post.cell(i, "Descr")) == "Fixed-Effects Matrix Data")
                named = examples_test::trim(post.cell(i, "Value"));
        EXPECT_EQ(named, "WORK." + [](std::string t) {
            for (char& c : t) c = char(std::toupper(c));
            return t;
        }(data)) << data;
    }
}

TEST(KorvelPrior, AnovaMethodSamplesTheRestrictedPosterior) {
    // Under METHOD=TYPE3 the sampler evaluates the restricted likelihood; a
    // RANDOM effect without SUBJECT= gives one block of eight effects.
    const auto run = kRuns.once("type3", "proc korvel data=oneway method=type3;\n  class g;\n  model y = ;\n"
                                         "  random g / solution;\n  prior flat / nsample=100 seed=2 alg=is out=t "
                                         "outg=tg grid=(1 2.5 0.3 4, 1 0.8 1.4 2);\nrun;\n");
    EXPECT_LE(run.status, host::cli::kExitWarnings) << "see " << run.out;
    const Table g = load_table(run.out / "tg.csv");
    ASSERT_EQ(g.rows.size(), 16u) << run.out;
    const Table reml = load_table(reference_dir() / "oneway_reml.csv");
    int matched = 0;
    for (size_t i = 0; i < g.rows.size(); ++i)
        for (size_t r = 0; r < reml.rows.size(); ++r)
            if (std::stod(reml.cell(r, "su")) == std::stod(g.cell(i, "CovP1")) &&
                std::stod(reml.cell(r, "se")) == std::stod(g.cell(i, "CovP2"))) {
                EXPECT_NEAR(std::stod(g.cell(i, "LogF")), -0.5 * std::stod(reml.cell(r, "reml")), 1e-6);
                ++matched;
            }
    EXPECT_EQ(matched, 4);
    const Table t = load_table(run.out / "t.csv");
    EXPECT_EQ(t.rows.size(), 100u);
    EXPECT_GE(t.col("gam8"), 0);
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

// Every algorithm under both priors on three random-intercept models ends
// with its sample or with the message that stops it (550: acceptance too
// low; 543: the bound search did not converge), and never with a silent
// short sample. On the balanced one-way layout the draws match the
// posterior moments integrated in R: flat (oneway_posterior.csv) and
// Jeffreys, whose prior is the root of the determinant of the expected
// information (oneway_jeffreys.csv: lam = se + 5 su and se independent
// inverse gammas with shapes 3.5 and 16, cut to su >= 0).
TEST(KorvelPrior, EveryAlgorithmAndPriorEndsWithItsSampleOrItsMessage) {
    struct Model {
        const char* name;
        const char* statements;
        int64_t nsample;
    };
    const Model models[] = {
        {"oneway", "proc korvel data=oneway;\n  class g;\n  model y = ;\n  random intercept / subject=g;\n", 3000},
        {"dyestuff", "proc korvel data=dyestuff;\n  class Batch;\n  model Yield = ;\n  random intercept / subject=Batch;\n",
         200},
        {"splitplot", "proc korvel data=splitplot;\n  class wp A B;\n  model y = A B A*B;\n  random intercept / subject=wp;\n",
         200},
    };
    auto& runs = examples_test::program_runs("ovr_prior_cells");
    for (const Model& m : models)
        for (const char* prior : {"", "flat"})
            for (const char* alg : {"rs", "is", "ic", "rwc"}) {
                const std::string name = std::string(m.name) + "_" + (*prior ? prior : "jeffreys") + "_" + alg;
                SCOPED_TRACE(name);
                const std::string text = std::string(m.statements) + "  prior " + prior +
                                         " / nsample=" + std::to_string(m.nsample) + " seed=2 alg=" + alg +
                                         " out=o;\nrun;\n";
                const examples_test::ProgramRun run = runs.once(name, text);
                EXPECT_LE(run.status, host::cli::kExitWarnings) << run.log;
                const Table o = load_table(run.out / "o.csv");
                const bool stopped = run.log.find("acceptance rate of the posterior sampling is too low") !=
                                         std::string::npos ||
                                     run.log.find("log ratio bound did not converge") != std::string::npos;
                ASSERT_TRUE(o.exists || stopped) << run.log;
                const std::vector<double> sample = o.exists ? column(o, "sample") : std::vector<double>{};
                const bool complete = !sample.empty() && sample.back() == double(m.nsample);
                EXPECT_TRUE(complete || stopped) << run.out;
                // On the split plot the automatic base has lighter tails than the
                // posterior towards a small residual variance (the whole-plot
                // variance at 0): the log ratio has no largest value, and the
                // bound search says so. Every other cell draws its sample.
                if (std::string(m.name) == "splitplot" && std::string(alg) == "rs")
                    EXPECT_NE(run.log.find("log ratio bound did not converge"), std::string::npos) << run.log;
                else
                    EXPECT_TRUE(complete) << run.log;
                if (std::string(m.name) != "oneway" || !complete) continue;
                auto ref = posterior_reference(*prior ? "oneway_posterior.csv" : "oneway_jeffreys.csv");
                // Rejection sampling: the rows after its last restart.
                size_t first = 0;
                if (std::string(alg) == "rs") first = sample.size() - size_t(m.nsample);
                std::vector<double> w;
                if (std::string(alg) == "is") {
                    const std::vector<double> lr = column(o, "logratio");
                    const double top = *std::max_element(lr.begin(), lr.end());
                    for (double v : lr) w.push_back(std::exp(v - top));
                }
                for (const char* q : {"su", "se"}) {
                    const std::vector<double> all = column(o, q[1] == 'u' ? "covp1" : "covp2");
                    const std::vector<double> x(all.begin() + long(first), all.end());
                    double mean = 0, se = 0;
                    if (!w.empty()) {
                        double sw = 0, sw2 = 0;
                        for (size_t i = 0; i < x.size(); ++i) {
                            mean += w[i] * x[i];
                            sw += w[i];
                            sw2 += w[i] * w[i];
                        }
                        mean /= sw;
                        se = std::sqrt(ref[std::string("var_") + q] * sw2 / (sw * sw));
                    } else if (std::string(alg) == "rs") {
                        for (double v : x) mean += v / double(x.size());
                        se = std::sqrt(ref[std::string("var_") + q] / double(x.size()));
                    } else {
                        batch_mean(x, &mean, &se);
                        se = std::max(se, std::sqrt(ref[std::string("var_") + q] / double(x.size())));
                    }
                    EXPECT_NEAR(mean, ref[std::string("mean_") + q], 4.5 * se) << q;
                }
            }
}

// The Jeffreys log posterior is the same on the SPARSE road as on the dense
// one (there the expected information is twice the average information less
// the observed Hessian), at points of a grid of two unbalanced models.
TEST(KorvelPrior, SparseRoadHasTheJeffreysPosteriorOfTheDenseRoad) {
    auto& runs = examples_test::program_runs("ovr_prior_sparse");
    const std::pair<const char*, const char*> models[] = {
        {"splitplot", "data=splitplot;\n  class wp A B;\n  model y = A B;\n  random wp;\n"},
        {"dyestuff", "data=dyestuff;\n  class Batch;\n  model Yield = ;\n  random Batch;\n"},
    };
    const char* grids[] = {"grid=(1 3 6, 0.5 0.9 1.5)", "grid=(800 1800 3000, 2000 2500 4000)"};
    for (size_t m = 0; m < 2; ++m) {
        SCOPED_TRACE(models[m].first);
        std::vector<Table> tables;
        for (const char* road : {"", " sparse"}) {
            const examples_test::ProgramRun run =
                runs.once(std::string(models[m].first) + (*road ? "_sparse" : "_dense"),
                          std::string("proc korvel") + road + " " + models[m].second +
                              "  prior / nsample=1 trans=exp outg=g " + grids[m] + ";\nrun;\n");
            ASSERT_LE(run.status, host::cli::kExitWarnings) << run.log;
            tables.push_back(load_table(run.out / "g.csv"));
        }
        ASSERT_EQ(tables[0].rows.size(), 9u);
        ASSERT_EQ(tables[1].rows.size(), 9u);
        for (size_t i = 0; i < 9; ++i) {
            const double dense = std::stod(tables[0].cell(i, "LogF")), sparse = std::stod(tables[1].cell(i, "LogF"));
            EXPECT_NEAR(sparse, dense, 1e-7 * (1 + std::fabs(dense))) << i;
        }
    }
}

// TRANS= chooses the information whose rows make the transformation: the
// observed information at the estimates, its expectation there, or the
// Hessian at the MIVQUE0 estimates (the default). Row 1 of T is
// (H11 / H21, 1), here against the three informations written out in R
// (examples/tests/reference/korvel_prior_transforms.R). The bare words act
// as the TRANS= values they name; a word that disagrees with TRANS=, and the
// words the sampler has no use for, are named in a note.
TEST(KorvelPrior, TransformationSourceFollowsTrans) {
    const Table ref_table = load_table(fs::path(OVR_EXAMPLES_DIR) / "tests" / "reference" / "korvel_prior_transforms.csv");
    ASSERT_TRUE(ref_table.exists);
    std::map<std::string, double> ref;
    for (size_t i = 0; i < ref_table.rows.size(); ++i)
        ref[ref_table.cell(i, "quantity")] = std::stod(ref_table.cell(i, "value"));
    auto& runs = examples_test::program_runs("ovr_prior_trans");
    struct Case {
        const char* name;
        const char* options;
        const char* source;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"default", "", "mivque0", {}},
        {"trans_mivque0", "trans=mivque0", "mivque0", {}},
        {"trans_obs", "trans=obs", "observed", {}},
        {"trans_observed", "trans=observed", "observed", {}},
        {"trans_exp", "trans=exp", "expected", {}},
        {"trans_expected", "transform=expected", "expected", {}},
        {"bare_obs", "obs", "observed", {}},
        {"bare_expected", "expected", "expected", {}},
        {"bare_mivque0", "mivque0", "mivque0", {}},
        {"bare_against_trans", "trans=exp obs indchain", "expected", {"OBS"}},
        {"unused_words", "ratio onechain vcdf maxfunc=5 conv=1e-8 nchain=2", "mivque0",
         {"RATIO", "ONECHAIN", "VCDF", "MAXFUNC=", "CONV=", "NCHAIN="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const examples_test::ProgramRun run = runs.once(
            c.name, std::string("proc korvel data=splitplot;\n  class wp A B;\n  model y = A B;\n"
                                "  random intercept / subject=wp;\n  prior / nsample=20 seed=1 out=t ptrans ") +
                        c.options + ";\nrun;\n");
        ASSERT_LE(run.status, host::cli::kExitWarnings) << run.log;
        const Table trans = load_table(run.out / "s1_trans.csv");
        ASSERT_EQ(trans.rows.size(), 2u) << run.out;
        EXPECT_NEAR(examples_test::table_number(trans, 0, "CovP1"), ref[std::string("t00_") + c.source],
                    1e-5 * ref[std::string("t00_") + c.source]);
        EXPECT_EQ(examples_test::table_number(trans, 0, "CovP2"), 1);
        EXPECT_EQ(examples_test::table_number(trans, 1, "CovP1"), 0);
        EXPECT_EQ(examples_test::table_number(trans, 1, "CovP2"), 1);
        size_t notes = 0;
        for (size_t at = run.log.find("has no effect on the posterior sampling"); at != std::string::npos;
             at = run.log.find("has no effect on the posterior sampling", at + 1))
            ++notes;
        EXPECT_EQ(notes, c.notes.size()) << run.log;
        for (const std::string& word : c.notes)
            EXPECT_NE(run.log.find("The PRIOR option " + word + " has no effect"), std::string::npos) << word;
        const Table t = load_table(run.out / "t.csv");
        EXPECT_EQ(t.rows.size(), 20u);
    }
    // The MIVQUE0 estimates in R are those of METHOD=MIVQUE0.
    const examples_test::ProgramRun miv = runs.once(
        "mivque0_fit", "proc korvel data=splitplot method=mivque0;\n  class wp A B;\n  model y = A B;\n"
                       "  random intercept / subject=wp;\nrun;\n");
    const Table cp = load_table(miv.out / "s1_covparms.csv");
    ASSERT_EQ(cp.rows.size(), 2u) << miv.out;
    EXPECT_NEAR(examples_test::table_number(cp, 0, "Estimate"), ref["mivque0_su"], 1e-6 * ref["mivque0_su"]);
    EXPECT_NEAR(examples_test::table_number(cp, 1, "Estimate"), ref["mivque0_se"], 1e-6 * ref["mivque0_se"]);
}

// The documented forms of the PRIOR options, each run beside the spelling it
// stands for: ALG=IC is the independence chain, SAMPLES=n the sample count,
// TRANS=OBS, EXP and MIVQUE0 the sources of the transformation, LOGNOTE=n
// the interval of UPDATE=n, POPT=n the flag POPT, START= a list of start
// values and START=MODE the flag MODE. Each pair draws the same sample with
// the same seed; DIVISOR= divides each listed base component; TRANS=MODE,
// not a source, is refused.
TEST(KorvelPrior, DocumentedOptionFormsActAsTheirSpellings) {
    auto& runs = examples_test::program_runs("ovr_prior_forms");
    auto run = [&](const std::string& name, const std::string& options) {
        return runs.once(name, "proc korvel data=oneway;\n  class g;\n  model y = ;\n  random intercept / subject=g;\n"
                               "  prior / seed=3 out=draws " + options + ";\nrun;\n");
    };
    struct Case {
        const char* name;
        const char* form;
        const char* spelling;
    };
    const std::vector<Case> cases = {
        {"alg", "nsample=20 alg=ic", "nsample=20 alg=indchain"},
        {"samples", "samples=20", "nsample=20"},
        {"trans_obs", "nsample=20 trans=obs", "nsample=20 trans=observed"},
        {"trans_exp", "nsample=20 trans=exp", "nsample=20 trans=expected"},
        {"trans_mivque0", "nsample=20 trans=mivque0", "nsample=20"},
        {"lognote", "nsample=20 lognote=5", "nsample=20 update=5"},
        {"popt", "nsample=20 popt=1", "nsample=20 popt"},
        {"start_list", "nsample=20 start=0.5 1", "nsample=20 start=0.5, 1"},
        {"start_mode", "nsample=20 start=mode", "nsample=20 mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        const examples_test::ProgramRun a = run(std::string(c.name) + "_form", c.form);
        const examples_test::ProgramRun b = run(std::string(c.name) + "_spelling", c.spelling);
        ASSERT_EQ(a.status, 0) << a.log;
        ASSERT_EQ(b.status, 0) << b.log;
        const Table ta = load_table(a.out / "draws.csv"), tb = load_table(b.out / "draws.csv");
        ASSERT_TRUE(ta.exists && tb.exists);
        ASSERT_EQ(ta.rows.size(), 20u);
        EXPECT_EQ(ta.rows, tb.rows);
    }
    // Progress notes every 5 samples: at 5, 10, 15 and 20.
    const examples_test::ProgramRun noted = run("lognote_count", "nsample=20 lognote=5");
    std::size_t notes = 0;
    for (std::size_t at = noted.log.find("posterior samples drawn"); at != std::string::npos;
         at = noted.log.find("posterior samples drawn", at + 1))
        ++notes;
    EXPECT_EQ(notes, 4u) << noted.log;

    // DIVISOR= divides each base component it lists: the group variance's by
    // 2, the residual variance's by 3 (both scale parameters of an inverse
    // gamma).
    const Table plain = load_table(run("divisor_none", "nsample=5").out / "s1_base.csv");
    const Table divided = load_table(run("divisor_list", "nsample=5 divisor=2 3").out / "s1_base.csv");
    ASSERT_TRUE(plain.exists && divided.exists);
    ASSERT_EQ(plain.rows.size(), 2u);
    ASSERT_EQ(divided.rows.size(), 2u);
    const double by[] = {2, 3};
    for (std::size_t r = 0; r < 2; ++r)
        for (const char* parm : {"Parm1", "Parm2"})
            EXPECT_NEAR(examples_test::table_number(divided, r, parm), examples_test::table_number(plain, r, parm) / by[r],
                        1e-12 * std::fabs(examples_test::table_number(plain, r, parm)))
                << "component " << r + 1 << " " << parm;

    const examples_test::ProgramRun mode = run("trans_mode", "nsample=5 trans=mode");
    EXPECT_NE(mode.status, 0);
    EXPECT_NE(mode.log.find("MODE is not a valid value of TRANS"), std::string::npos) << mode.log;
    EXPECT_FALSE(fs::exists(mode.out / "draws.csv"));
}

}  // namespace
