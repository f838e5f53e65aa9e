// Singular value decomposition by Householder bidiagonalisation and implicit-shift QR.
#include "common/numeric/svd_decompose.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/numeric/blas_wrappers.h"
#include "common/numeric/eigen_tridiag.h"
#include "common/numeric/vector_kernels.h"

namespace ovr::numeric {
namespace {

// QR sweeps allowed for one singular value, counted afresh for the next.
constexpr int kMaxSvdIterations = 50;
constexpr double kNegligibleEntry = 1.110223024625157e-14;  // times n
// Serves twice: a column sum below it is too close to zero to fix a sign, and a later entry must
// beat the current largest by this much.
constexpr double kSignMargin = 1.053671212772351e-8;

}  // namespace

// Reflects columns and rows in turn until only w (diagonal) and rv1 (superdiagonal) remain; rv1[i]
// couples columns i-1 and i, so rv1[0] is 0. The reflection vectors stay in u until V and U are
// built from them. Returns the largest |w[i]| + |rv1[i]|, which sets the tolerance of the QR
// phase.
double svd_bidiagonalize(int m, int n, double* u, double* v, double* w, double* rv1, bool form_u) {
    auto U = [&](int r, int c) -> double& { return u[static_cast<std::int64_t>(r) * n + c]; };
    auto V = [&](int r, int c) -> double& { return v[static_cast<std::int64_t>(r) * n + c]; };
    double g = 0.0, scale = 0.0, anorm = 0.0;
    for (int i = 0; i < n; ++i) {
        const int l = i + 1;
        rv1[i] = scale * g;
        g = 0.0;
        scale = 0.0;
        if (i < m) {
            // Left reflection on column i, rows i..m-1.
            scale = blas::dasum(m - i, &U(i, i), n);
            // Dividing by the absolute sum keeps the squares in range. A column below the
            // threshold gets no reflection and w[i] = 0.
            if (scale > kTinyNormal) {
                double s = 0.0;
                for (int k = i; k < m; ++k) {
                    U(k, i) /= scale;
                    s += U(k, i) * U(k, i);
                }
                const double f = U(i, i);
                // g takes the sign opposite to f, so f - g cannot cancel. A column (3, 4) has
                // scale 7 and g = -5/7, hence w = -5 and a stored vector (8, 4).
                g = f >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
                const double h = f * g - s;
                U(i, i) = f - g;
                for (int j = l; j < n; ++j) {
                    const double t = blas::ddot(m - i, &U(i, i), n, &U(i, j), n) / h;
                    blas::daxpy(m - i, t, &U(i, i), n, &U(i, j), n);
                }
                for (int k = i; k < m; ++k) U(k, i) *= scale;
            } else {
                scale = 0.0;
            }
        }
        w[i] = scale * g;
        g = 0.0;
        scale = 0.0;
        if (i < m && i != n - 1) {
            // Right reflection on row i, columns i+1..n-1.
            scale = blas::dasum(n - l, &U(i, l), 1);
            if (scale > kTinyNormal) {
                double s = 0.0;
                for (int k = l; k < n; ++k) {
                    U(i, k) /= scale;
                    s += U(i, k) * U(i, k);
                }
                const double f = U(i, l);
                g = f >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
                const double h = f * g - s;
                U(i, l) = f - g;
                // The tail of rv1 is scratch here; later passes overwrite it with the real
                // superdiagonal.
                for (int k = l; k < n; ++k) rv1[k] = U(i, k) / h;
                for (int j = l; j < m; ++j) {
                    const double t = blas::ddot(n - l, &U(j, l), 1, &U(i, l), 1);
                    blas::daxpy(n - l, t, &rv1[l], 1, &U(j, l), 1);
                }
                for (int k = l; k < n; ++k) U(i, k) *= scale;
            } else {
                scale = 0.0;
            }
        }
        anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
    }
    // V comes before U because forming U clears the row vectors read here. V may share the array
    // of u: row i is read before it is zeroed, but the column vectors below the diagonal are lost,
    // so U cannot be formed as well.
    if (v != nullptr) {
        // Right-hand transformations, from the last row up.
        int l = n;
        for (int i = n - 1; i >= 0; --i) {
            if (i < n - 1) {
                // g is rv1[i + 1] here. It is 0 for i >= m, so no row past the end of u is read.
                if (std::fabs(g) > kTinyNormal) {
                    // Two divisions replace one by the product U(i, l) * g, which could underflow.
                    for (int j = l; j < n; ++j) V(j, i) = (U(i, j) / U(i, l)) / g;
                    for (int j = l; j < n; ++j) {
                        double s = 0.0;
                        for (int k = l; k < n; ++k) s += U(i, k) * V(k, j);
                        for (int k = l; k < n; ++k) V(k, j) += s * V(k, i);
                    }
                }
                for (int j = l; j < n; ++j) {
                    V(i, j) = 0.0;
                    V(j, i) = 0.0;
                }
            }
            V(i, i) = 1.0;
            g = rv1[i];
            l = i;
        }
    }
    if (form_u) {
        // Left-hand transformations, from column min(m, n) - 1 down.
        const int mn = std::min(m, n);
        for (int i = mn - 1; i >= 0; --i) {
            const int l = i + 1;
            const double gi = w[i];
            for (int j = l; j < n; ++j) U(i, j) = 0.0;
            if (std::fabs(gi) > kTinyNormal) {
                if (i != mn - 1) {
                    for (int j = l; j < n; ++j) {
                        double s = 0.0;
                        // The sum can start at l because row i was just cleared to the right of
                        // the diagonal.
                        for (int k = l; k < m; ++k) s += U(k, i) * U(k, j);
                        const double f = (s / U(i, i)) / gi;
                        for (int k = i; k < m; ++k) U(k, j) += f * U(k, i);
                    }
                }
                // With the 1 added below, this is column i of the reflection: (8, 4) over -5 gives
                // (-1.6, -0.8), then (-0.6, -0.8), and w = -5 times that restores (3, 4).
                for (int j = i; j < m; ++j) U(j, i) /= gi;
            } else {
                for (int j = i; j < m; ++j) U(j, i) = 0.0;
            }
            U(i, i) += 1.0;
        }
    }
    return anorm;
}

// Works from the last singular value up. Each pass finds the unsplit block l..k ending at k, then
// either accepts w[k] when l == k or runs one shifted QR sweep over the block. Rotations go into
// the columns of U and V as they are made.
int svd_qr_iterations(int m, int n, double* u, double* v, double* w, double* rv1, bool form_u,
                      double anorm) {
    const double tol = std::max(m, n) * kEigenEps * anorm;
    for (int k = n - 1; k >= 0; --k) {
        for (int its = 0;; ++its) {
            // Split test.
            int l = k;
            bool cancel = false;
            for (; l >= 0; --l) {
                // Testing l == 0 first keeps w[l - 1] inside the array.
                if (l == 0 || std::fabs(rv1[l]) <= tol) break;
                if (std::fabs(w[l - 1]) <= tol) {
                    cancel = true;
                    break;
                }
            }
            // w[l - 1] is negligible but rv1[l] is not: rotations of column l - 1 with columns
            // l..k push rv1[l] out of the block, stopping once what is left is within tol.
            if (cancel) {
                double c = 0.0, s = 1.0;
                for (int i = l; i <= k; ++i) {
                    const double f = s * rv1[i];
                    rv1[i] = c * rv1[i];
                    if (std::fabs(f) <= tol) break;
                    const double g = w[i];
                    const double h = guarded_hypot(f, g);
                    if (h == 0.0) return -(k + 1);
                    w[i] = h;
                    c = g / h;
                    s = -f / h;
                    if (form_u) plane_rotation(u + (l - 1), n, u + i, n, m, c, s);
                }
            }
            const double z = w[k];
            if (l == k) {
                // Singular values are made non-negative; negating the matching column of V keeps
                // the product unchanged.
                if (z < 0.0) {
                    w[k] = -z;
                    if (v != nullptr)
                        for (int j = 0; j < n; ++j)
                            v[static_cast<std::int64_t>(j) * n + k] =
                                -v[static_cast<std::int64_t>(j) * n + k];
                }
                break;
            }
            // Checked after the convergence test, so a value that settles on the last permitted
            // sweep is still accepted.
            if (its == kMaxSvdIterations) return -(k + 1);
            // Shift from the trailing 2x2.
            double x = w[l];
            double y = w[k - 1];
            double g = rv1[k - 1];
            double h = rv1[k];
            double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = guarded_hypot(f, 1.0);
            // copysign gives both terms of the divisor the same sign, so they cannot cancel.
            f = ((x - z) * (x + z) + h * (y / (f + std::copysign(g, f)) - h)) / x;
            // Chase the bulge.
            double c = 1.0, s = 1.0;
            // Each step rotates columns j and i of V, then of U; h holds the stray entry that the
            // next rotation removes.
            for (int j = l; j < k; ++j) {
                const int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = s * g;
                g = c * g;
                double zz = guarded_hypot(f, h);
                rv1[j] = zz;
                // A rotation of no length becomes the identity instead of dividing by zero.
                if (zz <= kTinyNormal) {
                    c = 1.0;
                    s = 0.0;
                } else {
                    c = f / zz;
                    s = h / zz;
                }
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                if (v != nullptr) plane_rotation(v + j, n, v + i, n, n, c, s);
                zz = guarded_hypot(f, h);
                w[j] = zz;
                if (zz <= kTinyNormal) {
                    c = 1.0;
                    s = 0.0;
                } else {
                    c = f / zz;
                    s = h / zz;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                if (form_u) plane_rotation(u + j, n, u + i, n, m, c, s);
            }
            // The first step wrote its length into rv1[l], which lies outside the block, so it is
            // cleared.
            rv1[l] = 0.0;
            rv1[k] = f;
            w[k] = x;
        }
    }
    // Entries accepted as negligible were never set to zero, so the largest one left is checked
    // against a looser bound.
    const int big = blas::idamax(n, rv1, 1);
    return std::fabs(rv1[big]) > std::sqrt(tol) ? kSvdResidualSuperdiagonal : 0;
}

// Makes the signs and order of the result repeatable. Columns k of U and V are always negated or
// swapped together, which leaves U·diag(w)·V' as it was.
void svd_sort_and_signs(bool form_u, int m, int n, int us, int vs, double* U, double* V,
                        double* w) {
    const double negligible = n * kNegligibleEntry;
    for (int k = 0; k < n; ++k) {
        double sum = 0.0;
        auto clean = [&](double* col, int rows, int stride) {
            for (int r = 0; r < rows; ++r) {
                double& x = col[static_cast<std::int64_t>(r) * stride];
                // Tiny entries are zeroed before they are added, so they cannot sway the sign.
                if (std::fabs(x) <= negligible) x = 0.0;
                sum += x;
            }
        };
        if (form_u) clean(U + k, m, us);
        if (V != nullptr) clean(V + k, n, vs);
        // With u = (0.6, -0.8) and v = (0.8, -0.6) the sum is 0, so the largest entry decides:
        // -0.8 beats 0.6, the later 0.8 does not beat it by the margin, and both columns are
        // negated.
        if (std::fabs(sum) < kSignMargin) {
            double bar = kSignMargin;
            sum = 0.0;
            auto scan = [&](const double* col, int rows, int stride) {
                for (int r = 0; r < rows; ++r) {
                    const double x = col[static_cast<std::int64_t>(r) * stride];
                    if (std::fabs(x) > bar) {
                        sum = x;
                        bar = std::fabs(x) + kSignMargin;
                    }
                }
            };
            if (form_u) scan(U + k, m, us);
            if (V != nullptr) scan(V + k, n, vs);
        }
        if (sum < 0.0) {
            if (form_u)
                for (int r = 0; r < m; ++r) U[static_cast<std::int64_t>(r) * us + k] *= -1.0;
            if (V != nullptr)
                for (int r = 0; r < n; ++r) V[static_cast<std::int64_t>(r) * vs + k] *= -1.0;
        }
    }
    // Selection sort, descending, with at most one column swap per position: (2, 5, 3) becomes (5,
    // 2, 3), then (5, 3, 2).
    for (int l = 0; l < n - 1; ++l) {
        int best = l;
        for (int j = l + 1; j < n; ++j)
            if (w[j] > w[best]) best = j;
        if (best == l) continue;
        std::swap(w[l], w[best]);
        if (form_u)
            for (int r = 0; r < m; ++r)
                std::swap(U[static_cast<std::int64_t>(r) * us + l],
                          U[static_cast<std::int64_t>(r) * us + best]);
        if (V != nullptr)
            for (int r = 0; r < n; ++r)
                std::swap(V[static_cast<std::int64_t>(r) * vs + l],
                          V[static_cast<std::int64_t>(r) * vs + best]);
    }
}

// Checks the input, then runs the three phases in order, each working in place on the arrays the
// one before left.
int svd_decompose(int m, int n, double* A, double* V, double* w, double* work) {
    if (m < 1 || n < 1 || A == nullptr || w == nullptr || work == nullptr || (V == A && m != n))
        return kSvdBadArguments;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(m) * n; ++i)
        if (!std::isfinite(A[i])) return kSvdNotFinite;
    // A null V still forms U; only V == A turns it off.
    const bool form_u = V != A;
    const double anorm = svd_bidiagonalize(m, n, A, V, w, work, form_u);
    const int status = svd_qr_iterations(m, n, A, V, w, work, form_u, anorm);
    // A failure skips the last phase, so w may be left unsorted.
    if (status != 0) return status;
    svd_sort_and_signs(form_u, m, n, n, n, A, V, w);
    return 0;
}

}  // namespace ovr::numeric
