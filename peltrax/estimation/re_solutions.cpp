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
};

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
}

}  // namespace

int32_t predict_re_solutions(PelFitContext* ctx, double* b, int32_t) {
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
    const uint8_t single = ctx->single_obs_mode;
    const uint8_t from_file = ctx->rows_from_work_file;
    ctx->single_obs_mode = 0;
    if (!ctx->obs_arrays_flag && ctx->single_block) calls->manage_obs_arrays(ctx, 1);
    // The subjects' cross-products kept by the derivative passes give the
    // solutions without forming and factoring each V.
    if (!ctx->single_block && es->crossproducts != nullptr &&
        re_solutions_from_crossproducts(ctx, b, ctx->re_solution, ctx->re_solution_length) == 0) {
        ctx->single_obs_mode = single;
        ctx->rows_from_work_file = from_file;
        return 0;
    }

    const int64_t rows = std::max<int64_t>(ctx->single_block ? ctx->obs_count : ctx->max_subject_rows, 1);
    const int64_t qq = q * (q + 1) / 2;
    // Work areas from the procedure's pool (the engine's checked helper).
    double* block = static_cast<double*>(engine_alloc(ctx->procedure_pool, 8 * (qq + 3 * rows + q), true));
    if (block == nullptr) {
        ctx->single_obs_mode = single;
        return kEngineNoStorage;
    }
    Work k{};
    k.g = block;
    k.e = k.g + qq;
    k.tv = k.e + rows;
    k.w = k.tv + rows;
    k.r = k.w + rows;
    auto leave = [&](int32_t status) {
        engine_release(ctx->procedure_pool, block);
        ctx->single_obs_mode = single;
        ctx->rows_from_work_file = from_file;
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
