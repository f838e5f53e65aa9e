// Residual degrees of freedom of a fit with a smoother: N - tr(H).
#include "peltrax/inference/smoother_df.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/records/fit_context.h"

namespace ovr::peltrax {
namespace {

using numeric::packed_index;

// Beyond this order the joint equations are not formed here.
constexpr int64_t kMaxJointOrder = 4000;

}  // namespace

bool smoother_residual_df(PelFitContext* ctx, double* out) {
    GroupData* d = ctx->data;
    const EngineCallees* calls = engine_callees(ctx);
    if (d == nullptr || d->random == nullptr || calls == nullptr || calls->g_inverse == nullptr) return false;
    const int32_t p = d->q, q = d->random->q, S = std::max(d->subject_count, 1);
    const int64_t n = p + int64_t(S) * q;
    if (q <= 0 || n > kMaxJointOrder) return false;
    std::vector<double> ginv(size_t(q) * (q + 1) / 2);
    double logdet = 0;
    if (calls->g_inverse(ctx, ginv.data(), &logdet) != 0) return false;
    // With the residual scale profiled, G^-1 comes over that scale, as the
    // pseudo-data variances are those of R / phi: the trace needs no scale.
    // Parameters still held divided by the scale are not the final ones.
    // A scale estimated with the other parameters would weigh R: the trace is
    // formed only where it is profiled or the distribution has none.
    const int32_t dist = ctx->dist;
    const bool no_scale = dist == kDistPoisson || dist == kDistBinomial || dist == kDistBinary ||
                          dist == kDistGeometric || dist == kDistExponential;
    if (ctx->scale_handling == 2 ? ctx->params_unscaled != 0 : !no_scale) return false;

    // W = [X Z]' R^-1 [X Z], Z block-diagonal by subject.
    std::vector<double> w(size_t(n * (n + 1) / 2), 0.0);
    for (int32_t s = 0; s < S; ++s) {
        if (load_subject(ctx, s, ctx->fixed_solution) != kLoadOk) return false;
        const SubjectRows* r = d->rows;
        if (r->design_width < p || r->z_width != q) return false;
        const int64_t at = p + int64_t(s) * q;
        for (int64_t i = 0; i < r->subject_row_count; ++i) {
            const double scale = r->row_pseudo_scale[i];
            if (!(scale > 0) || !std::isfinite(scale)) continue;
            const double a = 1.0 / (scale * scale);
            const double* x = r->subject_design + i * r->design_width;
            const double* z = r->subject_z + i * q;
            for (int32_t j = 0; j < p; ++j) {
                if (x[j] == 0) continue;
                for (int32_t k = 0; k <= j; ++k) w[size_t(packed_index(j, k))] += a * x[j] * x[k];
            }
            for (int32_t j = 0; j < q; ++j) {
                if (z[j] == 0) continue;
                for (int32_t k = 0; k < p; ++k) w[size_t(packed_index(at + j, k))] += a * z[j] * x[k];
                for (int32_t k = 0; k <= j; ++k) w[size_t(packed_index(at + j, at + k))] += a * z[j] * z[k];
            }
        }
    }
    // The mixed-model equations add G^-1 to each subject's block; their
    // generalized inverse by a sweep of every pivot (a refused one's row and
    // column 0).
    std::vector<double> c = w;
    for (int32_t s = 0; s < S; ++s) {
        const int64_t at = p + int64_t(s) * q;
        for (int32_t j = 0; j < q; ++j)
            for (int32_t k = 0; k <= j; ++k) c[size_t(packed_index(at + j, at + k))] += ginv[size_t(packed_index(j, k))];
    }
    std::vector<char> mask(static_cast<size_t>(n), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<size_t>(n));
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    for (int64_t k = 0; k < n; ++k) {
        const double dk = c[size_t(packed_index(k, k))];
        numeric::sweep_kernel(c.data(), int(k), int(n), mask.data(), work.data(), tol * std::max(std::fabs(dk), 1.0));
    }
    // The sweep leaves -C; tr(C W) over the swept pivots.
    double trace = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (mask[size_t(i)] != numeric::kPivotSwept) continue;
        for (int64_t j = 0; j <= i; ++j) {
            if (mask[size_t(j)] != numeric::kPivotSwept) continue;
            const double v = c[size_t(packed_index(i, j))] * w[size_t(packed_index(i, j))];
            trace += i == j ? v : 2 * v;
        }
    }
    trace = std::fabs(trace);
    *out = std::max(ctx->used_obs - trace, 0.0);
    return std::isfinite(*out);
}

}  // namespace ovr::peltrax
