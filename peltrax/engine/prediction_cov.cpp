// The prediction-error covariance of the random-effects solutions, subject by
// subject: with C_s the covariance of the subject's prediction errors at known
// fixed effects, K_s = G Z_s'V_s^-1 X_s = C_s Z_s'R_s^-1 X_s and L L' =
// (X'V^-1X)^-, the joint inverse of the mixed-model equations has
//   C22_s = C_s + K_s (X'V^-1X)^- K_s' = C_s + F_s F_s',  F_s = K_s L,
//   C21_s = -K_s (X'V^-1X)^- = -F_s L',
// both times the profiled scale when there is one.
#include <cstring>

#include "common/numeric/packed_kernels.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_internal.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {

int32_t prediction_fixed_root(PelFitContext* ctx, double* L, double* diag) {
    const int32_t p = ctx->fixed_count;
    if (p <= 0) return 0;
    if (ctx->xy_swept == nullptr) return kEngineInternal;
    std::memcpy(L, ctx->xy_swept, sizeof(double) * size_t(int64_t(p) * (p + 1) / 2));
    return sweep_rank_logdet(L, p, diag, nullptr, ctx->chol_tolerance, 1, nullptr) < 0 ? kEngineNoStorage : 0;
}

bool prepare_prediction_covariance(PelFitContext* ctx) {
    const int64_t q = ctx->re_count;
    const int64_t p = ctx->fixed_count;
    const int64_t S = ctx->subject_count > 0 ? ctx->subject_count : 1;
    const int64_t per = ctx->re_fixed_cov_present ? ctx->re_packed_size : q;
    HostPool* pool = ctx->group_pool != nullptr ? ctx->group_pool : ctx->procedure_pool;
    // The blocks are made once per group, in the form asked for first.
    if (ctx->re_cov_blocks == nullptr) {
        ctx->re_cov_blocks = static_cast<double*>(engine_alloc(pool, 8 * S * per, true));
        ctx->re_cov_blocked = ctx->re_fixed_cov_present;
    }
    ctx->re_cov_ready = 0;
    if (ctx->re_fixed_cov_present && ctx->re_fixed_cov_blocks == nullptr && p > 0)
        ctx->re_fixed_cov_blocks = static_cast<double*>(engine_alloc(pool, 8 * S * q * p, true));
    return ctx->re_cov_blocks != nullptr && ctx->re_cov_blocked == ctx->re_fixed_cov_present &&
           (!ctx->re_fixed_cov_present || p == 0 || ctx->re_fixed_cov_blocks != nullptr);
}

void store_prediction_covariance(PelFitContext* ctx, int64_t s, const double* C, const double* K,
                                 const double* L, double* F) {
    const int64_t q = ctx->re_count;
    const int64_t p = ctx->fixed_count;
    // F = K L (q x p by rows), L packed lower.
    for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j < p; ++j) {
            double x = 0.0;
            for (int64_t k = j; k < p; ++k) x += K[i * p + k] * L[numeric::packed_index(k, j)];
            F[i * p + j] = x;
        }
    auto row_dot = [&](int64_t i, int64_t j) {
        double x = 0.0;
        for (int64_t k = 0; k < p; ++k) x += F[i * p + k] * F[j * p + k];
        return x;
    };
    if (!ctx->re_fixed_cov_present) {
        double* d = ctx->re_cov_blocks + s * q;
        for (int64_t i = 0; i < q; ++i) d[i] = C[i * q + i] + row_dot(i, i);
        return;
    }
    double* P = ctx->re_cov_blocks + s * ctx->re_packed_size;
    for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j <= i; ++j) P[numeric::packed_index(i, j)] = C[i * q + j] + row_dot(i, j);
    if (p == 0 || ctx->re_fixed_cov_blocks == nullptr) return;
    // F L' = K (X'V^-1X)^-, negated when the subjects are done.
    double* W = ctx->re_fixed_cov_blocks + s * q * p;
    for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j < p; ++j) {
            double x = 0.0;
            for (int64_t k = 0; k <= j; ++k) x += F[i * p + k] * L[numeric::packed_index(j, k)];
            W[i * p + j] = x;
        }
}

int32_t prediction_covariance_from_joint(PelFitContext* ctx) {
    const int64_t q = ctx->re_count;
    const int64_t p = ctx->fixed_count;
    const int64_t S = ctx->subject_count > 0 ? ctx->subject_count : 1;
    const int64_t N = p + S * q;
    ctx->re_cov_ready = 0;
    if (q <= 0) return 0;
    if (ctx->xy_swept == nullptr || ctx->joint_order != N || ctx->xy_swept_len < (N + 1) * (N + 2) / 2)
        return kEngineInternal;
    if (!prepare_prediction_covariance(ctx)) return kEngineNoStorage;
    // Every pivot swept: the leading N x N block is the generalized inverse
    // of the mixed-model equations (a refused pivot's row and column are 0).
    const double* D = ctx->xy_swept;
    auto joint = [&](int64_t a, int64_t b) { return D[a >= b ? numeric::packed_index(a, b) : numeric::packed_index(b, a)]; };
    for (int64_t s = 0; s < S; ++s) {
        const int64_t at = p + s * q;
        if (!ctx->re_fixed_cov_present) {
            double* d = ctx->re_cov_blocks + s * q;
            for (int64_t i = 0; i < q; ++i) d[i] = joint(at + i, at + i);
            continue;
        }
        double* P = ctx->re_cov_blocks + s * ctx->re_packed_size;
        for (int64_t i = 0; i < q; ++i)
            for (int64_t j = 0; j <= i; ++j) P[numeric::packed_index(i, j)] = joint(at + i, at + j);
        if (p == 0 || ctx->re_fixed_cov_blocks == nullptr) continue;
        // Held as K (X'V^-1X)^-, the form finish_prediction_covariance negates.
        double* W = ctx->re_fixed_cov_blocks + s * q * p;
        for (int64_t i = 0; i < q; ++i)
            for (int64_t j = 0; j < p; ++j) W[i * p + j] = -joint(at + i, j);
    }
    finish_prediction_covariance(ctx);
    return 0;
}

void finish_prediction_covariance(PelFitContext* ctx) {
    const int64_t q = ctx->re_count;
    const int64_t p = ctx->fixed_count;
    const int64_t S = ctx->subject_count > 0 ? ctx->subject_count : 1;
    const double phi = ctx->scale_handling == 2 && ctx->profiled_scale > 0 ? ctx->profiled_scale : 1.0;
    const int64_t n = S * (ctx->re_fixed_cov_present ? ctx->re_packed_size : q);
    if (phi != 1.0)
        for (int64_t k = 0; k < n; ++k) ctx->re_cov_blocks[k] *= phi;
    if (ctx->re_fixed_cov_present && ctx->re_fixed_cov_blocks != nullptr)
        for (int64_t k = 0; k < S * q * p; ++k) ctx->re_fixed_cov_blocks[k] *= -phi;
    ctx->re_cov_ready = 1;
}

}  // namespace ovr::peltrax
