// MIVQUE0 estimates from one derivative pass at the prior values (V = R of
// the defaults), and their repair into valid parameters of every structure.
#include <cmath>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/pool_alloc_unzeroed.h"
#include "common/numeric/eigen_tridiag.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"

using kor_linear::packed_size;
using kor_linear::pk;

namespace {

constexpr double kPdPivotFloor = 1.053671212772351e-8;

bool tridiagonal_positive(const double* d, const double* e, int32_t n, double shift) {
    double pivot = d[0] + shift;
    if (!(pivot > kPdPivotFloor)) return false;
    for (int32_t i = 1; i < n; ++i) {
        pivot = d[i] + shift - e[i] * e[i] / pivot;
        if (!(pivot > kPdPivotFloor)) return false;
    }
    return true;
}

}  // namespace

double smallest_pd_ridge(KorEstimationState* s, const KorEstStructure& st) {
    const int32_t n = st.order;
    if (n <= 0) return 0.0;
    const int64_t bytes = static_cast<int64_t>(packed_size(n) + 4 * n) * 8;
    HostPool* pool = s->pool;
    auto* block = static_cast<double*>(pool_alloc_unzeroed(pool, bytes));
    if (block == nullptr) {
        hostExitStep(1016, 0);
        return 0.0;
    }
    double* a = block;
    double* dee = block + packed_size(n);
    // The parameters of a full UN block are its packed elements.
    const double* q = s->cov_parms + st.first_parm;
    for (int64_t i = 0; i < packed_size(n); ++i) a[i] = q[i];
    ovr::numeric::packed_tridiagonalize(n, a, dee);
    const double* d = dee;
    const double* e = dee + n;
    double t = 0.0;
    if (!tridiagonal_positive(d, e, n, 0.0)) {
        double step = 2.5e-9;
        while (step < 8.988465674311578e307) {
            step *= 4.0;
            t += step;
            if (tridiagonal_positive(d, e, n, t)) break;
        }
    }
    pool_release(pool, block);
    return t == 0.0 ? 0.0 : 1.05 * t;
}

void repair_mivque0_estimates(KorEstimationState* s) {
    const double a = s->small_tolerance;
    for (int32_t i = 0; i < s->structure_count; ++i) {
        const KorEstStructure& st = s->structures[i];
        double* q = s->cov_parms + st.first_parm;
        const double c = (std::isfinite(s->residual_variance) && s->residual_variance > a &&
                          st.r_side && s->bounded_fit)
                             ? s->residual_variance
                             : 0.0;
        switch (st.type) {
            case kCovVc:
                if (q[0] < a) q[0] = c;
                break;
            case kCovCs:
                if (st.leading_variance && q[0] < a) {
                    q[0] = c;
                    q[1] = 0.0;
                }
                break;
            case kCovUn: {
                const double f = smallest_pd_ridge(s, st);
                if (f != 0.0)
                    for (int32_t j = 0; j < st.order; ++j) q[j * (j + 1) / 2 + j] += f;
                break;
            }
            case kCovAr1: {
                const int32_t v = st.leading_variance ? 1 : 0;
                if (v == 1 && q[0] < a) {
                    q[0] = c;
                    q[1] = 0.0;
                    break;
                }
                double& e = q[v];
                if (e >= 1)
                    e = 0.9;
                else if (e <= -1)
                    e = -0.9;
                break;
            }
            case kCovArh1:
            case kCovCsh: {  // variances of the positions, then the correlation
                for (int32_t j = 0; j < st.order; ++j)
                    if (q[j] < a) q[j] = c > 0 ? c : 1.0;
                double& e = q[st.order];
                if (e >= 1)
                    e = 0.9;
                else if (e <= -1)
                    e = -0.9;
                break;
            }
            default:
                break;
        }
    }
}

int32_t kor_mivque0_estimates(KorEstimationState* s) {
    const int32_t k = s->cov_parm_count;
    s->objective_n = s->method == kMethodReml ? s->residual_df : s->observation_count;
    // Equations: -hess1 theta = -grad2, the right-hand side as the last row.
    double* eq = s->hessian;
    for (int32_t a = 0; a < k; ++a)
        for (int32_t b = 0; b <= a; ++b) eq[pk(a, b)] = -s->hess1[pk(a, b)];
    for (int32_t a = 0; a < k; ++a) eq[pk(k, a)] = -s->grad2[a];
    eq[pk(k, k)] = 0.0;
    double* diag = s->derivative_work;
    double* work = s->derivative_work + k + 1;
    sweep_packed_logdet(eq, 0, k, k + 1, s->pivot_marks, work, diag, s->singular_tolerance, nullptr,
                        1);
    for (int32_t a = 0; a < k; ++a) {
        s->previous_cov_parms[a] = s->cov_parms[a];
        s->cov_parms[a] = eq[pk(k, a)];
    }
    if (s->residual_index >= 0) {
        double& r = s->cov_parms[s->residual_index];
        if (std::isfinite(r) && r < s->small_tolerance)
            r = s->bounded_fit ? 1.0 : s->small_tolerance;
        s->residual_variance = r;
        s->cov_parms[k] = r;
    }
    if (!s->no_bound) repair_mivque0_estimates(s);
    for (int32_t a = 0; a < k; ++a) {
        if (s->cov_parms[a] < s->lower_bounds[a]) s->cov_parms[a] = s->lower_bounds[a];
        if (s->cov_parms[a] > s->upper_bounds[a]) s->cov_parms[a] = s->upper_bounds[a];
    }
    s->mivque0_pending = 0;
    s->mivque0_start = 0;
    if (s->criterion_kind != 0) s->previous_objective = 1e15;
    return 0;
}
