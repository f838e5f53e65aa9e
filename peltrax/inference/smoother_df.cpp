// Residual degrees of freedom of a fit with a smoother: N - tr(H).
#include "peltrax/inference/smoother_df.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numeric/packed_kernels.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/data/data_pass.h"
#include "peltrax/data/load_subject.h"
#include "peltrax/data/random_effects.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/intapprox/intapprox.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/records/fit_records.h"

namespace ovr::peltrax {
namespace {

using numeric::packed_index;

// Beyond this order the joint equations are not formed here.
constexpr int64_t kMaxJointOrder = 4000;

// The covariance parameters at the fit's estimates: after the fixed effects
// where the optimisation carries them in front (the Laplace approximation
// and quadrature), else the fit's own vector.
const double* final_covparms(const PelFitContext* ctx) {
    const OptimState* os = ctx->optim;
    if (ctx->fixed_effects_optimized && os != nullptr && os->params != nullptr)
        return os->params + ctx->optimized_fixed_count;
    return ctx->covparms;
}

// A factor L of the packed q x q matrix G (G = L L', L lower, dense q x q):
// a pivot not above the tolerance leaves its column 0, so that a G of lower
// rank (a variance at 0) has a factor too.
std::vector<double> semidefinite_factor(const double* g, int32_t q, double tol) {
    std::vector<double> l(size_t(q) * size_t(q), 0.0);
    double top = 0;
    for (int32_t j = 0; j < q; ++j) top = std::max(top, std::fabs(g[packed_index(j, j)]));
    const double floor = tol * std::max(top, 1e-300);
    for (int32_t j = 0; j < q; ++j) {
        double d = g[packed_index(j, j)];
        for (int32_t k = 0; k < j; ++k) d -= l[size_t(j) * q + k] * l[size_t(j) * q + k];
        if (!(d > floor)) continue;
        const double root = std::sqrt(d);
        l[size_t(j) * q + j] = root;
        for (int32_t i = j + 1; i < q; ++i) {
            double v = g[packed_index(i, j)];
            for (int32_t k = 0; k < j; ++k) v -= l[size_t(i) * q + k] * l[size_t(j) * q + k];
            l[size_t(i) * q + j] = v / root;
        }
    }
    return l;
}

}  // namespace

bool smoother_residual_df(PelFitContext* ctx, double* out, const char** reason) {
    auto refuse = [reason](const char* why) {
        if (reason != nullptr) *reason = why;
        return false;
    };
    GroupData* d = ctx->data;
    const EngineCallees* calls = engine_callees(ctx);
    if (d == nullptr || d->random == nullptr || calls == nullptr || calls->g_matrix == nullptr)
        return refuse("G is not formed");
    const RandomEffectsSetup* re = d->random;
    const int32_t p = d->q, q = re->q, S = std::max(d->subject_count, 1);
    const int64_t n = p + int64_t(S) * q;
    if (q <= 0) return refuse("no random-effect columns");
    if (n > kMaxJointOrder) return refuse("the mixed-model equations have more than 4000 columns");
    // Parameters still held divided by a profiled scale are not the final ones.
    if (ctx->scale_handling == 2 && ctx->params_unscaled != 0) return refuse("the parameters are not final");
    const double* theta = final_covparms(ctx);
    if (theta == nullptr) return refuse("the parameters are not final");
    // A residual scale that multiplies the rows' variances and is estimated
    // with the other parameters (not profiled) weighs R; a profiled one
    // divides G and R alike and cancels. A scale added to the variances (the
    // negative binomial's k) enters each row's variance.
    double phi = 1.0;
    const int32_t at = re->residual_position;
    const bool added = at >= 0 && re->descriptors[at].param_class == kParmScale;
    if (at >= 0 && !added && !re->residual_profiled && ctx->scale_handling != 2) {
        if (re->scale_count != 1) return refuse("several scales");
        phi = theta[at];
        if (!(phi > 0) || !std::isfinite(phi)) return refuse("the residual scale is not positive");
    }
    // The beta response's scale neither multiplies nor adds to its variance.
    if (ctx->dist == kDistBeta && ctx->scale_handling != 2) return refuse("a beta response's scale");
    // A residual variance of an R-side VC statement multiplies the rows'
    // variances too (in its ratio to a profiled scale); another R-side
    // structure makes R other than diagonal.
    for (int32_t k = 0; k < re->descriptor_count; ++k) {
        const CovParmDescriptor& dsc = re->descriptors[k];
        if (!dsc.r_side || dsc.record == nullptr) continue;
        if (dsc.record->type != kCovVC || dsc.record->param_count != 1)
            return refuse("an R-side structure other than one variance");
        phi *= theta[dsc.position];
    }
    if (!(phi > 0) || !std::isfinite(phi)) return refuse("the residual scale is not positive");
    std::vector<double> g(size_t(q) * (q + 1) / 2);
    if (calls->g_matrix(ctx, nullptr, g.data()) != 0) return refuse("G is not formed");
    const double tol = ctx->singular_tolerance > 0 ? ctx->singular_tolerance : 1e-12;
    const std::vector<double> l = semidefinite_factor(g.data(), q, tol);

    // With Z* = Z L, W = [X Z*]' R^-1 [X Z*] (Z block-diagonal by subject),
    // and the mixed-model equations C = W + blockdiag(0, I): tr(H) = tr(C^- W),
    // whatever the rank of G.
    std::vector<double> w(size_t(n * (n + 1) / 2), 0.0);
    std::vector<double> zl(static_cast<size_t>(q), 0.0);
    // The rows' means at the random-effects solution: after the Laplace
    // approximation or quadrature, the modes at the estimates.
    double* const held_solution = ctx->re_solution;
    const int64_t held_length = ctx->re_solution_length;
    if (const IntegralApproxState* st = ctx->intapprox;
        st != nullptr && (ctx->method_code == kMethodLaplace || ctx->method_code == kMethodQuad) && st->q == q &&
        st->subjects == d->subject_count) {
        double* modes = st->converged && st->saved_modes != nullptr ? st->saved_modes : st->modes;
        if (modes != nullptr) {
            ctx->re_solution = modes;
            ctx->re_solution_length = int64_t(st->subjects) * q;
        }
    }
    bool loaded = true;
    for (int32_t s = 0; s < S && loaded; ++s) {
        loaded = load_subject(ctx, s, ctx->fixed_solution) == kLoadOk && d->rows != nullptr &&
                 d->rows->design_width >= p && d->rows->z_width == q;
        if (!loaded) break;
        SubjectRows* r = d->rows;
        if (added && r->added_scale) set_added_scales(r, theta + at);
        const int64_t base = p + int64_t(s) * q;
        for (int64_t i = 0; i < r->subject_row_count; ++i) {
            const double scale = r->row_pseudo_scale[i];
            if (!(scale > 0) || !std::isfinite(scale)) continue;
            const double a = 1.0 / (phi * scale * scale);
            const double* x = r->subject_design + i * r->design_width;
            const double* z = r->subject_z + i * q;
            for (int32_t j = 0; j < q; ++j) {
                double v = 0;
                for (int32_t k = j; k < q; ++k) v += z[k] * l[size_t(k) * q + j];
                zl[size_t(j)] = v;
            }
            for (int32_t j = 0; j < p; ++j) {
                if (x[j] == 0) continue;
                for (int32_t k = 0; k <= j; ++k) w[size_t(packed_index(j, k))] += a * x[j] * x[k];
            }
            for (int32_t j = 0; j < q; ++j) {
                const double zj = zl[size_t(j)];
                if (zj == 0) continue;
                for (int32_t k = 0; k < p; ++k) w[size_t(packed_index(base + j, k))] += a * zj * x[k];
                for (int32_t k = 0; k <= j; ++k)
                    w[size_t(packed_index(base + j, base + k))] += a * zj * zl[size_t(k)];
            }
        }
    }
    ctx->re_solution = held_solution;
    ctx->re_solution_length = held_length;
    if (!loaded) return refuse("a subject's rows cannot be read");
    std::vector<double> c = w;
    for (int64_t j = p; j < n; ++j) c[size_t(packed_index(j, j))] += 1.0;
    // The generalized inverse by a sweep of every pivot (a refused one's row
    // and column 0).
    std::vector<char> mask(static_cast<size_t>(n), numeric::kPivotUnswept);
    std::vector<double> work(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
        const double dk = c[size_t(packed_index(k, k))];
        numeric::sweep_kernel(c.data(), int(k), int(n), mask.data(), work.data(), tol * std::max(std::fabs(dk), 1.0));
    }
    // The sweep leaves -C^-; tr(C^- W) over the swept pivots.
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
