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
#include <algorithm>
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

// The arrays of one block of R: its whitened rows and each position's
// products with its derivative. They are of the order of the largest block
// met so far, and are taken anew (their contents lost) when a larger block
// comes; nothing in them is of the order of a subject's rows.
class BlockArrays {
public:
    BlockArrays(HostPool* pool, int64_t p, int64_t q, int32_t c, bool hess, bool r_side)
        : pool_(pool), pw_(p > 0 ? p : 1), qw_(q > 0 ? q : 1), c_(c), hess_(hess), r_side_(r_side) {}
    ~BlockArrays() { release(); }
    BlockArrays(const BlockArrays&) = delete;
    BlockArrays& operator=(const BlockArrays&) = delete;

    // Room for a block of n rows; false when the pool refuses it.
    bool fit(int64_t n) {
        if (n <= order_) return true;
        release();
        const int64_t nn = n * (n + 1) / 2;
        const int64_t sizes[kArrays] = {n,          n,           n,           n * pw_,
                                        n * qw_,    n * pw_,     n * pw_,     n * c_,
                                        n * qw_ * c_, n * pw_ * c_, r_side_ ? nn * c_ : 1, nn,
                                        n * n,      hess_ ? n * qw_ : 1, hess_ ? n * pw_ : 1, hess_ ? n : 1};
        double** slots[kArrays] = {&rx, &a, &at, &XL, &H, &B, &Bt, &u, &M, &N, &D, &dv, &Y, &Mx, &Nx, &vx};
        for (int32_t k = 0; k < kArrays; ++k) {
            held_[k] = static_cast<double*>(engine_alloc(pool_, sizes[k] * 8, true));
            if (held_[k] == nullptr) {
                release();
                return false;
            }
            *slots[k] = held_[k];
        }
        order_ = n;
        return true;
    }
    int64_t order() const { return order_; }

    double *rx = nullptr, *a = nullptr, *at = nullptr, *XL = nullptr, *H = nullptr, *B = nullptr, *Bt = nullptr;
    double *u = nullptr;   // D_j a~ of the block, per position
    double *M = nullptr;   // D_j H
    double *N = nullptr;   // D_j B~
    double *D = nullptr;   // an R-side position's whitened derivative (packed)
    double *dv = nullptr;  // dV, d2V of the block
    double *Y = nullptr;   // congruence scratch
    double *Mx = nullptr, *Nx = nullptr, *vx = nullptr;

private:
    static constexpr int32_t kArrays = 16;
    void release() {
        for (double*& x : held_) {
            engine_release(pool_, x);
            x = nullptr;
        }
        order_ = 0;
    }
    HostPool* pool_;
    int64_t pw_, qw_;
    int32_t c_;
    bool hess_, r_side_;
    int64_t order_ = 0;
    double* held_[kArrays] = {};
};

// The q-order sums of one subject, taken once for the pass.
struct SubjectSums {
    double* W;       // H'H
    double* x;       // H'a
    double* F;       // H'B
    double* T;
    double* Wm;      // the work of T
    double* gw;      // block sums before they are added
    double* Tx;
    double* TF;
    double* hz;      // H'a~
    double* HtB;     // H'B~
    double* Gz;      // G_j H'a~
    double* GW;      // G_j W, then T A_j
    double* GB;      // G_j H'B~
    double* Hu;      // sums H'D_j a~, H'D_j H, H'D_j B~
    double* A;
    double* HN;
    double* first;   // tr(D_j), a~'D_j a~, tr(B~'D_j B~)
    double* pair;    // seven sums per pair
    double* d2;
    double* packed;

    bool take(Arrays& ar, int64_t p, int64_t q, int32_t c, bool hess) {
        const int64_t qq = q * q, pw = p > 0 ? p : 1, qw = q > 0 ? q : 1;
        const int64_t pairs = int64_t(c) * (c + 1) / 2;
        double** slots[] = {&W,  &x,   &F,  &T,  &Wm, &gw, &Tx, &TF,    &hz,   &HtB,
                            &Gz, &GW,  &GB, &Hu, &A,  &HN, &first, &pair, &d2, &packed};
        const int64_t sizes[] = {qq,     qw,      pw * qw,      qq,      3 * qq,       qq + qw * pw + qw, qw,
                                 qw * pw, qw,     qw * pw,      qw * c,  qq * c,       qw * pw * c,       qw * c,
                                 qq * c,  qw * pw * c, 3 * int64_t(c), 7 * pairs, hess ? qq : 1, q * (q + 1) / 2 + 1};
        static_assert(sizeof(slots) / sizeof(slots[0]) == sizeof(sizes) / sizeof(sizes[0]));
        for (size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); ++k)
            if ((*slots[k] = ar.take(sizes[k])) == nullptr) return false;
        return true;
    }
};

// One subject's terms (the whole data's without a SUBJECT= effect), its rows
// taken block by block over R's blocks, or whole when it is one block: the
// first pass sums W = H'H, x = H'a and F' = H'B over the blocks, which give
// T; the second takes each block again and sums every term of the gradient
// and Hessian over the blocks. Each term of the subject is a sum over rows
// of products of rows of a~, H, B~ and D_j (block-diagonal for an R-side
// position, H G_j H' for a G-side one, whose block rows are H_b times
// q-order totals), or a q-order form of such sums. No matrix of the order
// of the subject's rows is formed: a block's rows are held as the loader
// holds them, and every matrix over rows is of the order of the largest
// block. With blocks > 1 the subject is the one in hand.
int32_t subject_blocks_pass(PelFitContext* ctx, DerivativeWork* w, bool refresh_terms, const RouteSetup& u0,
                            const SubjectSums& t, BlockArrays& ba, int32_t subject, int32_t blocks) {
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
    double* const W = t.W;
    double* const x = t.x;
    double* const F = t.F;
    double* const T = t.T;
    double* const gw = t.gw;
    double* const Hu = t.Hu;
    double* const A = t.A;
    double* const HN = t.HN;
    double* trace_d = t.first;
    double* quad = t.first + c;
    double* reml = t.first + 2 * c;
    // Per pair: tr(D_j D_k) of two R-side positions, tr(T M_j'M_k),
    // u_j'u_k, tr(N_j'N_k), and the second-derivative terms of trace,
    // quadratic form and restricted term.
    double* p_rr = t.pair;
    double* p_mm = t.pair + pairs;
    double* p_uu = t.pair + 2 * pairs;
    double* p_nn = t.pair + 3 * pairs;
    double* p_ht = t.pair + 4 * pairs;
    double* p_hq = t.pair + 5 * pairs;
    double* p_hr = t.pair + 6 * pairs;
    std::memset(W, 0, size_t(qq) * 8);
    std::memset(x, 0, size_t(qw) * 8);
    std::memset(F, 0, size_t(pw * qw) * 8);
    std::memset(Hu, 0, size_t(qw * c) * 8);
    std::memset(A, 0, size_t(qq * c) * 8);
    std::memset(HN, 0, size_t(qw * pw * c) * 8);
    std::memset(t.first, 0, size_t(3 * c) * 8);
    std::memset(t.pair, 0, size_t(7 * pairs) * 8);
    // Selects block k (or loads the subject), inverts its R and whitens its
    // rows; n = 0 for a block without rows.
    auto take_block = [&](int32_t k, int64_t* n) -> int32_t {
        if (blocks > 1) {
            if (calls->select_subject_block(ctx, k, n) != 0) return kEngineLoadFailed;
        } else {
            if (calls->load_subject(ctx, subject) != 0) return kEngineLoadFailed;
            *n = s->subject_rows;
        }
        if (*n <= 0) return 0;
        if (*n > n_max) return kEngineInternal;
        if (!ba.fit(*n)) return kEngineNoStorage;
        calls->invert_r_block(ctx, subject);
        // An R the route cannot whiten by: V is judged in memory.
        if (s->rv_state != kRvRBlockInverse || (s->r_flags & kFlagInvertedPd) == 0) return kEngineRetryInMemory;
        whiten_rows(s, s->v_or_r_inverse, *n, p, q, u0.b, u0.L, ba.rx, ba.XL, ba.a, ba.H, ba.B);
        return 0;
    };
    double logdet_r = 0.0;
    double aa = 0.0;
    int64_t largest = 0;
    int64_t single = 0;  // the rows of a subject of one block, kept loaded for the second pass
    for (int32_t k = 0; k < blocks; ++k) {
        int64_t n = 0;
        const int32_t st = take_block(k, &n);
        if (st != 0) return st;
        if (n <= 0) continue;
        single = n;
        if (n > largest) largest = n;
        logdet_r += s->logdet_r;
        aa += dot(ba.a, ba.a, n);
        cross(ba.H, ba.H, n, q, q, gw);
        cross(ba.H, ba.a, n, q, 1, gw + qq);
        cross(ba.H, ba.B, n, q, p, gw + qq + qw);
        for (int64_t i = 0; i < qq; ++i) W[i] += gw[i];
        for (int64_t i = 0; i < q; ++i) x[i] += gw[qq + i];
        for (int64_t i = 0; i < p * q; ++i) F[i] += gw[qq + qw + i];
    }
    // A subject without rows adds nothing.
    if (largest == 0) return 0;
    const int64_t nb = ba.order();
    const int64_t nn = nb * (nb + 1) / 2;
    double logdet_w = 0.0;
    if (q > 0 && !subject_re_inverse(u0.Ginv, u0.through_factor, u0.logdet_g, W, q, T, t.Wm, &logdet_w)) return fail;
    // T x, T F' (F' = H'B), and the totals H'a~ = x - W T x and
    // H'B~ = F' - W T F'.
    times(T, x, q, q, 1, t.Tx);
    times(T, F, q, q, p, t.TF);
    project_out(x, F, W, t.Tx, t.TF, q, q, p, t.hz, t.HtB);
    if (refresh_terms) {
        terms->resid_quad += aa - dot(x, t.Tx, q);
        if (ctx->accumulate_logdet_v) terms->logdet_v += logdet_r + logdet_w;
    }
    for (int32_t j = 0; j < c; ++j) {
        if (!u0.active[j] || !u0.g_side[j]) continue;
        const double* Gj = u0.dG + j * qq;
        times(Gj, t.hz, q, q, 1, t.Gz + j * qw);
        times(Gj, W, q, q, q, t.GW + j * qq);
        times(Gj, t.HtB, q, q, p, t.GB + j * qw * pw);
        trace_d[j] = trace_of_product(Gj, W, q);
    }
    for (int32_t k = 0; k < blocks; ++k) {
        int64_t n = single;
        // A subject of one block is still loaded, inverted and whitened.
        if (blocks > 1) {
            const int32_t st = take_block(k, &n);
            if (st != 0) return st;
        }
        if (n <= 0) continue;
        const double* K = s->v_or_r_inverse;
        double* const a = ba.a;
        double* const at = ba.at;
        double* const H = ba.H;
        double* const Bt = ba.Bt;
        double* const u = ba.u;
        double* const M = ba.M;
        double* const N = ba.N;
        double* const D = ba.D;
        double* const dv = ba.dv;
        // a~ = a - H T x and B~ = B - H T F' over the block's rows.
        project_out(a, ba.B, H, t.Tx, t.TF, n, q, p, at, Bt);
        for (int32_t j = 0; j < c; ++j) {
            if (!u0.active[j]) continue;
            double* uj = u + j * nb;
            double* Mj = M + j * nb * qw;
            double* Nj = N + j * nb * pw;
            if (u0.g_side[j]) {
                times(H, t.Gz + j * qw, n, q, 1, uj);
                times(H, t.GW + j * qq, n, q, q, Mj);
                times(H, t.GB + j * qw * pw, n, q, p, Nj);
            } else {
                if (calls->v_derivative(ctx, u0.entries[j], dv) != 0) return fail;
                double* Dj = D + j * nn;
                whiten_derivative(K, dv, n, ba.Y, Dj);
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
                        for (int64_t e = 0; e < r; ++e) p_rr[idx] += 2.0 * dj[e] * dl[e];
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
                whiten_derivative(K, dv, n, ba.Y, dv);
                double trd = 0.0;
                for (int64_t r = 0; r < n; ++r) trd += dv[packed_index(r, r)];
                sym_times_dense(dv, H, n, q, ba.Mx);
                cross(H, ba.Mx, n, q, q, gw);
                p_ht[idx] += trd - trace_of_product(T, gw, q);
                sym_times_dense(dv, at, n, 1, ba.vx);
                p_hq[idx] -= dot(at, ba.vx, n);
                if (w->restricted) {
                    sym_times_dense(dv, Bt, n, p, ba.Nx);
                    double y = 0.0;
                    for (int64_t r = 0; r < n * p; ++r) y += Bt[r] * ba.Nx[r];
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
                const int32_t has = calls->g_second_matrix(ctx, u0.entries[j], u0.entries[l], t.packed);
                if (has < 0) return kEngineHessianFailed;
                if (has == 0) continue;
                for (int64_t r = 0; r < q; ++r)
                    for (int64_t e = 0; e < q; ++e) t.d2[r * q + e] = packed_sym_entry(t.packed, r, e);
                const int64_t idx = packed_index(j, l);
                times(t.d2, W, q, q, q, t.Wm);         // G_jk W
                times(W, t.Wm, q, q, q, t.Wm + qq);  // W G_jk W
                p_ht[idx] += trace_of_product(t.d2, W, q) - trace_of_product(T, t.Wm + qq, q);
                p_hq[idx] -= bilinear_columns(t.hz, t.d2, t.hz, q, 1);
                if (w->restricted) p_hr[idx] -= bilinear_columns(t.HtB, t.d2, t.HtB, q, p);
            }
        }
    // The totals: T A_j (in the place of G_j W), and the terms.
    double* TA = t.GW;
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
    const int64_t qq = q * q;
    const int64_t pp = p * (p + 1) / 2;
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
    bool r_side = false;
    for (int32_t j = 0; j < c; ++j) {
        active[j] = ctx->deriv_mask == nullptr || ctx->deriv_mask[j] != '0';
        g_side[j] = !entries[j]->r_side;
        if (!active[j]) continue;
        if (g_side[j]) {
            if (q < 1 || calls->g_matrix(ctx, entries[j], packed) != 0) return kEngineRetryInMemory;
            for (int64_t a = 0; a < q; ++a)
                for (int64_t b = 0; b < q; ++b) dG[j * qq + a * q + b] = packed_sym_entry(packed, a, b);
        } else {
            r_side = true;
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

    SubjectSums sums{};
    if (!sums.take(ar, p, q, c, hess)) return kEngineNoStorage;
    BlockArrays rows(ctx->procedure_pool, p, q, c, hess, r_side);
    const RouteSetup setup{entries, active, g_side, dG, Ginv, through_factor, logdet_g, L, b};
    if (refresh_terms) {
        terms->resid_quad = 0.0;
        if (ctx->accumulate_logdet_v) terms->logdet_v = 0.0;
    }
    ctx->pass_kind = 2;
    // R's blocks, one at a time: those of the whole data without a SUBJECT=
    // effect, or those of each subject whose rows the loader gives block by
    // block; a subject of one block is taken whole.
    const bool by_blocks = calls->subject_block_list != nullptr && calls->select_subject_block != nullptr;
    if (by_blocks && whole_data_block_route(ctx)) {
        const int32_t listed = calls->subject_block_list(ctx, 0);
        if (listed > 1) return subject_blocks_pass(ctx, w, refresh_terms, setup, sums, rows, 0, listed);
    }
    for (int32_t i = 0; i < ctx->subject_count; ++i) {
        const int32_t blocks = by_blocks ? std::max(calls->subject_block_list(ctx, i), 1) : 1;
        // The subject in hand, whose blocks are then selected.
        if (blocks > 1 && calls->load_subject(ctx, i) != 0) return kEngineLoadFailed;
        const int32_t st = subject_blocks_pass(ctx, w, refresh_terms, setup, sums, rows, i, blocks);
        if (st != 0) return st;
    }
    return 0;
}

}  // namespace ovr::peltrax
