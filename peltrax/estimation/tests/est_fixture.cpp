/*
 * Builds fit contexts for the estimation tests and stands in for the engine's fixed-effects
 * likelihood. make_context allocates the records from the context it creates, so a test only sets
 * what differs for its case. install_glm_engine stores the data pointer in g_data and hooks
 * dense_glm into the engine table, where the fit reaches it with nothing but the context. Both
 * tables are global, so a test that changes them calls restore_tables before the next one runs.
 */
#include "peltrax/estimation/tests/est_fixture.h"

#include <cmath>
#include <cstring>

#include "peltrax/driver/driver.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/neighbours.h"

namespace esttest {
namespace {

using namespace ovr::peltrax;

// Borrowed from the caller, so the data must outlive each evaluation; restore_tables leaves it
// set.
const GlmData* g_data = nullptr;

// Adds log L, its gradient and the Hessian of -log L at the optimisation vector.
int32_t dense_glm(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    DistributionAccumulator& acc = ctx->dist_set->accumulators[0];
    const double b0 = os->params[0], b1 = os->params[1];
    // Assigned, whereas the sums and derivatives below are added to, so those must be zero on
    // entry to come out as totals.
    acc.obs_total = double(g_data->x.size());
    for (size_t i = 0; i < g_data->x.size(); ++i) {
        const double x = g_data->x[i], y = g_data->y[i];
        const double eta = b0 + b1 * x;
        double mu, w, ll;
        if (g_data->dist == kDistPoisson) {
            mu = std::exp(eta);
            w = mu;
            ll = y * eta - mu - std::lgamma(y + 1.0);
        } else {
            mu = 1.0 / (1.0 + std::exp(-eta));
            // The logit link is canonical, so this weight is also the exact curvature: eta = 0
            // gives mu = 0.5 and w = 0.25.
            w = mu * (1.0 - mu);
            ll = y * std::log(mu) + (1.0 - y) * std::log1p(-mu);
        }
        acc.loglik_sum += ll;
        acc.pearson_sum += (y - mu) * (y - mu) / w;
        if (ctx->request_level >= 2) {
            os->gradient[0] += y - mu;
            os->gradient[1] += (y - mu) * x;
        }
        if (ctx->request_level >= 3) {
            // Packed lower triangle, in the order (0,0), (1,0), (1,1).
            os->hessian[0] += w;
            os->hessian[1] += w * x;
            os->hessian[2] += w * x * x;
        }
    }
    return 0;
}

}  // namespace

PelFitContext* make_context(int32_t method_code, int32_t fixed, int32_t covparms) {
    PelFitContext* ctx = new_fit_context();
    ctx->method = method_code == -1 ? -1 : method_code;
    ctx->method_code = method_code;
    ctx->layout_method = -2;
    ctx->technique = -1;
    ctx->specials = proc_new<SpecialVarFlags>(ctx);
    ctx->optim = proc_new<OptimState>(ctx);
    ctx->optim->objective_label = static_cast<char*>(proc_alloc(ctx, 2));
    ctx->dist_set = proc_new<DistributionSet>(ctx);
    DistributionSet* ds = ctx->dist_set;
    ds->count = 1;
    ds->max_code = kMaxDistCode;
    for (int32_t i = 0; i < kMaxDistCode; ++i) ds->scale_index[i] = -1;
    ds->accumulators = proc_new<DistributionAccumulator>(ctx, 2);
    ctx->fit_terms = proc_new<LinearFitTerms>(ctx);
    ctx->print_requests = proc_new<PrintRequests>(ctx);
    ctx->optimized_fixed_count = fixed;
    ctx->fixed_param_count = fixed;
    ctx->fixed_column_count = fixed;
    ctx->fixed_count = fixed;
    // The extra element keeps the allocation non-empty when fixed is 0.
    ctx->fixed_pivot_mask = static_cast<char*>(proc_alloc(ctx, fixed + 1));
    std::memset(ctx->fixed_pivot_mask, '1', size_t(fixed));
    ctx->fixed_solution = proc_new<double>(ctx, fixed + 1);
    ctx->structure_param_count = covparms;
    ctx->covparm_count = covparms;
    ctx->covparms = proc_new<double>(ctx, covparms + 1);
    ctx->singular_tolerance = 1.110223024625157e-12;
    ctx->zero_tolerance = 1.110223024625157e-12;
    ctx->relative_tolerance = 1.110223024625157e-08;
    ctx->absolute_tolerance = std::nan("");
    ctx->max_outer_iterations = std::nan("");
    ctx->objective_limit = std::nan("");
    return ctx;
}

void install_glm_engine(const GlmData* data) {
    g_data = data;
    pel_engine_ops().fixed_only_derivs = &dense_glm;
}

void restore_tables() {
    // Whole tables are copied back, which also undoes entries that tests assigned directly.
    pel_engine_ops() = default_engine_ops();
    pel_est_neighbours() = default_est_neighbours();
}

}  // namespace esttest
