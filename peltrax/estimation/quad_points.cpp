// The Gauss-Hermite rule of the quadrature state and the choice of the number
// of quadrature points: the objective at the starting values with growing
// counts until two successive counts agree to QTOL.
#include "common/host/abi/service_stubs.h"
#include "peltrax/estimation/est_internal.h"
#include "peltrax/estimation/quadrature.h"

namespace ovr::peltrax {

int32_t gauss_hermite_rule(PelFitContext* ctx, int32_t n) {
    QuadratureState* qs = ctx->quadrature;
    if (qs == nullptr) return 41;
    if (n < 1) return 35;
    double* block = est_doubles(ctx, 2 * int64_t(n));
    if (gauss_hermite_points(n, block, block + n) != 0) {
        est_release(block);
        return 35;
    }
    est_release(qs->nodes);
    qs->nodes = block;
    qs->log_weights = block + n;
    qs->point_count = n;
    return 0;
}

int32_t set_one_point_rule(PelFitContext* ctx) {
    if (ctx->quadrature == nullptr) return 41;
    const int32_t rc = gauss_hermite_rule(ctx, 1);
    ctx->trial_evaluation = 0;
    if (rc != 0) {
        hostIssueMessage(kCatPeltrax, 767, 1);
        return 35;
    }
    return 0;
}

int32_t select_quadrature_points(PelFitContext* ctx) {
    QuadratureState* qs = ctx->quadrature;
    if (qs == nullptr) return 41;
    OptimState* os = ctx->optim;
    OptimizerBridge* b = &ctx->optimizer;
    if (qs->qpoints >= 1) {
        const int32_t rc = gauss_hermite_rule(ctx, qs->qpoints);
        ctx->trial_evaluation = 0;
        if (rc != 0) {
            hostIssueMessage(kCatPeltrax, 767, qs->qpoints);
            return 35;
        }
        return 0;
    }
    ctx->trial_evaluation = 1;
    int32_t k = qs->qmin >= 1 ? qs->qmin : 1;
    const int32_t qmax = qs->qmax >= 1 ? qs->qmax : 31;
    const double tol = qs->qtol > 0 ? qs->qtol : 1e-4;
    const int32_t qfac = qs->qfac >= 1 ? qs->qfac : 10;
    int32_t result = 0;
    if (gauss_hermite_rule(ctx, k) != 0) {
        hostIssueMessage(kCatPeltrax, 767, k);
        ctx->trial_evaluation = 0;
        return 35;
    }
    int32_t rc = optimizer_objective_callback(b);
    if (rc != 0 || !(os->objective < kFailedObjective)) {
        hostIssueMessage(kCatPeltrax, k == 1 ? 769 : 770, k);
        ctx->trial_evaluation = 0;
        return rc;
    }
    if (qs->select_switch) {
        hostIssueMessage(kCatPeltrax, ctx->default_starts ? 772 : 771, k);
        ctx->trial_evaluation = 0;
        return 0;
    }
    double r = 1.0;
    for (;;) {
        const double reference = std::fabs(os->objective) < tol ? tol : os->objective;
        const int32_t step = k < 10 ? 2 : qfac;
        const int32_t next = k + step;
        if (next > qmax) {
            hostIssueMessage(kCatPeltrax, 762, tol, k, r);
            result = 41;
            break;
        }
        if (gauss_hermite_rule(ctx, next) != 0) {
            hostIssueMessage(kCatPeltrax, 768, k, r);
            result = 35;
            break;
        }
        rc = optimizer_objective_callback(b);
        if (rc != 0 || !(os->objective < kFailedObjective)) {
            hostIssueMessage(kCatPeltrax, 770, next);
            // The fit goes on with the smaller count.
            if (gauss_hermite_rule(ctx, k) != 0) result = 35;
            os->objective = reference;
            if (rc != 0) result = rc;
            break;
        }
        r = std::fabs(os->objective - reference) / std::fabs(reference);
        if (r < tol) {
            if (gauss_hermite_rule(ctx, k) != 0) {
                hostIssueMessage(kCatPeltrax, 768, k, r);
                result = 35;
            }
            os->objective = reference;
            break;
        }
        k = next;
    }
    ctx->trial_evaluation = 0;
    return result;
}

}  // namespace ovr::peltrax
