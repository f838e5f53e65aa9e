// Eigenvectors of a symmetric tridiagonal matrix by inverse iteration.
#include <cmath>
#include <cstdint>

#include "common/numeric/blas_wrappers.h"
#include "common/numeric/eigen_tridiag.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

// Eigenvalues of one block closer than this fraction of its norm form a group.
constexpr double kGroupFraction = 1.0e-3;
// Growth classes of an accepted vector: iteration from which each applies,
// lower growth bound and code.
constexpr int kSlowFromIteration = 3;
constexpr double kSlowGrowth = 0.01;
constexpr int kSlowCode = -10;
constexpr int kSlowerFromIteration = 10;
constexpr double kSlowerGrowth = 0.0001;
constexpr int kSlowerCode = -20;
constexpr int kSlowestCode = -30;
// A vector whose growth stays NaN would iterate forever: it is accepted with
// the worst code after this many iterations.
constexpr int kMaxIterations = 40;

// Codes run from 0 down to -30, so the smaller number is the worse result.
int worse(int a, int b) { return a < b ? a : b; }

}  // namespace

// Solves (T - x1 I) z = b repeatedly for each wanted value, one unreduced block at a time. The
// zeros in e2 and the tags must come from the same eigenvalue run: blocks are renumbered here from
// 1 in row order, and a value is matched to its block only by that number.
int tridiag_inverse_iteration(int n, int m, const double* dee, const double* w,
                              const std::int32_t* tags, double* Z, double* scratch) {
    if (m < 1 || n < 1) return 0;
    const double* d = dee;
    const double* e = dee + n;
    const double* e2 = dee + 2 * static_cast<std::int64_t>(n);
    double* rv1 = scratch;
    double* rv2 = scratch + n;
    double* rv3 = scratch + 2 * static_cast<std::int64_t>(n);
    double* rv4 = scratch + 3 * static_cast<std::int64_t>(n);
    double* rv6 = scratch + 4 * static_cast<std::int64_t>(n);
    // e2[0] carries the sort direction of w instead of a split mark; 0 gives order = +1, meaning
    // ascending. The block scan below starts at e2[1], so it never reads this flag as a split.
    const double order = 1.0 - e2[0];
    int worst = 0;
    std::int32_t tag = 0;
    for (int q = -1; q < n - 1;) {
        const int p = q + 1;
        for (q = p; q < n - 1 && e2[q + 1] != 0.0; ++q) {
        }
        ++tag;
        bool first = true;
        // restart lives outside the loop over r, so later restarts in the same block continue with
        // the next row.
        int group = 0, restart = p;
        double x0 = 0.0, eps2 = 0.0, eps3 = 0.0, eps4 = 0.0, start = 0.0;
        for (int r = 0; r < m; ++r) {
            if (tags[r] != tag) continue;
            double* z = Z + static_cast<std::int64_t>(r) * n;
            double x1 = w[r];
            // A block of one row has a unit vector as its exact eigenvector, so no iteration is
            // needed.
            if (p == q) {
                for (int i = 0; i < n; ++i) z[i] = 0.0;
                z[p] = 1.0;
                x0 = x1;
                continue;
            }
            if (first) {
                first = false;
                double norm = 0.0;
                for (int i = p; i <= q; ++i) norm += std::fabs(d[i]);
                for (int i = p + 1; i <= q; ++i) norm += std::fabs(e[i]);
                const double size = q - p + 1;
                // For 4 rows with norm 8, eps2 is 0.008, eps3 is 8 eps, eps4 is 32 eps and start
                // is 16 eps, which gives the starting vector a Euclidean length of eps4.
                eps2 = kGroupFraction * norm;
                eps3 = kEigenEps * norm;
                eps4 = size * eps3;
                start = eps4 / std::sqrt(size);
                group = 0;
            } else if (std::fabs(x1 - x0) >= eps2) {
                group = 0;
            } else {
                ++group;
                // Equal values would give identical factors and the same vector again, so x1 is
                // pushed eps3 past its predecessor. Since x0 later takes the shifted value, three
                // equal ascending values 5 are solved at 5, 5 + eps3 and 5 + 2 eps3.
                if (order * (x1 - x0) <= 0.0) x1 = x0 + order * eps3;
            }
            // Factor T - x1 I with interchanges; starting vector.
            double u = 0.0, v = 0.0, xu = 1.0;
            for (int i = p; i <= q; ++i) {
                rv6[i] = start;
                if (i != p) {
                    // Taking the larger of e[i] and u as pivot keeps the multiplier at most 1 in
                    // magnitude. A swap brings in row i, whose entry two columns right of the
                    // pivot goes to rv3.
                    if (std::fabs(e[i]) >= std::fabs(u)) {
                        xu = u / e[i];
                        rv4[i] = xu;
                        rv1[i - 1] = e[i];
                        rv2[i - 1] = d[i] - x1;
                        rv3[i - 1] = i != q ? e[i + 1] : 0.0;
                        u = v - xu * rv2[i - 1];
                        v = -xu * rv3[i - 1];
                        continue;
                    }
                    xu = e[i] / u;
                    rv4[i] = xu;
                    rv1[i - 1] = u;
                    rv2[i - 1] = v;
                    rv3[i - 1] = 0.0;
                }
                u = d[i] - x1 - xu * v;
                if (i != q) v = e[i + 1];
            }
            // An exact eigenvalue can leave the last pivot at zero; eps3 keeps the division finite
            // while still giving strong growth.
            if (u == 0.0) u = eps3;
            rv1[q] = u;
            rv2[q] = 0.0;
            rv3[q] = 0.0;

            int code = 0;
            double scale = 0.0;
            // The first pass solves directly from the starting vector; forward elimination applies
            // only to later right-hand sides.
            for (int its = 1;; ++its) {
                // Back substitution.
                u = 0.0;
                v = 0.0;
                for (int i = q; i >= p; --i) {
                    // Here u and v are the solution components one and two rows below, already
                    // solved.
                    rv6[i] = (rv6[i] - u * rv2[i] - v * rv3[i]) / rv1[i];
                    v = u;
                    u = rv6[i];
                }
                // Orthogonalise against the earlier members of the group.
                for (int j = r, left = group; left > 0; --left) {
                    do --j;
                    while (tags[j] != tag);
                    const double* zj = Z + static_cast<std::int64_t>(j) * n;
                    const double c = dot_product(rv6 + p, zj + p, q - p + 1);
                    blas::daxpy(q - p + 1, -c, zj + p, 1, rv6 + p, 1);
                }
                double growth = 0.0;
                for (int i = p; i <= q; ++i) growth += std::fabs(rv6[i]);
                // Iterations 1 and 2 accept only growth of at least 1. A growth of 0.004 is
                // refused until iteration 10 and then gets code -20.
                bool accept = growth >= 1.0;
                if (!accept && its >= kSlowFromIteration && growth >= kSlowGrowth) {
                    accept = true;
                    code = kSlowCode;
                } else if (!accept && its >= kSlowerFromIteration && growth > 0.0) {
                    accept = true;
                    code = growth >= kSlowerGrowth ? kSlowerCode : kSlowestCode;
                } else if (!accept && its >= kMaxIterations) {
                    accept = true;
                    code = kSlowestCode;
                }
                if (accept) {
                    const double len = scaled_norm(q - p + 1, 1, rv6 + p);
                    scale = len > 0.0 ? 1.0 / len : 0.0;
                    break;
                }
                // A zero vector cannot be rescaled, so one component is seeded instead, moving to
                // another row at each restart.
                if (growth == 0.0) {
                    rv6[restart] = eps4;
                    if (++restart > q) restart = p;
                } else {
                    const double f = eps4 / growth;
                    for (int i = p; i <= q; ++i) rv6[i] *= f;
                }
                // Forward elimination on the new right-hand side.
                for (int i = p + 1; i <= q; ++i) {
                    double t = rv6[i];
                    // Exact equality identifies a swapped row: without a swap the pivot was
                    // strictly larger than e[i] in magnitude. The right-hand side must repeat the
                    // same swap before elimination.
                    if (rv1[i - 1] == e[i]) {
                        t = rv6[i - 1];
                        rv6[i - 1] = rv6[i];
                    }
                    rv6[i] = t - rv4[i] * rv6[i - 1];
                }
            }
            worst = worse(worst, code);
            for (int i = 0; i < n; ++i) z[i] = 0.0;
            for (int i = p; i <= q; ++i) z[i] = rv6[i] * scale;
            // Stores the shifted value, not w[r], so the next group member is compared with what
            // was really solved.
            x0 = x1;
        }
    }
    return worst;
}

}  // namespace ovr::numeric
