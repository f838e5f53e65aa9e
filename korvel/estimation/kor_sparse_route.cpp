// The sparse road of the estimation; see kor_sparse_route.h.
#include "korvel/estimation/kor_sparse_route.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/host/host_pool.h"
#include "common/host/pool_alloc_unzeroed.h"
#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"
#include "korvel/estimation/kor_messages.h"
#include "korvel/matrix/dense_threads_internal.h"
#include "korvel/matrix/kor_sweep_packed.h"
#include "korvel/matrix/sparse_matrix.h"

using kor_linear::packed_size;
using kor_linear::pk;
namespace km = korvel::matrix;

namespace {

constexpr double kUnusable = DBL_MAX;
// A variance at its lower bound 0 is evaluated at this fraction of the
// residual variance: its column then carries a pivot of 10^8 / sigma^2 and
// changes the objective by about 10^-8 of its observations' weight.
constexpr double kSmallestVariance = 1e-8;
// Relative step of the central differences of the gradient.
constexpr double kHessianStep = 1e-4;
// The iterations take the observed Hessian once the convergence criterion
// falls below this.
constexpr double kObservedBelow = 1e-9;
// A MIVQUE0 variance component below this fraction of the residual variance
// starts there.
constexpr double kSmallestStart = 1e-3;
// Chord steps of the polish before the final pass; it stops before a step
// that changes no parameter by more than this fraction of it.
constexpr int32_t kPolishSteps = 4;
constexpr double kNegligibleStep = 1e-10;
// The scaling identity of the objective must hold to this fraction of the
// observation count before the Hessian leans on it.
constexpr double kScalingIdentity = 1e-9;

}  // namespace

struct KorSparseRoute {
    KorSparseEquations eq;
    int32_t q = 0;
    int32_t input_size = 0;             // length of the input arrays
    int32_t* position = nullptr;        // n
    int32_t* cursor = nullptr;          // n
    int32_t* column_parm = nullptr;     // q: variance parameter of each random column
    int32_t* input_slot = nullptr;      // input value index -> factor value index
    uint8_t* aliased = nullptr;         // per input value: it touches an aliased fixed column
    uint8_t* fixed_aliased = nullptr;   // p: the column is a combination of earlier ones
    double* work_values = nullptr;      // input_size
    double* factor_values = nullptr;    // factor_size
    double* adjoint = nullptr;          // factor_size
    double* work = nullptr;             // n
    double* theta = nullptr;            // k + 1
    double* grad_plus = nullptr;        // k
    double* grad_minus = nullptr;       // k
    double* hessian_columns = nullptr;  // k x k
    double* factored_theta = nullptr;   // k: the parameters of the factor held
    uint8_t factor_current = 0;         // factor_values hold the factor at factored_theta
    double* factored_gradient = nullptr;  // k: the gradient there, once formed
    uint8_t gradient_current = 0;         // factored_gradient holds it
    double* ai_c = nullptr;             // k x n: coefficients of V_t P y in [X Z y]
    double* ai_a = nullptr;             // k x n: A c_t / sigma^2
    double* ai_t = nullptr;             // k x n: T h_t
    double* ai_z = nullptr;             // n: C^-1 e_y
    uint8_t polished = 0;               // the estimates were polished (final pass)
    uint8_t hessian_held = 0;           // hessian_columns hold the observed Hessian
    double* hessian_tangent = nullptr;  // k x factor_size, formed on first use
    double* hessian_second = nullptr;   // factor_size
    km::KorSparseSupernodes* plan = nullptr;
    // Pieces of the last evaluation.
    double objective = kUnusable;
    double log_det_fixed = 0;
    double quad = 0;
    int32_t fixed_rank = 0;
};

namespace {

void* block(KorEstimationState* s, double count, double size) {
    void* b = pool_alloc_zeroed(s->pool, static_cast<int64_t>(std::max(count, 1.0) * size));
    if (b == nullptr) hostExitStep(kStatusMemory, 0);
    return b;
}

// A block that every use fills before it reads it: no zero fill.
double* work_block(KorEstimationState* s, double count) {
    const int64_t bytes = static_cast<int64_t>(std::max(count, 1.0) * sizeof(double));
    void* b = pool_alloc_unzeroed(s->pool, bytes);
    if (b == nullptr) hostExitStep(kStatusMemory, 0);
    km::sparse_advise_large_pages(b, static_cast<std::size_t>(bytes));
    return static_cast<double*>(b);
}

// Position of element (row, column) of the factor, row > column, or -1.
int32_t factor_slot(const int32_t* fp, int32_t column, int32_t row) {
    const int32_t* b = fp + fp[column];
    const int32_t* e = fp + fp[column + 1];
    const int32_t* at = std::lower_bound(b, e, row);
    return at != e && *at == row ? int32_t(at - fp) : -1;
}

double residual_of(const KorEstimationState* s, const double* theta) {
    return s->residual_index >= 0 ? theta[s->residual_index] : 1.0;
}

}  // namespace

namespace {

// MIVQUE0 estimates (V = I in the quadratic forms) from the equations alone,
// as starting values: with Q = I - X(X'X)^-X' the system
//   sum_u tr(Q V_t Q V_u) theta_u = y'Q V_t Q y
// needs ||Z_t'QZ_u||^2, tr(Z_t'QZ_t), ||Z_t'Qy||^2 and y'Qy, and Z_t'QZ_u =
// Z_t'Z_u - U_t M U_u' (U_t = Z_t'X, M = (X'X)^-) splits into the sparse
// blocks of A and p x p products. swept holds the swept [X y] cross products
// (M up to its sign in the fixed block, beta in the y row, the residual sum
// of squares last). A component that comes out below 10^-3 sigma^2 starts
// there; the start stays as it was when the system is singular.
void mivque0_start(KorEstimationState* s, KorSparseRoute* r, const double* swept, int32_t rank) {
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count, q = r->q, k = s->cov_parm_count;
    const int32_t rs = s->residual_index;
    if (rs < 0 || q == 0) return;
    const int32_t* I = eq.pattern;
    const double* A = eq.values;
    std::vector<double> M(size_t(p) * p, 0.0), beta(size_t(p), 0.0);
    double sign = 1.0;
    for (int32_t j = 0; j < p; ++j)
        if (s->fixed_pivots[j] == '1') sign = swept[pk(j, j)] < 0 ? -1.0 : 1.0;
    for (int32_t i = 0; i < p; ++i) {
        beta[size_t(i)] = s->fixed_pivots[i] == '1' ? swept[pk(p, i)] : 0.0;
        for (int32_t j = 0; j < p; ++j)
            if (s->fixed_pivots[i] == '1' && s->fixed_pivots[j] == '1')
                M[size_t(i) * p + j] = sign * swept[pk(std::max(i, j), std::min(i, j))];
    }
    // x_i = row i of Z'X, w_i = M x_i, and Z'y, for every random column.
    std::vector<double> x(size_t(q) * p, 0.0), w(size_t(q) * p, 0.0), zy(size_t(q), 0.0);
    auto place = [&](int32_t rnd, int32_t other, double v) {
        if (other < p) x[size_t(rnd) * p + other] = v;
        else if (other == n - 1) zy[size_t(rnd)] = v;
    };
    for (int32_t c = 0; c < n; ++c)
        for (int32_t at = I[c]; at < I[c + 1]; ++at) {
            const int32_t rw = I[at];
            if (c >= p && c < n - 1) place(c - p, rw, A[at]);
            if (rw >= p && rw < n - 1) place(rw - p, c, A[at]);
        }
    for (int32_t i = 0; i < q; ++i)
        for (int32_t a = 0; a < p; ++a) {
            double v = 0.0;
            for (int32_t b = 0; b < p; ++b) v += M[size_t(a) * p + b] * x[size_t(i) * p + b];
            w[size_t(i) * p + a] = v;
        }
    auto dot = [&](const double* u, const double* v) {
        double t = 0.0;
        for (int32_t a = 0; a < p; ++a) t += u[a] * v[a];
        return t;
    };
    // The k x k system and its right side; B_t = U_t'U_t.
    std::vector<double> S(size_t(k) * k, 0.0), rhs(size_t(k), 0.0), B(size_t(k) * p * p, 0.0);
    auto at2 = [&](int32_t t, int32_t u) -> double& { return S[size_t(t) * k + u]; };
    for (int32_t i = 0; i < q; ++i) {
        const int32_t t = r->column_parm[i];
        if (t < 0) continue;
        const double* xi = &x[size_t(i) * p];
        const double d = A[p + i];
        at2(t, t) += d * d - 2.0 * d * dot(xi, &w[size_t(i) * p]);
        const double zqz = d - dot(xi, &w[size_t(i) * p]);
        at2(t, rs) += zqz;
        at2(rs, t) += zqz;
        const double e = zy[size_t(i)] - dot(xi, beta.data());
        rhs[size_t(t)] += e * e;
        for (int32_t a = 0; a < p; ++a)
            for (int32_t b = 0; b < p; ++b) B[(size_t(t) * p + a) * p + b] += xi[a] * xi[b];
    }
    for (int32_t c = p; c < n - 1; ++c)
        for (int32_t at = I[c]; at < I[c + 1]; ++at) {
            const int32_t rw = I[at];
            if (rw < p || rw >= n - 1) continue;
            const int32_t t = r->column_parm[c - p], u = r->column_parm[rw - p];
            if (t < 0 || u < 0) continue;
            const double v = A[at];
            const double term = v * v - 2.0 * v * dot(&x[size_t(c - p) * p], &w[size_t(rw - p) * p]);
            if (t == u) {
                at2(t, t) += 2.0 * term;
            } else {
                at2(t, u) += term;
                at2(u, t) += term;
            }
        }
    // tr(M B_t M B_u) for every pair of components.
    std::vector<double> MB(size_t(k) * p * p, 0.0);
    for (int32_t t = 0; t < k; ++t)
        for (int32_t a = 0; a < p; ++a)
            for (int32_t b = 0; b < p; ++b) {
                double v = 0.0;
                for (int32_t c = 0; c < p; ++c) v += M[size_t(a) * p + c] * B[(size_t(t) * p + c) * p + b];
                MB[(size_t(t) * p + a) * p + b] = v;
            }
    for (int32_t t = 0; t < k; ++t)
        for (int32_t u = 0; u < k; ++u) {
            if (t == rs || u == rs) continue;
            double v = 0.0;
            for (int32_t a = 0; a < p; ++a)
                for (int32_t b = 0; b < p; ++b)
                    v += MB[(size_t(t) * p + a) * p + b] * MB[(size_t(u) * p + b) * p + a];
            at2(t, u) += v;
        }
    at2(rs, rs) = double(s->observation_count - rank);
    rhs[size_t(rs)] = swept[pk(p, p)];
    // Gaussian elimination with partial pivoting.
    for (int32_t c = 0; c < k; ++c) {
        int32_t best = c;
        for (int32_t i = c + 1; i < k; ++i)
            if (std::fabs(at2(i, c)) > std::fabs(at2(best, c))) best = i;
        if (!(std::fabs(at2(best, c)) > 0)) return;
        if (best != c) {
            for (int32_t j = 0; j < k; ++j) std::swap(at2(c, j), at2(best, j));
            std::swap(rhs[size_t(c)], rhs[size_t(best)]);
        }
        for (int32_t i = c + 1; i < k; ++i) {
            const double f = at2(i, c) / at2(c, c);
            for (int32_t j = c; j < k; ++j) at2(i, j) -= f * at2(c, j);
            rhs[size_t(i)] -= f * rhs[size_t(c)];
        }
    }
    std::vector<double> theta(size_t(k), 0.0);
    for (int32_t i = k - 1; i >= 0; --i) {
        double v = rhs[size_t(i)];
        for (int32_t j = i + 1; j < k; ++j) v -= at2(i, j) * theta[size_t(j)];
        theta[size_t(i)] = v / at2(i, i);
    }
    const double residual = theta[size_t(rs)];
    if (!(residual > 0) || !std::isfinite(residual)) return;
    for (int32_t t = 0; t < k; ++t) {
        const double v = theta[size_t(t)];
        if (!std::isfinite(v)) return;
        s->cov_parms[t] = t == rs ? v : std::max(v, kSmallestStart * residual);
    }
}

}  // namespace

int32_t kor_sparse_route_bind(KorEstimationState* s, const KorSparseEquations& eq,
                              int32_t random_columns) {
    auto* r = static_cast<KorSparseRoute*>(block(s, 1, sizeof(KorSparseRoute)));
    *r = KorSparseRoute{};
    r->eq = eq;
    r->q = random_columns;
    const int32_t n = eq.n, k = s->cov_parm_count;
    r->input_size = eq.pattern[n];
    r->position = static_cast<int32_t*>(block(s, n, sizeof(int32_t)));
    r->cursor = static_cast<int32_t*>(block(s, n, sizeof(int32_t)));
    r->column_parm = static_cast<int32_t*>(block(s, r->q, sizeof(int32_t)));
    r->input_slot = static_cast<int32_t*>(block(s, r->input_size, sizeof(int32_t)));
    r->work_values = work_block(s, r->input_size);
    r->factor_values = work_block(s, eq.factor_size);
    r->adjoint = work_block(s, eq.factor_size);
    r->work = static_cast<double*>(block(s, n, sizeof(double)));
    r->theta = static_cast<double*>(block(s, k + 1, sizeof(double)));
    r->grad_plus = static_cast<double*>(block(s, k, sizeof(double)));
    r->grad_minus = static_cast<double*>(block(s, k, sizeof(double)));
    r->hessian_columns = static_cast<double*>(block(s, double(k) * k, sizeof(double)));
    r->factored_theta = static_cast<double*>(block(s, k + 1, sizeof(double)));
    r->factored_gradient = static_cast<double*>(block(s, k, sizeof(double)));
    r->ai_c = static_cast<double*>(block(s, double(k) * n, sizeof(double)));
    r->ai_a = static_cast<double*>(block(s, double(k) * n, sizeof(double)));
    r->ai_t = static_cast<double*>(block(s, double(k) * n, sizeof(double)));
    r->ai_z = static_cast<double*>(block(s, n, sizeof(double)));
    for (int32_t st = 0; st < n; ++st) r->position[eq.order[st]] = st;
    // Every random column belongs to one variance component.
    for (int32_t j = 0; j < r->q; ++j) r->column_parm[j] = -1;
    for (int32_t i = 0; i < s->structure_count; ++i) {
        const KorEstStructure& st = s->structures[i];
        if (st.r_side) continue;
        const int32_t columns = st.order * st.block_count;
        for (int32_t j = st.g_offset; j < st.g_offset + columns && j < r->q; ++j)
            r->column_parm[j] = st.first_parm;
    }
    // Where each input value lands in the factor.
    const int32_t* I = eq.pattern;
    const int32_t* fp = eq.factor_pattern;
    for (int32_t c = 0; c < n; ++c) {
        r->input_slot[c] = r->position[c];
        for (int32_t at = I[c]; at < I[c + 1]; ++at) {
            const int32_t a = r->position[c], b = r->position[I[at]];
            r->input_slot[at] = factor_slot(fp, std::min(a, b), std::max(a, b));
        }
    }
    r->input_slot[n] = -1;
    const std::size_t bytes = km::sparse_supernodes_bytes(n, fp);
    void* memory = work_block(s, double(bytes) / sizeof(double) + 1);
    r->plan = km::sparse_supernodes_build(n, fp, memory, bytes);
    s->sparse_route = r;

    // Starting values: the residual variance of the fixed-effects fit, and
    // each variance component at half of it.
    const int32_t p = eq.fixed_count;
    double* a = s->work;
    const int32_t m = p + 1;
    // [X y]'W[X y] from the equations (fixed columns and the response).
    for (int64_t i = 0; i < packed_size(m); ++i) a[i] = 0.0;
    auto fixed_index = [&](int32_t node) { return node < p ? node : node == n - 1 ? p : -1; };
    for (int32_t c = 0; c < n; ++c) {
        const int32_t fc = fixed_index(c);
        if (fc < 0) continue;
        a[pk(fc, fc)] = eq.values[c];
        for (int32_t at = I[c]; at < I[c + 1]; ++at) {
            const int32_t fr = fixed_index(I[at]);
            if (fr >= 0) a[pk(std::max(fc, fr), std::min(fc, fr))] = eq.values[at];
        }
    }
    double logdet = 0.0;
    double* diag = s->work + packed_size(m);
    double* sweep_work = diag + m + 1;
    const int32_t rank = p == 0 ? 0
                                : kor_sweep_packed_with(s->sweep, a, 0, p, m, s->fixed_pivots,
                                                        sweep_work, diag, s->singular_tolerance,
                                                        &logdet, 1);
    const double df = std::max(1, s->observation_count - rank);
    double sigma2 = a[pk(p, p)] / df;
    if (!(sigma2 > 0) || !std::isfinite(sigma2)) sigma2 = 1.0;
    if (!s->parms_given) {
        // Without MIVQUE0 (PARMS OLS) the variance components stay at their
        // default 0 beside the residual variance profiled out of them (the
        // residual sum of squares over N - rank under REML, over N under ML).
        if (s->mivque0_start) {
            for (int32_t i = 0; i < s->structure_count; ++i)
                if (!s->structures[i].r_side) s->cov_parms[s->structures[i].first_parm] = 0.5 * sigma2;
        } else if (s->method != kMethodReml && s->observation_count > 0) {
            sigma2 = a[pk(p, p)] / s->observation_count;
        }
        if (s->residual_index >= 0) s->cov_parms[s->residual_index] = sigma2;
        if (s->mivque0_start) mivque0_start(s, r, a, rank);
    }
    s->mivque0_pending = 0;
    s->mivque0_start = 0;

    // Fixed columns that the sweep of X'X found to be combinations of earlier
    // ones (as the dense road's sweep of X'V^-1X does: V changes no
    // dependence) leave the equations: a unit diagonal and no other entries.
    r->fixed_aliased = static_cast<uint8_t*>(block(s, p, 1));
    r->aliased = static_cast<uint8_t*>(block(s, r->input_size, 1));
    for (int32_t j = 0; j < p; ++j) r->fixed_aliased[j] = s->fixed_pivots[j] == '1' ? 0 : 1;
    auto out = [&](int32_t node) { return node < p && r->fixed_aliased[node]; };
    for (int32_t c = 0; c < n; ++c) {
        r->aliased[c] = out(c);
        for (int32_t at = I[c]; at < I[c + 1]; ++at) r->aliased[at] = out(c) || out(I[at]);
    }
    r->aliased[n] = 0;
    return 0;
}

namespace {
double evaluate_gradient(KorEstimationState* s, const double* theta, double* gradient);
}  // namespace

double kor_sparse_evaluate(KorEstimationState* s, const double* theta, double* gradient) {
    // The supernodes are small next to what BLAS threads pay off on: one
    // thread (on a busy machine its threads only spin).
    OpenBlasSingleThread one_thread(true);
    KorSparseRoute* r = s->sparse_route;
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count, q = r->q, k = s->cov_parm_count;
    const bool reml = s->method == kMethodReml;
    const double sigma2 = residual_of(s, theta);
    // The factor at these parameters is held already (the copy of the
    // residual variance after them plays no part), and perhaps its gradient.
    const bool same = r->factor_current && r->objective != kUnusable &&
                      std::equal(theta, theta + k, r->factored_theta);
    if (same && gradient == nullptr) return r->objective;
    if (same && r->gradient_current) {
        std::copy(r->factored_gradient, r->factored_gradient + k, gradient);
        return r->objective;
    }
    if (same) return evaluate_gradient(s, theta, gradient);
    r->factor_current = 0;
    r->gradient_current = 0;
    r->objective = kUnusable;
    if (!(sigma2 > 0) || !std::isfinite(sigma2)) return kUnusable;
    const double floor = kSmallestVariance * sigma2;
    for (int32_t i = 0; i < r->input_size; ++i)
        r->work_values[i] = r->aliased[i] ? (i < n ? 1.0 : 0.0) : eq.values[i] / sigma2;
    r->work_values[n] = eq.values[n];
    double log_det_g = 0.0;
    for (int32_t j = 0; j < q; ++j) {
        const int32_t t = r->column_parm[j];
        const double g = t >= 0 ? theta[t] : 0.0;
        if (g < 0 || !std::isfinite(g)) return kUnusable;
        const double ge = std::max(g, floor);
        r->work_values[p + j] += 1.0 / ge;
        log_det_g += std::log(ge);
    }
    const double tol = s->chol_tolerance;
    double* fv = r->factor_values;
    const int32_t code = km::sparse_numeric_factor_supernodal(
        r->plan, 1, n, tol, eq.pattern, eq.factor_pattern, r->position, r->cursor, r->work_values,
        fv, r->work);
    if (code < 0 && -code - 1 < n - 1) return kUnusable;  // a negative pivot
    double log_det_random = 0.0, log_det_fixed = 0.0;
    int32_t rank = 0;
    for (int32_t st = 0; st < q; ++st) {
        if (!(std::fabs(fv[st]) > tol)) return kUnusable;
        log_det_random -= 2.0 * std::log(fv[st]);
    }
    for (int32_t st = q; st < n - 1; ++st) {
        if (r->fixed_aliased[eq.order[st]] || !(std::fabs(fv[st]) > tol)) continue;
        log_det_fixed -= 2.0 * std::log(fv[st]);
        ++rank;
    }
    const double c = fv[n - 1];
    const double quad = c != 0.0 ? 1.0 / (c * c) : 0.0;
    const double N = s->observation_count;
    const double f = N * std::log(sigma2) - eq.log_weight_sum + log_det_g + log_det_random +
                     (reml ? log_det_fixed : 0.0) + quad;
    r->objective = f;
    r->log_det_fixed = log_det_fixed;
    r->quad = quad;
    r->fixed_rank = rank;
    std::copy(theta, theta + k, r->factored_theta);
    r->factor_current = 1;
    if (gradient == nullptr) return f;
    return evaluate_gradient(s, theta, gradient);
}

namespace {

// Whether step st of the factor held enters the objective: the random steps,
// the fixed steps under REML (not an aliased column's), the response step;
// never a step whose pivot fell below the tolerance.
bool objective_step(const KorEstimationState* s, int32_t st) {
    const KorSparseRoute* r = s->sparse_route;
    const int32_t n = r->eq.n;
    const double v = r->factor_values[st];
    if (st == n - 1) return v != 0.0;
    if (st >= r->q && (s->method != kMethodReml || r->fixed_aliased[r->eq.order[st]])) return false;
    return std::fabs(v) > s->chol_tolerance;
}

// The derivative of the objective's factor terms with respect to each stored
// value of the factor held (L_ii = 1 / s_i on the diagonal): 2 s_i for the
// log-determinant steps, 2 / c for the response step (quad = 1 / c^2).
void seed_adjoint(const KorEstimationState* s, double* F) {
    const KorSparseRoute* r = s->sparse_route;
    const int32_t n = r->eq.n;
    const double* fv = r->factor_values;
    std::fill(F, F + r->eq.factor_size, 0.0);
    for (int32_t st = 0; st < n - 1; ++st)
        if (objective_step(s, st)) F[st] = 2.0 * fv[st];
    if (objective_step(s, n - 1)) F[n - 1] = 2.0 / fv[n - 1];
}

// The gradient at theta from the factor held for theta.
double evaluate_gradient(KorEstimationState* s, const double* theta, double* gradient) {
    KorSparseRoute* r = s->sparse_route;
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count, q = r->q, k = s->cov_parm_count;
    const double sigma2 = residual_of(s, theta);
    const double floor = kSmallestVariance * sigma2;
    const double tol = s->chol_tolerance;
    const double* fv = r->factor_values;
    const double N = s->observation_count;
    // Adjoint of the factor: d(objective)/d(each value of C).
    double* F = r->adjoint;
    seed_adjoint(s, F);
    km::sparse_factor_adjoint_supernodal(r->plan, n, tol, eq.factor_pattern, fv, F);
    for (int32_t t = 0; t < k; ++t) gradient[t] = 0.0;
    for (int32_t j = 0; j < q; ++j) {
        const int32_t t = r->column_parm[j];
        if (t < 0) continue;
        const double ge = std::max(theta[t], floor);
        const double e = F[r->position[p + j]];
        gradient[t] += (1.0 - e / ge) / ge;
    }
    if (s->residual_index >= 0) {
        double sum = 0.0;
        for (int32_t i = 0; i < r->input_size; ++i)
            if (i != n && r->input_slot[i] >= 0 && !r->aliased[i])
                sum += F[r->input_slot[i]] * eq.values[i];
        gradient[s->residual_index] = N / sigma2 - sum / (sigma2 * sigma2);
    }
    std::copy(gradient, gradient + k, r->factored_gradient);
    r->gradient_current = 1;
    return r->objective;
}

}  // namespace

int32_t kor_sparse_fixed_information(KorEstimationState* s, double* xvx) {
    KorSparseRoute* r = s->sparse_route;
    if (r == nullptr || r->fixed_aliased == nullptr || !s->fit_done) return 1;
    const KorSparseEquations& eq = r->eq;
    const int32_t p = eq.fixed_count;
    const int64_t pp = packed_size(p);
    if (p == 0) return 0;
    const int32_t* I = eq.pattern;
    // X'WX from the equations, swept on the columns the fit kept: the
    // aliased columns' rows then hold their coefficients on the kept ones.
    std::vector<double> a(size_t(pp), 0.0), k(s->xvx_inverse, s->xvx_inverse + pp);
    for (int32_t c = 0; c < p; ++c) {
        a[size_t(pk(c, c))] = eq.values[c];
        for (int32_t at = I[c]; at < I[c + 1]; ++at)
            if (I[at] < p) a[size_t(pk(std::max(c, I[at]), std::min(c, I[at])))] = eq.values[at];
    }
    std::vector<double> diag(size_t(p) + 1), work(size_t(p) + 1);
    std::vector<char> marks_a(size_t(p) + 1, '0'), marks_k(size_t(p) + 1, '0');
    for (int32_t j = 0; j < p; ++j) {
        if (r->fixed_aliased[j]) continue;
        sweep_packed_logdet(a.data(), j, 1, p, marks_a.data(), work.data(), diag.data(), 0.0, nullptr, 1);
        sweep_packed_logdet(k.data(), j, 1, p, marks_k.data(), work.data(), diag.data(), 0.0, nullptr, 1);
    }
    // The kept block of k now holds X'V^-1X; a mixed position (r, c) of the
    // swept X'WX holds a coefficient, negated when its row r was swept.
    std::vector<double> coef(size_t(p) * p, 0.0);  // column j as a combination of the kept ones
    for (int32_t j = 0; j < p; ++j) {
        if (!r->fixed_aliased[j]) {
            coef[size_t(j) * p + j] = 1.0;
            continue;
        }
        for (int32_t i = 0; i < p; ++i)
            if (!r->fixed_aliased[i])
                coef[size_t(j) * p + i] = (i > j ? -1.0 : 1.0) * a[size_t(pk(std::max(i, j), std::min(i, j)))];
    }
    for (int32_t i = 0; i < p; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            double v = 0.0;
            for (int32_t u = 0; u < p; ++u) {
                const double cu = coef[size_t(i) * p + u];
                if (cu == 0.0) continue;
                for (int32_t w = 0; w < p; ++w) {
                    const double cw = coef[size_t(j) * p + w];
                    if (cw != 0.0) v += cu * cw * k[size_t(pk(std::max(u, w), std::min(u, w)))];
                }
            }
            xvx[pk(i, j)] = v;
        }
    return 0;
}

int32_t kor_sparse_g_variances(const KorEstimationState* s, double* variances) {
    const KorSparseRoute* r = s->sparse_route;
    if (r == nullptr) return 0;
    for (int32_t j = 0; j < r->q; ++j) {
        const int32_t t = r->column_parm[j];
        variances[j] = t >= 0 ? s->cov_parms[t] : 0.0;
    }
    return r->q;
}

int32_t kor_sparse_g(const KorEstimationState* s, double* g) {
    const KorSparseRoute* r = s->sparse_route;
    if (r == nullptr) return 0;
    if (g != nullptr) {
        std::vector<double> variances(size_t(r->q));
        kor_sparse_g_variances(s, variances.data());
        std::fill(g, g + packed_size(r->q), 0.0);
        for (int32_t j = 0; j < r->q; ++j) g[pk(j, j)] = variances[size_t(j)];
    }
    return r->q;
}

int32_t kor_sparse_random_solution(KorEstimationState* s, double* estimates, double* variances) {
    KorSparseRoute* r = s->sparse_route;
    if (r == nullptr || r->fixed_aliased == nullptr || !s->fit_done) return -1;
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count, q = r->q;
    if (q == 0) return 0;
    if (kor_sparse_evaluate(s, s->cov_parms, nullptr) == kUnusable) return -1;
    std::vector<double> z(size_t(n), 0.0), x(size_t(n), 0.0);
    z[size_t(n - 1)] = 1.0;
    km::sparse_solve(n, r->position, eq.factor_pattern, r->factor_values, z.data());
    const double zy = z[size_t(n - 1)];
    for (int32_t j = 0; j < q; ++j) {
        const int32_t t = r->column_parm[j];
        estimates[j] = variances[j] = 0.0;
        if (t < 0 || !(s->cov_parms[t] > 0) || !(zy > 0)) continue;
        std::fill(x.begin(), x.end(), 0.0);
        x[size_t(p + j)] = 1.0;
        km::sparse_solve(n, r->position, eq.factor_pattern, r->factor_values, x.data());
        const double zj = z[size_t(p + j)];
        estimates[j] = -zj / zy;
        variances[j] = x[size_t(p + j)] - zj * zj / zy;
    }
    return q;
}

int32_t kor_sparse_fixed_derivatives(KorEstimationState* s, double* fixed_a) {
    KorSparseRoute* r = s->sparse_route;
    if (r == nullptr || r->fixed_aliased == nullptr || !s->fit_done || s->xvx_inverse == nullptr) return 1;
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count, q = r->q, k = s->cov_parm_count;
    const int64_t pp = packed_size(p);
    std::fill(fixed_a, fixed_a + k * pp, 0.0);
    if (p == 0 || k == 0) return 0;
    if (kor_sparse_evaluate(s, s->cov_parms, nullptr) == kUnusable) return 1;
    const double sigma2 = residual_of(s, s->cov_parms);
    const double floor = kSmallestVariance * sigma2;
    // z = C^-1 e_y, then each fixed column's T e_j = C^-1 e_j - (u_y / z_y) z.
    std::vector<double> z(size_t(n), 0.0), x(size_t(n), 0.0), t_zx(size_t(q) * size_t(p), 0.0);
    z[size_t(n - 1)] = 1.0;
    km::sparse_solve(n, r->position, eq.factor_pattern, r->factor_values, z.data());
    for (int32_t j = 0; j < p; ++j) {
        if (r->fixed_aliased[j]) continue;
        std::fill(x.begin(), x.end(), 0.0);
        x[size_t(j)] = 1.0;
        km::sparse_solve(n, r->position, eq.factor_pattern, r->factor_values, x.data());
        const double ratio = z[size_t(n - 1)] != 0.0 ? x[size_t(n - 1)] / z[size_t(n - 1)] : 0.0;
        for (int32_t i = 0; i < q; ++i) t_zx[size_t(i) * p + j] = x[size_t(p + i)] - ratio * z[size_t(p + i)];
    }
    // The sandwiched terms D_a, then D_sigma from Phi.
    std::vector<double> d(size_t(k) * size_t(pp), 0.0), rest(s->xvx_inverse, s->xvx_inverse + pp);
    for (int32_t i = 0; i < q; ++i) {
        const int32_t a = r->column_parm[i];
        const double g = std::max(a >= 0 ? s->cov_parms[a] : 0.0, floor);
        const double* ti = t_zx.data() + size_t(i) * p;
        for (int32_t u = 0; u < p; ++u)
            for (int32_t w = 0; w <= u; ++w) {
                const double tt = ti[u] * ti[w];
                if (a >= 0) d[size_t(a * pp + pk(u, w))] += tt / (g * g);
                rest[size_t(pk(u, w))] -= tt / g;
            }
    }
    if (s->residual_index >= 0)
        for (int64_t e = 0; e < pp; ++e) d[size_t(s->residual_index * pp + e)] = rest[size_t(e)] / sigma2;
    // fixed_a = X'V^-1X D_a X'V^-1X.
    std::vector<double> xvx(size_t(pp), 0.0), full(size_t(p) * p, 0.0), m(size_t(p) * p, 0.0);
    if (kor_sparse_fixed_information(s, xvx.data()) != 0) return 1;
    for (int32_t u = 0; u < p; ++u)
        for (int32_t w = 0; w < p; ++w) full[size_t(u) * p + w] = xvx[size_t(pk(u, w))];
    for (int32_t a = 0; a < k; ++a) {
        const double* da = d.data() + size_t(a) * pp;
        for (int32_t u = 0; u < p; ++u)  // m = X'V^-1X D_a
            for (int32_t w = 0; w < p; ++w) {
                double v = 0.0;
                for (int32_t c = 0; c < p; ++c) v += full[size_t(u) * p + c] * da[pk(c, w)];
                m[size_t(u) * p + w] = v;
            }
        for (int32_t u = 0; u < p; ++u)
            for (int32_t w = 0; w <= u; ++w) {
                double v = 0.0;
                for (int32_t c = 0; c < p; ++c) v += m[size_t(u) * p + c] * full[size_t(c) * p + w];
                fixed_a[a * pp + pk(u, w)] = v;
            }
    }
    return 0;
}

namespace {
void polish(KorEstimationState* s);
}  // namespace

int32_t kor_sparse_objective(KorEstimationState* s) {
    KorSparseRoute* r = s->sparse_route;
    if (s->final_pass && s->fit_done && !r->polished) polish(s);
    const double f = kor_sparse_evaluate(s, s->cov_parms, nullptr);
    s->log_det_sum = f == kUnusable ? kUnusable : f - r->quad - r->log_det_fixed;
    s->residual_quad_sum = r->quad;
    s->log_det_xvx = s->method == kMethodReml ? r->log_det_fixed : 0.0;
    return 0;
}

int32_t kor_sparse_finish_objective(KorEstimationState* s) {
    KorSparseRoute* r = s->sparse_route;
    const int32_t p = r->eq.fixed_count, n = r->eq.n, k = s->cov_parm_count;
    const bool reml = s->method == kMethodReml;
    s->residual_df = s->observation_count - r->fixed_rank;
    s->objective_n = reml ? s->residual_df : s->observation_count;
    if (s->iteration == 0 || (s->iteration == 1 && s->parms_given)) s->x_rank = r->fixed_rank;
    const double sigma2 = residual_of(s, s->cov_parms);
    s->cov_parms[k] = sigma2;
    s->residual_variance = sigma2;
    s->objective = r->objective;
    if (s->final_pass) {
        // The fixed block of the inverse of the equations without the
        // response, (X'V^-1X)^-, and the solution: with u_j = C^-1 e_j and
        // d = (C^-1)_yy = c^2, beta_j = -u_j(y) / d and the block is
        // u_j(m) - u_j(y) u_m(y) / d.
        const double c = r->factor_values[n - 1];
        const double d = c * c;
        double* x = r->work;
        double* uy = s->fixed_solution;
        for (int32_t j = 0; j < p; ++j) {
            if (r->fixed_aliased[j]) {
                for (int32_t m = 0; m <= j; ++m) s->xvx_inverse[pk(j, m)] = 0.0;
                uy[j] = 0.0;
                continue;
            }
            std::fill(x, x + n, 0.0);
            x[j] = 1.0;
            km::sparse_solve(n, r->position, r->eq.factor_pattern, r->factor_values, x);
            for (int32_t m = 0; m <= j; ++m)
                s->xvx_inverse[pk(j, m)] = r->fixed_aliased[m] ? 0.0 : x[m];
            uy[j] = x[n - 1];
        }
        for (int32_t j = 0; j < p; ++j)
            for (int32_t m = 0; m <= j; ++m)
                s->xvx_inverse[pk(j, m)] = d > 0 ? s->xvx_inverse[pk(j, m)] - uy[j] * uy[m] / d : 0.0;
        for (int32_t j = 0; j < p; ++j) uy[j] = d > 0 && uy[j] != 0.0 ? -uy[j] / d : 0.0;
    }
    return kor_count_evaluation(s);
}

namespace {

// x <- T x for the inverse T of the equations without the response, through
// the bordered factor: with u = C^-1 [x; 0] and z = C^-1 e_y,
// T x = u - (u_y / z_y) z on the fixed and random columns.
void solve_unbordered(KorSparseRoute* r, double* x) {
    const int32_t n = r->eq.n;
    x[n - 1] = 0.0;
    korvel::matrix::sparse_solve(n, r->position, r->eq.factor_pattern, r->factor_values, x);
    const double ratio = x[n - 1] / r->ai_z[n - 1];
    for (int32_t i = 0; i < n - 1; ++i) x[i] -= ratio * r->ai_z[i];
    x[n - 1] = 0.0;
}

// The average information of the objective at the factor held, into the
// packed Hessian h: h_tu = (V_t P y)' P (V_u P y). Every V_t P y lies in the
// span of [X Z y] (V_t P y = Z_t b_t / g_t for a variance component, the
// residual e / sigma^2 for the residual variance), and with
// P = R^-1 - R^-1 K T K' R^-1, K = [X Z], the form needs only products with
// A and solves with the factor.
void average_information(KorEstimationState* s, const double* theta, double* h) {
    KorSparseRoute* r = s->sparse_route;
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count, q = r->q, k = s->cov_parm_count;
    const double sigma2 = residual_of(s, theta);
    const double floor = kSmallestVariance * sigma2;
    double* z = r->ai_z;
    std::fill(z, z + n, 0.0);
    z[n - 1] = 1.0;
    korvel::matrix::sparse_solve(n, r->position, eq.factor_pattern, r->factor_values, z);
    const double zy = z[n - 1];
    if (!(zy > 0)) return;
    const int32_t* I = eq.pattern;
    for (int32_t t = 0; t < k; ++t) {
        double* c = r->ai_c + int64_t(t) * n;
        std::fill(c, c + n, 0.0);
        if (t == s->residual_index) {
            for (int32_t i = 0; i < n; ++i) c[i] = z[i] / (zy * sigma2);
        } else {
            // b = -z_Z / z_y, the random-effects solution.
            for (int32_t j = 0; j < q; ++j)
                if (r->column_parm[j] == t)
                    c[p + j] = -z[p + j] / zy / std::max(theta[t], floor);
        }
        double* a = r->ai_a + int64_t(t) * n;
        std::fill(a, a + n, 0.0);
        for (int32_t col = 0; col < n; ++col) {
            if (r->aliased[col]) continue;
            a[col] += eq.values[col] * c[col];
            for (int32_t at = I[col]; at < I[col + 1]; ++at) {
                if (r->aliased[at]) continue;
                a[col] += eq.values[at] * c[I[at]];
                a[I[at]] += eq.values[at] * c[col];
            }
        }
        for (int32_t i = 0; i < n; ++i) a[i] /= sigma2;
        double* x = r->ai_t + int64_t(t) * n;
        std::copy(a, a + n, x);
        solve_unbordered(r, x);
    }
    for (int32_t t = 0; t < k; ++t) {
        const double* ct = r->ai_c + int64_t(t) * n;
        const double* at = r->ai_a + int64_t(t) * n;
        for (int32_t u = 0; u <= t; ++u) {
            const double* au = r->ai_a + int64_t(u) * n;
            const double* xu = r->ai_t + int64_t(u) * n;
            double v = 0.0;
            for (int32_t i = 0; i < n; ++i) v += ct[i] * au[i];
            for (int32_t i = 0; i < n - 1; ++i) v -= at[i] * xu[i];
            h[pk(t, u)] = v;
        }
    }
}

}  // namespace

namespace {

// Holds the Hessian in r->hessian_columns (k x k) as the mean of it and its
// transpose.
void hold_hessian(KorSparseRoute* r, int32_t k) {
    double* column = r->hessian_columns;
    for (int32_t a = 0; a < k; ++a)
        for (int32_t b = 0; b < a; ++b) {
            const double v = 0.5 * (column[int64_t(a) * k + b] + column[int64_t(b) * k + a]);
            column[int64_t(a) * k + b] = column[int64_t(b) * k + a] = v;
        }
    r->hessian_held = 1;
}

// The observed Hessian at theta (gradient its gradient) into
// r->hessian_columns: central differences of the analytic gradient, one-sided
// at a bound. The factor held is then at a neighbouring point (the next
// evaluation at theta factors again). 0, or 1 when a neighbouring point has no
// objective.
int32_t observed_hessian(KorEstimationState* s, double* theta, const double* gradient) {
    KorSparseRoute* r = s->sparse_route;
    const int32_t k = s->cov_parm_count;
    const double sigma2 = residual_of(s, theta);
    double* column = r->hessian_columns;
    for (int32_t t = 0; t < k; ++t) {
        const double base = theta[t];
        const double step = kHessianStep * std::max(std::fabs(base), 1e-2 * sigma2);
        const bool central = base - step > s->lower_bounds[t];
        theta[t] = base + step;
        const double fp = kor_sparse_evaluate(s, theta, r->grad_plus);
        double fm = 0.0;
        if (central) {
            theta[t] = base - step;
            fm = kor_sparse_evaluate(s, theta, r->grad_minus);
        }
        theta[t] = base;
        if (fp == kUnusable || fm == kUnusable) return 1;
        for (int32_t a = 0; a < k; ++a)
            column[int64_t(t) * k + a] = central ? (r->grad_plus[a] - r->grad_minus[a]) / (2 * step)
                                                 : (r->grad_plus[a] - gradient[a]) / step;
    }
    hold_hessian(r, k);
    return 0;
}

// The observed Hessian at theta into r->hessian_columns, analytically:
// forward over reverse through the factor held for theta (evaluated with its
// gradient, so that r->adjoint holds d(objective)/dC). C = A / sigma^2 +
// diag(0, G^-1, 0); a variance component moves the diagonal of its columns by
// -1/g^2 (second derivative 2/g^3), the residual variance moves every used
// value of A by -A/sigma^4 (second derivative 2A/sigma^6). For each parameter
// t the tangent of the factor along D_t = dC/dtheta_t gives T_t = J D_t (J the
// derivative of the factor by C) and, with the second derivatives of the
// factor terms, z_t, the change along theta_t of d(objective)/dL; the change
// of the gradient's part <D_u, J'(d objective/dL)> is then <D_u, J'z_t> =
// <T_u, z_t>: one tangent pass per parameter and no further backward pass.
// 0, or 1 when there is no objective at theta.
int32_t analytic_hessian(KorEstimationState* s, const double* theta) {
    KorSparseRoute* r = s->sparse_route;
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count, q = r->q, k = s->cov_parm_count;
    const int32_t rs = s->residual_index;
    if (!(r->factor_current && r->gradient_current && r->objective != kUnusable &&
          std::equal(theta, theta + k, r->factored_theta)))
        return 1;
    const int64_t size = eq.factor_size;
    if (r->hessian_tangent == nullptr) {
        r->hessian_tangent = work_block(s, double(k) * double(size));
        r->hessian_second = work_block(s, double(size));
    }
    const double sigma2 = residual_of(s, theta);
    const double floor = kSmallestVariance * sigma2;
    const double tol = s->chol_tolerance;
    const double* fv = r->factor_values;
    const double* F = r->adjoint;
    const double N = s->observation_count;
    double* z = r->hessian_second;
    double* column = r->hessian_columns;
    // The objective is homogeneous along the ray of the parameters: with
    // every variance off its floor, f(c theta) = f(theta) + (N - rank) log c +
    // (1/c - 1) quad (REML; rank 0 under ML), so that sum_u theta_u g_u =
    // N - rank - quad and, differentiated, sum_u theta_u H_ut = -g_t -
    // d quad/d theta_t. The residual variance's row then follows from the
    // others' without its own tangent pass, once the identity itself holds at
    // theta to rounding.
    const double* g = r->factored_gradient;
    bool by_scaling = rs >= 0 && k >= 2;
    for (int32_t t = 0; by_scaling && t < k; ++t)
        by_scaling = t == rs || theta[t] > floor;
    if (by_scaling) {
        double sum = 0.0;
        for (int32_t t = 0; t < k; ++t) sum += theta[t] * g[t];
        const double rank = s->method == kMethodReml ? r->fixed_rank : 0;
        by_scaling = std::fabs(sum - (N - rank - r->quad)) <= kScalingIdentity * N;
    }
    for (int32_t t = 0; t < k; ++t) {
        if (by_scaling && t == rs) continue;
        // D_t in the factor layout.
        double* T = r->hessian_tangent + int64_t(t) * size;
        std::fill(T, T + size, 0.0);
        std::fill(z, z + size, 0.0);
        if (t == rs) {
            for (int32_t i = 0; i < r->input_size; ++i)
                if (i != n && r->input_slot[i] >= 0 && !r->aliased[i])
                    T[r->input_slot[i]] -= eq.values[i] / (sigma2 * sigma2);
        } else {
            for (int32_t j = 0; j < q; ++j)
                if (r->column_parm[j] == t) {
                    const double ge = std::max(theta[t], floor);
                    T[r->position[p + j]] = -1.0 / (ge * ge);
                }
        }
        km::sparse_factor_tangent_supernodal(r->plan, n, tol, eq.factor_pattern, fv, F, T, z);
        for (int32_t st = 0; st < n - 1; ++st)
            if (objective_step(s, st)) z[st] -= 2.0 * T[st] * fv[st] * fv[st];
        if (objective_step(s, n - 1)) z[n - 1] += 2.0 * T[n - 1];
        for (int32_t u = 0; u <= t; ++u) {
            if (by_scaling && u == rs) continue;
            const double* Tu = r->hessian_tangent + int64_t(u) * size;
            double sum = 0.0;
            for (int64_t i = 0; i < size; ++i) sum += Tu[i] * z[i];
            column[int64_t(t) * k + u] = column[int64_t(u) * k + t] = sum;
        }
        // The second derivatives of C itself along theta_t.
        if (t == rs) {
            double second = 0.0;
            for (int32_t i = 0; i < r->input_size; ++i)
                if (i != n && r->input_slot[i] >= 0 && !r->aliased[i])
                    second += F[r->input_slot[i]] * eq.values[i];
            column[int64_t(t) * k + t] +=
                -N / (sigma2 * sigma2) + 2.0 * second / (sigma2 * sigma2 * sigma2);
        } else {
            const double ge = std::max(theta[t], floor);
            double diagonal = 0.0;
            for (int32_t j = 0; j < q; ++j)
                if (r->column_parm[j] == t)
                    diagonal += (2.0 * F[r->position[p + j]] / ge - 1.0) / (ge * ge);
            column[int64_t(t) * k + t] += diagonal;
        }
    }
    if (by_scaling) {
        // d quad/d theta = -u' D_t u with u = C^-1 e_y / (C^-1)_yy: -|b_t|^2
        // / g_t^2 for a variance component (b the random-effects solution),
        // -(quad - sum_t |b_t|^2 / g_t) / sigma^2 for the residual variance.
        double* x = r->work;
        std::fill(x, x + n, 0.0);
        x[n - 1] = 1.0;
        km::sparse_solve(n, r->position, eq.factor_pattern, fv, x);
        const double zy = x[n - 1];
        if (!(zy > 0)) return 1;
        std::vector<double> dquad(size_t(k), 0.0);
        double penalty = 0.0;
        for (int32_t j = 0; j < q; ++j) {
            const int32_t t = r->column_parm[j];
            if (t < 0) continue;
            const double b = x[p + j] / zy;
            dquad[size_t(t)] -= b * b / (theta[t] * theta[t]);
            penalty += b * b / theta[t];
        }
        dquad[size_t(rs)] = -(r->quad - penalty) / sigma2;
        for (int32_t t = 0; t <= k; ++t) {
            const int32_t c = t == k ? rs : t;  // the residual's own entry last
            if (t == rs) continue;
            double v = -g[c] - dquad[size_t(c)];
            for (int32_t u = 0; u < k; ++u)
                if (u != rs) v -= theta[u] * column[int64_t(u) * k + c];
            column[int64_t(rs) * k + c] = column[int64_t(c) * k + rs] = v / sigma2;
        }
    }
    hold_hessian(r, k);
    return 0;
}

// Finishes the estimates before the final pass: the bounded fit stops where
// its line search can no longer see a decrease of the objective (about 1e-13
// of it), which on a large, flat objective leaves the parameters a few units
// in the sixth digit from the optimum. Chord steps on the analytic gradient
// with the average information (solves only; the final derivatives form the
// observed Hessian at the parameters the steps end at) take the parameters
// that are off their bounds the rest of the way; a step that does not shrink
// the gradient's Newton decrement is not taken.
void polish(KorEstimationState* s) {
    KorSparseRoute* r = s->sparse_route;
    r->polished = 1;
    const int32_t k = s->cov_parm_count;
    double* theta = r->theta;
    for (int32_t i = 0; i <= k; ++i) theta[i] = s->cov_parms[i];
    std::vector<double> g(static_cast<size_t>(k)), trial(static_cast<size_t>(k) + 1),
        H(static_cast<size_t>(k) * static_cast<size_t>(k));
    std::vector<int32_t> free_index;
    for (int32_t t = 0; t < k; ++t)
        if (theta[t] > s->lower_bounds[t] + 1e-6 * std::max(1.0, std::fabs(theta[t])))
            free_index.push_back(t);
    const int32_t m = int32_t(free_index.size());
    if (m == 0 || kor_sparse_evaluate(s, theta, g.data()) == kUnusable) return;
    std::vector<double> ai(size_t(packed_size(k)), 0.0);
    average_information(s, theta, ai.data());
    for (int32_t a = 0; a < k; ++a)
        for (int32_t b = 0; b < k; ++b)
            r->hessian_columns[int64_t(a) * k + b] = ai[size_t(pk(std::max(a, b), std::min(a, b)))];
    // Cholesky of the free block (lower, by rows).
    for (int32_t a = 0; a < m; ++a)
        for (int32_t b = 0; b < m; ++b)
            H[size_t(a) * m + b] = r->hessian_columns[int64_t(free_index[a]) * k + free_index[b]];
    for (int32_t j = 0; j < m; ++j) {
        double d = H[size_t(j) * m + j];
        for (int32_t c = 0; c < j; ++c) d -= H[size_t(j) * m + c] * H[size_t(j) * m + c];
        if (!(d > 0)) return;
        H[size_t(j) * m + j] = std::sqrt(d);
        for (int32_t i = j + 1; i < m; ++i) {
            double v = H[size_t(i) * m + j];
            for (int32_t c = 0; c < j; ++c) v -= H[size_t(i) * m + c] * H[size_t(j) * m + c];
            H[size_t(i) * m + j] = v / H[size_t(j) * m + j];
        }
    }
    // Newton step of gradient g (free part) into step; returns g'H^-1g.
    std::vector<double> step(static_cast<size_t>(m));
    auto newton = [&](const double* grad) {
        for (int32_t i = 0; i < m; ++i) {
            double v = grad[free_index[size_t(i)]];
            for (int32_t c = 0; c < i; ++c) v -= H[size_t(i) * m + c] * step[size_t(c)];
            step[size_t(i)] = v / H[size_t(i) * m + i];
        }
        double decrement = 0.0;
        for (int32_t i = 0; i < m; ++i) decrement += step[size_t(i)] * step[size_t(i)];
        for (int32_t i = m - 1; i >= 0; --i) {
            double v = step[size_t(i)];
            for (int32_t c = i + 1; c < m; ++c) v -= H[size_t(c) * m + i] * step[size_t(c)];
            step[size_t(i)] = v / H[size_t(i) * m + i];
        }
        return decrement;
    };
    double decrement = newton(g.data());
    for (int32_t iteration = 0; iteration < kPolishSteps && decrement > 0; ++iteration) {
        std::copy(theta, theta + k + 1, trial.begin());
        bool inside = true, negligible = true;
        for (int32_t i = 0; i < m; ++i) {
            const int32_t t = free_index[size_t(i)];
            trial[size_t(t)] -= step[size_t(i)];
            inside = inside && trial[size_t(t)] > s->lower_bounds[t];
            negligible = negligible && std::fabs(step[size_t(i)]) <= kNegligibleStep * std::fabs(theta[t]);
        }
        if (!inside || negligible) break;
        std::vector<double> gt(static_cast<size_t>(k));
        if (kor_sparse_evaluate(s, trial.data(), gt.data()) == kUnusable) break;
        const double next = newton(gt.data());
        if (!(next < decrement)) {
            newton(g.data());
            break;
        }
        std::copy(trial.begin(), trial.end(), theta);
        g = gt;
        decrement = next;
    }
    for (int32_t t = 0; t < k; ++t) s->cov_parms[t] = theta[t];
}

}  // namespace

int32_t kor_sparse_derivatives(KorEstimationState* s) {
    // The Hessian's tangent passes call BLAS on supernodes as the objective
    // does: one thread.
    OpenBlasSingleThread one_thread(true);
    KorSparseRoute* r = s->sparse_route;
    const int32_t k = s->cov_parm_count;
    double* theta = r->theta;
    for (int32_t i = 0; i <= k; ++i) theta[i] = s->cov_parms[i];
    if (kor_sparse_evaluate(s, theta, s->gradient) == kUnusable) return 1;
    for (int32_t a = 0; a < k; ++a) {
        s->grad1[a] = s->gradient[a];
        s->grad2[a] = 0.0;
    }
    double* h = s->hessian;
    for (int64_t i = 0; i < packed_size(k + 1); ++i) h[i] = 0.0;
    const bool near = s->iteration > 0 && s->criterion > 0 && s->criterion < kObservedBelow;
    if (!s->fit_done && !near) {
        // Far from the optimum the average information stands for the
        // Hessian: it costs solves only.
        average_information(s, theta, h);
    } else {
        // Near the optimum and at the estimates the observed Hessian (Newton
        // converges quadratically where the average information converges
        // only linearly), formed at these parameters; without it at the
        // estimates the one the polish formed.
        if (analytic_hessian(s, theta) != 0 && !(s->fit_done && r->hessian_held) &&
            observed_hessian(s, theta, s->gradient) != 0)
            return 1;
        for (int32_t a = 0; a < k; ++a)
            for (int32_t b = 0; b <= a; ++b) h[pk(a, b)] = r->hessian_columns[int64_t(a) * k + b];
    }
    for (int64_t i = 0; i < packed_size(k); ++i) {
        s->hess1[i] = h[i];
        s->hess2[i] = 0.0;
        s->expected_info[i] = h[i];
    }
    return 0;
}

int32_t kor_sparse_newton_system(KorEstimationState* s) {
    const int32_t k = s->cov_parm_count;
    for (int32_t a = 0; a < k; ++a) s->hessian[pk(k, a)] = s->gradient[a];
    s->hessian[pk(k, k)] = 0.0;
    s->derivatives_current = 1;
    return 0;
}

namespace {

// The factor of the equations at the final estimates, or null.
KorSparseRoute* final_factor(KorEstimationState* s) {
    KorSparseRoute* r = s->sparse_route;
    if (r == nullptr || r->fixed_aliased == nullptr || !s->fit_done) return nullptr;
    if (kor_sparse_evaluate(s, s->cov_parms, nullptr) == kUnusable) return nullptr;
    return r;
}

}  // namespace

int32_t kor_sparse_combinations(KorEstimationState* s, int32_t k, const double* l, double* values,
                                double* variances, double* derivatives) {
    KorSparseRoute* r = final_factor(s);
    if (r == nullptr) return 1;
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count, q = r->q, c = s->cov_parm_count;
    const double c_y = r->factor_values[n - 1];
    const double zy = c_y * c_y;
    if (!(zy > 0)) return 1;
    const double sigma2 = residual_of(s, s->cov_parms);
    const double floor = kSmallestVariance * sigma2;
    std::vector<double> w(size_t(n), 0.0), z;
    if (derivatives != nullptr) {
        z.assign(size_t(n), 0.0);
        z[size_t(n - 1)] = 1.0;
        km::sparse_solve(n, r->position, eq.factor_pattern, r->factor_values, z.data());
    }
    const int32_t* I = eq.pattern;
    for (int32_t i = 0; i < k; ++i) {
        const double* li = l + int64_t(i) * (n - 1);
        for (int32_t j = 0; j < n - 1; ++j) w[size_t(j)] = j < p && r->fixed_aliased[j] ? 0.0 : li[j];
        w[size_t(n - 1)] = 0.0;
        km::sparse_solve(n, r->position, eq.factor_pattern, r->factor_values, w.data());
        const double wy = w[size_t(n - 1)];
        double lw = 0.0;
        for (int32_t j = 0; j < n - 1; ++j)
            if (!(j < p && r->fixed_aliased[j])) lw += li[j] * w[size_t(j)];
        values[i] = -wy / zy;
        variances[i] = lw - wy * wy / zy;
        if (derivatives == nullptr) continue;
        // t = T l on the fixed and random columns; the variance l'Tl moves
        // along theta_a by -t' (dC/dtheta_a) t.
        for (int32_t j = 0; j < n - 1; ++j) w[size_t(j)] -= wy / zy * z[size_t(j)];
        double* d = derivatives + int64_t(i) * c;
        std::fill(d, d + c, 0.0);
        for (int32_t j = 0; j < q; ++j) {
            const int32_t a = r->column_parm[j];
            if (a < 0) continue;
            const double g = std::max(s->cov_parms[a], floor);
            d[a] += w[size_t(p + j)] * w[size_t(p + j)] / (g * g);
        }
        if (s->residual_index >= 0) {
            double form = 0.0;
            for (int32_t col = 0; col < n - 1; ++col) {
                if (r->aliased[col]) continue;
                form += eq.values[col] * w[size_t(col)] * w[size_t(col)];
                for (int32_t at = I[col]; at < I[col + 1]; ++at)
                    if (I[at] < n - 1 && !r->aliased[at])
                        form += 2.0 * eq.values[at] * w[size_t(col)] * w[size_t(I[at])];
            }
            d[s->residual_index] = form / (sigma2 * sigma2);
        }
    }
    return 0;
}

int32_t kor_sparse_mmeq(const KorEstimationState* s, double* a) {
    const KorSparseRoute* r = s->sparse_route;
    if (r == nullptr || !s->fit_done) return 1;
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count;
    const double sigma2 = residual_of(s, s->cov_parms);
    if (!(sigma2 > 0)) return 1;
    std::fill(a, a + packed_size(n), 0.0);
    const int32_t* I = eq.pattern;
    for (int32_t c = 0; c < n; ++c) {
        a[pk(c, c)] = eq.values[c] / sigma2;
        for (int32_t at = I[c]; at < I[c + 1]; ++at)
            a[pk(std::max(c, I[at]), std::min(c, I[at]))] = eq.values[at] / sigma2;
    }
    // G^-1 on the random diagonal; a variance of 0 adds nothing.
    for (int32_t j = 0; j < r->q; ++j) {
        const int32_t t = r->column_parm[j];
        const double g = t >= 0 ? s->cov_parms[t] : 0.0;
        if (g > 0) a[pk(p + j, p + j)] += 1.0 / g;
    }
    return 0;
}

int32_t kor_sparse_mmeq_solution(KorEstimationState* s, double* a) {
    KorSparseRoute* r = final_factor(s);
    if (r == nullptr) return 1;
    const KorSparseEquations& eq = r->eq;
    const int32_t n = eq.n, p = eq.fixed_count;
    std::vector<double> z(size_t(n), 0.0), x(size_t(n), 0.0);
    z[size_t(n - 1)] = 1.0;
    km::sparse_solve(n, r->position, eq.factor_pattern, r->factor_values, z.data());
    const double zy = z[size_t(n - 1)];
    if (!(zy > 0)) return 1;
    auto out = [&](int32_t j) { return j < p && r->fixed_aliased[j]; };
    std::fill(a, a + packed_size(n), 0.0);
    // Column j of T: C^-1 e_j less its part along z.
    for (int32_t j = 0; j < n - 1; ++j) {
        if (out(j)) continue;
        std::fill(x.begin(), x.end(), 0.0);
        x[size_t(j)] = 1.0;
        km::sparse_solve(n, r->position, eq.factor_pattern, r->factor_values, x.data());
        const double ratio = x[size_t(n - 1)] / zy;
        for (int32_t i = j; i < n - 1; ++i)
            if (!out(i)) a[pk(i, j)] = x[size_t(i)] - ratio * z[size_t(i)];
    }
    for (int32_t j = 0; j < n - 1; ++j) a[pk(n - 1, j)] = out(j) ? 0.0 : -z[size_t(j)] / zy;
    a[pk(n - 1, n - 1)] = 1.0 / zy;
    return 0;
}
