// Scores of one subject for the empirical covariance by subjects.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/numeric/packed_kernels.h"
#include "common/numeric/svd_decompose.h"
#include "peltrax/inference/empirical.h"

namespace ovr::peltrax {
namespace {

// Turns one subject's design rows, covariance V and residuals into p score values. The residual is
// first weighted in a way that depends on the kind: kinds 2 and 3 correct it for X Sigma X', the
// others apply plain V^-1. It is then projected onto the columns of X, and kind 4 rescales the
// projected values afterwards. Each solve goes through one Cholesky routine, whose failure ends
// the score with a failure code. Symmetric matrices are packed lower triangles by rows, so (2,1)
// and (1,2) both map to index 4.
inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Solves S y = b in place for packed symmetric positive definite S (order n)
// through its Cholesky factor; false when S is not positive definite.
bool spd_solve(std::vector<double> s, int32_t n, double* b, double tol) {
    std::vector<double> l(size_t(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
            double sum = s[size_t(at(i, j))];
            for (int32_t k = 0; k < j; ++k) sum -= l[size_t(i) * n + k] * l[size_t(j) * n + k];
            if (i == j) {
                // The pivot test is relative to the diagonal but never below tol itself. Written
                // negated, it also rejects a NaN pivot. No entry of b has been changed at this
                // point.
                if (!(sum > tol * std::max(1.0, std::fabs(s[size_t(at(i, i))])))) return false;
                l[size_t(i) * n + i] = std::sqrt(sum);
            } else {
                l[size_t(i) * n + j] = sum / l[size_t(j) * n + j];
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        double sum = b[i];
        for (int32_t k = 0; k < i; ++k) sum -= l[size_t(i) * n + k] * b[k];
        b[i] = sum / l[size_t(i) * n + i];
    }
    // Back substitution with L': row i of L' is column i of l, hence the swapped indices.
    for (int32_t i = n - 1; i >= 0; --i) {
        double sum = b[i];
        for (int32_t k = i + 1; k < n; ++k) sum -= l[size_t(k) * n + i] * b[k];
        b[i] = sum / l[size_t(i) * n + i];
    }
    return true;
}

// X Sigma X' (packed n x n).
std::vector<double> x_sigma_xt(const SubjectScoreInput& in) {
    const int32_t n = in.n, p = in.p;
    std::vector<double> out(size_t(n) * (n + 1) / 2);
    std::vector<double> work(static_cast<size_t>(p));
    numeric::packed_quad_forms(in.sigma, p, in.x, n, out.data(), work.data(), 0);
    return out;
}

}  // namespace

// g holds p values and is meaningful only when kSubjectScoreOk is returned, since kind 4 can still
// fail after g has been written.
int32_t subject_score(const SubjectScoreInput& in, double* g) {
    const int32_t n = in.n, p = in.p;
    std::vector<double> v(in.v, in.v + int64_t(n) * (n + 1) / 2);
    std::vector<double> e(in.resid, in.resid + n);  // becomes the weighted residual
    if (in.kind == 3) {
        const std::vector<double> h = x_sigma_xt(in);
        // Both matrices share the packed layout, so the subtraction runs element by element. The
        // solve fails if the difference is not positive definite.
        for (size_t i = 0; i < v.size(); ++i) v[i] -= h[i];
        if (!spd_solve(v, n, e.data(), in.tolerance)) return kSubjectScoreFailed;
    } else if (in.kind == 2) {
        // A = I - V^-1 X Sigma X', column by column: V^-1 times each column
        // of X Sigma X'.
        const std::vector<double> h = x_sigma_xt(in);
        std::vector<double> a(size_t(n) * n), col(static_cast<size_t>(n));
        for (int32_t c = 0; c < n; ++c) {
            for (int32_t r = 0; r < n; ++r) col[size_t(r)] = h[size_t(at(r, c))];
            if (!spd_solve(v, n, col.data(), in.tolerance)) return kSubjectScoreFailed;
            for (int32_t r = 0; r < n; ++r) a[size_t(r) * n + c] = (r == c ? 1.0 : 0.0) - col[size_t(r)];
        }
        std::vector<double> w(static_cast<size_t>(n)), vv(size_t(n) * n), work(static_cast<size_t>(n));
        // The decomposition leaves U in a, which the loop below reads by columns.
        if (numeric::svd_decompose(n, n, a.data(), vv.data(), w.data(), work.data()) != 0) return kSubjectScoreFailed;
        // A^-1/2 r = V_svd diag(w^-1/2) U' r.
        std::vector<double> ut(size_t(n), 0.0);
        for (int32_t k = 0; k < n; ++k) {
            // A direction whose singular value is within the tolerance keeps its 0 in ut, which
            // avoids dividing by a value near zero.
            if (!(std::fabs(w[size_t(k)]) > in.tolerance)) continue;
            double s = 0;
            for (int32_t r = 0; r < n; ++r) s += a[size_t(r) * n + k] * e[size_t(r)];
            ut[size_t(k)] = s / std::sqrt(w[size_t(k)]);
        }
        for (int32_t r = 0; r < n; ++r) {
            double s = 0;
            for (int32_t k = 0; k < n; ++k) s += vv[size_t(r) * n + k] * ut[size_t(k)];
            e[size_t(r)] = s;
        }
        // V^-1 comes after the residual has been adjusted.
        if (!spd_solve(v, n, e.data(), in.tolerance)) return kSubjectScoreFailed;
    } else {
        if (!spd_solve(v, n, e.data(), in.tolerance)) return kSubjectScoreFailed;
    }
    for (int32_t j = 0; j < p; ++j) {
        double s = 0;
        for (int32_t r = 0; r < n; ++r) s += in.x[int64_t(r) * p + j] * e[size_t(r)];
        g[j] = s;
    }
    if (in.kind == 4) {
        // Q = X' V^-1 X, K = Q Sigma; only its diagonal is needed.
        std::vector<double> q(size_t(p) * p), col(static_cast<size_t>(n));
        for (int32_t j = 0; j < p; ++j) {
            for (int32_t r = 0; r < n; ++r) col[size_t(r)] = in.x[int64_t(r) * p + j];
            // v still holds V because spd_solve factors its own copy.
            if (!spd_solve(v, n, col.data(), in.tolerance)) return kSubjectScoreFailed;
            for (int32_t i = 0; i < p; ++i) {
                double s = 0;
                for (int32_t r = 0; r < n; ++r) s += in.x[int64_t(r) * p + i] * col[size_t(r)];
                q[size_t(i) * p + j] = s;
            }
        }
        const double b = std::min(in.kind4_bound > 0 ? in.kind4_bound : kEmpiricalKind4BoundDefault,
                                  kEmpiricalKind4BoundMax);
        for (int32_t k = 0; k < p; ++k) {
            double kk = 0;
            for (int32_t j = 0; j < p; ++j) kk += q[size_t(k) * p + j] * in.sigma[at(j, k)];
            // Capping the leverage at b keeps d from falling below 1 - b. With b = 0.75 and kk =
            // 0.9, d is 0.25 and g[k] doubles.
            const double d = 1.0 - std::min(b, kk);
            g[k] *= d > in.tolerance ? std::sqrt(1.0 / d) : 0.0;
        }
    }
    return kSubjectScoreOk;
}

}  // namespace ovr::peltrax
