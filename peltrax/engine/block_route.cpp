// The derivative passes of the fits whose R has parameters of its own. Each
// subject's rows are whitened by the inverse factor K of its R (K'K = R^-1;
// block-diagonal over the sub-subject blocks), giving a = K r (r = y - X b),
// H = K Z and B = K X L. With W = H'H and T = (W + G^-1)^-1, Woodbury gives
//   V^-1 = K'P K,  P = I - H T H',
// so V^-1 r = K'a~ with a~ = P a, and V^-1 X L = K'B~ with B~ = P B. A
// parameter j enters through its whitened derivative D_j = K V_j K': for an
// R-side parameter K dR_j K', for a G-side one H G_j H' (never formed). Then
//   tr(V^-1 V_j)                 = tr(D_j) - tr(T H'D_j H)
//   r'V^-1 V_j V^-1 r            = a~'D_j a~
//   L'X'V^-1 V_j V^-1 X L        = B~'D_j B~
//   tr(V^-1 V_j V^-1 V_k)        = tr(D_j D_k) - 2 tr(T (D_j H)'(D_k H)) + tr(T A_j T A_k)
//   (V_j V^-1 r)'V^-1 (V_k V^-1 r) = (D_j a~)'(D_k a~) - (H'D_j a~)'T (H'D_k a~)
// with A_j = H'D_j H; tr(D_j D_k) is a sum over R's blocks for two R-side
// parameters and tr(G_j A_k) when j is G-side. Every matrix of the pass is
// of the order of R's blocks, q or p; no V of a subject is formed.
#include <cmath>
#include <cstring>

#include "common/numeric/sweep_packed.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/engine/engine_internal.h"

namespace ovr::peltrax {
namespace {

using numeric::packed_index;

using Arrays = PassArrays<40>;

// D = K S K' (packed, order n) for K packed lower and S packed symmetric;
// Y: n x n scratch. Zero entries of K are passed over, so a block-diagonal K
// costs what its blocks cost.
void whiten_derivative(const double* K, const double* S, int64_t n, double* Y, double* D) {
    for (int64_t a = 0; a < n; ++a) {
        double* y = Y + a * n;
        for (int64_t c = 0; c < n; ++c) y[c] = 0.0;
        const double* k = K + packed_index(a, 0);
        for (int64_t b = 0; b <= a; ++b) {
            const double kab = k[b];
            if (kab == 0.0) continue;
            for (int64_t c = 0; c < n; ++c) y[c] += kab * packed_sym_entry(S, b, c);
        }
    }
    for (int64_t a = 0; a < n; ++a)
        for (int64_t b = 0; b <= a; ++b) {
            const double* k = K + packed_index(b, 0);
            double x = 0.0;
            for (int64_t t = 0; t <= b; ++t)
                if (k[t] != 0.0) x += Y[a * n + t] * k[t];
            D[packed_index(a, b)] = x;
        }
}

// out (n x m, by rows) = S v for S packed symmetric of order n and v n x m.
void sym_times_dense(const double* S, const double* v, int64_t n, int64_t m, double* out) {
    for (int64_t i = 0; i < n * m; ++i) out[i] = 0.0;
    for (int64_t a = 0; a < n; ++a) {
        const double* row = S + packed_index(a, 0);
        for (int64_t b = 0; b <= a; ++b) {
            const double s = row[b];
            if (s == 0.0) continue;
            for (int64_t k = 0; k < m; ++k) out[a * m + k] += s * v[b * m + k];
            if (b != a)
                for (int64_t k = 0; k < m; ++k) out[b * m + k] += s * v[a * m + k];
        }
    }
}

// out (k x m) = U'V for U n x k and V n x m, both by rows.
void cross(const double* U, const double* V, int64_t n, int64_t k, int64_t m, double* out) {
    for (int64_t i = 0; i < k * m; ++i) out[i] = 0.0;
    for (int64_t a = 0; a < n; ++a)
        for (int64_t i = 0; i < k; ++i) {
            const double u = U[a * k + i];
            if (u == 0.0) continue;
            for (int64_t j = 0; j < m; ++j) out[i * m + j] += u * V[a * m + j];
        }
}

// out (n x m) = U C for U n x k and C k x m, by rows.
void times(const double* U, const double* C, int64_t n, int64_t k, int64_t m, double* out) {
    for (int64_t a = 0; a < n; ++a)
        for (int64_t j = 0; j < m; ++j) {
            double x = 0.0;
            for (int64_t i = 0; i < k; ++i) x += U[a * k + i] * C[i * m + j];
            out[a * m + j] = x;
        }
}

// tr(P Q) for P, Q dense q x q.
double trace_of_product(const double* P, const double* Q, int64_t q) {
    double s = 0.0;
    for (int64_t a = 0; a < q; ++a)
        for (int64_t b = 0; b < q; ++b) s += P[a * q + b] * Q[b * q + a];
    return s;
}

// sum over columns l of u_l' T v_l for U, V q x m by rows (column l the
// vectors) and T dense q x q.
double bilinear_columns(const double* U, const double* T, const double* V, int64_t q, int64_t m) {
    double s = 0.0;
    for (int64_t a = 0; a < q; ++a)
        for (int64_t b = 0; b < q; ++b) {
            const double t = T[a * q + b];
            if (t == 0.0) continue;
            double x = 0.0;
            for (int64_t l = 0; l < m; ++l) x += U[a * m + l] * V[b * m + l];
            s += t * x;
        }
    return s;
}

double dot(const double* a, const double* b, int64_t n) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// a~ = a - H T x and B~ = B - H T F' over n rows (H n x q, B n x p).
void project_out(const double* a, const double* B, const double* H, const double* Tx, const double* TF, int64_t n,
                 int64_t q, int64_t p, double* at, double* Bt) {
    for (int64_t r = 0; r < n; ++r) {
        double y = a[r];
        for (int64_t t = 0; t < q; ++t) y -= H[r * q + t] * Tx[t];
        at[r] = y;
        for (int64_t l = 0; l < p; ++l) {
            double z = B[r * p + l];
            for (int64_t t = 0; t < q; ++t) z -= H[r * q + t] * TF[t * p + l];
            Bt[r * p + l] = z;
        }
    }
}

// The loaded rows whitened by K (packed lower, order n): a = K r with
// r = y - X b, H = K Z and B = K X L. rx and XL: n and n x p of work.
void whiten_rows(const EngineSubject* s, const double* K, int64_t n, int64_t p, int64_t q, const double* b,
                 const double* L, double* rx, double* XL, double* a, double* H, double* B) {
    for (int64_t r = 0; r < n; ++r) {
        double e = s->subject_response[r];
        for (int64_t k = 0; k < p; ++k) e -= s->subject_x_rows[r * p + k] * b[k];
        rx[r] = e;
        for (int64_t k = 0; k < p; ++k) {
            double y = 0.0;
            for (int64_t l = k; l < p; ++l) y += s->subject_x_rows[r * p + l] * L[packed_index(l, k)];
            XL[r * p + k] = y;
        }
    }
    for (int64_t r = 0; r < n; ++r) {
        const double* k = K + packed_index(r, 0);
        double ar_ = 0.0;
        for (int64_t t = 0; t < q; ++t) H[r * q + t] = 0.0;
        for (int64_t t = 0; t < p; ++t) B[r * p + t] = 0.0;
        for (int64_t j = 0; j <= r; ++j) {
            const double kj = k[j];
            if (kj == 0.0) continue;
            ar_ += kj * rx[j];
            for (int64_t t = 0; t < q; ++t) H[r * q + t] += kj * s->subject_z_rows[j * q + t];
            for (int64_t t = 0; t < p; ++t) B[r * p + t] += kj * XL[j * p + t];
        }
        a[r] = ar_;
    }
}

// What the passes of the block route share: the parameters' entries, which
// of them are active and G-side, G_j of each G-side position (dense q x q),
// G^-1 (or the factor of a semidefinite G), and L and b of the solution.
struct RouteSetup {
    const CovParmEntry* const* entries;
    const uint8_t* active;
    const uint8_t* g_side;
    const double* dG;
    const double* Ginv;
    bool through_factor;
    double logdet_g;
    const double* L;
    const double* b;
};

// The whole data without a SUBJECT= effect, R's blocks one at a time: the
// first pass sums W = H'H, x = H'a and F' = H'B over the blocks, which give
// T; the second takes each block again and sums every term of the
// gradient and Hessian over the blocks. Each term of the subject's pass is a
// sum over rows of products of rows of a~, H, B~ and D_j (block-diagonal
// for an R-side position, H G_j H' for a G-side one, whose block rows are
// H_b times q-order totals), or a q-order form of such sums. No matrix of
// the order of the group's rows is formed: a block's rows are held as the
// loader holds them, and every matrix over rows is of the order of the
// largest block.
int32_t whole_data_blocks_pass(PelFitContext* ctx, DerivativeWork* w, bool refresh_terms, const RouteSetup& u0,
                               int32_t blocks) {
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* s = ctx->engine_subject;
    LinearFitTerms* terms = ctx->fit_terms;
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int32_t c = ctx->covparm_count;
    const bool hess = w->request == 3;
    const int32_t fail = hess ? kEngineHessianFailed : kEngineGradientFailed;
    const int64_t n_max = ctx->max_subject_rows > 0 ? ctx->max_subject_rows : 1;
    const int64_t qq = q * q;
    const int64_t pp = p * (p + 1) / 2;
    const int64_t pw = p > 0 ? p : 1;
    const int64_t qw = q > 0 ? q : 1;
    const int64_t pairs = int64_t(c) * (c + 1) / 2;
    Arrays ar{ctx->procedure_pool, {}, 0};
    double* rx = ar.take(n_max);
    double* a = ar.take(n_max);
    double* at = ar.take(n_max);
    double* XL = ar.take(n_max * pw);
    double* H = ar.take(n_max * qw);
    double* B = ar.take(n_max * pw);
    double* Bt = ar.take(n_max * pw);
    double* W = ar.take(qq);
    double* x = ar.take(qw);
    double* F = ar.take(pw * qw);             // H'B
    double* T = ar.take(qq);
    double* Wm = ar.take(3 * qq);
    double* gw = ar.take(qq + qw * pw + qw);  // block sums before they are added
    double* Tx = ar.take(qw);
    double* TF = ar.take(qw * pw);
    double* hz = ar.take(qw);                 // H'a~
    double* HtB = ar.take(qw * pw);           // H'B~
    double* Gz = ar.take(qw * c);             // G_j H'a~
    double* GW = ar.take(qq * c);             // G_j W
    double* GB = ar.take(qw * pw * c);        // G_j H'B~
    double* Hu = ar.take(qw * c);             // sums H'D_j a~, H'D_j H, H'D_j B~
    double* A = ar.take(qq * c);
    double* HN = ar.take(qw * pw * c);
    double* first = ar.take(3 * int64_t(c));  // tr(D_j), a~'D_j a~, tr(B~'D_j B~)
    double* pair = ar.take(7 * pairs);
    double* d2 = ar.take(hess ? qq : 1);
    double* packed = ar.take(q * (q + 1) / 2 + 1);
    if (packed == nullptr || d2 == nullptr || pair == nullptr || first == nullptr || HN == nullptr || A == nullptr ||
        Hu == nullptr || GB == nullptr || GW == nullptr || Gz == nullptr || HtB == nullptr || hz == nullptr ||
        TF == nullptr || Tx == nullptr || gw == nullptr || Wm == nullptr || T == nullptr || F == nullptr ||
        x == nullptr || W == nullptr || Bt == nullptr || B == nullptr || H == nullptr || XL == nullptr ||
        at == nullptr || a == nullptr || rx == nullptr)
        return kEngineNoStorage;
    double* trace_d = first;
    double* quad = first + c;
    double* reml = first + 2 * c;
    // Per pair: tr(D_j D_k) of two R-side positions, tr(T M_j'M_k),
    // u_j'u_k, tr(N_j'N_k), and the second-derivative terms of trace,
    // quadratic form and restricted term.
    double* p_rr = pair;
    double* p_mm = pair + pairs;
    double* p_uu = pair + 2 * pairs;
    double* p_nn = pair + 3 * pairs;
    double* p_ht = pair + 4 * pairs;
    double* p_hq = pair + 5 * pairs;
    double* p_hr = pair + 6 * pairs;
    std::memset(W, 0, size_t(qq) * 8);
    std::memset(x, 0, size_t(qw) * 8);
    std::memset(F, 0, size_t(pw * qw) * 8);
    // Selects block k, inverts its R and whitens its rows; n = 0 for a
    // block without rows.
    auto take_block = [&](int32_t k, int64_t* n) -> int32_t {
        if (calls->select_subject_block(ctx, k, n) != 0) return kEngineLoadFailed;
        if (*n <= 0) return 0;
        if (*n > n_max) return kEngineInternal;
        calls->invert_r_block(ctx, 0);
        // An R the route cannot whiten by: V is judged in memory.
        if (s->rv_state != kRvRBlockInverse || (s->r_flags & kFlagInvertedPd) == 0) return kEngineRetryInMemory;
        whiten_rows(s, s->v_or_r_inverse, *n, p, q, u0.b, u0.L, rx, XL, a, H, B);
        return 0;
    };
    double logdet_r = 0.0;
    double aa = 0.0;
    int64_t largest = 0;
    for (int32_t k = 0; k < blocks; ++k) {
        int64_t n = 0;
        const int32_t st = take_block(k, &n);
        if (st != 0) return st;
        if (n <= 0) continue;
        if (n > largest) largest = n;
        logdet_r += s->logdet_r;
        aa += dot(a, a, n);
        cross(H, H, n, q, q, gw);
        cross(H, a, n, q, 1, gw + qq);
        cross(H, B, n, q, p, gw + qq + qw);
        for (int64_t i = 0; i < qq; ++i) W[i] += gw[i];
        for (int64_t i = 0; i < q; ++i) x[i] += gw[qq + i];
        for (int64_t i = 0; i < p * q; ++i) F[i] += gw[qq + qw + i];
    }
    // The arrays of a block's derivatives, of the order of the largest block.
    const int64_t nb = largest > 0 ? largest : 1;
    const int64_t nn = nb * (nb + 1) / 2;
    double* u = ar.take(nb * c);           // D_j a~ of the block
    double* M = ar.take(nb * qw * c);      // D_j H
    double* N = ar.take(nb * pw * c);      // D_j B~
    bool r_side = false;
    for (int32_t j = 0; j < c; ++j) r_side = r_side || (u0.active[j] && !u0.g_side[j]);
    double* D = ar.take(r_side ? nn * c : 1);  // an R-side position's whitened derivative
    double* dv = ar.take(nn);
    double* Y = ar.take(nb * nb);
    double* Mx = ar.take(hess ? nb * qw : 1);
    double* Nx = ar.take(hess ? nb * pw : 1);
    double* vx = ar.take(hess ? nb : 1);
    if (u == nullptr || M == nullptr || N == nullptr || D == nullptr || dv == nullptr || Y == nullptr ||
        Mx == nullptr || Nx == nullptr || vx == nullptr)
        return kEngineNoStorage;
    double logdet_w = 0.0;
    if (q > 0 && !subject_re_inverse(u0.Ginv, u0.through_factor, u0.logdet_g, W, q, T, Wm, &logdet_w)) return fail;
    // T x, T F' (F' = H'B), and the totals H'a~ = x - W T x and
    // H'B~ = F' - W T F'.
    times(T, x, q, q, 1, Tx);
    times(T, F, q, q, p, TF);
    project_out(x, F, W, Tx, TF, q, q, p, hz, HtB);
    if (refresh_terms) {
        terms->resid_quad = aa - dot(x, Tx, q);
        if (ctx->accumulate_logdet_v) terms->logdet_v = logdet_r + logdet_w;
    }
    for (int32_t j = 0; j < c; ++j) {
        if (!u0.active[j] || !u0.g_side[j]) continue;
        const double* Gj = u0.dG + j * qq;
        times(Gj, hz, q, q, 1, Gz + j * qw);
        times(Gj, W, q, q, q, GW + j * qq);
        times(Gj, HtB, q, q, p, GB + j * qw * pw);
        trace_d[j] = trace_of_product(Gj, W, q);
    }
    ctx->pass_kind = 2;
    for (int32_t k = 0; k < blocks; ++k) {
        int64_t n = 0;
        const int32_t st = take_block(k, &n);
        if (st != 0) return st;
        if (n <= 0) continue;
        const double* K = s->v_or_r_inverse;
        // a~ = a - H T x and B~ = B - H T F' over the block's rows.
        project_out(a, B, H, Tx, TF, n, q, p, at, Bt);
        for (int32_t j = 0; j < c; ++j) {
            if (!u0.active[j]) continue;
            double* uj = u + j * nb;
            double* Mj = M + j * nb * qw;
            double* Nj = N + j * nb * pw;
            if (u0.g_side[j]) {
                times(H, Gz + j * qw, n, q, 1, uj);
                times(H, GW + j * qq, n, q, q, Mj);
                times(H, GB + j * qw * pw, n, q, p, Nj);
            } else {
                if (calls->v_derivative(ctx, u0.entries[j], dv) != 0) return fail;
                double* Dj = D + j * nn;
                whiten_derivative(K, dv, n, Y, Dj);
                sym_times_dense(Dj, at, n, 1, uj);
                sym_times_dense(Dj, H, n, q, Mj);
                sym_times_dense(Dj, Bt, n, p, Nj);
                for (int64_t r = 0; r < n; ++r) trace_d[j] += Dj[packed_index(r, r)];
            }
            cross(H, uj, n, q, 1, gw);
            for (int64_t i = 0; i < q; ++i) Hu[j * qw + i] += gw[i];
            cross(H, Mj, n, q, q, gw);
            for (int64_t i = 0; i < qq; ++i) A[j * qq + i] += gw[i];
            cross(H, Nj, n, q, p, gw);
            for (int64_t i = 0; i < q * p; ++i) HN[j * qw * pw + i] += gw[i];
            quad[j] += dot(at, uj, n);
            if (w->restricted)
                for (int64_t r = 0; r < n * p; ++r) reml[j] += Bt[r] * Nj[r];
            if (!hess) continue;
            if (w->fixed_cross != nullptr) add_fixed_cross(Bt, uj, n, p, w->fixed_cross + j * p);
            if (w->restricted) add_fixed_blocks(Nj, Bt, n, p, w->reml_blocks + j * pp);
        }
        if (!hess) continue;
        for (int32_t j = 0; j < c; ++j) {
            if (!u0.active[j]) continue;
            for (int32_t l = 0; l <= j; ++l) {
                if (!u0.active[l]) continue;
                const int64_t idx = packed_index(j, l);
                if (!u0.g_side[j] && !u0.g_side[l]) {
                    const double* Dj = D + j * nn;
                    const double* Dl = D + l * nn;
                    for (int64_t r = 0; r < n; ++r) {
                        const double* dj = Dj + packed_index(r, 0);
                        const double* dl = Dl + packed_index(r, 0);
                        for (int64_t t = 0; t < r; ++t) p_rr[idx] += 2.0 * dj[t] * dl[t];
                        p_rr[idx] += dj[r] * dl[r];
                    }
                }
                cross(M + j * nb * qw, M + l * nb * qw, n, q, q, gw);
                p_mm[idx] += trace_of_product(T, gw, q);
                if (w->quad_second_terms) p_uu[idx] += dot(u + j * nb, u + l * nb, n);
                if (w->restricted) {
                    const double* Nj = N + j * nb * pw;
                    const double* Nl = N + l * nb * pw;
                    for (int64_t r = 0; r < n * p; ++r) p_nn[idx] += Nj[r] * Nl[r];
                }
                // The second derivatives of R within the block.
                if (!w->quad_second_terms || u0.g_side[j] || u0.g_side[l]) continue;
                const int32_t has2 = calls->v_second_derivative(ctx, u0.entries[j], u0.entries[l], dv);
                if (has2 < 0) return kEngineHessianFailed;
                if (has2 == 0) continue;
                // D_jk = K V_jk K' (formed in place): its trace less
                // tr(T H'D_jk H), and its forms in a~ and B~.
                whiten_derivative(K, dv, n, Y, dv);
                double trd = 0.0;
                for (int64_t r = 0; r < n; ++r) trd += dv[packed_index(r, r)];
                sym_times_dense(dv, H, n, q, Mx);
                cross(H, Mx, n, q, q, gw);
                p_ht[idx] += trd - trace_of_product(T, gw, q);
                sym_times_dense(dv, at, n, 1, vx);
                p_hq[idx] -= dot(at, vx, n);
                if (w->restricted) {
                    sym_times_dense(dv, Bt, n, p, Nx);
                    double y = 0.0;
                    for (int64_t r = 0; r < n * p; ++r) y += Bt[r] * Nx[r];
                    p_hr[idx] -= y;
                }
            }
        }
    }
    // The second derivatives of G: D_jk = H G_jk H' over all rows, whose
    // terms are q-order forms of the totals.
    if (hess && w->quad_second_terms && calls->g_second_matrix != nullptr)
        for (int32_t j = 0; j < c; ++j) {
            if (!u0.active[j] || !u0.g_side[j]) continue;
            for (int32_t l = 0; l <= j; ++l) {
                if (!u0.active[l] || !u0.g_side[l]) continue;
                const int32_t has = calls->g_second_matrix(ctx, u0.entries[j], u0.entries[l], packed);
                if (has < 0) return kEngineHessianFailed;
                if (has == 0) continue;
                for (int64_t r = 0; r < q; ++r)
                    for (int64_t t = 0; t < q; ++t) d2[r * q + t] = packed_sym_entry(packed, r, t);
                const int64_t idx = packed_index(j, l);
                times(d2, W, q, q, q, Wm);       // G_jk W
                times(W, Wm, q, q, q, Wm + qq);  // W G_jk W
                p_ht[idx] += trace_of_product(d2, W, q) - trace_of_product(T, Wm + qq, q);
                p_hq[idx] -= bilinear_columns(hz, d2, hz, q, 1);
                if (w->restricted) p_hr[idx] -= bilinear_columns(HtB, d2, HtB, q, p);
            }
        }
    // The totals: T A_j (in the place of G_j W), and the terms.
    double* TA = GW;
    for (int32_t j = 0; j < c; ++j) {
        if (!u0.active[j]) continue;
        times(T, A + j * qq, q, q, q, TA + j * qq);
        double trace_t = 0.0;
        for (int64_t k = 0; k < q; ++k) trace_t += TA[j * qq + k * q + k];
        w->grad_trace[j] += trace_d[j] - trace_t;
        w->grad_quad[j] -= quad[j];
        if (w->restricted) w->grad_reml[j] -= reml[j];
    }
    if (!hess) return 0;
    for (int32_t j = 0; j < c; ++j) {
        if (!u0.active[j]) continue;
        for (int32_t l = 0; l <= j; ++l) {
            if (!u0.active[l]) continue;
            const int64_t idx = packed_index(j, l);
            double trace_jl = p_rr[idx];
            if (u0.g_side[j] || u0.g_side[l]) {
                // tr(H G_g H' D_o) = tr(G_g A_o).
                const int32_t g = u0.g_side[j] ? j : l;
                const int32_t o = g == j ? l : j;
                trace_jl = trace_of_product(u0.dG + g * qq, A + o * qq, q);
            }
            const double t2 = trace_jl - 2.0 * p_mm[idx] + trace_of_product(TA + j * qq, TA + l * qq, q);
            double hq = 0.0;
            double hr = 0.0;
            if (w->quad_second_terms)
                hq = 2.0 * (p_uu[idx] - bilinear_columns(Hu + j * qw, T, Hu + l * qw, q, 1)) + p_hq[idx];
            if (w->restricted)
                hr = 2.0 * (p_nn[idx] - bilinear_columns(HN + j * qw * pw, T, HN + l * qw * pw, q, p)) + p_hr[idx];
            w->hess_trace[idx] += -t2 + p_ht[idx];
            w->hess_quad[idx] += hq;
            if (w->restricted) w->hess_reml[idx] += hr;
        }
    }
    return 0;
}

}  // namespace

int32_t block_route_pass(PelFitContext* ctx, DerivativeWork* w, bool refresh_terms) {
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* s = ctx->engine_subject;
    LinearFitTerms* terms = ctx->fit_terms;
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int32_t c = ctx->covparm_count;
    const bool hess = w->request == 3;
    const int32_t fail = hess ? kEngineHessianFailed : kEngineGradientFailed;
    // Subject-gradient records are written by the in-memory route.
    if (ctx->subject_gradients || s == nullptr || q < 0) return kEngineRetryInMemory;
    if (c < 1) return 0;
    const CovParmEntry* entries[512];
    int32_t h = 0;
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr && h < 512; e = e->next)
        if (e->counted && !e->skipped) entries[h++] = e;
    if (h != c) return kEngineInternal;
    const int64_t m = ctx->max_subject_rows;
    if (m < 0 || m > 2147483647) return kEngineRetryInMemory;
    const int64_t n_max = m > 0 ? m : 1;
    const int64_t qq = q * q;
    const int64_t pp = p * (p + 1) / 2;
    const int64_t pw = p > 0 ? p : 1;
    const int64_t qw = q > 0 ? q : 1;
    Arrays ar{ctx->procedure_pool, {}, 0};

    // G^-1 (or the factor of a semidefinite G), and G_j of every G-side
    // position, dense.
    double* Ginv = ar.take(q * (q + 1) / 2);
    double* dG = ar.take(qq * c);
    double* packed = ar.take(q * (q + 1) / 2);
    uint8_t* active = reinterpret_cast<uint8_t*>(ar.take(c));
    uint8_t* g_side = reinterpret_cast<uint8_t*>(ar.take(c));
    if (Ginv == nullptr || dG == nullptr || packed == nullptr || active == nullptr || g_side == nullptr)
        return kEngineNoStorage;
    double logdet_g = 0.0;
    bool through_factor = false;
    if (q > 0) {
        through_factor = calls->g_inverse(ctx, Ginv, &logdet_g) != 0;
        if (through_factor && !g_semidefinite_factor(ctx, Ginv)) return kEngineRetryInMemory;
    }
    int32_t r_count = 0;
    for (int32_t j = 0; j < c; ++j) {
        active[j] = ctx->deriv_mask == nullptr || ctx->deriv_mask[j] != '0';
        g_side[j] = !entries[j]->r_side;
        if (!active[j]) continue;
        if (g_side[j]) {
            if (q < 1 || calls->g_matrix(ctx, entries[j], packed) != 0) return kEngineRetryInMemory;
            for (int64_t a = 0; a < q; ++a)
                for (int64_t b = 0; b < q; ++b) dG[j * qq + a * q + b] = packed_sym_entry(packed, a, b);
        } else {
            ++r_count;
        }
    }

    // L and b from the solution store.
    double* L = ar.take(pp);
    double* b = ar.take(p);
    double* diag = ar.take(p);
    if (L == nullptr || b == nullptr || diag == nullptr) return kEngineNoStorage;
    if (p > 0) {
        std::memcpy(L, ctx->xy_swept, static_cast<size_t>(pp) * 8);
        const int64_t at = solution_row_offset(ctx);
        std::memcpy(b, ctx->xy_swept + at, static_cast<size_t>(p) * 8);
        double ld = 0.0;
        if (sweep_rank_logdet(L, int32_t(p), diag, &ld, ctx->chol_tolerance, 1, nullptr) < 0)
            return kEngineNoStorage;
        if (w->restricted) {
            if (refresh_terms) terms->logdet_fixed = -ld;
            ctx->xy_store_state = 2;
        }
    }

    // The whole data without a SUBJECT= effect goes block by block.
    const int32_t listed = whole_data_block_route(ctx) && calls->subject_block_list != nullptr &&
                                   calls->select_subject_block != nullptr
                               ? calls->subject_block_list(ctx, 0)
                               : 1;
    if (listed > 1) {
        const RouteSetup setup{entries, active, g_side, dG, Ginv, through_factor, logdet_g, L, b};
        return whole_data_blocks_pass(ctx, w, refresh_terms, setup, listed);
    }

    // A subject's whitened rows and q-order terms.
    const int64_t nn = n_max * (n_max + 1) / 2;
    double* rx = ar.take(n_max);           // r, then a = K r
    double* a = ar.take(n_max);
    double* at = ar.take(n_max);           // a~
    double* XL = ar.take(n_max * pw);
    double* H = ar.take(n_max * qw);
    double* B = ar.take(n_max * pw);
    double* Bt = ar.take(n_max * pw);      // B~
    double* W = ar.take(qq);
    double* Wm = ar.take(3 * qq);  // the work of T
    double* T = ar.take(qq);
    double* tmp = ar.take(qq + 2 * qw);
    double* x = ar.take(qw);
    double* Tx = ar.take(qw);
    double* F = ar.take(pw * qw);          // B'H
    double* TF = ar.take(qw * pw);         // T F'
    double* HtB = ar.take(qw * pw);        // H'B~
    // Per position: D_j a~, D_j H, D_j B~ and their products with H, T A_j;
    // an R-side position's whitened derivative (packed) and the pass's dV,
    // d2V and congruence scratch.
    double* u = ar.take(n_max * c);
    double* M = ar.take(n_max * qw * c);
    double* N = ar.take(n_max * pw * c);
    double* Hu = ar.take(qw * c);
    double* HN = ar.take(qw * pw * c);
    double* TA = ar.take(qq * c);
    double* D = ar.take(nn * (r_count > 0 ? c : 1));
    double* dv = ar.take(nn);
    double* Y = ar.take(n_max * n_max);
    double* gw = ar.take(qq);
    double* GB = ar.take(qw * pw);
    if (GB == nullptr) return kEngineNoStorage;
    // A pair's second derivative, whitened, and its products.
    double* d2w = ar.take(hess ? nn : 1);
    double* Mx = ar.take(hess ? n_max * qw : 1);
    double* Nx = ar.take(hess ? n_max * pw : 1);
    double* vx = ar.take(hess ? n_max : 1);
    if (d2w == nullptr || Mx == nullptr || Nx == nullptr || vx == nullptr) return kEngineNoStorage;
    if (rx == nullptr || a == nullptr || at == nullptr || XL == nullptr || H == nullptr || B == nullptr ||
        Bt == nullptr || W == nullptr || Wm == nullptr || T == nullptr || tmp == nullptr || x == nullptr ||
        Tx == nullptr || F == nullptr || TF == nullptr || HtB == nullptr || u == nullptr || M == nullptr ||
        N == nullptr || Hu == nullptr || HN == nullptr || TA == nullptr || D == nullptr || dv == nullptr ||
        Y == nullptr || gw == nullptr)
        return kEngineNoStorage;

    if (refresh_terms) {
        terms->resid_quad = 0.0;
        if (ctx->accumulate_logdet_v) terms->logdet_v = 0.0;
    }
    ctx->pass_kind = 2;
    for (int32_t i = 0; i < ctx->subject_count; ++i) {
        if (calls->load_subject(ctx, i) != 0) return kEngineLoadFailed;
        const int64_t n = s->subject_rows;
        if (n <= 0) continue;
        if (n > n_max) return kEngineInternal;
        calls->invert_r_block(ctx, i);
        // An R the route cannot whiten by: V is judged in memory.
        if (s->rv_state != kRvRBlockInverse || (s->r_flags & kFlagInvertedPd) == 0) return kEngineRetryInMemory;
        const double* K = s->v_or_r_inverse;
        whiten_rows(s, K, n, p, q, b, L, rx, XL, a, H, B);
        // W = H'H, x = H'a, F = B'H; T = (W + G^-1)^-1, or L_G (I + L_G'W L_G)^-1 L_G'.
        cross(H, H, n, q, q, W);
        cross(H, a, n, q, 1, x);
        cross(B, H, n, p, q, F);
        double logdet_w = 0.0;
        if (q > 0 && !subject_re_inverse(Ginv, through_factor, logdet_g, W, q, T, Wm, &logdet_w)) return fail;
        // a~ = a - H T x and B~ = B - H T F'.
        times(T, x, q, q, 1, Tx);
        for (int64_t k = 0; k < q; ++k)
            for (int64_t l = 0; l < p; ++l) {
                double y = 0.0;
                for (int64_t t = 0; t < q; ++t) y += T[k * q + t] * F[l * q + t];
                TF[k * p + l] = y;
            }
        project_out(a, B, H, Tx, TF, n, q, p, at, Bt);
        if (refresh_terms) {
            terms->resid_quad += dot(a, at, n);
            if (ctx->accumulate_logdet_v) terms->logdet_v += s->logdet_r + logdet_w;
        }
        double* hz = tmp;       // H'a~
        double* gz = tmp + qw;  // G_j H'a~
        cross(H, at, n, q, 1, hz);
        cross(H, Bt, n, q, p, HtB);
        // The first-order terms of each position.
        for (int32_t j = 0; j < c; ++j) {
            if (!active[j]) continue;
            double* uj = u + j * n_max;
            double* Mj = M + j * n_max * qw;
            double* Nj = N + j * n_max * pw;
            double* Huj = Hu + j * qw;
            double* HNj = HN + j * qw * pw;
            double* TAj = TA + j * qq;
            double trace_d = 0.0;
            if (g_side[j]) {
                // D_j = H G_j H': D_j v = H (G_j (H'v)).
                const double* Gj = dG + j * qq;
                times(Gj, hz, q, q, 1, gz);
                times(H, gz, n, q, 1, uj);
                times(Gj, W, q, q, q, gw);
                times(H, gw, n, q, q, Mj);
                times(Gj, HtB, q, q, p, GB);
                times(H, GB, n, q, p, Nj);
                trace_d = trace_of_product(Gj, W, q);
            } else {
                if (calls->v_derivative(ctx, entries[j], dv) != 0) return fail;
                double* Dj = D + j * nn;
                whiten_derivative(K, dv, n, Y, Dj);
                sym_times_dense(Dj, at, n, 1, uj);
                sym_times_dense(Dj, H, n, q, Mj);
                sym_times_dense(Dj, Bt, n, p, Nj);
                for (int64_t r = 0; r < n; ++r) trace_d += Dj[packed_index(r, r)];
            }
            cross(H, uj, n, q, 1, Huj);
            cross(H, Mj, n, q, q, gw);  // A_j
            times(T, gw, q, q, q, TAj);
            cross(H, Nj, n, q, p, HNj);
            double trace_t = 0.0;
            for (int64_t k = 0; k < q; ++k) trace_t += TAj[k * q + k];
            w->grad_trace[j] += trace_d - trace_t;
            w->grad_quad[j] -= dot(at, uj, n);
            if (w->restricted) {
                double rm = 0.0;
                for (int64_t r = 0; r < n; ++r)
                    for (int64_t l = 0; l < p; ++l) rm += Bt[r * p + l] * Nj[r * p + l];
                w->grad_reml[j] -= rm;
            }
            if (!hess) continue;
            if (w->fixed_cross != nullptr) add_fixed_cross(Bt, uj, n, p, w->fixed_cross + j * p);
            if (w->restricted) add_fixed_blocks(Nj, Bt, n, p, w->reml_blocks + j * pp);
        }
        if (!hess) continue;
        // The pairs.
        for (int32_t j = 0; j < c; ++j) {
            if (!active[j]) continue;
            for (int32_t k = 0; k <= j; ++k) {
                if (!active[k]) continue;
                const int64_t idx = packed_index(j, k);
                double trace_jk;
                if (!g_side[j] && !g_side[k]) {
                    const double* Dj = D + j * nn;
                    const double* Dk = D + k * nn;
                    trace_jk = 0.0;
                    for (int64_t r = 0; r < n; ++r) {
                        const double* dj = Dj + packed_index(r, 0);
                        const double* dk = Dk + packed_index(r, 0);
                        for (int64_t t = 0; t < r; ++t) trace_jk += 2.0 * dj[t] * dk[t];
                        trace_jk += dj[r] * dk[r];
                    }
                } else {
                    // tr(H G_g H' D_o) = tr(G_g A_o), A_o = T^-1 (T A_o) is
                    // formed again from H and D_o H.
                    const int32_t g = g_side[j] ? j : k;
                    const int32_t o = g == j ? k : j;
                    cross(H, M + o * n_max * qw, n, q, q, gw);
                    trace_jk = trace_of_product(dG + g * qq, gw, q);
                }
                cross(M + j * n_max * qw, M + k * n_max * qw, n, q, q, gw);
                const double t2 = trace_jk - 2.0 * trace_of_product(T, gw, q) +
                                  trace_of_product(TA + j * qq, TA + k * qq, q);
                double ht = -t2;
                double hq = 0.0;
                double hr = 0.0;
                if (w->quad_second_terms)
                    hq = 2.0 * (dot(u + j * n_max, u + k * n_max, n) -
                                bilinear_columns(Hu + j * qw, T, Hu + k * qw, q, 1));
                if (w->restricted) {
                    const double* Nj = N + j * n_max * pw;
                    const double* Nk = N + k * n_max * pw;
                    double y = 0.0;
                    for (int64_t r = 0; r < n * p; ++r) y += Nj[r] * Nk[r];
                    hr = 2.0 * (y - bilinear_columns(HN + j * qw * pw, T, HN + k * qw * pw, q, p));
                }
                const int32_t has2 =
                    w->quad_second_terms ? calls->v_second_derivative(ctx, entries[j], entries[k], dv) : 0;
                if (has2 < 0) return kEngineHessianFailed;
                if (has2 > 0) {
                    // D_jk = K V_jk K': its trace less tr(T H'D_jk H), and
                    // its forms in a~ and the columns of B~.
                    whiten_derivative(K, dv, n, Y, d2w);
                    double trd = 0.0;
                    for (int64_t r = 0; r < n; ++r) trd += d2w[packed_index(r, r)];
                    sym_times_dense(d2w, H, n, q, Mx);
                    cross(H, Mx, n, q, q, gw);
                    double th = 0.0;
                    for (int64_t r = 0; r < q; ++r)
                        for (int64_t t = 0; t < q; ++t) th += T[r * q + t] * gw[t * q + r];
                    ht += trd - th;
                    if (w->quad_second_terms) {
                        sym_times_dense(d2w, at, n, 1, vx);
                        hq -= dot(at, vx, n);
                    }
                    if (w->restricted) {
                        sym_times_dense(d2w, Bt, n, p, Nx);
                        double y = 0.0;
                        for (int64_t r = 0; r < n * p; ++r) y += Bt[r] * Nx[r];
                        hr -= y;
                    }
                }
                w->hess_trace[idx] += ht;
                w->hess_quad[idx] += hq;
                if (w->restricted) w->hess_reml[idx] += hr;
            }
        }
    }
    return 0;
}

}  // namespace ovr::peltrax
