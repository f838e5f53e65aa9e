// Solves and triangular products with a sparse factor, one vector in place,
// wrapped in the permutation between node order and step order.
#include "korvel/matrix/sparse_matrix.h"

namespace korvel::matrix {
namespace {

// Solves with, and multiplies by, a sparse triangular factor in place. The usual path moves x into
// step order, sweeps the factor's columns forward, backward or both, and moves x back; the masked
// solve goes through a map instead. Diagonal entries are stored as reciprocals, so solves multiply
// by them and products divide. A permutation array is sign-marked during each move and restored
// before the move returns, so concurrent calls must not share one.
inline int32_t unmark(int32_t v) { return v < 0 ? -v - 1 : v; }

// Range and repeats are checked before anything moves; the sign marks used for
// the repeat test are removed again.
bool permutation_valid(int32_t n, int32_t* perm) {
    // Has to come first, since the repeat test uses the entries as indices. Returning here leaves
    // perm unmarked.
    for (int32_t i = 0; i < n; ++i)
        if (perm[i] < 0 || perm[i] >= n) return false;
    bool ok = true;
    for (int32_t i = 0; i < n && ok; ++i) {
        const int32_t p = unmark(perm[i]);
        // [1, 1, 0] fails here at i = 1: step i = 0 turned perm[1] into -2, which still unmarks to
        // 1 but is already negative.
        if (perm[p] < 0)
            ok = false;
        else
            perm[p] = -perm[p] - 1;
    }
    // Runs after a failed test too, so the caller's array comes back unchanged.
    for (int32_t i = 0; i < n; ++i) perm[i] = unmark(perm[i]);
    return ok;
}

enum class Direction { Scatter, Gather };

int32_t permute(int32_t n, int32_t* perm, double* x, Direction dir) {
    if (!permutation_valid(n, perm)) {
        sparse_fault_signal();
        return 1;
    }
    // Using -v - 1 makes 0 negative as well. A negative entry now means a slot not yet visited;
    // each visit restores one entry, so perm is whole again at the end.
    for (int32_t i = 0; i < n; ++i) perm[i] = -perm[i] - 1;
    for (int32_t j = 0; j < n; ++j) {
        if (perm[j] >= 0) continue;
        // Scatter gives new x[perm[j]] = old x[j], with x[j] as the carrier: for perm [2, 0, 1],
        // (a, b, c) becomes (c, b, a), then (b, c, a).
        if (dir == Direction::Scatter) {
            int32_t k = j;
            perm[k] = -perm[k] - 1;
            int32_t next = perm[k];
            while (next != j) {
                const double t = x[j];
                x[j] = x[next];
                x[next] = t;
                perm[next] = -perm[next] - 1;
                next = perm[next];
            }
        } else {
            // Gather gives new x[k] = old x[perm[k]], the inverse of scatter: for perm [2, 0, 1],
            // (a, b, c) goes through (c, b, a) to (c, a, b). The cycle closes at the first slot
            // already unmarked.
            int32_t k = j;
            perm[k] = -perm[k] - 1;
            int32_t next = perm[k];
            while (perm[next] < 0) {
                const double t = x[k];
                x[k] = x[next];
                x[next] = t;
                perm[next] = -perm[next] - 1;
                k = next;
                next = perm[next];
            }
        }
    }
    return 0;
}

void forward(int32_t n, const int32_t* fp, const double* fv, double* x, bool skip_zero,
             const char* signs) {
    for (int32_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (skip_zero && v == 0.0) continue;
        const double y = v * fv[i];
        // The column update below uses y without the flip; negating just the stored result applies
        // a diagonal of +1 and -1 between the forward and backward sweeps.
        x[i] = (signs && signs[i] == '1') ? -y : y;
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) x[fp[k]] -= fv[k] * y;
    }
}

void backward(int32_t n, const int32_t* fp, const double* fv, double* x) {
    for (int32_t i = n - 1; i >= 0; --i) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        int32_t k = fp[i];
        const int32_t end = fp[i + 1];
        for (; k + 4 <= end; k += 4) {
            s0 += fv[k] * x[fp[k]];
            s1 += fv[k + 1] * x[fp[k + 1]];
            s2 += fv[k + 2] * x[fp[k + 2]];
            s3 += fv[k + 3] * x[fp[k + 3]];
        }
        for (; k < end; ++k) s0 += fv[k] * x[fp[k]];
        x[i] = (x[i] - ((s0 + s1) + (s2 + s3))) * fv[i];
    }
}

bool wants_permutation(int32_t n, const int32_t* perm) { return perm != nullptr && n > 1; }

}  // namespace

int32_t sparse_permute_scatter(int32_t n, int32_t* perm, double* x) {
    return permute(n, perm, x, Direction::Scatter);
}

int32_t sparse_permute_gather(int32_t n, int32_t* perm, double* x) {
    return permute(n, perm, x, Direction::Gather);
}

// position maps node to step, hence scatter going in and gather coming out; functions that take
// order expect the inverse map and do the reverse. An invalid position leaves x unchanged, and the
// closing permute needs no check because the first one restored the array it tested.
void sparse_solve(int32_t n, int32_t* position, const int32_t* factor_pattern,
                  const double* factor_values, double* x) {
    if (n <= 0) return;
    const bool p = wants_permutation(n, position);
    if (p && permute(n, position, x, Direction::Scatter) != 0) return;
    forward(n, factor_pattern, factor_values, x, true, nullptr);
    backward(n, factor_pattern, factor_values, x);
    if (p) permute(n, position, x, Direction::Gather);
}

void sparse_solve_signed(int32_t n, int32_t* position, const int32_t* factor_pattern,
                         const double* factor_values, double* x, const char* signs) {
    if (n <= 0) return;
    const bool p = wants_permutation(n, position);
    if (p && permute(n, position, x, Direction::Scatter) != 0) return;
    forward(n, factor_pattern, factor_values, x, true, signs);
    backward(n, factor_pattern, factor_values, x);
    if (p) permute(n, position, x, Direction::Gather);
}

void sparse_solve_lu(int32_t n, int32_t* position, const int32_t* factor_pattern,
                     const double* factor_values, double* x) {
    if (n <= 0) return;
    const int32_t* fp = factor_pattern;
    const double* fv = factor_values;
    const int32_t nnz_l = fp[n] - fp[0];
    const bool p = wants_permutation(n, position);
    if (p && permute(n, position, x, Direction::Scatter) != 0) return;
    // L has a unit diagonal, so nothing is scaled here. Its columns lie nnz_l places behind the
    // rows of U, whose reciprocal pivots are applied in the sweep below.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) x[fp[k]] -= fv[k + nnz_l] * x[i];
    for (int32_t i = n - 1; i >= 0; --i) {
        double s = 0.0;
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) s += fv[k] * x[fp[k]];
        x[i] = (x[i] - s) * fv[i];
    }
    if (p) permute(n, position, x, Direction::Gather);
}

void sparse_solve_masked(int32_t n, const int32_t* map, const int32_t* factor_pattern,
                         const double* factor_values, double* x) {
    const int32_t* fp = factor_pattern;
    const double* fv = factor_values;
    for (int32_t i = 0; i < n; ++i) {
        // x is indexed through map, not by step: with map {0, -1, 1} it has two entries, and row
        // and column 1 of the factor drop out of both sweeps.
        if (map[i] < 0) continue;
        const double v = x[map[i]];
        if (v == 0.0) continue;
        const double y = v * fv[i];
        x[map[i]] = y;
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k)
            if (map[fp[k]] >= 0) x[map[fp[k]]] -= fv[k] * y;
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        if (map[i] < 0) continue;
        double s = 0.0;
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k)
            if (map[fp[k]] >= 0) s += fv[k] * x[map[fp[k]]];
        x[map[i]] = (x[map[i]] - s) * fv[i];
    }
}

void sparse_forward_solve(int32_t n, int32_t* order, const int32_t* factor_pattern,
                          const double* factor_values, double* x) {
    if (n <= 0) return;
    const bool p = wants_permutation(n, order);
    if (p && permute(n, order, x, Direction::Gather) != 0) return;
    forward(n, factor_pattern, factor_values, x, false, nullptr);
    if (p) permute(n, order, x, Direction::Scatter);
}

void sparse_backward_solve(int32_t n, int32_t* order, const int32_t* factor_pattern,
                           const double* factor_values, double* x) {
    if (n <= 0) return;
    const bool p = wants_permutation(n, order);
    if (p && permute(n, order, x, Direction::Gather) != 0) return;
    backward(n, factor_pattern, factor_values, x);
    if (p) permute(n, order, x, Direction::Scatter);
}

namespace detail {

// Step order: x <- L' x (ascending steps, the later components still old).
void multiply_lt_steps(int32_t n, const int32_t* fp, const double* fv, double* x) {
    for (int32_t i = 0; i < n; ++i) {
        double s = x[i] / fv[i];
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) s += fv[k] * x[fp[k]];
        x[i] = s;
    }
}

// Step order: x <- L x (descending steps).
void multiply_l_steps(int32_t n, const int32_t* fp, const double* fv, double* x) {
    // Columns below i are the ones that add to x[i], so going down keeps it old until its own
    // turn. With L = [2 0; 1 4] and x = (1, 1), step 1 gives x[1] = 4, then step 0 adds 1 to it
    // and sets x[0] = 2: (2, 5).
    for (int32_t i = n - 1; i >= 0; --i) {
        const double xi = x[i];
        for (int32_t k = fp[i]; k < fp[i + 1]; ++k) x[fp[k]] += fv[k] * xi;
        x[i] = xi / fv[i];
    }
}

}  // namespace detail

void sparse_multiply_lt(int32_t n, int32_t* order, const int32_t* factor_pattern,
                        const double* factor_values, double* x) {
    if (n <= 0) return;
    const bool p = wants_permutation(n, order);
    if (p && permute(n, order, x, Direction::Gather) != 0) return;
    detail::multiply_lt_steps(n, factor_pattern, factor_values, x);
    if (p) permute(n, order, x, Direction::Scatter);
}

// Applies L itself, so calling this after sparse_multiply_lt with the same order yields L L' x in
// node order.
void sparse_upper_recurrence(int32_t n, int32_t* order, const int32_t* factor_pattern,
                             const double* factor_values, double* x) {
    if (n <= 0) return;
    const bool p = wants_permutation(n, order);
    if (p && permute(n, order, x, Direction::Gather) != 0) return;
    detail::multiply_l_steps(n, factor_pattern, factor_values, x);
    if (p) permute(n, order, x, Direction::Scatter);
}

}  // namespace korvel::matrix
