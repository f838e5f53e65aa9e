// The Hessian of -2 log L at the estimates of a fit by the Laplace
// approximation or adaptive quadrature, and the covariance of all
// parameters from it.
#include <algorithm>
#include <cstring>

#include "common/host/abi/optimizer_bridge.h"
#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {
namespace {

// The relative step of second differences of the objective's values: the
// multilevel grid has no gradient of its own to difference.
constexpr double kValueStep = 1e-4;

// The most doubles the subjects' records may take when read back.
constexpr double kRecordBudget = 16777216.0;

}  // namespace

int32_t intapprox_final_hessian(PelFitContext* ctx) {
    OptimizerBridge* b = &ctx->optimizer;
    OptimState* os = ctx->optim;
    IntegralApproxState* st = ctx->intapprox;
    if (b->ops == nullptr || b->run_state == nullptr || b->option_table == nullptr || os == nullptr ||
        st == nullptr)
        return 1;
    auto* options = static_cast<OptimizerOptions*>(b->option_table[kNloOptionTableOptions]);
    if (options == nullptr) return 1;
    OptimizerRunState* rs = b->run_state;
    // Every probe of the differences starts its mode searches from the modes
    // at the estimates, so the gradients on either side of the point are
    // those of neighbouring modes and not of wherever the last evaluation of
    // the run had left them.
    if (st->modes != nullptr && st->saved_modes != nullptr && st->modes != st->saved_modes)
        std::memcpy(st->saved_modes, st->modes, sizeof(double) * size_t(int64_t(st->subjects) * st->q));
    // Central differences of the analytic gradient with the relative step
    // 1e-7 (the objective has no Hessian of its own); under the multilevel
    // grid, and quadrature with a G whose pivots are taken in part, whose
    // gradient is itself a difference, second differences of the values.
    const double step = options->hessian_step;
    const bool fast = ia_gradient_by_differences(ctx, st);
    options->hessian_step = fast ? kValueStep : kNloDefaultHessianStep;
    rs->hessian_mode = kNloHessianModeDifferences;
    rs->hessian_method = fast ? kNloHessianCentralValues : kNloHessianCentralGradient;
    rs->request_word = kNloRequestInverse;
    st->final_hessian_pass = 1;
    const int32_t rc = b->ops->slot[kNloOpHessian](b, nullptr);
    st->final_hessian_pass = 0;
    options->hessian_step = step;
    if (rc != 0 || rs->hessian == nullptr || rs->result == nullptr) return 1;
    const int32_t n = os->param_count;
    const int64_t cells = int64_t(n) * (n + 1) / 2;
    os->hessian = group_new<double>(ctx, double(cells));
    std::copy_n(rs->hessian, cells, os->hessian);
    ctx->hessian_in_iteration = 1;
    // The objective is -2 log L: the covariance is twice the inverse (a
    // pivot the inverse refuses leaves its row and column 0).
    double* cov = group_new<double>(ctx, double(cells));
    for (int64_t k = 0; k < cells; ++k) cov[k] = 2.0 * rs->result[k];
    ctx->fixed_covariance = cov;
    return 0;
}

int32_t intapprox_read_mode_records(PelFitContext* ctx) {
    ctx->mode_records = nullptr;
    IntegralApproxState* st = ctx->intapprox;
    if (st == nullptr || ctx->optim == nullptr || st->subjects <= 0 || st->q <= 0 ||
        st->npar != ctx->optim->param_count)
        return 1;
    const int32_t n = st->subjects, q = st->q, npar = st->npar;
    const int64_t w = int64_t(q) * (q + 1) / 2, d = int64_t(npar) * q;
    if (double(n) * double(w + d) > kRecordBudget) return 1;
    // The pass writes the mode derivatives only when they are asked for.
    const uint8_t asked = st->prediction_variance;
    st->prediction_variance = 1;
    const int32_t rc = intapprox_postfit_pass(ctx);
    st->prediction_variance = asked;
    if (rc != 0 || st->utlpu == nullptr || st->utlph == nullptr) return 1;
    IntApproxNeighbours& nb = intapprox_neighbours();
    nb.file_seek(st->utlph, 0.0);
    nb.file_seek(st->utlpu, 0.0);
    st->held_at = 0;
    auto* m = group_new<PelFitContext::ModeRecords>(ctx, 1);
    m->subjects = n;
    m->q = q;
    m->npar = npar;
    m->inverse_hessians = group_new<double>(ctx, double(n) * double(w));
    m->mode_derivatives = group_new<double>(ctx, double(n) * double(d));
    for (int32_t s = 0; s < n; ++s)
        if (!ia_inverse_read(st, m->inverse_hessians + s * w, w) ||
            !ia_file_read(st->utlpu, m->mode_derivatives + s * d, d))
            return 1;
    ctx->mode_records = m;
    return 0;
}

}  // namespace ovr::peltrax
