// Summaries of a covariance matrix of the estimates (eigenvalue counts,
// determinants, norms), the comparison of a model-based with an adjusted
// matrix, the variance of a linear predictor, and the small-sample
// adjustment of the empirical covariance.
#include <cmath>
#include <cstring>

#include "common/numeric/eigen_symmetric.h"
#include "common/numeric/packed_kernels.h"
#include "common/numeric/sparse_quadform.h"
#include "common/numeric/svd_decompose.h"
#include "peltrax/records/fit_context.h"
#include "peltrax/engine/engine.h"

namespace ovr::peltrax {
namespace {

// Starting value for the running maximum and minimum; it stays in the summary when no eigenvalue
// or row replaces it.
constexpr double kHuge = 1.3407807929942596e154;

// Index into a symmetric matrix stored as its lower triangle by rows. Either order of the
// subscripts reaches the same element: (2,1) and (1,2) both give 3 + 1 = 4.
inline int64_t pidx(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Must run before eigen_summary, since it clears the whole record. The eigenvalue results start as
// missing so that a failed decomposition does not pass for a zero determinant; the trace comes
// from the diagonal and survives such a failure.
void prepare(MatrixSummary* s, int32_t n, const double* A) {
    std::memset(s, 0, sizeof *s);
    s->order = n;
    s->max_eigen = s->min_nonzero_eigen = s->det = s->pseudo_det = engine_missing();
    double t = 0.0;
    for (int64_t i = 0; i < n; ++i) t += A[pidx(i, i)];
    s->trace = t;
}

bool code_ok(int code) { return code >= -30 && code <= 96; }

}  // namespace

// Sorts the eigenvalues in ev into positive, negative and zero by the tolerance t. With t = 1e-10,
// the values 4, 0.5 and 1e-14 give det 0, pseudo_det 2, log_pseudo_det log 2, a missing log_det
// and a smallest nonzero value of 0.5.
void eigen_summary(const double* A, int32_t n, MatrixSummary* s, const double* ev, double* work,
                   double t) {
    const double missing = engine_missing();
    s->max_eigen = -kHuge;
    s->min_nonzero_eigen = kHuge;
    s->det = s->pseudo_det = 1.0;
    s->log_det = s->log_pseudo_det = 0.0;
    s->nonzero_eigen = s->zero_eigen = s->positive_eigen = s->negative_eigen = 0;
    bool log_det_missing = false;
    bool log_pseudo_missing = false;
    bool det_zero = false;
    for (int32_t i = 0; i < n; ++i) {
        const double l = ev[i];
        if (l > s->max_eigen) s->max_eigen = l;
        if (l > t) {
            ++s->nonzero_eigen;
            ++s->positive_eigen;
            s->pseudo_det *= l;
            if (!det_zero) s->det *= l;
            if (!log_pseudo_missing) s->log_pseudo_det += std::log(l);
            if (!log_det_missing) s->log_det += std::log(l);
            if (l < s->min_nonzero_eigen) s->min_nonzero_eigen = l;
        } else if (l < -t) {
            ++s->nonzero_eigen;
            ++s->negative_eigen;
            s->pseudo_det *= l;
            if (!det_zero) s->det *= l;
            // A negative value has no real logarithm, so both logs become missing, though the two
            // determinants still take the factor.
            log_det_missing = log_pseudo_missing = true;
            // The comparison is signed, not by magnitude: -3 and 2 give -3.
            if (l < s->min_nonzero_eigen) s->min_nonzero_eigen = l;
        } else {
            // A NaN eigenvalue fails both comparisons above and is counted here as well.
            ++s->zero_eigen;
            det_zero = true;
            s->det = 0.0;
            log_det_missing = true;
        }
    }
    if (log_det_missing) s->log_det = missing;
    if (log_pseudo_missing) s->log_pseudo_det = missing;
    double sq = 0.0;
    double max_row = -kHuge;
    s->nonzero_elements = 0;
    // Walks the full square, so an off-diagonal element counts twice in the norm and in
    // nonzero_elements. The row sums of absolute values go to work if the caller supplies it,
    // which then needs n elements.
    for (int64_t i = 0; i < n; ++i) {
        double row = 0.0;
        for (int64_t j = 0; j < n; ++j) {
            const double e = A[pidx(i, j)];
            row += std::fabs(e);
            sq += e * e;
            if (std::fabs(e) > t) ++s->nonzero_elements;
        }
        if (work != nullptr) work[i] = row;
        if (row > max_row) max_row = row;
    }
    s->frobenius_norm = std::sqrt(sq);
    s->max_row_sum = max_row;
}

int32_t packed_trace_summary(const double* A, double* work, MatrixSummary* s, int32_t n, double t) {
    prepare(s, n, A);
    if (n < 1) {
        // No loop runs for order 0, so null arrays are fine and the determinants become 1, the
        // empty product.
        eigen_summary(A, 0, s, nullptr, nullptr, t);
        return 0;
    }
    const int64_t size = static_cast<int64_t>(n) * (n + 1) / 2;
    // One block holds the packed copy, 9n of scratch and n eigenvalues; for n = 3 that is 6 + 27 +
    // 3 = 36 doubles. The solver gets a copy because eigen_summary still reads A afterwards.
    double* copy = new double[static_cast<size_t>(size + 10 * static_cast<int64_t>(n))];
    std::memcpy(copy, A, static_cast<size_t>(size) * 8);
    double* w = copy + size;
    double* ev = w + 9 * static_cast<int64_t>(n);
    const int code = numeric::sym_eigen(n, copy, ev, 0, nullptr, w);
    // An accepted solver code is returned unchanged, so a nonzero result other than 30 does not by
    // itself mean the summary was skipped.
    int32_t status = code;
    if (!code_ok(code)) {
        // Counts of -1 mark the failure, and the determinants keep the missing value from prepare.
        s->nonzero_eigen = s->zero_eigen = s->positive_eigen = s->negative_eigen = -1;
        status = 30;
    } else {
        eigen_summary(A, n, s, ev, work, t);
    }
    delete[] copy;
    return status;
}

int32_t packed_matrix_summary(const double* A, const double* B, int32_t n, double* work,
                              MatrixSummary* sa, MatrixSummary* sb, double t) {
    (void)work;
    prepare(sa, n, A);
    prepare(sb, n, B);
    const double missing = engine_missing();
    double ss = 0.0;
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) {
            const double d = A[pidx(i, j)] - B[pidx(i, j)];
            ss += d * d;
        }
    // The tolerance is applied to the squared sum, so with t = 1e-12 a distance below 1e-6 is
    // reported as 0.
    sb->frobenius_distance = std::fabs(ss) < t ? 0.0 : std::sqrt(ss);
    if (n < 1) return 0;
    const int64_t size = static_cast<int64_t>(n) * (n + 1) / 2;
    const int64_t nn = static_cast<int64_t>(n) * n;
    // The parts are carved out below in this order: packed copy, scratch, eigenvalues of B and of
    // A, eigenvectors, packed S, square E. A change of size here has to be matched in the
    // pointers.
    double* buf = new double[static_cast<size_t>(size + 9 * n + 2 * n + nn + size + nn)];
    double* copy = buf;
    double* w = copy + size;
    double* evb = w + 9 * static_cast<int64_t>(n);
    double* eva = evb + n;
    double* U = eva + n;
    double* S = U + nn;
    double* E = S + size;
    bool failed = false;
    int32_t status = 0;
    // B needs eigenvalues alone, so it goes first; copy and w are then reused for A, whose
    // eigenvectors are kept in U.
    std::memcpy(copy, B, static_cast<size_t>(size) * 8);
    int code = numeric::sym_eigen(n, copy, evb, 0, nullptr, w);
    if (code_ok(code))
        eigen_summary(B, n, sb, evb, nullptr, t);
    else
        failed = true;
    std::memcpy(copy, A, static_cast<size_t>(size) * 8);
    code = numeric::sym_eigen(n, copy, eva, n, U, w);
    if (!code_ok(code)) {
        status = 30;
        failed = true;
    }
    eigen_summary(A, n, sa, eva, nullptr, t);
    // A negative eigenvalue rules out a real inverse square root of A, and the concordance measure
    // presumes that B has none either.
    if (failed || sa->negative_eigen > 0 || sb->negative_eigen > 0) {
        sb->scaled_trace = missing;
        sb->concordance = missing;
    } else {
        // S is the inverse square root of A, built from its eigenvectors (the rows of U) with
        // near-zero eigenvalues left out: A = diag(4, 0) gives S = diag(0.5, 0). If B equals a
        // nonsingular A, S B S is the identity.
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j <= i; ++j) {
                double x = 0.0;
                for (int64_t k = 0; k < n; ++k) {
                    const double l = eva[k];
                    if (std::fabs(l) <= t) continue;
                    x += U[k * n + i] * U[k * n + j] / std::sqrt(l);
                }
                S[pidx(i, j)] = x;
            }
        // E = S B S.
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j) {
                double x = 0.0;
                for (int64_t k = 0; k < n; ++k) x += B[pidx(i, k)] * S[pidx(k, j)];
                E[i * n + j] = x;  // (B S)
            }
        double tr = 0.0;
        double h = 0.0;
        double o = 0.0;
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j <= i; ++j) {
                double e = 0.0;
                for (int64_t k = 0; k < n; ++k) e += S[pidx(i, k)] * E[k * n + j];
                // Added before the diagonal test below, so the scaled trace also includes rows
                // that the concordance skips.
                if (i == j) tr += e;
                if (std::fabs(A[pidx(i, i)]) <= t) continue;
                if (i == j) {
                    h += (e - 1.0) * (e - 1.0);
                    o += e * e;
                } else {
                    h += e * e;
                    o += e * e;
                }
            }
        o += sa->positive_eigen;
        sb->scaled_trace = tr;
        double c;
        // Reached when A has no positive eigenvalue and its rows were all skipped; it counts as
        // full agreement instead of 0 / 0.
        if (h == 0.0 && o == 0.0)
            c = 1.0;
        else if (o > 1.110223024625157e-12)
            c = 1.0 - h / o;
        else
            c = missing;
        if (std::isfinite(c)) {
            // Rounding noise near the ends is snapped to exactly 0 or 1; missing values must not
            // enter these comparisons.
            if (c < t) c = 0.0;
            if (c > 1.0 - t) c = 1.0;
        }
        sb->concordance = c;
    }
    delete[] buf;
    return status;
}

double prediction_quadratic_form(PelFitContext* ctx, const double* x, const double* z,
                                 const double* C, int32_t a, double* work, double s) {
    const int32_t p = ctx->fixed_count;
    const int32_t q = ctx->re_count;
    // C covers fixed and random effects together, so x and z are spread into one row of
    // joint_order elements, which work must hold. Block a of the random effects starts at p + a q:
    // with p = 3, q = 2 and a = 4, z fills elements 11 and 12.
    if (ctx->full_joint_solution) {
        const int64_t N = ctx->joint_order;
        for (int64_t i = 0; i < N; ++i) work[i] = 0.0;
        for (int32_t i = 0; i < p; ++i) work[i] = x[i];
        for (int32_t i = 0; i < q; ++i) work[p + static_cast<int64_t>(a) * q + i] = z[i];
        return numeric::sparse_packed_quadform(work, C, static_cast<int>(N), s);
    }
    // The scale is held at 1 in the partial forms because s multiplies the finished sum once at
    // the end.
    double v = numeric::sparse_packed_quadform(x, C, p, 1.0);
    if (q > 0 && ctx->re_fixed_cov_blocks != nullptr && ctx->re_cov_blocks != nullptr) {
        // F is the q by p covariance block between random and fixed effects for block a. Its term
        // is doubled because the full symmetric matrix contains it on both sides of the diagonal.
        const double* F = ctx->re_fixed_cov_blocks + static_cast<int64_t>(a) * q * p;
        for (int32_t k = 0; k < p; ++k) {
            double vk = 0.0;
            for (int32_t i = 0; i < q; ++i) vk += z[i] * F[static_cast<int64_t>(i) * p + k];
            v += 2.0 * vk * x[k];
        }
        v += numeric::sparse_packed_quadform(z, ctx->re_cov_blocks + int64_t(a) * ctx->re_packed_size, q,
                                             1.0);
    }
    return v * s;
}

int32_t adjust_empirical_cov(PelFitContext* ctx, const double* A, double* B, double N, double m,
                             int32_t n, double* work) {
    const int64_t size = static_cast<int64_t>(n) * (n + 1) / 2;
    const int64_t nn = static_cast<int64_t>(n) * n;
    HostPool* pool = ctx->procedure_pool;
    double* own = nullptr;
    if (work == nullptr) {
        // A caller that passes work must provide n * n doubles; otherwise the scratch is taken
        // from the pool and released on each way out.
        own = static_cast<double*>(engine_alloc(pool, 8 * (nn > 0 ? nn : 1), false));
        if (own == nullptr) return kEngineNoStorage;
    }
    double* tmp = work != nullptr ? work : own;
    const MbnSpec* mbn = ctx->mbn;
    int32_t status = 0;
    if (mbn == nullptr) {
        numeric::packed_sandwich_inplace(A, B, n, tmp);
        engine_release(pool, own);
        return 0;
    }
    // After LAPLACE and QUAD the covariance covers every parameter, and so
    // does the count.
    double k = ctx->method == kMethodLaplace || ctx->method == kMethodQuad ? n : ctx->fixed_param_count;
    // Degrees of freedom factor for the sandwich. With k = 5, N = m = 20 gives 20 / 15 = 1.333,
    // and N = 100 with m = 20 gives 99 / 19 * 20 / 95 = 1.097. It stays 1 where a denominator
    // would not be positive.
    double hfac = 1.0;
    if (mbn->mbn_df) {
        if (N != m)
            hfac = (m > 1 && N > k) ? (N - 1) / (m - 1) * m / (N - k) : 1.0;
        else
            hfac = m > k ? m / (m - k) : 1.0;
    }
    // The ratio k / (m - k) grows as m nears k, so it is capped at 1 / mbn_d, the value it reaches
    // at the switch point. With mbn_d = 2 and k = 5, m = 20 gives 0.333 and m = 12 gives 0.5. This
    // uses the k from before the rank replaces it below.
    const double delta = m > (1.0 + mbn->mbn_d) * k ? k / (m - k) : 1.0 / mbn->mbn_d;
    if (m < k) {
        // The effective k is the rank of A B.
        double* AB = static_cast<double*>(
            engine_alloc(pool, 8 * (nn + n + nn + 6 * static_cast<int64_t>(n) + 8), false));
        if (AB == nullptr) {
            engine_release(pool, own);
            return kEngineNoStorage;
        }
        double* sv = AB + nn;
        double* V = sv + n;
        double* sw = V + nn;
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j) {
                double x = 0.0;
                for (int64_t l = 0; l < n; ++l) x += A[pidx(i, l)] * B[pidx(l, j)];
                AB[i * n + j] = x;
            }
        // A B is in general not symmetric, so its rank is counted from singular values above
        // singular_tolerance and not from eigenvalues.
        const int rc = numeric::svd_decompose(n, n, AB, V, sv, sw);
        if (rc != 0) {
            engine_release(pool, AB);
            engine_release(pool, own);
            return 30;
        }
        int32_t rank = 0;
        for (int32_t i = 0; i < n; ++i)
            if (std::fabs(sv[i]) > ctx->singular_tolerance) ++rank;
        k = rank;
        engine_release(pool, AB);
    }
    // Must come before the sandwich, which overwrites B; the trace is needed from the unadjusted
    // B.
    const double b = numeric::packed_trace_product(A, B, n);
    numeric::packed_sandwich_inplace(A, B, n, tmp);
    // Scaling precedes the addition below so that hfac applies to the sandwich and not to the
    // added multiple of A.
    if (hfac != 1.0)
        for (int64_t i = 0; i < size; ++i) B[i] *= hfac;
    // Rank 0 (m < k with A B = 0) adds nothing rather than dividing by 0.
    if (k > 0) {
        // mbn_r is a lower limit for the average trace b / k. With delta = 1/3, mbn_r = 1, b = 7.5
        // and k = 5, f is 1.5 / 3 = 0.5, so half of A is added.
        const double f = delta * std::fmax(mbn->mbn_r, b / k);
        for (int64_t i = 0; i < size; ++i) B[i] += f * A[i];
    }
    engine_release(pool, own);
    return status;
}

}  // namespace ovr::peltrax
