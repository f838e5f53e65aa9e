// Random-effects solutions of the linear model of the pseudo-data at a given
// fixed-effects solution b: for each subject s, u_s = G Z_s' V_s^-1 (y_s -
// X_s b), from the residuals of the subject's pseudo-data. With the
// prediction flag the prediction-error covariances of the solutions are
// formed too: C_s = G - G Z_s'V_s^-1 Z_s G at known fixed effects, and with
// the estimation of the fixed effects included, C_s + F_s F_s' where
// F_s = G Z_s'V_s^-1 X_s L and LL' = (X'V^-1X)^-.
#include <cmath>
#include <cstring>

#include "common/numeric/sweep_packed.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/estimation/est_internal.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kLoadFailed = 2;
constexpr int32_t kVNotInvertible = 31;

// The loaded subject's rows: n, pseudo-responses, X (stride p), Z (stride q)
// and the packed inverse factor T of V (V^-1 = T'T).
struct SubjectView {
    int64_t n;
    const double* y;
    const double* x;
    const double* z;
    const double* t;
};

// w = T'T v for packed lower-triangular T of order n; `tv` holds T v.
void apply_v_inverse(const double* T, int64_t n, const double* v, double* tv, double* w) {
    for (int64_t a = 0; a < n; ++a) {
        double s = 0.0;
        const double* row = T + packed_at(a, 0);
        for (int64_t b = 0; b <= a; ++b) s += row[b] * v[b];
        tv[a] = s;
    }
    for (int64_t b = 0; b < n; ++b) w[b] = 0.0;
    for (int64_t a = 0; a < n; ++a) {
        const double* row = T + packed_at(a, 0);
        const double ta = tv[a];
        for (int64_t b = 0; b <= a; ++b) w[b] += row[b] * ta;
    }
}

// out (q) = G r for packed G.
void packed_times(const double* G, const double* r, int64_t q, double* out) {
    for (int64_t i = 0; i < q; ++i) {
        double s = 0.0;
        for (int64_t j = 0; j < q; ++j) s += G[i >= j ? packed_at(i, j) : packed_at(j, i)] * r[j];
        out[i] = s;
    }
}

struct Work {
    double* g;      // packed G, q(q+1)/2
    double* e;      // residuals, n
    double* tv;     // T v, n
    double* w;      // V^-1 v, n
    double* r;      // q
    double* zgv;    // V^-1 Z G by columns: q x n (prediction only)
    double* gzvx;   // G Z'V^-1 X: q x p (prediction only)
    double* f;      // F = G Z'V^-1 X L: q x p (prediction only)
    double* c;      // packed q x q (prediction only)
};

// The prediction-error covariance of subject s's solutions from its loaded
// rows; L is the packed lower factor of (X'V^-1X)^- (order p).
void prediction_error_cov(PelFitContext* ctx, const SubjectView& sv, const double* L, Work& k,
                          int64_t s) {
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int64_t n = sv.n;
    const bool fixed_cov = ctx->re_fixed_cov_blocks != nullptr;
    // V^-1 Z G column by column: column j is V^-1 (Z G)_.j.
    for (int64_t j = 0; j < q; ++j) {
        double* col = k.zgv + j * n;
        for (int64_t a = 0; a < n; ++a) {
            double v = 0.0;
            for (int64_t l = 0; l < q; ++l)
                v += sv.z[a * q + l] * k.g[j >= l ? packed_at(j, l) : packed_at(l, j)];
            k.e[a] = v;
        }
        apply_v_inverse(sv.t, n, k.e, k.tv, col);
    }
    // C = G - (G Z') V^-1 (Z G).
    for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j <= i; ++j) {
            double v = 0.0;
            for (int64_t a = 0; a < n; ++a) {
                double zg = 0.0;
                for (int64_t l = 0; l < q; ++l)
                    zg += sv.z[a * q + l] * k.g[i >= l ? packed_at(i, l) : packed_at(l, i)];
                v += zg * k.zgv[j * n + a];
            }
            k.c[packed_at(i, j)] = k.g[packed_at(i, j)] - v;
        }
    // G Z'V^-1 X, then F = (G Z'V^-1 X) L.
    for (int64_t i = 0; i < q; ++i)
        for (int64_t m = 0; m < p; ++m) {
            double v = 0.0;
            for (int64_t a = 0; a < n; ++a) v += k.zgv[i * n + a] * sv.x[a * p + m];
            k.gzvx[i * p + m] = v;
        }
    for (int64_t i = 0; i < q; ++i)
        for (int64_t m = 0; m < p; ++m) {
            double v = 0.0;
            for (int64_t l = m; l < p; ++l) v += k.gzvx[i * p + l] * L[packed_at(l, m)];
            k.f[i * p + m] = v;
        }
    // C + F F' and, when asked, F L' = G Z'V^-1 X (X'V^-1X)^-.
    for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j <= i; ++j) {
            double v = 0.0;
            for (int64_t m = 0; m < p; ++m) v += k.f[i * p + m] * k.f[j * p + m];
            k.c[packed_at(i, j)] += v;
        }
    if (ctx->re_cov_blocks != nullptr) {
        if (fixed_cov) {
            std::memcpy(ctx->re_cov_blocks + s * ctx->re_packed_size, k.c, sizeof(double) * size_t(q * (q + 1) / 2));
        } else {
            for (int64_t i = 0; i < q; ++i) ctx->re_cov_blocks[s * q + i] = k.c[packed_at(i, i)];
        }
    }
    if (fixed_cov && ctx->re_fixed_cov_blocks != nullptr) {
        double* out = ctx->re_fixed_cov_blocks + s * q * p;
        for (int64_t i = 0; i < q; ++i)
            for (int64_t m = 0; m < p; ++m) {
                double v = 0.0;
                for (int64_t l = 0; l <= m; ++l) v += k.f[i * p + l] * L[packed_at(m, l)];
                out[i * p + m] = v;
            }
    }
}

// L, the packed lower Cholesky factor of (X'V^-1X)^-: the swept fixed block of
// xy_store holds -(X'V^-1X)^- (zero rows and columns at singular pivots).
int32_t fixed_inverse_factor(PelFitContext* ctx, double* L) {
    const int64_t p = ctx->fixed_count;
    if (ctx->xy_store == nullptr) return kLoadFailed;
    for (int64_t i = 0; i < p; ++i)
        for (int64_t j = 0; j <= i; ++j) L[packed_at(i, j)] = -ctx->xy_store[packed_at(i, j)];
    // Cholesky in place; a zero pivot (an aliased column) leaves its column 0.
    for (int64_t j = 0; j < p; ++j) {
        double d = L[packed_at(j, j)];
        for (int64_t m = 0; m < j; ++m) d -= L[packed_at(j, m)] * L[packed_at(j, m)];
        const double tol = ctx->singular_tolerance;
        if (!(d > tol * std::fabs(L[packed_at(j, j)])) || !(d > 0.0)) {
            for (int64_t i = j; i < p; ++i) L[packed_at(i, j)] = 0.0;
            continue;
        }
        const double root = std::sqrt(d);
        L[packed_at(j, j)] = root;
        for (int64_t i = j + 1; i < p; ++i) {
            double v = L[packed_at(i, j)];
            for (int64_t m = 0; m < j; ++m) v -= L[packed_at(i, m)] * L[packed_at(j, m)];
            L[packed_at(i, j)] = v / root;
        }
    }
    return 0;
}

// One subject (or the single block of all rows): the residuals at b, V^-1
// of them, and u = G Z'V^-1 e; the prediction-error covariance when asked.
void solve_subject(PelFitContext* ctx, const SubjectView& sv, const double* b, Work& k, int64_t s,
                   const double* L) {
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    for (int64_t a = 0; a < sv.n; ++a) {
        double e = sv.y[a];
        if (b != nullptr)
            for (int64_t m = 0; m < p; ++m) e -= sv.x[a * p + m] * b[m];
        k.e[a] = e;
    }
    apply_v_inverse(sv.t, sv.n, k.e, k.tv, k.w);
    for (int64_t j = 0; j < q; ++j) {
        double v = 0.0;
        for (int64_t a = 0; a < sv.n; ++a) v += sv.z[a * q + j] * k.w[a];
        k.r[j] = v;
    }
    if (ctx->re_solution != nullptr && ctx->re_solution_length >= (s + 1) * q) packed_times(k.g, k.r, q, ctx->re_solution + s * q);
    if (L != nullptr) prediction_error_cov(ctx, sv, L, k, s);
}

}  // namespace

int32_t predict_re_solutions(PelFitContext* ctx, double* b, int32_t prediction) {
    const int64_t q = ctx->re_count;
    const int64_t p = ctx->fixed_count;
    if (q <= 0) return 0;
    // Without a SUBJECT= effect the stored joint equations already hold the
    // solutions.
    if (ctx->processing_mode == 2 && ctx->pass_kind == 2 && ctx->processing_submode != 3) {
        if (ctx->xy_swept == nullptr || ctx->re_solution == nullptr) return 0;
        std::memcpy(ctx->re_solution, ctx->xy_swept + ctx->joint_solution_offset + p,
                    sizeof(double) * size_t(ctx->re_solution_length));
        return 0;
    }
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* es = ctx->engine_subject;
    if (es == nullptr) return kLoadFailed;
    const bool predicting = prediction != 0 && ctx->predict_by_subject;
    const uint8_t single = ctx->single_obs_mode;
    const uint8_t from_file = ctx->rows_from_work_file;
    ctx->single_obs_mode = 0;
    if (!ctx->obs_arrays_flag && ctx->single_block) calls->manage_obs_arrays(ctx, 1);

    const int64_t rows = std::max<int64_t>(ctx->single_block ? ctx->obs_count : ctx->max_subject_rows, 1);
    const int64_t qq = q * (q + 1) / 2;
    const int64_t pp = p * (p + 1) / 2;
    const int64_t extra = predicting ? q * rows + 2 * q * p + qq + pp : 0;
    double* block = est_doubles(ctx, qq + 3 * rows + q + extra);
    Work k{};
    k.g = block;
    k.e = k.g + qq;
    k.tv = k.e + rows;
    k.w = k.tv + rows;
    k.r = k.w + rows;
    double* L = nullptr;
    if (predicting) {
        k.zgv = k.r + q;
        k.gzvx = k.zgv + q * rows;
        k.f = k.gzvx + q * p;
        k.c = k.f + q * p;
        L = k.c + qq;
    }
    auto leave = [&](int32_t status) {
        est_release(block);
        ctx->single_obs_mode = single;
        ctx->rows_from_work_file = from_file;
        return status;
    };
    if (calls->g_matrix(ctx, nullptr, k.g) != 0) return leave(kVNotInvertible);
    if (predicting) {
        if (ctx->xy_store_state != 2 && fixed_inverse_factor(ctx, L) != 0) return leave(kLoadFailed);
        if (ctx->xy_store_state == 2) std::memcpy(L, ctx->xy_store, sizeof(double) * size_t(pp));
        else {
            std::memcpy(ctx->xy_store, L, sizeof(double) * size_t(pp));
            ctx->xy_store_state = 2;
        }
    }

    if (ctx->single_block) {
        const int32_t st = pass_over_subjects(ctx, 7, 1, 1, 1);
        if (st != 0) return leave(st);
        if (es->subject_rows > rows) return leave(kLoadFailed);
        const SubjectView sv{es->subject_rows, es->subject_response, es->subject_x_rows, es->subject_z_rows,
                             es->v_or_r_inverse};
        solve_subject(ctx, sv, b, k, 0, L);
    } else {
        for (int32_t s = 0; s < ctx->subject_count; ++s) {
            if (calls->load_subject(ctx, s) != 0) return leave(kLoadFailed);
            const int64_t n = es->subject_rows;
            if (n > rows) return leave(kLoadFailed);
            if (n > 0) {
                calls->invert_v_from_factor(ctx, s);
                if (es->rv_state != kRvInverseFactor) return leave(kVNotInvertible);
            }
            const SubjectView sv{n, es->subject_response, es->subject_x_rows, es->subject_z_rows, es->v_or_r_inverse};
            solve_subject(ctx, sv, b, k, s, L);
        }
    }

    if (predicting) {
        const int64_t m = ctx->single_block ? 1 : ctx->subject_count;
        const double phi = ctx->scale_handling == 2 ? ctx->profiled_scale : 1.0;
        const bool fixed_cov = ctx->re_fixed_cov_blocks != nullptr;
        const int64_t cov_len = m * (fixed_cov ? qq : q);
        if (ctx->re_cov_blocks != nullptr && phi != 1.0)
            for (int64_t i = 0; i < cov_len; ++i) ctx->re_cov_blocks[i] *= phi;
        if (fixed_cov && ctx->re_fixed_cov_blocks != nullptr)
            for (int64_t i = 0; i < m * q * p; ++i) ctx->re_fixed_cov_blocks[i] *= -phi;
    }
    return leave(0);
}

}  // namespace ovr::peltrax
