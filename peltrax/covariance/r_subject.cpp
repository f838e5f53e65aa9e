// R of one subject: the pseudo-response scales, the scale parameter and the
// R-side structures, into the workspace's subject matrix; its Cholesky factor,
// inverse factor and inverse by sweeping under the workspace's states.
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/matrix_printers.h"
#include "common/numeric/packed_kernels.h"
#include "peltrax/covariance/cov_element.h"
#include "peltrax/covariance/cov_memory.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/covariance/multinomial_variance.h"
#include "peltrax/covariance/r_file.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

bool holds(const CovWorkspace* ws, int32_t state, int32_t a, int32_t b) {
    return ws->rv_state == state && ws->held_subject == a && ws->held_subsubject == b;
}

void add_structure(PelCovContext* ctx, const RandomEffectRecord& rec, const double* s, int64_t n,
                   double* R) {
    const CovWorkspace* ws = ctx->ws;
    const int32_t ng = rec.group_count > 0 ? rec.group_count : 1;
    const int32_t per = rec.param_count / ng;
    const int32_t blocks = rec.r_block_count < 2 ? 1 : rec.r_block_count;
    int64_t w = 0;
    for (int32_t k = 0; k < blocks; ++k) {
        const int64_t size = rec.r_block_count < 2 ? n : rec.r_block_sizes[k];
        for (int64_t i = 0; i < size; ++i) {
            const int32_t gi = rec.row_group != nullptr ? rec.row_group[w + i] : 0;
            // A row without a GROUP= level has no block of the statement.
            if (gi < 0 || gi >= ng) continue;
            const int32_t pi =
                rec.row_position != nullptr ? rec.row_position[w + i] : static_cast<int32_t>(i);
            for (int64_t j = ws->r_diagonal ? i : 0; j <= i; ++j) {
                const int32_t gj = rec.row_group != nullptr ? rec.row_group[w + j] : 0;
                if (gi != gj || !same_row_block(rec, w + i, w + j)) continue;
                const int32_t pj =
                    rec.row_position != nullptr ? rec.row_position[w + j] : static_cast<int32_t>(j);
                const double v = cov_element(
                    ctx, &rec, ctx->params + rec.first_param + static_cast<int64_t>(gi) * per, pi,
                    pj, static_cast<int32_t>(i), static_cast<int32_t>(j), static_cast<int32_t>(w));
                R[(w + i) * (w + i + 1) / 2 + w + j] += s[w + i] * s[w + j] * v;
            }
        }
        w += size;
    }
}

// One u x u block per observation on the diagonal of R: the covariance of
// its category indicators (or, for the pseudo-likelihood method 1, its
// inverse), scaled by the observation's pseudo-scales.
void multinomial_blocks(PelCovContext* ctx, const double* s, int64_t n, double* R) {
    const int32_t u = ctx->categories - 1;
    const int64_t packed = static_cast<int64_t>(u) * (u + 1) / 2;
    auto* work = static_cast<double*>(
        cov_alloc(ctx, ctx->pool, 8 * (2 * packed + static_cast<int64_t>(u) * u + 2 * u), false));
    double* block = work;
    double* other = work + packed;
    double* scratch = other + packed;
    for (int64_t o = 0; o < n / u; ++o) {
        const double* pi = ctx->row_mean + o * u;
        const double* so = s + o * u;
        if (ctx->cumulative) {
            multinomial_cumulative_cov(block, pi, so, u);
        } else {
            const double* w = ctx->weighted ? so : nullptr;
            if (ctx->method != 1) {
                multinomial_var_weighted(block, pi, w, u);
            } else if (w != nullptr) {
                multinomial_var_inverse(block, pi, nullptr, ctx->tol, u, scratch);
                multinomial_var_weighted(other, pi, w, u);
                numeric::packed_sandwich_inplace(block, other, u, scratch);
                std::memcpy(block, other, sizeof(double) * packed);
            } else {
                // S^-1 times the pseudo-scales, which are 1 without weights.
                multinomial_var_inverse(block, pi, nullptr, ctx->tol, u, scratch);
                for (int32_t k = 0; k < u; ++k)
                    for (int32_t l = 0; l <= k; ++l) block[k * (k + 1) / 2 + l] *= so[k] * so[l];
            }
        }
        packed_put_triangle(block, u, R, o * u, 0);
    }
    cov_free(ctx->pool, work);
}

// The rows' standard deviations: the pseudo-response scales, times the root
// of the scale parameter when the scale multiplies R (into *scaled, from the
// pool, for the caller to give back); null when that scale is at or below
// the variance floor and such a scale is not tolerated.
const double* row_scales(PelCovContext* ctx, int64_t n, double** scaled) {
    *scaled = nullptr;
    const double* s = ctx->row_pseudo_scale;
    if (!ctx->scale_vector || ctx->scale == 1.0) return s;
    if (ctx->scale <= ctx->floor) return ctx->nonpositive_scale_ok ? s : nullptr;
    *scaled = static_cast<double*>(cov_alloc(ctx, ctx->pool, 8 * (n > 0 ? n : 1), false));
    const double f = std::sqrt(ctx->scale);
    for (int64_t i = 0; i < n; ++i) (*scaled)[i] = s[i] * f;
    return *scaled;
}

// R made of the cumulative-link blocks of a multinomial response alone.
bool cumulative_blocks_only(const PelCovContext* ctx) {
    return !ctx->r_side && ctx->categories > 1 && ctx->cumulative;
}

// The inverse Cholesky factor of an R of cumulative-link blocks, observation
// by observation, in place of the subject matrix, with log|R| from the
// blocks' pivots (those at or below the Cholesky tolerance leave zero rows
// and count as singular).
void cumulative_inverse_factor(PelCovContext* ctx, const double* s) {
    CovWorkspace* ws = ctx->ws;
    const int32_t u = ctx->categories - 1;
    const int64_t n = ctx->subject_obs_count;
    const int64_t packed = static_cast<int64_t>(u) * (u + 1) / 2;
    auto* work = static_cast<double*>(cov_alloc(ctx, ctx->pool, 8 * (packed + 2 * u), false));
    double* block = work + 2 * u;
    std::memset(ws->subject_matrix, 0, sizeof(double) * (n * (n + 1) / 2));
    int32_t flags = kFlagPositiveDefinite;
    double log_det = 0.0;
    for (int64_t o = 0; o < n / u; ++o) {
        multinomial_cumulative_inverse_factor(block, ctx->row_mean + o * u, s + o * u, ctx->tol_chol, u, work);
        for (int32_t k = 0; k < u; ++k) {
            const double b = block[k * (k + 3) / 2];
            if (b != 0.0) {
                log_det -= 2.0 * std::log(std::fabs(b));
            } else {
                flags = kFlagSingular;
            }
        }
        packed_put_triangle(block, u, ws->subject_matrix, o * u, 0);
    }
    cov_free(ctx->pool, work);
    ws->r_flags = flags;
    ws->r_log_det = log_det;
}

}  // namespace

void build_r_subsubject(PelCovContext* ctx, int32_t a, int32_t b) {
    CovWorkspace* ws = ctx->ws;
    cov_subject_matrix(ctx);
    if (ctx->blocked && !ctx->block_mode) {
        assemble_r_blocked(ctx, a, kStateR);
        return;
    }
    if (holds(ws, kStateR, a, b)) return;
    if (ctx->current_subject != a && ctx->load_subject != nullptr) ctx->load_subject(ctx, a);
    // A scale at the floor fails this build only: the bit is cleared first.
    ws->r_flags &= ~kFlagRFailed;
    const int64_t n = ctx->subject_obs_count;
    const int64_t packed = n * (n + 1) / 2;
    double* R = ws->subject_matrix;
    std::memset(R, 0, sizeof(double) * packed);
    double* scaled = nullptr;
    const double* s = row_scales(ctx, n, &scaled);
    if (s == nullptr) {
        ws->r_flags |= kFlagRFailed;
        return;
    }
    // Without R-side structures or categories R is diagonal, and its factor
    // and inverse factor are taken entry by entry.
    ws->r_diagonal = !ctx->r_side && ctx->categories <= 1 ? 1 : 0;
    if (ctx->r_side) {
        for (int32_t r = 0; r < ctx->record_count; ++r) {
            const RandomEffectRecord& rec = ctx->records[r];
            if (!rec.r_side || !rec.closes_statement) continue;
            if (a == 0) matern_cache_check_record(ctx, rec);
            add_structure(ctx, rec, s, n, R);
        }
        if (const int32_t extra = shared_unit_diagonals(ctx->records, ctx->record_count); extra > 0)
            for (int64_t i = 0; i < n; ++i) R[i * (i + 3) / 2] -= extra * s[i] * s[i];
    } else if (ctx->categories > 1) {
        multinomial_blocks(ctx, s, n, R);
    } else {
        for (int64_t i = 0; i < n; ++i) R[i * (i + 3) / 2] = s[i] * s[i];
    }
    // The kept copy is the R the Scale derivative reads: of the rows'
    // pseudo-scales alone. Without a copy of this build, or with R carrying
    // the scale's root on every row, no earlier copy passes for it.
    if (ctx->keep_r && scaled == nullptr)
        keep_r_rows(ctx, R, n, ws->r_diagonal, a, b);
    else
        ctx->r_file_subject = -1;
    cov_free(ctx->pool, scaled);
    ws->rv_state = kStateR;
    ws->matrix_order = n;
    ws->held_subject = a;
    ws->held_subsubject = b;
    if (ctx->debug_level >= 10) {
        hostLogPrintf("%nR matrix for subject %d, sub-subject %d", a, b);
        print_packed_lower("%-6g ", R, packed);
    }
}

void factor_r_block(PelCovContext* ctx, int32_t a, int32_t b) {
    CovWorkspace* ws = ctx->ws;
    if (ctx->blocked && !ctx->block_mode) {
        assemble_r_blocked(ctx, a, kStateRFactor);
        return;
    }
    if (holds(ws, kStateRFactor, a, b)) return;
    if (!holds(ws, kStateR, a, b)) build_r_subsubject(ctx, a, b);
    if (ws->r_flags & kFlagRFailed) {
        ws->rv_state = kStateFailed;
        return;
    }
    int32_t flags = 0;
    cov_factor_logdet(ctx, ws->subject_matrix, ws->matrix_order, ws->r_diagonal, &flags,
                      &ws->r_log_det);
    ws->r_flags = flags;
    ws->rv_state = kStateRFactor;
}

int32_t inverse_factor_r_block(PelCovContext* ctx, int32_t a, int32_t b) {
    CovWorkspace* ws = ctx->ws;
    if (holds(ws, kStateRInverseFactor, a, b)) return kStateRInverseFactor;
    if (cumulative_blocks_only(ctx) && !holds(ws, kStateRFactor, a, b) && !(ctx->blocked && !ctx->block_mode)) {
        // Each observation's block whitened by its own inverse factor.
        if (!holds(ws, kStateR, a, b)) build_r_subsubject(ctx, a, b);
        double* scaled = nullptr;
        const double* s = (ws->r_flags & kFlagRFailed) ? nullptr : row_scales(ctx, ctx->subject_obs_count, &scaled);
        if (s == nullptr) {
            ws->rv_state = kStateFailed;
            return kStateFailed;
        }
        cumulative_inverse_factor(ctx, s);
        cov_free(ctx->pool, scaled);
        ws->rv_state = kStateRInverseFactor;
        return kStateRInverseFactor;
    }
    if (!holds(ws, kStateRFactor, a, b)) factor_r_block(ctx, a, b);
    if (ws->r_flags & kFlagRFailed) {
        ws->rv_state = kStateFailed;
        return kStateFailed;
    }
    cov_invert_factor(ctx, ws->subject_matrix, ws->matrix_order, ws->r_diagonal, ws->r_flags);
    ws->rv_state = kStateRInverseFactor;
    return kStateRInverseFactor;
}

void r_inverse_subject(PelCovContext* ctx, int32_t a, int32_t b) {
    CovWorkspace* ws = ctx->ws;
    if (holds(ws, kStateRInverse, a, b)) return;
    build_r_subsubject(ctx, a, b);
    if (ws->r_flags & kFlagRFailed) {
        ws->rv_state = kStateFailed;
        return;
    }
    int32_t flags = 0;
    cov_inverse_by_sweep(ctx, ws->subject_matrix, ws->matrix_order, ws->r_diagonal, &flags,
                         &ws->r_log_det);
    ws->r_flags = flags;
    ws->rv_state = kStateRInverse;
}

}  // namespace ovr::peltrax
