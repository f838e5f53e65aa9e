// Compressed-column utilities: permuted extraction, symmetric permutation and
// expansion, dense and packed conversion, the split-off diagonal and its
// product, norms, a backward error, a symmetry test and a forest postorder.
#include "korvel/matrix/sparse_csc.h"

#include <algorithm>
#include <cmath>

namespace korvel::matrix {
namespace {

// Walks the columns in their new order and appends the entries that keep(new row, new column)
// accepts. inv must be the inverse of perm, since columns are looked up through perm and rows
// renumbered through inv. Rows stay in source order, so a new column is generally unsorted.
template <typename Keep>
int32_t extract_permuted(int32_t n, const int32_t* starts, const int32_t* rows,
                         const double* values, KorCscRecord* record, const int32_t* perm,
                         const int32_t* inv, Keep keep) {
    if (n < 1) return record->count == 0 ? 0 : 2;
    int32_t w = 0;
    record->starts[0] = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t c = perm[k];
        for (int32_t p = starts[c]; p < starts[c + 1]; ++p) {
            const int32_t r = inv[rows[p]];
            if (!keep(r, k)) continue;
            record->rows[w] = r;
            record->values[w] = values[p];
            ++w;
        }
        record->starts[k + 1] = w;
    }
    // The count is compared only after everything is written, so the output arrays must have room
    // for every kept entry, whatever record->count says.
    return w == record->count ? 0 : 2;
}

}  // namespace

int32_t csc_extract_lower_permuted(int32_t n, const int32_t* starts, const int32_t* rows,
                                   const double* values, KorCscRecord* record, const int32_t* perm,
                                   const int32_t* inv) {
    return extract_permuted(n, starts, rows, values, record, perm, inv,
                            [](int32_t r, int32_t k) { return r >= k; });
}

int32_t csc_extract_upper_permuted(int32_t n, const int32_t* starts, const int32_t* rows,
                                   const double* values, KorCscRecord* record, const int32_t* perm,
                                   const int32_t* inv) {
    return extract_permuted(n, starts, rows, values, record, perm, inv,
                            [](int32_t r, int32_t k) { return r <= k; });
}

// Rows and starts are written but values are not, and diagonal entries go to neither side. With n
// below 1 or another mode both records stay untouched; in mode 0 lower is not accessed at all.
void csc_split_triangles_permuted(int32_t n, const int32_t* starts, const int32_t* rows,
                                  int32_t mode, KorCscRecord* upper, KorCscRecord* lower,
                                  const int32_t* perm, const int32_t* inv) {
    if (n < 1 || (mode != 0 && mode != 1)) return;
    int32_t wu = 0, wl = 0;
    upper->starts[0] = 0;
    if (mode == 1) lower->starts[0] = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t c = perm[k];
        for (int32_t p = starts[c]; p < starts[c + 1]; ++p) {
            const int32_t r = inv[rows[p]];
            if (r < k)
                upper->rows[wu++] = r;
            else if (r > k && mode == 1)
                lower->rows[wl++] = r;
        }
        upper->starts[k + 1] = wu;
        if (mode == 1) lower->starts[k + 1] = wl;
    }
    upper->count = wu;
    if (mode == 1) lower->count = wl;
}

// A counting sort by target column. The input should hold each off-diagonal pair once, because a
// mirrored pair would land twice on the same position. Rows within an output column are not
// sorted.
void csc_symmetric_permute(int32_t n, const int32_t* starts, const int32_t* rows,
                           const double* values, const int32_t* inv, int32_t* starts_out,
                           int32_t* rows_out, double* values_out) {
    if (n < 1) return;
    for (int32_t j = 0; j <= n; ++j) starts_out[j] = 0;
    // The smaller new index is the column in the lower triangle. Counting one slot higher lets the
    // prefix sum turn counts into column starts: counts 2 and 1 give 0, 2, 3.
    for (int32_t c = 0; c < n; ++c)
        for (int32_t p = starts[c]; p < starts[c + 1]; ++p)
            ++starts_out[std::min(inv[rows[p]], inv[c]) + 1];
    for (int32_t j = 0; j < n; ++j) starts_out[j + 1] += starts_out[j];
    // starts_out[j] now serves as the cursor of column j.
    for (int32_t c = 0; c < n; ++c) {
        const int32_t a = inv[c];
        for (int32_t p = starts[c]; p < starts[c + 1]; ++p) {
            const int32_t b = inv[rows[p]];
            const int32_t col = b < a ? b : a;
            const int32_t row = b < a ? a : b;
            const int32_t at = starts_out[col]++;
            rows_out[at] = row;
            values_out[at] = values[p];
        }
    }
    // After the fill each cursor has reached the start of the next column, so 0, 2, 3 has become
    // 2, 3, 3. Shifting up by one restores the starts; it runs downwards so that no value is
    // overwritten before it is copied.
    for (int32_t j = n; j > 0; --j) starts_out[j] = starts_out[j - 1];
    starts_out[0] = 0;
}

// Counts the entries of each full column, allocates once, then writes each off-diagonal entry to
// its own column and to its mirror. The input must hold one triangle only, or pairs would appear
// twice. On failure the output pointers are not set, though work has been overwritten.
int32_t csc_expand_symmetric(int32_t n, const int32_t* starts, const int32_t* rows,
                             const double* values, int32_t** starts_out, int32_t** rows_out,
                             double** values_out, int32_t* work, const KorCscAllocator* allocator) {
    const int32_t m = std::max(n, 0);
    for (int32_t j = 0; j < m; ++j) work[j] = starts[j + 1] - starts[j];
    for (int32_t c = 0; c < m; ++c)
        for (int32_t p = starts[c]; p < starts[c + 1]; ++p)
            if (rows[p] != c) ++work[rows[p]];
    // Summed in double so that a total beyond the int32_t range still reaches the size test
    // intact.
    double total = 0;
    for (int32_t j = 0; j < m; ++j) total += work[j];
    const double bytes = 4.0 * (m + 1) + 12.0 * total;
    if (bytes > 2147483647.0) return 1;
    void* block = allocator->allocate(allocator->object, static_cast<int64_t>(bytes), 0);
    if (block == nullptr) return 1;
    const int64_t t = static_cast<int64_t>(total);
    // Values come first to keep the doubles aligned at the head of the block, so *values_out is
    // also the pointer to release. With n = 2 and 3 entries the 48 bytes hold values at 0, rows at
    // 24 and starts at 36.
    double* v = static_cast<double*>(block);
    int32_t* r = reinterpret_cast<int32_t*>(v + t);
    int32_t* s = r + t;
    s[0] = 0;
    for (int32_t j = 0; j < m; ++j) s[j + 1] = s[j] + work[j];
    // work changes here from column counts to write cursors.
    for (int32_t j = 0; j < m; ++j) work[j] = s[j];
    for (int32_t c = 0; c < m; ++c)
        for (int32_t p = starts[c]; p < starts[c + 1]; ++p) {
            const int32_t row = rows[p];
            int32_t at = work[c]++;
            r[at] = row;
            v[at] = values[p];
            if (row != c) {
                at = work[row]++;
                r[at] = c;
                v[at] = values[p];
            }
        }
    *starts_out = s;
    *rows_out = r;
    *values_out = v;
    return 0;
}

// Column i starts at dense + i * n. Only the diagonal and below are cleared and filled; the strict
// upper part keeps its previous contents. A repeated entry overwrites the earlier one.
void csc_lower_to_dense(int32_t n, const int32_t* starts, const int32_t* rows, const double* values,
                        double* dense) {
    for (int32_t i = 0; i < n; ++i) {
        double* col = dense + static_cast<int64_t>(i) * n;
        for (int32_t r = i; r < n; ++r) col[r] = 0.0;
        for (int32_t p = starts[i]; p < starts[i + 1]; ++p)
            if (rows[p] >= i) col[rows[p]] = values[p];
    }
}

void csc_upper_to_packed(int32_t n, const int32_t* starts, const int32_t* rows,
                         const double* values, double* packed) {
    for (int32_t i = 0; i < n; ++i) {
        // Column i follows columns of 1, 2, ..., i elements: column 3 starts at 6 and takes 6 to
        // 9.
        double* col = packed + static_cast<int64_t>(i) * (i + 1) / 2;
        for (int32_t r = 0; r <= i; ++r) col[r] = 0.0;
        for (int32_t p = starts[i]; p < starts[i + 1]; ++p)
            if (rows[p] <= i) col[rows[p]] = values[p];
    }
}

// Compacts in place: the strict upper entries move forward, the diagonal goes to its own array and
// entries below it are dropped. A column without a diagonal entry gets 0.0.
void csc_split_upper_diagonal(int32_t n, int32_t* starts, int32_t* rows, double* values,
                              double* diagonal) {
    if (n < 1) return;
    for (int32_t j = 0; j < n; ++j) diagonal[j] = 0.0;
    int32_t w = 0;
    int32_t begin = starts[0];
    for (int32_t j = 0; j < n; ++j) {
        // The old end is read before later passes overwrite it, and begin carries it to the next
        // column. w never passes p, so no unread entry is lost.
        const int32_t end = starts[j + 1];
        starts[j] = w;
        for (int32_t p = begin; p < end; ++p) {
            if (rows[p] < j) {
                rows[w] = rows[p];
                values[w] = values[p];
                ++w;
            } else if (rows[p] == j) {
                diagonal[j] = values[p];
            }
        }
        begin = end;
    }
    starts[n] = w;
}

// Expects the strict upper triangle and separate diagonal that csc_split_upper_diagonal produces.
// Each stored entry serves both its own position and its mirror. x and y must not overlap.
void csc_sym_matvec_upper(int32_t n, const int32_t* starts, const int32_t* rows,
                          const double* values, const double* diagonal, const double* x,
                          double* y) {
    for (int32_t j = 0; j < n; ++j) {
        double s = diagonal[j] * x[j];
        for (int32_t p = starts[j]; p < starts[j + 1]; ++p) {
            s += values[p] * x[rows[p]];
            y[rows[p]] += values[p] * x[j];
        }
        // Assignment is enough, and y needs no clearing: with strictly upper rows, only later
        // columns add to y[j].
        y[j] = s;
    }
}

double csc_sym_norm1(int32_t n, const int32_t* starts, const int32_t* rows, const double* values) {
    if (n < 1) return 0.0;
    // The largest column sum of |A|: a column's own entries (diagonal and
    // below) plus the entries of earlier columns in its row. No column is
    // assumed to be non-empty or to start with its diagonal.
    double best = 0.0;
    for (int32_t c = 0; c < n; ++c) {
        double s = 0.0;
        for (int32_t p = starts[c]; p < starts[c + 1]; ++p)
            if (rows[p] >= c) s += std::fabs(values[p]);
        // Finds the mirrored entries by rescanning all earlier columns, so the cost grows roughly
        // with n times the entry count. For diagonal 2, 3 and off-diagonal -1 the sums are 3 and
        // 4, giving 4.
        for (int32_t k = 0; k < c; ++k)
            for (int32_t p = starts[k]; p < starts[k + 1]; ++p)
                if (rows[p] == c) s += std::fabs(values[p]);
        best = std::max(best, s);
    }
    return best;
}

// Returns max|Ax - b| / (max|b| + norm * max|x|), where norm is the largest absolute sum over a
// compressed slice. For A = 2, x = 1, b = 3 that is 1 / (3 + 2) = 0.2.
double csc_backward_error(int32_t n, const int32_t* starts, const int32_t* indices,
                          const double* values, const double* x, int32_t stride, const double* b) {
    if (n < 1) return 0.0;
    double rmax = 0.0, bmax = 0.0, amax = 0.0, xmax = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        double r = 0.0, a = 0.0;
        for (int32_t p = starts[i]; p < starts[i + 1]; ++p) {
            // Each compressed slice is used as a row of A, so a column-compressed matrix must be
            // symmetric with both triangles stored. The stride applies to x only; b is contiguous.
            r += values[p] * x[static_cast<int64_t>(stride) * indices[p]];
            a += std::fabs(values[p]);
        }
        rmax = std::max(rmax, std::fabs(r - b[i]));
        bmax = std::max(bmax, std::fabs(b[i]));
        amax = std::max(amax, a);
        // The same elements the product reads.
        xmax = std::max(xmax, std::fabs(x[static_cast<int64_t>(stride) * i]));
    }
    if (bmax == 0.0) return 0.0;
    return rmax / (bmax + amax * xmax);
}

// Values must match exactly, without tolerance, and a stored off-diagonal zero also needs a stored
// mirror. Columns may be unsorted, since the whole mirror column is searched.
int32_t csc_is_symmetric(int32_t m, int32_t n, const int32_t* starts, const int32_t* rows,
                         const double* values) {
    if (m != n) return 0;
    for (int32_t c = 0; c < n; ++c)
        for (int32_t p = starts[c]; p < starts[c + 1]; ++p) {
            const int32_t r = rows[p];
            if (r == c) continue;
            // Must precede the lookup of starts[r], which would otherwise read out of bounds.
            if (r < 0 || r >= m) return 0;
            bool found = false;
            for (int32_t q = starts[r]; q < starts[r + 1]; ++q)
                if (rows[q] == c && values[q] == values[p]) {
                    found = true;
                    break;
                }
            if (!found) return 0;
        }
    return 1;
}

// Depth-first without recursion; stack needs room for the longest root-to-leaf path. A root with
// children 0 and 1 comes out as 0, 1, root.
void forest_postorder(int32_t root_count, const int32_t* roots, int32_t* first_child,
                      const int32_t* next_sibling, int32_t* postorder, int32_t* stack) {
    int32_t out = 0;
    for (int32_t t = 0; t < root_count; ++t) {
        int32_t top = 0;
        stack[top++] = roots[t];
        while (top > 0) {
            const int32_t p = stack[top - 1];
            const int32_t child = first_child[p];
            if (child == -1) {
                --top;
                postorder[out++] = p;
            } else {
                // Advancing first_child to the next sibling records progress, so the array is
                // consumed: every visited node ends at -1. A caller that needs it again must keep
                // a copy.
                first_child[p] = next_sibling[child];
                stack[top++] = child;
            }
        }
    }
}

}  // namespace korvel::matrix
