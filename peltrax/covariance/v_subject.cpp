// V = Z G Z' + R of one subject, its Cholesky factor with log-determinant, the
// inverse factor, and V^-1 by sweeping V or by the update formula
// V^-1 = R^-1 - R^-1 Z (G^-1 + Z' R^-1 Z)^-1 Z' R^-1 when G is positive definite.
#include <cmath>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "common/host/matrix_printers.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/covariance/cov_memory.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

template <typename T>
T* take(PelCovContext* ctx, int64_t count, bool zeroed = true) {
    return static_cast<T*>(
        cov_alloc(ctx, ctx->pool, count * static_cast<int64_t>(sizeof(T)), zeroed));
}

bool holds_v(const CovWorkspace* ws, int32_t state, int32_t a) {
    return ws->rv_state == state && ws->held_subject == a;
}

void load(PelCovContext* ctx, int32_t a) {
    if (ctx->current_subject != a && ctx->load_subject != nullptr) ctx->load_subject(ctx, a);
}

// Sweeps the V held in the subject matrix into V^-1 with its log|det|; the
// flags say whether every pivot was positive and taken.
void sweep_v(PelCovContext* ctx, CovWorkspace* ws) {
    const int64_t n = ws->matrix_order;
    char* mask = take<char>(ctx, n > 0 ? n : 1);
    double* work = take<double>(ctx, 2 * (n > 0 ? n : 1));
    const int32_t taken =
        sweep_packed(ws->subject_matrix, 0, static_cast<int32_t>(n), static_cast<int32_t>(n), mask,
                     work, work + n, ctx->tol, &ws->v_log_det, 1);
    ws->v_flags =
        (ws->r_flags & kFlagRFailed) | (taken == n ? kFlagPositiveDefinite : kFlagSingular);
    cov_free(ctx->pool, work);
    cov_free(ctx->pool, mask);
}

// P <- D P D for the diagonal D held on the diagonal of the packed L (its
// other entries zero): the same products, in the same order, as the general
// congruence L'P L gives for such an L.
void diagonal_congruence_inplace(const double* L, double* P, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const double di = L[i * (i + 3) / 2];
        double* row = P + i * (i + 1) / 2;
        for (int64_t j = 0; j <= i; ++j) row[j] = (di * row[j]) * L[j * (j + 3) / 2];
    }
}

}  // namespace

void add_zgz_block(PelCovContext* ctx, int32_t b, const double* G, double* P) {
    const CovWorkspace* ws = ctx->ws;
    const int32_t n = ctx->subject_obs_count;
    const int32_t h = ws->block_order[b];
    const double* Z = ws->z_block[b];
    if (!ws->block_diagonal[b]) {
        fill_packed_kernel(Z, G, P, n, h, h, 1.0);
        return;
    }
    double* z = take<double>(ctx, n > 0 ? n : 1, false);
    for (int32_t k = 0; k < h; ++k) {
        if (G[k] == 0.0) continue;
        for (int32_t i = 0; i < n; ++i) z[i] = Z[static_cast<int64_t>(i) * h + k];
        numeric::packed_rank1_update(z, n, G[k], P);
    }
    cov_free(ctx->pool, z);
}

void build_v_subject(PelCovContext* ctx, int32_t a) {
    CovWorkspace* ws = ctx->ws;
    load(ctx, a);
    build_r_subsubject(ctx, a, 0);
    // A failed R build leaves no V: the V producers end in state -1.
    if (ws->r_flags & kFlagRFailed) {
        ws->v_flags = kFlagRFailed;
        ws->rv_state = kStateFailed;
        return;
    }
    double* P = ws->subject_matrix;
    const int32_t n = ctx->subject_obs_count;
    if (ws->block_count > 0) {
        build_g(ctx, kStorePrimary);
        for (int32_t b = 0; b < ws->block_count; ++b) add_zgz_block(ctx, b, ws->g_primary[b], P);
    }
    if (ctx->debug_level >= 5) {
        hostLogPrintf("%nV matrix for subject %d", ctx->current_subject);
        print_packed_lower("%-6g ", P, static_cast<int64_t>(n) * (n + 1) / 2);
    }
    ws->v_flags = 0;
    ws->matrix_order = n;
    ws->held_subject = a;
    ws->held_subsubject = 0;
    ws->rv_state = kStateV;
}

void factor_v_subject(PelCovContext* ctx, int32_t a) {
    CovWorkspace* ws = ctx->ws;
    if (holds_v(ws, kStateVFactor, a)) return;
    if (!holds_v(ws, kStateV, a)) {
        build_v_subject(ctx, a);
        if (ws->rv_state == kStateFailed) return;
    }
    int32_t flags = 0;
    cov_factor_logdet(ctx, ws->subject_matrix, ws->matrix_order, false, &flags, &ws->v_log_det);
    ws->v_flags = flags;
    ws->rv_state = kStateVFactor;
}

int32_t inverse_factor_v_subject(PelCovContext* ctx, int32_t a) {
    CovWorkspace* ws = ctx->ws;
    if (ws->block_count > 0) {
        if (holds_v(ws, kStateVInverseFactor, a)) return kStateVInverseFactor;
        if (!holds_v(ws, kStateVFactor, a)) factor_v_subject(ctx, a);
        if (ws->rv_state == kStateFailed) return kStateFailed;
        cov_invert_factor(ctx, ws->subject_matrix, ws->matrix_order, false, ws->v_flags);
        ws->rv_state = kStateVInverseFactor;
        return kStateVInverseFactor;
    }
    load(ctx, a);
    inverse_factor_r_subject(ctx, a);
    ws->v_flags = ws->r_flags;
    ws->v_log_det = ws->r_log_det;
    if (ws->rv_state == kStateFailed) return kStateFailed;
    ws->rv_state = kStateVInverseFactor;
    return kStateVInverseFactor;
}

void invert_v_subject(PelCovContext* ctx, int32_t a) {
    CovWorkspace* ws = ctx->ws;
    if (holds_v(ws, kStateVInverse, a)) return;
    load(ctx, a);
    if (ctx->q == 0) {
        if (!(ws->rv_state == kStateRInverse && ws->held_subject == a && ws->held_subsubject == 0))
            r_inverse_subject(ctx, a, 0);
        ws->v_flags = ws->r_flags;
        ws->v_log_det = ws->r_log_det;
        if (ws->rv_state == kStateFailed) return;
        ws->rv_state = kStateVInverse;
        return;
    }
    if (!ws->direct_v_sweep) {
        inverse_g(ctx, kStorePrimary);
        if (ws->g_positive_definite) {
            inverse_factor_r_subject(ctx, a);
            if (ws->rv_state == kStateFailed) {
                ws->v_flags = ws->r_flags;
                return;
            }
            const int64_t n = ctx->subject_obs_count;
            const int32_t q = ctx->q;
            if (ws->g_state[kStoreSecondary - 1] != kStateGInverse) inverse_g(ctx, kStoreSecondary);
            // U = L^-1 Z over every block (dense n x q).
            double* U = inverse_factor_times_z(ctx);
            // W = G^-1 + U'U, swept to its inverse; log|W| comes with it.
            double* W = take<double>(ctx, static_cast<int64_t>(q) * (q + 1) / 2);
            numeric::cross_product_packed(U, static_cast<int>(n), q, W);
            add_g_inverse_blocks(ws, W);
            double* work = take<double>(ctx, 2 * static_cast<int64_t>(q), false);
            double log_w = 0.0;
            const int32_t taken =
                sweep_packed(W, 0, q, q, ctx->pivot_mask, work, work + q, ctx->tol, &log_w, 1);
            cov_free(ctx->pool, work);
            // P = I - U W U', then V^-1 = L^-T P L^-1.
            const int64_t packed = n * (n + 1) / 2;
            double* P = take<double>(ctx, packed > 0 ? packed : 1);
            numeric::packed_congruence(U, W, P, static_cast<int>(n), q, 0);
            for (int64_t k = 0; k < packed; ++k) P[k] = -P[k];
            for (int64_t i = 0; i < n; ++i) P[i * (i + 3) / 2] += 1.0;
            if (ws->r_diagonal) {
                // L^-1 diagonal: V^-1(i, j) = d_i d_j P(i, j), in n^2 steps.
                diagonal_congruence_inplace(ws->subject_matrix, P, n);
            } else {
                double* dense = take<double>(ctx, (n > 0 ? n : 1) * (n > 0 ? n : 1), false);
                numeric::lower_t_congruence_inplace(ws->subject_matrix, P, static_cast<int>(n), dense);
                cov_free(ctx->pool, dense);
            }
            std::memcpy(ws->subject_matrix, P, sizeof(double) * packed);
            cov_free(ctx->pool, P);
            cov_free(ctx->pool, W);
            cov_free(ctx->pool, U);
            // log|V| = log|R| + log|G| + log|G^-1 + Z'R^-1 Z|.
            double log_g = 0.0;
            for (int32_t b = 0; b < ws->block_count; ++b) log_g += ws->block_log_det[b];
            ws->v_log_det = ws->r_log_det + log_g + log_w;
            const bool pd = (ws->r_flags & kFlagPositiveDefinite) && taken == q;
            ws->v_flags = pd ? kFlagPositiveDefinite : kFlagSingular;
            ws->matrix_order = n;
            ws->held_subject = a;
            ws->held_subsubject = 0;
            ws->rv_state = kStateVInverse;
            return;
        }
    }
    build_v_subject(ctx, a);
    if (ws->rv_state == kStateFailed) return;
    sweep_v(ctx, ws);
    ws->rv_state = kStateVInverse;
}

}  // namespace ovr::peltrax
