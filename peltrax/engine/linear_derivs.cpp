// Gradient and Hessian of the linearised objective in the covariance
// parameters, subject by subject with the explicit V^-1 of each subject:
//   g_j  = tr(V^-1 V_j) - s r'V^-1 V_j V^-1 r - tr(L'X'V^-1 V_j V^-1 X L)
// (the last term for the restricted objective, L L' = (X'V^-1X)^-), and the
// exact second derivatives from the accumulators assembled by finish_hessian.
#include <cmath>
#include <cstring>
#include <limits>

#include "common/numeric/blas_threads.h"
#include "common/numeric/blas_wrappers.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/records/profile_bounds.h"
#include "peltrax/engine/engine.h"
#include "peltrax/engine/engine_callees.h"
#include "peltrax/engine/engine_internal.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

using numeric::packed_index;

inline double sym_at(const double* A, int64_t i, int64_t j) {
    return i >= j ? A[packed_index(i, j)] : A[packed_index(j, i)];
}

// y = A x for packed symmetric A of order n.
void sym_times(const double* A, const double* x, double* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double* row = A + packed_index(i, 0);
        double acc = 0.0;
        const double xi = x[i];
        for (int64_t j = 0; j < i; ++j) {
            acc += row[j] * x[j];
            y[j] += row[j] * xi;
        }
        y[i] += acc + row[i] * xi;
    }
}

// The packed symmetric A of order n as a dense n x n square.
void expand_symmetric(const double* A, int64_t n, double* out) {
    for (int64_t i = 0; i < n; ++i) {
        const double* row = A + packed_index(i, 0);
        for (int64_t j = 0; j <= i; ++j) out[i * n + j] = out[j * n + i] = row[j];
    }
}

// C = A B (A r x k, B k x c, by rows), or A B' with B c x k when
// transposed; on the calling thread when the product is small.
void product(const double* A, const double* B, double* C, int64_t r, int64_t k, int64_t c, bool transposed) {
    namespace blas = numeric::blas;
    const numeric::BlasSingleThread one_thread(blas_work_is_small(double(r) * k * c));
    blas::dgemm(blas::Layout::RowMajor, blas::Trans::No, transposed ? blas::Trans::Yes : blas::Trans::No,
                static_cast<int>(r), static_cast<int>(c), static_cast<int>(k), 1.0, A, static_cast<int>(k), B,
                static_cast<int>(transposed ? k : c), 0.0, C, static_cast<int>(c));
}

double trace_product(const double* A, const double* B, int64_t n) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double* a = A + packed_index(i, 0);
        const double* b = B + packed_index(i, 0);
        for (int64_t j = 0; j < i; ++j) s += 2.0 * a[j] * b[j];
        s += a[i] * b[i];
    }
    return s;
}

double dot(const double* a, const double* b, int64_t n) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

bool params_differ(const PelFitContext* ctx) {
    const OptimState* o = ctx->optim;
    if (o == nullptr || o->param_count < 1) return false;
    if (ctx->objective_params == nullptr || o->params == nullptr) return true;
    return std::memcmp(o->params, ctx->objective_params,
                       static_cast<size_t>(o->param_count) * sizeof(double)) != 0;
}

// The entries that take gradient positions, in order, with the position of
// each (deriv_mask '0' keeps the position and adds nothing).
int32_t collect_positions(const PelFitContext* ctx, const CovParmEntry** out, int32_t cap) {
    int32_t count = 0;
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr && count < cap; e = e->next)
        if (e->counted && !e->skipped) out[count++] = e;
    return count;
}

struct Storage {
    HostPool* pool;
    void* blocks[24];
    int32_t used;
    double* take(int64_t count, bool zeroed = false) {
        if (used >= 24) return nullptr;
        void* b = engine_alloc(pool, (count > 0 ? count : 1) * 8, zeroed);
        if (b == nullptr) return nullptr;
        blocks[used++] = b;
        return static_cast<double*>(b);
    }
    ~Storage() {
        for (int32_t i = 0; i < used; ++i) engine_release(pool, blocks[i]);
    }
};

// Slots of a subject's record: the covariance parameters, and the profiled
// ones when the scale is profiled (written as 0 by this route).
int32_t record_slots(const PelFitContext* ctx) {
    return ctx->covparm_count + (ctx->scale_handling == 2 ? ctx->profiled_param_count : 0);
}

// Writes the loaded subject's record; a write that fails is reported, so no
// record is lost silently.
int32_t emit_in_memory_record(PelFitContext* ctx, DerivativeWork* w) {
    auto* spec = static_cast<SubjectGradientSpec*>(ctx->subject_gradient_spec);
    if (spec == nullptr || spec->values == nullptr) return kEngineFileFailed;
    const int32_t c = ctx->covparm_count;
    const int32_t m = record_slots(ctx);
    const double missing = engine_missing();
    for (int32_t i = 0; i < spec->value_count; ++i) spec->values[i] = missing;
    if (ctx->scale_handling == 2 && !ctx->fixed_only_pass)
        for (int32_t j = 0; j < c; ++j) w->subj_quad[j] *= ctx->inverse_scale;
    const int32_t count = m < spec->value_count ? m : spec->value_count;
    for (int32_t j = 0; j < count; ++j)
        spec->values[j] = w->subj_trace[j] + w->subj_quad[j] + w->subj_reml[j];
    const int32_t status =
        engine_callees(ctx)->write_record(ctx, spec->file, spec->record, spec->record_length);
    if (status != 0) return status;
    ++spec->records_written;
    return 0;
}

// Runs the in-memory pass for a gradient (request 2) or Hessian (3).
int32_t in_memory_pass(PelFitContext* ctx, DerivativeWork* w, bool refresh_terms) {
    const EngineCallees* calls = engine_callees(ctx);
    EngineSubject* s = ctx->engine_subject;
    LinearFitTerms* terms = ctx->fit_terms;
    const int32_t p = ctx->fixed_count;
    const int32_t c = ctx->covparm_count;
    const int64_t pp = static_cast<int64_t>(p) * (p + 1) / 2;
    const int64_t m = ctx->max_subject_rows;
    const bool hess = w->request == 3;
    if (m > 2147483647 || m < 0) return kEngineGradientFailed;
    if (c < 1) return 0;

    Storage st{ctx->procedure_pool, {}, 0};
    // L: the Cholesky factor of (X'V^-1X)^- from the solution store.
    double* L = nullptr;
    double* b = nullptr;
    if (p > 0) {
        L = st.take(pp);
        b = st.take(p);
        double* diag = st.take(p);
        if (L == nullptr || b == nullptr || diag == nullptr) return kEngineNoStorage;
        std::memcpy(L, ctx->xy_swept, static_cast<size_t>(pp) * 8);
        const int64_t at = solution_row_offset(ctx);
        std::memcpy(b, ctx->xy_swept + at, static_cast<size_t>(p) * 8);
        // L with L L' = (X'V^-1X)^-: the restricted terms need it, and so
        // does the change of b with the parameters in the Hessian.
        double ld = 0.0;
        if (sweep_rank_logdet(L, p, diag, &ld, ctx->chol_tolerance, 1, nullptr) < 0)
            return kEngineNoStorage;
        if (w->restricted) {
            if (refresh_terms) terms->logdet_fixed = -ld;
            ctx->xy_store_state = 2;
        }
    }
    const CovParmEntry* entries[512];
    const int32_t h = collect_positions(ctx, entries, 512);
    if (h != c) return kEngineInternal;

    const int64_t mp = m > 0 ? m : 1;
    const int64_t msize = mp * (mp + 1) / 2;
    double* r = st.take(mp);
    double* vr = st.take(mp);
    double* col = st.take(mp);
    double* C = st.take(mp * (p > 0 ? p : 1));   // V^-1 X L, by columns of m
    double* XL = st.take(mp * (p > 0 ? p : 1));
    double* dV = st.take(msize * (hess ? c : 1));  // all first derivatives for a Hessian
    double* d2 = st.take(msize);
    // Hessian work: per position V_j V^-1 r and V_j C (m + m p values).
    double* Dv = hess ? st.take(mp * c) : nullptr;
    double* DC = hess && w->restricted ? st.take(mp * p * c) : nullptr;
    double* A = hess ? st.take(mp * mp * c) : nullptr;  // V^-1 V_j, dense, per position
    // V^-1 and V_j expanded to dense squares for the products A_j.
    double* Vd = hess ? st.take(mp * mp) : nullptr;
    double* Dd = hess ? st.take(mp * mp) : nullptr;
    // V^-1 Z and V^-1 Z dG of the G-side terms (n x q each).
    const int64_t mq = mp * (ctx->re_count > 0 ? ctx->re_count : 1);
    double* VZ = hess ? st.take(mq) : nullptr;
    double* VZG = hess ? st.take(mq) : nullptr;
    if (r == nullptr || vr == nullptr || col == nullptr || C == nullptr || XL == nullptr ||
        dV == nullptr || d2 == nullptr || (hess && (Dv == nullptr || A == nullptr)) ||
        (hess && w->restricted && DC == nullptr) || (hess && (Vd == nullptr || Dd == nullptr || VZ == nullptr || VZG == nullptr)))
        return kEngineNoStorage;

    if (refresh_terms) {
        terms->resid_quad = 0.0;
        if (ctx->accumulate_logdet_v) terms->logdet_v = 0.0;
    }
    const int32_t passes = ctx->single_block ? 1 : ctx->subject_count;
    for (int32_t i = 0; i < passes; ++i) {
        if (ctx->single_block) {
            // One V over all rows, gathered from the sub-subject blocks.
            const int32_t status = pass_over_subjects(ctx, 5, 1, 1, ctx->re_count > 0);
            if (status != 0) return status;
        } else {
            if (calls->load_subject(ctx, i) != 0) return kEngineLoadFailed;
            if (s->subject_rows <= 0) continue;
            calls->invert_v_subject(ctx, i);
            // The inversion is tested as the objective tests it: a V that is
            // not positive definite never reaches the derivative terms.
            if (s->rv_state != kRvInverseSweep || (s->v_flags & kFlagInvertedPd) == 0) {
                report_subject_failure(ctx, i, subjects_named(ctx));
                return hess ? kEngineHessianFailed : kEngineGradientFailed;
            }
        }
        const int64_t n = s->subject_rows;
        if (n <= 0) continue;
        if (n > m) return kEngineInternal;
        if (refresh_terms && ctx->accumulate_logdet_v) terms->logdet_v += s->logdet_v;
        const double* Vi = s->v_or_r_inverse;
        for (int64_t a = 0; a < n; ++a) {
            double x = s->subject_response[a];
            for (int32_t k = 0; k < p; ++k) x -= s->subject_x_rows[a * p + k] * b[k];
            r[a] = x;
        }
        sym_times(Vi, r, vr, n);
        if (refresh_terms) terms->resid_quad += dot(r, vr, n);
        const bool need_c = w->restricted || (hess && w->quad_second_terms);
        if (need_c) {
            for (int64_t a = 0; a < n; ++a)
                for (int32_t k = 0; k < p; ++k) {
                    double x = 0.0;
                    for (int32_t l = k; l < p; ++l)
                        x += s->subject_x_rows[a * p + l] * L[packed_index(l, k)];
                    XL[k * n + a] = x;
                }
            for (int32_t k = 0; k < p; ++k) sym_times(Vi, XL + k * n, C + k * n, n);
        }
        if (w->subj_trace != nullptr) {
            const size_t bytes = static_cast<size_t>(record_slots(ctx)) * 8;
            std::memset(w->subj_trace, 0, bytes);
            std::memset(w->subj_quad, 0, bytes);
            std::memset(w->subj_reml, 0, bytes);
        }
        const int64_t nsize = n * (n + 1) / 2;
        bool expanded = false;   // whether V^-1 of this subject is in Vd
        bool vz_formed = false;  // whether V^-1 Z of this subject is in VZ
        for (int32_t j = 0; j < c; ++j) {
            double* Dj = dV + (hess ? j * msize : 0);
            const bool off = ctx->deriv_mask != nullptr && ctx->deriv_mask[j] == '0';
            if (off) {
                if (hess) std::memset(Dj, 0, static_cast<size_t>(nsize) * 8);
                continue;
            }
            if (calls->v_derivative(ctx, entries[j], Dj) != 0)
                return hess ? kEngineHessianFailed : kEngineGradientFailed;
            const double tr = trace_product(Vi, Dj, n);
            sym_times(Dj, vr, col, n);
            const double qd = -dot(vr, col, n);
            double rm = 0.0;
            if (w->restricted)
                for (int32_t k = 0; k < p; ++k) {
                    double* dc = hess ? DC + (static_cast<int64_t>(j) * p + k) * mp : XL + k * n;
                    // XL is no longer needed once C is formed; reuse it.
                    sym_times(Dj, C + k * n, dc, n);
                    rm -= dot(C + k * n, dc, n);
                }
            w->grad_trace[j] += tr;
            w->grad_quad[j] += qd;
            if (w->restricted) w->grad_reml[j] += rm;
            if (w->subj_trace != nullptr) {
                w->subj_trace[j] += tr;
                w->subj_quad[j] += qd;
                w->subj_reml[j] += rm;
            }
            if (!hess) continue;
            std::memcpy(Dv + j * mp, col, static_cast<size_t>(n) * 8);
            // A_j = V^-1 V_j (dense n x n by rows), one matrix product.
            double* Aj = A + j * mp * mp;
            if (!expanded) {
                expand_symmetric(Vi, n, Vd);
                expanded = true;
            }
            const int32_t q = ctx->re_count;
            const bool low_rank = q > 0 && 4 * int64_t(q) < n && s->subject_z_rows != nullptr &&
                                  !entries[j]->r_side && calls->g_matrix != nullptr &&
                                  calls->g_matrix(ctx, entries[j], Dd) == 0;
            if (low_rank) {
                // V_j = Z dG Z': A_j = ((V^-1 Z) dG) Z', products of inner
                // order q. V^-1 Z is formed once per subject.
                if (!vz_formed) {
                    product(Vd, s->subject_z_rows, VZ, n, n, q, false);
                    vz_formed = true;
                }
                expand_symmetric(Dd, q, Dd + int64_t(q) * (q + 1) / 2);
                product(VZ, Dd + int64_t(q) * (q + 1) / 2, VZG, n, q, q, false);
                product(VZG, s->subject_z_rows, Aj, n, q, n, true);
            } else {
                expand_symmetric(Dj, n, Dd);
                product(Vd, Dd, Aj, n, n, n, false);
            }
            if (w->fixed_cross != nullptr)
                for (int32_t k = 0; k < p; ++k) w->fixed_cross[j * p + k] += dot(C + k * n, col, n);
            if (w->restricted)
                for (int32_t k = 0; k < p; ++k)
                    for (int32_t l = 0; l <= k; ++l)
                        w->reml_blocks[j * pp + packed_index(k, l)] +=
                            dot(C + l * n, DC + (static_cast<int64_t>(j) * p + k) * mp, n);
        }
        if (w->subj_trace != nullptr) {
            const int32_t status = emit_in_memory_record(ctx, w);
            if (status != 0) return hess ? kEngineHessianFailed : kEngineGradientFailed;
        }
        if (!hess) continue;
        double* tmp = col;  // V^-1 (V_k v) for the pair terms
        for (int32_t j = 0; j < c; ++j) {
            if (ctx->deriv_mask != nullptr && ctx->deriv_mask[j] == '0') continue;
            for (int32_t k = 0; k <= j; ++k) {
                if (ctx->deriv_mask != nullptr && ctx->deriv_mask[k] == '0') continue;
                const int64_t at = packed_index(j, k);
                const double* Aj = A + j * mp * mp;
                const double* Ak = A + k * mp * mp;
                double t2 = 0.0;
                for (int64_t a = 0; a < n; ++a)
                    for (int64_t bb = 0; bb < n; ++bb) t2 += Aj[a * n + bb] * Ak[bb * n + a];
                double ht = -t2;
                double hq = 0.0;
                double hr = 0.0;
                if (w->quad_second_terms) {
                    sym_times(Vi, Dv + k * mp, tmp, n);
                    hq = 2.0 * dot(Dv + j * mp, tmp, n);
                }
                if (w->restricted)
                    for (int32_t l = 0; l < p; ++l) {
                        sym_times(Vi, DC + (static_cast<int64_t>(k) * p + l) * mp, tmp, n);
                        hr += 2.0 * dot(DC + (static_cast<int64_t>(j) * p + l) * mp, tmp, n);
                    }
                const int32_t has2 =
                    w->quad_second_terms ? calls->v_second_derivative(ctx, entries[j], entries[k], d2) : 0;
                if (has2 < 0) return kEngineHessianFailed;
                if (has2 > 0) {
                    ht += trace_product(Vi, d2, n);
                    if (w->quad_second_terms) {
                        sym_times(d2, vr, tmp, n);
                        hq -= dot(vr, tmp, n);
                    }
                    if (w->restricted)
                        for (int32_t l = 0; l < p; ++l) {
                            sym_times(d2, C + l * n, tmp, n);
                            hr -= dot(C + l * n, tmp, n);
                        }
                }
                w->hess_trace[at] += ht;
                w->hess_quad[at] += hq;
                if (w->restricted) w->hess_reml[at] += hr;
            }
        }
    }
    return 0;
}

void finish_gradient(PelFitContext* ctx, DerivativeWork* w) {
    const int32_t c = ctx->covparm_count;
    const double s = ctx->scale_handling == 2 ? ctx->inverse_scale : 1.0;
    if (ctx->scale_handling == 2)
        for (int32_t j = 0; j < c; ++j) w->grad_quad[j] *= s;
    if (ctx->optim == nullptr || ctx->optim->gradient == nullptr) return;
    for (int32_t j = 0; j < c; ++j)
        ctx->optim->gradient[j] =
            w->grad_trace[j] + w->grad_quad[j] + (w->restricted ? w->grad_reml[j] : 0.0);
}

int32_t start_pass(PelFitContext* ctx, DerivativeWork* w, int32_t request) {
    std::memset(w, 0, sizeof *w);
    LinearFitTerms* t = ctx->fit_terms;
    if (t == nullptr || ctx->engine_subject == nullptr || ctx->xy_swept == nullptr)
        return kEngineInternal;
    w->request = request;
    w->mode = ctx->processing_mode;
    w->restricted = ctx->restricted && ctx->fixed_count > 0;
    w->params_changed = params_differ(ctx) ? 1 : 0;
    w->quad_second_terms = !ctx->scoring && !ctx->fixed_only_pass;
    w->pool = ctx->procedure_pool;
    w->grad_trace = t->grad_trace_store;
    w->grad_quad = t->grad_quad_store;
    w->grad_reml = t->grad_reml_store;
    w->hess_trace = t->hess_trace_store;
    w->hess_quad = t->hess_quad_store;
    w->hess_reml = t->hess_reml_store;
    if (w->grad_trace == nullptr || w->grad_quad == nullptr ||
        (w->restricted && w->grad_reml == nullptr))
        return kEngineInternal;
    if (request == 3 && (w->hess_trace == nullptr || w->hess_quad == nullptr ||
                         (w->restricted && w->hess_reml == nullptr)))
        return kEngineInternal;
    return 0;
}

// Whether a derivative pass takes the per-subject route: processing modes 1
// and 3 without subject-gradient records.
bool per_subject_route(const PelFitContext* ctx) {
    return (ctx->processing_mode == 1 || ctx->processing_mode == 3) && !ctx->subject_gradients;
}

// Whether a derivative pass takes the route of R's blocks: processing modes 2
// and 4 (R with parameters of its own; both give R-side terms) without
// subject-gradient records.
bool block_route(const PelFitContext* ctx) {
    return (ctx->processing_mode == 2 || ctx->processing_mode == 4) && !ctx->subject_gradients;
}

// The objective a derivative pass starts from when the parameters moved:
// that of the mode (retried in memory when the route cannot use G or R) in
// modes 1 to 4, else the in-memory one.
int32_t objective_for_pass(PelFitContext* ctx) {
    const bool blocks = ctx->processing_mode == 2 || ctx->processing_mode == 4;
    return per_subject_route(ctx) || blocks ? lmm_objective(ctx) : lmm_objective_in_memory(ctx);
}

// The pass of the mode's route: the per-subject route in modes 1 and 3, the
// route of R's blocks in modes 2 and 4; 32 when there is none or it cannot
// serve (its partial sums are then cleared for the in-memory route).
int32_t route_pass(PelFitContext* ctx, DerivativeWork* w, bool refresh) {
    int32_t status = kEngineRetryInMemory;
    if (per_subject_route(ctx))
        status = subject_route_pass(ctx, w, refresh);
    else if (block_route(ctx))
        status = block_route_pass(ctx, w, refresh);
    else
        return status;
    if (status != kEngineRetryInMemory) return status;
    prepare_derivative_pass(ctx, w);
    const int64_t p = ctx->fixed_count;
    const int64_t c = ctx->covparm_count;
    if (w->reml_blocks != nullptr) std::memset(w->reml_blocks, 0, static_cast<size_t>(c * p * (p + 1) / 2) * 8);
    if (w->fixed_cross != nullptr) std::memset(w->fixed_cross, 0, static_cast<size_t>(c * p) * 8);
    return status;
}

}  // namespace

int32_t covparm_walk_step(const char* deriv_mask, const CovParmEntry* entry, int32_t* position,
                          int32_t side) {
    if (entry == nullptr) return 0;
    if (entry->counted && !entry->skipped) {
        const bool masked = deriv_mask != nullptr && deriv_mask[*position] == '0';
        if (masked || entry->r_side != side) return entry->next != nullptr ? 1 : 0;
        return 2;
    }
    if (entry->next == nullptr) return 0;
    *position -= 1;
    return 1;
}

int32_t prepare_derivative_pass(PelFitContext* ctx, DerivativeWork* w) {
    const int32_t c = ctx->covparm_count;
    std::memset(w->grad_trace, 0, static_cast<size_t>(c) * 8);
    std::memset(w->grad_quad, 0, static_cast<size_t>(c) * 8);
    if (w->restricted) std::memset(w->grad_reml, 0, static_cast<size_t>(c) * 8);
    if (w->request == 3) {
        const size_t hs = static_cast<size_t>(c) * (c + 1) / 2 * 8;
        std::memset(w->hess_trace, 0, hs);
        std::memset(w->hess_quad, 0, hs);
        if (w->restricted) std::memset(w->hess_reml, 0, hs);
    }
    // The pass works at the parameters of the last objective evaluation:
    // when they moved since, the mode's objective is evaluated again, with
    // every held matrix marked stale and the parameters of the last
    // evaluation poisoned first, so that a failed evaluation cannot leave
    // them looking current.
    OptimState* o = ctx->optim;
    const bool no_params = o == nullptr || o->param_count < 1;
    if ((w->params_changed || no_params) && !w->objective_fresh) {
        if (!no_params && ctx->objective_params != nullptr)
            for (int32_t i = 0; i < o->param_count; ++i)
                ctx->objective_params[i] = -std::numeric_limits<double>::max();
        if (ctx->engine_subject != nullptr) ctx->engine_subject->rv_state = kRvStale;
        const int32_t status = objective_for_pass(ctx);
        if (status != 0) return status;
        w->objective_fresh = 1;
    }
    // A restricted pass needs the factor L of (X'V^-1X)^- (L L' = the
    // generalized inverse): the X block of xy_store is brought into that
    // form once per evaluation (state 2), from the solution store when the
    // evaluation did not leave it swept in xy_store.
    const int32_t p = ctx->fixed_count;
    if (w->restricted && p > 0 && ctx->xy_store != nullptr && ctx->xy_store_state != 2) {
        const int64_t pp = static_cast<int64_t>(p) * (p + 1) / 2;
        if (ctx->xy_store_state != 1) {
            if (ctx->xy_swept == nullptr) return kEngineInternal;
            std::memcpy(ctx->xy_store, ctx->xy_swept, static_cast<size_t>(pp) * 8);
        }
        double* diag = static_cast<double*>(engine_alloc(w->pool, 8 * int64_t(p), false));
        if (diag == nullptr) return kEngineNoStorage;
        sweep_rank_logdet(ctx->xy_store, p, diag, nullptr, ctx->chol_tolerance, 1, nullptr);
        engine_release(w->pool, diag);
        ctx->xy_store_state = 2;
    }
    return 0;
}

int32_t lmm_gradient(PelFitContext* ctx) {
    DerivativeWork w;
    int32_t status = start_pass(ctx, &w, 2);
    if (status != 0) return status;
    const uint8_t single = ctx->single_obs_mode;
    const uint8_t from_file = ctx->rows_from_work_file;
    bool fresh = false;
    Storage st{ctx->procedure_pool, {}, 0};
    if (ctx->subject_gradients) {
        const int32_t m = record_slots(ctx);
        w.subj_trace = st.take(3 * static_cast<int64_t>(m), true);
        if (w.subj_trace == nullptr) return kEngineNoStorage;
        w.subj_quad = w.subj_trace + m;
        w.subj_reml = w.subj_quad + m;
    }
    if (prepare_derivative_pass(ctx, &w) != 0) return kEngineGradientFailed;
    fresh = w.objective_fresh != 0;
    ctx->single_obs_mode = 0;
    ctx->rows_from_work_file = 0;
    ctx->pass_kind = 0;
    status = route_pass(ctx, &w, !fresh);
    if (status == kEngineRetryInMemory) {
        ctx->pass_kind = 0;
        status = in_memory_pass(ctx, &w, !fresh);
    }
    ctx->single_obs_mode = single;
    ctx->rows_from_work_file = from_file;
    if (status != 0) return status;
    finish_gradient(ctx, &w);
    return 0;
}

void finish_hessian(PelFitContext* ctx, DerivativeWork* w) {
    const int32_t c = ctx->covparm_count;
    const int32_t p = ctx->fixed_count;
    const int64_t pp = static_cast<int64_t>(p) * (p + 1) / 2;
    const bool fixed_only = ctx->fixed_only_pass != 0;
    const bool scoring = ctx->scoring != 0;
    const bool profiled = ctx->scale_handling == 2 && !fixed_only;
    const double s = profiled ? ctx->inverse_scale : 1.0;
    OptimState* o = ctx->optim;
    const double resid = ctx->fit_terms->resid_quad;
    for (int32_t j = 0; j < c; ++j)
        for (int32_t k = 0; k <= j; ++k) {
            const int64_t at = packed_index(j, k);
            // The change of b with the parameters, and tr(B_j B_k) of the
            // restricted term.
            double quad = 0.0;
            if (w->quad_second_terms) {
                double fc = 0.0;
                for (int32_t a = 0; a < p; ++a)
                    fc += w->fixed_cross[j * p + a] * w->fixed_cross[k * p + a];
                quad = s * (w->hess_quad[at] - 2.0 * fc);
            }
            double reml = 0.0;
            if (w->restricted) {
                double tb = 0.0;
                const double* Bj = w->reml_blocks + j * pp;
                const double* Bk = w->reml_blocks + k * pp;
                for (int32_t a = 0; a < p; ++a)
                    for (int32_t bb = 0; bb < p; ++bb) tb += sym_at(Bj, a, bb) * sym_at(Bk, bb, a);
                reml = w->hess_reml[at] - tb;
            }
            double h;
            if (scoring)
                // tr(V^-1 V_j V^-1 V_k), and with the restricted term
                // tr(P V_j P V_k) when scoring_reml_minus is set.
                h = -w->hess_trace[at] + (ctx->scoring_reml_minus ? -reml : reml);
            else if (fixed_only)
                h = -w->hess_trace[at] - reml;
            else
                h = w->hess_trace[at] + quad + reml;
            if (profiled && resid > 0.0 && !profiled_scale_held(ctx)) {
                // Second derivative of nu log Q: minus nu Q_j Q_k / Q^2 (a
                // scale held by a likelihood-ratio search leaves Q / scale,
                // linear in Q).
                const double qj = w->grad_quad[j] / s;
                const double qk = w->grad_quad[k] / s;
                const double corr = s * qj * qk / resid;
                if (ctx->fit_terms->profile_correction != nullptr)
                    ctx->fit_terms->profile_correction[at] = corr;
                h -= corr;
            }
            if (ctx->deriv_mask != nullptr && (ctx->deriv_mask[j] == '0' || ctx->deriv_mask[k] == '0'))
                h = 0.0;
            if (o != nullptr && o->hessian != nullptr) o->hessian[at] = h;
        }
}

int32_t lmm_hessian(PelFitContext* ctx) {
    DerivativeWork w;
    int32_t status = start_pass(ctx, &w, 3);
    if (status != 0) return status;
    const int32_t c = ctx->covparm_count;
    const int32_t p = ctx->fixed_count;
    const int64_t pp = static_cast<int64_t>(p) * (p + 1) / 2;
    Storage st{ctx->procedure_pool, {}, 0};
    if (w.restricted) {
        w.reml_blocks = st.take(static_cast<int64_t>(c) * pp, true);
        if (w.reml_blocks == nullptr) return kEngineNoStorage;
    }
    if (w.quad_second_terms || w.restricted) {
        w.fixed_cross = st.take(static_cast<int64_t>(c) * (p > 0 ? p : 1), true);
        if (w.fixed_cross == nullptr) return kEngineNoStorage;
        if (!w.quad_second_terms) w.fixed_cross = nullptr;
    }
    if (ctx->subject_gradients) {
        const int32_t m = record_slots(ctx);
        w.subj_trace = st.take(3 * static_cast<int64_t>(m), true);
        if (w.subj_trace == nullptr) return kEngineNoStorage;
        w.subj_quad = w.subj_trace + m;
        w.subj_reml = w.subj_quad + m;
    }
    const bool current = ctx->convergence_status == 0 || ctx->convergence_status == 3;
    if (prepare_derivative_pass(ctx, &w) != 0) return kEngineHessianFailed;
    const bool refresh = !current && !w.objective_fresh;
    const uint8_t single = ctx->single_obs_mode;
    const uint8_t from_file = ctx->rows_from_work_file;
    ctx->single_obs_mode = 0;
    ctx->rows_from_work_file = 0;
    ctx->pass_kind = 0;
    // The route's partial sums are dropped with it when it cannot serve.
    status = route_pass(ctx, &w, refresh);
    if (status == kEngineRetryInMemory) {
        ctx->pass_kind = 0;
        status = in_memory_pass(ctx, &w, refresh);
    }
    ctx->single_obs_mode = single;
    ctx->rows_from_work_file = from_file;
    if (status == kEngineGradientFailed) status = kEngineHessianFailed;
    if (status != 0) return status;
    finish_gradient(ctx, &w);
    finish_hessian(ctx, &w);
    return 0;
}

}  // namespace ovr::peltrax
