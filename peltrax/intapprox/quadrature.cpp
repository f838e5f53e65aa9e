// Adaptive Gauss-Hermite quadrature of one subject: a product grid of n
// points per random effect, centred at the subject's mode and stretched by
// the mode factor, and, on a gradient request, the subject's gradient with
// the moving centre and factor taken into account.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/host/abi/memory_phase.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {
namespace {

constexpr double kExpUnderflow = -708.3964185;
constexpr double kNodeFloor = -1e20;
// The most bytes the grid of one subject may hold (with a gradient request
// every point holds its derivatives too): the limit the rule's setter sizes
// the grid by, so that a grid it admitted is never refused here.
constexpr double kMaxGridBytes = 2104533974.06;

// The derivatives of a grid point's value without G^-1. Its prior |v + R
// z|^2 is, at the mode (v = -Lambda'a, u = Lambda v, a the gradient of -log
// f there), |R z|^2 - 2 a'L z - a'u with L = Lambda R, so its change needs
// no G^-1: with the point s = u + L z, ds = du + dL z, the value moves by
// the direct terms, score'ds (the score of the log likelihood at s),
// -(R z)'(dR z) and (da'(s + L z) + a'(ds + dL z))/2. With pivots of G at 0
// after the taken ones, du is the change of the grid's centre and the
// spread along those effects adds half tr(dS (score score' + H)) over
// them, H the Hessian of the log likelihood at s there (hz, q x q).
void gfree_point_gradient(const IntegralApproxState* st, const double* z, const double* lz, const double* s,
                          const double* score, const double* rz, const double* hz, const double* direct,
                          double* row) {
    const int32_t q = st->q;
    const int32_t p = st->gfree_taken;
    const int64_t qq = int64_t(q) * q;
    const double* a = st->gfree_a;
    for (int32_t k = 0; k < st->npar; ++k) {
        const double* du = st->gfree_centre_derivs + int64_t(k) * q;
        const double* dL = st->factor_derivs + k * qq;
        const double* dR = st->gfree_root_derivs + k * qq;
        const double* da = st->gfree_a_derivs + int64_t(k) * q;
        const double* dS = st->gfree_schur_derivs + k * qq;
        double t = direct[k];
        for (int32_t i = 0; i < q; ++i) {
            double dlz = 0, drz = 0;
            for (int32_t j = 0; j <= i; ++j) {
                dlz += dL[i * q + j] * z[j];
                drz += dR[i * q + j] * z[j];
            }
            const double ds = du[i] + dlz;
            t += score[i] * ds - rz[i] * drz + 0.5 * (da[i] * (s[i] + lz[i]) + a[i] * (ds + dlz));
        }
        for (int32_t i = p; i < q; ++i)
            for (int32_t j = p; j < q; ++j) t += 0.5 * dS[i * q + j] * (score[i] * score[j] + hz[i * q + j]);
        row[k] = t;
    }
}

}  // namespace

int32_t adaptive_quadrature_subject(PelFitContext* ctx, int32_t s, int32_t with_gradient) {
    IntegralApproxState* st = ctx->intapprox;
    QuadratureState* qs = ctx->quadrature;
    const int32_t q = st->q;
    const int32_t npar = st->npar;
    double* sg = st->subject_gradient;
    if (with_gradient) std::memset(sg, 0, sizeof(double) * size_t(npar));
    // A subject without observations integrates the prior alone: its term is 0.
    if (st->obs_count == 0) return 0;
    const int32_t n = qs != nullptr ? qs->point_count : 0;
    if (n < 1 || qs->nodes == nullptr || qs->log_weights == nullptr) return 12;
    double points = 1;
    for (int32_t j = 0; j < q; ++j) points *= n;
    const int64_t per_point = with_gradient ? 1 + npar : 1;
    if (8.0 * points * double(per_point) > kMaxGridBytes) {
        if (!st->layout_reported) hostIssueMessage(kCatIntApprox, kMsgGridTooLarge, n, q);
        st->layout_reported = 1;
        return 12;
    }
    const int64_t N = int64_t(points);
    if (st->grid_capacity < N * per_point) {
        if (st->grid != nullptr) pool_release(procedure_pool(), st->grid);
        const MemoryPhaseScope phase(kCatIntApprox, kMsgPhaseQuadratureGrid, "QPOINTS=");
        st->grid = proc_new<double>(ctx, N * per_point);
        st->grid_capacity = N * per_point;
    }
    double* val = st->grid;
    double* dval = st->grid + N;
    // Work vectors: z, L z, s, G^-1 s, the score at s, a parameter row, an
    // observation's row of Z and the Hessian along G's pivots of 0.
    const int32_t p0 = st->g_free && with_gradient ? st->gfree_taken : q;
    double* z = proc_new<double>(ctx, 7 * int64_t(q) + npar + int64_t(q) * q + 1);
    double* lz = z + q;
    double* sp = lz + q;
    double* gs = sp + q;
    double* score = gs + q;
    double* tmp = score + q;
    double* direct = tmp + q;
    double* zrow = direct + npar;
    double* hz = zrow + q;
    const double* u = st->modes + int64_t(s) * q;
    const double* L = st->mode_factor;
    const double phi = ia_scale(ctx, st);
    const int32_t cuts = ordinal_cut_count(ctx);
    int32_t status = 0;
    for (int64_t k = 0; k < N && status == 0; ++k) {
        int64_t rest = k;
        double node_sq = 0, log_w = 0;
        bool vanished = false;
        for (int32_t j = 0; j < q; ++j) {
            const int32_t digit = int32_t(rest % n);
            rest /= n;
            const double lw = qs->log_weights[digit];
            if (lw == kLowest) {
                vanished = true;
                break;
            }
            z[j] = qs->nodes[digit];
            node_sq += z[j] * z[j];
            log_w += lw;
        }
        if (vanished) {
            val[k] = kLowest;
            continue;
        }
        for (int32_t i = 0; i < q; ++i) {
            double a = 0;
            for (int32_t j = 0; j <= i; ++j) a += L[pk(i, j)] * z[j];
            lz[i] = a;
            sp[i] = u[i] + a;
        }
        double v = 0;
        if (with_gradient) {
            std::memset(score, 0, sizeof(double) * size_t(q));
            std::memset(direct, 0, sizeof(double) * size_t(npar));
            if (p0 < q) std::memset(hz, 0, sizeof(double) * size_t(q) * size_t(q));
        }
        for (int32_t o = 0; o < st->obs_count; ++o) {
            IaObservation ob;
            double eta, d[3], ds[3], cut_d[6];
            const double c = ia_obs_terms(ctx, st, o, sp, phi, &ob, &eta, d, ds, cut_d);
            if (!std::isfinite(c)) {
                status = 12;
                break;
            }
            if (c <= kNodeFloor) {
                v = kLowest;
                break;
            }
            v += c;
            if (!with_gradient) continue;
            if (st->category_effects) {
                // Each category's predictor through its own row; a column x of
                // category m's coefficients by its score.
                const int32_t cats = glogit_category_count(ctx);
                const double* gm = ia_category_scores(st, cats);
                ia_category_places(st, cats, ob, [&](int32_t m, int32_t i, double zv) { score[i] += gm[m] * zv; });
                ia_fixed_columns(ctx, st, ob, [&](int32_t a, int32_t col, double x) { direct[a] += x * gm[col % cats]; });
                continue;
            }
            if (p0 < q) std::memset(zrow, 0, sizeof(double) * size_t(q));
            add_subject_contribution(
                ctx, st, ob, d, ds, cuts, cut_d, [&](int32_t a, double e, double, double) { direct[a] += e; },
                [&](int32_t i, double zv) {
                    score[i] += d[0] * zv;
                    zrow[i] += zv;
                });
            for (int32_t i = p0; i < q; ++i)
                for (int32_t j = p0; j < q; ++j) hz[i * q + j] += d[1] * zrow[i] * zrow[j];
        }
        if (status != 0) break;
        if (v == kLowest) {
            val[k] = kLowest;
            continue;
        }
        double quad = 0;
        if (st->g_free) {
            // Without G^-1 the point is Lambda (v + root z), its prior the
            // squares of v + root z.
            for (int32_t i = 0; i < q; ++i) {
                double a = st->gfree_v[i], rz = 0;
                for (int32_t j = 0; j <= i; ++j) {
                    a += st->gfree_root[pk(i, j)] * z[j];
                    rz += st->gfree_root[pk(i, j)] * z[j];
                }
                gs[i] = rz;
                quad += a * a;
            }
        } else {
            for (int32_t i = 0; i < q; ++i) {
                double a = 0;
                for (int32_t j = 0; j < q; ++j) a += st->g_inv[i * q + j] * sp[j];
                gs[i] = a;
                quad += sp[i] * a;
            }
        }
        val[k] = v + node_sq - 0.5 * quad + log_w;
        if (!with_gradient) continue;
        double* row = dval + k * npar;
        if (st->g_free) {
            gfree_point_gradient(st, z, lz, sp, score, gs, hz, direct, row);
            continue;
        }
        // dv/dparameter: direct terms, the prior's change with G, and the
        // moving node position u + L z.
        for (int32_t j = 0; j < q; ++j) score[j] -= gs[j];
        for (int32_t a = 0; a < npar; ++a) {
            double t = direct[a];
            const double* du = st->mode_derivatives + int64_t(a) * q;
            const double* dL = st->factor_derivs + int64_t(a) * q * q;
            for (int32_t i = 0; i < q; ++i) {
                double pos = du[i];
                for (int32_t j = 0; j <= i; ++j) pos += dL[i * q + j] * z[j];
                t += score[i] * pos;
            }
            const int32_t l = a - st->p0;
            if (const double* dg = g_derivative_block(st, l); dg != nullptr) {
                double h = 0;
                for (int32_t i = 0; i < q; ++i) {
                    double r = 0;
                    for (int32_t j = 0; j < q; ++j) r += dg[i * q + j] * gs[j];
                    h += gs[i] * r;
                }
                t += 0.5 * h;
            }
            row[a] = t;
        }
    }
    if (status == 0) {
        double P = kLowest;
        for (int64_t k = 0; k < N; ++k) P = std::max(P, val[k]);
        double S = 0;
        if (with_gradient) std::memset(direct, 0, sizeof(double) * size_t(npar));
        if (P > kLowest) {
            for (int64_t k = 0; k < N; ++k) {
                if (val[k] == kLowest || val[k] - P < kExpUnderflow) continue;
                const double e = std::exp(val[k] - P);
                S += e;
                if (with_gradient)
                    for (int32_t a = 0; a < npar; ++a) direct[a] += e * dval[k * npar + a];
            }
        }
        if (!(S > 0)) {
            status = 12;
        } else {
            // The weight of the subject's outermost level multiplies its term.
            const double w = ia_subject_weight(st, s);
            const double logdet_g = st->g_free ? 0.0 : st->logdet_g;  // held by subject_logdet then
            const double T = -std::log(S) - P + 0.5 * (q * kLog2PiIa + logdet_g - st->subject_logdet);
            st->neg_log_marginal += w * T;
            if (with_gradient)
                for (int32_t a = 0; a < npar; ++a) sg[a] = w * (-direct[a] / S + 0.5 * st->trace_terms[a]);
        }
    }
    pool_release(procedure_pool(), z);
    return status;
}

}  // namespace ovr::peltrax
