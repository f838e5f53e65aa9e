// The diagonal test and the traces of products (one through the factor).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "peltrax/sparse/smat_internal.h"

namespace ovr::peltrax {

using namespace smat_detail;

// Tests whether a matrix is diagonal within a tolerance, and computes the trace of a product or of
// an inverse times a matrix without forming either one. The product trace sums a(i, k) * b(k, i)
// and picks its loop by the storage of both operands, so that stored entries are visited where
// possible and an off-diagonal entry of a compressed symmetric matrix counts for both of its
// positions. The inverse trace factors its first operand if needed and solves one system per row
// of the second. The trace functions report operands they cannot combine through the value of
// missing(), not a status.
int32_t smat_is_diagonal(const SMatrix* m, double tolerance) {
    if (m->entry_count < 1) return 0;
    if (m->type == kSmatDiagonal) return 1;
    if (m->type == kSmatEmpty || m->state < 1) return 0;
    if (m->rows != m->columns) return 0;
    // A comparison with NaN is false and nothing exceeds infinity, so either tolerance would let
    // any matrix pass as diagonal. Zero makes the test exact instead.
    if (not_finite(tolerance)) tolerance = 0.0;
    auto exceeds = [tolerance](double v) { return std::fabs(v) > tolerance; };
    int64_t n = m->rows;
    if (m->type == kSmatGeneral) {
        if (m->kind == kSmatTreeRows) {
            for (int64_t i = 0; i < n; ++i)
                for (AvlNode* node = avl_first(m->row_trees[i]); node != nullptr; node = avl_next(node))
                    if (as_entry(node)->column != i && exceeds(as_entry(node)->value)) return 0;
            return 1;
        }
        // One index formula serves both dense orders: the matrix is square, so reading by-columns
        // storage this way merely visits the mirror element, and i != j still leaves out exactly
        // the diagonal.
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n; ++j)
                if (i != j && exceeds(m->values[i * n + j])) return 0;
        return 1;
    }
    if (m->type != kSmatSymmetric) return 0;
    if (m->kind == kSmatTreeRows) {
        // Starting one past the row start leaves out the diagonal, which is stored first. A row
        // spanning entries 4 to 6 has 5 and 6 tested, and an empty row gives an empty loop.
        for (int64_t i = 0; i < n; ++i)
            for (int32_t p = m->row_start[i] + 1; p < m->row_start[i + 1]; ++p)
                if (exceeds(m->entry_value[p])) return 0;
        return 1;
    }
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < j; ++i)
            if (exceeds(packed_element(m, i, j))) return 0;
    return 1;
}

namespace {

// Element (i, k) of a general matrix.
double general_at(const SMatrix* m, int32_t i, int32_t k) {
    // Positions are not checked here, so callers must keep i and k inside the matrix. In a row
    // tree, a column without a node reads as zero.
    if (m->kind == kSmatTreeRows) {
        AvlNode* node = avl_find_int(m->row_trees[i], &k, kSmatKeyOffset);
        return node != nullptr ? as_entry(node)->value : 0.0;
    }
    if (m->kind == kSmatByRows) return m->values[int64_t{i} * m->columns + k];
    return m->values[i + int64_t{k} * m->rows];
}

// Element (i, k) of a symmetric matrix in dense storage, from its upper triangle.
double diagonal_of(const SMatrix* m, int32_t i) {
    if (m->type == kSmatDiagonal) return m->values[i];
    if (m->type == kSmatGeneral) return general_at(m, i, i);
    // The diagonal is the first entry of a compressed row, so no search is needed, and a row
    // without entries has a zero there.
    if (m->kind == kSmatTreeRows) return m->row_start[i] < m->row_start[i + 1] ? m->entry_value[m->row_start[i]] : 0.0;
    return packed_element(m, i, i);
}

double trace_with_diagonal(SMatrix* diag, SMatrix* other) {
    // The other operand's diagonal goes through a scratch vector from its pool.
    int32_t len = std::min(other->rows, other->columns);
    // The vector covers the other operand's whole diagonal, but the sum stops at the shorter of
    // the two. For a 3 by 5 operand, len is 3.
    int32_t n = std::min(len, diag->rows);
    double* d = static_cast<double*>(smat_alloc(other->pool, int64_t{len} * 8, kPoolOrdinary));
    for (int32_t i = 0; i < len; ++i) d[i] = diagonal_of(other, i);
    double sum = 0.0;
    // Off-diagonal elements would meet zeros of the diagonal operand, so the trace is the sum of
    // products of the two diagonals. The order of the factors makes no difference, which lets
    // smat_trace_product pass its operands either way round.
    for (int32_t i = 0; i < n; ++i) sum += diagonal_of(diag, i) * d[i];
    smat_release(other->pool, d);
    return sum;
}

}  // namespace

// Returns the trace of a * b, which requires a's columns to equal b's rows. Two operands without
// entries give the missing value, while a single such operand is let through. Diagonal operands
// are handled first by trace_with_diagonal; after that a general a accepts just a general b, and a
// symmetric a is split by its storage.
double smat_trace_product(SMatrix* a, SMatrix* b) {
    if (a->entry_count < 1 && b->entry_count < 1) return missing();
    if (a->type == kSmatEmpty || b->type == kSmatEmpty) return missing();
    if (a->state == 0 || b->state == 0) return missing();
    if (a->columns != b->rows) return missing();
    bool a_diag = a->type == kSmatDiagonal;
    bool b_diag = b->type == kSmatDiagonal;
    if (a_diag) return trace_with_diagonal(a, b);
    if (a->type == kSmatGeneral) {
        if (b->type != kSmatGeneral) return missing();
        int32_t n = a->columns;
        int32_t top = std::min(a->rows, b->columns);
        if (a->kind == kSmatByRows && b->kind == kSmatByColumns) {
            double sum = 0.0;
            // Row i of a and column i of b are both contiguous and n long, so the two arrays run
            // in step. For a 2 by 3 times a 3 by 2 matrix, cell 4 is a(1, 1) in one and b(1, 1) in
            // the other, and six products give the trace.
            int64_t count = int64_t{top} * n;
            for (int64_t p = 0; p < count; ++p) sum += a->values[p] * b->values[p];
            return sum;
        }
        double sum = 0.0;
        for (int32_t i = 0; i < top; ++i) {
            if (a->kind == kSmatTreeRows) {
                // Walking a's stored entries is enough, since positions without a node contribute
                // nothing. Each entry (i, k) is paired with b(k, i).
                for (AvlNode* node = avl_first(a->row_trees[i]); node != nullptr; node = avl_next(node))
                    sum += as_entry(node)->value * general_at(b, as_entry(node)->column, i);
            } else {
                for (int32_t k = 0; k < n; ++k) sum += general_at(a, i, k) * general_at(b, k, i);
            }
        }
        return sum;
    }
    if (a->type != kSmatSymmetric) return missing();
    if (b_diag) return trace_with_diagonal(b, a);
    if (a->kind == kSmatByColumns && b->type == kSmatGeneral) return missing();
    int32_t n = a->rows;
    double sum = 0.0;
    if (a->kind == kSmatTreeRows) {
        if (b->type == kSmatSymmetric && b->kind == kSmatTreeRows) {
            // The code below finds b's entries by their upper-triangle position. Once b has been
            // renumbered, an entry may be stored under the other index, so such a b is refused.
            if (b->state > 2) return missing();
            if (a->state > 2) {
                // A factorisation has moved a's entries between the triangles: each is
                // looked up in b at its upper-triangle position.
                for (int32_t i = 0; i < n; ++i) {
                    for (int32_t p = a->row_start[i]; p < a->row_start[i + 1]; ++p) {
                        int32_t k = a->col_index[p];
                        const double* e = k == i ? (b->row_start[i] < b->row_start[i + 1] ? &b->entry_value[b->row_start[i]]
                                                                                           : nullptr)
                                                 : compressed_find(b, std::min(i, k), std::max(i, k));
                        if (e == nullptr || *e == 0.0) continue;
                        double t = a->entry_value[p] * *e;
                        sum += t;
                        if (k != i) sum += t;
                    }
                }
                return sum;
            }
            double* s = static_cast<double*>(smat_alloc(a->pool, int64_t{b->columns} * 8, kPoolOrdinary));
            // Both matrices hold their upper triangles here, so row i of one can match row i of
            // the other alone. Row i of b is spread over s, which gives a's entries direct access
            // by column; s must be cleared for each row, or values of the previous row would be
            // taken as partners.
            for (int32_t i = 0; i < n; ++i) {
                std::memset(s, 0, static_cast<size_t>(n) * sizeof(double));
                for (int32_t p = b->row_start[i]; p < b->row_start[i + 1]; ++p) s[b->col_index[p]] = b->entry_value[p];
                for (int32_t p = a->row_start[i]; p < a->row_start[i + 1]; ++p) {
                    int32_t k = a->col_index[p];
                    double partner = s[k];
                    if (partner == 0.0) continue;
                    double t = a->entry_value[p] * partner;
                    sum += t;
                    // An off-diagonal entry stands for (i, k) and (k, i), which contribute
                    // equally. With a = [2 1; 1 3] and b = [4 5; 5 6] the sum is 2 * 4 + 2 * (1 *
                    // 5) + 3 * 6 = 36.
                    if (k != i) sum += t;
                }
            }
            smat_release(a->pool, s);
            return sum;
        }
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t p = a->row_start[i]; p < a->row_start[i + 1]; ++p) {
                int32_t k = a->col_index[p];
                double v = a->entry_value[p];
                if (b->type == kSmatSymmetric) {
                    double t = v * packed_element(b, i, k);
                    sum += t;
                    if (k != i) sum += t;
                } else {
                    // Only the positions inside b's columns take part.
                    if (i < b->columns) sum += v * general_at(b, k, i);
                    if (k != i && k < b->columns) sum += v * general_at(b, i, k);
                }
            }
        }
        return sum;
    }
    // Dense symmetric a: every element of the full matrix.
    const int32_t top = b->type == kSmatGeneral ? std::min(n, b->columns) : n;
    for (int32_t i = 0; i < top; ++i) {
        for (int32_t k = 0; k < n; ++k) {
            double v = packed_element(a, i, k);
            double w;
            if (b->type == kSmatSymmetric) {
                if (b->kind == kSmatTreeRows) {
                    if (b->state > 2) return missing();
                    int32_t r = std::min(i, k);
                    int32_t c = std::max(i, k);
                    const double* e = r == c ? (b->row_start[r] < b->row_start[r + 1] ? &b->entry_value[b->row_start[r]] : nullptr)
                                             : compressed_find(b, r, c);
                    w = e != nullptr ? *e : 0.0;
                } else {
                    w = packed_element(b, k, i);
                }
            } else {
                w = general_at(b, k, i);
            }
            sum += v * w;
        }
    }
    return sum;
}

// Sums the diagonal of inverse(a) * b from index first on, using b's elements in rows and columns
// from first on. For each row i of b it solves a * x = row i and adds x[i]; because a is
// symmetric, working with b's rows instead of its columns gives the same total. A negative first
// counts as zero, and one at or beyond n gives a sum of 0.
double smat_trace_inv_product(SMatrix* a, SMatrix* b, int32_t first) {
    if (a->entry_count < 1 && b->entry_count < 1) return missing();
    if (a->type == kSmatEmpty || b->type == kSmatEmpty) return missing();
    if (a->state == 0 || b->state == 0) return missing();
    if (a->rows != a->columns || a->rows != b->rows) return missing();
    if (a->type != kSmatSymmetric && a->type != kSmatDiagonal) return missing();
    if (a->entry_count < 1) return missing();
    // The factorisation is done in place, so a caller's a can come back in a later state than it
    // went in. States from 5 on are taken as already factored.
    if (a->state < 5 && smat_factor(a) != kSmatOk) return missing();
    int32_t n = a->rows;
    if (first < 0) first = 0;
    // smat_get_row clears and fills as many cells as b has columns, while the system has n
    // unknowns, so r must hold the larger of the two.
    double* r = static_cast<double*>(smat_alloc(a->pool, int64_t{std::max(n, b->columns)} * 8, kPoolOrdinary));
    double* x = static_cast<double*>(smat_alloc(a->pool, int64_t{n} * 8, kPoolOrdinary));
    // A b without stored entries leaves the right-hand side as it is: zeros.
    std::memset(r, 0, static_cast<size_t>(std::max(n, b->columns)) * sizeof(double));
    double sum = 0.0;
    for (int32_t i = first; i < n; ++i) {
        // A failed row read or solve replaces the partial sum with the missing value. That
        // includes a renumbered compressed b, for which smat_get_row returns kSmatRenumbered.
        if (smat_get_row(b, i, r, first) != kSmatOk || smat_solve_factored(a, r, x, 1) != kSmatOk) {
            sum = missing();
            break;
        }
        sum += x[i];
    }
    // Both vectors go back on every way out.
    smat_release(a->pool, x);
    smat_release(a->pool, r);
    return sum;
}

}  // namespace ovr::peltrax
