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

// Variances of the positions below the tolerance a take c; the geometric
// mean of the others (1 when none is positive) is returned, by which the
// linear solution's covariances become correlations.
double relative_variances(double* q, int32_t n, double a, double c) {
    double log_sum = 0.0;
    int32_t count = 0;
    for (int32_t j = 0; j < n; ++j) {
        if (q[j] < a) {
            q[j] = c;
            continue;
        }
        log_sum += std::log(q[j]);
        ++count;
    }
    return count > 0 ? std::exp(log_sum / count) : 1.0;
}

// Correlation parameters shrunk towards 0 until the structure's correlation
// matrix is positive definite.
void shrink_correlations(KorEstimationState* s, const KorEstStructure& st, double* r, int32_t count) {
    const double f = smallest_pd_ridge(s, st);
    if (f == 0.0) return;
    for (int32_t j = 0; j < count; ++j) r[j] /= f + 1.0;
}

// The ridge that makes a packed matrix of order n positive definite (0 when
// it is already); fill(a) writes the matrix into the work block.
template <class Fill>
double packed_pd_ridge(KorEstimationState* s, int32_t n, Fill fill) {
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
    fill(a);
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

// UN@UN's second factor (order m, its first element held at 1) after the
// pairwise repair, whose diagonal is positive: the pairs are tested one at
// a time, so a later reset can undo an earlier pair's test, and valid pairs
// do not make the whole matrix positive definite. Its off-diagonal elements
// are shrunk towards 0, the diagonal kept, until its correlation matrix is
// positive definite; the first factor's ridge cannot repair the product
// when the second factor is not.
void shrink_second_factor(KorEstimationState* s, double* second, int32_t m) {
    const double f = packed_pd_ridge(s, m, [&](double* a) {
        for (int32_t i = 0; i < m; ++i)
            for (int32_t j = 0; j <= i; ++j)
                a[pk(i, j)] =
                    i == j ? 1.0
                           : second[pk(i, j)] / std::sqrt(second[pk(i, i)] * second[pk(j, j)]);
    });
    if (f == 0.0) return;
    for (int32_t i = 1; i < m; ++i)
        for (int32_t j = 0; j < i; ++j) second[pk(i, j)] /= f + 1.0;
}

// A direct product with a UN first factor of order k: the second factor's
// correlation (UN @ AR(1), UN @ CS) relative to the first factor's scale,
// or the second UN factor made a valid matrix with its first element 1;
// then the first factor ridged to positive definite.
void repair_product(KorEstimationState* s, const KorEstStructure& st, double* q, double c) {
    const int32_t k = st.product_order;
    double* second = q + k * (k + 1) / 2;
    if (st.type == kCovUnUn) {
        second[0] = 1.0;
        int32_t m = 0;
        while ((m + 1) * (m + 2) / 2 <= st.parm_count - k * (k + 1) / 2) ++m;
        for (int32_t i = 0; i < m; ++i) {
            double& d = second[pk(i, i)];
            if (d <= 0.0) d = c > 0.0 ? c : 1.0;
            for (int32_t j = 0; j < i; ++j)
                if (second[pk(i, i)] * second[pk(j, j)] < second[pk(i, j)] * second[pk(i, j)]) {
                    second[pk(i, i)] = 1.0;
                    second[pk(j, j)] = 1.0;
                    second[pk(i, j)] = 0.0;
                }
        }
        second[0] = 1.0;
        shrink_second_factor(s, second, m);
    } else {
        double log_sum = 0.0;
        int32_t count = 0;
        for (int32_t i = 0; i < k; ++i)
            if (q[pk(i, i)] > 0.0) {
                log_sum += std::log(q[pk(i, i)]);
                ++count;
            }
        second[0] = clamp_correlation(second[0] / (count > 0 ? std::exp(log_sum / count) : 1.0));
    }
    const double f = smallest_pd_ridge(s, st);
    if (f != 0.0)
        for (int32_t i = 0; i < k; ++i) q[pk(i, i)] += f;
}

}  // namespace

namespace {

// The order of the matrix whose ridge repairs a structure: a direct
// product's first (UN) factor, else the structure's block.
int32_t ridge_order(const KorEstStructure& st) {
    const bool product = st.type == kCovUnAr || st.type == kCovUnCs || st.type == kCovUnUn;
    return product ? st.product_order : st.order;
}

// The packed matrix of order ridge_order(st) that must be positive definite:
// the correlations of the structures whose correlation parameters the
// repair shrinks, HF's matrix, a direct product's UN factor, or the block
// of the parameters themselves (UN).
void fill_ridge_matrix(const KorEstimationState* s, const KorEstStructure& st, double* a) {
    const int32_t n = ridge_order(st);
    const double* q = s->cov_parms + st.first_parm;
    const int32_t v = st.leading_variance ? 1 : 0;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            const int32_t lag = i - j;
            double e = 0.0;
            switch (st.type) {
                case kCovToep: {
                    // TOEP(b): lag l < b holds the l-th covariance. Without a
                    // variance of its own the diagonal is the residual
                    // variance and the matrix is taken relative to it (as
                    // its lags are repaired).
                    const int32_t band = st.parm_count + 1 - v;
                    const double scale = v == 0 && std::isfinite(s->residual_variance) &&
                                                 s->residual_variance > s->small_tolerance
                                             ? s->residual_variance
                                             : 1.0;
                    if (lag == 0) e = v == 1 ? q[0] : scale;
                    else if (lag < band) e = q[v + lag - 1];
                    e /= scale;
                    break;
                }
                case kCovUnr:  // correlations after the n variances
                    e = lag == 0 ? 1.0 : q[n + i * (i - 1) / 2 + j];
                    break;
                case kCovToeph:  // the correlations of the lags after the variances
                    e = lag == 0 ? 1.0 : (lag < st.parm_count - n + 1 ? q[n + lag - 1] : 0.0);
                    break;
                case kCovArma11:
                case kCovArmah11: {  // gamma rho^(lag - 1)
                    const int32_t r = st.type == kCovArma11 ? v : n;
                    e = lag == 0 ? 1.0 : q[r + 1] * std::pow(q[r], lag - 1);
                    break;
                }
                case kCovHf:
                    e = lag == 0 ? q[i] : 0.5 * (q[i] + q[j]) - q[n];
                    break;
                default:  // UN and the UN factor: the packed parameters
                    e = q[pk(i, j)];
                    break;
            }
            a[pk(i, j)] = e;
        }
}

}  // namespace

double smallest_pd_ridge(KorEstimationState* s, const KorEstStructure& st) {
    return packed_pd_ridge(s, ridge_order(st), [&](double* a) { fill_ridge_matrix(s, st, a); });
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
            case kCovHf: {
                const double f = smallest_pd_ridge(s, st);
                if (f == 0.0) break;
                double sum = 0.0;
                for (int32_t j = 0; j < st.order; ++j) sum += (q[j] += 4.0 * f);
                if (st.order > 1) q[st.order] = sum / (2.0 * st.order - 2.0);
                break;
            }
            case kCovToeph:
            case kCovArmah11: {  // variances, then correlations taken relative to them
                const int32_t n = st.order;
                const double g = relative_variances(q, n, a, c);
                for (int32_t j = n; j < st.parm_count; ++j) {
                    // ARMAH's rho is a correlation already: only gamma scales.
                    if (st.type == kCovArmah11 && j == n) q[j] = clamp_correlation(q[j]);
                    else q[j] = clamp_correlation(q[j] / g);
                }
                shrink_correlations(s, st, q + n + (st.type == kCovArmah11 ? 1 : 0),
                                    st.type == kCovArmah11 ? 1 : st.parm_count - n);
                break;
            }
            case kCovAnte1: {
                const int32_t n = st.order;
                for (int32_t j = 0; j < n; ++j)
                    if (q[j] < a) q[j] = c;
                for (int32_t j = 0; j + 1 < n; ++j) {
                    if (q[j] != 0.0 && q[j + 1] != 0.0) q[n + j] /= std::sqrt(std::fabs(q[j] * q[j + 1]));
                    q[n + j] = clamp_correlation(q[n + j]);
                }
                break;
            }
            case kCovArma11: {
                const int32_t v = st.leading_variance ? 1 : 0;
                if (v == 1 && q[0] < a) {
                    q[0] = c;
                    for (int32_t j = 1; j < st.parm_count; ++j) q[j] = 0.0;
                    break;
                }
                // The linear solution gives gamma in the units of the variance.
                if (v == 1 && q[0] > a) q[v + 1] /= q[0];
                q[v] = clamp_correlation(q[v]);
                q[v + 1] = clamp_correlation(q[v + 1]);
                const double f = smallest_pd_ridge(s, st);
                if (f != 0.0) q[v + 1] /= f > 1.0 ? f + 1.0 : 2.0;
                break;
            }
            case kCovLocalExp:
                if (st.leading_variance && q[0] < a) q[0] = c;
                break;
            case kCovPom:
                if (st.leading_variance && q[0] < a) {
                    q[0] = c;
                    q[1] = 0.0;
                } else {
                    double& e = q[st.leading_variance ? 1 : 0];
                    e = std::clamp(e, -2.0, 2.0);
                }
                break;
            case kCovLocalQuad:
                if (st.leading_variance && q[0] < a) {
                    q[0] = c;
                    for (int32_t j = 1; j < st.parm_count; ++j) q[j] = 0.0;
                }
                break;
            case kCovUnAr:
            case kCovUnCs:
            case kCovUnUn:
                repair_product(s, st, q, c);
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
