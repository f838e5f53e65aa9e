// Deletion diagnostics by refitting: the model is fitted again without the
// deletion set by the fit's own state machine, from the full-data covariance
// parameters and with at most ITER= iterations; the refit's fixed effects,
// their covariance and the covariance parameters are set against those of
// the full fit, and the estimation record is put back exactly as it was.
//
// The refit reads the subjects through a loader that calls the fit's own and
// leaves out the deleted rows (their responses, design rows, random-effects
// rows, weights and R-side positions), so the driver's rows and files are
// never changed.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/host/float_utils.h"
#include "common/numeric/exp_pow.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_kenward_roger.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/inference/kor_inference.h"
#include "korvel/influence/kor_influence_internal.h"
#include "korvel/records/kor_fit_context.h"
#include "korvel/records/kor_neighbour_records.h"

namespace kinf {

namespace {

constexpr double kLargest = DBL_MAX;

double packed(double n) { return n * (n + 1) / 2; }

// The refit's covariance of the fixed effects of the kind the full fit
// reports: the Kenward-Roger adjustment at the refit's parameters, or the
// sandwich over the subjects the refit keeps (EMPIRICAL); the model-based
// one otherwise. The degrees-of-freedom terms the adjustment writes are
// the full fit's again on return.
void refit_covariance_of_fit_kind(KorInfluenceRun* run) {
    KorFitContext* ctx = run->ctx;
    KorEstimationState* s = run->est;
    const bool kr = ctx->ddfm == kDdfmKenwardRoger || ctx->ddfm == kDdfmKenwardRoger2;
    const uint8_t done = s->fit_done;
    s->fit_done = 1;
    if (kr && ctx->ddfm_terms) {
        const KorDdfmTerms saved = *ctx->ddfm_terms;
        if (kor_derivatives_at_params(s) == 0) {
            kor_asymptotic_covariance(s);
            kor_kenward_roger_covb(ctx);
        }
        *ctx->ddfm_terms = saved;
    } else if (!kr) {
        kor_empirical_covb(ctx);
    }
    s->fit_done = done;
}

}  // namespace

std::vector<std::pair<void*, size_t>> estimation_record_arrays(const KorEstimationState* s) {
    const double p = s->fixed_count, q = s->subject_random_count, k = s->cov_parm_count;
    const double n = std::max(s->max_subject_rows, 1);
    const double d = sizeof(double);
    std::vector<std::pair<void*, double>> a = {
        {s->cov_parms, (k + 1) * d},
        {s->previous_cov_parms, (k + 1) * d},
        {s->lower_bounds, k * d},
        {s->upper_bounds, k * d},
        {s->cross_products, packed(p + 1) * d},
        {s->fixed_solution, p * d},
        {s->xvx_inverse, packed(p) * d},
        {s->fixed_pivots, p + 2},
        {s->pivot_marks, k + 3},
        {s->gradient, k * d},
        {s->hessian, packed(k + 2) * d},
        {s->grad1, k * d},
        {s->grad2, k * d},
        {s->hess1, packed(k) * d},
        {s->hess2, packed(k) * d},
        {s->asymptotic_cov, packed(k) * d},
        {s->derivative_work, (packed(k + 2) + 4 * (k + 2) + p * p) * d},
        {s->active_index, 2 * k * sizeof(int32_t)},
        {s->bounded_work, 2 * k * d},
        {s->work_index, k * sizeof(int32_t)},
        {s->free_marks, k},
        {s->sum_trace, k * d},
        {s->sum_quad, k * d},
        {s->sum_trace2, packed(k) * d},
        {s->sum_trace_ab, packed(k) * d},
        {s->sum_quad_ab, packed(k) * d},
        {s->sum_cross, packed(k) * d},
        {s->fixed_a, k * packed(p) * d},
        {s->fixed_ab, packed(k) * packed(p) * d},
        {s->fixed_second, packed(k) * packed(p) * d},
        {s->fixed_w, k * p * d},
        {s->zero_derivative, k},
        {s->work, (4 * (n + p + q + k + 2) + packed(k + 2) + packed(p + 1) + 2 * p * p) * d},
        {s->v_matrix, 2 * packed(n) * d},
        {s->v_inverse, n * n * d},
        {s->whitened_x, n * (p + 2) * d},
        {s->deriv_mats, 2 * k * n * n * d},
        {s->deriv_x, 2 * k * n * p * d},
        {s->deriv_vec, 2 * k * n * d},
        {s->deriv_pair, (packed(n) + n * n) * d},
        {s->expected_info, packed(k) * d},
        {s->g_matrix, packed(q) * d},
        {s->g_derivs, (k + 1) * packed(q) * d},
    };
    std::vector<std::pair<void*, size_t>> out;
    for (const auto& [ptr, bytes] : a)
        if (ptr && bytes >= 1) out.emplace_back(ptr, size_t(bytes));
    return out;
}

namespace {

// The refit in progress: the loader below reads it (the set loop is serial).
KorInfluenceWork* g_refit = nullptr;

// Copies the rows of `width` values that `keep` marks from `from` to `to`,
// in order (`to` may be `from`: the kept rows move forward); returns their
// count.
template <class T>
int32_t copy_kept_rows(const T* from, T* to, int64_t width, const std::vector<uint8_t>& keep) {
    int64_t c = 0;
    for (size_t a = 0; a < keep.size(); ++a) {
        if (!keep[a]) continue;
        if (from != to || int64_t(a) != c)
            std::copy(from + int64_t(a) * width, from + (int64_t(a) + 1) * width, to + c * width);
        ++c;
    }
    return int32_t(c);
}

// The driver's loaded rows that the R-side structures read (their flags,
// places, coordinates and covariates, the weights and MODRES= values)
// without the deleted ones, and the REPEATED subjects' row counts: R of the
// rows that stay keeps their places, so a deleted row leaves a gap as a row
// without a response does. The next load restores the rows.
void drop_driver_rows(KorFitContext* ctx, const std::vector<uint8_t>& keep) {
    const int32_t n = int32_t(keep.size());
    if (ctx == nullptr || ctx->rows_loaded != n || n <= 0) return;
    auto compact = [&](auto* v, int64_t width) {
        if (v != nullptr && width > 0) copy_kept_rows(v, v, width, keep);
    };
    for (int32_t r = 0; r < ctx->n_cov_structures; ++r) {
        KorCovStructure& c = ctx->cov_structures[r];
        if (!c.r_side) continue;
        compact(c.obs_flags, 1);
        compact(c.obs_position, 1);
        const bool local = c.type_code == kCovLocalExp || c.type_code == kCovLocalQuad;
        compact(c.coords, local ? std::max(c.effect_count, 1) : c.coord_count);
    }
    if (ctx->has_weight) compact(ctx->obs_weights, 1);
    if (ctx->modres_present) compact(ctx->modres_values, 1);
    int32_t base = 0, kept = 0;
    for (int32_t g = 0; g < std::max(ctx->r_subjects_in_block, 1) && base < n; ++g) {
        const int32_t m = ctx->r_subjects_in_block <= 1 ? n : ctx->subject_obs_counts[g];
        int32_t stay = 0;
        for (int32_t a = base; a < std::min(base + m, n); ++a) stay += keep[size_t(a)];
        ctx->subject_obs_counts[g] = stay;
        kept += stay;
        base += m;
    }
    ctx->rows_loaded = kept;
}

// The fit's own loader, then the subject's rows without the deleted ones.
int32_t deletion_loader(KorEstimationState* s) {
    KorInfluenceWork* w = g_refit;
    if (w->load(s) != 0) return 1;
    const int32_t i = s->subject_index;
    if (i < 0 || size_t(i) >= w->deleted.size() || w->deleted[size_t(i)].empty()) return 0;
    const std::vector<int32_t>& gone = w->deleted[size_t(i)];
    const KorSubjectRows in = s->rows;
    const int32_t p = s->fixed_count, q = s->subject_random_count, n = in.n;
    w->x.resize(size_t(std::max(n * p, 1)));
    w->z.resize(size_t(std::max(n * q, 1)));
    w->y.resize(size_t(std::max(n, 1)));
    w->w.resize(size_t(std::max(n, 1)));
    w->position.resize(size_t(std::max(n, 1)));
    std::vector<uint8_t> keep(size_t(std::max(n, 0)), 1);
    for (const int32_t a : gone)
        if (a >= 0 && a < n) keep[size_t(a)] = 0;
    const int32_t c = copy_kept_rows(in.y, w->y.data(), 1, keep);
    if (p > 0) copy_kept_rows(in.x, w->x.data(), p, keep);
    if (in.z && q > 0) copy_kept_rows(in.z, w->z.data(), q, keep);
    if (in.weights) copy_kept_rows(in.weights, w->w.data(), 1, keep);
    // R-side structures place a row by its time index: the rows that stay
    // keep theirs (row order when the loader gives none).
    if (in.position) {
        copy_kept_rows(in.position, w->position.data(), 1, keep);
    } else {
        for (int32_t a = 0, k = 0; a < n; ++a)
            if (keep[size_t(a)]) w->position[size_t(k++)] = a;
    }
    s->rows.n = c;
    s->rows.x = w->x.data();
    s->rows.z = in.z ? w->z.data() : nullptr;
    s->rows.y = w->y.data();
    s->rows.weights = in.weights ? w->w.data() : nullptr;
    s->rows.position = w->position.data();
    drop_driver_rows(s->cov_context, keep);
    return 0;
}

// The fit's own factoring of V_i. A refit's trial parameters may give a V_i
// that is not positive definite; the refit tells so by its note, not by the
// fit's warning.
int32_t quiet_cholesky(KorEstimationState* s, double* a, int32_t n, double tol) {
    const int32_t r = g_refit->cholesky(s, a, n, tol);
    if (r != 0) s->not_pd_message_armed = 0;
    return r;
}

// The generalised inverse of packed A (order n) in place through the fit's
// sweep; its rank, log determinant and pivot string.
int32_t sweep_inverse(KorInfluenceRun* run, double* A, int32_t n, double* log_det, std::string* pivots) {
    KorEstimationState* s = run->est;
    std::string piv(size_t(std::max(n, 1)), '0');
    std::vector<double> work(size_t(std::max(n, 1)) + 2), diag(size_t(std::max(n, 1)) + 2);
    *log_det = 0;
    const int32_t rank =
        n == 0 ? 0 : kor_sweep_packed_with(s->sweep, A, 0, n, n, piv.data(), work.data(), diag.data(),
                                           s->singular_tolerance, log_det, 1);
    piv.resize(size_t(n));
    if (pivots) *pivots = piv;
    return rank;
}

double trace_packed_product(const double* A, const double* B, int32_t n) {
    double t = 0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) t += A[pk(i, j)] * B[pk(j, i)];
    return t;
}

double quad_packed(const double* A, const std::vector<double>& x, int32_t n) {
    double s = 0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) s += x[size_t(i)] * A[pk(i, j)] * x[size_t(j)];
    return s;
}

}  // namespace

bool influence_work_save(KorInfluenceRun* run, KorInfluenceWork* w) {
    KorEstimationState* s = run->est;
    const int32_t p = s->fixed_count, k = s->cov_parm_count;
    w->record = *s;
    w->arrays.clear();
    for (const auto& [ptr, bytes] : estimation_record_arrays(s)) {
        const auto* b = static_cast<const unsigned char*>(ptr);
        w->arrays.emplace_back(ptr, std::vector<unsigned char>(b, b + bytes));
    }
    w->load = s->entries.load_subject_rows;
    w->cholesky = s->entries.packed_cholesky;
    w->ctx_current_subject = run->ctx->current_subject;
    w->ctx_rows_loaded = run->ctx->rows_loaded;
    KorFitContext* ctx = run->ctx;
    w->ctx_subject_index = ctx->subject_index;
    w->ctx_covparms.assign(ctx->covparms, ctx->covparms ? ctx->covparms + ctx->n_cov_params + 1 : nullptr);
    w->ctx_g_matrix.assign(ctx->g_matrix, ctx->g_matrix ? ctx->g_matrix + kor_g_matrix_length(ctx) : nullptr);
    w->objective = s->objective;
    w->x_rank = s->x_rank;
    w->beta.assign(s->fixed_solution, s->fixed_solution + p);
    w->theta.assign(s->cov_parms, s->cov_parms + k);
    w->lower_bounds.assign(s->lower_bounds, s->lower_bounds + k);
    w->upper_bounds.assign(s->upper_bounds, s->upper_bounds + k);
    w->cov_beta_inverse.assign(s->xvx_inverse, s->xvx_inverse + int64_t(p) * (p + 1) / 2);
    sweep_inverse(run, w->cov_beta_inverse.data(), p, &w->cov_beta_log_det, &w->full_pivots);
    w->asy_cov_inverse.assign(s->asymptotic_cov, s->asymptotic_cov + int64_t(k) * (k + 1) / 2);
    w->cov_rank = sweep_inverse(run, w->asy_cov_inverse.data(), k, &w->asy_cov_log_det, nullptr);
    w->deleted.assign(size_t(std::max(s->subject_count, 0)), {});
    w->touched.clear();
    return std::isfinite(w->objective) && w->objective != kLargest;
}

void restore_fit_from_work(KorInfluenceRun* run, KorInfluenceWork* w) {
    KorEstimationState* s = run->est;
    // The subject the driver had loaded, loaded again by the fit's loader.
    *s = w->record;
    if (w->ctx_rows_loaded > 0 && w->load) {
        s->subject_index = w->ctx_current_subject;
        w->load(s);
    }
    *s = w->record;
    for (auto& [ptr, bytes] : w->arrays) std::memcpy(ptr, bytes.data(), bytes.size());
    KorFitContext* ctx = run->ctx;
    ctx->current_subject = w->ctx_current_subject;
    ctx->subject_index = w->ctx_subject_index;
    // The covariance structures read their parameters from the context; the
    // caches built from them are rebuilt on their next use.
    if (ctx->covparms && !std::equal(w->ctx_covparms.begin(), w->ctx_covparms.end(), ctx->covparms)) {
        std::copy(w->ctx_covparms.begin(), w->ctx_covparms.end(), ctx->covparms);
        ctx->cov_cache_stale = 1;
    }
    if (ctx->g_matrix) std::copy(w->ctx_g_matrix.begin(), w->ctx_g_matrix.end(), ctx->g_matrix);
}

double full_data_objective(KorInfluenceRun* run, KorInfluenceWork* w, const double* beta, int32_t obs_subject,
                           int32_t obs_position, double* v, std::vector<double>* cov) {
    KorEstimationState* s = run->est;
    const int32_t p = s->fixed_count, q = s->subject_random_count;
    const int32_t saved_subject = s->subject_index;
    KorSubjectRows saved_rows = s->rows;
    if (q > 0) s->entries.build_g(s, s->g_matrix);
    std::vector<double> xvx(size_t(p) * (p + 1) / 2, 0.0), B;
    double log_det = 0, quad = 0;
    bool usable = true;
    for (int32_t i = 0; i < s->subject_count && usable; ++i) {
        s->subject_index = i;
        if (w->load(s) != 0) {
            usable = false;
            break;
        }
        const int32_t n = s->rows.n;
        if (n == 0) continue;
        if (kor_factor_subject_v(s) != 0) {
            usable = false;
            break;
        }
        const double* L = s->v_matrix;
        for (int32_t a = 0; a < n; ++a) {
            const double d = L[kor_linear::pk(a, a)];
            if (!(d > 0)) usable = false;
            log_det += 2 * std::log(d);
        }
        if (i == obs_subject && v && obs_position >= 0 && obs_position < n) {
            double vv = 0;
            for (int32_t b = 0; b <= obs_position; ++b)
                vv += L[kor_linear::pk(obs_position, b)] * L[kor_linear::pk(obs_position, b)];
            *v = vv;
        }
        // L^-1 [X r] with r = y - X beta.
        const int32_t m = p + 1;
        B.assign(size_t(n) * m, 0.0);
        for (int32_t a = 0; a < n; ++a) {
            double xb = 0;
            for (int32_t c = 0; c < p; ++c) {
                const double x = s->rows.x[int64_t(a) * p + c];
                B[size_t(a) * m + c] = x;
                xb += x * beta[c];
            }
            B[size_t(a) * m + p] = s->rows.y[a] - xb;
        }
        kor_linear::forward_solve_columns(L, n, B.data(), m);
        for (int32_t a = 0; a < n; ++a) {
            const double* b = B.data() + size_t(a) * m;
            quad += b[p] * b[p];
            for (int32_t c = 0; c < p; ++c)
                for (int32_t e = 0; e <= c; ++e) xvx[size_t(pk(c, e))] += b[c] * b[e];
        }
    }
    s->subject_index = saved_subject;
    s->rows = saved_rows;
    if (!usable || !std::isfinite(log_det)) return kLargest;
    double log_det_x = 0;
    sweep_inverse(run, xvx.data(), p, &log_det_x, nullptr);
    if (cov) *cov = xvx;
    return log_det + quad + (s->method == kMethodReml ? log_det_x : 0.0);
}

int32_t refit_note(int32_t code, bool single) {
    switch (code) {
        case 1: return single ? kNoteObsNotUsed : kNoteNoResponse;
        case 2: return kNoteSingular;
        case 3: return kNotePivots;
        case 4: return kNoteHalving;
        case 5: return kNoteGNotPd;
        case 6: return kNoteVNotPd;
        case 7: return kNoteHessianNotPd;
        case 9: return kNoteCovParmRank;
        case 100: return kNoteNotConverged;
        default: return 0;
    }
}

int32_t refit_deletion_set(KorInfluenceRun* run, KorInfluenceWork* w, const KorObsPlace& place,
                           const int32_t* members, int32_t m) {
    KorEstimationState* s = run->est;
    KorInfluenceSpec* items = run->items;
    const KorSetupState* st = run->st;
    KorInfluenceResults& row = run->row;
    const int32_t p = s->fixed_count, k = s->cov_parm_count, q = s->subject_random_count;
    const bool single = items->single_obs != 0;
    const double t = items->tol, miss = missing_value();
    const int32_t r = w->x_rank;
    // The set's usable observations: used by the fit, with a response.
    int32_t c = 0;
    w->touched.clear();
    for (int32_t a = 0; a < m; ++a) {
        const int32_t u = members[a];
        const KorObservation& ob = st->obs[size_t(u)];
        const int32_t subject = place.subject[u];
        if (!ob.used || ob.response_missing || subject < 0) continue;
        std::vector<int32_t>& gone = w->deleted[size_t(subject)];
        if (gone.empty()) w->touched.push_back(subject);
        gone.push_back(place.position[u]);
        ++c;
    }
    row.set_obs_count = c;
    row.iterations = 0;
    if (items->est && row.estimates)
        for (int32_t i = 0; i < p + k; ++i) row.estimates[i] = miss;
    if (c == 0) {
        const double s2 = s->residual_index >= 0 ? s->cov_parms[s->residual_index] : miss;
        row.rmse = std::isfinite(s2) && s2 > t ? std::sqrt(s2) : miss;
        return 1;
    }

    // Silence the fit and start it again from the full-data parameters.
    g_refit = w;
    s->entries.load_subject_rows = &deletion_loader;
    s->entries.report_row = nullptr;
    s->entries.packed_cholesky = &quiet_cholesky;
    s->report_iterations = 0;
    s->not_pd_message_armed = 0;
    s->observation_count = w->record.observation_count - c;
    s->max_iterations = std::max(items->iter, 1);
    s->mivque0_start = 0;
    s->mivque0_method = 0;
    s->bounded_fit = 1;
    // The fit's own start from given values, within the fit's own bounds.
    kor_init_covparms(s, w->theta.data());
    std::copy(w->lower_bounds.begin(), w->lower_bounds.end(), s->lower_bounds);
    std::copy(w->upper_bounds.begin(), w->upper_bounds.end(), s->upper_bounds);
    s->subject_index = 0;
    kor_run_fit(s);
    const int32_t status = s->convergence_status;
    // The estimates at the parameters where the refit stopped.
    if (!s->fit_done || status != 0) kor_objective_at_params(s);
    row.iterations = std::max(s->iteration - 1, 0);
    const bool v_ok = std::isfinite(s->objective) && std::fabs(s->objective) != kLargest;
    int32_t code;
    if (s->x_rank < r) code = 2;
    else if (status == 3) code = 4;
    else if (q > 0 && !s->g_positive_definite) code = 5;
    else if (!v_ok) code = 6;
    else if (status == 4) code = 7;
    else if (row.iterations >= items->iter) code = 10;
    else code = status == 0 ? 0 : 100;

    std::vector<double> d(size_t(std::max(p, 1)), 0.0), e(size_t(std::max(k, 1)), 0.0), beta_u(s->fixed_solution,
                                                                                             s->fixed_solution + p);
    std::vector<double> theta_u(s->cov_parms, s->cov_parms + k);
    double pred_u = miss;
    const double* x = nullptr;
    std::vector<double> row_buffer;
    if (single) {
        x = design_row(st, members[0], row_buffer);
        double v = 0;
        for (int32_t i = 0; i < p; ++i) v += x[i] * beta_u[size_t(i)];
        pred_u = v;
    }
    bool stats = code != 4 && code != 100 && !(code == 2 && !single);
    if (stats && code != 2) {
        // The refit's covariance of beta against the full fit's.
        refit_covariance_of_fit_kind(run);
        std::vector<double> cu(s->xvx_inverse, s->xvx_inverse + int64_t(p) * (p + 1) / 2);
        double log_cu = 0;
        std::string pivots;
        sweep_inverse(run, cu.data(), p, &log_cu, &pivots);
        if (pivots != w->full_pivots) {
            code = 3;
        } else {
            for (int32_t i = 0; i < p; ++i) d[size_t(i)] = w->beta[size_t(i)] - beta_u[size_t(i)];
            if (r > 0) {
                row.cook_d = quad_packed(w->cov_beta_inverse.data(), d, p) / r;
                row.cov_trace = std::fabs(trace_packed_product(w->cov_beta_inverse.data(), s->xvx_inverse, p) - r);
                row.cov_ratio = ovr::numeric::safe_exp(log_cu - w->cov_beta_log_det);
                if (!single) row.mdffits = quad_packed(cu.data(), d, p) / r;
            }
            const double s2u = s->residual_index >= 0 ? s->cov_parms[s->residual_index] : miss;
            row.rmse = std::isfinite(s2u) && s2u > t ? std::sqrt(s2u) : miss;
            if (!single) {
                double press = 0;
                for (int32_t a = 0; a < m; ++a) {
                    const int32_t u = members[a];
                    const KorObservation& ob = st->obs[size_t(u)];
                    if (!ob.used || ob.response_missing || place.subject[u] < 0) continue;
                    const double* xu = design_row(st, u, row_buffer);
                    double pr = 0;
                    for (int32_t i = 0; i < p; ++i) pr += xu[i] * beta_u[size_t(i)];
                    press += (ob.y - pr) * (ob.y - pr);
                }
                row.press = press;
            } else {
                row.predicted_deleted = pred_u;
                if (!std::isnan(row.observed)) row.press_residual = row.observed - pred_u;
                if (!std::isnan(row.predicted)) row.dffits = row.predicted - pred_u;  // the numerator for now
            }
        }
    }
    if (code == 2 || code == 3) stats = false;
    if (stats) {
        if (items->est && row.estimates)
            for (int32_t i = 0; i < p; ++i) row.estimates[i] = beta_u[size_t(i)];
        // The covariance parameters: the refit's asymptotic covariance, on
        // the data without the set.
        if (code != 5 && code != 6 && code != 7 && k > 0) {
            kor_asymptotic_covariance(s);
            std::vector<double> au(s->asymptotic_cov, s->asymptotic_cov + int64_t(k) * (k + 1) / 2);
            for (int32_t i = 0; i < k; ++i) e[size_t(i)] = w->theta[size_t(i)] - theta_u[size_t(i)];
            const double cook_cp = quad_packed(w->asy_cov_inverse.data(), e, k);
            const double trace = trace_packed_product(w->asy_cov_inverse.data(), au.data(), k);
            double log_a = 0;
            const int32_t rank = sweep_inverse(run, au.data(), k, &log_a, nullptr);
            if (rank == w->cov_rank) {
                row.cook_d_cp = cook_cp;
                row.cov_trace_cp = std::fabs(trace - rank);
                row.cov_ratio_cp = ovr::numeric::safe_exp(log_a - w->asy_cov_log_det);
                if (!single) row.mdffits_cp = quad_packed(au.data(), e, k);
                if (items->est && row.estimates)
                    for (int32_t i = 0; i < k; ++i) row.estimates[p + i] = theta_u[size_t(i)];
            } else {
                code = 9;
            }
        }
        // All observations at the refit's parameters and fixed effects.
        const double s2u = s->residual_index >= 0 ? s->cov_parms[s->residual_index] : 1.0;
        if (std::fabs(w->objective) < kLargest && std::isfinite(s2u) && s2u >= s->small_tolerance) {
            double v = miss;
            std::vector<double> cov;
            const int32_t subject = single ? place.subject[members[0]] : -1;
            const int32_t position = single ? place.position[members[0]] : -1;
            const double F =
                full_data_objective(run, w, beta_u.data(), subject, position, single ? &v : nullptr, single ? &cov : nullptr);
            if (F < kLargest) row.likelihood_distance = F - w->objective;
            if (single && F < kLargest) {
                const double h = packed_form(cov.data(), x, x, p);
                if (!std::isnan(row.residual) && !std::isnan(v)) {
                    const double ev = v - h;
                    row.rstudent = ev > t && std::sqrt(ev) > t ? row.residual / std::sqrt(ev) : miss;
                }
                if (!std::isnan(row.dffits)) row.dffits = h > t && std::sqrt(h) > t ? row.dffits / std::sqrt(h) : miss;
            } else if (single) {
                row.dffits = miss;
            }
        } else if (single) {
            row.dffits = miss;
        }
    } else if (single) {
        row.rstudent = row.dffits = row.press_residual = row.predicted_deleted = miss;
    }
    for (const int32_t subject : w->touched) w->deleted[size_t(subject)].clear();
    w->touched.clear();
    restore_fit_from_work(run, w);
    g_refit = nullptr;
    return code;
}

}  // namespace kinf
