// Eigenvalues of a symmetric tridiagonal matrix by the implicit QL method,
// with submatrix tags, in descending order.
#include <cmath>
#include <cstdint>

#include "common/numeric/eigen_tridiag.h"

namespace ovr::numeric {
namespace {

constexpr int kMaxQlIterations = 50;
// Relative size of an off-diagonal accepted beside a tiny diagonal when the
// iteration stagnates.
constexpr double kStagnationRatio = 1.053671212772351e-8;

// Split test between positions i and i+1 of the working diagonal.
inline bool negligible(double di, double di1, double ei1) {
    return (std::fabs(di) + std::fabs(di1)) * kEigenEps >= std::fabs(ei1) ||
           std::fabs(ei1) <= kSqrtTinyNormal;
}

inline double safe_quotient(double num, double den) {
    return std::fabs(den) <= kTinyNormal ? 0.0 : num / den;
}

}  // namespace

int tridiag_ql_eigenvalues(int n, double* dee, double* w, std::int32_t* tags, double* rv1) {
    if (n < 1) return 0;
    const double* d = dee;
    const double* e = dee + n;
    double* e2 = dee + 2 * static_cast<std::int64_t>(n);
    for (int i = 0; i < n; ++i) {
        w[i] = d[i];
        if (i > 0) rv1[i - 1] = e[i];
    }
    e2[0] = 0.0;
    rv1[n - 1] = 0.0;
    int k = -1;  // last row of the blocks tagged so far
    std::int32_t tag = 0;
    for (int l = 0; l < n; ++l) {
        int iterations = 0;
        double p;
        for (;;) {
            int m = l;
            bool by_test = true;
            for (; m < n - 1; ++m) {
                if (negligible(w[m], w[m + 1], rv1[m])) break;
                if (e2[m + 1] == 0.0) {
                    by_test = false;
                    break;
                }
            }
            if (m > k) {
                if (by_test && m != n - 1) e2[m + 1] = 0.0;
                k = m;
                ++tag;
            }
            p = w[l];
            if (m == l) break;
            if (iterations == kMaxQlIterations) return -(l + 1);
            ++iterations;
            // Shift from the leading 2x2.
            double g = safe_quotient(w[l + 1] - p, 2.0 * rv1[l]);
            double r = guarded_hypot(g, 1.0);
            g = w[m] - p + safe_quotient(rv1[l], g + std::copysign(r, g));
            double s = 1.0, c = 1.0;
            p = 0.0;
            const double off_before = rv1[l];
            bool underflow = false;
            for (int i = m - 1; i >= l; --i) {
                const double f = s * rv1[i];
                const double b = c * rv1[i];
                r = guarded_hypot(f, g);
                rv1[i + 1] = r;
                if (r <= kTinyNormal) {
                    w[i + 1] -= p;
                    rv1[m] = 0.0;
                    underflow = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = w[i + 1] - p;
                r = (w[i] - g) * s + 2.0 * c * b;
                p = s * r;
                w[i + 1] = g + p;
                g = c * r - b;
            }
            if (!underflow) {
                w[l] -= p;
                rv1[l] = g;
                rv1[m] = 0.0;
            }
            if (std::fabs(p) <= kTinyNormal && std::fabs(rv1[l] - off_before) <= kTinyNormal) {
                // The iteration no longer moves: accept a negligible
                // off-diagonal, otherwise give up on this eigenvalue.
                const double off = std::fabs(rv1[l]), dl = std::fabs(w[l]);
                if (off <= kSqrtTinyNormal || (dl <= kEigenEps && off <= kStagnationRatio * dl)) {
                    p = w[l];
                    break;
                }
                return -(l + 1);
            }
        }
        // Insert into the descending list of converged values.
        int i = l;
        for (; i > 0 && w[i - 1] < p; --i) {
            w[i] = w[i - 1];
            tags[i] = tags[i - 1];
        }
        w[i] = p;
        tags[i] = tag;
    }
    e2[0] = kOrderDescending;
    return 0;
}

}  // namespace ovr::numeric
