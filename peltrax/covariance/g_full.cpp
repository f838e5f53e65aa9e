// G over all random-effect columns of a subject: the full Cholesky factor,
// and the random-effects block of the joint equations in the G^-1 form
// Z'R^-1 Z + G^-1 or the scaled form L_G' Z'R^-1 Z L_G + I.
#include <cstring>

#include "common/numeric/packed_kernels.h"
#include "peltrax/covariance/cov_memory.h"
#include "peltrax/covariance/cov_workspace.h"

namespace ovr::peltrax {

// Builds one subject's random-effects block in ctx->random_block and, on request, its cross
// products with the fixed columns and the response. subject_random_block first makes sure G is in
// the form it needs, then takes from inverse_factor_times_z a dense n by q array U, which it owns
// and frees. Both forms end in U'U: the scaled one first multiplies U by the factor from
// assemble_full_g_factor and adds the identity, the other adds the blocks of G^-1. The full factor
// lives in the workspace pool and is kept between calls.
double* inverse_factor_times_z(PelCovContext* ctx) {
    CovWorkspace* ws = ctx->ws;
    const int32_t q = ctx->q;
    const int64_t n = ctx->subject_obs_count;
    int32_t largest = 1;
    for (int32_t b = 0; b < ws->block_count; ++b)
        largest = ws->block_order[b] > largest ? ws->block_order[b] : largest;
    const int64_t rows = n > 0 ? n : 1;
    auto* U = static_cast<double*>(cov_alloc(ctx, ctx->pool, 8 * rows * (q > 0 ? q : 1), true));
    auto* tmp = static_cast<double*>(cov_alloc(ctx, ctx->pool, 8 * rows * largest, false));
    int32_t offset = 0;
    for (int32_t b = 0; b < ws->block_count; ++b) {
        const int32_t h = ws->block_order[b];
        const double* L = cov_subject_matrix(ctx);
        // In packed lower storage the diagonal entry of row i sits at i(i + 3)/2, so row 2 is at
        // index 5.
        if (ws->r_diagonal) {
            // A diagonal L scales each row of Z by its diagonal entry.
            for (int64_t i = 0; i < n; ++i)
                for (int32_t k = 0; k < h; ++k) tmp[i * h + k] = L[i * (i + 3) / 2] * ws->z_block[b][i * h + k];
        } else {
            numeric::lower_times_dense(L, ws->z_block[b], tmp, static_cast<int>(n), h);
        }
        // Blocks lie side by side in U: with orders 2 and 3, the second starts at column 2 of 5.
        // The orders must therefore add up to at most q.
        for (int64_t i = 0; i < n; ++i)
            std::memcpy(U + i * q + offset, tmp + i * h, 8 * static_cast<size_t>(h));
        offset += h;
    }
    cov_free(ctx->pool, tmp);
    return U;
}

int32_t assemble_full_g_factor(PelCovContext* ctx, int32_t a) {
    CovWorkspace* ws = ctx->ws;
    const int64_t q = ctx->q;
    // With a nonzero `a` an existing factor is kept, so G must not have changed since it was
    // filled; with 0 its values are refilled from the store. Otherwise the return is the number of
    // nonzero elements written.
    if (ws->full_factor_built && a != 0) return -1;
    if (!ws->full_factor_built) {
        // The dense form is allocated zeroed, and the loops below write only the lower triangle
        // within each block. The rest stays zero across refills as long as the block layout is
        // unchanged.
        const int64_t size = ctx->all_diagonal ? q : q * q;
        ws->full_g_factor =
            static_cast<double*>(cov_alloc(ctx, ws->pool, 8 * (size > 0 ? size : 1), true));
        ws->full_factor_built = 1;
    }
    // The factor is taken in the primary store itself, so its state is remembered here to be
    // restored at the end.
    const int32_t before = ws->g_state[kStorePrimary - 1];
    if (before != kStateGFactor) chol_g(ctx, kStorePrimary);
    int32_t count = 0;
    int64_t o = 0;
    double* F = ws->full_g_factor;
    for (int32_t b = 0; b < ws->block_count; ++b) {
        const int64_t h = ws->block_order[b];
        const double* t = ws->g_primary[b];
        for (int64_t k = 0; k < h; ++k) {
            if (ctx->all_diagonal) {
                F[o + k] = t[k];
                count += t[k] != 0.0;
            } else if (ws->block_diagonal[b]) {
                // With q = 5, o = 2 and k = 1, this is row 3, column 3, at index 18.
                F[(o + k) * q + o + k] = t[k];
                count += t[k] != 0.0;
            } else {
                for (int64_t j = 0; j <= k; ++j) {
                    const double v = t[k * (k + 1) / 2 + j];
                    F[(o + k) * q + o + j] = v;
                    count += v != 0.0;
                }
            }
        }
        o += h;
    }
    // Give the store back the state it had.
    if (before == kStateG) {
        // The store holds the factor here, not G, so the state is dropped and G is built afresh.
        // Inverse states are reached from the factor instead; other earlier states leave the
        // factor in place.
        ws->g_state[kStorePrimary - 1] = kStateNone;
        build_g(ctx, kStorePrimary);
    } else if (before == kStateGInverseFactor) {
        inverse_factor_g(ctx, kStorePrimary);
    } else if (before == kStateGInverse) {
        inverse_g(ctx, kStorePrimary);
    }
    return count;
}

void subject_random_block(PelCovContext* ctx, uint8_t ginverse_form, int32_t a, const double* Xt,
                          const double* yt) {
    CovWorkspace* ws = ctx->ws;
    const int32_t q = ctx->q;
    const int64_t n = ctx->subject_obs_count;
    if (ginverse_form) {
        if (ws->g_state[kStoreSecondary - 1] != kStateGInverse) inverse_g(ctx, kStoreSecondary);
    } else {
        assemble_full_g_factor(ctx, a);
    }
    double* U = inverse_factor_times_z(ctx);
    const int64_t nq = (n > 0 ? n : 1) * (q > 0 ? q : 1);
    auto* tmp = static_cast<double*>(cov_alloc(ctx, ctx->pool, 8 * nq, false));
    if (!ginverse_form) {
        if (ctx->all_diagonal) {
            for (int64_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < q; ++j) U[i * q + j] *= ws->full_g_factor[j];
        } else {
            // The product is written back into U, so the left operand has to be a copy.
            std::memcpy(tmp, U, 8 * static_cast<size_t>(n * q));
            numeric::dense_multiply(tmp, ws->full_g_factor, U, static_cast<int>(n), q, q);
        }
    }
    if (Xt != nullptr && ctx->random_cross_x != nullptr) {
        const int32_t p = ctx->fixed_columns;
        for (int32_t i = 0; i < q; ++i)
            for (int32_t j = 0; j < p; ++j) {
                double s = 0.0;
                // Xt is used as given, so it must already carry the same row transformation as U.
                for (int64_t r = 0; r < n; ++r) s += U[r * q + i] * Xt[r * p + j];
                ctx->random_cross_x[static_cast<int64_t>(i) * p + j] = s;
            }
    }
    if (yt != nullptr && ctx->random_cross_y != nullptr) {
        for (int32_t i = 0; i < q; ++i) {
            double s = 0.0;
            for (int64_t r = 0; r < n; ++r) s += yt[r] * U[r * q + i];
            ctx->random_cross_y[i] = s;
        }
    }
    double* W = ctx->random_block;
    std::memset(W, 0, 8 * static_cast<size_t>(static_cast<int64_t>(q) * (q + 1) / 2));
    numeric::cross_product_packed(U, static_cast<int>(n), q, W);
    if (ginverse_form) {
        add_g_inverse_blocks(ws, W);
    } else {
        // Adds 1 to the packed diagonal; for q = 3 those are indices 0, 2 and 5.
        for (int64_t i = 0; i < q; ++i) W[i * (i + 3) / 2] += 1.0;
    }
    cov_free(ctx->pool, tmp);
    cov_free(ctx->pool, U);
}

}  // namespace ovr::peltrax
