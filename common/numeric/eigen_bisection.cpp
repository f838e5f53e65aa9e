// Eigenvalues of a symmetric tridiagonal matrix by bisection on Sturm
// sequence counts, for a range of indices.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/numeric/eigen_tridiag.h"

namespace ovr::numeric {
namespace {

// Halving an interval of doubles reaches a single point long before this;
// the bound only stops NaN bounds from looping.
constexpr int kMaxBisectionSteps = 2200;

struct Tridiagonal {
    const double* d;
    const double* e;
    const double* e2;
};

// p plus the number of eigenvalues of the block [p, q] below x. A zero
// pivot is replaced through |e_i|/eps.
int sturm_count(const Tridiagonal& t, int p, int q, double x) {
    int s = p;
    double u = 1.0;
    for (int i = p; i <= q; ++i) {
        double v;
        if (u != 0.0)
            v = t.e2[i] / u;
        else
            v = t.e2[i] == 0.0 ? 0.0 : std::fabs(t.e[i]) / kEigenEps;
        u = t.d[i] - x - v;
        if (u < 0.0) ++s;
    }
    return s;
}

// Bisects [lo, hi] for a point with exactly `target` eigenvalues below it;
// false when the interval collapses first (coincident eigenvalues).
bool find_count_point(const Tridiagonal& t, int n, int target, double lo, double hi,
                      double* point) {
    double prev = std::nan("");
    for (int step = 0; step < kMaxBisectionSteps; ++step) {
        const double x = lo + (hi - lo) * 0.5;
        if (x == prev || std::isnan(x)) return false;
        prev = x;
        const int s = sturm_count(t, 0, n - 1, x);
        if (s < target)
            lo = x;
        else if (s > target)
            hi = x;
        else {
            *point = x;
            return true;
        }
    }
    return false;
}

}  // namespace

int tridiag_bisection(int n, int k, double eps1, double* dee, double* w, std::int32_t* tags,
                      double* scratch) {
    if (n < 1 || k == 0) return 0;
    const double* d = dee;
    const double* e = dee + n;
    double* e2 = dee + 2 * static_cast<std::int64_t>(n);
    double* rv4 = scratch;      // lower bounds
    double* rv5 = scratch + n;  // upper bounds, then the values
    const int want = std::min(std::abs(k), n);
    const int below = k > 0 ? n - want : 0;  // eigenvalues below the wanted ones

    // Splits and an interval holding every eigenvalue.
    double xu = d[0], x0 = d[0], u = 0.0;
    for (int i = 0; i < n; ++i) {
        const double x1 = u;
        u = i != n - 1 ? std::fabs(e[i + 1]) : 0.0;
        xu = std::min(d[i] - (x1 + u), xu);
        x0 = std::max(d[i] + (x1 + u), x0);
        if (i == 0 || (std::fabs(d[i]) + std::fabs(d[i - 1])) * kEigenEps >= std::fabs(e[i]) ||
            std::fabs(e[i]) <= kSqrtTinyNormal)
            e2[i] = 0.0;
    }
    const Tridiagonal t{d, e, e2};
    const double widen = n * kEigenEps * std::max(std::fabs(xu), std::fabs(x0));
    double t1 = xu - widen, t2 = x0 + widen;

    // Narrow to an interval holding exactly the wanted eigenvalues.
    if (below > 0 && !find_count_point(t, n, below, t1, t2, &t1)) return 0;
    if (below + want != n && !find_count_point(t, n, below + want, t1, t2, &t2)) return 0;

    int found = 0;
    std::int32_t tag = 0;
    for (int q = -1; q < n - 1 && found < want;) {
        ++tag;
        const int p = q + 1;
        double lo = d[p], hi = d[p];
        u = 0.0;
        for (q = p; q < n; ++q) {
            const double x1 = u;
            double v = 0.0;
            u = 0.0;
            if (q != n - 1) {
                u = std::fabs(e[q + 1]);
                v = e2[q + 1];
            }
            lo = std::min(d[q] - (x1 + u), lo);
            hi = std::max(d[q] + (x1 + u), hi);
            if (v == 0.0) break;
        }
        if (q > n - 1) q = n - 1;
        double spread = kEigenEps * std::max(std::fabs(lo), std::fabs(hi));
        const double tol = eps1 > 0.0 ? eps1 : spread;
        int m1, m2;
        if (p == q) {
            if (t1 > d[p] || d[p] >= t2) continue;
            m1 = m2 = p;
            rv5[p] = d[p];
        } else {
            spread *= q - p + 1;
            const double lb = std::max(t1, lo - spread);
            const double ub = std::min(t2, hi + spread);
            m1 = sturm_count(t, p, q, lb);
            m2 = sturm_count(t, p, q, ub) - 1;
            if (m1 > m2) continue;
            for (int i = m1; i <= m2; ++i) {
                rv5[i] = ub;
                rv4[i] = lb;
            }
            double upper = ub;
            for (int kk = m2; kk >= m1; --kk) {
                double lower = lb;
                for (int i = kk; i >= m1; --i) {
                    if (lower < rv4[i]) {
                        lower = rv4[i];
                        break;
                    }
                }
                if (upper > rv5[kk]) upper = rv5[kk];
                double x1 = (lower + upper) * 0.5;
                for (int step = 0; step < kMaxBisectionSteps; ++step) {
                    x1 = (lower + upper) * 0.5;
                    if (!(upper - lower >
                          2.0 * kEigenEps * (std::fabs(lower) + std::fabs(upper)) + tol))
                        break;
                    const int s = sturm_count(t, p, q, x1);
                    if (s >= kk + 1) {
                        upper = x1;
                        continue;
                    }
                    lower = x1;
                    if (s >= m1 + 1) {
                        rv4[s] = x1;
                        if (rv5[s - 1] > x1) rv5[s - 1] = x1;
                    } else {
                        rv4[m1] = x1;
                    }
                }
                rv5[kk] = (lower < 0.0 && 0.0 < upper) ? 0.0 : x1;
            }
        }
        // Merge the block's values (ascending) into the list (ascending).
        int pos = 0;
        for (int kk = m1; kk <= m2 && found < want; ++kk) {
            const double v = rv5[kk];
            while (pos < found && w[pos] <= v) ++pos;
            for (int i = found; i > pos; --i) {
                w[i] = w[i - 1];
                tags[i] = tags[i - 1];
            }
            w[pos] = v;
            tags[pos] = tag;
            ++found;
            ++pos;
        }
    }
    if (k > 0) {
        std::reverse(w, w + found);
        std::reverse(tags, tags + found);
        e2[0] = kOrderDescending;
    }
    return found;
}

}  // namespace ovr::numeric
