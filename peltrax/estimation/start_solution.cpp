// The starting solution of an optimisation of the pseudo-likelihood and
// composite methods. The linear model of the pseudo-data is evaluated once at
// the current covariance parameters with the expected (fixed-only) second
// derivatives; the equations tr(P V_j P V_k) theta_k = r'V^-1 V_j V^-1 r of
// a covariance that is linear in its parameters are solved for new
// parameters (with the residual scale when it is profiled), and the solution
// is repaired so that every covariance block is valid.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/covariance/cov_records.h"
#include "peltrax/covariance/cov_workspace.h"
#include "peltrax/data/fit_adapter.h"
#include "peltrax/engine/engine.h"
#include "peltrax/estimation/engine_ops.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/records/step_services.h"

namespace ovr::peltrax {
namespace {

// The part of the terms of an expected second derivative below which the
// derivative is taken for 0: the terms of tr(P V_j P V_j) cancel to about
// 1e-10 of their size over subjects of thousands of rows.
constexpr double kNoInformation = 1e-8;

// The class of a covariance parameter that belongs to no structure: the
// residual variance of its own (NOPROFILE) or a scale added to the rows'
// variances.
bool residual_or_scale(const CovParmEntry* e) {
    const auto* d = static_cast<const CovParmDescriptor*>(e->record);
    return d != nullptr && d->record == nullptr && (d->param_class == kParmResidual || d->param_class == kParmScale);
}

// Solves the packed system of order m whose row m holds the right-hand side:
// sweeps the pivots 0 .. m-1, each against the tolerance times its diagonal
// before any elimination; x[k] is the solution, solved[k] whether pivot k
// was taken.
void solve_packed_system(std::vector<double>& a, int32_t m, double tolerance, std::vector<double>& x,
                         std::vector<char>& solved) {
    std::vector<double> diagonal(static_cast<size_t>(m));
    for (int32_t k = 0; k < m; ++k) diagonal[size_t(k)] = a[size_t(packed_at(k, k))];
    std::vector<char> mask(size_t(m) + 2, numeric::kPivotUnswept);
    std::vector<double> work(size_t(m) + 1);
    for (int32_t k = 0; k < m; ++k) {
        const double d = std::fabs(diagonal[size_t(k)]);
        if (!(d > 0.0) || !std::isfinite(d)) continue;
        numeric::sweep_kernel(a.data(), k, m + 1, mask.data(), work.data(), tolerance * d);
    }
    x.assign(size_t(m), 0.0);
    solved.assign(size_t(m), 0);
    for (int32_t k = 0; k < m; ++k) {
        if (mask[size_t(k)] != numeric::kPivotSwept) continue;
        x[size_t(k)] = a[size_t(packed_at(m, k))];
        solved[size_t(k)] = std::isfinite(x[size_t(k)]) ? 1 : 0;
    }
}

// The starting solution at the current covariance parameters: one
// evaluation of the linear model of the pseudo-data, the equations solved
// and the solution repaired.
int32_t solve_starting_parameters(PelFitContext* ctx) {
    OptimState* os = ctx->optim;
    LinearFitTerms* t = ctx->fit_terms;
    const int32_t ncov = ctx->covparm_count;
    if (os == nullptr || t == nullptr || ctx->covparms == nullptr || ncov < 1 || t->grad_trace_store == nullptr ||
        t->grad_quad_store == nullptr)
        return 0;
    const bool profiled = ctx->scale_handling == 2 && ctx->profiled_param_count > 0;
    const int32_t m = ncov + (profiled ? 1 : 0);
    const int32_t lead = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;

    const double saved_objective = os->objective;
    double* const saved_gradient = os->gradient;
    double* const saved_hessian = os->hessian;
    const int32_t saved_level = ctx->request_level;
    ctx->saved_scoring = ctx->scoring;
    ctx->scoring = 0;
    ctx->fixed_only_pass = 1;
    std::vector<double> gradient(size_t(m) + 1, 0.0);
    std::vector<double> equations(size_t(packed_at(m + 1, 0)), 0.0);
    os->gradient = gradient.data();
    os->hessian = equations.data();
    // While the starting solution is formed, a Cholesky factor and an FA0
    // of full order are read as the unstructured matrix they factor: the
    // solved values are that matrix, refactored by the repair.
    CovFitBinding* binding = covariance_binding(ctx);
    auto reading_as_unstructured = [&](uint8_t on) {
        if (binding == nullptr) return;
        binding->cov.starting = on;
        if (binding->cov.ws != nullptr) cov_workspace_invalidate(binding->cov.ws);
    };
    reading_as_unstructured(1);
    auto restore = [&] {
        reading_as_unstructured(0);
        ctx->fixed_only_pass = 0;
        ctx->scoring = ctx->saved_scoring;
        ctx->request_level = saved_level;
        os->gradient = saved_gradient;
        os->hessian = saved_hessian;
    };

    // A profiled scale that is no scale yet starts at 1, with the residual
    // position of the relative parameters at 1: a zero there leaves R
    // without its diagonal and V singular.
    if (profiled && !(ctx->profiled_scale >= ctx->zero_tolerance)) {
        ctx->profiled_scale = ctx->inverse_scale = 1.0;
        ctx->covparms[ncov] = 1.0;
    }
    // An R that is not positive definite at the current parameters leaves
    // V without an inverse: it is ridged first.
    ridge_r_side_lin(ctx);
    // The evaluation reads the covariance parameters from the optimisation
    // vector; nothing cached may stand in for it.
    if (os->params != nullptr)
        for (int32_t i = 0; i < m && lead + i < os->capacity; ++i) os->params[lead + i] = ctx->covparms[i];
    if (ctx->objective_params != nullptr)
        for (int32_t i = 0; i < os->param_count; ++i) ctx->objective_params[i] = -kBig;

    ctx->request_level = 3;
    reset_accumulators(ctx, 1);
    const int32_t rc = pel_engine_ops().lmm_hessian(ctx);
    if (rc != 0 || (profiled && !(t->resid_quad > 0.0)) || !std::isfinite(t->resid_quad)) {
        restore();
        os->objective = saved_objective;
        return 23;
    }
    update_fit_criteria(ctx, 2);
    os->initial_objective = os->objective;

    // The right-hand side: the quadratic forms r'V^-1 V_j V^-1 r (the
    // gradient's store holds them negated, over the scale when it is
    // profiled). The scale's row: tr(P V_j), tr(P V) and r'V^-1 r.
    const double per_scale = profiled && ctx->inverse_scale > 0.0 ? 1.0 / ctx->inverse_scale : 1.0;
    for (int32_t j = 0; j < ncov; ++j) equations[size_t(packed_at(m, j))] = -t->grad_quad_store[j] * per_scale;
    if (profiled) {
        for (int32_t j = 0; j < ncov; ++j)
            equations[size_t(packed_at(ncov, j))] =
                t->grad_trace_store[j] + (ctx->restricted && t->grad_reml_store != nullptr ? t->grad_reml_store[j] : 0.0);
        equations[size_t(packed_at(ncov, ncov))] = ctx->restricted ? ctx->residual_df : ctx->used_obs;
        equations[size_t(packed_at(m, ncov))] = t->resid_quad;
    }
    // Held parameters and those that take no gradient position have no row.
    std::vector<char> free_row(size_t(m), 1);
    for (int32_t j = 0; j < ncov; ++j)
        free_row[size_t(j)] = ctx->deriv_mask == nullptr || ctx->deriv_mask[j] != '0';
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr; e = e->next)
        if ((!e->counted || e->skipped) && e->position >= 0 && e->position < ncov) free_row[size_t(e->position)] = 0;
    // So have parameters about which the data say nothing: tr(P V_j P V_j)
    // is 0 when V_j lies in the span of the fixed effects (a random effect
    // named by a SUBJECT= effect that is also a fixed effect), and what the
    // evaluation leaves there is the rounding of the terms it is formed
    // from, of either sign and of a size that depends on the route. Such a
    // parameter keeps its value.
    for (int32_t j = 0; j < ncov; ++j) {
        if (!free_row[size_t(j)]) continue;
        const int64_t jj = packed_at(j, j);
        const double terms = std::fabs(t->hess_trace_store != nullptr ? t->hess_trace_store[jj] : 0.0) +
                             std::fabs(ctx->restricted && t->hess_reml_store != nullptr ? t->hess_reml_store[jj] : 0.0);
        if (std::fabs(equations[size_t(jj)]) <= kNoInformation * terms) free_row[size_t(j)] = 0;
    }
    for (int32_t j = 0; j < m; ++j) {
        if (free_row[size_t(j)]) continue;
        for (int32_t k = 0; k <= m; ++k) equations[size_t(j >= k ? packed_at(j, k) : packed_at(k, j))] = 0.0;
    }
    std::vector<double> x;
    std::vector<char> solved;
    solve_packed_system(equations, m, ctx->singular_tolerance, x, solved);

    // Residual variances and added scales that solve to no positive value
    // keep the values they had.
    std::vector<char> keep_if_not_positive(size_t(ncov), 0);
    for (const CovParmEntry* e = ctx->covparm_list; e != nullptr; e = e->next)
        if (residual_or_scale(e) && e->position >= 0 && e->position < ncov) keep_if_not_positive[size_t(e->position)] = 1;

    if (!profiled) {
        // The distribution's scale among the covariance parameters: a
        // residual variance of its own, or a scale added to the rows'
        // variances.
        int32_t scale_at = residual_variance_position(ctx);
        if (scale_at < 0) scale_at = added_scale_position(ctx);
        if (scale_at >= ncov) scale_at = -1;
        for (int32_t j = 0; j < ncov; ++j) {
            if (!solved[size_t(j)]) continue;
            if (j != scale_at && keep_if_not_positive[size_t(j)] && !(x[size_t(j)] > ctx->zero_tolerance)) continue;
            ctx->covparms[j] = x[size_t(j)];
        }
        // A scale that solves to no positive value starts at 1 (the
        // statements' _PHI_ under the Laplace approximation or quadrature
        // without pseudo-likelihood steps); the variance it could not take
        // comes off the other solved variances.
        if (scale_at >= 0 && !(ctx->covparms[scale_at] > 0.0)) {
            const bool integral = ctx->method_code == 0 || (ctx->method_code == 6 && !ctx->initpl_pass);
            if (integral && ctx->phi_value > 0.0) {
                ctx->covparms[scale_at] = ctx->phi_value;
            } else {
                ctx->covparms[scale_at] = 1.0;
                for (const CovParmEntry* e = ctx->covparm_list; e != nullptr; e = e->next) {
                    const int32_t j = e->position;
                    if (j < 0 || j >= ncov || j == scale_at || !solved[size_t(j)]) continue;
                    const auto* d = static_cast<const CovParmDescriptor*>(e->record);
                    if (d != nullptr && ((d->record != nullptr && d->param_class == 1) || d->variance))
                        ctx->covparms[j] -= 1.0;
                }
            }
        }
    } else {
        // The equations were formed at V* (the relative parameters theta*):
        // their unknowns are (delta, phi) with V = phi V* + sum delta_k V_k,
        // so the new relative parameters are theta* + delta / phi.
        // A scale the equations leave at exactly 0 (its pivot not taken:
        // the data say nothing of it) is no scale: the fit goes on with 1
        // and says so. A small one starts at 1 without a note.
        double phi = solved[size_t(ncov)] ? x[size_t(ncov)] : 0.0;
        if (phi == 0.0) hostIssueMessage(kCatPeltrax, 542);
        if (!(phi >= ctx->zero_tolerance)) {
            phi = 1.0;
            ctx->covparms[ncov] = 1.0;
        }
        for (int32_t j = 0; j < ncov; ++j)
            if (solved[size_t(j)]) ctx->covparms[j] += x[size_t(j)] / phi;
        ctx->profiled_scale = phi;
        ctx->inverse_scale = 1.0 / phi;
    }
    // The repair works on the parameters in their own units; with the scale
    // profiled the fit holds them relative to it again afterwards.
    if (!ctx->no_bounds) {
        const uint8_t form = ctx->params_unscaled;
        if (profiled) scale_covparms(ctx, m, 'm', ctx->profiled_scale, 0);
        covparm_starting_values(ctx);
        if (profiled) scale_covparms(ctx, m, 'r', ctx->profiled_scale, 0);
        ctx->params_unscaled = form;
    }

    if (os->params != nullptr)
        for (int32_t i = 0; i < m && lead + i < os->capacity; ++i) os->params[lead + i] = ctx->covparms[i];
    if (ctx->objective_params != nullptr)
        for (int32_t i = 0; i < os->param_count; ++i) ctx->objective_params[i] = -kBig;
    restore();
    return 0;
}

// A fit by the Laplace approximation or quadrature forms its starting
// solution as a pseudo-likelihood fit would: the linear model of the
// pseudo-data about the fixed effects of the fit without random effects
// (zero random effects), by maximum pseudo-likelihood, with the covariance
// parameters alone in the vector. The integral fit keeps no stores of that
// model: the evaluation takes the group's own, and every field it switches
// is set back afterwards.
class LinearModelOfIntegralFit {
  public:
    explicit LinearModelOfIntegralFit(PelFitContext* ctx) : ctx_(ctx), saved_(*ctx), terms_(*ctx->fit_terms) {
        OptimState* os = ctx->optim;
        lead_ = ctx->fixed_effects_optimized ? ctx->optimized_fixed_count : 0;
        param_count_ = os->param_count;
        capacity_ = os->capacity;
        params_ = os->params;
        os->param_count -= lead_;
        os->capacity -= lead_;
        os->params += lead_;
        ctx->fixed_effects_optimized = 0;
        ctx->method_code = 1;
        ctx->pl_variant = 2;
        ctx->restricted = 0;
        if (ctx->rows_from_work_file) ctx->single_obs_mode = 0;
        ctx->transform_response = ctx->fixed_refit_flag && !ctx->normal_linear;
        ctx->processing_mode = kModeInMemory;
        ctx->subject_messages = 0;
        ctx->accumulate_logdet_v = 1;

        const int32_t p = ctx->fixed_count;
        ctx->xy_response_offset = int64_t(p) * (p + 1) / 2;
        ctx->xy_packed_size = int64_t(p + 1) * (p + 2) / 2;
        ctx->xy_store = group_new<double>(ctx, double(ctx->xy_packed_size));
        ctx->xy_swept = group_new<double>(ctx, double(ctx->xy_packed_size));
        ctx->xy_swept_len = ctx->xy_packed_size;
        ctx->re_solution_length = int64_t(ctx->subject_count) * std::max(ctx->re_count, 0);
        ctx->re_solution = group_new<double>(ctx, double(std::max<int64_t>(ctx->re_solution_length, 1)));
        if (ctx->engine_subject == nullptr) ctx->engine_subject = group_new<EngineSubject>(ctx, 1);

        new_linear_fit_stores(ctx, ctx->covparm_count);
        ctx->fit_terms->constant = 1.8378770664093453 * ctx->used_obs;
    }
    ~LinearModelOfIntegralFit() {
        OptimState* os = ctx_->optim;
        os->param_count = param_count_;
        os->capacity = capacity_;
        os->params = params_;
        ctx_->fixed_effects_optimized = saved_.fixed_effects_optimized;
        ctx_->method_code = saved_.method_code;
        ctx_->pl_variant = saved_.pl_variant;
        ctx_->restricted = saved_.restricted;
        ctx_->single_obs_mode = saved_.single_obs_mode;
        ctx_->transform_response = 0;
        ctx_->processing_mode = saved_.processing_mode;
        ctx_->subject_messages = saved_.subject_messages;
        ctx_->accumulate_logdet_v = saved_.accumulate_logdet_v;
        ctx_->xy_response_offset = saved_.xy_response_offset;
        ctx_->xy_packed_size = saved_.xy_packed_size;
        ctx_->xy_store = saved_.xy_store;
        ctx_->xy_swept = saved_.xy_swept;
        ctx_->xy_swept_len = saved_.xy_swept_len;
        ctx_->xy_store_state = saved_.xy_store_state;
        ctx_->re_solution = saved_.re_solution;
        ctx_->re_solution_length = saved_.re_solution_length;
        ctx_->engine_subject = saved_.engine_subject;
        *ctx_->fit_terms = terms_;
    }

  private:
    PelFitContext* ctx_;
    const PelFitContext saved_;
    const LinearFitTerms terms_;
    int32_t lead_ = 0;
    int32_t param_count_ = 0;
    int32_t capacity_ = 0;
    double* params_ = nullptr;
};

}  // namespace

void new_linear_fit_stores(PelFitContext* ctx, int32_t c) {
    const double packed = double(c) * (c + 1) / 2 + 1;
    LinearFitTerms* t = ctx->fit_terms;
    *t = LinearFitTerms{};
    t->grad_trace_store = group_new<double>(ctx, c + 1);
    t->grad_quad_store = group_new<double>(ctx, c + 1);
    t->grad_reml_store = group_new<double>(ctx, c + 1);
    t->hess_trace_store = group_new<double>(ctx, packed);
    t->hess_quad_store = group_new<double>(ctx, packed);
    t->hess_reml_store = group_new<double>(ctx, packed);
    t->profile_correction = group_new<double>(ctx, packed);
}

namespace {

// The largest subject, in rows, whose pseudo-data start a Laplace or
// quadrature fit of a response other than a normal one.
constexpr int64_t kPseudoDataStartRows = 2000;

}  // namespace

int32_t start_fixed_effects(PelFitContext* ctx) {
    if (ctx->method_code != 0 && ctx->method_code != 6) return solve_starting_parameters(ctx);
    // The rows of a multinomial response are laid out one per observation
    // for the integral approximation, with no pseudo-data of its categories:
    // its covariance parameters keep their defaults. So do those of a fit
    // whose rows no data pass laid out, other than a normal linear one.
    if (ctx->dist == kDistMultinomial || (!ctx->normal_linear && ctx->data == nullptr) || ctx->optim == nullptr ||
        ctx->fit_terms == nullptr || ctx->covparms == nullptr || ctx->covparm_count < 1)
        return 0;
    // The linear model of the pseudo-data works with matrices of the order of
    // a subject's rows; where subjects are that large (crossed random effects
    // make the whole group one subject) it would cost far more than the fit
    // it starts, and the covariance parameters keep their defaults. A normal
    // response is no exception: V of a one-subject crossed model of tens of
    // thousands of rows would take gigabytes.
    if (ctx->max_subject_rows > kPseudoDataStartRows) return 0;
    LinearModelOfIntegralFit linear(ctx);
    return solve_starting_parameters(ctx);
}

}  // namespace ovr::peltrax
