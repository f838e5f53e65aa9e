// Symmetric eigenvalues and eigenvectors: drivers, cluster handling and the
// sign rule.
#include "common/numeric/eigen_symmetric.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/numeric/blas_wrappers.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

// Eigenvalues closer than this multiple of the matrix's 1-norm form a cluster.
constexpr double kClusterFraction = 1.110223024625157e-13;
// A cluster pivot at or below this norm is dependent.
constexpr double kDependentPivot = 2.2250738585072018e-307;
// Sign rule: components at or below n times this are zeroed; sums below the
// margin fall back on the first component of largest magnitude.
constexpr double kNegligibleComponent = 1.110223024625157e-14;
constexpr double kSignMargin = 1.053671212772351e-8;
// Column norms are recomputed when their downdate loses this much.
constexpr double kNormDowndateFactor = 0.5;

double missing_value() {
    // All exponent bits are set and the fraction is nonzero, so this is a NaN: comparing with ==
    // fails even against itself. Copying the bits avoids a numeric conversion.
    const std::uint64_t bits = 0xFFFFD10000000000ull;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

// The zeroing threshold grows with n: at n = 100 it is about 1.11e-12. Small components are
// cleared before they enter the sum, so they cannot decide the sign.
void normalize_eigvec_signs(int n, int m, double* Z) {
    const double negligible = n * kNegligibleComponent;
    for (int j = 0; j < m; ++j) {
        double* z = Z + static_cast<std::int64_t>(j) * n;
        double s = 0.0;
        for (int i = 0; i < n; ++i) {
            if (std::fabs(z[i]) <= negligible) z[i] = 0.0;
            s += z[i];
        }
        if (std::fabs(s) < kSignMargin) {
            double bar = kSignMargin;
            s = 0.0;
            for (int i = 0; i < n; ++i) {
                if (std::fabs(z[i]) > bar) {
                    s = z[i];
                    // A later component must beat the current one by the margin, so rounding
                    // between near-equal magnitudes does not change the choice. For (-0.7071,
                    // 0.7071) the first wins and the vector is flipped. If nothing exceeds the
                    // margin, s stays 0 and the sign is kept.
                    bar = std::fabs(z[i]) + kSignMargin;
                }
            }
        }
        if (s < 0.0)
            for (int i = 0; i < n; ++i) z[i] = -z[i];
    }
}

// Reflections combine whole rows, so each row remains a combination of the cluster's vectors and
// stays in their eigenspace. Column swaps only reorder components and are undone at the end.
int cluster_qr_pivoted(int n, int p, double* V, double* scratch) {
    double* norms = scratch;
    double* first_norms = scratch + n;
    double* perm = scratch + 2 * static_cast<std::int64_t>(n);
    double* row = scratch + 3 * static_cast<std::int64_t>(n);
    auto at = [&](int r, int c) -> double& { return V[static_cast<std::int64_t>(r) * n + c]; };
    for (int j = 0; j < n; ++j) {
        perm[j] = j;
        norms[j] = scaled_norm(p, n, V + j);
        first_norms[j] = norms[j];
    }
    int dependent = 0;
    const int steps = std::min(p, n);
    for (int l = 0; l < steps; ++l) {
        int best = l;
        for (int j = l + 1; j < n; ++j)
            if (norms[j] > norms[best]) best = j;
        if (best != l) {
            for (int r = 0; r < p; ++r) std::swap(at(r, l), at(r, best));
            std::swap(norms[l], norms[best]);
            std::swap(first_norms[l], first_norms[best]);
            std::swap(perm[l], perm[best]);
        }
        double sigma = scaled_norm(p - l, n, &at(l, l));
        // The pivot column has the largest tracked norm, so a vanishing one means the remaining
        // rows add no new direction. The loop still goes on, and the flag is returned at the end.
        if (sigma <= kDependentPivot) {
            dependent = 1;
            continue;
        }
        if (l == p - 1) continue;  // one row left: nothing to reflect
        // Giving sigma the sign of the diagonal makes the scaled diagonal nonnegative, so adding 1
        // cannot cancel. For the column (3, 4), sigma is 5, the reflector is (1.6, 0.8) and the
        // column becomes (-5, 0).
        if (at(l, l) != 0.0) sigma = std::copysign(sigma, at(l, l));
        for (int r = l; r < p; ++r) at(r, l) /= sigma;
        at(l, l) += 1.0;
        for (int j = l + 1; j < n; ++j) {
            const double t = -dot_product_two_strides(&at(l, l), &at(l, j), p - l, n, n) / at(l, l);
            blas::daxpy(p - l, t, &at(l, l), n, &at(l, j), n);
            if (norms[j] == 0.0) continue;
            // Removes row l from the tracked norm: with norm 5 and entry 3, lost is 0.64 and the
            // new norm is 4. The clamp stops rounding from passing a negative number to sqrt.
            double lost = 1.0 - (std::fabs(at(l, j)) / norms[j]) * (std::fabs(at(l, j)) / norms[j]);
            lost = std::max(lost, 0.0);
            const double ratio = norms[j] / first_norms[j];
            // The sum equals 1 only when the product vanishes in rounding; the norm is then taken
            // afresh from the rows below l and becomes the new reference.
            if (1.0 + kNormDowndateFactor * lost * ratio * ratio != 1.0) {
                norms[j] *= std::sqrt(lost);
            } else {
                norms[j] = scaled_norm(p - l - 1, n, &at(l + 1, j));
                first_norms[j] = norms[j];
            }
        }
        // The reflector stored in this column is no longer needed once the later columns are
        // updated, so the triangular factor's entries replace it.
        at(l, l) = -sigma;
        for (int r = l + 1; r < p; ++r) at(r, l) = 0.0;
    }
    // Components back in their first order.
    for (int r = 0; r < p; ++r) {
        // perm[c] is the original position of column c, held as a double because it shares
        // scratch. If perm[0] is 2, the current column 0 goes back to component 2.
        for (int c = 0; c < n; ++c) row[static_cast<int>(perm[c])] = at(r, c);
        for (int c = 0; c < n; ++c) at(r, c) = row[c];
    }
    return dependent;
}

// Needs w sorted, since only neighbours are compared. Closeness chains: with a gap of 1, the
// values 5, 4.5, 3.8 and 2 put the first three in one cluster although 5 and 3.8 differ by 1.2. A
// zero matrix gives gap 0, and the strict test then forms no cluster.
int orthogonalize_clusters(int n, int m, const double* dee, const double* w, double* Z,
                           double* scratch) {
    const double* d = dee;
    const double* e = dee + n;
    double t = 0.0;
    for (int i = 0; i < n; ++i) t += std::fabs(d[i]);
    for (int i = 1; i < n; ++i) t += std::fabs(e[i]);
    const double gap = kClusterFraction * t;
    int status = 0;
    for (int start = 0; start < m;) {
        int end = start + 1;
        while (end < m && std::fabs(w[end] - w[end - 1]) < gap) ++end;
        if (end - start >= 2 &&
            cluster_qr_pivoted(n, end - start, Z + static_cast<std::int64_t>(start) * n, scratch) !=
                0)
            status = 1;
        start = end;
    }
    return status;
}

// The first 3n doubles of work hold d, e and e2, and 5n to 8n hold their copy. Both eigenvalue
// solvers keep their scratch below 5n, so the copy survives until the fallback; inverse iteration
// may then overwrite it, using 4n to 9n.
int sym_eigen(int n, double* A, double* w, int m, double* Z, double* work) {
    if (n < 1 || m < 0 || m > n || A == nullptr || w == nullptr || work == nullptr ||
        (m > 0 && Z == nullptr))
        return kEigenBadArguments;
    const std::int64_t n64 = n;
    double* dee = work;
    double* saved = work + 5 * n64;
    std::vector<std::int32_t> tags(static_cast<std::size_t>(n));
    packed_tridiagonalize(n, A, dee);
    std::copy(dee, dee + 3 * n64, saved);
    int status = 0;
    if (tridiag_ql_eigenvalues(n, dee, w, tags.data(), work + 4 * n64) != 0) {
        // The QL run may have marked splits in e2, so bisection starts again from the saved
        // tridiagonal.
        std::copy(saved, saved + 3 * n64, dee);
        if (tridiag_bisection(n, n, 0.0, dee, w, tags.data(), work + 3 * n64) < n)
            return kEigenBisectionShort;
        status = kEigenUsedBisection;
    }
    if (m < 1 || Z == nullptr) return status;
    // Codes add up: a bisection fallback with a -10 vector returns -11.
    status += tridiag_inverse_iteration(n, m, dee, w, tags.data(), Z, work + 4 * n64);
    // Must come before the sign rule, which judges the components of the final vectors.
    tridiag_back_transform(n, m, A, Z);
    if (m > 1 && orthogonalize_clusters(n, m, dee, w, Z, work + 4 * n64) != 0)
        return kEigenClusterDependent;
    normalize_eigvec_signs(n, m, Z);
    return status;
}

// Bisection can come back empty when equal values straddle the cut: for diagonal entries 1, 2, 2
// and k = 1, no point has exactly two values below it. QL then computes all n values. It can reuse
// work because bisection changes only e2, not d or e.
int sym_eigenvalues_extreme(int n, double* A, double* w, int k, double* work) {
    if (k == 0) return 0;
    if (n < 1 || std::abs(k) > n || A == nullptr || w == nullptr || work == nullptr)
        return kEigenBadArguments;
    const std::int64_t n64 = n;
    std::vector<std::int32_t> tags(static_cast<std::size_t>(n));
    packed_tridiagonalize(n, A, work);
    const int found = tridiag_bisection(n, k, 0.0, work, w, tags.data(), work + 3 * n64);
    const double missing = missing_value();
    // Fills every slot after the found ones, including those beyond |k|; a later QL run overwrites
    // them all.
    for (int i = found; i < n; ++i) w[i] = missing;
    if (found >= std::abs(k)) return 0;
    if (tridiag_ql_eigenvalues(n, work, w, tags.data(), work + 3 * n64) != 0)
        return kEigenNoConvergence;
    // QL delivers descending order, so reversing puts the |k| smallest first.
    if (k < 0) std::reverse(w, w + n);
    return 0;
}

}  // namespace ovr::numeric
