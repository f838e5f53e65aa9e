// The feasible set of a run: bounds and linear rows (equalities first, then rows
// a'x >= b), the projection of a start onto it, the active set and the basis of
// the directions that keep the active constraints.
#include <cmath>
#include <cstring>

#include "common/numeric/sweep_packed.h"
#include "host/bridges/ovrnlobr/nlo_internal.h"

namespace nlo {
namespace {

double dot(const double* a, const double* b, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Tolerance of "on the constraint" for a row value.
double row_tolerance(const double* a, double b, const double* x, int n) {
    // The tolerance grows with the size of the terms summed, so rounding in a large row is not
    // taken for a violation. With a = (1,1), b = 2 and x = (1,1), s is 4 and the tolerance 5e-10.
    double s = std::fabs(b);
    for (int i = 0; i < n; ++i) s += std::fabs(a[i] * x[i]);
    return 1e-10 * (1.0 + s);
}

// Relative like the row tolerance but tighter, since a coordinate is compared directly with no sum
// to round: a bound of 100 gives 1.01e-10.
double bound_tolerance(double bound) { return 1e-12 * (1.0 + std::fabs(bound)); }

// Equalities are tested on both sides, inequalities only from below. slack multiplies the row
// tolerance: 1.0 is the strict test, and make_feasible uses 1e3 to judge its final point.
bool row_satisfied(const Run& r, int j, const double* x, double slack) {
    const double* a = r.A + static_cast<int64_t>(j) * r.n;
    const double v = dot(a, x, r.n) - r.b[j];
    const double tol = slack * row_tolerance(a, r.b[j], x, r.n);
    return j < r.eq_rows ? std::fabs(v) <= tol : v >= -tol;
}

}  // namespace

// Copies the bounds and rows of the problem into the run and checks them. Returns 0, -6 when a
// bound pair or an empty row is contradictory, -7 for a NaN in the input, and -32 when the arena
// gives no memory.
int load_constraints(Run& r) {
    const int n = r.n;
    OptimizerProblem* pb = r.pb;
    const bool bounds = pb->bounds_present && pb->lower && pb->upper;
    for (int i = 0; i < n; ++i) {
        r.lo[i] = bounds ? pb->lower[i] : -kNloUnbounded;
        r.up[i] = bounds ? pb->upper[i] : kNloUnbounded;
        if (std::isnan(r.lo[i]) || std::isnan(r.up[i])) return -7;
        if (r.lo[i] > r.up[i]) return -6;
    }
    // The counts are zeroed before the early return, so a problem without rows, or without a row
    // callback, leaves every row loop here with nothing to do.
    r.rows = 0;
    r.eq_rows = 0;
    const int total = pb->constraints_present ? pb->constraint_count : 0;
    if (total <= 0 || !r.cb->constraint_row) return 0;
    // The equality count is forced into 0..total: -1 becomes 0, and 5 with three rows becomes 3.
    const int eq = pb->equality_count < 0 ? 0 : (pb->equality_count > total ? total : pb->equality_count);
    r.A = static_cast<double*>(arena_take(r.arena, sizeof(double) * static_cast<int64_t>(total) * n));
    r.b = static_cast<double*>(arena_take(r.arena, sizeof(double) * total));
    r.row_active = static_cast<uint8_t*>(arena_take(r.arena, total));
    if (!r.A || !r.b || !r.row_active) return -32;
    for (int j = 0; j < total; ++j) {
        // The write position is r.rows, not j, so a skipped empty row leaves no gap. If row 1 of
        // 0..2 is empty, row 2 is stored at index 1. Later row numbers therefore count the rows
        // kept, not the caller's rows.
        double* a = r.A + static_cast<int64_t>(r.rows) * n;
        double rhs = 0.0;
        // Cleared before each call, because the slot may still hold the coefficients of a skipped
        // row, and the callback may set only its nonzero entries.
        std::memset(a, 0, sizeof(double) * n);
        r.cb->constraint_row(r.br, j, a, &rhs);
        double norm = 0.0;
        for (int i = 0; i < n; ++i) {
            if (std::isnan(a[i])) return -7;
            norm += a[i] * a[i];
        }
        if (std::isnan(rhs)) return -7;
        if (norm == 0.0) {
            // An empty row: consistent only when 0 = b (equality) or 0 >= b.
            if ((j < eq && rhs != 0.0) || (j >= eq && rhs > 0.0)) return -6;
            continue;
        }
        r.b[r.rows] = rhs;
        // Counts only equalities that are kept. As they come first in the input, the stored rows
        // below eq_rows are exactly the equalities, which the other routines rely on.
        if (j < eq) ++r.eq_rows;
        ++r.rows;
    }
    return 0;
}

// Needs lo <= up, which load_constraints has checked; otherwise the second test could undo the
// first. A NaN coordinate fails both comparisons and passes through unchanged.
void clamp_to_bounds(const Run& r, double* x) {
    for (int i = 0; i < r.n; ++i) {
        if (x[i] < r.lo[i]) x[i] = r.lo[i];
        if (x[i] > r.up[i]) x[i] = r.up[i];
    }
}

// Projection onto the intersection by Dykstra's alternating projections: the box,
// the affine set of the equalities (through a generalized inverse of A A'), and
// each half-space.
int make_feasible(Run& r, double* x) {
    const int n = r.n;
    // If the clamped start already satisfies the rows, it is the answer, and no arena memory is
    // taken. x must not be r.work_n or r.work_n2, which serve as scratch below.
    clamp_to_bounds(r, x);
    bool feasible = true;
    for (int j = 0; j < r.rows && feasible; ++j) feasible = row_satisfied(r, j, x, 1.0);
    if (feasible) return 0;
    const int m = r.eq_rows;
    // Set 0 is the box, set 1 all equalities together, and each inequality row adds one more. Set
    // 1 exists even without equalities, which keeps the numbering fixed.
    const int sets = 2 + (r.rows - m);
    // One correction vector of length n per set, holding what that set's last projection took
    // away.
    auto* inc = static_cast<double*>(arena_take(r.arena, sizeof(double) * sets * n));
    auto* gram = static_cast<double*>(arena_take(r.arena, sizeof(double) * (m * (m + 1) / 2 + 1)));
    auto* mask = static_cast<char*>(arena_take(r.arena, m + 1));
    auto* resid = static_cast<double*>(arena_take(r.arena, sizeof(double) * (m + 1)));
    auto* lam = static_cast<double*>(arena_take(r.arena, sizeof(double) * (m + 1)));
    auto* sweep_work = static_cast<double*>(arena_take(r.arena, sizeof(double) * (m + 1)));
    auto* prev = r.work_n2;
    if (!inc || !gram || !mask || !resid || !lam || !sweep_work) return -32;
    if (m > 0) {
        // Lower triangle of A A' packed by rows: entry (p,q) with q <= p sits at p(p+1)/2 + q, so
        // (2,1) is at index 4.
        for (int p = 0; p < m; ++p)
            for (int q = 0; q <= p; ++q)
                gram[p * (p + 1) / 2 + q] = dot(r.A + static_cast<int64_t>(p) * n,
                                                r.A + static_cast<int64_t>(q) * n, n);
        // A pivot still not marked '1' after the sweeps is left out of the products below. This is
        // how linearly dependent equalities are tolerated: the redundant row gets a zero
        // multiplier.
        std::memset(mask, '0', m);
        for (int p = 0; p < m; ++p) {
            // Relative to the row's own squared length, so scaling an equality does not change
            // whether its pivot counts as dependent. It is taken just before the sweep of p, from
            // the diagonal as the earlier sweeps left it.
            const double tol = 1e-12 * std::fabs(gram[p * (p + 1) / 2 + p]);
            ovr::numeric::sweep_kernel(gram, p, m, mask, sweep_work, tol);
        }
    }
    double* y = r.work_n;
    // Reaching the cycle limit is no error in itself; the check after the loop decides whether the
    // point is good enough.
    for (int cycle = 0; cycle < 20000; ++cycle) {
        std::memcpy(prev, x, sizeof(double) * n);
        for (int s = 0; s < sets; ++s) {
            double* e = inc + static_cast<int64_t>(s) * n;
            // The set's previous correction is added back before projecting again. Without it,
            // plain alternating projections would still reach a feasible point, but in general not
            // the one nearest the start.
            for (int i = 0; i < n; ++i) y[i] = x[i] + e[i];
            if (s == 0) {
                std::memcpy(x, y, sizeof(double) * n);
                clamp_to_bounds(r, x);
            } else if (s == 1) {
                std::memcpy(x, y, sizeof(double) * n);
                if (m > 0) {
                    for (int p = 0; p < m; ++p)
                        resid[p] = dot(r.A + static_cast<int64_t>(p) * n, y, n) - r.b[p];
                    for (int p = 0; p < m; ++p) {
                        double s2 = 0.0;
                        if (mask[p] == '1') {
                            for (int q = 0; q < m; ++q) {
                                if (mask[q] != '1') continue;
                                // Only the lower triangle is stored, so the larger index must
                                // select the row.
                                const int hi = p > q ? p : q, lo = p > q ? q : p;
                                s2 += gram[hi * (hi + 1) / 2 + lo] * resid[q];
                            }
                        }
                        lam[p] = s2;
                    }
                    // Moves y along the equality normals by lam, the generalized inverse times the
                    // residual, which cancels the residual of the pivots in use.
                    for (int p = 0; p < m; ++p)
                        for (int i = 0; i < n; ++i) x[i] -= r.A[static_cast<int64_t>(p) * n + i] * lam[p];
                }
            } else {
                // Set 2 is the first inequality, stored just after the m equalities.
                const int j = m + s - 2;
                const double* a = r.A + static_cast<int64_t>(j) * n;
                const double v = dot(a, y, n) - r.b[j];
                std::memcpy(x, y, sizeof(double) * n);
                // A point already inside the half-space stays put. Otherwise it moves along the
                // normal to the boundary: a = (1,1), b = 2, y = (0,0) gives v = -2, t = -1 and x =
                // (1,1).
                if (v < 0.0) {
                    const double t = v / dot(a, a, n);
                    for (int i = 0; i < n; ++i) x[i] -= t * a[i];
                }
            }
            for (int i = 0; i < n; ++i) e[i] = y[i] - x[i];
        }
        // Starting scale at 1 makes the stopping test absolute for small points and relative for
        // large ones.
        double change = 0.0, scale = 1.0;
        for (int i = 0; i < n; ++i) {
            change = std::fmax(change, std::fabs(x[i] - prev[i]));
            scale = std::fmax(scale, std::fabs(x[i]));
        }
        if (change <= 1e-15 * scale) break;
    }
    // The half-spaces are projected after the box, so x may end slightly outside its bounds.
    // Clamping last makes the bounds hold exactly, and the rows are then checked with the wider
    // slack.
    clamp_to_bounds(r, x);
    for (int j = 0; j < r.rows; ++j)
        if (!row_satisfied(r, j, x, 1e3)) return -6;
    return 0;
}

void init_active_set(Run& r, const double* x) {
    for (int i = 0; i < r.n; ++i) {
        // Equal bounds are tested first, so that such a variable becomes kFixed, a state
        // release_one does not free, rather than kAtLower.
        if (r.lo[i] == r.up[i]) r.bound_state[i] = kFixed;
        else if (x[i] <= r.lo[i] + bound_tolerance(r.lo[i])) r.bound_state[i] = kAtLower;
        else if (x[i] >= r.up[i] - bound_tolerance(r.up[i])) r.bound_state[i] = kAtUpper;
        else r.bound_state[i] = kFree;
    }
    // Equalities are always active. An inequality is active only when its value lies within the
    // tolerance on both sides of b; a row satisfied with room to spare stays inactive.
    for (int j = 0; j < r.rows; ++j)
        r.row_active[j] = j < r.eq_rows ? 1 : (row_satisfied(r, j, x, 1.0) &&
                                               dot(r.A + static_cast<int64_t>(j) * r.n, x, r.n) -
                                                       r.b[j] <=
                                                   row_tolerance(r.A + static_cast<int64_t>(j) * r.n,
                                                                 r.b[j], x, r.n));
}

// Must run again after a change to bound_state or row_active, since reduce and expand use the
// basis it leaves. Overwrites work_n and, when rows are active, work_nn. Returns -32 if Z cannot
// be allocated.
int build_basis(Run& r) {
    const int n = r.n;
    int active_rows = 0;
    for (int j = 0; j < r.rows; ++j) active_rows += r.row_active[j];
    // With only bounds active, the free directions are plain coordinates, so a list of indices
    // replaces the dense matrix. With x1 at a bound out of x0..x2, free_idx is {0,2} and k is 2.
    if (active_rows == 0) {
        r.subset = true;
        r.k = 0;
        for (int i = 0; i < n; ++i)
            if (r.bound_state[i] == kFree) r.free_idx[r.k++] = i;
        return 0;
    }
    r.subset = false;
    // Allocated once at the full n x n size and kept for the run, as k changes with the active
    // set.
    if (!r.Z) {
        r.Z = static_cast<double*>(arena_take(r.arena, sizeof(double) * static_cast<int64_t>(n) * n));
        if (!r.Z) return -32;
    }
    // Orthonormal basis Q of the active normals (rows of work_nn), then the
    // complement from the unit vectors.
    double* Q = r.work_nn;
    int q = 0;
    // Gram-Schmidt step: strips from v its parts along the q vectors so far, then appends the
    // normalized rest. The second pass removes what rounding left after the first. A vector that
    // shrinks to threshold times its length or less counts as dependent and is dropped. v is
    // overwritten.
    auto add_vector = [&](double* v, double threshold) -> bool {
        const double norm0 = std::sqrt(dot(v, v, n));
        if (norm0 == 0.0) return false;
        for (int pass = 0; pass < 2; ++pass) {
            for (int p = 0; p < q; ++p) {
                const double c = dot(Q + static_cast<int64_t>(p) * n, v, n);
                for (int i = 0; i < n; ++i) v[i] -= c * Q[static_cast<int64_t>(p) * n + i];
            }
        }
        const double norm = std::sqrt(dot(v, v, n));
        if (!(norm > threshold * norm0)) return false;
        double* dst = Q + static_cast<int64_t>(q) * n;
        for (int i = 0; i < n; ++i) dst[i] = v[i] / norm;
        ++q;
        return true;
    };
    double* v = r.work_n;
    for (int j = 0; j < r.rows; ++j) {
        if (!r.row_active[j]) continue;
        // Works on a copy, because add_vector changes its argument and the rows of A are needed
        // later.
        std::memcpy(v, r.A + static_cast<int64_t>(j) * n, sizeof(double) * n);
        add_vector(v, 1e-10);
    }
    for (int i = 0; i < n; ++i) {
        // Each variable not free contributes its unit vector as a normal, whether at a bound or
        // fixed.
        if (r.bound_state[i] == kFree) continue;
        std::memset(v, 0, sizeof(double) * n);
        v[i] = 1.0;
        add_vector(v, 1e-10);
    }
    const int rank = q;
    // The looser threshold refuses unit vectors that lie almost in the span, whose remainder would
    // be mostly rounding. For n = 2 and the active row (1,1), e0 leaves (0.5,-0.5), which is
    // accepted and becomes the single direction (0.707,-0.707).
    for (int i = 0; i < n && q < n; ++i) {
        std::memset(v, 0, sizeof(double) * n);
        v[i] = 1.0;
        add_vector(v, 1e-3);
    }
    // The first rank vectors span the active normals; those after them are orthogonal to these and
    // form the basis. They are copied to Z because release_one uses work_nn as scratch.
    r.k = q - rank;
    for (int j = 0; j < r.k; ++j)
        std::memcpy(r.Z + static_cast<int64_t>(j) * n, Q + static_cast<int64_t>(rank + j) * n,
                    sizeof(double) * n);
    return 0;
}

// Computes Z'v, for instance to reduce a gradient to its k free components. With free_idx {0,2}, v
// = (5,6,7) gives (5,7).
void reduce(const Run& r, const double* v, double* vz) {
    if (r.subset) {
        for (int j = 0; j < r.k; ++j) vz[j] = v[r.free_idx[j]];
        return;
    }
    for (int j = 0; j < r.k; ++j) vz[j] = dot(r.Z + static_cast<int64_t>(j) * r.n, v, r.n);
}

// The reverse of reduce: builds Z vz, a full vector that does not move along the active normals.
// In subset mode (5,7) with free_idx {0,2} becomes (5,0,7).
void expand(const Run& r, const double* vz, double* v) {
    std::memset(v, 0, sizeof(double) * r.n);
    if (r.subset) {
        for (int j = 0; j < r.k; ++j) v[r.free_idx[j]] = vz[j];
        return;
    }
    for (int j = 0; j < r.k; ++j) {
        const double* z = r.Z + static_cast<int64_t>(j) * r.n;
        for (int i = 0; i < r.n; ++i) v[i] += vz[j] * z[i];
    }
}

// Ratio test: the longest step along d before a free variable or inactive inequality is hit.
// blocking is i for a variable, n + j for row j, or -1 with an infinite step when nothing limits
// d. Active constraints are skipped, so d should come from the current basis, which keeps them.
double max_feasible_step(const Run& r, const double* x, const double* d, int* blocking) {
    double alpha = HUGE_VAL;
    *blocking = -1;
    for (int i = 0; i < r.n; ++i) {
        if (r.bound_state[i] != kFree || d[i] == 0.0) continue;
        double t = HUGE_VAL;
        // For example, x = 1 with lower bound 0 and d = -2 allows a step of 0.5.
        if (d[i] < 0.0 && r.lo[i] > -kNloUnbounded) t = (x[i] - r.lo[i]) / -d[i];
        if (d[i] > 0.0 && r.up[i] < kNloUnbounded) t = (r.up[i] - x[i]) / d[i];
        // A point slightly past its bound would give a negative step; it is cut to 0 so the search
        // never moves backwards.
        if (t < 0.0) t = 0.0;
        // The strict comparison keeps the first constraint found on a tie, so variables win over
        // rows.
        if (t < alpha) {
            alpha = t;
            *blocking = i;
        }
    }
    for (int j = r.eq_rows; j < r.rows; ++j) {
        if (r.row_active[j]) continue;
        const double* a = r.A + static_cast<int64_t>(j) * r.n;
        const double ad = dot(a, d, r.n);
        // Only a falling row value can break a'x >= b. The negated test also skips a NaN product.
        if (!(ad < 0.0)) continue;
        double t = (dot(a, x, r.n) - r.b[j]) / -ad;
        if (t < 0.0) t = 0.0;
        if (t < alpha) {
            alpha = t;
            *blocking = r.n + j;
        }
    }
    return alpha;
}

// Takes the index from max_feasible_step and makes that constraint active; a negative index does
// nothing. The basis is stale afterwards and needs build_basis.
void add_blocking(Run& r, double* x, int blocking) {
    if (blocking < 0) return;
    if (blocking < r.n) {
        const int i = blocking;
        // The index does not say which bound was hit, so the nearer one is taken. x is set exactly
        // onto it, removing the rounding of the step.
        const double dl = std::fabs(x[i] - r.lo[i]), du = std::fabs(x[i] - r.up[i]);
        if (dl <= du) {
            x[i] = r.lo[i];
            r.bound_state[i] = kAtLower;
        } else {
            x[i] = r.up[i];
            r.bound_state[i] = kAtUpper;
        }
        return;
    }
    // Index 6 with n = 4 is row 2. Unlike a bound, the row does not cause x to be moved.
    r.row_active[blocking - r.n] = 1;
}

// Drops the active inequality or bound whose multiplier is most negative, when it
// pulls harder than the reduced gradient. Multipliers of the active set N from
// N'lambda = g (least squares through N N').
bool release_one(Run& r, const double* g, double gz_norm_inf) {
    const int n = r.n;
    double scale = 0.0;
    for (int i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(g[i]));
    const double tol = 1e-10 * (1.0 + scale);
    int best = -1;
    // Starting at -tol means a multiplier that is negative only by rounding never leads to a
    // release.
    double best_lambda = -tol;
    int active_rows = 0;
    for (int j = 0; j < r.rows; ++j) active_rows += r.row_active[j];
    if (active_rows == 0) {
        for (int i = 0; i < n; ++i) {
            // With bounds alone the multiplier is read off the gradient. At a lower bound with g =
            // -3 the objective falls as x rises, so lambda = -3 and the bound is a candidate; at
            // an upper bound the sign flips.
            double lambda;
            if (r.bound_state[i] == kAtLower) lambda = g[i];
            else if (r.bound_state[i] == kAtUpper) lambda = -g[i];
            else continue;
            // The constraint whose index is in r.hold is passed over, here and in the general case
            // below.
            if (lambda < best_lambda && i != r.hold) {
                best_lambda = lambda;
                best = i;
            }
        }
    } else {
        // Collect the active normals: rows, then bounds (sign: lower +e_i, upper -e_i).
        int p = 0;
        int* which = reinterpret_cast<int*>(r.work_nn);  // scratch; basis is rebuilt after
        double* N = r.work_nn + n;  // p x n, p <= n rows... bounded by n + rows in practice
        // The index list takes the first n doubles of the n x n scratch, which leaves room for n -
        // 1 normals. For n = 3 that is 3 doubles for the list and 6 for two rows.
        const int cap = n - 1;
        for (int j = 0; j < r.rows && p < cap; ++j)
            if (r.row_active[j]) {
                std::memcpy(N + static_cast<int64_t>(p) * n, r.A + static_cast<int64_t>(j) * n,
                            sizeof(double) * n);
                which[p++] = n + j;
            }
        for (int i = 0; i < n && p < cap; ++i) {
            // Fixed variables join the system because they carry part of the gradient, though they
            // are not released later.
            if (r.bound_state[i] != kAtLower && r.bound_state[i] != kAtUpper && r.bound_state[i] != kFixed)
                continue;
            double* row = N + static_cast<int64_t>(p) * n;
            std::memset(row, 0, sizeof(double) * n);
            row[i] = r.bound_state[i] == kAtUpper ? -1.0 : 1.0;
            which[p++] = i;
        }
        if (p == 0) return false;
        // Normal equations with a small ridge, by an in-place Cholesky (p x p).
        if (!r.mult_work) {
            // Sized for p = n: two p x p matrices and two vectors of length p. Taken once and
            // reused on later calls.
            r.mult_work = static_cast<double*>(
                arena_take(r.arena, sizeof(double) * (2 * static_cast<int64_t>(n) * n + 2 * n)));
            if (!r.mult_work) return false;
        }
        double* M = r.mult_work;
        double* L = M + p * p;
        double* rhs = L + p * p;
        double* lam = rhs + p;
        double dmax = 0.0;
        for (int a = 0; a < p; ++a) {
            rhs[a] = dot(N + static_cast<int64_t>(a) * n, g, n);
            for (int c = 0; c <= a; ++c) {
                const double v = dot(N + static_cast<int64_t>(a) * n, N + static_cast<int64_t>(c) * n, n);
                M[a * p + c] = M[c * p + a] = v;
            }
            dmax = std::fmax(dmax, M[a * p + a]);
        }
        // The ridge keeps the matrix positive definite when active normals are dependent, at the
        // price of a tiny shift in the multipliers.
        for (int a = 0; a < p; ++a) M[a * p + a] += 1e-10 * dmax;
        if (!cholesky(L, M, p)) return false;
        chol_solve(L, p, rhs, lam);
        for (int a = 0; a < p; ++a) {
            const int w = which[a];
            // Equalities and fixed variables may have multipliers of either sign, so a negative
            // one says nothing about leaving them.
            if (w < n && r.bound_state[w] == kFixed) continue;
            if (w >= n && w - n < r.eq_rows) continue;
            if (lam[a] < best_lambda && w != r.hold) {
                best_lambda = lam[a];
                best = w;
            }
        }
    }
    // Releasing must promise enough: a multiplier of -3 is acted on when the reduced gradient norm
    // is 4 (3 >= 2), but not when it is 10 (3 < 5).
    if (best < 0 || -best_lambda < 0.5 * gz_norm_inf) return false;
    // Only one constraint goes per call. After a true result the basis no longer matches the
    // active set and must be rebuilt.
    if (best < n) r.bound_state[best] = kFree;
    else r.row_active[best - n] = 0;
    return true;
}

}  // namespace nlo
