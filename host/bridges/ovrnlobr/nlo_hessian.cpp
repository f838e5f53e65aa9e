// Operation 10: the Hessian of the objective at the problem's point, by the
// caller's Hessian callback or by differences, into the run state's Hessian store;
// with request word 2 also its generalized inverse over the optimised parameters.
#include <cmath>
#include <cstring>

#include "common/numeric/sweep_packed.h"
#include "host/bridges/ovrnlobr/nlo_entry.h"
#include "host/bridges/ovrnlobr/nlo_internal.h"

using namespace nlo;

namespace {

constexpr int32_t kHessianOk = 0;
constexpr int32_t kHessianFailed = 1;      // an evaluation at or near the point failed
constexpr int32_t kHessianNoProblem = 2;   // no parameters, no objective, bad values
constexpr int32_t kHessianNoMemory = 3;
constexpr double kValueStepFloor = 1e-4;

// Generalized inverse over the parameters with lower < upper: sweep every such
// pivot whose value exceeds a relative tolerance of its original diagonal.
void generalized_inverse(const Run& r, const double* h, double* out, char* mask, double* work) {
    const int n = r.n;
    const int64_t np = static_cast<int64_t>(n) * (n + 1) / 2;
    std::memcpy(out, h, sizeof(double) * np);
    std::memset(mask, '0', n);
    for (int k = 0; k < n; ++k) {
        if (r.lo[k] == r.up[k]) continue;
        const double d = std::fabs(h[static_cast<int64_t>(k) * (k + 1) / 2 + k]);
        const double tol = 1e-12 * (d > 0.0 ? d : 1.0);
        ovr::numeric::sweep_kernel(out, k, n, mask, work, tol);
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
            if (mask[i] != '1' || mask[j] != '1') out[static_cast<int64_t>(i) * (i + 1) / 2 + j] = 0.0;
}

}  // namespace

int32_t nlo_op_hessian(OptimizerBridge* br, const void*) {
    if (!br || !br->problem || !br->run_state || !br->option_table || !br->callbacks)
        return kHessianNoProblem;
    Run r;
    const int begin = run_begin(r, br, false);
    if (begin != 0 || r.n <= 0 || !r.cb->objective) {
        run_end(r);
        return begin == -32 ? kHessianNoMemory : kHessianNoProblem;
    }
    OptimizerRunState* rs = r.rs;
    const int n = r.n;
    double* x0 = static_cast<double*>(arena_take(r.arena, sizeof(double) * n));
    double* g = static_cast<double*>(arena_take(r.arena, sizeof(double) * n));
    if (!x0 || !g) {
        run_end(r);
        return kHessianNoMemory;
    }
    std::memcpy(x0, r.pb->params, sizeof(double) * n);
    const int method = rs->hessian_method;
    const bool mode2 = rs->hessian_mode == kNloHessianModeDifferences;
    double step_rel = r.op->hessian_step;
    if (is_missing(step_rel) || !(step_rel > 0.0)) step_rel = NAN;
    double f = 0.0;
    int rc;
    if (has_hessian(r)) {
        rc = eval_h(r, x0, &f, g, rs->hessian);
    } else {
        bool values = !has_gradient(r) || method == kNloHessianForwardValues ||
                      method == kNloHessianCentralValues;
        const bool forward = method == kNloHessianForwardGradient || method == kNloHessianForwardValues;
        rc = values ? eval_f(r, x0, &f) : eval_g(r, x0, &f, g);
        if (rc == kEvalOk) {
            if (values) {
                double step = std::pow(r.eta, 0.25);
                if (mode2 && !std::isnan(step_rel)) step = std::fmax(step_rel, kValueStepFloor);
                rc = diff_hessian_values(r, x0, f, rs->hessian, step, !forward);
            } else {
                double step = forward ? std::sqrt(r.eta) : std::cbrt(r.eta);
                if (mode2) step = std::isnan(step_rel) ? kNloDefaultHessianStep : step_rel;
                rc = diff_hessian_gradient(r, x0, g, rs->hessian, step, !forward);
            }
        }
        // The callers read what the last evaluation left: make it the point.
        std::memcpy(r.pb->params, x0, sizeof(double) * n);
        double fx;
        if (has_gradient(r)) {
            if (eval_g(r, x0, &fx, g) != kEvalOk) rc = kEvalInfeasible;
        } else if (eval_f(r, x0, &fx) != kEvalOk) {
            rc = kEvalInfeasible;
        }
    }
    std::memcpy(r.pb->params, x0, sizeof(double) * n);
    if (rc != kEvalOk) {
        run_end(r);
        return kHessianFailed;
    }
    std::memcpy(rs->final_gradient, g, sizeof(double) * n);
    if (rs->request_word == kNloRequestInverse) {
        double* work = static_cast<double*>(arena_take(r.arena, sizeof(double) * n));
        if (!work) {
            run_end(r);
            return kHessianNoMemory;
        }
        generalized_inverse(r, rs->hessian, rs->result, rs->pivot_mask, work);
    }
    run_end(r);
    return kHessianOk;
}
