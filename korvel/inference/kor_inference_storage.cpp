// Inference storage and the fixed-effects information; see kor_inference_storage.h.
#include "korvel/inference/kor_inference_storage.h"

#include <algorithm>
#include <vector>

#include "common/host/abi/host_kernel.h"
#include "common/host/abi/service_stubs.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_lcomb.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/inference/kor_fixed_tests.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_group_pools.h"
#include "korvel/records/kor_setup_state.h"
#include "korvel/records/kor_statement_options.h"

namespace {

constexpr int kProcFlagEmpirical = 20;

// The count is a double so that products such as q * q cannot overflow 32-bit arithmetic. The
// memory belongs to the group pool and is not freed by the callers here.
double* doubles(KorFitContext* ctx, double count) {
    return static_cast<double*>(kor_group_alloc(ctx->group_pool, count, sizeof(double)));
}

// The test work's length in doubles: a square for the Type 3 tests, their
// coefficients, EMPIRICAL or influence diagnostics; a packed triangle for
// Type 2; two rows for the solution, CONTRAST, ESTIMATE, LSMEANS or a method
// other than REML; else none.
double test_work_length(const KorFitContext* ctx) {
    // At least 2 columns are assumed, so no requested length falls below 4. The needs are then
    // checked from the largest down, and the first match decides.
    const double p2 = std::max(2, ctx->n_x_columns);
    const bool empirical = ctx->setup && kor_flag(ctx->setup->proc_node, kProcFlagEmpirical);
    if (ctx->htype3 || ctx->e3 || empirical || ctx->influence_requested) return p2 * p2;
    // For 2 columns the triangle has 3 entries, fewer than two rows, so 4 is used; for 4 columns
    // it gives 10.
    if (ctx->htype2 || ctx->e2) return p2 < 3 ? 2 * p2 : double(int64_t(p2 * (p2 + 1) / 2 + 0.5));
    if (ctx->print_solution || ctx->contrast_present || ctx->lsmeans_present || ctx->estimation_method != kMethodReml)
        return 2 * p2;
    return 0;
}

}  // namespace

bool kor_keeps_fit_pool(const KorFitContext* ctx) {
    return ctx->prior_present || ctx->influence_requested || ctx->ddfm == kDdfmKenwardRoger2;
}

int32_t kor_alloc_inference_storage(KorFitContext* ctx) {
    const bool released = !kor_keeps_fit_pool(ctx);
    if (released && ctx->fit_pool) {
        // The pointer is cleared right after the release so that nothing can reach the freed pool
        // through it.
        slot_entry<NamedPoolReleaseFn>(ctx->fit_pool, kNamedPoolRelease)(ctx->fit_pool);
        ctx->fit_pool = nullptr;
    }
    const int32_t p = ctx->n_x_columns, q = ctx->n_z_columns_per_subject, c = ctx->n_cov_params;
    // Structures beyond the random ones are repeated ones: 3 structures with 2 random leave one.
    const bool repeated = ctx->n_cov_structures > ctx->n_random_structures;
    const bool random = ctx->n_random_structures > 0;
    // Cleared first, so a buffer skipped below reads as null instead of keeping an earlier
    // address.
    ctx->mme_random_work_a = nullptr;
    ctx->mme_random_work_b = nullptr;
    ctx->theta_work_a = nullptr;
    ctx->theta_work_b = nullptr;
    if (released) {
        if (q > 0 && !ctx->sparse && (!repeated || random) && !ctx->g_all_diagonal) {
            ctx->mme_random_work_a = doubles(ctx, double(q) * q);
            ctx->mme_random_work_b = doubles(ctx, double(q) * std::max(p, 1));
        }
        ctx->theta_work_a = doubles(ctx, std::max(c, 1));
        ctx->theta_work_b = doubles(ctx, 2.0 * std::max(c, 1));
        // Nothing of the fit's working copies outlives its pool.
        ctx->xy_crossproducts_work = nullptr;
    }
    ctx->xy_work_vector = doubles(ctx, double(ctx->n_mme_columns) + 1);
    ctx->x_square_work = nullptr;
    // This early return leaves x_square_work null.
    if (ctx->prior_present && repeated && random && p != 1) return 0;
    if (const double n = test_work_length(ctx); n > 0) ctx->x_square_work = doubles(ctx, n);
    return 0;
}

// Needs a finished fit. It stores X'V^-1X together with its parameters, so that later
// kor_tests_xvx calls can copy the block instead of passing over the subjects again.
int32_t kor_fixed_effects_covariance(KorFitContext* ctx) {
    KorEstimationState* s = ctx->estimation;
    // Must precede the kor_tests_xvx call, which would otherwise return the old block whenever the
    // parameters match.
    ctx->xy_crossproducts = nullptr;
    if (!s || !s->fit_done || !s->cov_parms) return 1;
    const int32_t p = s->fixed_count, k = s->cov_parm_count;
    if (p <= 0) return 0;
    std::vector<double> xvx;
    if (kor_tests_xvx(ctx, &xvx) != 0) return 1;
    const int64_t pp = kor_linear::packed_size(p);
    // X'V^-1X, then the parameters it was formed at.
    double* block = doubles(ctx, double(pp) + k + 1);
    std::copy(xvx.begin(), xvx.end(), block);
    // k + 1 parameter values follow the triangle: p = 3 and k = 2 make a block of 6 + 3 = 9
    // doubles.
    std::copy(s->cov_parms, s->cov_parms + k + 1, block + pp);
    ctx->xy_crossproducts = block;
    // An inverse that already exists is kept. A new one is formed in place on its own copy, since
    // the stored block has to remain the uninverted matrix.
    if (!s->xvx_inverse) {
        s->xvx_inverse = doubles(ctx, double(pp));
        std::copy(xvx.begin(), xvx.end(), s->xvx_inverse);
        kor_packed_ginverse(s->xvx_inverse, p, ctx->singular_tol, nullptr);
    }
    return 0;
}

bool kor_stored_fixed_information(const KorFitContext* ctx, double* out) {
    const KorEstimationState* s = ctx->estimation;
    const double* block = ctx->xy_crossproducts;
    // Deletion refits change the rows under the same parameters.
    if (!block || !s || !s->cov_parms || ctx->influence_deletion) return false;
    const int64_t pp = kor_linear::packed_size(s->fixed_count);
    // The comparison is exact: any change in a parameter, however small, makes the caller form the
    // matrix afresh. On false, out is left untouched.
    if (!std::equal(s->cov_parms, s->cov_parms + s->cov_parm_count + 1, block + pp)) return false;
    std::copy(block, block + pp, out);
    return true;
}
