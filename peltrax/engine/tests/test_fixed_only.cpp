// The likelihood pass of models without G-side random effects against an
// independent package's log likelihoods, scores and Hessians at fixed
// coefficients; the threaded Hessian pass against the sequential one; and
// the continued log likelihood of one observation at its edge cases.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/host/thread_runner.h"
#include "peltrax/engine/tests/engine_fixture.h"

using namespace peng_test;
using namespace ovr::peltrax;

namespace {

struct Row {
    double x1, x2, count, events, trials, gam;
};

// The path is relative, so the tests must run from the directory that holds tests/data. A line
// that does not give six numbers is skipped, and a file that cannot be opened gives an empty
// vector.
std::vector<Row> glm_rows() {
    std::vector<Row> rows;
    std::ifstream in("tests/data/glm_rows.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        Row r{};
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf", &r.x1, &r.x2, &r.count, &r.events,
                        &r.trials, &r.gam) == 6)
            rows.push_back(r);
    }
    return rows;
}

// Quotes around the names are removed so that look-ups can use plain keys such as poisson_loglik.
// A file that cannot be opened leaves the map empty.
std::map<std::string, double> glm_reference() {
    std::map<std::string, double> out;
    std::ifstream in("tests/data/glm_reference.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        std::string key = line.substr(0, comma);
        key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
        out[key] = std::stod(line.substr(comma + 1));
    }
    return out;
}

// The statements' stand-in: the values of _MU_, _LOGL_ and their derivatives
// for one observation of a Poisson (log), binomial (logit) or gamma (log,
// shape 1/phi) model at fixed coefficients.
struct GlmEnv {
    // The context receives pointers to this object's own members, so the object must stay where it
    // was built while the context is in use. The constructor also makes it the one that load
    // serves: run a GlmEnv before building the next. Copies repeat the same rows to lengthen the
    // data.
    GlmEnv(int32_t dist, std::vector<double> beta, double phi, int copies = 1)
        : env(small_model(kGVC, kRScaled, 1, 1), false), dist(dist), beta(std::move(beta)),
          phi(phi) {
        const std::vector<Row> base = glm_rows();
        for (int c = 0; c < copies; ++c) rows.insert(rows.end(), base.begin(), base.end());
        PelFitContext& ctx = env.ctx;
        ctx.dist = dist;
        ctx.request_level = 3;
        ctx.fixed_column_count = 3;
        ctx.fixed_param_count = 3;
        ctx.obs_count = static_cast<int64_t>(rows.size());
        ctx.engine_obs = &obs;
        ctx.loglik_bounds = &bounds;
        ctx.phi_value = phi;
        acc.has_scale = dist == kDistGamma;
        set.count = 1;
        // Distribution codes count from 1, so a code's slot is dist - 1. The -1 marks a
        // distribution without an accumulator; just the model's own distribution gets index 0, the
        // single entry of set.
        for (int i = 0; i < kMaxDistCode; ++i) set.accumulator_index[i] = -1, set.scale_index[i] = -1;
        set.accumulator_index[dist - 1] = 0;
        set.accumulators = &acc;
        ctx.dist_set = &set;
        grad.assign(3, 0.0);
        hess.assign(6, 0.0);
        env.optim.param_count = 3;
        env.optim.gradient = grad.data();
        env.optim.hessian = hess.data();
        env.calls.load_observation = load;
        current() = this;
    }
    // The load callback gets a context and an index but no pointer to its GlmEnv, so the object is
    // found through this static.
    static GlmEnv*& current() {
        static GlmEnv* e = nullptr;
        return e;
    }
    // Fills obs for observation k, counted from 0. d1 and d2 are the first and second derivatives
    // of logl in the linear predictor eta, and dmu is the derivative of mu in eta.
    static int32_t load(PelFitContext*, int64_t k) {
        GlmEnv* g = current();
        if (k == g->fail_at) return 2;
        const Row& r = g->rows[static_cast<size_t>(k)];
        g->x = {1.0, r.x1, r.x2};
        const double eta = g->beta[0] + g->beta[1] * r.x1 + g->beta[2] * r.x2;
        EngineObservation& o = g->obs;
        o = EngineObservation{};
        o.w = o.f = 1.0;
        o.x = g->x.data();
        if (g->dist == kDistPoisson) {
            const double mu = std::exp(eta);
            o.y = r.count;
            o.mu = mu;
            o.logl = r.count * std::log(mu) - mu - std::lgamma(r.count + 1);
            o.d1 = r.count - mu;
            o.d2 = -mu;
            o.dmu = mu;
        } else if (g->dist == kDistBinomial) {
            const double mu = 1.0 / (1.0 + std::exp(-eta)), n = r.trials;
            // The response is passed as a proportion with the trials as weight: 3 events in 4
            // trials give y = 0.75 and w = 4. The log likelihood and its derivatives are in
            // counts, so they already include n.
            o.y = r.events / n;
            o.trials = n;
            o.mu = mu;
            o.logl = std::lgamma(n + 1) - std::lgamma(r.events + 1) - std::lgamma(n - r.events + 1) +
                     r.events * std::log(mu) + (n - r.events) * std::log1p(-mu);
            o.d1 = r.events - n * mu;
            o.d2 = -n * mu * (1 - mu);
            o.dmu = mu * (1 - mu);
            o.w = n;
        } else {
            // The shape a is 1/phi and the mean is mu. d2 keeps y, so it is the observed second
            // derivative; its expectation, with y replaced by mu, would be -a.
            const double mu = std::exp(eta), a = 1.0 / g->phi, y = r.gam;
            o.y = y;
            o.mu = mu;
            o.logl = a * std::log(a * y / mu) - a * y / mu - std::log(y) - std::lgamma(a);
            o.d1 = a * (y / mu - 1.0);
            o.d2 = -a * y / mu;
            o.dmu = mu;
        }
        // A NaN goes in while the status stays 0, so the pass itself has to notice the bad
        // derivative.
        if (g->poison_at == k) o.d2 = std::nan("");
        return 0;
    }
    EngineEnv env;
    int32_t dist;
    std::vector<double> beta;
    double phi;
    std::vector<Row> rows;
    std::vector<double> x, grad, hess;
    EngineObservation obs{};
    LoglikBounds bounds{1e-13, 1.3407807929942596e154, -1e20};
    DistributionAccumulator acc{};
    DistributionSet set{};
    int64_t fail_at = -1;
    int64_t poison_at = -1;
};

TEST(FixedOnly, LogLikelihoodScoreAndHessianAgainstReference) {
    const std::map<std::string, double> ref = glm_reference();
    ASSERT_FALSE(ref.empty());
    struct Case {
        const char* name;
        int32_t dist;
        // Enters load for gamma alone, where 1 / 2.2 gives the shape a = 2.2.
        double phi;
    } cases[] = {{"poisson", kDistPoisson, 1.0}, {"binomial", kDistBinomial, 1.0},
                 {"gamma", kDistGamma, 1.0 / 2.2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string t = c.name;
        GlmEnv g(c.dist, {0.25, 0.45, -0.3}, c.phi);
        ASSERT_EQ(fixed_only_derivs(&g.env.ctx), 0);
        EXPECT_NEAR(g.acc.loglik_sum, ref.at(t + "_loglik"), 1e-10 * std::fabs(ref.at(t + "_loglik")));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(g.grad[i], ref.at(t + "_score" + std::to_string(i)), 1e-6);
        // Row i, column j of the packed lower triangle sits at i * (i + 1) / 2 + j: i = 2, j = 1
        // gives 4, checked against the key ending in _hess21.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(g.hess[i * (i + 1) / 2 + j],
                            ref.at(t + "_hess" + std::to_string(i) + std::to_string(j)), 1e-5);
    }
    // At the package's own optimum the score vanishes.
    GlmEnv fit(kDistPoisson, {ref.at("poisson_fit_beta0"), ref.at("poisson_fit_beta1"),
                              ref.at("poisson_fit_beta2")}, 1.0);
    ASSERT_EQ(fixed_only_derivs(&fit.env.ctx), 0);
    EXPECT_NEAR(fit.acc.loglik_sum, ref.at("poisson_fit_loglik"), 1e-9);
    for (double s : fit.grad) EXPECT_LT(std::fabs(s), 1e-6);
}

TEST(FixedOnly, FailuresByRequestLevel) {
    for (int32_t level : {1, 2, 3}) {
        GlmEnv g(kDistPoisson, {0.25, 0.45, -0.3}, 1.0);
        g.env.ctx.request_level = level;
        // The first observation loads and the second fails with status 2. The pass must replace
        // that status by one that depends on the request level, 12, 13 or 14, and set the
        // objective to the large value that also stands in bounds.
        g.fail_at = 1;
        EXPECT_EQ(fixed_only_derivs(&g.env.ctx), level == 1 ? 12 : level == 2 ? 13 : 14);
        EXPECT_EQ(g.env.optim.objective, 1.3407807929942596e154);
    }
}

TEST(FixedOnly, ThreadedHessianEqualsSequential) {
    for (bool scoring : {false, true}) {
        SCOPED_TRACE(scoring ? "expected" : "observed");
        GlmEnv serial(kDistPoisson, {0.25, 0.45, -0.3}, 1.0, 25);
        serial.env.ctx.scoring = scoring;
        // The sequential pass must finish before a threaded GlmEnv is built, because that
        // constructor redirects load.
        ASSERT_EQ(fixed_only_derivs(&serial.env.ctx), 0);
        std::vector<double> first_hess;
        for (int run = 0; run < 2; ++run) {
            GlmEnv threaded(kDistPoisson, {0.25, 0.45, -0.3}, 1.0, 25);
            threaded.env.ctx.scoring = scoring;
            threaded.env.calls.run_threads = local_runner;
            Chunks ch(4, 37);
            threaded.env.ctx.obs_chunks = &ch.set;
            ASSERT_EQ(fixed_only_derivs(&threaded.env.ctx), 0);
            // Values in data order: bitwise; derivative sums to rounding.
            EXPECT_EQ(threaded.acc.loglik_sum, serial.acc.loglik_sum);
            EXPECT_EQ(threaded.acc.pearson_sum, serial.acc.pearson_sum);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(threaded.grad[i], serial.grad[i], 1e-10 * 1000);
            for (int i = 0; i < 6; ++i)
                EXPECT_NEAR(threaded.hess[i], serial.hess[i], 1e-12 * std::fabs(serial.hess[i]));
            // Fixed blocks per chunk: a second run repeats to the bit.
            if (run == 0) first_hess = threaded.hess;
            else EXPECT_EQ(threaded.hess, first_hess);
            reset_obs_buffers(&threaded.env.ctx);
            EXPECT_EQ(threaded.env.pool.live, 0);
        }
    }
    // A derivative that cannot be used fails the evaluation, not the step.
    GlmEnv bad(kDistPoisson, {0.25, 0.45, -0.3}, 1.0, 25);
    bad.env.calls.run_threads = local_runner;
    // Index 300 exists when the file has 13 rows or more, since 25 copies of 13 rows give 325
    // observations.
    bad.poison_at = 300;
    Chunks ch(4, 37);
    bad.env.ctx.obs_chunks = &ch.set;
    EXPECT_EQ(fixed_only_derivs(&bad.env.ctx), 14);
    reset_obs_buffers(&bad.env.ctx);
}

TEST(ContinuedLogLikelihood, EdgeCases) {
    EngineEnv env(small_model(kGVC, kRScaled, 1, 1), false);
    LoglikBounds bounds{1e-13, 1.3407807929942596e154, -1e20};
    LoglikContinuation cont{kContinuePenalty, 1e-13};
    EngineObservation o{};
    env.ctx.loglik_bounds = &bounds;
    env.ctx.loglik_continuation = &cont;
    env.ctx.engine_obs = &o;
    env.ctx.request_level = 3;
    const double g = 1e-13;
    // Poisson below the range: linear at the bound, slope rewrites d1.
    o.dmu = 2.0;
    o.d2 = 5.0;
    // Below g the expected value follows the tangent of 3 log(mu) - mu at g, whose slope is 3 /
    // 1e-13 - 1; the term log(3!) is not in it. That gives about -89.8 - 3 = -92.8. By the chain
    // rule d1 is the slope times dmu = 2, and d2 goes from its preset 5 to 0.
    double v = obs_log_likelihood(&env.ctx, kDistPoisson, 1, 1, 3, 1e-20, g);
    EXPECT_NEAR(v, 3 * std::log(g) - g + (1e-20 - g) * (3e13 - 1), 1e-9);
    EXPECT_NEAR(o.d1, (3e13 - 1) * 2.0, 1e-2);
    EXPECT_EQ(o.d2, 0.0);
    // Binary y = 1 above the range, by kind.
    const double mu = 1 + 1e-9;
    struct Kind {
        int32_t kind;
        double expect;
    } kinds[] = {
        {kContinuePenalty, std::log1p(-g) - (1e-9 + g) * (1e-9 + g)},
        {kContinueMatched, std::log1p(-g) + g / (2 * (1 - g)) - 1e-18 / (2e-13 * (1 - g))},
        {kContinueNone, -1e20},
    };
    // For y = 1 the log likelihood is log(mu), continued from 1 - g. The penalty kind subtracts
    // the square of the excess 1e-9 + g. The matched kind is a parabola that agrees with log(mu)
    // in value and slope at 1 - g; at this mu it is about -5e-6. Without continuation the result
    // is the floor -1e20.
    for (const Kind& k : kinds) {
        cont.kind = k.kind;
        EXPECT_NEAR(obs_log_likelihood(&env.ctx, kDistBinary, 1, 1, 1, mu, g), k.expect,
                    1e-12 * std::max(1.0, std::fabs(k.expect)));
    }
    // The loop above left the kind at kContinueNone, so it is set back.
    cont.kind = kContinuePenalty;
    env.ctx.phi_value = 0.5;
    EXPECT_EQ(obs_log_likelihood(&env.ctx, kDistNegBin, 1, 1, 0, 2.0, g), -1e20);
    EXPECT_EQ(obs_log_likelihood(&env.ctx, kDistGeometric, 1, 1, 0, 2.0, g), -1e20);
    // The two exponential calls differ in the fourth argument alone: 2 gives the floor, 1 does
    // not.
    EXPECT_EQ(obs_log_likelihood(&env.ctx, kDistExponential, 1, 2, 0, 2.0, g), -1e20);
    EXPECT_NE(obs_log_likelihood(&env.ctx, kDistExponential, 1, 1, 0, 2.0, g), -1e20);
    EXPECT_EQ(obs_log_likelihood(&env.ctx, kDistBeta, 1, 1, 1, 0.5, g), -1e20);
    // For the normal distribution the value already stored in logl comes back, instead of one
    // computed from the 0.3 and 0.1 passed.
    o.logl = -7.25;
    EXPECT_EQ(obs_log_likelihood(&env.ctx, kDistNormal, 1, 1, 0.3, 0.1, g), -7.25);
    // Request level 1 writes no derivative, level 2 only the first.
    o.d1 = o.d2 = 9.0;
    // The 9.0 put in both derivatives marks them: a field still at 9 was not written.
    env.ctx.request_level = 1;
    obs_log_likelihood(&env.ctx, kDistPoisson, 1, 1, 3, 1e-20, g);
    EXPECT_EQ(o.d1, 9.0);
    env.ctx.request_level = 2;
    obs_log_likelihood(&env.ctx, kDistPoisson, 1, 1, 3, 1e-20, g);
    EXPECT_NE(o.d1, 9.0);
    EXPECT_EQ(o.d2, 9.0);
    // Inside the range the value is the ordinary one (gamma against lgamma).
    env.ctx.phi_value = 0.5;
    const double a = 2.0, y = 1.7, m = 1.2, z = y * a / m;
    EXPECT_NEAR(obs_log_likelihood(&env.ctx, kDistGamma, 1, 1, y, m, g),
                a * std::log(z) - z - std::log(y) - std::lgamma(a), 1e-13);
}

}  // namespace
