// Radial-smoother basis transform and P-spline knots, penalties and
// transform.
#include "peltrax/covariance/smoothers.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "common/host/abi/service_stubs.h"
#include "common/numeric/bspline.h"
#include "common/numeric/eigen_symmetric.h"
#include "common/numeric/exp_pow.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/svd_decompose.h"
#include "peltrax/covariance/cov_memory.h"
#include "peltrax/engine/engine_kernels.h"

namespace ovr::peltrax {
namespace {

constexpr int32_t kCatalogue = 839;
constexpr double kSqrt6 = 2.449489742783178;
constexpr double kSqrt12 = 3.4641016151377544;

// The context's own message handler takes precedence; without one the number goes to the host
// under kCatalogue.
void issue(PelCovContext* ctx, int32_t number) {
    if (ctx->message != nullptr)
        ctx->message(number);
    else
        hostIssueMessage(kCatalogue, number);
}

// count is in doubles, and a count of zero or below still asks for one, that is 8 bytes.
double* take(PelCovContext* ctx, HostPool* pool, int64_t count, bool zeroed = true) {
    return static_cast<double*>(cov_alloc(ctx, pool, 8 * (count > 0 ? count : 1), zeroed));
}

// Serves what outlives the call: the knots and the basis transforms. They are allocated and freed
// through this same choice, so ctx->long_pool must not change in between.
HostPool* long_pool(PelCovContext* ctx) {
    return ctx->long_pool != nullptr ? ctx->long_pool : ctx->pool;
}

// Puts the coefficient row of order t (1, 2 or 3 and above) at column a,
// within the L columns of the row.
void put_difference(double* row, int32_t t, int32_t a, int32_t L) {
    static const double c1[] = {1, -1};
    static const double c2[] = {1, -2, 1};
    static const double c3[] = {1, -3, 3, -1};
    const double* c = t == 1 ? c1 : (t == 2 ? c2 : c3);
    const int32_t len = t == 1 ? 2 : (t == 2 ? 3 : 4);
    // Coefficients outside columns 0 to L - 1 are dropped: order 2 at a = 3 with L = 5 writes 1
    // and -2 at columns 3 and 4 and loses the last 1. Other entries stay as they are, so the row
    // must start out zero.
    for (int32_t k = 0; k < len; ++k)
        if (a + k >= 0 && a + k < L) row[a + k] = c[k];
}

}  // namespace

double radial_kernel(double s, double w, bool log_term, double tol) {
    // Coincident points return here, before the logarithms below could see a zero.
    if (s < tol) return 0.0;
    double eta;
    if (w == 1.0)
        eta = s;
    else if (std::fabs(w - 0.5) < tol)
        eta = std::sqrt(s);
    else
        eta = numeric::safe_exp(w * std::log(s));
    // log(sqrt(s)) is ln r, as s is the squared distance. With w = 1 and s = 4 the result is 4 *
    // ln 2, about 2.77.
    if (log_term && s > tol) eta *= std::log(std::sqrt(s));
    return eta;
}

// Decomposes the kernel matrix as U S V' and stores V S^(-1/2) U' as a packed lower triangle.
// smoother_design_row multiplies a point's kernel values by that triangle, so both must derive w
// and log_term alike. An earlier transform is replaced only on success.
int32_t radial_basis_transform(PelCovContext* ctx, RadialSmootherSettings* sm) {
    const int32_t K = sm->knot_count;
    const int32_t d = sm->nvars;
    const double w = sm->order - 0.5 * d;
    const bool log_term = !sm->no_log_term && d % 2 == 0;
    const int64_t KK = static_cast<int64_t>(K) * K;
    double* omega = take(ctx, ctx->pool, KK, false);
    double* V = take(ctx, ctx->pool, KK, false);
    double* sv = take(ctx, ctx->pool, 2 * static_cast<int64_t>(K), false);
    for (int32_t i = 0; i < K; ++i) {
        // The block was not zeroed, and the inner loop skips the diagonal.
        omega[static_cast<int64_t>(i) * K + i] = 0.0;
        for (int32_t j = 0; j < K; ++j) {
            if (i == j) continue;
            double s = 0.0;
            for (int32_t c = 0; c < d; ++c) {
                const double t = sm->knots[static_cast<int64_t>(i) * d + c] -
                                 sm->knots[static_cast<int64_t>(j) * d + c];
                s += t * t;
            }
            omega[static_cast<int64_t>(i) * K + j] = radial_kernel(s, w, log_term, ctx->tol);
        }
    }
    int32_t result = 0;
    if (numeric::svd_decompose(K, K, omega, V, sv, sv + K) != 0) {
        issue(ctx, kMsgSmootherSvdFailed);
        result = kResultWorkFailed;
    } else {
        // A singular value within the tolerance gets weight 0 instead of a huge reciprocal, so its
        // direction drops out. A value of 4 gets 0.5.
        for (int32_t k = 0; k < K; ++k)
            sv[k] = std::fabs(sv[k]) > ctx->tol ? 1.0 / std::sqrt(sv[k]) : 0.0;
        for (int64_t i = 0; i < K; ++i)
            for (int32_t k = 0; k < K; ++k) V[i * K + k] *= sv[k];
        // K * K / 2 + K covers the K(K+1)/2 packed entries: for K = 3 it is 7 against 6.
        double* T = take(ctx, long_pool(ctx), KK / 2 + K, false);
        for (int64_t j = 0; j < K; ++j)
            for (int64_t i = 0; i <= j; ++i) {
                double s = 0.0;
                // By now omega holds the left singular vectors, not the kernel values.
                for (int32_t k = 0; k < K; ++k) s += V[j * K + k] * omega[i * K + k];
                T[j * (j + 1) / 2 + i] = s;
            }
        if (sm->basis_transform != nullptr) cov_free(long_pool(ctx), sm->basis_transform);
        sm->basis_transform = T;
    }
    cov_free(ctx->pool, sv);
    cov_free(ctx->pool, V);
    cov_free(ctx->pool, omega);
    return result;
}

// For lower = 0, upper = 10, S = 3 and R = 4 the spacing h is 2, and the ten knots are about -4,
// -2, 0, 2, 4, 6, 8, 10, 12 and 14.
void pspline_knots(PelCovContext* ctx, PSplineSettings* sm, double lower, double upper) {
    sm->lower = lower;
    sm->upper = upper;
    const int32_t b = sm->knot_count;
    const int32_t S = sm->degree;
    const int32_t R = sm->interior_knots;
    // An existing array is refilled in place, so knot_count must not grow between calls.
    if (sm->knots == nullptr) sm->knots = take(ctx, long_pool(ctx), b, false);
    const double h = (upper - lower) / (R + 1);
    // The outer boundaries just beyond the range; the widening stops after
    // a bounded number of steps for a range that is not finite.
    double e = 1.110223024625157e-14;
    double f = lower - e;
    // A small e can vanish in rounding: at lower = 1000 the first one, about 1.1e-14, leaves f
    // equal to lower, and ten times that moves it.
    for (int step = 0; !(f < lower) && step < 330; ++step) {
        e *= 10.0;
        f = lower - e;
    }
    e = 1.110223024625157e-14;
    double g = upper + e;
    for (int step = 0; !(g > upper) && step < 330; ++step) {
        e *= 10.0;
        g = upper + e;
    }
    for (int32_t k = 0; k < b; ++k) {
        // j = 0 is the lower boundary, 1 to R are the interior knots and R + 1 is the upper
        // boundary. The outer knots step away from f and g, which keeps them in order.
        const int32_t j = k + 1 - S;
        if (j <= 0)
            sm->knots[k] = f + j * h;
        else if (j <= R)
            sm->knots[k] = lower + j * h;
        else
            sm->knots[k] = g + (j - R - 1) * h;
    }
}

void pspline_difference_matrix(const PSplineSettings* sm, double* D) {
    const int32_t L = sm->basis_columns;
    const int32_t n = sm->random_columns;
    // Orders above 3 use the order-3 rows, as the difference rows c_t do.
    const int32_t t = sm->difference_order > 3 ? 3 : sm->difference_order;
    // The code below writes only the non-zero entries.
    std::memset(D, 0, sizeof(double) * static_cast<size_t>(n) * L);
    auto row = [&](int32_t r) { return D + static_cast<int64_t>(r) * L; };
    switch (sm->penalty_kind) {
        case 4: {
            // Boundary rows of increasing order, then the order-t rows.
            row(0)[0] = 1.0;
            for (int32_t k = 1; k < t; ++k) put_difference(row(k), k, 0, L);
            // The layout needs n = L + t. With L = 6 and t = 2 there are 8 rows: two at the lower
            // end, four second differences, two at the upper end.
            for (int32_t r = t; r < n - t; ++r) put_difference(row(r), t, r - t, L);
            for (int32_t k = 1; k < t; ++k) put_difference(row(n - 1 - k), k, L - 1 - k, L);
            row(n - 1)[L - 1] = 1.0;
            break;
        }
        case 1: {
            for (int32_t r = 0; r < L - t; ++r) put_difference(row(r), t, r, L);
            // The 2t boundary rows give D full column rank and equal column sums of squares: 2, 6
            // or 20 for orders 1 to 3. In order 3 the last column has 1 + 1 + 6 + 12 = 20, an
            // inner one 1 + 9 + 9 + 1.
            if (t == 1) {
                row(L - 1)[L - 1] = -1.0;
                row(L)[0] = 1.0;
            } else if (t == 2) {
                row(L - 2)[L - 2] = -1.0;
                row(L - 2)[L - 1] = 1.0;
                row(L - 1)[L - 1] = -2.0;
                row(L)[0] = -1.0;
                row(L)[1] = 1.0;
                row(L + 1)[0] = 2.0;
            } else {
                put_difference(row(L - 3), 2, L - 3, L);
                row(L - 2)[L - 2] = -kSqrt6;
                row(L - 2)[L - 1] = kSqrt6;
                row(L - 1)[L - 1] = -kSqrt12;
                put_difference(row(L), 2, 0, L);
                row(L + 1)[0] = -kSqrt6;
                row(L + 1)[1] = kSqrt6;
                row(L + 2)[0] = kSqrt12;
            }
            break;
        }
        default:
            // With n = L the last t rows are clipped at the right edge, leaving D upper triangular
            // with a unit diagonal.
            for (int32_t r = 0; r < n; ++r) put_difference(row(r), t, r, L);
    }
}

// Kind 5 forms D'(DD')^(-1), the other kinds (D'D)^(-1)D', where kind 3 first adds a ridge to D'D.
// Both results are L x n. For kind 5 with D = (1, -1), DD' is 2 and the transform is (0.5, -0.5)'.
int32_t pspline_basis_transform(PelCovContext* ctx, PSplineSettings* sm) {
    const int32_t L = sm->basis_columns;
    const int32_t n = sm->random_columns;
    const int32_t kind = sm->penalty_kind;
    double* D = take(ctx, ctx->pool, static_cast<int64_t>(n) * L);
    pspline_difference_matrix(sm, D);
    const int32_t order = kind == 5 ? n : L;
    const int64_t packed = static_cast<int64_t>(order) * (order + 1) / 2;
    double* P = take(ctx, ctx->pool, packed);
    if (kind == 5)
        numeric::packed_add_row_gram(D, n, L, P);
    else
        numeric::cross_product_packed(D, n, L, P);
    if (kind == 3) {
        // The eigenvalue routine gets a copy, so P stays intact for the ridge and the sweep.
        double* copy = take(ctx, ctx->pool, packed + 7 * static_cast<int64_t>(L), false);
        std::memcpy(copy, P, sizeof(double) * packed);
        // The values array holds L entries: unfound slots are written too.
        double* values = copy + packed;
        if (numeric::sym_eigenvalues_extreme(L, copy, values, 1, values + L) == 0) {
            const double lambda = values[0];
            const double max_condition = sm->max_condition > 1.0 ? sm->max_condition : 1.01;
            // The ridge brings the condition number to max_condition when the smallest eigenvalue
            // is 0: a largest eigenvalue of 4 and a limit of 5 give c = 1 and (4 + 1) / (0 + 1) =
            // 5.
            const double c = lambda / (max_condition - 1.0);
            if (c != 0.0)
                for (int32_t i = 0; i < L; ++i) P[static_cast<int64_t>(i) * (i + 3) / 2] += c;
        } else if (!sm->eigen_warned) {
            issue(ctx, kMsgPenaltyEigenFailed);
            sm->eigen_warned = 1;
        }
        cov_free(ctx->pool, copy);
    }
    auto* mask = static_cast<char*>(cov_alloc(ctx, ctx->pool, order, false));
    double* work = take(ctx, ctx->pool, 2 * static_cast<int64_t>(order), false);
    // Sweeping all the pivots turns P into its inverse in place, which the products below rely on.
    sweep_packed(P, 0, order, order, mask, work, work + order, ctx->tol, nullptr, 1);
    cov_free(ctx->pool, work);
    cov_free(ctx->pool, mask);
    double* Dt = take(ctx, ctx->pool, static_cast<int64_t>(n) * L, false);
    numeric::transpose_copy(D, Dt, n, L);
    cov_free(ctx->pool, D);
    double* T = take(ctx, long_pool(ctx), static_cast<int64_t>(L) * n, false);
    if (kind == 5)
        numeric::dense_times_packed(Dt, P, T, L, n);
    else
        numeric::packed_times_dense(P, Dt, T, L, n);
    if (sm->basis_transform != nullptr) cov_free(long_pool(ctx), sm->basis_transform);
    sm->basis_transform = T;
    cov_free(ctx->pool, Dt);
    cov_free(ctx->pool, P);
    return 0;
}

int32_t smoother_design_row(PelCovContext* ctx, const RandomEffectRecord* rec, double* row) {
    if (rec->type == kCovRSMOOTH) {
        const RadialSmootherSettings& sp = *rec->radial;
        const int32_t K = sp.knot_count;
        const int32_t d = sp.nvars;
        const double w = sp.order - 0.5 * d;
        const bool log_term = !sp.no_log_term && d % 2 == 0;
        const double tol = ctx != nullptr ? ctx->tol : kCovTolDefault;
        std::vector<double> q(size_t(K > 0 ? K : 1));
        for (int32_t k = 0; k < K; ++k) {
            double s = 0.0;
            for (int32_t c = 0; c < d; ++c) {
                const double t = row[c] - sp.knots[static_cast<int64_t>(k) * d + c];
                s += t * t;
            }
            q[size_t(k)] = radial_kernel(s, w, log_term, tol);
        }
        // row still held the coordinates while q was filled, so it is overwritten only now. It
        // needs room for the larger of d and K values.
        numeric::dense_times_packed(q.data(), sp.basis_transform, row, 1, K);
        return 0;
    }
    PSplineSettings& sp = *rec->pspline;
    const int32_t S = sp.degree;
    const int32_t n = sp.random_columns;
    // The work arrays lie in the statement's own scratch, so two rows of one statement cannot be
    // built at the same time. For S = 3 basis starts at 1, right at 5 and left at 8.
    double* basis = sp.scratch + 1;
    double* right = basis + S + 1;
    double* left = right + S;
    int32_t position = S;
    // Saved first, because row[0] is cleared before the sum.
    const double x = row[0];
    int32_t first = 0;
    if (numeric::bspline_basis(x, S, sp.knot_count, &position, sp.knots, basis, right, left) != 0) {
        for (int32_t j = 0; j <= S; ++j) basis[j] = 0.0;
    } else {
        // Only S + 1 basis functions are non-zero at x, so only that many transform rows are
        // summed: position 5 with S = 3 uses rows 2 to 5.
        first = position - S;
    }
    for (int32_t c = 0; c < n; ++c) row[c] = 0.0;
    for (int32_t j = 0; j <= S; ++j) {
        const double b = basis[j];
        if (b == 0.0) continue;
        const double* t = sp.basis_transform + static_cast<int64_t>(first + j) * n;
        for (int32_t c = 0; c < n; ++c) row[c] += b * t[c];
    }
    return 0;
}

}  // namespace ovr::peltrax
