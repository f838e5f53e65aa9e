// The objective of the linear model fitted to the pseudo-data: the terms
// r'V^-1r, log|V| and log|X'V^-1X| accumulated subject by subject, and the
// generalized least-squares solution left in the solution store.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/numeric/sweep_packed.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/engine/engine_internal.h"

namespace ovr::peltrax {

double engine_missing() {
    const uint64_t bits = 0xFFFFD10000000000ull;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

namespace {

void mark_stale(PelFitContext* ctx) {
    if (ctx->engine_subject != nullptr) ctx->engine_subject->rv_state = kRvStale;
}

bool params_differ(const PelFitContext* ctx) {
    const OptimState* o = ctx->optim;
    if (o == nullptr || o->param_count < 1) return false;
    if (ctx->objective_params == nullptr || o->params == nullptr) return true;
    return std::memcmp(o->params, ctx->objective_params,
                       static_cast<size_t>(o->param_count) * sizeof(double)) != 0;
}

// Adds the rows of one subject, whitened by T (V^-1 = T'T), into xy_store:
// X'V^-1X, X'V^-1y and y'V^-1y. work: n * (p + 1) doubles.
void accumulate_whitened(PelFitContext* ctx, const EngineSubject* s, double* work) {
    const int64_t n = s->subject_rows;
    const int32_t p = ctx->fixed_count;
    const int64_t w = p + 1;
    const double* T = s->v_or_r_inverse;
    for (int64_t i = 0; i < n; ++i) {
        const double* t = T + i * (i + 1) / 2;
        double* out = work + i * w;
        for (int64_t c = 0; c < w; ++c) out[c] = 0.0;
        for (int64_t j = 0; j <= i; ++j) {
            const double tij = t[j];
            if (tij == 0.0) continue;
            const double* x = s->subject_x_rows + j * p;
            for (int32_t c = 0; c < p; ++c) out[c] += tij * x[c];
            out[p] += tij * s->subject_response[j];
        }
    }
    double* M = ctx->xy_store;
    for (int64_t i = 0; i < n; ++i) {
        const double* row = work + i * w;
        for (int64_t a = 0; a < w; ++a) {
            const double ra = row[a];
            if (ra == 0.0) continue;
            double* m = M + a * (a + 1) / 2;
            for (int64_t b = 0; b <= a; ++b) m[b] += ra * row[b];
        }
    }
}

}  // namespace

LoaderFlags::LoaderFlags(PelFitContext* c) : ctx(c), single(c->single_obs_mode), from_file(c->rows_from_work_file) {
    c->single_obs_mode = 0;
    c->rows_from_work_file = 0;
}

LoaderFlags::~LoaderFlags() {
    ctx->single_obs_mode = single;
    ctx->rows_from_work_file = from_file;
}

// Sweeps the accumulated [X y] store and leaves the terms, the solution store
// and the parameters of a successful evaluation.
int32_t finish_objective(PelFitContext* ctx) {
    LinearFitTerms* terms = ctx->fit_terms;
    const EngineCallees* calls = engine_callees(ctx);
    const int32_t p = ctx->fixed_count;
    char* mask = static_cast<char*>(engine_alloc(ctx->procedure_pool, p + 1, false));
    double* sw = static_cast<double*>(engine_alloc(ctx->procedure_pool, 2 * (p + 1) * 8, false));
    if (mask == nullptr || sw == nullptr) {
        engine_release(ctx->procedure_pool, mask);
        engine_release(ctx->procedure_pool, sw);
        return kEngineNoStorage;
    }
    const int32_t status = sweep_fixed_pivots(ctx, ctx->xy_store, p, p, mask, &terms->logdet_fixed, sw,
                                sw + p + 1);
    engine_release(ctx->procedure_pool, mask);
    engine_release(ctx->procedure_pool, sw);
    ctx->xy_store_state = 1;
    const double* S = ctx->xy_store + static_cast<int64_t>(p) * (p + 1) / 2;
    const double x = S[p];
    terms->resid_quad = (x < 0.0 && std::fabs(x) < 1e-12) ? 0.0 : x;
    if (status != 0) return status;

    OptimState* o = ctx->optim;
    if (o != nullptr && o->param_count > 0 && ctx->objective_params != nullptr)
        std::memcpy(ctx->objective_params, o->params,
                    static_cast<size_t>(o->param_count) * sizeof(double));
    if (ctx->engine_subject != nullptr) ctx->engine_subject->joint_solution_held = 0;
    if (ctx->xy_swept != nullptr) {
        const int64_t at = ctx->full_joint_solution ? ctx->joint_solution_offset
                                                    : static_cast<int64_t>(p) * (p + 1) / 2;
        // The solution row of the whole joint matrix lies beyond a store
        // sized for [X y] alone: the store grows to hold it.
        if (ctx->full_joint_solution && ctx->xy_swept_len < at + p && ensure_joint_store(ctx, at + p) != 0)
            return kEngineNoStorage;
        std::memcpy(ctx->xy_swept + at, S, static_cast<size_t>(p) * sizeof(double));
        std::memcpy(ctx->xy_swept, ctx->xy_store,
                    static_cast<size_t>(static_cast<int64_t>(p) * (p + 1) / 2) * sizeof(double));
    }
    if (o != nullptr && o->normal_linear_fit && ctx->fixed_solution != nullptr)
        std::memcpy(ctx->fixed_solution, S, static_cast<size_t>(p) * sizeof(double));
    ctx->stored_solution_tag = ctx->solution_tag;
    if (ctx->scale_handling == 2) calls->update_fit_criteria(ctx, 1);
    return 0;
}

int32_t subjects_named(const PelFitContext* ctx) {
    return ctx->has_subject_effect;
}

void report_subject_failure(PelFitContext* ctx, int32_t subject, int32_t named) {
    OptimState* o = ctx->optim;
    if (o == nullptr || o->subject_message_done || !ctx->subject_messages) return;
    // A failed trial point of the optimiser's step only shortens the step.
    if (ctx->optimizer.problem != nullptr && ctx->optimizer.problem->trial_point) return;
    const EngineCallees* calls = engine_callees(ctx);
    char local[64];
    char* buf = ctx->label_buffer != nullptr ? ctx->label_buffer : local;
    const int32_t size = ctx->label_buffer != nullptr ? ctx->label_buffer_size : 64;
    if (size < 1) return;
    std::memset(buf, ' ', static_cast<size_t>(size));
    buf[size - 1] = '\0';
    if (named)
        calls->subject_label(ctx, subject, buf, size);
    else
        std::snprintf(buf, static_cast<size_t>(size), "Subject %d", subject + 1);
    calls->issue_message(ctx, o->pseudo_data_fit ? kMsgVNotPdPseudo : kMsgVNotPd, o->iteration + 1, buf);
    o->subject_message_done = 1;
}

int32_t sweep_fixed_pivots(PelFitContext* ctx, double* M, int32_t pivots, int32_t order,
                           char* mask, double* logdet_out, double* diag, double* work) {
    const bool multinomial = ctx->dist == kDistMultinomial;
    if (logdet_out != nullptr) *logdet_out = 0.0;
    for (int32_t i = 0; i <= order; ++i) mask[i] = '0';
    if (pivots < 1) return 0;
    for (int32_t i = 0; i < pivots; ++i) diag[i] = M[numeric::packed_index(i, i)];
    const double tol0 = ctx->singular_tolerance;
    auto zero_pivot = [&](int32_t i) {
        double* row = M + numeric::packed_index(i, 0);
        for (int32_t j = 0; j <= i; ++j) row[j] = 0.0;
        for (int32_t m = i + 1; m <= order; ++m) M[numeric::packed_index(m, i)] = 0.0;
    };
    // The mask has one character per pivot: a multinomial linear model's
    // mask was laid out over its own columns (the cut-points, or each design
    // column once per category), so no pivot maps back to a design column.
    bool lost = false;
    for (int32_t i = 0; i < pivots; ++i) {
        const char fixed = ctx->fixed_pivot_mask != nullptr ? ctx->fixed_pivot_mask[i] : '1';
        if (fixed == '0') {
            zero_pivot(i);
            continue;
        }
        const double v = M[numeric::packed_index(i, i)];
        const double tol = std::fabs(diag[i]) > tol0 ? tol0 * std::fabs(diag[i]) : tol0;
        numeric::sweep_kernel(M, i, order + 1, mask, work, tol);
        if (mask[i] == numeric::kPivotSwept) {
            if (logdet_out != nullptr) *logdet_out += std::log(std::fabs(v));
        } else {
            zero_pivot(i);
            if (fixed == '1') lost = true;
        }
    }
    if (!lost) return 0;
    if (!ctx->subject_messages) return kEngineSingular;
    const EngineCallees* calls = engine_callees(ctx);
    if (multinomial) {
        calls->issue_message(ctx, kMsgMultinomialSingular, 0, nullptr);
    } else {
        for (int32_t i = 0; i < pivots; ++i) {
            const char fixed = ctx->fixed_pivot_mask != nullptr ? ctx->fixed_pivot_mask[i] : '1';
            if (fixed != mask[i]) calls->issue_message(ctx, kMsgFixedColumnSingular, i + 1, nullptr);
        }
    }
    return kEngineSingular;
}

namespace {

// The build of V (or R) of the one subject over all its rows: 0, or the
// status of a V or R that cannot be used.
int32_t build_single_block(PelFitContext* ctx, EngineSubject* s, int32_t build) {
    const EngineCallees* calls = engine_callees(ctx);
    if (build == 7 || build == 5) {
        if (build == 7) {
            calls->invert_v_from_factor(ctx, 0);
            if (s->rv_state != kRvInverseFactor) return kEngineSingular;
        } else {
            calls->invert_v_subject(ctx, 0);
            if (s->rv_state != kRvInverseSweep) return kEngineSingular;
        }
        // Both builds test that V was inverted as positive definite, so no
        // pass runs on an uninverted V.
        if ((s->v_flags & kFlagInvertedPd) == 0) {
            report_subject_failure(ctx, 0, subjects_named(ctx));
            return kEngineNotPositiveDefinite;
        }
    } else if (build == 3) {
        calls->invert_r_block(ctx, 0);
        if (s->rv_state != kRvRBlockInverse) return kEngineNotPositiveDefinite;
        if ((s->r_flags & ~kFlagInvertedPd) != 0) return kEngineNotPositiveDefinite;
    }
    return 0;
}

}  // namespace

int32_t pass_over_subjects(PelFitContext* ctx, int32_t build, int32_t copy_response,
                           int32_t copy_design, int32_t put_z) {
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* s = ctx->engine_subject;
    if (s == nullptr) return kEngineInternal;
    const uint8_t from_file = ctx->rows_from_work_file;
    ctx->rows_from_work_file = 1;
    ctx->rows_loaded = 0;
    const int32_t p = ctx->fixed_count;
    const int32_t q = ctx->re_count;
    // The rows of every block, in the order of the blocks.
    const int32_t blocks = calls->subject_block_list(ctx, 0);
    for (int32_t b = 0; b < blocks; ++b) {
        int64_t rows = 0;
        if (calls->select_subject_block(ctx, b, &rows) != 0) {
            ctx->rows_from_work_file = from_file;
            return kEngineLoadFailed;
        }
        if (rows <= 0) continue;
        const int64_t at = ctx->rows_loaded;
        if (copy_response && ctx->all_response != nullptr)
            std::memcpy(ctx->all_response + at, s->subject_response, static_cast<size_t>(rows) * 8);
        if (copy_design && ctx->x_all != nullptr && p > 0)
            std::memcpy(ctx->x_all + at * p, s->subject_x_rows, static_cast<size_t>(rows * p) * 8);
        if (put_z && ctx->z_all != nullptr && q > 0)
            dense_put_rows(s->subject_z_rows, static_cast<int32_t>(rows), q, ctx->z_all, q, at, 0, 0);
        ctx->rows_loaded += rows;
    }
    // V (or R) of the whole subject: the covariance routines read its rows
    // as the loader leaves them, so the subject is loaded whole once the
    // blocks are gathered, and stays loaded for the derivatives of V that
    // follow the pass.
    int32_t status = calls->load_subject(ctx, 0) != 0 ? kEngineLoadFailed : 0;
    if (status == 0 && s->subject_rows != ctx->rows_loaded) status = kEngineInternal;
    if (status == 0) status = build_single_block(ctx, s, build);
    ctx->rows_from_work_file = from_file;
    if (status != 0) return status;
    // The gathered rows stand for the loaded subject from here on.
    if (copy_response && ctx->all_response != nullptr) s->subject_response = ctx->all_response;
    if (copy_design && ctx->x_all != nullptr) s->subject_x_rows = ctx->x_all;
    if (put_z && ctx->z_all != nullptr) s->subject_z_rows = ctx->z_all;
    return 0;
}

int32_t lmm_objective_in_memory(PelFitContext* ctx) {
    LinearFitTerms* terms = ctx->fit_terms;
    EngineSubject* s = ctx->engine_subject;
    if (terms == nullptr || s == nullptr || ctx->xy_store == nullptr) return kEngineInternal;
    const EngineCallees* calls = engine_callees(ctx);
    const int32_t p = ctx->fixed_count;
    const int64_t packed = static_cast<int64_t>(p + 1) * (p + 2) / 2;
    std::memset(ctx->xy_store, 0, static_cast<size_t>(packed) * sizeof(double));
    ctx->xy_store_state = 3;
    terms->resid_quad = 0.0;
    terms->logdet_fixed = 0.0;
    terms->logdet_v = 0.0;
    LoaderFlags flags(ctx);
    ctx->pass_kind = 0;

    const int64_t rows = ctx->max_subject_rows;
    if (rows < 0 || rows > (int64_t{1} << 40) / (p + 1)) return kEngineInternal;
    double* work = static_cast<double*>(
        engine_alloc(ctx->procedure_pool, (rows > 0 ? rows : 1) * (p + 1) * 8, false));
    if (work == nullptr) return kEngineNoStorage;
    int32_t status = 0;
    if (ctx->single_block) {
        status = pass_over_subjects(ctx, 7, 1, 1, 0);
        if (status == 0 && ctx->rows_loaded > rows) status = kEngineInternal;
        if (status == 0) {
            terms->logdet_v = s->logdet_v;
            accumulate_whitened(ctx, s, work);
        }
        engine_release(ctx->procedure_pool, work);
        if (status != 0) return status;
        return finish_objective(ctx);
    }
    for (int32_t i = 0; i < ctx->subject_count && status == 0; ++i) {
        if (calls->load_subject(ctx, i) != 0) {
            status = kEngineLoadFailed;
            break;
        }
        if (s->subject_rows <= 0) continue;
        if (s->subject_rows > rows) {
            status = kEngineInternal;
            break;
        }
        calls->invert_v_from_factor(ctx, i);
        if (s->rv_state != kRvInverseFactor) {
            status = kEngineSingular;
            break;
        }
        if ((s->v_flags & kFlagInvertedPd) == 0) {
            report_subject_failure(ctx, i, subjects_named(ctx));
            status = kEngineNotPositiveDefinite;
            break;
        }
        terms->logdet_v += s->logdet_v;
        accumulate_whitened(ctx, s, work);
    }
    engine_release(ctx->procedure_pool, work);
    if (status != 0) return status;

    return finish_objective(ctx);
}

int32_t lmm_objective(PelFitContext* ctx) {
    const int32_t mode = ctx->processing_mode;
    if (params_differ(ctx) || ctx->trial_evaluation || mode != kModeInMemory) mark_stale(ctx);
    if (mode == kModeNoRandom) return 0;
    // Any other mode outside the table is a fault of the caller, never a
    // success without terms.
    if (mode < 0 || mode > 4) return kEngineInternal;
    if (mode == kModeInMemory) return lmm_objective_in_memory(ctx);
    // Modes 1 to 4 absorb each subject's random effects from its
    // cross-products [X Z y]'R^-1[X Z y]: formed once and kept while the
    // pseudo-data stay as they are in modes 1 and 3, formed anew at every
    // evaluation from the blocks of R in modes 2 and 4 (R-side parameters).
    // What the route cannot serve is evaluated in memory.
    const int32_t status = mode == 1 || mode == 3 ? lmm_objective_work_files(ctx) : lmm_objective_blocks(ctx);
    if (status != kEngineRetryInMemory) return status;
    const EngineCallees* calls = engine_callees(ctx);
    if (!ctx->obs_arrays_flag) calls->manage_obs_arrays(ctx, 1);
    return lmm_objective_in_memory(ctx);
}

int32_t lmm_objective_work_files(PelFitContext* ctx) {
    return whole_data_route(ctx) ? whole_data_objective(ctx) : subject_route_objective(ctx);
}

int32_t lmm_objective_blocks(PelFitContext* ctx) {
    return whole_data_block_route(ctx) ? whole_data_objective(ctx) : subject_route_objective(ctx);
}

namespace {

// Writes the random-effects block of a subject's swept cross-products M
// (order p + q + 1) to "UTWTRS": (Z'R^-1Z + G^-1)^-1, or with the factor L
// of a semidefinite G (L given) L (I + L'Z'R^-1Z L)^-1 L', which is the same
// where G is regular. work: q^2 + q(q+1)/2 doubles. 0, or 6.
int32_t write_swept_block(PelFitContext* ctx, const double* M, int64_t p, int64_t q, const double* L,
                          double* work) {
    const int64_t qq = q * (q + 1) / 2;
    double* C = work;
    for (int64_t i = 0; i < q; ++i)
        for (int64_t j = 0; j <= i; ++j) C[i * (i + 1) / 2 + j] = M[(p + i) * (p + i + 1) / 2 + p + j];
    if (L != nullptr) {
        // S L' (dense), then the lower triangle of L (S L').
        double* SL = C + qq;
        auto S = [&](int64_t i, int64_t j) { return i >= j ? C[i * (i + 1) / 2 + j] : C[j * (j + 1) / 2 + i]; };
        for (int64_t i = 0; i < q; ++i)
            for (int64_t j = 0; j < q; ++j) {
                double x = 0.0;
                for (int64_t k = 0; k <= j; ++k) x += S(i, k) * L[j * (j + 1) / 2 + k];
                SL[i * q + j] = x;
            }
        for (int64_t i = 0; i < q; ++i)
            for (int64_t j = 0; j <= i; ++j) {
                double x = 0.0;
                for (int64_t k = 0; k <= i; ++k) x += L[i * (i + 1) / 2 + k] * SL[k * q + j];
                C[i * (i + 1) / 2 + j] = x;
            }
    }
    return engine_callees(ctx)->file_write(ctx->row_files[kRowFileSwept], C, 8 * qq) != 0 ? kEngineFileFailed : 0;
}

}  // namespace

int32_t subject_route_objective(PelFitContext* ctx) {
    LinearFitTerms* terms = ctx->fit_terms;
    EngineSubject* s = ctx->engine_subject;
    if (terms == nullptr || s == nullptr || ctx->xy_store == nullptr) return kEngineInternal;
    const EngineCallees* calls = engine_callees(ctx);
    const int64_t p = ctx->fixed_count;
    const int64_t q = ctx->re_count;
    if (q < 1) return kEngineRetryInMemory;
    const int64_t c = p + q + 1;
    const int64_t rows = ctx->max_subject_rows > 0 ? ctx->max_subject_rows : 1;
    HostPool* pool = ctx->procedure_pool;
    // G^-1 (or the retry in memory when G cannot be inverted), a subject's
    // packed [X Z y] cross-products, its whitened rows and sweep work.
    const int64_t qq = q * (q + 1) / 2;
    const int64_t cc = c * (c + 1) / 2;
    double* store = static_cast<double*>(engine_alloc(pool, 8 * (qq + cc + rows * c + 3 * c + 2 * q * q + qq), true));
    char* mask = static_cast<char*>(engine_alloc(pool, c, false));
    if (store == nullptr || mask == nullptr) {
        engine_release(pool, store);
        engine_release(pool, mask);
        return kEngineNoStorage;
    }
    // The sweeps mark the random-effect pivots of each subject; every other
    // column is read as not swept.
    std::memset(mask, numeric::kPivotUnswept, static_cast<size_t>(c));
    double* Ginv = store;
    double* Msub = Ginv + qq;
    double* W = Msub + cc;
    double* diag = W + rows * c;
    double* work = diag + c;
    auto done = [&](int32_t status) {
        engine_release(pool, store);
        engine_release(pool, mask);
        return status;
    };
    double logdet_g = 0.0;
    // Where G cannot be inverted (a variance at 0) a semidefinite G is
    // taken through its factor; any other G is retried in memory.
    const bool through_factor = calls->g_inverse(ctx, Ginv, &logdet_g) != 0;
    if (through_factor) {
        if (!g_semidefinite_factor(ctx, Ginv)) return done(kEngineRetryInMemory);
        logdet_g = -std::numeric_limits<double>::infinity();
    }
    const int64_t xy = (p + 1) * (p + 2) / 2;
    std::memset(ctx->xy_store, 0, static_cast<size_t>(xy) * sizeof(double));
    ctx->xy_store_state = 3;
    terms->resid_quad = terms->logdet_fixed = terms->logdet_v = 0.0;
    terms->logdet_g = logdet_g;
    LoaderFlags flags(ctx);
    ctx->pass_kind = 1;
    // With the row files the subjects' cross-products are formed once and
    // read back at later evaluations (R does not change in these modes).
    // The kept cross-products (in memory or in the row files) follow the
    // pseudo-data; rows stored without them serve until rows_ready is
    // cleared, and never when R has parameters of its own or in processing
    // mode 3, which keeps nothing.
    SubjectCrossproducts* kept = crossproducts_for_pass(ctx);
    const bool stored = kept == nullptr && ctx->r_param_count == 0 && ctx->processing_mode != 3 &&
                        ctx->work_row_index != nullptr && ctx->row_files[kRowFileMain] != nullptr;
    const bool reading = stored && ctx->rows_ready;
    if (!reading) terms->logdet_r = 0.0;
    // With the cross-products in the row files, each subject's swept
    // random-effects block (Z'R^-1Z + G^-1)^-1 goes to "UTWTRS" once per
    // parameters, where the solutions of the random effects read it.
    const bool write_swept = swept_blocks_kept(ctx, kept) && !swept_blocks_current(ctx, kept);
    if (write_swept) {
        mark_swept_blocks(ctx, kept, false);
        if (calls->file_seek(ctx->row_files[kRowFileSwept], 0.0) != 0) return done(kEngineFileFailed);
    }
    for (int32_t i = 0; i < ctx->subject_count; ++i) {
        if (reading) {
            const int32_t st = read_work_row(ctx, 0, Msub, i, 8 * cc, 0);
            if (st != 0) return done(st);
        } else {
            int64_t n = 0;
            double logdet_r = 0.0;
            const int32_t st = subject_crossproducts(ctx, kept, i, Msub, W, &logdet_r, &n);
            // An R that is not positive definite does not make V so (a
            // negative CS covariance with a random intercept): the evaluation
            // is made in memory, where only V must be, so that a fit does not
            // depend on the memory it has.
            if (st == kEngineNotPositiveDefinite) return done(kEngineRetryInMemory);
            if (st != 0) return done(st);
            terms->logdet_r += logdet_r;
            if (stored) {
                const int32_t wst = write_work_row(ctx, 0, Msub, i, 8 * cc);
                if (wst != 0) return done(wst);
            }
        }
        if (through_factor)
            transform_rows_by_g_factor(Msub, Ginv, p, q, W);
        else
            packed_put_triangle(Ginv, static_cast<int32_t>(q), Msub, p, 1);
        // Absorb the random effects: sweeping their pivots leaves the
        // subject's part of X'V^-1X, X'V^-1y and y'V^-1y in the rest.
        double logdet_w = 0.0;
        const int32_t taken = sweep_packed(Msub, static_cast<int32_t>(p), static_cast<int32_t>(q),
                                           static_cast<int32_t>(c), mask, diag, work,
                                           ctx->singular_tolerance, &logdet_w, 1);
        if (taken != q) {
            report_subject_failure(ctx, i, subjects_named(ctx));
            return done(kEngineNotPositiveDefinite);
        }
        terms->logdet_v += (through_factor ? 0.0 : logdet_g) + logdet_w;
        if (write_swept && kept_subject_rows(ctx, i) > 0) {
            const int32_t wst = write_swept_block(ctx, Msub, p, q, through_factor ? Ginv : nullptr, W);
            if (wst != 0) return done(wst);
        }
        double* M = ctx->xy_store;
        for (int64_t k = 0; k < p; ++k)
            for (int64_t l = 0; l <= k; ++l) M[k * (k + 1) / 2 + l] += Msub[k * (k + 1) / 2 + l];
        const double* yrow = Msub + (c - 1) * c / 2;
        double* S = M + p * (p + 1) / 2;
        for (int64_t l = 0; l < p; ++l) S[l] += yrow[l];
        S[p] += yrow[c - 1];
    }
    if (stored && !reading) ctx->rows_ready = 1;
    terms->logdet_v += terms->logdet_r;
    const int32_t status = finish_objective(ctx);
    if (write_swept && status == 0) mark_swept_blocks(ctx, kept, true);
    return done(status);
}

}  // namespace ovr::peltrax
