// A whole pseudo-likelihood fit (MSPL, binary response, random intercept)
// through the estimation driver and the loaded optimiser module. The engine
// is a dense closed form per group, so the time outside it is the control's
// and the module's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/host/tests/live_host.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/driver/driver.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/estimation.h"
#include "peltrax/estimation/neighbours.h"
#include "peltrax/estimation/tests/est_fixture.h"

namespace {

using namespace ovr::peltrax;
using Clock = std::chrono::steady_clock;

// Times a complete fit and reports how much of it is spent outside the engine. Three callbacks
// stand in for the engine and share the global g: objective and gradient evaluate a covariance
// parameter on fixed pseudo-data, and predict stores new effects and rebuilds that data for the
// next round. All three use solve, which handles a group through sums over its rows. They add
// their own time to g, and the benchmark subtracts it from the total.
constexpr int kGroups = 380;
constexpr int kPerGroup = 20;

// y and x are the data; p and w are the pseudo-response and weights that linearise derives from b
// and u. Rows are stored group by group, so row i belongs to group i / kPerGroup.
struct Model {
    std::vector<double> y, x, p, w, u;
    double b[2] = {0, 0};
    double engine_seconds = 0;
    int64_t evaluations = 0;
} g;

void make_data() {
    uint64_t s = 12345;
    auto unif = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits times 2^-53 give a value in [0, 1), so zero is possible.
        return double(s >> 11) * (1.0 / 9007199254740992.0);
    };
    // The library may call the benchmark function more than once, and the rows are appended below.
    // Clearing them and restarting from the fixed seed gives the same data again.
    g.y.clear();
    g.x.clear();
    g.u.assign(kGroups, 0.0);
    for (int k = 0; k < kGroups; ++k) {
        // The 1e-300 keeps the logarithm finite when the draw is 0. The smallest other draw is
        // about 1e-16, where the addition changes nothing.
        const double uk = std::sqrt(-2 * std::log(unif() + 1e-300)) * std::cos(6.283185307179586 * unif());
        for (int j = 0; j < kPerGroup; ++j) {
            const double x = unif();
            const double eta = -0.5 + 1.2 * x + uk;
            g.x.push_back(x);
            g.y.push_back(unif() < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0);
        }
    }
}

// First-order expansion of the logit model around the current b and u. At the start these are
// zero, so mu = 0.5 and d = 0.25: y = 1 gives p = 2, y = 0 gives p = -2, both with weight 0.25.
// The division needs mu strictly between 0 and 1.
void linearise() {
    const size_t n = g.y.size();
    g.p.resize(n);
    g.w.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double eta = g.b[0] + g.b[1] * g.x[i] + g.u[i / kPerGroup];
        const double mu = 1.0 / (1.0 + std::exp(-eta));
        const double d = mu * (1.0 - mu);
        g.p[i] = eta + (g.y[i] - mu) / d;
        g.w[i] = d;
    }
}

// Fits the weighted random-intercept model for a given theta, the group variance relative to the
// residual scale. It returns -2 log likelihood with that scale replaced by its estimate rq / n,
// and the pieces through the pointers. u may be null when the group effects are not wanted.
double solve(double theta, double* b, double* rq, double* logdet, std::vector<double>* u) {
    double a[3] = {0, 0, 0}, c[2] = {0, 0}, yy = 0, ld = 0;
    for (int k = 0; k < kGroups; ++k) {
        double sw = 0, swx = 0, swp = 0;
        for (int j = 0; j < kPerGroup; ++j) {
            const size_t i = size_t(k * kPerGroup + j);
            const double wi = g.w[i];
            sw += wi;
            swx += wi * g.x[i];
            swp += wi * g.p[i];
            ld -= std::log(wi);
            a[0] += wi;
            a[1] += wi * g.x[i];
            a[2] += wi * g.x[i] * g.x[i];
            c[0] += wi * g.p[i];
            c[1] += wi * g.x[i] * g.p[i];
            yy += wi * g.p[i] * g.p[i];
        }
        // Group covariance is W^-1 + theta 11', whose inverse is W - f W11'W, so no matrix is
        // formed. With 20 weights of 0.25 and theta = 0.5: sw = 5, f = 0.5 / 3.5 = 0.143, and the
        // intercept's sum falls from 5 to 5 - 0.143 * 25 = 1.43.
        const double f = theta / (1.0 + theta * sw);
        ld += std::log(1.0 + theta * sw);
        a[0] -= f * sw * sw;
        a[1] -= f * sw * swx;
        a[2] -= f * swx * swx;
        c[0] -= f * sw * swp;
        c[1] -= f * swx * swp;
        yy -= f * swp * swp;
    }
    // Solves the two normal equations directly; a holds the packed triangle of X'V^-1X. The
    // determinant is nonzero as long as x varies.
    const double det = a[0] * a[2] - a[1] * a[1];
    b[0] = (a[2] * c[0] - a[1] * c[1]) / det;
    b[1] = (a[0] * c[1] - a[1] * c[0]) / det;
    *rq = yy - b[0] * c[0] - b[1] * c[1];
    *logdet = ld;
    if (u != nullptr) {
        u->assign(kGroups, 0.0);
        for (int k = 0; k < kGroups; ++k) {
            double sw = 0, swr = 0;
            for (int j = 0; j < kPerGroup; ++j) {
                const size_t i = size_t(k * kPerGroup + j);
                sw += g.w[i];
                // The group effect is the weighted residual sum, shrunk towards 0. With sw = 5 and
                // theta = 0.5 it is 0.5 * swr / 3.5, a seventh of swr.
                swr += g.w[i] * (g.p[i] - b[0] - b[1] * g.x[i]);
            }
            (*u)[size_t(k)] = theta * swr / (1.0 + theta * sw);
        }
    }
    const double n = double(g.y.size());
    return ld + n * std::log(*rq) + n * (1.0 + kLog2Pi - std::log(n));
}

int32_t objective(PelFitContext* ctx) {
    const auto t0 = Clock::now();
    double b[2], rq, ld;
    // The estimates go into a local b, so a trial value leaves g.b, and with it the pseudo-data,
    // unchanged. Only the pieces of the likelihood are handed back.
    solve(ctx->covparms[0], b, &rq, &ld, nullptr);
    const double n = double(g.y.size());
    ctx->fit_terms->resid_quad = rq;
    ctx->fit_terms->logdet_v = ld;
    ctx->fit_terms->constant = n * (1.0 + kLog2Pi - std::log(n));
    g.engine_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++g.evaluations;
    return 0;
}

int32_t gradient(PelFitContext* ctx) {
    const auto t0 = Clock::now();
    // Central difference with a step relative to 1 + |x|, so it does not vanish at x = 0; at 0.5
    // it is 1.5e-6.
    const double x = ctx->covparms[0], h = 1e-6 * (1.0 + std::fabs(x));
    double b[2], rq, ld;
    const double up = solve(x + h, b, &rq, &ld, nullptr);
    const double down = solve(x - h, b, &rq, &ld, nullptr);
    ctx->optim->gradient[0] = (up - down) / (2 * h);
    // Added before objective is called, which adds its own time; the other order would count that
    // part twice. The final call also restores the terms at x itself.
    g.engine_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    return objective(ctx);
}

int32_t predict(PelFitContext* ctx, double*, int32_t) {
    const auto t0 = Clock::now();
    double rq, ld;
    solve(ctx->covparms[0], g.b, &rq, &ld, &g.u);
    ctx->fixed_solution[0] = g.b[0];
    ctx->fixed_solution[1] = g.b[1];
    // Must come after solve has stored the new b and u, since the pseudo-data are expanded around
    // them.
    linearise();
    g.engine_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    return 0;
}

void BM_PseudoLikelihoodFit(benchmark::State& state) {
    make_data();
    double outer = 0, evaluations = 0, outside = 0;
    for (auto _ : state) {
        // Each fit starts from zero effects and the matching pseudo-data; otherwise it would begin
        // at the solution of the fit before.
        g.b[0] = g.b[1] = 0;
        g.u.assign(kGroups, 0.0);
        linearise();
        g.engine_seconds = 0;
        g.evaluations = 0;
        const auto t0 = Clock::now();
        live::run_step([&] {
            PelFitContext* ctx = esttest::make_context(1, 2, 3);
            ctx->method = kMethodMspl;
            ctx->pl_variant = 2;
            ctx->dist = kDistBinary;
            ctx->link = kLinkLogit;
            ctx->used_obs = double(g.y.size());
            ctx->residual_df = ctx->used_obs - 2;
            ctx->re_count = 1;
            ctx->subject_count = kGroups;
            ctx->structure_param_count = 1;
            ctx->g_param_count = 1;
            ctx->profiled_param_count = 1;
            ctx->scale_param_total = 1;
            ctx->scale_handling = 2;
            ctx->dist_set->scale_index[kDistBinary - 1] = 0;
            // The context keeps pointers to the record and the array, so both are static and
            // outlast this callback.
            static RandomEffectRecord record{};
            record.type = kCovVC;
            record.struct_order = 1;
            record.closes_statement = 1;
            record.param_count = 1;
            record.group_count = 1;
            static RandomEffectRecord* records[1] = {&record};
            ctx->re_records = records;
            ctx->re_record_count = 1;
            ctx->covparms[0] = 0.5;
            ctx->no_hessian = 1;
            // Replaces entries in shared tables, so it has to happen before estimate_model.
            // restore_tables puts them back after the step.
            pel_engine_ops().lmm_objective = &objective;
            pel_engine_ops().lmm_gradient = &gradient;
            pel_est_neighbours().predict_re_solutions = &predict;
            if (estimate_model(ctx) != 0) state.SkipWithError("the fit did not converge");
            // Read before close_optimizer ends the optimiser's work on this context.
            outer = ctx->optim->iteration + 1;
            close_optimizer(ctx);
        });
        const double total = std::chrono::duration<double>(Clock::now() - t0).count();
        // The total covers the whole step, context set-up included, so this share contains more
        // than the optimiser. The counters below show the last fit.
        outside = (total - g.engine_seconds) / total;
        evaluations = double(g.evaluations);
        esttest::restore_tables();
    }
    state.counters["outer_iterations"] = outer;
    state.counters["evaluations"] = evaluations;
    state.counters["share_outside_engine"] = outside;
}
BENCHMARK(BM_PseudoLikelihoodFit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
