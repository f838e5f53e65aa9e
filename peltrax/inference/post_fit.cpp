// Information of the fixed effects, rank and residual degrees of freedom
// after a fit without G-side random effects.
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/inference/inference.h"
#include "peltrax/inference/info_pass.h"
#include "peltrax/inference/rank_df.h"

namespace ovr::peltrax {

// Sets residual_df from the rank of the information matrix. It returns 0 without touching
// residual_df when the method is another one or an input is absent, and 1 only when the
// information pass does not finish.
int32_t post_fit_statistics(PelFitContext* ctx) {
    if (ctx->method_code != kMethodNone) return 0;
    const EngineCallees* calls = engine_callees(ctx);
    const int32_t p = ctx->fixed_column_count;
    if (calls == nullptr || calls->load_observation == nullptr || ctx->engine_obs == nullptr || p <= 0 ||
        ctx->obs_count <= 0)
        return 0;
    // Packed triangle for p columns, 6 doubles when p = 3. It is scratch space from the pool, so
    // both ways out below must release it.
    double* info = proc_new<double>(ctx, int64_t(p) * (p + 1) / 2);
    double n = 0;
    const int32_t chunks = ctx->threads_on ? ctx->chunk_info.chunks : 0;
    if (information_pass(ctx, info, &n, chunks) != kInfoPassDone) {
        pool_release(procedure_pool(), info);
        return 1;
    }
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    // info must be complete here, since the rank is judged from it.
    const RankDfResult r = rank_and_residual_df(info, p, n, tol, {}, 0, nullptr, 0);
    ctx->residual_df = r.residual_df;
    pool_release(procedure_pool(), info);
    return 0;
}

}  // namespace ovr::peltrax
