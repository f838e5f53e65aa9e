// The fit without random effects through the engine's own observation pass:
// the loader's mean, log likelihood and eta derivatives drive the optimiser to
// stats::glm's estimates, standard errors and -2 log likelihood
// (reference/glm_small.csv), and the derivatives match finite differences of
// the log likelihood for links that are not canonical.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "common/host/host_context.h"
#include "common/host/tests/live_host.h"
#include "peltrax/driver/driver.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/observation_loader.h"
#include "peltrax/estimation/tests/est_fixture.h"

namespace {

using namespace ovr::peltrax;

// Returns the numbers of the model's row in file order, which the test reads as intercept, slope,
// their two standard errors and -2 log likelihood. The path is relative, so the test depends on
// its working directory.
std::vector<double> oracle(const std::string& model) {
    std::ifstream in("tests/reference/glm_small.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::string cell;
        std::getline(ss, cell, ',');
        if (cell != model) continue;
        std::vector<double> v;
        while (std::getline(ss, cell, ',')) v.push_back(std::stod(cell));
        return v;
    }
    ADD_FAILURE() << "no reference row " << model;
    // ADD_FAILURE does not stop the test, so five zeros keep the caller's want[0] to want[4]
    // within range.
    return std::vector<double>(5, 0.0);
}

const double kX[12] = {0.1, 0.4, 0.7, 1.0, 1.3, 1.6, 1.9, 2.2, 2.5, 2.8, 3.1, 3.4};
const double kCounts[12] = {1, 0, 2, 1, 3, 2, 4, 6, 5, 9, 8, 12};
const double kEvents[12] = {0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1};
// The loader is a plain function pointer and cannot capture anything, so the test hands it the
// response through this global.
const double* g_y = nullptr;
// The observation keeps a pointer to this row after the loader returns, so it cannot be a local
// array. Each load overwrites the previous row.
double g_row[2];

// Observation k of the small data at the optimisation vector.
int32_t load_small(PelFitContext* ctx, int64_t k) {
    EngineObservation* o = ctx->engine_obs;
    g_row[0] = 1.0;
    g_row[1] = kX[k];
    o->x = g_row;
    o->y = g_y[k];
    o->w = o->f = o->trials = 1.0;
    o->dist_code = ctx->dist;
    // The linear predictor is rebuilt from the current parameters at each load, so every pass sees
    // the point the optimiser is trying. Terms that cannot be computed are reported as 2, success
    // as 0.
    const double eta = ctx->optim->params[0] + ctx->optim->params[1] * kX[k];
    return glm_observation_terms(ctx, ctx->dist, ctx->link, eta, o) ? 0 : 2;
}

TEST(ObservationLoader, EnginePassMatchesGlm) {
    struct Case {
        const char* model;
        const double* y;
        int32_t dist, link;
        double constant;  // -2 log L terms the per-observation value leaves out
    } cases[] = {{"poisson", kCounts, kDistPoisson, kLinkLog, 0.0},
                 {"binary", kEvents, kDistBinary, kLinkLogit, 0.0}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.model);
        // The Poisson value omits log(y!), which does not depend on the parameters and so leaves
        // the estimates alone. A count of 3 adds 2 log 6 = 3.58; counts of 0 and 1 add nothing.
        if (c.dist == kDistPoisson)
            for (double y : kCounts) c.constant += 2.0 * std::lgamma(y + 1.0);
        g_y = c.y;
        const std::vector<double> want = oracle(c.model);
        const int status = live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(-1, 2, 0);
            ctx->dist = c.dist;
            ctx->link = c.link;
            ctx->procedure_pool = procedure_pool();
            // load_small writes through this pointer, so the observation has to exist before the
            // fit starts.
            ctx->engine_obs = proc_new<EngineObservation>(ctx);
            ctx->obs_count = 12;
            // The table is copied so that replacing the loader leaves the shared one unchanged.
            // The context points at this local copy, so the fit must finish inside the lambda.
            EngineCallees calls = *estimation_engine_callees();
            calls.load_observation = &load_small;
            ctx->engine_callees = &calls;
            ASSERT_EQ(parms_start_values(ctx), -1);
            EXPECT_EQ(ctx->convergence_status, 0);
            const double* b = ctx->optim->params;
            EXPECT_NEAR(b[0], want[0], 1e-7);
            EXPECT_NEAR(b[1], want[1], 1e-7);
            const double* h = ctx->optim->hessian;
            // The Hessian is a packed lower triangle: h[0] and h[2] are the diagonal, h[1] the
            // off-diagonal. Inverting the 2 x 2 matrix swaps the diagonal, so the intercept's
            // variance is h[2] / det and the slope's h[0] / det.
            const double det = h[0] * h[2] - h[1] * h[1];
            EXPECT_NEAR(std::sqrt(h[2] / det), want[2], 1e-6);
            EXPECT_NEAR(std::sqrt(h[0] / det), want[3], 1e-6);
            // The sum is held as half of -2 log L, hence the factor 2 before the omitted constant
            // is added back.
            EXPECT_NEAR(2.0 * ctx->dist_set->accumulators[0].loglik_sum + c.constant, want[4], 1e-7);
            close_optimizer(ctx);
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(ObservationLoader, EtaDerivativesMatchFiniteDifferences) {
    struct Case {
        int32_t dist, link;
        double y, trials, eta;
    } cases[] = {{kDistPoisson, kLinkIdentity, 3.0, 1.0, 2.2},
                 {kDistBinary, kLinkProbit, 1.0, 1.0, -0.4},
                 {kDistBinary, kLinkCloglog, 0.0, 1.0, 0.3},
                 {kDistBinomial, kLinkLogit, 0.3, 10.0, 0.8},
                 {kDistNormal, kLinkLog, 1.7, 1.0, 0.2}};
    const int status = live::run_step([&] {
        PelFitContext* ctx = esttest::make_context(-1, 1, 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.dist * 100 + c.link);
            auto at = [&](double eta) {
                EngineObservation o{};
                // Weight and frequency differ from 1 and from each other, so a factor applied to
                // the log likelihood but missed in its derivative shows up. EXPECT is used because
                // ASSERT cannot appear in a lambda that returns a value.
                o.y = c.y, o.trials = c.trials, o.w = 1.5, o.f = 2.0;
                EXPECT_TRUE(glm_observation_terms(ctx, c.dist, c.link, eta, &o));
                return o;
            };
            // The error of a central difference is of order h^2 = 1e-8, below the 1e-6 allowed,
            // while a much smaller step would lose digits to cancellation.
            const double h = 1e-4;
            const EngineObservation o = at(c.eta), up = at(c.eta + h), dn = at(c.eta - h);
            EXPECT_NEAR(o.d1, (up.logl - dn.logl) / (2 * h), 1e-6);
            // The second derivative is compared with differences of d1, not with second
            // differences of the log likelihood, which would divide rounding error by h^2. It
            // therefore relies on d1 having been checked just before.
            EXPECT_NEAR(o.d2, (up.d1 - dn.d1) / (2 * h), 1e-6);
            EXPECT_NEAR(o.dmu, (up.mu - dn.mu) / (2 * h), 1e-6);
        }
        EngineObservation o{};
        o.y = 2.0, o.w = o.f = o.trials = 1.0;
        // With the identity link the mean equals eta, here -1, which no Poisson distribution has.
        // The result is false, which load_small would pass on as 2.
        EXPECT_FALSE(glm_observation_terms(ctx, kDistPoisson, kLinkIdentity, -1.0, &o));  // mean below 0
        EXPECT_FALSE(glm_observation_terms(ctx, kDistGamma, kLinkLog, 0.0, &o));           // not built in
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
