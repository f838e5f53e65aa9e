// Symbolic factorisation (from the elimination lists, or directly from the
// input pattern) and assembly of the sparse storage from triplets.
#include <algorithm>
#include <cmath>

#include "korvel/matrix/sparse_matrix.h"
#include "korvel/matrix/sparse_shell_sort.h"

namespace korvel::matrix {

// Builds sparse lower-triangle structures in one integer array: entries 0 to n are column starts
// and the row numbers follow, so the first start is n + 1. One symbolic routine reads the rows of
// each eliminated node from linked lists, while the other merges earlier factor columns into the
// input pattern. Both number rows by elimination step, set room to the length used, and return 1
// when room is too small. The triplet assembler writes the same layout in input numbering, with
// values aligned to it: the diagonal in 0 to n - 1 and each off-diagonal at its pattern index.
int32_t sparse_symbolic_factor(int32_t n, int32_t* room, const int32_t* order,
                               const int32_t* position, const int32_t* count, const int32_t* head,
                               const int32_t* entry_row, const int32_t* entry_next,
                               int32_t* factor_pattern) {
    int32_t* start = factor_pattern;
    for (int32_t s = 0; s <= std::max(n, 0); ++s) start[s] = 0;
    if (n <= 0) {
        start[0] = 1;
        *room = 1;
        return 0;
    }
    for (int32_t s = 0; s < n; ++s) {
        const int32_t node = order[s];
        int32_t e = head[node];
        int32_t c = 0;
        // The list is walked by its count, not to an end mark. Rows eliminated before step s
        // belong to earlier columns and are skipped.
        for (int32_t t = 0; t < count[node]; ++t, e = entry_next[e])
            if (position[entry_row[e]] > s) ++c;
        start[s + 1] = c;
    }
    // Turns counts into starts. For n = 3 with counts 2, 1, 0 the starts become 4, 6, 7, 7, and 7
    // is also the total length.
    start[0] = n + 1;
    for (int32_t s = 0; s < n; ++s) start[s + 1] += start[s];
    for (int32_t s = 0; s < n; ++s) {
        const int32_t node = order[s];
        int32_t p = start[s];
        int32_t e = head[node];
        for (int32_t t = 0; t < count[node]; ++t, e = entry_next[e]) {
            const int32_t step = position[entry_row[e]];
            if (step <= s) continue;
            // On this return room keeps its old value and the pattern is only partly filled.
            if (p >= *room) return 1;
            factor_pattern[p++] = step;
        }
    }
    // Rows within a column are distinct, so any sort gives the ascending order
    // the Shell sort of the plain algorithm gives.
    for (int32_t s = 0; s < n; ++s)
        std::sort(factor_pattern + start[s], factor_pattern + start[s + 1]);
    *room = start[n];
    return 0;
}

// Finds column k from the input entries of its node plus the fill from each earlier column that
// contains k. The input pattern must hold each off-diagonal pair once, in either direction, since
// a pair stored both ways would enter work twice.
int32_t sparse_symbolic_factor_direct(int32_t n, int32_t* room, const int32_t* pattern,
                                      const int32_t* order, int32_t* position, int32_t* work,
                                      int32_t* factor_pattern) {
    if (n <= 0) {
        factor_pattern[0] = 1;
        *room = 1;
        return 0;
    }
    int32_t* start = factor_pattern;
    for (int32_t k = 0; k < n; ++k) position[order[k]] = k;
    start[0] = n + 1;
    // Kept in 64 bits so that heavy fill cannot overflow before the comparison with room.
    int64_t length = n + 1;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t node = order[k];
        int32_t m = 0;
        for (int32_t p = pattern[node]; p < pattern[node + 1]; ++p)
            if (position[pattern[p]] > k) work[m++] = position[pattern[p]];
        // A pair may be stored under the other node, so the columns of all later nodes are
        // searched for this one.
        for (int32_t b = k + 1; b < n; ++b) {
            const int32_t other = order[b];
            for (int32_t p = pattern[other]; p < pattern[other + 1]; ++p)
                if (pattern[p] == node) {
                    work[m++] = b;
                    break;
                }
        }
        detail::shell_sort_rows(work, m);
        // Finished columns are ascending. Rows before k are passed over, and if the first row from
        // k on is not k itself, the column has no effect on k. Otherwise its remaining rows all
        // belong to column k too.
        for (int32_t i = 0; i < k; ++i) {
            bool relevant = false;
            for (int32_t p = start[i]; p < start[i + 1]; ++p) {
                const int32_t r = factor_pattern[p];
                if (r < k) continue;
                if (r == k) {
                    relevant = true;
                    continue;
                }
                if (!relevant) break;
                // Insertion keeps work ascending and free of repeats: with 5 and 9 present, r = 7
                // gives at = 1, 9 moves up and the result is 5, 7, 9.
                int32_t at = static_cast<int32_t>(std::lower_bound(work, work + m, r) - work);
                if (at < m && work[at] == r) continue;
                for (int32_t q = m; q > at; --q) work[q] = work[q - 1];
                work[at] = r;
                ++m;
            }
        }
        length += m;
        if (length > *room) return 1;
        std::copy(work, work + m, factor_pattern + start[k]);
        start[k + 1] = start[k] + m;
    }
    *room = static_cast<int32_t>(length);
    return 0;
}

namespace {

// One unit in the last place above the smallest normal double.
constexpr double kTinyDiagonal = 0x1.0000000000001p-1022;

}  // namespace

// Mode 0 writes only the pattern, mode 1 puts values into an existing pattern, and other modes
// write both. It returns 1 for a triplet above the diagonal, 2 for a repeated off-diagonal, 3 for
// an entry the pattern lacks, and -(i + 1) for a diagonal i that is too small.
int32_t sparse_assemble_triplets(int32_t mode, int32_t half_form, int32_t n, int32_t triplet_count,
                                 const int32_t* row, const int32_t* column, const double* value,
                                 int32_t* pattern, double* values) {
    for (int32_t t = 0; t < triplet_count; ++t)
        if (row[t] < column[t]) return 1;
    const bool two_halves = half_form == 2;
    if (mode == 1) {
        const int32_t nnz = pattern[n] - pattern[0];
        for (int32_t t = 0; t < triplet_count; ++t) {
            const int32_t r = row[t];
            const int32_t c = column[t];
            if (r == c) {
                values[r] = value[t];
                continue;
            }
            if (pattern[c] == pattern[c + 1]) return 3;
            int32_t found = -1;
            for (int32_t p = pattern[c]; p < pattern[c + 1]; ++p)
                if (pattern[p] == r) {
                    found = p;
                    break;
                }
            if (found < 0) return 3;
            values[found] = value[t];
            // The second half repeats the off-diagonals nnz places further on. With n = 3 and nnz
            // = 2 the first copy is at 4 and 5 and the second at 6 and 7.
            if (two_halves) values[found + nnz] = value[t];
        }
        for (int32_t i = 0; i < n; ++i)
            if (std::fabs(values[i]) <= kTinyDiagonal) return -(i + 1);
        return 0;
    }
    const bool with_values = mode != 0;
    for (int32_t j = 0; j <= n; ++j) pattern[j] = 0;
    if (with_values)
        for (int32_t j = 0; j <= n; ++j) values[j] = 0.0;
    for (int32_t t = 0; t < triplet_count; ++t)
        if (row[t] > column[t]) ++pattern[column[t] + 1];
    pattern[0] = n + 1;
    for (int32_t j = 0; j < n; ++j) pattern[j + 1] += pattern[j];
    const int32_t nnz = pattern[n] - pattern[0];
    // Index n lies between the diagonal and the off-diagonals and belongs to neither, so it
    // carries the off-diagonal count.
    if (with_values) values[n] = nnz;
    for (int32_t c = 0; c < n; ++c) {
        int32_t p = pattern[c];
        for (int32_t t = 0; t < triplet_count; ++t) {
            if (column[t] != c) continue;
            if (row[t] > c) {
                pattern[p] = row[t];
                if (with_values) {
                    values[p] = value[t];
                    if (two_halves) values[p + nnz] = value[t];
                }
                ++p;
            } else if (with_values) {
                values[c] = value[t];
            }
        }
    }
    // A repeat is only remembered here, so the remaining columns are still sorted before the
    // function returns.
    int32_t result = 0;
    for (int32_t c = 0; c < n; ++c) {
        const int32_t b = pattern[c];
        const int32_t m = pattern[c + 1] - b;
        if (with_values)
            detail::shell_sort_rows(pattern + b, m, values + b,
                                    two_halves ? values + b + nnz : nullptr);
        else
            detail::shell_sort_rows(pattern + b, m);
        // Sorting has brought equal rows together, so comparing neighbours is enough.
        if (result == 0 && m >= 2)
            for (int32_t p = b + 1; p < b + m; ++p)
                if (pattern[p] == pattern[p - 1]) result = 2;
    }
    if (result != 0) return result;
    if (with_values)
        for (int32_t c = 0; c < n; ++c)
            if (pattern[c + 1] > pattern[c] && std::fabs(values[c]) <= kTinyDiagonal)
                return -(c + 1);
    return 0;
}

}  // namespace korvel::matrix
