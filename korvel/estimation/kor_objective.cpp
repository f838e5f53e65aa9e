// The objective at the current covariance parameters: the per-subject terms
// through V_i = Z_i G Z_i' + R_i (log det V_i, the whitened cross products of
// [X y]) and the completion after the last subject (the sweep of X'V^-1X, the
// generalized-least-squares solution, the REML term, the residual variance).
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/host/abi/service_stubs.h"
#include "korvel/estimation/kor_estimation.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_messages.h"
#include "korvel/estimation/kor_mme_route.h"
#include "korvel/estimation/kor_sparse_route.h"

using kor_linear::pk;

namespace {

constexpr double kUnusable = DBL_MAX;

// Builds V_i of the current subject into s->v_matrix (packed n).
void build_v(KorEstimationState* s) {
    const int32_t n = s->rows.n;
    s->entries.build_subject_r(s, s->v_matrix);
    if (s->subject_random_count > 0 && s->rows.z != nullptr)
        kor_linear::add_zgz(s->rows.z, s->g_matrix, n, s->subject_random_count, s->v_matrix);
}

// Once per pass: the iteration, R (without random effects V is R) or V, and
// the subject's label. The trial points of the bounded fit and of a PARMS
// search are not noted unless the iterations show their parameters: a
// trial point that has no likelihood is only a point the fit steps back from.
void not_positive_definite_note(KorEstimationState* s) {
    s->not_pd_message_armed = 0;
    if (s->grid_search_active || (s->bounded_fit_active && !s->report_parameters)) return;
    char label[64] = {};
    int32_t n = s->entries.subject_label != nullptr ? s->entries.subject_label(s, label, int32_t(sizeof label)) : 0;
    if (n <= 0) n = std::snprintf(label, sizeof label, "Subject %d", s->subject_index + 1);
    hostIssueMessage(kKorCatalogue, kMsgNotPositiveDefinite, s->iteration,
                     s->subject_random_count > 0 ? "V" : "R", label);
}

}  // namespace

void kor_objective_pass_start(KorEstimationState* s) {
    const int32_t p = s->fixed_count;
    s->log_det_sum = 0.0;
    s->residual_quad_sum = 0.0;
    s->log_det_xvx = 0.0;
    for (int64_t i = 0; i < kor_linear::packed_size(p + 1); ++i) s->cross_products[i] = 0.0;
    s->not_pd_message_armed = 1;
    if (s->subject_random_count > 0) {
        s->entries.build_g(s, s->g_matrix);
        s->residual_quad_sum = kor_random_effect_values_quad(s);
    }
}

int32_t kor_factor_subject_v(KorEstimationState* s) {
    // V_i is formed from the design rows: a load that left them out for the
    // equations route is made again with them.
    if (s->rows.n > 0 && s->rows.x == nullptr && s->entries.load_rows_design != nullptr &&
        s->entries.load_rows_design(s, 1) != 0)
        return 1;
    kor_estimation_alloc_v(s);
    build_v(s);
    return s->entries.packed_cholesky(s, s->v_matrix, s->rows.n, s->chol_tolerance);
}

int32_t kor_subject_objective(KorEstimationState* s) {
    if (s->sparse_route != nullptr) return kor_sparse_objective(s);
    if (s->subject_index == 0) {
        kor_objective_pass_start(s);
        if (s->entries.whole_pass != nullptr && s->entries.whole_pass(s, kFitObjectivePass) != 0) return 0;
    }
    return kor_objective_subject_terms(s);
}

int32_t kor_objective_subject_terms(KorEstimationState* s) {
    if (s->log_det_sum == kUnusable) return 0;
    const int32_t n = s->rows.n, p = s->fixed_count;
    if (n == 0) return 0;
    if (kor_mme_objective_terms(s) != 0) return 0;
    if (kor_factor_subject_v(s) != 0) {
        if (s->not_pd_message_armed) not_positive_definite_note(s);
        s->log_det_sum = kUnusable;
        return 0;
    }
    const double* L = s->v_matrix;
    double logdet = 0.0;
    for (int32_t i = 0; i < n; ++i) logdet += 2.0 * std::log(L[pk(i, i)]);
    s->log_det_sum += logdet;
    // Whitened [X y]: L^-1 [X y], then its cross products.
    const int32_t m = p + 1;
    double* B = s->whitened_x;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t c = 0; c < p; ++c)
            B[static_cast<int64_t>(i) * m + c] = s->rows.x[static_cast<int64_t>(i) * p + c];
        B[static_cast<int64_t>(i) * m + p] = s->rows.y[i];
    }
    kor_linear::forward_solve_columns(L, n, B, m);
    for (int32_t i = 0; i < n; ++i) {
        const double* b = B + static_cast<int64_t>(i) * m;
        for (int32_t a = 0; a < m; ++a) {
            if (b[a] == 0.0) continue;
            double* row = s->cross_products + pk(a, 0);
            for (int32_t c = 0; c <= a; ++c) row[c] += b[a] * b[c];
        }
    }
    // The caller's residuals: m'V^-1 m = |L^-1 m|^2.
    if (s->caller_residual && s->rows.modres != nullptr) {
        double* mt = s->work;
        for (int32_t i = 0; i < n; ++i) mt[i] = s->rows.modres[i];
        kor_linear::forward_solve_columns(L, n, mt, 1);
        for (int32_t i = 0; i < n; ++i) s->residual_quad_sum += mt[i] * mt[i];
    }
    return 0;
}

namespace {

// Whether the sweep of X'V^-1X took other pivots than at the start of the
// bounded fit; the first column that differs is named in a note when the
// iterations show their parameters (ITDETAILS).
bool fixed_rank_changed(KorEstimationState* s) {
    const int32_t p = s->fixed_count;
    if (!s->bounded_fit || s->iteration == 0 || p == 0) return false;
    int32_t j = 0;
    while (j < p && s->fixed_pivots[j] == s->previous_fixed_pivots[j]) ++j;
    if (j == p) return false;
    if (s->report_parameters)
        hostIssueMessage(kKorCatalogue, s->previous_fixed_pivots[j] == '0' ? kMsgRankIndependent : kMsgRankDependent,
                         j + 1, s->iteration);
    return true;
}

}  // namespace

int32_t kor_finish_objective(KorEstimationState* s) {
    const int32_t p = s->fixed_count;
    const bool reml = s->method == kMethodReml;
    s->objective_profiled = 0;
    if (!std::isfinite(s->log_det_sum) || s->log_det_sum == kUnusable) {
        s->objective = kUnusable;
        if (s->final_pass) {
            // No likelihood at the final estimates: inference must not read
            // partial products.
            s->objective = -kUnusable;
            s->fit_done = 0;
            return 1;
        }
        return 0;
    }
    if (s->sparse_route != nullptr) return kor_sparse_finish_objective(s);
    // The columns the sweep of X'X found dependent stay out: rounding in
    // X'V^-1X must not turn one of them into a pivot just above the tolerance.
    if (s->x_pivots != nullptr)
        for (int32_t j = 0; j < p; ++j)
            if (s->x_pivots[j] != '1')
                for (int32_t i = 0; i <= p; ++i) s->cross_products[kor_linear::pk(i, j)] = 0.0;
    // Sweep X'V^-1X: rank, log-determinant, solution and residual quadratic form.
    double logdet = 0.0;
    double* diag = s->work;
    double* sweep_work = s->work + (p + 2);
    const int32_t rank =
        p == 0 ? 0
               : kor_sweep_packed_with(s->sweep, s->cross_products, 0, p, p + 1, s->fixed_pivots,
                                       sweep_work, diag, s->singular_tolerance, &logdet, 1);
    s->fixed_pivots[p] = '0';
    s->residual_df = s->observation_count - rank;
    if (fixed_rank_changed(s)) {
        // The likelihood at a point where X'V^-1X has another rank belongs to
        // another model: the point is unusable, and the fit steps back.
        s->objective = kUnusable;
        if (!s->final_pass) return 0;
    }
    s->objective_n = reml ? s->residual_df : s->observation_count;
    if (s->iteration == 0 || (s->iteration == 1 && s->parms_given)) {
        s->x_rank = rank;
        std::memcpy(s->previous_fixed_pivots, s->fixed_pivots, size_t(p));
    }
    const int64_t last = kor_linear::packed_size(p);
    for (int32_t j = 0; j < p; ++j) s->fixed_solution[j] = s->cross_products[last + j];
    for (int64_t i = 0; i < last; ++i) s->xvx_inverse[i] = s->cross_products[i];
    // The residual quadratic form of y - X beta left by the sweep, unless the
    // pass summed the caller's residuals in its place.
    if (!s->caller_residual) s->residual_quad_sum += s->cross_products[last + p];
    s->log_det_xvx = reml ? logdet : 0.0;

    const int32_t k = s->cov_parm_count;
    const int32_t nstar = s->objective_n;
    const bool profiled = s->iteration == 0 && s->mivque0_pending;
    double sigma2;
    if (!profiled && s->residual_index >= 0) {
        sigma2 = s->cov_parms[s->residual_index];
    } else {
        sigma2 = nstar > 0 ? s->residual_quad_sum / nstar : std::nan("");
        if (sigma2 < s->small_tolerance) sigma2 = 0.0;
    }
    s->cov_parms[k] = sigma2;
    s->residual_variance = sigma2;
    s->objective_profiled = profiled ? 1 : 0;
    if (profiled) {
        if (!std::isfinite(sigma2) || sigma2 < s->small_tolerance) {
            hostIssueMessage(kKorCatalogue, kMsgResidualVariance, s->iteration);
            s->objective = s->final_pass ? -kUnusable : kUnusable;
            return 0;
        }
        s->objective = s->log_det_sum + nstar * std::log(sigma2) + nstar + s->log_det_xvx;
    } else {
        s->objective = s->log_det_sum + s->residual_quad_sum + s->log_det_xvx;
    }
    return kor_count_evaluation(s);
}

double kor_clock_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int32_t kor_count_evaluation(KorEstimationState* s) {
    s->evaluations_in_iteration += 1;
    if (s->report_iterations && s->bounded_fit && s->bounded_fit_active) {
        s->evaluations += 1;
        if (s->evaluations > s->max_evaluations) {
            s->stop_code = -2;
            return 1;
        }
        if (s->max_time >= 0 && kor_clock_seconds() - s->start_time > s->max_time) {
            s->stop_code = kConvergenceTimeLimit;
            return 1;
        }
    }
    return 0;
}

double kor_minus_two_log_likelihood(const KorEstimationState* s) {
    return s->objective + s->objective_n * 1.8378770664093453;
}
