// MIVQUE0 estimates from one derivative pass at the prior values (V = R of
// the defaults), and their repair into valid parameters of every structure.
#include <algorithm>
#include <cmath>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/pool_alloc_unzeroed.h"
#include "common/numeric/chol_row.h"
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

double clamp_correlation(double e) { return e >= 1 ? 0.9 : (e <= -1 ? -0.9 : e); }

// The spatial structures: a variance below the tolerance takes c; a range
// that MIVQUE0 leaves at 0 starts at a value of the kind (the power at 0.9,
// the spherical range at twice the largest subject, the exponential and
// Gaussian ranges at 1), then each kind's parameters are brought into range.
void repair_spatial(KorEstimationState* s, const KorEstStructure& st, double* q, double c) {
    const double a = s->small_tolerance;
    const int32_t v = st.leading_variance ? 1 : 0;
    const int32_t kind = st.subtype;
    const bool power = kind == kSpPow || kind == kSpPowa || kind == kSpLear;
    const bool matern = kind == kSpMatern || kind == kSpMathsw;
    const bool anisotropic = kind >= kSpExpga && kind <= kSpSphga;
    if (v == 1 && q[0] < a) {
        q[0] = c;
        if (power)
            for (int32_t j = 1; j < st.parm_count; ++j) q[j] = 0.0;
        else if (st.parm_count > 1)
            q[1] = 1.0;
        return;
    }
    double* e = q + v;
    const int32_t rest = st.parm_count - v;
    if (rest <= 0) return;
    if (s->mivque0_start && s->bounded_fit) {
        if (e[0] == 0.0) {
            if (power)
                e[0] = 0.9;
            else if (kind == kSpSph || kind == kSpSphga)
                e[0] = 2.0 * s->max_subject_rows;
            else if (kind == kSpExp || kind == kSpGau || matern || kind == kSpExpga ||
                     kind == kSpGauga)
                e[0] = 1.0;
            else
                e[0] = 0.1;
        }
        if (matern && rest > 1 && e[1] == 0.0) e[1] = 0.5;
        if (anisotropic && rest > 1 && e[1] == 0.0) e[1] = 1.01;
    }
    if (power) {
        e[0] = clamp_correlation(e[0]);
        if (kind == kSpPowa)
            for (int32_t j = 1; j < rest; ++j) e[j] = e[0];
    } else if (kind == kSpExpa) {
        const int32_t k = std::min(st.coord_count, rest);
        for (int32_t j = 0; j < k; ++j)
            if (e[j] < a || e[j] > 5) e[j] = 1.0;
        for (int32_t j = k; j < rest; ++j)
            if (e[j] < a || e[j] > 2) e[j] = 1.0;
    } else if (matern) {
        if (e[0] < a) e[0] = 1.0;
        if (rest > 1 && e[1] < a) e[1] = 0.5;
    } else if (anisotropic) {
        if (e[0] < a) e[0] = 1.0;
        if (rest > 1 && e[1] < a) e[1] = 1.0;
    } else if (e[0] < a) {
        e[0] = 1.0;
    }
}

// FA: a full FA0(n) was estimated as the UN matrix it equals, and its
// loadings are that matrix's Cholesky factor (rows of the factor and of the
// loadings are packed alike); then loadings too small to move off the saddle
// at 0 take half the residual standard deviation.
void repair_factor(KorEstimationState* s, const KorEstStructure& st, double* q) {
    const double a = s->small_tolerance;
    if (st.variance_count == 0 && st.subtype == st.order)
        for (int32_t k = 0; k < st.order; ++k)
            ovr::numeric::packed_chol_row(k, q, s->chol_tolerance * std::fabs(q[pk(k, k)]));
    const double r = s->residual_variance;
    const double fill = std::isfinite(r) && r > a ? 0.5 * std::sqrt(r) : std::sqrt(a);
    for (int32_t l = 0; l < st.parm_count; ++l)
        if (std::fabs(q[l]) < std::sqrt(a)) q[l] = fill;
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
    const double* q = s->cov_parms + st.first_parm;
    if (st.type == kCovToep) {
        // TOEP(b): lag l < b holds the l-th covariance. Without a variance of
        // its own the diagonal is the residual variance and the matrix is
        // taken relative to it (as its lags are repaired).
        const int32_t v = st.leading_variance ? 1 : 0;
        const int32_t band = st.parm_count + 1 - v;
        const double scale =
            v == 0 && std::isfinite(s->residual_variance) && s->residual_variance > s->small_tolerance
                ? s->residual_variance
                : 1.0;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j <= i; ++j) {
                const int32_t lag = i - j;
                double e = 0.0;
                if (lag == 0)
                    e = v == 1 ? q[0] : scale;
                else if (lag < band)
                    e = q[v + lag - 1];
                a[pk(i, j)] = e / scale;
            }
    } else if (st.type == kCovUnr) {
        // The correlation matrix: the correlations follow the n variances.
        for (int32_t i = 0; i < n; ++i) {
            a[pk(i, i)] = 1.0;
            for (int32_t j = 0; j < i; ++j) a[pk(i, j)] = q[n + i * (i - 1) / 2 + j];
        }
    } else {
        // The parameters of a full UN block are its packed elements.
        for (int64_t i = 0; i < packed_size(n); ++i) a[i] = q[i];
    }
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
            case kCovToep: {
                const double f = smallest_pd_ridge(s, st);
                if (f == 0.0) break;
                if (st.leading_variance)
                    q[0] += f;
                else
                    for (int32_t j = 0; j < st.parm_count; ++j) q[j] /= f + 1.0;
                break;
            }
            case kCovSp:
                repair_spatial(s, st, q, c);
                break;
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
            case kCovUnr: {  // variances, then correlations shrunk to a valid matrix
                for (int32_t j = 0; j < st.order; ++j)
                    if (q[j] < a) q[j] = c > 0 ? c : 1.0;
                const double f = smallest_pd_ridge(s, st);
                if (f != 0.0)
                    for (int32_t j = st.order; j < st.parm_count; ++j) q[j] /= 1.0 + f;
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
            case kCovFa:
                repair_factor(s, st, q);
                break;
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
