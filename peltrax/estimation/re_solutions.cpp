// Random-effects solutions of the linear model of the pseudo-data at a given
// fixed-effects solution b: for each subject s, u_s = G Z_s' V_s^-1 (y_s -
// X_s b), from the residuals of the subject's pseudo-data.
#include <cmath>
#include <cstring>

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
    // With the prediction-error terms: T [Z X] (n x (q + p)), C and G B
    // (q x q), K and F (q x p); L L' = (X'V^-1X)^-.
    double* tzx;
    double* c;
    double* gb;
    double* k;
    double* f;
    const double* L;
};

// C = G - G Z'V^-1 Z G and K = G Z'V^-1 X of one subject from the rows
// whitened by T, then its prediction-error terms.
void subject_prediction_terms(PelFitContext* ctx, const SubjectView& sv, Work& k, int64_t s) {
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int64_t w = q + p;
    for (int64_t a = 0; a < sv.n; ++a) {
        double* out = k.tzx + a * w;
        for (int64_t j = 0; j < w; ++j) out[j] = 0.0;
        const double* row = sv.t + packed_at(a, 0);
        for (int64_t b = 0; b <= a; ++b) {
            const double t = row[b];
            if (t == 0.0) continue;
            for (int64_t j = 0; j < q; ++j) out[j] += t * sv.z[b * q + j];
            for (int64_t j = 0; j < p; ++j) out[q + j] += t * sv.x[b * p + j];
        }
    }
    // B = Z'V^-1 Z into c, A = Z'V^-1 X into f.
    for (int64_t i = 0; i < q; ++i) {
        for (int64_t j = 0; j < w; ++j) {
            double x = 0.0;
            for (int64_t a = 0; a < sv.n; ++a) x += k.tzx[a * w + i] * k.tzx[a * w + j];
            if (j < q) k.c[i * q + j] = x;
            else k.f[i * p + (j - q)] = x;
        }
    }
    auto g = [&](int64_t i, int64_t j) { return k.g[i >= j ? packed_at(i, j) : packed_at(j, i)]; };
    for (int64_t i = 0; i < q; ++i) {
        for (int64_t j = 0; j < q; ++j) {
            double x = 0.0;
            for (int64_t m = 0; m < q; ++m) x += g(i, m) * k.c[m * q + j];
            k.gb[i * q + j] = x;
        }
        for (int64_t j = 0; j < p; ++j) {
            double x = 0.0;
            for (int64_t m = 0; m < q; ++m) x += g(i, m) * k.f[m * p + j];
            k.k[i * p + j] = x;
        }
    }
    for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j < q; ++j) {
            double x = 0.0;
            for (int64_t m = 0; m < q; ++m) x += k.gb[i * q + m] * g(m, j);
            k.c[i * q + j] = g(i, j) - x;
        }
    store_prediction_covariance(ctx, s, k.c, k.k, k.L, k.f);
}

// One subject (or the single block of all rows): the residuals at b, V^-1
// of them, and u = G Z'V^-1 e.
void solve_subject(PelFitContext* ctx, const SubjectView& sv, const double* b, Work& k, int64_t s) {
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
    if (k.L != nullptr) subject_prediction_terms(ctx, sv, k, s);
}

}  // namespace

int32_t predict_re_solutions(PelFitContext* ctx, double* b, int32_t prediction) {
    const int64_t q = ctx->re_count;
    const int64_t p = ctx->fixed_count;
    if (q <= 0) return 0;
    // Without a SUBJECT= effect the swept joint equations of the last
    // evaluation hold the solutions, when that evaluation left them there
    // (not one made in memory) and their prediction errors are not asked
    // for.
    const bool joint_held = ctx->engine_subject != nullptr && ctx->engine_subject->joint_solution_held;
    if ((ctx->processing_mode == 2 || ctx->processing_mode == 4) && !ctx->has_subject_effect && ctx->pass_kind == 2 &&
        joint_held &&
        !(prediction != 0 && ctx->predict_by_subject)) {
        if (ctx->xy_swept == nullptr || ctx->re_solution == nullptr) return 0;
        std::memcpy(ctx->re_solution, ctx->xy_swept + ctx->joint_solution_offset + p,
                    sizeof(double) * size_t(ctx->re_solution_length));
        return 0;
    }
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* es = ctx->engine_subject;
    if (es == nullptr) return kLoadFailed;
    // The prediction-error covariance with the final solutions: L L' =
    // (X'V^-1X)^- from the swept fixed-effects block first.
    const bool predicting = prediction != 0 && ctx->predict_by_subject;
    const int64_t pp = p * (p + 1) / 2;
    double* root = nullptr;
    if (predicting) {
        ctx->re_cov_ready = 0;
        root = static_cast<double*>(engine_alloc(ctx->procedure_pool, 8 * (pp + p + 1), false));
        if (root == nullptr || !prepare_prediction_covariance(ctx)) {
            engine_release(ctx->procedure_pool, root);
            return kEngineNoStorage;
        }
        const int32_t st = prediction_fixed_root(ctx, root, root + pp);
        if (st != 0) {
            engine_release(ctx->procedure_pool, root);
            return st;
        }
    }
    const uint8_t single = ctx->single_obs_mode;
    const uint8_t from_file = ctx->rows_from_work_file;
    ctx->single_obs_mode = 0;
    if (!ctx->obs_arrays_flag && ctx->single_block) calls->manage_obs_arrays(ctx, 1);
    // The subjects' cross-products kept by the derivative passes give the
    // solutions without forming and factoring each V.
    if (!ctx->single_block && es->crossproducts != nullptr &&
        re_solutions_from_crossproducts(ctx, b, ctx->re_solution, ctx->re_solution_length, root) == 0) {
        ctx->single_obs_mode = single;
        ctx->rows_from_work_file = from_file;
        if (predicting) finish_prediction_covariance(ctx);
        engine_release(ctx->procedure_pool, root);
        return 0;
    }

    const int64_t rows = std::max<int64_t>(ctx->single_block ? ctx->obs_count : ctx->max_subject_rows, 1);
    const int64_t qq = q * (q + 1) / 2;
    const int64_t extra = predicting ? rows * (q + p) + 2 * q * q + 2 * q * p : 0;
    // Work areas from the procedure's pool (the engine's checked helper).
    double* block = static_cast<double*>(engine_alloc(ctx->procedure_pool, 8 * (qq + 3 * rows + q + extra), true));
    if (block == nullptr) {
        ctx->single_obs_mode = single;
        engine_release(ctx->procedure_pool, root);
        return kEngineNoStorage;
    }
    Work k{};
    k.g = block;
    k.e = k.g + qq;
    k.tv = k.e + rows;
    k.w = k.tv + rows;
    k.r = k.w + rows;
    if (predicting) {
        k.tzx = k.r + q;
        k.c = k.tzx + rows * (q + p);
        k.gb = k.c + q * q;
        k.k = k.gb + q * q;
        k.f = k.k + q * p;
        k.L = root;
    }
    auto leave = [&](int32_t status) {
        engine_release(ctx->procedure_pool, block);
        engine_release(ctx->procedure_pool, root);
        ctx->single_obs_mode = single;
        ctx->rows_from_work_file = from_file;
        if (status == 0 && predicting) finish_prediction_covariance(ctx);
        return status;
    };
    if (calls->g_matrix(ctx, nullptr, k.g) != 0) return leave(kVNotInvertible);
    if (ctx->single_block) {
        const int32_t st = pass_over_subjects(ctx, 7, 1, 1, 1);
        if (st != 0) return leave(st);
        if (es->subject_rows > rows) return leave(kLoadFailed);
        const SubjectView sv{es->subject_rows, es->subject_response, es->subject_x_rows, es->subject_z_rows,
                             es->v_or_r_inverse};
        solve_subject(ctx, sv, b, k, 0);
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
            solve_subject(ctx, sv, b, k, s);
        }
    }

    return leave(0);
}

}  // namespace ovr::peltrax
