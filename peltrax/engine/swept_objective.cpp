// The linearised objective through the whole joint-equations matrix:
// [X Z y]'R^-1[X Z y] with G^-1 added to each subject's random-effects block,
// swept in full (random-effects pivots first, then the fixed ones), which
// leaves the same terms as the explicit-V route and, in the response row, the
// fixed-effects and random-effects solutions of every subject.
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

struct Scratch {
    HostPool* pool;
    void* blocks[8];
    int32_t used;
    double* take(int64_t count) {
        if (used >= 8) return nullptr;
        void* b = engine_alloc(pool, (count > 0 ? count : 1) * 8, true);
        if (b != nullptr) blocks[used++] = b;
        return static_cast<double*>(b);
    }
    ~Scratch() {
        for (int32_t i = 0; i < used; ++i) engine_release(pool, blocks[i]);
    }
};

// One pivot of the full sweep of the joint equations D (order N + 1): the
// tolerance relative to the diagonal kept before any sweep and negated, so
// that negative pivots of enough magnitude are taken; a pivot taken adds
// log|pivot| to *sum, one not taken has its row and column zeroed.
void sweep_joint_pivot(double* D, int64_t k, int64_t N, char* mask, const double* diag, double* work, double t0,
                       double* sum) {
    const double e = std::fabs(diag[k]);
    const double tol = e > t0 ? t0 * e : t0;
    const double v = D[packed_index(k, k)];
    numeric::sweep_kernel(D, static_cast<int>(k), static_cast<int>(N + 1), mask, work, -tol);
    if (mask[k] == numeric::kPivotSwept) {
        *sum += std::log(std::fabs(v));
        return;
    }
    double* row = D + packed_index(k, 0);
    for (int64_t j = 0; j <= k; ++j) row[j] = 0.0;
    for (int64_t r = k + 1; r <= N; ++r) D[packed_index(r, k)] = 0.0;
}

// The solutions and terms of the swept joint equations D (order N + 1, S
// the log pivots of the random effects with m log|G| added, Sx those of the
// fixed effects): the fit's solutions with normal_linear_fit, [X y] of
// xy_store, and the store marked as holding the whole matrix. 0, or 15 for a
// negative residual form.
int32_t finish_joint(PelFitContext* ctx, double* D, int64_t N, double Sz, double Sx) {
    LinearFitTerms* terms = ctx->fit_terms;
    const int64_t p = ctx->fixed_count;
    const double* resp = D + packed_index(N, 0);
    terms->logdet_fixed = Sx;
    terms->logdet_v = terms->logdet_r + Sz;
    // A rounding-level negative form is 0, as in the explicit-V route.
    double x = resp[N];
    if (x < 0.0 && std::fabs(x) < 1e-12) x = 0.0;
    terms->resid_quad = x;
    if (x < 0.0) return kEngineInternal;
    OptimState* o = ctx->optim;
    if (o != nullptr && o->normal_linear_fit) {
        if (ctx->fixed_solution != nullptr) std::memcpy(ctx->fixed_solution, resp, static_cast<size_t>(p) * 8);
        if (ctx->re_solution != nullptr) std::memcpy(ctx->re_solution, resp + p, static_cast<size_t>(N - p) * 8);
    }
    if (ctx->xy_store != nullptr) {
        const int64_t pp = p * (p + 1) / 2;
        std::memcpy(ctx->xy_store, D, static_cast<size_t>(pp) * 8);
        std::memcpy(ctx->xy_store + pp, resp, static_cast<size_t>(p) * 8);
        ctx->xy_store[pp + p] = x;
        ctx->xy_store_state = 1;
    }
    ctx->stored_solution_tag = ctx->solution_tag;
    ctx->engine_subject->joint_solution_held = 1;
    return 0;
}

// The whole joint-equations store D of order N + 1, zeroed, with its sizes.
double* joint_store(PelFitContext* ctx, int64_t N) {
    const int64_t size = (N + 1) * (N + 2) / 2;
    if (ensure_joint_store(ctx, size) != 0) return nullptr;
    ctx->engine_subject->joint_solution_held = 0;
    std::memset(ctx->xy_swept, 0, static_cast<size_t>(size) * 8);
    ctx->joint_order = N;
    ctx->joint_solution_offset = packed_index(N, 0);
    ctx->joint_packed_size = size;
    return ctx->xy_swept;
}

}  // namespace

int32_t assemble_joint_from_rows(PelFitContext* ctx) {
    LinearFitTerms* terms = ctx->fit_terms;
    EngineSubject* s = ctx->engine_subject;
    if (terms == nullptr || s == nullptr) return kEngineInternal;
    const EngineCallees* calls = engine_callees(ctx);
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int64_t m = ctx->subject_count;
    const int64_t N = p + m * q;
    const int64_t c = p + q + 1;
    const int64_t cc = c * (c + 1) / 2;
    if (q < 1 || m < 1 || N > (int64_t{1} << 26)) return kEngineRetryInMemory;
    Scratch sc{ctx->procedure_pool, {}, 0};
    double* Ginv = sc.take(q * (q + 1) / 2);
    double* Msub = sc.take(cc);
    double* W = sc.take((ctx->max_subject_rows > 0 ? ctx->max_subject_rows : 1) * c);
    double* diag = sc.take(N + 1);
    double* work = sc.take(N + 1 > 2 * c ? N + 1 : 2 * c);
    char* mask = static_cast<char*>(engine_alloc(ctx->procedure_pool, N + 1, false));
    auto done = [&](int32_t status) {
        engine_release(ctx->procedure_pool, mask);
        return status;
    };
    if (Ginv == nullptr || Msub == nullptr || W == nullptr || diag == nullptr || work == nullptr || mask == nullptr)
        return done(kEngineNoStorage);
    // A G that cannot be inverted is left to the sweep of the whole matrix.
    double logdet_g = 0.0;
    if (calls->g_inverse(ctx, Ginv, &logdet_g) != 0) return done(kEngineRetryInMemory);
    LoaderFlags flags(ctx);
    // The subjects' cross-products as the objective keeps them (in memory
    // or in the row files, the pseudo-data unchanged), or formed from the
    // rows where none are kept (R with parameters of its own).
    SubjectCrossproducts* kept = crossproducts_for_pass(ctx);
    const bool reading = kept == nullptr && ctx->r_param_count == 0 && ctx->work_row_index != nullptr &&
                         ctx->row_files[kRowFileMain] != nullptr && ctx->rows_ready;
    if (!reading) terms->logdet_r = 0.0;
    double* D = joint_store(ctx, N);
    if (D == nullptr) return done(kEngineNoStorage);
    double Sz = 0.0;
    for (int64_t i = 0; i < m; ++i) {
        if (reading) {
            const int32_t st = read_work_row(ctx, 0, Msub, static_cast<int32_t>(i), 8 * cc, 0);
            if (st != 0) return done(st);
        } else {
            int64_t n = 0;
            double logdet_r = 0.0;
            const int32_t st = subject_crossproducts(ctx, kept, static_cast<int32_t>(i), Msub, W, &logdet_r, &n);
            if (st == kEngineNotPositiveDefinite) return done(kEngineRetryInMemory);
            if (st != 0) return done(st);
            terms->logdet_r += logdet_r;
        }
        // The subject's random effects absorbed: its block of the joint
        // equations swept on its own, as the full sweep would (the blocks of
        // two subjects meet only through the fixed effects).
        packed_put_triangle(Ginv, static_cast<int32_t>(q), Msub, p, 1);
        std::memset(mask, numeric::kPivotUnswept, static_cast<size_t>(c));
        double ld = 0.0;
        const int32_t taken = sweep_packed(Msub, static_cast<int32_t>(p), static_cast<int32_t>(q),
                                           static_cast<int32_t>(c), mask, work, work + c, ctx->singular_tolerance,
                                           &ld, 0);
        // A random-effects pivot not taken is left to the whole sweep.
        if (taken != q) return done(kEngineRetryInMemory);
        Sz += ld;
        const int64_t C = p + i * q;
        auto column_of = [&](int64_t k) { return k < p ? k : k < p + q ? C + (k - p) : N; };
        for (int64_t a = 0; a < c; ++a)
            for (int64_t b = 0; b <= a; ++b) {
                const double v = Msub[packed_index(a, b)];
                // The fixed block and the response's fixed part and its own
                // element are sums over the subjects; the rest is the
                // subject's own.
                const bool summed = (a < p || a == c - 1) && b < p;
                if (summed || (a == c - 1 && b == c - 1))
                    D[packed_index(column_of(a), column_of(b))] += v;
                else
                    D[packed_index(column_of(a), column_of(b))] = v;
            }
    }
    // The fixed pivots of the assembled matrix.
    std::memset(mask, numeric::kPivotUnswept, static_cast<size_t>(N + 1));
    for (int64_t k = 0; k <= N; ++k) diag[k] = D[packed_index(k, k)];
    for (int64_t k = p; k < N; ++k) mask[k] = numeric::kPivotSwept;
    double Sx = 0.0;
    for (int64_t k = 0; k < p; ++k) sweep_joint_pivot(D, k, N, mask, diag, work, ctx->singular_tolerance, &Sx);
    terms->logdet_g = logdet_g;
    return done(finish_joint(ctx, D, N, Sz + static_cast<double>(m) * logdet_g, Sx));
}

int32_t lmm_objective_swept(PelFitContext* ctx) {
    constexpr int32_t kFailed = kEngineInternal;
    LinearFitTerms* terms = ctx->fit_terms;
    EngineSubject* s = ctx->engine_subject;
    if (terms == nullptr || s == nullptr) return kFailed;
    const EngineCallees* calls = engine_callees(ctx);
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int64_t m = ctx->subject_count;
    // After an evaluation of a whole-data route the solution store holds
    // the whole swept matrix already: at the current parameters its last
    // row gives the solutions (the objective is evaluated again first when
    // the parameters moved since).
    const bool whole = (ctx->pass_kind == 1 && whole_data_route(ctx)) ||
                       (ctx->pass_kind == 2 && whole_data_block_route(ctx));
    if (whole && s->joint_solution_held) {
        const OptimState* o = ctx->optim;
        const bool moved = o != nullptr && o->param_count > 0 && o->params != nullptr &&
                           (ctx->objective_params == nullptr ||
                            std::memcmp(o->params, ctx->objective_params, size_t(o->param_count) * 8) != 0);
        if (moved && lmm_objective(ctx) != 0) return kFailed;
        if (ctx->pass_kind != 0 && s->joint_solution_held) {
            const double* resp = ctx->xy_swept + ctx->joint_solution_offset;
            if (o != nullptr && o->normal_linear_fit) {
                if (ctx->fixed_solution != nullptr) std::memcpy(ctx->fixed_solution, resp, size_t(p) * 8);
                if (ctx->re_solution != nullptr) std::memcpy(ctx->re_solution, resp + p, size_t(m * q) * 8);
            }
            ctx->stored_solution_tag = ctx->solution_tag;
            return 0;
        }
    }
    // After an evaluation from the subjects' cross-products the whole matrix
    // is assembled from them, with no observation read where they are kept.
    if ((ctx->pass_kind == 1 && ctx->has_subject_effect) || (ctx->pass_kind == 2 && ctx->processing_submode == 3)) {
        const int32_t st = assemble_joint_from_rows(ctx);
        if (st == 0) return 0;
        if (st != kEngineRetryInMemory) return kFailed;
    }
    const int64_t N = p + m * q;
    // Sizes in 64 bits, held below what a packed matrix may address.
    if (N < 0 || N > (int64_t{1} << 26)) return kFailed;
    Scratch sc{ctx->procedure_pool, {}, 0};
    double* Ginv = sc.take(q * (q + 1) / 2);
    if (Ginv == nullptr) return kEngineNoStorage;
    double logdet_g = 0.0;
    if (q > 0 && calls->g_inverse(ctx, Ginv, &logdet_g) != 0) return kFailed;

    const uint8_t single = ctx->single_obs_mode;
    const uint8_t from_file = ctx->rows_from_work_file;
    ctx->single_obs_mode = 0;
    ctx->rows_from_work_file = 0;
    auto leave = [&](int32_t status) {
        ctx->single_obs_mode = single;
        ctx->rows_from_work_file = from_file;
        return status;
    };
    if (!ctx->obs_arrays_flag) calls->manage_obs_arrays(ctx, 1);
    terms->logdet_r = 0.0;
    // The response row of the whole matrix holds the solutions.
    double* D = joint_store(ctx, N);
    if (D == nullptr) return leave(kEngineNoStorage);
    const int64_t rows = ctx->max_subject_rows > 0 ? ctx->max_subject_rows : 1;
    const int64_t w = p + q + 1;
    double* W = sc.take(rows * w);  // whitened rows [T X, T Z, T y]
    if (W == nullptr) return leave(kEngineNoStorage);
    // Each subject's cross-products [X Z y]'R^-1[X Z y]: from the store the
    // per-subject route keeps (in memory or in the row files) while the
    // pseudo-data stay as they are, so that no observation is read again;
    // otherwise formed from its rows.
    double* Msub = sc.take(w * (w + 1) / 2);
    if (Msub == nullptr) return leave(kEngineNoStorage);
    SubjectCrossproducts* kept = crossproducts_for_pass(ctx);
    for (int64_t i = 0; i < m; ++i) {
        const int64_t C = p + i * q;
        int64_t n = 0;
        double logdet_r = 0.0;
        if (subject_crossproducts(ctx, kept, static_cast<int32_t>(i), Msub, W, &logdet_r, &n) != 0)
            return leave(kFailed);
        if (n > 0) {
            terms->logdet_r += logdet_r;
            auto column_of = [&](int64_t c) { return c < p ? c : c < p + q ? C + (c - p) : N; };
            for (int64_t c1 = 0; c1 < w; ++c1)
                for (int64_t c2 = 0; c2 <= c1; ++c2)
                    D[packed_index(column_of(c1), column_of(c2))] += Msub[packed_index(c1, c2)];
        }
        // Every subject's random effects carry G^-1, with or without rows.
        for (int64_t a = 0; a < q; ++a)
            for (int64_t b = 0; b <= a; ++b)
                D[packed_index(C + a, C + b)] += Ginv[packed_index(a, b)];
    }
    // Full sweep: random-effects pivots, then the fixed ones, the tolerance
    // relative to the diagonal kept before any sweep and negated.
    char* mask = static_cast<char*>(engine_alloc(ctx->procedure_pool, N + 1, false));
    double* diag = sc.take(N + 1);
    double* work = sc.take(N + 1);
    if (mask == nullptr || diag == nullptr || work == nullptr) {
        engine_release(ctx->procedure_pool, mask);
        return leave(kEngineNoStorage);
    }
    for (int64_t k = 0; k <= N; ++k) {
        mask[k] = numeric::kPivotUnswept;
        diag[k] = D[packed_index(k, k)];
    }
    const double t0 = ctx->singular_tolerance;
    double Sx = 0.0, Sz = 0.0;
    for (int64_t k = p; k < N; ++k) sweep_joint_pivot(D, k, N, mask, diag, work, t0, &Sz);
    for (int64_t k = 0; k < p; ++k) sweep_joint_pivot(D, k, N, mask, diag, work, t0, &Sx);
    engine_release(ctx->procedure_pool, mask);
    terms->logdet_g = logdet_g;
    return leave(finish_joint(ctx, D, N, Sz + static_cast<double>(m) * logdet_g, Sx) == 0 ? 0 : kFailed);
}

}  // namespace ovr::peltrax
