// The pairwise composite likelihood of the pseudo-data: every admitted pair of
// rows contributes the normal log likelihood of the difference of their
// standardised pseudo-residuals, d = e_i - e_j, with variance
// v = w'Gw (same subject, w = z_i - z_j) or z_i'Gz_i + z_j'Gz_j, plus the
// residual part (2 when it is not modelled). The objective is
// sum f (d^2/v + log v) + N log 2pi (profiled: sum f log v + N(1 + log 2pi phi)).
#include <cmath>
#include <cstring>

#include "peltrax/driver/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"

namespace ovr::peltrax {
namespace {

constexpr double kHuge = 1.3407807929942596e154;
constexpr double kLog2Pi = 1.8378770664093456;

inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

double quad(const double* x, const double* G, int32_t q) {
    double s = 0.0;
    for (int32_t a = 0; a < q; ++a) {
        if (x[a] == 0.0) continue;
        for (int32_t b = 0; b < q; ++b) s += x[a] * G[at(a, b)] * x[b];
    }
    return s;
}

// The status of a failed evaluation by request level.
int32_t failure_status(int32_t level) {
    return level >= 3 ? kEngineHessianFailed : level == 2 ? kEngineGradientFailed : kEngineSingular;
}

struct RowValues {
    double e;
    double f;
    double* z;  // scaled random-effects row
};

}  // namespace

int32_t composite_pair_pass(PelFitContext* ctx) {
    const EngineCallees* calls = engine_callees(ctx);
    OptimState* o = ctx->optim;
    LinearFitTerms* terms = ctx->fit_terms;
    if (o == nullptr || terms == nullptr) return kEngineInternal;
    const int32_t level = ctx->request_level;
    const int32_t q = ctx->re_count;
    const int32_t np = ctx->covparm_count;
    const bool profiled = ctx->scale_handling == 2;
    const uint8_t single = ctx->single_obs_mode;
    ctx->single_obs_mode = 1;
    const int32_t mode = ctx->empirical_covariance && level >= 3 ? 2 : 0;
    const bool modelled =
        (ctx->r_param_count != 0 && !ctx->scale_start_pending) ||
        (ctx->scale_handling != 0 && ctx->scale_handling != 2);
    const int32_t max_ndiff =
        ctx->composite_options != nullptr ? ctx->composite_options->max_ndiff : 2147483647;
    const double zt = ctx->zero_tolerance;
    const int64_t hsize = static_cast<int64_t>(np) * (np + 1) / 2;
    o->objective = 0.0;
    ctx->pair_count = 0.0;
    if (level >= 2) {
        std::memset(terms->grad_trace_store, 0, static_cast<size_t>(np) * 8);
        std::memset(terms->grad_quad_store, 0, static_cast<size_t>(np) * 8);
    }
    if (level >= 3) {
        std::memset(terms->hess_trace_store, 0, static_cast<size_t>(hsize) * 8);
        std::memset(terms->hess_quad_store, 0, static_cast<size_t>(hsize) * 8);
        if (mode == 2) std::memset(terms->hess_reml_store, 0, static_cast<size_t>(hsize) * 8);
    }
    // The parameters that take positions, G and the derivative matrices.
    const CovParmEntry* entries[256];
    int32_t c = 0;
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr && c < 256; e = e->next)
        if (e->counted && !e->skipped) entries[c++] = e;
    const int64_t qq = static_cast<int64_t>(q) * (q + 1) / 2;
    HostPool* pool = ctx->procedure_pool;
    double* store = static_cast<double*>(
        engine_alloc(pool, 8 * (qq * (1 + c) + 2 * q + 2 * q + 3 * (c + 1) + 2 * c), true));
    if (store == nullptr) {
        ctx->single_obs_mode = single;
        return kEngineNoStorage;
    }
    double* G = store;
    double* dG = G + qq;  // per position
    double* zi = dG + qq * c;
    double* zj = zi + q;
    double* w = zj + q;
    double* wj = w + q;
    double* dv = wj + q;
    double* triple = dv + c;
    uint8_t g_side[256] = {};
    if (q > 0) calls->g_matrix(ctx, nullptr, G);
    for (int32_t k = 0; k < c; ++k)
        g_side[k] = q > 0 && !entries[k]->r_side && calls->g_matrix(ctx, entries[k], dG + k * qq) == 0;
    auto finish = [&](int32_t status) {
        engine_release(pool, store);
        ctx->single_obs_mode = single;
        return status;
    };
    // The G part of a pair variance with matrix M.
    auto g_part = [&](bool same, const double* M) {
        if (q == 0) return 0.0;
        if (same) {
            for (int32_t a = 0; a < q; ++a) w[a] = zi[a] - zj[a];
            return quad(w, M, q);
        }
        return quad(zi, M, q) + quad(zj, M, q);
    };
    auto load = [&](int32_t s, int32_t r, RowValues* out, double* z) {
        EngineRow row{};
        if (calls->load_row(ctx, s, r, &row) != 0) return false;
        out->e = (row.y - row.m) / row.s;
        out->f = std::trunc(row.f);
        out->z = z;
        for (int32_t a = 0; a < q; ++a)
            z[a] = row.s < zt ? 0.0 : row.s == 1.0 ? row.z[a] : row.z[a] / row.s;
        return true;
    };
    double total = 0.0;
    const int32_t m = ctx->subject_count;
    for (int32_t s1 = 0; s1 < m; ++s1) {
        const int32_t n1 = calls->subject_row_count(ctx, s1);
        for (int32_t i = 0; i < n1; ++i) {
            RowValues ri{};
            if (!load(s1, i, &ri, zi)) return finish(kEngineLoadFailed);
            for (int32_t s2 = s1; s2 < m; ++s2) {
                const int32_t n2 = calls->subject_row_count(ctx, s2);
                const int32_t end = n2 < max_ndiff ? n2 : max_ndiff;
                for (int32_t j = s2 == s1 ? i + 1 : 0; j < end; ++j) {
                    RowValues rj{};
                    if (!load(s2, j, &rj, zj)) return finish(kEngineLoadFailed);
                    const bool same = s1 == s2;
                    double v = g_part(same, G);
                    if (modelled) {
                        calls->pair_residual(ctx, s1, i, s2, j, nullptr, nullptr, triple);
                        v += triple[0] + triple[1] - 2.0 * triple[2];
                    } else {
                        v += 2.0;
                    }
                    // A negative variance (a G that is not positive
                    // semi-definite) fails the evaluation: dropping the pair
                    // would let the parameters lower the objective by
                    // leaving pairs out.
                    if (v < 0.0) {
                        o->objective = kHuge;
                        return finish(failure_status(level));
                    }
                    if (v < zt) continue;
                    const double f = ri.f * rj.f;
                    const double d = ri.e - rj.e;
                    o->objective += profiled ? f * std::log(v) : f * (d * d / v + std::log(v));
                    total += f * d * d / v;
                    ctx->pair_count += f;
                    if (level < 2) continue;
                    auto first = [&](int32_t k) {
                        if (g_side[k]) return g_part(same, dG + k * qq);
                        if (!entries[k]->r_side || !modelled) return entries[k]->r_side ? 2.0 : 0.0;
                        calls->pair_residual(ctx, s1, i, s2, j, entries[k], nullptr, triple);
                        return triple[0] + triple[1] - 2.0 * triple[2];
                    };
                    const double dd = (d / v) * (d / v);
                    for (int32_t k = 0; k < c; ++k) {
                        dv[k] = first(k);
                        terms->grad_trace_store[k] += f * dv[k] / v;
                        terms->grad_quad_store[k] -= f * dd * dv[k];
                    }
                    if (level < 3) continue;
                    for (int32_t k = 0; k < c; ++k)
                        for (int32_t l = k; l < c; ++l) {
                            const int64_t h = at(l, k);
                            const double a = f * dv[k] * dv[l] / (v * v);
                            double d2 = 0.0;
                            bool has2 = false;
                            if (modelled && entries[k]->r_side && entries[l]->r_side &&
                                calls->pair_residual(ctx, s1, i, s2, j, entries[k], entries[l],
                                                     triple) == 1) {
                                d2 = triple[0] + triple[1] - 2.0 * triple[2];
                                has2 = true;
                            }
                            terms->hess_trace_store[h] -= a;
                            if (has2) terms->hess_trace_store[h] += f * d2 / v;
                            if (!ctx->scoring) {
                                terms->hess_quad_store[h] += 2.0 * f * dd * dv[k] * dv[l] / v;
                                if (has2) terms->hess_quad_store[h] -= f * dd * d2;
                            }
                            if (mode == 2) terms->hess_reml_store[h] += a;
                        }
                }
            }
        }
    }
    const double N = ctx->pair_count;
    if (!(N > 0.0)) {
        // No usable pair: a failed evaluation, never a division by zero.
        o->objective = kHuge;
        return finish(failure_status(level));
    }
    o->objective += kLog2Pi * N;
    if (profiled) {
        const double phi = total / N;
        ctx->profiled_scale = phi;
        ctx->inverse_scale = phi > ctx->singular_tolerance ? 1.0 / phi : 0.0;
        o->objective += N + N * std::log(phi);
    }
    if (level >= 2) {
        if (profiled)
            for (int32_t k = 0; k < c; ++k) terms->grad_quad_store[k] *= ctx->inverse_scale;
        for (int32_t k = 0; k < c; ++k)
            o->gradient[k] = terms->grad_trace_store[k] + terms->grad_quad_store[k];
    }
    if (level >= 3) {
        if (profiled)
            for (int64_t h = 0; h < hsize; ++h) terms->hess_quad_store[h] *= ctx->inverse_scale;
        for (int64_t h = 0; h < hsize; ++h)
            o->hessian[h] = ctx->scoring ? -terms->hess_trace_store[h]
                                         : terms->hess_trace_store[h] + terms->hess_quad_store[h];
        if (profiled)
            for (int32_t k = 0; k < c; ++k)
                for (int32_t l = 0; l <= k; ++l)
                    o->hessian[at(k, l)] -=
                        terms->grad_quad_store[k] * terms->grad_quad_store[l] / N;
    }
    return finish(0);
}

}  // namespace ovr::peltrax
