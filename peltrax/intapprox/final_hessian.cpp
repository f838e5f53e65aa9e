// The Hessian of -2 log L at the estimates of a fit by the Laplace
// approximation or adaptive quadrature, and the covariance of all
// parameters from it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/host/abi/optimizer_bridge.h"
#include "common/numeric/sweep_packed.h"
#include "peltrax/intapprox/ia_internal.h"

namespace ovr::peltrax {
namespace {

// The relative step of second differences of the objective's values: the
// multilevel grid has no gradient of its own to difference.
constexpr double kValueStep = 1e-4;

// The most doubles the subjects' records may take when read back.
constexpr double kRecordBudget = 16777216.0;

// Whether parameter k lies on one of its bounds (within the zero tolerance)
// without being held there by equal bounds.
bool on_active_bound(const OptimState* os, int32_t k, double tol) {
    if (os->lower == nullptr || os->upper == nullptr) return false;
    const double lo = os->lower[k], up = os->upper[k], x = os->params[k];
    if (!(lo < up)) return false;
    return x - lo <= tol * std::max(1.0, std::fabs(lo)) || up - x <= tol * std::max(1.0, std::fabs(up));
}

// The covariance of the estimates with the parameters on an active bound
// held there: the generalized inverse of the Hessian over the other free
// parameters (a pivot taken when it exceeds 1e-12 of its diagonal, as the
// optimiser's own inverse takes it), the rows and columns of the held ones
// and of refused pivots 0. False when no parameter is on a bound (the
// optimiser's inverse stands).
bool inverse_without_active_bounds(const OptimState* os, int32_t n, double tol, const double* h, double* out) {
    std::vector<char> active(size_t(n), 0);
    bool any = false;
    for (int32_t k = 0; k < n; ++k) {
        active[size_t(k)] = on_active_bound(os, k, tol) ? 1 : 0;
        any = any || active[size_t(k)] != 0;
    }
    if (!any) return false;
    const int64_t cells = int64_t(n) * (n + 1) / 2;
    std::copy_n(h, cells, out);
    std::vector<char> mask(size_t(n) + 1, '0');
    std::vector<double> work(size_t(n) + 1);
    for (int32_t k = 0; k < n; ++k) {
        if (active[size_t(k)] || os->lower[k] == os->upper[k]) continue;
        const double d = std::fabs(h[pk(k, k)]);
        numeric::sweep_kernel(out, k, n, mask.data(), work.data(), 1e-12 * (d > 0.0 ? d : 1.0));
    }
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j)
            if (mask[size_t(i)] != '1' || mask[size_t(j)] != '1') out[pk(i, j)] = 0.0;
    return true;
}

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
    // pivot the inverse refuses leaves its row and column 0). A parameter on
    // an active bound (a variance at 0, a scale at its floor) is held there,
    // as a fit with it fixed would hold it: its row and column of the
    // Hessian do not enter the covariance of the others.
    inverse_without_active_bounds(os, n, ctx->zero_tolerance, rs->hessian, rs->result);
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
