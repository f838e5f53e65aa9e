// Householder reduction of a packed symmetric matrix to tridiagonal form and
// the matching back-transformation of eigenvectors.
#include <cmath>
#include <cstdint>

#include "common/numeric/eigen_tridiag.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

inline std::int64_t row0(std::int64_t i) { return i * (i + 1) / 2; }

}  // namespace

double guarded_hypot(double a, double b) {
    const double x = std::fabs(a), y = std::fabs(b);
    const double big = x > y ? x : y, small = x > y ? y : x;
    if (big == 0.0) return 0.0;
    const double r = small / big;
    return big * std::sqrt(1.0 + r * r);
}

void packed_tridiagonalize(int n, double* A, double* dee) {
    double* d = dee;
    double* e = dee + n;
    double* e2 = dee + 2 * static_cast<std::int64_t>(n);
    for (int i = n - 1; i >= 0; --i) {
        const int l = i;  // entries left of the diagonal
        double* row = A + row0(i);
        double h = 0.0, scale = 0.0;
        // d[0..l) holds the scaled row u, e[0..l) the vectors p and q.
        for (int k = 0; k < l; ++k) {
            d[k] = row[k];
            scale += std::fabs(d[k]);
        }
        if (l < 1 || scale <= kTinyNormal) {
            e[i] = 0.0;
            e2[i] = 0.0;
        } else {
            for (int k = 0; k < l; ++k) {
                d[k] /= scale;
                h += d[k] * d[k];
            }
            e2[i] = scale * scale * h;
            const double f = d[l - 1];
            const double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
            e[i] = scale * g;
            h -= f * g;
            d[l - 1] = f - g;
            row[l - 1] = scale * d[l - 1];
            if (l > 1) {
                // p = A u / h over the leading block, in one pass over its
                // packed rows: row j gives (A u)_j from its left part and adds
                // its entries times u_j to the components k < j.
                for (int j = 0; j < l; ++j) e[j] = 0.0;
                for (int j = 0; j < l; ++j) {
                    const double* rj = A + row0(j);
                    const double f1 = d[j];
                    double g1 = 0.0;
                    for (int k = 0; k < j; ++k) {
                        g1 += rj[k] * d[k];
                        e[k] += rj[k] * f1;
                    }
                    e[j] += g1 + rj[j] * f1;
                }
                // K = u'p / 2h, q = p - K u.
                double f2 = 0.0;
                for (int j = 0; j < l; ++j) {
                    e[j] /= h;
                    f2 += e[j] * d[j];
                }
                const double hh = f2 / (h + h);
                for (int j = 0; j < l; ++j) e[j] -= hh * d[j];
                // A -= u q' + q u' on the lower triangle of the leading block.
                for (int j = 0; j < l; ++j) {
                    double* __restrict rj = A + row0(j);
                    const double fj = d[j], gj = e[j];
                    for (int k = 0; k <= j; ++k) rj[k] = rj[k] - fj * e[k] - gj * d[k];
                }
            }
        }
        d[i] = row[i];
        row[i] = scale * std::sqrt(h);
    }
}

void tridiag_back_transform(int n, int m, const double* A, double* Z) {
    if (m < 1) return;
    for (int i = 1; i < n; ++i) {
        const double* u = A + row0(i);
        const double x = u[i];
        if (std::fabs(x) <= kSqrtTinyNormal) continue;
        for (int j = 0; j < m; ++j) {
            double* z = Z + static_cast<std::int64_t>(j) * n;
            const double s = (dot_product(u, z, i) / x) / x;
            for (int k = 0; k < i; ++k) z[k] -= s * u[k];
        }
    }
}

}  // namespace ovr::numeric
