// The posterior sampler on models whose posterior is known: the residual
// variance alone (inverse gamma in closed form) and a balanced one-way
// random-effects model (moments and CDF values by numerical integration in
// R), for the four algorithms, with fixed seeds.
#include <gtest/gtest.h>

#include <cmath>

#include "common/numeric/distributions.h"
#include "korvel/prior/kor_posterior.h"
#include "korvel/prior/tests/prior_test_support.h"

namespace {

using prior_test::Capture;

// -2 log L of the residual variance alone: N* log s + RSS / s + constant.
constexpr double kNstar = 19, kRss = 25;

KorPosteriorTarget residual_target() {
    KorPosteriorTarget t;
    t.n = 1;
    t.residual_only = true;
    t.residual_constant = 3.5;
    t.residual_quad = kRss;
    t.observation_count = int32_t(kNstar);
    const double s = kRss / kNstar;
    t.estimates = {s};
    t.lower = {1e-12};
    t.upper = {kKorLargest};
    t.asymptotic_cov = {2 * s * s / kNstar};
    t.held = {0};
    t.kind = {kKorParamVariance};
    t.un_order = {0};
    t.random_columns = false;
    return t;
}

// Mean and its standard error over batches (chains are autocorrelated).
void batch_mean(const std::vector<double>& x, double* mean, double* se) {
    const size_t b = 50, per = x.size() / b;
    std::vector<double> m(b, 0.0);
    double all = 0;
    for (size_t i = 0; i < b * per; ++i) m[i / per] += x[i] / double(per);
    for (double v : m) all += v / double(b);
    double ss = 0;
    for (double v : m) ss += (v - all) * (v - all);
    *mean = all;
    *se = std::sqrt(ss / double(b - 1) / double(b));
}

TEST(PriorSampler, ResidualVarianceAloneIsInverseGamma) {
    struct Case {
        int32_t prior;
        int32_t alg;
    } cases[] = {{kKorPriorJeffreys, kKorIndependenceChain}, {kKorPriorFlat, kKorImportance},
                 {kKorPriorJeffreys, kKorRejection}, {kKorPriorFlat, kKorRandomWalk}};
    for (const auto& c : cases) {
        SCOPED_TRACE("prior " + std::to_string(c.prior) + " algorithm " + std::to_string(c.alg));
        KorPosteriorTarget tg = residual_target();
        KorPriorOptions opt;
        opt.prior_type = c.prior;
        opt.algorithm = c.alg;
        opt.nsample = 20000;
        uint32_t seed = 1;
        Capture cap;
        KorPosteriorResult res;
        ASSERT_EQ(kor_sample_posterior(tg, opt, &seed, cap.report(), &res), 0);
        ASSERT_EQ(cap.rows.size(), 20000u);
        const double shape = kNstar / 2 - (c.prior == kKorPriorFlat ? 1 : 0), scale = kRss / 2;
        std::vector<double> s2, prec;
        for (const auto& r : cap.rows) {
            s2.push_back(r[0]);
            prec.push_back(1 / r[0]);
        }
        const double mean = scale / (shape - 1);
        const double sd = mean / std::sqrt(shape - 2);
        if (c.alg == kKorRandomWalk) {
            double m = 0, se = 0;
            batch_mean(s2, &m, &se);
            EXPECT_NEAR(m, mean, 4 * se);
            EXPECT_LT(se, 0.1 * sd);
            continue;
        }
        // The automatic base is the posterior itself: the log ratio is the
        // same on every draw and the draws are exact.
        if (c.alg != kKorRejection) {
            const double r0 = cap.rows[0][3];
            for (const auto& r : cap.rows) ASSERT_NEAR(r[3], r0, 1e-9 * (1 + std::fabs(r0)));
        }
        const double d = prior_test::ks_distance(prec, [&](double q) {
            double lower = 0, upper = 0, dens = 0;
            ovr::numeric::incomplete_gamma(q * scale, shape, &lower, &upper, &dens);
            return lower;
        });
        EXPECT_LT(d, prior_test::ks_critical(prec.size()));
        double m = 0;
        for (double v : s2) m += v / double(s2.size());
        EXPECT_NEAR(m, mean, 4 * sd / std::sqrt(double(s2.size())));
    }
}

struct OneWayCase : ::testing::Test {
    prior_test::OneWay model;
    std::map<std::string, double> ref = prior_test::named_values("oneway_posterior.csv");
    void SetUp() override {
        model.ssb = ref["SSB"];
        model.ssw = ref["SSW"];
    }
    KorPosteriorTarget target() { return model.target(ref["est_su"], ref["est_se"]); }
};

// Each algorithm under each prior against the moments of the posterior by
// numerical integration (the Jeffreys posterior: lam = se + 5 su and se
// independent inverse gammas cut to su >= 0).
TEST_F(OneWayCase, PosteriorMomentsAndCdfForEachAlgorithmAndPrior) {
    for (int32_t prior : {kKorPriorFlat, kKorPriorJeffreys})
    for (int32_t alg : {kKorRejection, kKorImportance, kKorIndependenceChain, kKorRandomWalk}) {
        SCOPED_TRACE("prior " + std::to_string(prior) + " algorithm " + std::to_string(alg));
        if (prior == kKorPriorJeffreys) {
            const auto moments = prior_test::named_values("oneway_jeffreys.csv");
            for (const auto& [key, value] : moments) ref[key] = value;
        }
        KorPosteriorTarget tg = target();
        KorPriorOptions opt;
        opt.prior_type = prior;
        opt.algorithm = alg;
        opt.nsample = 40000;
        uint32_t seed = 20261215;
        Capture cap;
        KorPosteriorResult res;
        ASSERT_EQ(kor_sample_posterior(tg, opt, &seed, cap.report(), &res), 0);
        ASSERT_FALSE(cap.rows.empty());
        // Rejection sampling keeps the rows after its last restart.
        std::vector<std::vector<double>> rows;
        for (const auto& r : cap.rows)
            if (alg != kKorRejection || r[2] - r[3] <= res.bounds.back().log_bound) rows.push_back(r);
        if (alg == kKorRejection) rows.erase(rows.begin(), rows.end() - std::min<size_t>(rows.size(), size_t(res.samples)));
        std::vector<double> w(rows.size(), 1.0);
        if (alg == kKorImportance) {
            double top = -INFINITY;
            for (const auto& r : rows) top = std::max(top, r[4]);
            for (size_t i = 0; i < rows.size(); ++i) w[i] = std::exp(rows[i][4] - top);
        }
        double sw = 0, sw2 = 0;
        for (double v : w) {
            sw += v;
            sw2 += v * v;
        }
        const double ess = sw * sw / sw2;
        for (int32_t j : {0, 1}) {
            const std::string name = j == 0 ? "su" : "se";
            std::vector<double> x;
            double m = 0;
            for (size_t i = 0; i < rows.size(); ++i) {
                x.push_back(rows[i][size_t(j)]);
                m += w[i] * rows[i][size_t(j)] / sw;
            }
            double se = std::sqrt(ref["var_" + name] / ess);
            if (alg == kKorIndependenceChain || alg == kKorRandomWalk) batch_mean(x, &m, &se);
            EXPECT_NEAR(m, ref["mean_" + name], 4.5 * se) << name;
        }
        if (alg == kKorRejection || alg == kKorImportance)
            for (double q : {0.5, 1.0, 2.0, 4.0}) {
                char key[32];
                std::snprintf(key, sizeof key, "cdf_su_%g", q);
                double p = 0;
                for (size_t i = 0; i < rows.size(); ++i) p += (rows[i][0] <= q ? w[i] : 0) / sw;
                const double want = ref[key];
                EXPECT_NEAR(p, want, 4.5 * std::sqrt(want * (1 - want) / ess) + 1e-3) << key;
            }
        if (alg != kKorImportance) {
            EXPECT_GT(res.boundary_rate, 0);
            EXPECT_GT(res.sampling_rate, 0.05);
        }
    }
}

TEST_F(OneWayCase, LogPosteriorMatchesReferenceAtPoints) {
    KorPosteriorTarget tg = target();
    KorPriorOptions flat, jeff;
    flat.prior_type = kKorPriorFlat;
    jeff.prior_type = kKorPriorJeffreys;
    double h[5];
    for (const auto& r : prior_test::read_csv("oneway_reml.csv")) {
        const double th[2] = {std::stod(r[0]), std::stod(r[1])};
        EXPECT_NEAR(kor_neg2_log_posterior(tg, flat, th, th, h), std::stod(r[2]), 1e-9);
        EXPECT_NEAR(kor_neg2_log_posterior(tg, jeff, th, th, h), std::stod(r[4]), 1e-5);
    }
}

TEST_F(OneWayCase, GridRowsCarryBothDensities) {
    KorPosteriorTarget tg = target();
    KorPriorOptions opt;
    opt.prior_type = kKorPriorFlat;
    opt.nsample = 0;
    opt.grid = {{1.0, 2.5, -1.0}, {1.0, 0.8}};
    uint32_t seed = 3;
    Capture cap;
    KorPosteriorResult res;
    ASSERT_EQ(kor_sample_posterior(tg, opt, &seed, cap.report(), &res), 0);
    ASSERT_EQ(cap.grid.size(), 6u);
    EXPECT_TRUE(cap.rows.empty());
    // The last parameter varies fastest.
    EXPECT_EQ(cap.grid[0][0], 1.0);
    EXPECT_EQ(cap.grid[1][1], 0.8);
    EXPECT_EQ(cap.grid[2][0], 2.5);
    std::map<std::pair<double, double>, double> reml;
    for (const auto& r : prior_test::read_csv("oneway_reml.csv"))
        reml[{std::stod(r[0]), std::stod(r[1])}] = std::stod(r[2]);
    for (const auto& g : cap.grid) {
        EXPECT_TRUE(std::isfinite(g[3 - 0 + 0])) << "LogG everywhere";
        auto it = reml.find({g[0], g[1]});
        if (g[0] < 0) {
            EXPECT_TRUE(std::isnan(g[2]));
            EXPECT_TRUE(std::isnan(g[4]));
        } else if (it != reml.end()) {
            EXPECT_NEAR(g[2], -0.5 * it->second, 1e-9);
            EXPECT_NEAR(g[4], g[2] - g[3], 1e-12);
        }
    }
}

TEST_F(OneWayCase, FixedSeedReproducesAndStreamsContinue) {
    auto run = [&](uint32_t* seed) {
        KorPosteriorTarget tg = target();
        KorPriorOptions opt;
        opt.nsample = 300;
        Capture cap;
        KorPosteriorResult res;
        kor_sample_posterior(tg, opt, seed, cap.report(), &res);
        return cap.rows;
    };
    uint32_t a = 17, b = 17;
    const auto first = run(&a);
    EXPECT_EQ(first, run(&b));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, 17u);
    // A second BY group continues the stream rather than repeating it.
    EXPECT_NE(run(&a), first);
}

TEST(PriorSampler, BaseFitRecoversAnExactInverseGamma) {
    std::vector<double> x, y;
    for (int i = 0; i < 20; ++i) {
        x.push_back(0.5 + 0.1 * i);
        y.push_back(2.0 - (1 + 4.25) * std::log(x.back()) - 3.5 / x.back());
    }
    double a = 0, b = 0;
    ASSERT_TRUE(kor_fit_inverse_gamma(x, y, &a, &b));
    EXPECT_NEAR(a, 4.25, 1e-9);
    EXPECT_NEAR(b, 3.5, 1e-9);
    // Too few points: the unit fallback; small fits are floored.
    ASSERT_FALSE(kor_fit_inverse_gamma({1, 2}, {0, 0}, &a, &b));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
}

TEST_F(OneWayCase, BoundsAndFailures) {
    struct Case {
        const char* what;
        std::function<void(KorPosteriorTarget&, KorPriorOptions&)> set;
        int32_t status;
        int32_t message;
        bool rows;
    } cases[] = {
        {"nsearch below 2", [](auto&, auto& o) { o.nsearch = 1; }, 1012, 530, false},
        {"residual not finite", [](auto& t, auto&) { t.estimates[1] = NAN; }, 0, 505, false},
        {"no candidate inside, acceptlow 0",
         [](auto& t, auto& o) {
             t.upper[0] = 1e-9;
             o.acceptlow = 0;
             o.acceptmin = 5;
         },
         0, 550, false},
        {"bound too low restarts",
         [](auto&, auto& o) {
             o.algorithm = kKorRejection;
             o.logrbound_given = true;
             o.logrbound = -1e3;
         },
         0, 542, true},
        {"bound too low raised",
         [](auto&, auto& o) {
             o.algorithm = kKorRejection;
             o.logrbound_given = true;
             o.logrbound = -1e3;
             o.norestart = true;
         },
         0, 541, true},
        // Rejection sampling with a bound far above every log ratio accepts
        // nothing: its rejections count against ACCEPTLOW before any sample.
        {"bound far too high",
         [](auto&, auto& o) {
             o.algorithm = kKorRejection;
             o.logrbound_given = true;
             o.logrbound = 1e3;
         },
         0, 550, false},
        // A bound search that stops short is not a bound: no sampling. (The
        // automatic base is the posterior here, whose log ratio is flat: a
        // given base is not.)
        {"bound search not converged",
         [](auto&, auto& o) {
             o.algorithm = kKorRejection;
             o.base_given = true;
             o.base.items = {kor_inverse_gamma_item(2, 3), kor_inverse_gamma_item(3, 1)};
             o.start = {20.0, 4.0};
             o.maxiter = 1;
         },
         0, 543, false},
        {"grid list count", [](auto&, auto& o) { o.grid = {{1.0}}; }, 1012, 525, false},
        {"empty grid list", [](auto&, auto& o) { o.gridt = {{1.0}, {}}; }, 1012, 524, false},
        {"singular transform", [](auto&, auto& o) { o.transform = {1, 2, 2, 4}; }, 1012, 504, false},
    };
    for (const auto& c : cases) {
        KorPosteriorTarget tg = target();
        KorPriorOptions opt;
        opt.nsample = 200;
        c.set(tg, opt);
        uint32_t seed = 11;
        Capture cap;
        KorPosteriorResult res;
        EXPECT_EQ(kor_sample_posterior(tg, opt, &seed, cap.report(), &res), c.status) << c.what;
        EXPECT_TRUE(cap.said(c.message)) << c.what;
        EXPECT_EQ(!cap.rows.empty(), c.rows) << c.what;
    }
}

}  // namespace

namespace {

TEST(PriorSampler, WishartBaseIsFittedAndDrawnExactly) {
    prior_test::WishartPosterior post;
    KorPosteriorTarget tg = post.target();
    KorPriorOptions opt;
    opt.prior_type = kKorPriorFlat;
    opt.nsample = 20000;
    uint32_t seed = 8;
    Capture cap;
    KorPosteriorResult res;
    ASSERT_EQ(kor_sample_posterior(tg, opt, &seed, cap.report(), &res), 0);
    ASSERT_EQ(res.base.items.size(), 1u);
    const auto& par = res.base.items[0].parameters;
    EXPECT_NEAR(par[0], 9, 1e-6);
    EXPECT_NEAR(par[1], 4, 1e-6);
    EXPECT_NEAR(par[2], 1, 1e-6);
    EXPECT_NEAR(par[3], 3, 1e-6);
    ASSERT_EQ(cap.rows.size(), 20000u);
    const double r0 = cap.rows[0][5];  // covp1..3, logf, logg, logratio
    double m[3] = {0, 0, 0};
    for (const auto& r : cap.rows) {
        ASSERT_NEAR(r[5], r0, 1e-6 * (1 + std::fabs(r0)));
        for (int j = 0; j < 3; ++j) m[j] += r[size_t(j)] / 20000;
    }
    // E S = Psi / (nu - p - 1); the entries' standard deviations are below 0.6.
    const double want[3] = {4.0 / 6, 1.0 / 6, 3.0 / 6};
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m[j], want[j], 4 * 0.6 / std::sqrt(20000.0)) << j;
    EXPECT_EQ(res.rejections, 0);
}

}  // namespace

namespace {

TEST(PriorSampler, WishartFallbackKeepsItsDensityProper) {
    // No search point inside the bounds: nu falls back to 1, which is raised
    // above p - 1 so that the density constant and the Bartlett draw exist.
    prior_test::WishartPosterior post;
    KorPosteriorTarget tg = post.target();
    tg.upper[0] = 1e-9;
    KorPriorOptions opt;
    opt.prior_type = kKorPriorFlat;
    opt.nsample = 0;
    uint32_t seed = 8;
    Capture cap;
    KorPosteriorResult res;
    ASSERT_EQ(kor_sample_posterior(tg, opt, &seed, cap.report(), &res), 0);
    const auto& par = res.base.items[0].parameters;
    EXPECT_NEAR(par[0], 1.1, 1e-12);
    EXPECT_EQ(par[1], 1);
    EXPECT_EQ(par[3], 1);
    EXPECT_TRUE(std::isfinite(res.base.items[0].log_norm));
}

TEST(PriorSampler, TinyGammaVariatesCountAsCandidatesOutside) {
    // A given base ig(0.01, 1): most gamma variates fall below the zero
    // tolerance. Each such draw is a candidate outside the bounds; every
    // sample still gets its row.
    KorPosteriorTarget tg = residual_target();
    KorPriorOptions opt;
    opt.prior_type = kKorPriorFlat;
    opt.algorithm = kKorImportance;
    opt.nsample = 500;
    opt.base_given = true;
    opt.base.items = {kor_inverse_gamma_item(0.01, 1)};
    uint32_t seed = 21;
    Capture cap;
    KorPosteriorResult res;
    ASSERT_EQ(kor_sample_posterior(tg, opt, &seed, cap.report(), &res), 0);
    EXPECT_EQ(cap.rows.size(), 500u);
    EXPECT_EQ(res.samples, 500);
    // P(Gamma(0.01) >= 1e-12) = 1 - 1e-12^0.01 / Gamma(1.01), about 0.24.
    EXPECT_NEAR(res.boundary_rate, 1 - std::pow(1e-12, 0.01) / std::tgamma(1.01), 0.05);
}

}  // namespace

namespace {

TEST(PriorSampler, TooManyParametersEndBeforeAnyWork) {
    // 2 n^2 doubles of work beyond the int32 count: message 351 and the
    // step's error status, before anything of order n^2 is allocated.
    const int32_t n = 40000;
    KorPosteriorTarget tg;
    tg.n = n;
    tg.estimates.assign(size_t(n), 1.0);
    tg.lower.assign(size_t(n), 0.0);
    tg.upper.assign(size_t(n), kKorLargest);
    KorPriorOptions opt;
    uint32_t seed = 1;
    Capture cap;
    KorPosteriorResult res;
    EXPECT_EQ(kor_sample_posterior(tg, opt, &seed, cap.report(), &res), 1012);
    EXPECT_TRUE(cap.said(351));
    EXPECT_TRUE(cap.rows.empty());
}

}  // namespace

namespace {

// Fixed moments of (b, u) that do not depend on theta: p = 2 fixed effects,
// two subject blocks of q = 2 random effects.
struct JointMoments {
    static constexpr int32_t p = 2, q = 2, blocks = 2;
    double sol[2] = {1.5, -0.5};
    double cov[3] = {0.8, 0.3, 0.5};                        // packed C
    double usol[4] = {0.2, -0.1, 0.4, 0.3};                 // u~ of both blocks
    double cross[8] = {0.6, 0.1, -0.2, 0.4, 0.3, 0.0, 0.5, -0.7};  // M_i, q x p by rows
    double cond[6] = {0.9, 0.2, 0.6, 0.4, -0.1, 0.7};       // packed P_i
    static int32_t fixed(void*, const double*, double* s, double* c) {
        JointMoments m;
        std::copy(m.sol, m.sol + p, s);
        std::copy(m.cov, m.cov + 3, c);
        return 0;
    }
    static int32_t random(void*, double* s, double* cr, double* co) {
        JointMoments m;
        std::copy(m.usol, m.usol + 4, s);
        std::copy(m.cross, m.cross + 8, cr);
        std::copy(m.cond, m.cond + 6, co);
        return 0;
    }
    // The dense covariance of (b, u_1, u_2): Cov(b) = C, Cov(u_i, b) = -M_i C,
    // Cov(u_i, u_j) = P_i delta_ij + M_i C M_j'.
    std::vector<double> dense() const {
        const int m = p + blocks * q;
        auto c = [&](int i, int j) { return cov[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i]; };
        auto mrow = [&](int blk, int u, int k) { return cross[(blk * q + u) * p + k]; };
        std::vector<double> v(size_t(m * m), 0.0);
        // Rows of the linear map from (d, e_1, e_2): b = d, u_i = -M_i d + e_i.
        auto coef = [&](int row, int k) { return row < p ? (row == k ? 1.0 : 0.0) : -mrow((row - p) / q, (row - p) % q, k); };
        for (int r = 0; r < m; ++r)
            for (int s = 0; s < m; ++s) {
                double x = 0;
                for (int k = 0; k < p; ++k)
                    for (int l = 0; l < p; ++l) x += coef(r, k) * c(k, l) * coef(s, l);
                if (r >= p && s >= p && (r - p) / q == (s - p) / q) {
                    const int blk = (r - p) / q, a = (r - p) % q, b = (s - p) % q;
                    x += cond[blk * 3 + (a >= b ? a * (a + 1) / 2 + b : b * (b + 1) / 2 + a)];
                }
                v[size_t(r * m + s)] = x;
            }
        return v;
    }
};

TEST_F(OneWayCase, RandomEffectsAreDrawnJointlyWithTheFixedEffects) {
    KorPosteriorTarget tg = target();
    tg.fixed_moments = &JointMoments::fixed;
    tg.fixed_count = JointMoments::p;
    tg.random_moments = &JointMoments::random;
    tg.random_count = JointMoments::q;
    tg.random_blocks = JointMoments::blocks;
    KorPriorOptions opt;
    opt.prior_type = kKorPriorFlat;
    opt.algorithm = kKorImportance;
    opt.nsample = 20000;
    opt.draw_fixed = opt.draw_random = true;
    uint32_t seed = 99;
    Capture cap;
    KorPosteriorResult res;
    ASSERT_EQ(kor_sample_posterior(tg, opt, &seed, cap.report(), &res), 0);
    const std::vector<std::string> want = {"covp1", "covp2", "beta1", "beta2", "gam1", "gam2", "gam3", "gam4",
                                           "logf", "logg", "logratio", "sample"};
    ASSERT_EQ(res.columns, want);
    ASSERT_EQ(cap.rows.size(), 20000u);
    const JointMoments jm;
    const std::vector<double> v = jm.dense();
    const double mean[6] = {jm.sol[0], jm.sol[1], jm.usol[0], jm.usol[1], jm.usol[2], jm.usol[3]};
    const double n = double(cap.rows.size());
    for (int r = 0; r < 6; ++r) {
        double m = 0;
        for (const auto& row : cap.rows) m += row[size_t(2 + r)] / n;
        EXPECT_NEAR(m, mean[r], 5 * std::sqrt(v[size_t(r * 6 + r)] / n)) << r;
        for (int s = 0; s <= r; ++s) {
            double c = 0;
            for (const auto& row : cap.rows) c += (row[size_t(2 + r)] - mean[r]) * (row[size_t(2 + s)] - mean[s]) / n;
            const double vrs = v[size_t(r * 6 + s)];
            const double se = std::sqrt((v[size_t(r * 6 + r)] * v[size_t(s * 6 + s)] + vrs * vrs) / n);
            EXPECT_NEAR(c, vrs, 5 * se) << r << "," << s;
        }
    }
}

}  // namespace
