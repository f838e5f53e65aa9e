// The work-file route of a model whose random effects are not named by a
// SUBJECT= effect: the whole group is one block of N = p + q columns. Its
// cross-products [X Z y]'R^-1[X Z y] are formed once per pseudo-data by one
// pass over the rows (R has no parameter of its own here), the fixed effects
// absorbed at once, and the absorbed matrix kept in "UTWTRS". Each
// evaluation reads it back, adds G^-1 to its random-effects block (or takes
// the rows through the factor of a semidefinite G), sweeps the random-effects
// pivots and leaves the whole swept matrix, with the fixed-effects and
// random-effects solutions in its last row, in the solution store. Where R
// has parameters of its own (processing modes 2 and 4 without a SUBJECT=
// effect) the same matrix is formed from R's blocks at every evaluation, one
// block loaded at a time, and nothing is kept.
//
// With S the sum of the log pivots of both sweeps, log|C| of the joint
// equations C = [X'R^-1X X'R^-1Z; Z'R^-1X Z'R^-1Z + G^-1] is S, and
// log|C| = log|Z'R^-1Z + G^-1| + log|X'V^-1X|, so that
//   log|V| = log|R| + log|G| + S - log|X'V^-1X|,
// where log|X'V^-1X| comes from the factor of the swept fixed-effects block
// (X'V^-1X)^-.
#include <cmath>
#include <cstring>
#include <limits>

#include "common/numeric/sweep_packed.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/engine/engine_internal.h"

namespace ovr::peltrax {

using numeric::packed_index;

// What the whole-data route keeps in memory besides the row files.
struct WholeDataRows {
    int64_t p;
    int64_t q;
    double* xy_raw;     // [X y]'R^-1[X y], packed order p + 1
    double* re_fixed;   // Z'R^-1X, q rows of p values
    double* re_rhs;     // Z'R^-1y, q values
    char* fixed_mask;   // the pivots of X'R^-1X taken at the build, p characters
    double logdet_r;
    double logdet_xrx;
    int64_t rows;
    double* key;        // the solutions the rows were formed about
    int64_t key_length;
    uint8_t keyed;
    uint8_t built;      // the rows of the current key are in the files
};

bool whole_data_route(const PelFitContext* ctx) {
    return (ctx->processing_mode == 1 || ctx->processing_mode == 3) &&
           (ctx->processing_submode == 2 || ctx->processing_submode == 6);
}

bool crossproducts_pay(const PelFitContext* ctx) {
    const double c = double(ctx->fixed_count) + double(ctx->re_count) + 1.0;
    const double largest = ctx->max_subject_rows > 0 ? double(ctx->max_subject_rows) : 0.0;
    return 2.0 * largest >= c + 1.0;
}

bool whole_data_formed_anew(const PelFitContext* ctx) {
    return whole_data_block_route(ctx) || (whole_data_route(ctx) && ctx->processing_mode == 3);
}

bool whole_data_block_route(const PelFitContext* ctx) {
    return (ctx->processing_mode == 2 || ctx->processing_mode == 4) && ctx->subject_count == 1 &&
           (ctx->processing_submode == 4 || ctx->processing_submode == 7 || ctx->processing_submode == 8);
}

const double* last_fixed_solution(const PelFitContext* ctx) {
    if (ctx->xy_swept != nullptr && ctx->xy_swept_len >= solution_row_offset(ctx) + ctx->fixed_count)
        return ctx->xy_swept + solution_row_offset(ctx);
    return ctx->xy_store != nullptr ? ctx->xy_store + ctx->xy_response_offset : nullptr;
}

void forget_kept_crossproducts(PelFitContext* ctx) {
    EngineSubject* s = ctx->engine_subject;
    if (s != nullptr) {
        forget_subject_crossproducts(s->crossproducts);
        if (s->whole_rows != nullptr) {
            s->whole_rows->keyed = 0;
            s->whole_rows->built = 0;
        }
    }
    ctx->rows_ready = 0;
    ctx->xy_store_state = 0;
}

int64_t solution_row_offset(const PelFitContext* ctx) {
    const int64_t p = ctx->fixed_count;
    const bool joint =
        ctx->full_joint_solution || (ctx->engine_subject != nullptr && ctx->engine_subject->joint_solution_held);
    return joint ? ctx->joint_solution_offset : p * (p + 1) / 2;
}

int32_t ensure_joint_store(PelFitContext* ctx, int64_t size) {
    if (ctx->xy_swept != nullptr && ctx->xy_swept_len >= size) return 0;
    if (ctx->xy_swept_len > 0) engine_release(ctx->procedure_pool, ctx->xy_swept);
    ctx->xy_swept = static_cast<double*>(engine_alloc(ctx->procedure_pool, size * 8, true));
    ctx->xy_swept_len = ctx->xy_swept != nullptr ? size : 0;
    return ctx->xy_swept != nullptr ? 0 : kEngineNoStorage;
}

namespace {

// The record of the group, made on first use (group pool) and made again
// when the dimensions change.
WholeDataRows* whole_rows_of(PelFitContext* ctx) {
    EngineSubject* s = ctx->engine_subject;
    if (s == nullptr) return nullptr;
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int64_t key_length = p + (ctx->re_solution != nullptr ? ctx->re_solution_length : 0);
    WholeDataRows* w = s->whole_rows;
    if (w != nullptr && w->p == p && w->q == q && w->key_length == key_length) return w;
    HostPool* pool = ctx->group_pool != nullptr ? ctx->group_pool : ctx->procedure_pool;
    const int64_t doubles = (p + 1) * (p + 2) / 2 + q * p + q + key_length + (p + 8) / 8;
    if (doubles > (int64_t{1} << 40)) return nullptr;
    w = static_cast<WholeDataRows*>(engine_alloc(pool, sizeof(WholeDataRows), true));
    double* block = static_cast<double*>(engine_alloc(pool, doubles * 8, true));
    if (w == nullptr || block == nullptr) {
        engine_release(pool, w);
        engine_release(pool, block);
        return nullptr;
    }
    w->p = p;
    w->q = q;
    w->xy_raw = block;
    w->re_fixed = w->xy_raw + (p + 1) * (p + 2) / 2;
    w->re_rhs = w->re_fixed + q * p;
    w->key = w->re_rhs + q;
    w->key_length = key_length;
    w->fixed_mask = reinterpret_cast<char*>(w->key + key_length);
    s->whole_rows = w;
    return w;
}

// The stored rows are those of the current pseudo-data. Without a
// fixed-effects solution nothing tells that the pseudo-data moved, and the
// rows are formed at every evaluation.
bool rows_current(PelFitContext* ctx, WholeDataRows* w) {
    if (ctx->fixed_solution == nullptr) {
        w->built = 0;
        return false;
    }
    if (!follow_pseudo_data(ctx, w->key, w->key_length, &w->keyed)) w->built = 0;
    return w->built && ctx->rows_ready;
}

void set_joint_sizes(PelFitContext* ctx) {
    const int64_t N = int64_t(ctx->fixed_count) + int64_t(ctx->subject_count) * ctx->re_count;
    ctx->joint_order = N;
    ctx->joint_solution_offset = N * (N + 1) / 2;
    ctx->joint_packed_size = (N + 1) * (N + 2) / 2;
    ctx->re_packed_size = int64_t(ctx->re_count) * (ctx->re_count + 1) / 2;
}

}  // namespace

int32_t whole_data_accumulate(PelFitContext* ctx, double* M, double* row, double* logdet_r, int64_t* rows) {
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* s = ctx->engine_subject;
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int64_t N = p + q;
    const int64_t c = N + 1;
    const int64_t largest = ctx->max_subject_rows > 0 ? ctx->max_subject_rows : 1;
    std::memset(M, 0, size_t(c * (c + 1) / 2) * sizeof(double));
    *logdet_r = 0.0;
    *rows = 0;
    // R's blocks one at a time when the group's rows come as blocks, so that
    // no matrix of the order of the group's rows is formed; else the rows of
    // the group at once.
    const int32_t listed = calls->subject_block_list != nullptr ? calls->subject_block_list(ctx, 0) : 1;
    const int32_t blocks = listed > 1 && calls->select_subject_block != nullptr ? listed : 1;
    for (int32_t block = 0; block < blocks; ++block) {
        int64_t n = 0;
        if (blocks == 1) {
            if (calls->load_subject(ctx, 0) != 0) return kEngineLoadFailed;
            n = s->subject_rows;
        } else if (calls->select_subject_block(ctx, block, &n) != 0) {
            return kEngineLoadFailed;
        }
        if (n <= 0) continue;
        if (n > largest) return kEngineInternal;
        calls->invert_r_block(ctx, 0);
        if (s->rv_state != kRvRBlockInverse || (s->r_flags & kFlagInvertedPd) == 0)
            return kEngineNotPositiveDefinite;
        *logdet_r += s->logdet_r;
        *rows += n;
        const double* T = s->v_or_r_inverse;
        // One whitened row of [X Z y] at a time, added into M: nothing of
        // the order of the rows is held beyond what the loader holds.
        for (int64_t a = 0; a < n; ++a) {
            for (int64_t k = 0; k < c; ++k) row[k] = 0.0;
            for (int64_t b = 0; b <= a; ++b) {
                const double t = T[a * (a + 1) / 2 + b];
                if (t == 0.0) continue;
                for (int64_t k = 0; k < p; ++k) row[k] += t * s->subject_x_rows[b * p + k];
                for (int64_t k = 0; k < q; ++k) row[p + k] += t * s->subject_z_rows[b * q + k];
                row[N] += t * s->subject_response[b];
            }
            for (int64_t k = 0; k < c; ++k) {
                if (row[k] == 0.0) continue;
                double* m = M + k * (k + 1) / 2;
                for (int64_t l = 0; l <= k; ++l) m[l] += row[k] * row[l];
            }
        }
    }
    return 0;
}

int32_t build_work_rows(PelFitContext* ctx, double* M) {
    LinearFitTerms* terms = ctx->fit_terms;
    EngineSubject* s = ctx->engine_subject;
    WholeDataRows* w = whole_rows_of(ctx);
    if (terms == nullptr || s == nullptr || w == nullptr || ctx->subject_count != 1) return kEngineInternal;
    if (ctx->work_row_index == nullptr || ctx->row_files[kRowFileMain] == nullptr ||
        ctx->row_files[kRowFileSwept] == nullptr) {
        const int32_t st = prepare_work_files(ctx, ctx->group_pool != nullptr ? ctx->group_pool : ctx->procedure_pool);
        if (st != 0) return st;
    }
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    const int64_t N = p + q;
    const int64_t c = N + 1;
    const int64_t cc = c * (c + 1) / 2;
    const int64_t qq = q * (q + 1) / 2;
    set_joint_sizes(ctx);
    w->built = 0;
    ctx->rows_ready = 0;
    PassArrays<2> bl{ctx->procedure_pool, {}, 0};
    double* row = bl.take(c > qq ? c : qq);
    double* work = bl.take(p + c);
    if (row == nullptr || work == nullptr) return kEngineNoStorage;
    const int32_t acc = whole_data_accumulate(ctx, M, row, &w->logdet_r, &w->rows);
    if (acc != 0) return acc;
    // What the derivative passes need besides Z'R^-1Z: [X y]'R^-1[X y],
    // Z'R^-1X and Z'R^-1y.
    for (int64_t i = 0; i <= p; ++i)
        for (int64_t j = 0; j <= i; ++j)
            w->xy_raw[packed_index(i, j)] = M[packed_index(i < p ? i : N, j < p ? j : N)];
    for (int64_t k = 0; k < q; ++k) {
        for (int64_t l = 0; l < p; ++l) w->re_fixed[k * p + l] = M[packed_index(p + k, l)];
        w->re_rhs[k] = M[packed_index(N, p + k)];
    }
    for (int64_t k = 0; k < q; ++k)
        for (int64_t l = 0; l <= k; ++l) row[packed_index(k, l)] = M[packed_index(p + k, p + l)];
    int32_t st = write_work_row(ctx, 2, row, 0, 8 * qq);
    if (st != 0) return st;
    // Absorb the fixed effects once: the pivots of X'R^-1X with the
    // design's pivot mask and the relative tolerance of the objective.
    char* mask = static_cast<char*>(engine_alloc(ctx->procedure_pool, c, false));
    if (mask == nullptr) return kEngineNoStorage;
    st = sweep_fixed_pivots(ctx, M, static_cast<int32_t>(p), static_cast<int32_t>(N), mask, &w->logdet_xrx, work,
                            work + p);
    std::memcpy(w->fixed_mask, mask, size_t(p));
    engine_release(ctx->procedure_pool, mask);
    if (st != 0) return st;
    terms->logdet_xrx = w->logdet_xrx;
    st = write_work_row(ctx, 3, M, 0, 8 * cc);
    if (st != 0) return st;
    w->built = 1;
    ctx->rows_ready = 1;
    return 0;
}

int32_t whole_data_crossproducts(PelFitContext* ctx, double* M, double* logdet_r, int64_t* rows) {
    EngineSubject* s = ctx->engine_subject;
    if (whole_data_formed_anew(ctx)) {
        // Nothing is kept: the cross-products are formed from the rows again.
        PassArrays<1> bl{ctx->procedure_pool, {}, 0};
        double* row = bl.take(int64_t(ctx->fixed_count) + ctx->re_count + 1);
        if (row == nullptr) return kEngineNoStorage;
        const int32_t st = whole_data_accumulate(ctx, M, row, logdet_r, rows);
        return st == kEngineNotPositiveDefinite ? kEngineRetryInMemory : st;
    }
    WholeDataRows* w = s != nullptr ? s->whole_rows : nullptr;
    if (w == nullptr || w->p != ctx->fixed_count || w->q != ctx->re_count || !rows_current(ctx, w))
        return kEngineRetryInMemory;
    const int64_t p = w->p;
    const int64_t q = w->q;
    const int64_t N = p + q;
    const int64_t qq = q * (q + 1) / 2;
    // Z'R^-1Z from the kind-2 row, read into the leading part of M and
    // moved to its place from the last row back (no value lands on one not
    // yet moved).
    const int32_t st = read_work_row(ctx, 2, M, 0, 8 * qq, 0);
    if (st != 0) return st;
    for (int64_t k = q - 1; k >= 0; --k)
        for (int64_t l = k; l >= 0; --l) M[packed_index(p + k, p + l)] = M[packed_index(k, l)];
    for (int64_t i = 0; i <= p; ++i)
        for (int64_t j = 0; j <= i; ++j)
            M[packed_index(i < p ? i : N, j < p ? j : N)] = w->xy_raw[packed_index(i, j)];
    for (int64_t k = 0; k < q; ++k) {
        for (int64_t l = 0; l < p; ++l) M[packed_index(p + k, l)] = w->re_fixed[k * p + l];
        M[packed_index(N, p + k)] = w->re_rhs[k];
    }
    *logdet_r = w->logdet_r;
    *rows = w->rows;
    return 0;
}

int32_t whole_data_objective(PelFitContext* ctx) {
    LinearFitTerms* terms = ctx->fit_terms;
    EngineSubject* s = ctx->engine_subject;
    if (terms == nullptr || s == nullptr || ctx->xy_store == nullptr) return kEngineInternal;
    const EngineCallees* calls = engine_callees(ctx);
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    // One block of the whole group, of a size a packed matrix can address.
    if (q < 1 || ctx->subject_count != 1 || p + q > (int64_t{1} << 26)) return kEngineRetryInMemory;
    WholeDataRows* w = whole_rows_of(ctx);
    if (w == nullptr) return kEngineNoStorage;
    const int64_t N = p + q;
    const int64_t c = N + 1;
    const int64_t cc = c * (c + 1) / 2;
    const int64_t qq = q * (q + 1) / 2;
    set_joint_sizes(ctx);
    const bool from_blocks = whole_data_block_route(ctx);
    const bool anew = whole_data_formed_anew(ctx);
    PassArrays<5> bl{ctx->procedure_pool, {}, 0};
    double* Ginv = bl.take(qq);
    double* diag = bl.take(c);
    double* work = bl.take(2 * q * q + q + c);
    double* scratch = bl.take(p * (p + 1) / 2 + p + 1);
    double* row = bl.take(anew ? p + c : 1);
    char* mask = static_cast<char*>(engine_alloc(ctx->procedure_pool, c, false));
    auto done = [&](int32_t status) {
        engine_release(ctx->procedure_pool, mask);
        return status;
    };
    if (Ginv == nullptr || diag == nullptr || work == nullptr || scratch == nullptr || row == nullptr ||
        mask == nullptr)
        return done(kEngineNoStorage);
    double logdet_g = 0.0;
    // G^-1, or where G cannot be inverted the factor of a semidefinite G;
    // any other G is evaluated in memory.
    const bool through_factor = calls->g_inverse(ctx, Ginv, &logdet_g) != 0;
    if (through_factor) {
        if (!g_semidefinite_factor(ctx, Ginv)) return done(kEngineRetryInMemory);
        logdet_g = -std::numeric_limits<double>::infinity();
    }
    if (ensure_joint_store(ctx, cc) != 0) return done(kEngineNoStorage);
    double* M = ctx->xy_swept;
    s->joint_solution_held = 0;
    LoaderFlags flags(ctx);
    ctx->pass_kind = from_blocks ? 2 : 1;
    const int64_t xy = (p + 1) * (p + 2) / 2;
    std::memset(ctx->xy_store, 0, size_t(xy) * sizeof(double));
    ctx->xy_store_state = 3;
    terms->resid_quad = terms->logdet_fixed = terms->logdet_v = 0.0;
    terms->logdet_g = logdet_g;
    if (anew) {
        // R moves with its parameters (or, in processing mode 3, nothing is
        // kept): the cross-products are formed from R's blocks at every
        // evaluation and the fixed effects absorbed at once; nothing is kept
        // for the next evaluation.
        w->built = 0;
        int32_t st = whole_data_accumulate(ctx, M, row, &w->logdet_r, &w->rows);
        if (st == kEngineNotPositiveDefinite) return done(kEngineRetryInMemory);
        if (st != 0) return done(st);
        st = sweep_fixed_pivots(ctx, M, static_cast<int32_t>(p), static_cast<int32_t>(N), mask, &w->logdet_xrx, row,
                                row + p);
        std::memcpy(w->fixed_mask, mask, size_t(p));
        if (st != 0) return done(st);
    } else if (rows_current(ctx, w)) {
        const int32_t st = read_work_row(ctx, 3, M, 0, 8 * cc, 0);
        if (st != 0) return done(st);
    } else {
        const int32_t st = build_work_rows(ctx, M);
        // As in the per-subject route, an R that is not positive definite is
        // left to the in-memory route, where only V must be.
        if (st == kEngineNotPositiveDefinite) return done(kEngineRetryInMemory);
        if (st != 0) return done(st);
    }
    terms->logdet_r = w->logdet_r;
    terms->logdet_xrx = w->logdet_xrx;
    if (through_factor)
        transform_rows_by_g_factor(M, Ginv, p, q, work);
    else
        packed_put_triangle(Ginv, static_cast<int32_t>(q), M, p, 1);
    // The random-effects pivots, the fixed ones already swept at the build.
    std::memset(mask, numeric::kPivotUnswept, size_t(c));
    std::memcpy(mask, w->fixed_mask, size_t(p));
    double S = 0.0;
    const int32_t taken = sweep_packed(M, static_cast<int32_t>(p), static_cast<int32_t>(q), static_cast<int32_t>(c),
                                       mask, diag, work, ctx->singular_tolerance, &S, 1);
    if (taken != q) {
        report_subject_failure(ctx, 0, 0);
        return done(kEngineNotPositiveDefinite);
    }
    S += w->logdet_xrx;
    // The swept fixed-effects block (X'V^-1X)^- and the solution b; the
    // log determinant of X'V^-1X from the factor of the block.
    const int64_t pp = p * (p + 1) / 2;
    const double* resp = M + ctx->joint_solution_offset;
    std::memcpy(ctx->xy_store, M, size_t(pp) * sizeof(double));
    std::memcpy(ctx->xy_store + pp, resp, size_t(p) * sizeof(double));
    double x = resp[N];
    if (x < 0.0 && std::fabs(x) < 1e-12) x = 0.0;
    ctx->xy_store[pp + p] = x;
    ctx->xy_store_state = 1;
    double logdet_inverse = 0.0;
    if (p > 0) {
        std::memcpy(scratch, M, size_t(pp) * sizeof(double));
        sweep_rank_logdet(scratch, static_cast<int32_t>(p), scratch + pp, &logdet_inverse, ctx->chol_tolerance, 1,
                          nullptr);
    }
    terms->logdet_fixed = -logdet_inverse;
    terms->resid_quad = x;
    terms->logdet_v = S + terms->logdet_r - terms->logdet_fixed + (through_factor ? 0.0 : logdet_g);
    if (through_factor) untransform_rows_by_g_factor(M, Ginv, p, q, work);
    if (ctx->scale_handling == 2 && x < 0.0) return done(kEngineSingular);
    OptimState* o = ctx->optim;
    if (o != nullptr && o->param_count > 0 && ctx->objective_params != nullptr)
        std::memcpy(ctx->objective_params, o->params, size_t(o->param_count) * sizeof(double));
    if (o != nullptr && o->normal_linear_fit && ctx->fixed_solution != nullptr)
        std::memcpy(ctx->fixed_solution, resp, size_t(p) * sizeof(double));
    ctx->stored_solution_tag = ctx->solution_tag;
    s->joint_solution_held = 1;
    if (ctx->scale_handling == 2) calls->update_fit_criteria(ctx, 1);
    return done(0);
}

}  // namespace ovr::peltrax
