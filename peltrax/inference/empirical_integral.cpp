// The empirical covariance by subjects after a fit by the Laplace
// approximation or adaptive quadrature: the gradients of the subjects'
// log marginal likelihoods at the estimates, sandwiched by the model-based
// covariance of all parameters (fixed effects and covariance parameters).
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "common/numeric/packed_kernels.h"
#include "peltrax/records/step_services.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"
#include "peltrax/records/fit_records.h"
#include "peltrax/records/stage_table.h"
#include "peltrax/inference/empirical.h"
#include "peltrax/inference/inference.h"
#include "peltrax/intapprox/intapprox.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kCat = 839;
// The subject-gradient work file could not be written.
constexpr int32_t kMsgGradientFile = 798;

}  // namespace

void integral_sandwich(const double* model, const double* scores, int32_t subjects, int32_t n,
                       double* meat, double* result, double* work, int32_t* used) {
    const int64_t cells = int64_t(n) * (n + 1) / 2;
    std::fill_n(meat, cells, 0.0);
    int32_t count = 0;
    for (int32_t s = 0; s < subjects; ++s) {
        const double* g = scores + int64_t(s) * n;
        bool finite = true;
        for (int32_t k = 0; k < n && finite; ++k) finite = std::isfinite(g[k]);
        if (!finite) continue;
        ++count;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j) meat[int64_t(i) * (i + 1) / 2 + j] += g[i] * g[j];
    }
    std::copy_n(meat, cells, result);
    numeric::packed_sandwich_inplace(model, result, n, work);
    *used = count;
}

namespace {

// The SUBGRADIENT= records: per subject 2 s, s its scores (those of -log L),
// so that the rows sum to the gradient of the objective, -2 log L. False
// when the work file cannot be prepared or written.
bool write_integral_gradients(PelFitContext* ctx, const double* scores, int32_t subjects, int32_t n) {
    if (peltrax_stages().write_subject_gradients(ctx, 1, 0) != 0) return false;
    auto* spec = static_cast<SubjectGradientSpec*>(ctx->subject_gradient_spec);
    if (spec == nullptr || spec->file == nullptr || spec->values == nullptr) return false;
    const int32_t m = std::min(n, spec->value_count);
    for (int32_t s = 0; s < subjects; ++s) {
        std::fill_n(spec->values, spec->value_count, std::numeric_limits<double>::quiet_NaN());
        for (int32_t k = 0; k < m; ++k) spec->values[k] = 2.0 * scores[int64_t(s) * n + k];
        if (hostUtilWrite(spec->file, spec->record, spec->record_length) < 0) return false;
        ++spec->records_written;
    }
    return true;
}

}  // namespace

int32_t integral_empirical_covariance(PelFitContext* ctx) {
    const bool gradients = ctx->subject_gradient_spec != nullptr;
    if (!ctx->empirical_covariance && !gradients) return 0;
    IntegralApproxState* st = ctx->intapprox;
    OptimState* os = ctx->optim;
    if (st == nullptr || os == nullptr || st->npar != os->param_count || st->npar <= 0 || st->subjects <= 0) {
        if (ctx->empirical_covariance) empirical_not_formed(ctx);
        return gradients ? 1 : 0;
    }
    const int32_t n = st->npar;
    const int32_t d = st->subjects;
    const int64_t cells = int64_t(n) * (n + 1) / 2;
    double* block = proc_new<double>(ctx, int64_t(d) * n + 2 * cells + int64_t(n) * n + 1);
    double* scores = block;
    double* meat = scores + int64_t(d) * n;
    double* result = meat + cells;
    double* work = result + cells;
    int32_t used = 0;
    if (intapprox_subject_scores(ctx, scores) != 0) {
        pool_release(procedure_pool(), block);
        if (ctx->empirical_covariance) empirical_not_formed(ctx);
        return gradients ? 1 : 0;
    }
    if (gradients && !write_integral_gradients(ctx, scores, d, n)) {
        pool_release(procedure_pool(), block);
        hostIssueMessage(kCat, kMsgGradientFile);
        return 1;
    }
    if (!ctx->empirical_covariance || ctx->fixed_covariance == nullptr || d <= 1) {
        pool_release(procedure_pool(), block);
        if (ctx->empirical_covariance) empirical_not_formed(ctx);
        return 0;
    }
    // The model-based covariance of all parameters is that of the log
    // likelihood (twice the inverse Hessian of -2 log L), and the scores are
    // those of -log L: A B A needs no further factor.
    const double* model = ctx->fixed_covariance;
    integral_sandwich(model, scores, d, n, meat, result, work, &used);
    if (used <= 1) {
        pool_release(procedure_pool(), block);
        empirical_not_formed(ctx);
        return 0;
    }
    const int32_t kind = ctx->empirical_covariance - 1;
    if (kind == 1) {
        const double f = double(used) / double(used - 1);
        for (int64_t k = 0; k < cells; ++k) result[k] *= f;
    } else if (kind == 5) {
        std::copy_n(meat, cells, result);
        if (adjust_empirical_cov(ctx, model, result, double(ctx->used_obs), double(used), n, nullptr) != 0) {
            hostIssueMessage(kCat, kMsgEmpiricalPlainSandwich);
            std::copy_n(meat, cells, result);
            numeric::packed_sandwich_inplace(model, result, n, work);
        }
    }
    double* kept = group_new<double>(ctx, double(cells));
    std::copy_n(result, cells, kept);
    ctx->model_covariance = ctx->fixed_covariance;
    ctx->fixed_covariance = kept;
    pool_release(procedure_pool(), block);
    return 0;
}

}  // namespace ovr::peltrax
