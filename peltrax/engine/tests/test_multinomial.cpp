// Multinomial likelihoods without random effects against an independent
// package's fits (cumulative logit and generalized logit): the log
// likelihood at its optimum, and log likelihood, score and Hessian at a fixed
// point against numerical derivatives of the same likelihood.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "peltrax/engine/tests/engine_fixture.h"

using namespace peng_test;
using namespace ovr::peltrax;

namespace {

// Checks the engine's three-category multinomial pass, in cumulative and generalized logit form,
// against stored reference numbers, and checks how bad cut points are refused. The reference
// values are read into a map by key; a MultiEnv then wires a fit context to its own buffers, and
// fixed_only_derivs_multinomial fills the log likelihood, score and Hessian that the tests
// compare. The load callback gets no pointer to its environment, so it finds it through a static
// pointer that the newest MultiEnv sets on construction. Run each environment's pass before
// constructing the next one, and don't copy or move one, since the context points into its
// members.
std::map<std::string, double> reference() {
    std::map<std::string, double> out;
    std::ifstream in("tests/data/multinomial_reference.csv");
    std::string line;
    // The first line is dropped unconditionally as a header. If the file can't be opened the map
    // stays empty, which the test's first assertion catches.
    std::getline(in, line);
    while (std::getline(in, line)) {
        const size_t comma = line.find(',');
        std::string key = line.substr(0, comma);
        // Quotes are stripped so that a quoted key still matches the plain strings passed to at().
        key.erase(std::remove(key.begin(), key.end(), '"'), key.end());
        out[key] = std::stod(line.substr(comma + 1));
    }
    return out;
}

struct MultiEnv {
    MultiEnv(bool cumulative, std::vector<double> theta)
        : env(small_model(kGVC, kRScaled, 1, 1), false), cumulative(cumulative),
          theta(std::move(theta)) {
        std::ifstream in("tests/data/multinomial_rows.csv");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            double x, y;
            if (std::sscanf(line.c_str(), "%lf,%lf", &x, &y) == 2) rows.push_back({x, y});
        }
        // The constructor parameter hides the member and has already been moved from, so this-> is
        // needed: the parameter's size would give empty derivative buffers.
        const int n = static_cast<int>(this->theta.size());
        PelFitContext& ctx = env.ctx;
        ctx.dist = kDistMultinomial;
        ctx.request_level = 3;
        ctx.fixed_column_count = 2;
        ctx.fixed_param_count = 2;
        ctx.singular_tolerance = 1e-12;
        ctx.obs_count = static_cast<int64_t>(rows.size());
        ctx.engine_obs = &obs;
        ctx.category_values = values;
        ctx.category_d1 = d1;
        ctx.category_d2 = d2;
        set.count = 1;
        set.accumulators = &acc;
        set.multinomial = &mt;
        ctx.dist_set = &set;
        mt.category_count = 3;
        mt.reference_category = 2;
        mt.cumulative = cumulative;
        mt.indicators = indicators;
        mt.probabilities = probs;
        mt.cut_matrix = cut;
        mt.work = work;
        grad.assign(n, 0.0);
        // Packed lower triangle, element (i, j) with j <= i at i(i+1)/2 + j: 6 values for the
        // three cumulative parameters, 10 for the four generalized logit ones.
        hess.assign(n * (n + 1) / 2, 0.0);
        env.optim.param_count = n;
        env.optim.gradient = grad.data();
        env.optim.hessian = hess.data();
        env.calls.load_observation = load;
        current() = this;
    }
    static MultiEnv*& current() {
        static MultiEnv* m = nullptr;
        return m;
    }
    static int32_t load(PelFitContext*, int64_t k) {
        MultiEnv* m = current();
        const double x = m->rows[static_cast<size_t>(k)].first;
        m->xrow[0] = 1.0;
        m->xrow[1] = x;
        // Starting from a blank observation keeps fields set for an earlier row from carrying
        // over.
        m->obs = EngineObservation{};
        m->obs.y = m->rows[static_cast<size_t>(k)].second;
        m->obs.w = m->obs.f = 1.0;
        m->obs.x = m->xrow;
        const std::vector<double>& t = m->theta;
        if (m->cumulative) {
            for (int j = 0; j < 2; ++j) {
                // Theta is two intercepts and one shared slope. F is the cumulative probability,
                // with its first and second derivatives in the linear predictor below. With theta
                // (-0.4, 0.8, 0.6) at x = 0, F is about 0.401 and 0.690, so the categories have
                // probabilities 0.401, 0.289 and 0.310.
                const double F = 1.0 / (1.0 + std::exp(-(t[j] + t[2] * x)));
                m->values[j] = F;
                m->d1[j] = F * (1 - F);
                m->d2[j] = F * (1 - F) * (1 - 2 * F);
            }
        } else {
            for (int j = 0; j < 2; ++j) {
                // Theta holds an intercept and slope pair per non-reference category. The
                // exponential is its own derivative, so one number serves all three arrays.
                const double g = std::exp(t[2 * j] + t[2 * j + 1] * x);
                m->values[j] = m->d1[j] = m->d2[j] = g;
            }
            // The reference category's predictor is fixed at 0, so its unnormalised weight is
            // exp(0) = 1 and both derivatives vanish.
            m->values[2] = 1.0;
            m->d1[2] = m->d2[2] = 0.0;
        }
        return 0;
    }
    EngineEnv env;
    bool cumulative;
    std::vector<double> theta;
    std::vector<std::pair<double, double>> rows;
    std::vector<double> grad, hess;
    double xrow[2] = {};
    double values[3] = {}, d1[3] = {}, d2[3] = {}, probs[3] = {}, work[8] = {};
    double cut[4] = {1, 0, 0, 1};
    int32_t indicators[3] = {};
    EngineObservation obs{};
    DistributionAccumulator acc{};
    DistributionSet set{};
    MultinomialTerms mt{};
};

TEST(Multinomial, AgainstReferenceFits) {
    const std::map<std::string, double> ref = reference();
    ASSERT_FALSE(ref.empty());
    struct Case {
        const char* tag;
        bool cumulative;
        std::vector<double> fit;
        std::vector<double> fixed;
    } cases[] = {
        {"cum", true, {ref.at("cum_a0"), ref.at("cum_a1"), ref.at("cum_b")}, {-0.4, 0.8, 0.6}},
        {"glogit", false,
         {ref.at("glogit_c0"), ref.at("glogit_d0"), ref.at("glogit_c1"), ref.at("glogit_d1")},
         {0.2, -0.5, 0.4, 0.3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string t = c.tag;
        {
            MultiEnv m(c.cumulative, c.fit);
            ASSERT_EQ(fixed_only_derivs_multinomial(&m.env.ctx), 0);
            EXPECT_NEAR(m.acc.loglik_sum, ref.at(t + "_loglik"), 2e-7);
            // The score must vanish at the reference optimum, which also ties the parameter order
            // here to that of the reference fit.
            for (double g : m.grad) EXPECT_LT(std::fabs(g), 1e-3);
        }
        // A new environment starts with zeroed sums and derivatives and makes itself the one load
        // reads.
        MultiEnv m(c.cumulative, c.fixed);
        ASSERT_EQ(fixed_only_derivs_multinomial(&m.env.ctx), 0);
        EXPECT_NEAR(m.acc.loglik_sum, ref.at(t + "_fixed_loglik"), 1e-10 * 100);
        const int n = static_cast<int>(c.fixed.size());
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(m.grad[i], ref.at(t + "_score" + std::to_string(i)), 1e-6) << i;
            // Only the stored triangle is compared; for i = 2, j = 1 the key ends in _hess21 and
            // the packed index is 4.
            for (int j = 0; j <= i; ++j)
                EXPECT_NEAR(m.hess[i * (i + 1) / 2 + j],
                            ref.at(t + "_hess" + std::to_string(i) + std::to_string(j)), 1e-5)
                    << i << "," << j;
        }
        // With canonical links the expected form equals the observed one.
        if (!c.cumulative) {
            // Constructing s redirects load to it, so from here on m is only read, not evaluated
            // again.
            MultiEnv s(c.cumulative, c.fixed);
            s.env.ctx.scoring = 1;
            ASSERT_EQ(fixed_only_derivs_multinomial(&s.env.ctx), 0);
            for (size_t i = 0; i < s.hess.size(); ++i) EXPECT_NEAR(s.hess[i], m.hess[i], 1e-12);
        }
    }
}

TEST(Multinomial, CutPointChecksFailTheEvaluation) {
    // v holds cut points on the probability scale, order = 1 adds the increasing test, and expect
    // = 1 means rejected. The 1e-13 offsets fall inside the 1e-12 tolerance passed below.
    struct Row {
        std::vector<double> v;
        int32_t order;
        int32_t expect;
    } rows[] = {
        {{0.2, 0.5}, 1, 0},
        {{0.2, 0.2 + 1e-13}, 1, 1},   // not increasing by the tolerance
        {{0.2, 0.2 + 1e-13}, 0, 0},   // no order test
        {{1e-13, 0.5}, 0, 1},          // within the tolerance of 0
        {{0.5, 1 - 1e-13}, 0, 1},      // within it of 1
        {{}, 1, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(check_cutpoints(r.v.data(), 1e-12, static_cast<int32_t>(r.v.size()), r.order),
                  r.expect);
    // Crossing cut points fail the pass by request level.
    for (int32_t level : {1, 2, 3}) {
        // With a shared slope, a first intercept above the second puts the cut points out of order
        // at every x: at x = 0 they are about 0.69 and 0.40.
        MultiEnv m(true, {0.8, -0.4, 0.6});
        m.env.ctx.request_level = level;
        EXPECT_EQ(fixed_only_derivs_multinomial(&m.env.ctx), level == 1 ? 12 : level == 2 ? 13 : 14);
        // Besides the status, a failed pass must leave exactly this huge finite value as the
        // objective.
        EXPECT_EQ(m.env.optim.objective, 1.3407807929942596e154);
    }
}

}  // namespace
