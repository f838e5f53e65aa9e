// The gradient of -2 log marginal likelihood and the post-fit pass. Per
// subject at its mode u (h(u) = -log f(y|u) + u'G^-1u/2, H its Hessian, P =
// H^-1 as the objective pass wrote it): the direct derivatives of h, the
// cross derivatives of its score, the mode derivatives du = -P dscore, the
// total derivative of H through the third derivatives of the likelihood, and
// from them the Laplace terms or the derivative of the quadrature grid.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/host/abi/host_status.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/host/pool_alloc_unzeroed.h"
#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kHalfLog2Ia = 0.3465735902799727;

// Work of one pass (procedure pool, released on every exit).
struct PassWork {
    double* block;
    double* dh;     // npar: dh/dparameter at fixed u
    double* cross;  // npar x q: d score / d parameter
    double* a0;     // npar x q x q: dH/dparameter at fixed u, then in total
    double* score;  // q: gradient of h at u
    double* P;      // q x q
    double* C;      // q x q lower: factor of P
    double* m1;     // q x q
    double* m2;     // q x q
    double* rec;    // packed record
    double* zdu;    // npar: z'du of one observation
    double* K;      // q x q: the curvature of -log f (the form without G^-1)
};

PassWork make_work(PelFitContext* ctx, IntegralApproxState* st) {
    const int64_t q = st->q, npar = st->npar, qq = q * q;
    PassWork w{};
    // Every part is cleared or written before it is read (the first four per
    // subject): no zero fill of a block of npar q^2 doubles per pass. The
    // block is kept for the next pass of the fit, which spares the pages
    // being mapped and faulted in again at every gradient.
    const int64_t doubles = npar + npar * q + npar * qq + q + 5 * qq + q * (q + 1) / 2 + 1 + npar + 1;
    if (st->pass_work == nullptr || st->pass_work_doubles < doubles) {
        ia_release(st->pass_work);
        st->pass_work = static_cast<double*>(pool_alloc_unzeroed(procedure_pool(), 8 * doubles));
        if (st->pass_work == nullptr) exit_procedure(kStepNoMemory, 0, ctx->program);
        st->pass_work_doubles = doubles;
    }
    w.block = st->pass_work;
    w.dh = w.block;
    w.cross = w.dh + npar;
    w.a0 = w.cross + npar * q;
    w.score = w.a0 + npar * qq;
    w.P = w.score + q;
    w.C = w.P + qq;
    w.m1 = w.C + qq;
    w.m2 = w.m1 + qq;
    w.rec = w.m2 + qq;
    w.zdu = w.rec + q * (q + 1) / 2 + 1;
    w.K = w.zdu + npar;
    return w;
}

// C = A B for q x q matrices, skipping the zero entries of A (a G-side
// derivative or a block-diagonal G^-1 is mostly zeros).
void product_skipping_zeros(const double* A, const double* B, double* C, int32_t q) {
    std::memset(C, 0, sizeof(double) * size_t(int64_t(q) * q));
    for (int32_t i = 0; i < q; ++i) {
        double* c = C + int64_t(i) * q;
        for (int32_t r = 0; r < q; ++r) {
            const double a = A[int64_t(i) * q + r];
            if (a == 0) continue;
            const double* b = B + int64_t(r) * q;
            for (int32_t j = 0; j < q; ++j) c[j] += a * b[j];
        }
    }
}

void gfree_covariance_terms(IntegralApproxState* st, PassWork& w);

// Random effects per category of generalized logits: observation o's terms
// at the subject's mode u, as subject_derivative_pass adds those of an
// observation with one linear predictor. Each category m's linear predictor
// moves with u through its own row z_m (ia_category_places); with g_m the
// derivatives of the log likelihood l by the predictors, S and T its second
// and third ones, the score of h gains -sum g_m z_m, a coefficient of column
// x in category m moves h by -x g_m, the score by -x sum_n S_mn z_n and H by
// -x sum_bc T_mbc z_b z_c'. False when the observation fails.
bool category_observation_terms(PelFitContext* ctx, IntegralApproxState* st, PassWork& w, int32_t o,
                                const double* u, bool gfree) {
    const int32_t q = st->q, cats = glogit_category_count(ctx);
    const int64_t qq = int64_t(q) * q;
    IaObservation v;
    double eta, d[3], ds[3];
    if (!std::isfinite(add_obs_loglik_constant(ctx, st, o, u, ia_scale(ctx, st), &v, &eta, d, ds))) return false;
    const double* g = ia_category_scores(st, cats);
    const double* C = ia_category_curvature(st, cats);  // -S
    const double* p = ia_category_probs(st, cats);
    const double fw = v.freq * v.weight;
    ia_category_places(st, cats, v, [&](int32_t m, int32_t i, double z) {
        w.score[i] -= g[m] * z;
        if (gfree)
            ia_category_places(st, cats, v, [&](int32_t n, int32_t j, double y) {
                w.K[int64_t(i) * q + j] += C[m * cats + n] * z * y;
            });
    });
    ia_fixed_columns(ctx, st, v, [&](int32_t k, int32_t col, double x) {
        const int32_t m = col % cats;
        w.dh[k] -= x * g[m];
        double* cr = w.cross + int64_t(k) * q;
        double* h = w.a0 + int64_t(k) * qq;
        ia_category_places(st, cats, v, [&](int32_t b, int32_t i, double z) {
            cr[i] += x * C[m * cats + b] * z;
            ia_category_places(st, cats, v, [&](int32_t e, int32_t j, double y) {
                h[int64_t(i) * q + j] -= x * glogit_third_derivative(p, m, b, e, fw) * z * y;
            });
        });
    });
    return true;
}

// The change of H through the mode for such an observation: moving u by du
// moves predictor a by t_a = z_a'du, and H by -sum_abc T_abc t_a z_b z_c'.
void category_third_terms(PelFitContext* ctx, IntegralApproxState* st, PassWork& w, int32_t o, const double* u) {
    const int32_t q = st->q, cats = glogit_category_count(ctx);
    const int64_t qq = int64_t(q) * q;
    IaObservation v;
    double eta, d[3], ds[3];
    ia_obs_terms(ctx, st, o, u, ia_scale(ctx, st), &v, &eta, d, ds);
    const double* p = ia_category_probs(st, cats);
    const double fw = v.freq * v.weight;
    std::vector<double> t(static_cast<size_t>(cats)), M(static_cast<size_t>(cats) * static_cast<size_t>(cats));
    for (int32_t k = 0; k < st->npar; ++k) {
        const double* du = st->mode_derivatives + int64_t(k) * q;
        std::fill(t.begin(), t.end(), 0.0);
        ia_category_places(st, cats, v, [&](int32_t m, int32_t i, double z) { t[m] += du[i] * z; });
        bool any = false;
        for (int32_t b = 0; b < cats; ++b)
            for (int32_t e = 0; e < cats; ++e) {
                double a = 0;
                for (int32_t m = 0; m < cats; ++m) a += glogit_third_derivative(p, m, b, e, fw) * t[m];
                M[size_t(b) * cats + e] = a;
                any = any || a != 0;
            }
        if (!any) continue;
        double* h = w.a0 + int64_t(k) * qq;
        ia_category_places(st, cats, v, [&](int32_t b, int32_t i, double z) {
            ia_category_places(st, cats, v, [&](int32_t e, int32_t j, double y) {
                h[int64_t(i) * q + j] -= M[size_t(b) * cats + e] * z * y;
            });
        });
    }
}

// The derivative inputs of subject s at its mode; P from the subject's
// record of the inverse Hessian file. Each observation adds only where its z
// row is not zero. 0, or 13.
int32_t subject_derivative_pass(PelFitContext* ctx, IntegralApproxState* st, PassWork& w, int32_t s) {
    const int32_t q = st->q, npar = st->npar;
    const int64_t qq = int64_t(q) * q;
    // With H^-1 held on the factor's pattern, the observations' terms of the
    // derivatives of H go to the places of H's own entries (hs, a lower
    // entry for both of its positions), and the dense matrices hold only the
    // G terms of the covariance parameters (written whole, read on the
    // pattern).
    const bool by_factor = ia_pattern_inverse(st, s);
    IaSparseHessian* sp = st->sparse;
    double* hs = nullptr;
    const int64_t slots = by_factor ? sp->slots : 0;
    if (!by_factor) {
        std::memset(w.block, 0, sizeof(double) * size_t(npar + npar * q + npar * qq + q));
    } else {
        std::memset(w.dh, 0, sizeof(double) * size_t(npar + npar * q));
        std::memset(w.score, 0, sizeof(double) * size_t(q));
        if (sp->derivative_capacity < int64_t(npar) * slots) {
            ia_release(sp->derivative_slots);
            sp->derivative_slots = proc_new<double>(ctx, int64_t(npar) * slots);
            sp->derivative_capacity = int64_t(npar) * slots;
        }
        hs = sp->derivative_slots;
        std::memset(hs, 0, sizeof(double) * size_t(int64_t(npar) * slots));
    }
    if (ia_load_subject(ctx, st, s) != 0) return 13;
    const double* u = st->modes + int64_t(s) * q;
    const double phi = ia_scale(ctx, st);
    const int32_t cuts = ordinal_cut_count(ctx);
    st->group_neg2loglik = 0;
    st->group_pearson = 0;
    const bool gfree = st->g_free != 0;
    if (gfree) std::memset(w.K, 0, sizeof(double) * size_t(qq));
    for (int32_t o = 0; o < st->obs_count; ++o) {
        if (st->category_effects) {
            if (!category_observation_terms(ctx, st, w, o, u, gfree)) return 13;
            continue;
        }
        IaObservation v;
        double eta, d[3], ds[3], cut_d[6];
        const double c = add_obs_loglik_constant(ctx, st, o, u, phi, &v, &eta, d, ds, cut_d);
        // A missing log likelihood fails the observation here as in the search.
        if (!std::isfinite(c) || !std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]))
            return 13;
        const int32_t n = v.z_count;
        const int32_t* nz = v.z_col;
        const double* zv = v.z_val;
        if (gfree)
            for (int32_t a = 0; a < n; ++a)
                for (int32_t b = 0; b < n; ++b) w.K[int64_t(nz[a]) * q + nz[b]] -= d[1] * zv[a] * zv[b];
        const int32_t* obs_slots = by_factor ? sp->obs_slot + sp->obs_start[o] : nullptr;
        auto add_param = [&](int32_t k, double e0, double e1, double e2) {
            w.dh[k] -= e0;
            double* cr = w.cross + int64_t(k) * q;
            if (by_factor) {
                double* h = hs + int64_t(k) * slots;
                const int32_t* at = obs_slots;
                for (int32_t a = 0; a < n; ++a) {
                    cr[nz[a]] -= e1 * zv[a];
                    for (int32_t b = 0; b <= a; ++b) h[*at++] -= e2 * zv[a] * zv[b];
                }
                return;
            }
            double* h = w.a0 + int64_t(k) * qq;
            for (int32_t a = 0; a < n; ++a) {
                const int32_t i = nz[a];
                cr[i] -= e1 * zv[a];
                for (int32_t b = 0; b < n; ++b) h[i * q + nz[b]] -= e2 * zv[a] * zv[b];
            }
        };
        add_subject_contribution(ctx, st, v, d, ds, cuts, cut_d, add_param,
                                 [&](int32_t i, double z) { w.score[i] -= d[0] * z; });
    }
    if (gfree) {
        // Without G^-1 (u = -G a at the mode, a the gradient of -log f, K
        // its curvature with the subject's ridge, P = (I + G K)^-1 G): the
        // score is 0, dh = -a'dG a/2, du = -(I - P K) dG a, and the G terms
        // of the trace are tr((I - P K) dG K).
        if (st->subject_ridge != nullptr && st->subject_ridge[s] != 0)
            for (int32_t i = 0; i < q; ++i) w.K[int64_t(i) * q + i] += st->subject_ridge[s];
        double* a = w.m1;
        std::memcpy(a, w.score, sizeof(double) * size_t(q));
        if (st->gfree_a != nullptr) std::memcpy(st->gfree_a, a, sizeof(double) * size_t(q));
        std::memset(w.score, 0, sizeof(double) * size_t(q));
        std::memset(st->trace_terms, 0, sizeof(double) * size_t(npar));
        for (int32_t l = 0; l < st->g_params; ++l) {
            const double* dg = g_derivative_block(st, l);
            if (dg == nullptr) continue;
            const int32_t k = st->p0 + l;
            double quad = 0;
            for (int32_t i = 0; i < q; ++i) {
                double t = 0;
                for (int32_t j = 0; j < q; ++j) t += dg[i * q + j] * a[j];
                quad += a[i] * t;
            }
            w.dh[k] = -0.5 * quad;
        }
    } else {
    // The prior: G^-1 u in the score, and the covariance parameters' terms
    // by G's blocks, S = G^-1 dG G^-1 of each block where dG has entries.
    for (int32_t i = 0; i < q; ++i) w.score[i] += sparse_inverse_g_row_times(st, i, u);
    std::memset(st->trace_terms, 0, sizeof(double) * size_t(npar));
    const int32_t* start = st->g_block;
    const int32_t* member = st->g_block + q + 1;
    for (int32_t l = 0; l < st->g_params; ++l) {
        if (st->g_deriv_zero[l]) continue;
        const int32_t k = st->p0 + l;
        const double* dgb = st->gb_derivs + int64_t(l) * st->gb_size;
        double* sb = st->gb_products + int64_t(l) * st->gb_size;
        double* cr = w.cross + int64_t(k) * q;
        double* a0 = w.a0 + int64_t(k) * qq;
        double tr = 0, quad = 0;
        for (int32_t c = 0; c < st->g_block_count; ++c) {
            const int32_t n = start[c + 1] - start[c];
            const int64_t at = st->gb_at[c];
            const int64_t wn = int64_t(n) * (n + 1) / 2;
            double* S = sb + at;
            bool any = false;
            for (int64_t e = 0; e < wn && !any; ++e) any = dgb[at + e] != 0;
            if (!any) {
                std::memset(S, 0, sizeof(double) * size_t(wn));
                continue;
            }
            const int32_t* idx = member + start[c];
            const double* gi = st->gb_inv + at;
            const double* dg = dgb + at;
            auto sym = [](const double* p, int32_t i, int32_t j) { return p[i >= j ? pk(i, j) : pk(j, i)]; };
            // C = G^-1 dG (whole), then S = C G^-1 (lower).
            double* C = w.C;
            for (int32_t i = 0; i < n; ++i)
                for (int32_t j = 0; j < n; ++j) {
                    double t = 0;
                    for (int32_t r = 0; r < n; ++r) t += sym(gi, i, r) * sym(dg, r, j);
                    C[int64_t(i) * n + j] = t;
                }
            for (int32_t i = 0; i < n; ++i) {
                tr += C[int64_t(i) * n + i];
                for (int32_t j = 0; j <= i; ++j) {
                    double t = 0;
                    for (int32_t r = 0; r < n; ++r) t += C[int64_t(i) * n + r] * sym(gi, r, j);
                    S[pk(i, j)] = t;
                }
            }
            for (int32_t i = 0; i < n; ++i) {
                double a = 0;
                for (int32_t j = 0; j < n; ++j) a += sym(S, i, j) * u[idx[j]];
                cr[idx[i]] = -a;
                quad += u[idx[i]] * a;
                if (!by_factor)
                    for (int32_t j = 0; j < n; ++j) a0[int64_t(idx[i]) * q + idx[j]] = -sym(S, i, j);
            }
        }
        w.dh[k] = -0.5 * quad;
        st->trace_terms[k] = tr;
    }
    }
    // P from the subject's record.
    const int64_t W = int64_t(q) * (q + 1) / 2;
    if (!ia_inverse_read(st, w.rec, W)) return 13;
    if (!by_factor)
        for (int32_t i = 0; i < q; ++i)
            for (int32_t j = 0; j <= i; ++j) w.P[i * q + j] = w.P[j * q + i] = w.rec[pk(i, j)];
    // Mode derivatives du = -P dscore (by the factor when P is held on its
    // pattern only).
    for (int32_t k = 0; k < npar; ++k) {
        double* du = st->mode_derivatives + int64_t(k) * q;
        const double* cr = w.cross + int64_t(k) * q;
        if (by_factor) {
            ia_sparse_solve(st, cr, du);
            for (int32_t i = 0; i < q; ++i) du[i] = -du[i];
            continue;
        }
        for (int32_t i = 0; i < q; ++i) {
            double a = 0;
            for (int32_t j = 0; j < q; ++j) a += w.P[i * q + j] * cr[j];
            du[i] = -a;
        }
    }
    if (gfree) gfree_covariance_terms(st, w);
    // The total derivative of H: moving u by du, each observation adds
    // its third derivative times (z'du) z z'.
    for (int32_t o = 0; o < st->obs_count; ++o) {
        if (st->category_effects) {
            category_third_terms(ctx, st, w, o, u);
            continue;
        }
        IaObservation v;
        double eta, d[3], ds[3];
        ia_obs_terms(ctx, st, o, u, phi, &v, &eta, d, ds);
        if (d[2] == 0) continue;
        const int32_t n = v.z_count;
        const int32_t* nz = v.z_col;
        const double* zv = v.z_val;
        for (int32_t k = 0; k < npar; ++k) {
            const double* du = st->mode_derivatives + int64_t(k) * q;
            double t = 0;
            for (int32_t a = 0; a < n; ++a) t += du[nz[a]] * zv[a];
            w.zdu[k] = d[2] * t;
        }
        for (int32_t k = 0; k < npar; ++k) {
            if (w.zdu[k] == 0) continue;
            if (by_factor) {
                double* h = hs + int64_t(k) * slots;
                const int32_t* at = sp->obs_slot + sp->obs_start[o];
                for (int32_t a = 0; a < n; ++a) {
                    const double e = w.zdu[k] * zv[a];
                    for (int32_t b = 0; b <= a; ++b) h[*at++] -= e * zv[b];
                }
                continue;
            }
            double* h = w.a0 + int64_t(k) * qq;
            for (int32_t a = 0; a < n; ++a) {
                const int32_t i = nz[a];
                const double e = w.zdu[k] * zv[a];
                for (int32_t b = 0; b < n; ++b) h[i * q + nz[b]] -= e * zv[b];
            }
        }
    }
    for (int32_t k = 0; k < npar; ++k) {
        const double* a0 = w.a0 + int64_t(k) * qq;
        double tr = 0;
        if (by_factor) {
            const double* h = hs + int64_t(k) * slots;
            for (int32_t i = 0; i < q; ++i)
                for (int64_t e = sp->row_start[i]; e < sp->row_start[i + 1]; ++e) {
                    const int32_t j = sp->col[e];
                    tr += w.rec[pk(i, j)] * h[sp->slot[e]] * (i != j ? 2.0 : 1.0);
                }
            // The G terms, -tr(P G^-1 dG G^-1), where G^-1 dG G^-1 has its
            // entries (within G's blocks, which G^-1 fills: inside H's pattern).
            const int32_t l = k - st->p0;
            if (l >= 0 && l < st->g_params && !st->g_deriv_zero[l]) {
                const double* sb = st->gb_products + int64_t(l) * st->gb_size;
                for (int64_t e = 0; e < sp->pattern_count; ++e) {
                    const int32_t i = sp->pattern_row[e], j = sp->pattern_col[e];
                    if (st->g_block_of[i] != st->g_block_of[j]) continue;
                    const double se = ia_block_entry(st, sb, i, j);
                    tr += w.rec[pk(i, j)] * (i != j ? -2.0 * se : -se);
                }
            }
        } else {
            for (int32_t i = 0; i < q; ++i)
                for (int32_t j = 0; j < q; ++j) tr += w.P[i * q + j] * a0[j * q + i];
        }
        st->trace_terms[k] += tr;
    }
    return 0;
}

// The G term of the derivative of the log determinant in the form without
// G^-1 for one covariance parameter: tr((I - P K) dG K) = tr(dG K) -
// tr(P K dG K), PK = P K whole, work q x q.
double logdet_trace_term(const double* dg, const double* K, const double* PK, double* work, int32_t q) {
    double tr = 0;
    product_skipping_zeros(dg, K, work, q);
    for (int32_t i = 0; i < q; ++i) {
        tr += work[int64_t(i) * q + i];
        for (int32_t j = 0; j < q; ++j) tr -= PK[int64_t(i) * q + j] * work[int64_t(j) * q + i];
    }
    return tr;
}

// The covariance parameters' mode derivatives and G terms of the trace in
// the form without G^-1 (a, the gradient of -log f, in m1; P and K whole).
void gfree_covariance_terms(IntegralApproxState* st, PassWork& w) {
    const int32_t q = st->q;
    const int64_t qq = int64_t(q) * q;
    const double* a = w.m1;
    // P K over the nonzero entries of K (the observations' z z' and the
    // ridge), each entry's terms added with r rising as in the full sums.
    double* PK = w.C;
    std::memset(PK, 0, sizeof(double) * size_t(qq));
    for (int32_t r = 0; r < q; ++r)
        for (int32_t j = 0; j < q; ++j) {
            const double k = w.K[int64_t(r) * q + j];
            if (k == 0) continue;
            for (int32_t i = 0; i < q; ++i) PK[int64_t(i) * q + j] += w.P[int64_t(i) * q + r] * k;
        }
    for (int32_t l = 0; l < st->g_params; ++l) {
        const double* dg = g_derivative_block(st, l);
        if (dg == nullptr) continue;
        const int32_t k = st->p0 + l;
        double* t1 = w.m2;  // dG a
        for (int32_t i = 0; i < q; ++i) {
            double t = 0;
            for (int32_t j = 0; j < q; ++j) t += dg[i * q + j] * a[j];
            t1[i] = t;
        }
        double* du = st->mode_derivatives + int64_t(k) * q;
        for (int32_t i = 0; i < q; ++i) {
            double t = t1[i];
            for (int32_t j = 0; j < q; ++j) t -= PK[i * q + j] * t1[j];
            du[i] = -t;
        }
        st->trace_terms[k] = logdet_trace_term(dg, w.K, PK, w.m2, q);
    }
}

// dC = scale C Phi(C^-1 dM C^-T), Phi the lower triangle with half its
// diagonal: the change of the lower factor C of M (q x q by rows) with a
// symmetric change dM of M, given in X (overwritten; Y work). A pivot of 0
// has no derivative: its row of C^-1 dM C^-T is left 0.
void cholesky_derivative(const double* C, double* X, double* Y, double* dC, int32_t q, double scale) {
    // Y = C^-1 X (forward substitution by columns), then X = Y C^-T.
    for (int32_t j = 0; j < q; ++j)
        for (int32_t i = 0; i < q; ++i) {
            double a = X[i * q + j];
            for (int32_t r = 0; r < i; ++r) a -= C[i * q + r] * Y[r * q + j];
            Y[i * q + j] = C[i * q + i] != 0 ? a / C[i * q + i] : 0.0;
        }
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j < q; ++j) {
            double a = Y[i * q + j];
            for (int32_t r = 0; r < j; ++r) a -= X[i * q + r] * C[j * q + r];
            X[i * q + j] = C[j * q + j] != 0 ? a / C[j * q + j] : 0.0;
        }
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j < q; ++j) {
            double a = 0;
            for (int32_t r = j; r <= i; ++r) {
                const double phi = r > j ? X[r * q + j] : (r == j ? 0.5 * X[r * q + r] : 0.0);
                a += C[i * q + r] * phi;
            }
            dC[i * q + j] = j <= i ? scale * a : 0.0;
        }
}

// The derivatives of the mode factor L = sqrt2 chol(P): dP = -P dH P.
void factor_derivatives(IntegralApproxState* st, PassWork& w) {
    const int32_t q = st->q;
    const int64_t qq = int64_t(q) * q;
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j < q; ++j) w.C[i * q + j] = j <= i ? st->mode_factor[pk(i, j)] / kSqrt2 : 0.0;
    for (int32_t k = 0; k < st->npar; ++k) {
        const double* dH = w.a0 + int64_t(k) * qq;
        double* X = w.m1;
        double* Y = w.m2;
        // Y = P dH; X = -Y P.
        for (int32_t i = 0; i < q; ++i)
            for (int32_t j = 0; j < q; ++j) {
                double a = 0;
                for (int32_t r = 0; r < q; ++r) a += w.P[i * q + r] * dH[r * q + j];
                Y[i * q + j] = a;
            }
        for (int32_t i = 0; i < q; ++i)
            for (int32_t j = 0; j < q; ++j) {
                double a = 0;
                for (int32_t r = 0; r < q; ++r) a += Y[i * q + r] * w.P[r * q + j];
                X[i * q + j] = -a;
            }
        cholesky_derivative(w.C, X, Y, st->factor_derivs + int64_t(k) * qq, q, kSqrt2);
    }
}

// C = A' B (transpose = true) or A B of q x q matrices by rows.
void square_product(const double* A, const double* B, double* C, int32_t q, bool transpose) {
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j < q; ++j) {
            double a = 0;
            for (int32_t r = 0; r < q; ++r) a += (transpose ? A[r * q + i] : A[i * q + r]) * B[r * q + j];
            C[i * q + j] = a;
        }
}

// The inputs of the quadrature's gradient without G^-1 for subject s at its
// mode u = Lambda v (a, the gradient of -log f there, in gfree_a, and K its
// curvature in w.K, from the derivative pass). The objective's grid is
// remade at the mode: v, the factorisation of I + Lambda'K Lambda with R =
// gfree_root (sqrt 2 times the factor of its inverse N), the log
// determinant and L = Lambda R. Then per parameter the changes the grid
// terms read: of a (its cross derivative plus K du), of Lambda (the
// derivative of G's factor, none at a pivot of 0), of R (dN = -N (dLambda'K
// Lambda + Lambda'dK Lambda + Lambda'K dLambda) N, dK the total derivative
// of the curvature) and of L = Lambda R. 0, or 13.
//
// With the pivots of 0 last (Z, after the p taken ones P), a change of G
// moves the Schur complement S = G_ZZ - G_ZP G_PP^-1 G_PZ off 0 by dS =
// [-B I] dG [-B I]', B = Lambda_ZP Lambda_PP^-1, and Lambda_Z by the square
// root of that. The rule sums the grid along Z exactly to the first order
// of dS (two points or more integrate its quadratic terms; one point is the
// Laplace approximation, exact there too), so per point the Gaussian mean of f over
// Lambda_Z y enters: half tr(dS (g g' + H)_ZZ), g and H the score and
// Hessian of log f at the point (added by the grid). Along Z the grid
// scales by det(I + Lambda_Z'K Lambda_Z)^-1/2: -tr(K dS) joins the trace
// terms. The factor of the taken effects sees the Schur complement of that
// block in I + Lambda'K Lambda: dN gains N Lambda'K dS K Lambda N. And the
// grid of the taken effects is centred at the mode less its part along Z,
// whose change is du + dS a. Rows Z of dLambda on the taken pivots come
// from G_ZP = Lambda_ZP Lambda_PP' (the factor's derivative leaves them 0).
int32_t gfree_quadrature_terms(PelFitContext* ctx, IntegralApproxState* st, PassWork& w, int32_t s,
                               double* work) {
    const int32_t q = st->q, npar = st->npar;
    const int64_t qq = int64_t(q) * q;
    const double* lam = st->g_factor;
    const double* a = st->gfree_a;
    gfree_solve_factor(lam, q, st->modes + int64_t(s) * q, st->gfree_v);
    double* A = st->subject_hessian;
    for (int32_t i = 0; i < q; ++i) {
        for (int32_t j = 0; j <= i; ++j) A[pk(i, j)] = w.K[int64_t(i) * q + j];
        A[pk(q, i)] = a[i];
    }
    const double logdet = factor_subject_hessian(ctx, 0, 0, s);
    if (!std::isfinite(logdet)) return 13;
    st->subject_logdet = logdet + double(q + q) * kHalfLog2Ia;
    gfree_mode_factor(st);
    double* C = work;         // the factor of N
    double* N = C + qq;
    double* KL = N + qq;      // K Lambda
    double* dlam = KL + qq;
    double* X = dlam + qq;
    double* Y = X + qq;
    double* B = Y + qq;       // Lambda_ZP Lambda_PP^-1 (rows Z)
    double* T = B + qq;
    const int32_t p = st->gfree_taken;
    const bool partial = p > 0 && p < q;
    if (partial)
        for (int32_t i = p; i < q; ++i)
            for (int32_t j = p - 1; j >= 0; --j) {
                double t = lam[i * q + j];
                for (int32_t r = j + 1; r < p; ++r) t -= B[i * q + r] * lam[r * q + j];
                B[i * q + j] = t / lam[j * q + j];
            }
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j < q; ++j) C[i * q + j] = j <= i ? st->gfree_root[pk(i, j)] / kSqrt2 : 0.0;
    for (int32_t i = 0; i < q; ++i)
        for (int32_t j = 0; j < q; ++j) {
            double t = 0;
            for (int32_t r = 0; r <= std::min(i, j); ++r) t += C[i * q + r] * C[j * q + r];
            N[i * q + j] = t;
        }
    square_product(w.K, lam, KL, q, false);
    for (int32_t k = 0; k < npar; ++k) {
        const int32_t l = k - st->p0;
        const double* dg = l >= 0 ? g_derivative_block(st, l) : nullptr;
        if (dg != nullptr) {
            std::memcpy(X, dg, sizeof(double) * size_t(qq));
            cholesky_derivative(lam, X, Y, dlam, q, 1.0);
        } else {
            std::memset(dlam, 0, sizeof(double) * size_t(qq));
        }
        double* dS = st->gfree_schur_derivs + int64_t(k) * qq;
        std::memset(dS, 0, sizeof(double) * size_t(qq));
        if (partial && dg != nullptr) {
            for (int32_t i = p; i < q; ++i)
                for (int32_t j = 0; j < p; ++j) {
                    double t = dg[i * q + j];
                    for (int32_t r = 0; r <= j; ++r) t -= lam[i * q + r] * dlam[j * q + r];
                    for (int32_t r = 0; r < j; ++r) t -= dlam[i * q + r] * lam[j * q + r];
                    dlam[i * q + j] = t / lam[j * q + j];
                }
            // T = [-B I] dG over rows Z, then dS = T [-B I]'.
            for (int32_t i = p; i < q; ++i)
                for (int32_t c = 0; c < q; ++c) {
                    double t = dg[i * q + c];
                    for (int32_t j = 0; j < p; ++j) t -= B[i * q + j] * dg[j * q + c];
                    T[i * q + c] = t;
                }
            for (int32_t i = p; i < q; ++i)
                for (int32_t j = p; j < q; ++j) {
                    double t = T[i * q + j];
                    for (int32_t r = 0; r < p; ++r) t -= T[i * q + r] * B[j * q + r];
                    dS[i * q + j] = t;
                }
        }
        // X = d(I + Lambda'K Lambda): Lambda'dK Lambda, then the dLambda
        // terms and their transpose.
        square_product(w.a0 + int64_t(k) * qq, lam, Y, q, false);
        square_product(lam, Y, X, q, true);
        if (dg != nullptr) {
            square_product(dlam, KL, Y, q, true);
            for (int32_t i = 0; i < q; ++i)
                for (int32_t j = 0; j < q; ++j) X[i * q + j] += Y[i * q + j] + Y[j * q + i];
        }
        if (partial && dg != nullptr) {
            // X -= Lambda'K dS K Lambda; the trace terms take -tr(K dS).
            square_product(dS, KL, Y, q, false);
            square_product(KL, Y, T, q, true);
            double tr = 0;
            for (int64_t e = 0; e < qq; ++e) {
                X[e] -= T[e];
                tr += w.K[e] * dS[e];
            }
            st->trace_terms[k] -= tr;
        }
        // X = -N X N.
        square_product(N, X, Y, q, false);
        square_product(Y, N, X, q, false);
        for (int64_t e = 0; e < qq; ++e) X[e] = -X[e];
        double* droot = st->gfree_root_derivs + int64_t(k) * qq;
        cholesky_derivative(C, X, Y, droot, q, kSqrt2);
        // dL = dLambda R + Lambda dR, lower.
        double* dL = st->factor_derivs + int64_t(k) * qq;
        for (int32_t i = 0; i < q; ++i)
            for (int32_t j = 0; j < q; ++j) {
                double t = 0;
                for (int32_t r = j; r <= i; ++r)
                    t += dlam[i * q + r] * kSqrt2 * C[r * q + j] + lam[i * q + r] * droot[r * q + j];
                dL[i * q + j] = j <= i ? t : 0.0;
            }
        // da = d a at fixed u + K du.
        const double* du = st->mode_derivatives + int64_t(k) * q;
        const double* cr = w.cross + int64_t(k) * q;
        double* da = st->gfree_a_derivs + int64_t(k) * q;
        double* dc = st->gfree_centre_derivs + int64_t(k) * q;
        for (int32_t i = 0; i < q; ++i) {
            double t = cr[i], c = du[i];
            for (int32_t j = 0; j < q; ++j) {
                t += w.K[int64_t(i) * q + j] * du[j];
                c += dS[i * q + j] * a[j];
            }
            da[i] = t;
            dc[i] = c;
        }
    }
    return 0;
}

// One pass over the subjects: the gradient (gradient set) or the mode
// derivatives alone; with `scores`, each subject's gradient of its own
// -log L in subject order (npar values a subject). 0 or 13.
int32_t derivative_pass(PelFitContext* ctx, IntegralApproxState* st, bool gradient, double* scores = nullptr) {
    OptimState* os = ctx->optim;
    const int32_t q = st->q, npar = st->npar;
    const bool quad = ctx->method_code == kMethodQuad && ctx->quadrature != nullptr;
    st->g_current = 0;
    if (build_g_all_subjects(ctx, 0) != 0) return 13;
    // Without G^-1 the grid's terms need G's pivots all taken or all 0; the
    // mode derivatives alone are the same in either form.
    const bool gfree_grid = st->g_free && quad && gradient;
    if (gfree_grid && !ia_gfree_quadrature_analytic(ctx, st)) return 13;
    if (st->utlph == nullptr) return 13;
    st->loaded_subject = -1;
    PassWork w = make_work(ctx, st);
    if (quad && st->factor_derivs == nullptr) st->factor_derivs = proc_new<double>(ctx, int64_t(npar + 1) * q * q);
    if (gfree_grid && st->gfree_a == nullptr) {
        st->gfree_a = proc_new<double>(ctx, q + 1);
        st->gfree_a_derivs = proc_new<double>(ctx, int64_t(npar + 1) * q);
        st->gfree_root_derivs = proc_new<double>(ctx, int64_t(npar + 1) * q * q);
        st->gfree_schur_derivs = proc_new<double>(ctx, int64_t(npar + 1) * q * q);
        st->gfree_centre_derivs = proc_new<double>(ctx, int64_t(npar + 1) * q);
    }
    if (gfree_grid) {
        const int32_t p = ia_gfree_leading_pivots(st);
        st->gfree_taken = p > 0 ? p : q;
    }
    std::vector<double> gfree_work(gfree_grid ? size_t(8) * size_t(q) * size_t(q) + 1 : 0);
    int32_t status = 0;
    for (int32_t s = 0; s < st->subjects && status == 0; ++s) {
        if (subject_derivative_pass(ctx, st, w, s) != 0) {
            status = 13;
            break;
        }
        if (st->utlpu != nullptr && !ia_file_write(st->utlpu, st->mode_derivatives, int64_t(npar) * q)) {
            status = 13;
            break;
        }
        add_subject_sums(ctx, st);
        if (!gradient) continue;
        if (!quad) {
            for (int32_t k = 0; k < npar; ++k) {
                const double* du = st->mode_derivatives + int64_t(k) * q;
                double t = w.dh[k] + 0.5 * st->trace_terms[k];
                for (int32_t i = 0; i < q; ++i) t += w.score[i] * du[i];
                st->subject_gradient[k] = t;
            }
        } else {
            if (gfree_grid) {
                if (gfree_quadrature_terms(ctx, st, w, s, gfree_work.data()) != 0) {
                    status = 13;
                    break;
                }
            } else {
                double* L = st->mode_factor;
                for (int32_t i = 0; i < q; ++i)
                    for (int32_t j = 0; j <= i; ++j) L[pk(i, j)] = w.P[i * q + j];
                load_scaled_mode_factor(ctx, st, L, true);
                factor_derivatives(st, w);
            }
            if (adaptive_quadrature_subject(ctx, s, 1) != 0) {
                status = 13;
                break;
            }
        }
        bool finite = true;
        for (int32_t k = 0; k < npar; ++k) {
            if (!std::isfinite(st->subject_gradient[k])) finite = false;
            os->gradient[k] += st->subject_gradient[k];
        }
        if (scores != nullptr)
            std::memcpy(scores + int64_t(s) * npar, st->subject_gradient, sizeof(double) * size_t(npar));
        if (!finite) status = 13;
    }
    return status;
}

// The gradient of the multilevel objective, or of the quadrature without
// G^-1 where its grid terms do not hold, by central differences of its values (one-sided at a bound), the
// relative step the cube root of the machine precision; with `scores` also
// each subject's gradient of its own term of -log L (npar values a
// subject, subjects in order) by the same differences of the subjects'
// terms. Every probe starts its mode searches from the modes at the point
// and evaluates afresh; the point's modes, the starting modes and its
// objective are what they were before the probes. 0, or the status of a
// failed evaluation.
int32_t difference_gradient(PelFitContext* ctx, IntegralApproxState* st, double* scores = nullptr) {
    OptimState* os = ctx->optim;
    const int32_t npar = st->npar;
    const int32_t n_subj = scores != nullptr ? st->subjects : 0;
    const int64_t nq = int64_t(st->subjects) * st->q;
    // The subjects' terms at the point and at up to two probes.
    double* terms = scores != nullptr ? proc_new<double>(ctx, 3 * int64_t(n_subj) + 1) : nullptr;
    double* t0 = terms;
    double* t1 = terms != nullptr ? t0 + n_subj : nullptr;
    double* t2 = terms != nullptr ? t1 + n_subj : nullptr;
    st->subject_terms = t0;
    if (scores != nullptr || !ia_same_point(ctx, st)) {
        if (scores != nullptr) st->saved_valid = 0;
        const int32_t rc = marginal_neg2loglik(ctx);
        if (rc != 0) {
            st->subject_terms = nullptr;
            if (terms != nullptr) pool_release(procedure_pool(), terms);
            return rc;
        }
    } else {
        // The value of the point from its sums: the objective field may
        // have been cleared since (a pass over the subjects starts at 0).
        finish_marginal_objective(ctx);
    }
    const double f0 = os->objective;
    const double marginal = st->neg_log_marginal;
    // The point, its modes and the starting modes, then the gradient.
    double* keep = proc_new<double>(ctx, 2 * npar + 2 * nq + 1);
    double* x0 = keep;
    double* grad = x0 + npar;
    double* modes = grad + npar;
    double* starts = modes + nq;
    std::memcpy(x0, os->params, sizeof(double) * size_t(npar));
    std::memcpy(modes, st->modes, sizeof(double) * size_t(nq));
    std::memcpy(starts, st->saved_modes, sizeof(double) * size_t(nq));
    const double step = std::cbrt(2.220446049250313e-16);
    auto value_at = [&](int32_t a, double x, double* f, double* subject_terms) {
        std::memcpy(os->params, x0, sizeof(double) * size_t(npar));
        os->params[a] = x;
        std::memcpy(st->modes, modes, sizeof(double) * size_t(nq));
        std::memcpy(st->saved_modes, modes, sizeof(double) * size_t(nq));
        st->saved_valid = 0;
        st->subject_terms = subject_terms;
        const int32_t rc = marginal_neg2loglik(ctx);
        *f = os->objective;
        return rc == 0 && std::isfinite(*f);
    };
    int32_t status = 0;
    for (int32_t a = 0; a < npar && status == 0; ++a) {
        const double h = step * std::max(std::fabs(x0[a]), 1.0);
        const bool up_ok = os->upper == nullptr || x0[a] + h <= os->upper[a];
        const bool down_ok = os->lower == nullptr || x0[a] - h >= os->lower[a];
        double fp = 0, fm = 0, f2 = 0;
        // One-sided (at a bound, or where G stops being semi-definite on the
        // other side) by the second-order formula when the second step can
        // be evaluated too, else by the first-order one. `kind` names the
        // formula: 0 held, 1 central, 2 and 3 forward, 4 and 5 backward.
        const bool up2_ok = os->upper == nullptr || x0[a] + 2 * h <= os->upper[a];
        const bool down2_ok = os->lower == nullptr || x0[a] - 2 * h >= os->lower[a];
        int32_t kind = -1;
        if (os->lower != nullptr && os->upper != nullptr && os->lower[a] == os->upper[a]) {
            kind = 0;  // a parameter held by its bounds does not move
        } else if (up_ok && down_ok && value_at(a, x0[a] + h, &fp, t1) && value_at(a, x0[a] - h, &fm, t2)) {
            kind = 1;
        } else if (up_ok && value_at(a, x0[a] + h, &fp, t1)) {
            kind = up2_ok && value_at(a, x0[a] + 2 * h, &f2, t2) ? 2 : 3;
        } else if (down_ok && value_at(a, x0[a] - h, &fm, t1)) {
            kind = down2_ok && value_at(a, x0[a] - 2 * h, &f2, t2) ? 4 : 5;
        } else {
            status = 13;
            break;
        }
        // The formula of `kind` over the values at the point (v0), the
        // first probe (v1) and the second (v2).
        const auto diff = [kind, h](double v0, double v1, double v2) {
            switch (kind) {
                case 1: return (v1 - v2) / (2.0 * h);
                case 2: return (4.0 * v1 - 3.0 * v0 - v2) / (2.0 * h);
                case 3: return (v1 - v0) / h;
                case 4: return (3.0 * v0 - 4.0 * v1 + v2) / (2.0 * h);
                case 5: return (v0 - v1) / h;
                default: return 0.0;
            }
        };
        const double second = kind == 1 ? fm : f2;
        grad[a] = diff(f0, kind == 4 || kind == 5 ? fm : fp, second);
        for (int32_t s = 0; s < n_subj; ++s) scores[int64_t(s) * npar + a] = diff(t0[s], t1[s], t2[s]);
    }
    st->subject_terms = nullptr;
    // Back to the point: its modes, the files of its evaluation and its value.
    std::memcpy(os->params, x0, sizeof(double) * size_t(npar));
    std::memcpy(st->modes, modes, sizeof(double) * size_t(nq));
    std::memcpy(st->saved_modes, modes, sizeof(double) * size_t(nq));
    st->saved_valid = 0;
    const int32_t back = marginal_neg2loglik(ctx);
    std::memcpy(st->saved_modes, starts, sizeof(double) * size_t(nq));
    if (status == 0 && back != 0) status = back;
    if (status == 0) {
        std::memcpy(os->gradient, grad, sizeof(double) * size_t(npar));
        os->objective = f0;
        st->neg_log_marginal = marginal;
    }
    pool_release(procedure_pool(), keep);
    if (terms != nullptr) pool_release(procedure_pool(), terms);
    return status;
}

}  // namespace

int32_t ia_gfree_leading_pivots(const IntegralApproxState* st) {
    const int32_t q = st->q;
    const double* lam = st->g_factor;
    int32_t taken = 0;
    while (taken < q && lam[int64_t(taken) * q + taken] != 0) ++taken;
    for (int32_t j = taken; j < q; ++j)
        for (int32_t i = j; i < q; ++i)
            if (lam[int64_t(i) * q + j] != 0) return -1;
    return taken;
}

bool ia_gfree_quadrature_analytic(const PelFitContext* ctx, const IntegralApproxState* st) {
    if (st->g_factor == nullptr || st->g_not_pd) return false;
    const int32_t q = st->q;
    int32_t zero = 0;
    for (int32_t i = 0; i < q; ++i) zero += st->g_factor[int64_t(i) * q + i] == 0 ? 1 : 0;
    if (zero == 0 || zero == q) return true;
    const QuadratureState* qs = ctx->quadrature;
    return qs != nullptr && !st->category_effects && ia_gfree_leading_pivots(st) >= 0;
}

int32_t intapprox_gradient(PelFitContext* ctx) {
    IntegralApproxState* st = ctx->intapprox;
    OptimState* os = ctx->optim;
    std::memset(os->gradient, 0, sizeof(double) * size_t(st->npar));
    if (st->fast_quadrature && ctx->method_code == kMethodQuad) return difference_gradient(ctx, st);
    if (!ia_same_point(ctx, st)) {
        const int32_t rc = marginal_neg2loglik(ctx);
        if (rc != 0) return rc;
    }
    if (!std::isfinite(st->sum_subject_objective)) return 13;
    // The quadrature without G^-1 where its grid terms do not hold: the
    // gradient is a difference of the values.
    if (ia_gradient_by_differences(ctx, st)) return difference_gradient(ctx, st);
    const int32_t rc = derivative_pass(ctx, st, true);
    finish_marginal_objective(ctx);
    for (int32_t k = 0; k < st->npar; ++k) os->gradient[k] *= 2.0;
    return rc;
}

int32_t intapprox_subject_scores(PelFitContext* ctx, double* scores) {
    IntegralApproxState* st = ctx->intapprox;
    OptimState* os = ctx->optim;
    if (st == nullptr || os == nullptr || os->gradient == nullptr || scores == nullptr) return 13;
    const int32_t npar = st->npar;
    double* keep = proc_new<double>(ctx, npar + 1);
    std::memcpy(keep, os->gradient, sizeof(double) * size_t(npar));
    const double objective = os->objective;
    const double marginal = st->neg_log_marginal;
    // Evaluated afresh at the estimates, whatever point the last probe left.
    st->saved_valid = 0;
    int32_t rc = marginal_neg2loglik(ctx);
    if (rc == 0 && !std::isfinite(st->sum_subject_objective)) rc = 13;
    // Where the gradient is a difference of the values (the multilevel grid,
    // the quadrature without G^-1 with G's pivots taken in part), so are the
    // subjects' terms.
    const bool by_differences = ia_gradient_by_differences(ctx, st);
    if (rc == 0 && by_differences) {
        rc = difference_gradient(ctx, st, scores);
    } else if (rc == 0) {
        std::memset(os->gradient, 0, sizeof(double) * size_t(npar));
        rc = derivative_pass(ctx, st, true, scores);
        finish_marginal_objective(ctx);
    }
    std::memcpy(os->gradient, keep, sizeof(double) * size_t(npar));
    os->objective = objective;
    st->neg_log_marginal = marginal;
    pool_release(procedure_pool(), keep);
    return rc;
}

int32_t intapprox_postfit_pass(PelFitContext* ctx) {
    IntegralApproxState* st = intapprox_state(ctx);
    if (st == nullptr || st->subjects == 0) return 0;
    // The inverse Hessians it reads are those of an evaluation at the
    // final parameters (the optimiser's last evaluation may have been a
    // probe elsewhere).
    const double objective = ctx->optim->objective;
    const double marginal = st->neg_log_marginal;
    if (!ia_same_point(ctx, st) && marginal_neg2loglik(ctx) != 0) {
        ctx->optim->objective = objective;
        return 13;
    }
    if (!std::isfinite(st->sum_subject_objective)) return 13;
    // The pass rewinds the files and the sums of the objective pass; the
    // objective itself stays as the fit left it.
    const int32_t rc = derivative_pass(ctx, st, false);
    ctx->optim->objective = objective;
    st->neg_log_marginal = marginal;
    return rc;
}

}  // namespace ovr::peltrax
