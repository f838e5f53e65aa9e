// Congruence products B M B', the range product of a block with dense
// vectors, and the scaled and outer-product updates of a symmetric matrix.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "peltrax/sparse/smat_internal.h"

namespace ovr::peltrax {

using namespace smat_detail;

namespace {

// Tests type and kind only, not state. The row_start, col_index and entry_value arrays are read
// after a separate check that the matrix is assembled, so keep that check ahead of any walk
// guarded by this.
bool compressed(const SMatrix* m) { return m->type == kSmatSymmetric && m->kind == kSmatTreeRows; }
bool packed(const SMatrix* m) {
    return m->type == kSmatSymmetric && (m->kind == kSmatByColumns || m->kind == kSmatByRows);
}

// Adds v at (min, max) of a symmetric target; the first refused insertion's status is kept.
struct Adder {
    SMatrix* c;
    // Later insertions still run after a refusal, so C may hold part of the update when this is
    // not kSmatOk. Callers must read it once their loops end.
    int32_t status = kSmatOk;
    // Sorting the pair puts every contribution in the upper triangle, so (5, 2) lands on (2, 5).
    // Callers must therefore pass each off-diagonal pair once, not once per triangle.
    void add(int32_t i, int32_t j, double v) {
        int32_t s = smat_set_element(c, std::min(i, j), std::max(i, j), v, 1);
        if (s != kSmatOk && status == kSmatOk) status = s;
    }
};

}  // namespace

// Forms B M B' for the diagonal block start..end (inclusive) of M. b holds count dense rows of n =
// end - start + 1 values, one after another, and out receives count(count + 1)/2 values, the upper
// triangle column by column. A matrix without entries returns before out is written.
int32_t smat_congruence_packed(const SMatrix* m, const double* b, double* out, int32_t count, int32_t start,
                               int32_t end) {
    if (m->entry_count <= 0) return kSmatOk;
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state < 1) return kSmatNotAssembled;
    if (m->rows != m->columns) return kSmatNotSquare;
    // Widened before subtracting, so extreme bounds cannot overflow. An inverted range gives n < 1
    // and is refused on the next line.
    int64_t n = int64_t{end} - start + 1;
    if (n < 1 || n > m->rows || start < 0 || end >= m->rows) return kSmatDimensions;
    if (count <= 0) return kSmatOk;
    // A general M has no symmetric packed product.
    if (m->type != kSmatSymmetric && m->type != kSmatDiagonal) return kSmatUnsupported;
    for (int64_t h = 0; h < count; ++h) {
        const double* bh = b + h * n;
        for (int64_t i = 0; i <= h; ++i) {
            const double* bi = b + i * n;
            double sum = 0.0;
            if (m->type == kSmatDiagonal) {
                // A diagonal M has no cross terms, so one pass suffices; values is indexed by the
                // matrix row, b by the offset within the block.
                for (int64_t p = 0; p < n; ++p) sum += bi[p] * bh[p] * m->values[start + p];
            } else if (m->kind == kSmatTreeRows) {
                for (int64_t k = start; k <= end; ++k) {
                    for (int32_t p = m->row_start[k]; p < m->row_start[k + 1]; ++p) {
                        int32_t c = m->col_index[p];
                        if (c < start) continue;
                        if (c > end) {
                            // Below state 3 a row's columns ascend, so nothing further along can
                            // fall back inside the block. From state 3 on that order is not relied
                            // upon and the rest of the row must still be scanned.
                            if (m->state < 3) break;
                            continue;
                        }
                        double v = m->entry_value[p];
                        sum += bi[k - start] * v * bh[c - start];
                        // An off-diagonal element is stored once but stands for two, so the
                        // mirrored term is added here. With M = [2 1; 1 3], bi = (1, 2) and bh =
                        // (3, 4), the stored elements give 6, then 4 + 6, then 24, in total 40.
                        if (c != k) sum += bh[k - start] * v * bi[c - start];
                    }
                }
            } else {
                for (int64_t c = 0; c < n; ++c) {
                    for (int64_t r = 0; r <= c; ++r) {
                        double v = packed_element(m, start + r, start + c);
                        sum += bi[r] * v * bh[c];
                        if (r != c) sum += bh[r] * v * bi[c];
                    }
                }
            }
            // Column h starts after the h(h + 1)/2 values of the columns before it, so (1, 2) goes
            // to 3 + 1 = 4. The 64-bit h keeps the product from overflowing.
            out[h * (h + 1) / 2 + i] = sum;
        }
    }
    return kSmatOk;
}

// Computes C = B M B', or adds it to C when accumulate is set, choosing a method by how B and M
// are stored. Only the upper triangle of C is produced. Without accumulate C is resized first and
// assembled at the end; with it, C must already have B's row count, and a row-tree C must still be
// open.
int32_t smat_congruence(SMatrix* m, SMatrix* b, SMatrix* c, int32_t accumulate) {
    if (m->entry_count <= 0) return kSmatOk;
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state < 1 || b->state < 1) return kSmatNotAssembled;
    if (b->columns != m->rows) return kSmatDimensions;
    if (c->type != kSmatSymmetric) return kSmatTypeMismatch;
    if (accumulate && (c->rows != b->rows || (compressed(c) && c->state != 0))) {
        // Accumulating into a C that cannot take the elements would lose them.
        return c->rows != b->rows ? kSmatDimensions : kSmatNotOpen;
    }
    // The tolerance comes from M's settings, not C's. The tests against it are strict, so even a
    // zero tolerance drops exact zeros.
    const double tol = m->settings->drop_tolerance;
    const int32_t rows = b->rows;
    const int64_t n = m->rows;
    if (!accumulate) smat_set_size(c, rows, rows);
    Adder out{c};
    bool b_dense = b->type == kSmatGeneral && (b->kind == kSmatByRows || b->kind == kSmatByColumns);
    bool m_sym_or_diag = m->type == kSmatSymmetric || m->type == kSmatDiagonal;
    if (b_dense && m_sym_or_diag) {
        const double* rows_of_b = b->values;
        double* copy = nullptr;
        // The packed product needs B's rows contiguous. A single row has the same layout either
        // way and needs no copy.
        if (b->kind == kSmatByColumns && rows > 1) {
            copy = static_cast<double*>(smat_alloc(m->pool, int64_t{rows} * n * 8, kPoolOrdinary));
            // Transposes the layout: with 2 rows and 3 columns, element (1, 0) moves from slot 1
            // to slot 3.
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t k = 0; k < n; ++k) copy[r * n + k] = b->values[r + k * rows];
            rows_of_b = copy;
        }
        int64_t size = int64_t{rows} * (rows + 1) / 2;
        // The buffer needs no clearing: M has entries at this point, so a successful packed
        // product writes every slot before any is read.
        double* p = size > 0 ? static_cast<double*>(smat_alloc(m->pool, size * 8, kPoolOrdinary)) : nullptr;
        int32_t status = smat_congruence_packed(m, rows_of_b, p, rows, 0, static_cast<int32_t>(n - 1));
        if (status == kSmatOk && size > 0) {
            if (c->kind == kSmatByColumns) {
                // C's packed columns use the same slot order as p, so the triangles add slot by
                // slot, without the tolerance test.
                for (int64_t q = 0; q < size; ++q) c->values[q] += p[q];
                // The values have changed, so an inverse or any later stage reached from the old
                // ones no longer holds; C falls back to the assembled state.
                c->inverse_formed = 0;
                if (c->state > 1) c->state = 1;
            } else {
                for (int32_t h = 0; h < rows; ++h)
                    for (int32_t i = 0; i <= h; ++i) {
                        double v = p[int64_t{h} * (h + 1) / 2 + i];
                        if (tol < std::fabs(v)) out.add(i, h, v);
                    }
            }
        }
        // Both buffers go back to the pool before the status is tested, so a failed product
        // returns them too.
        smat_release(m->pool, p);
        smat_release(m->pool, copy);
        if (status != kSmatOk) return status;
    } else if (b->type == kSmatGeneral && b->kind == kSmatTreeRows && compressed(m)) {
        // Two dense work rows hold rows i and j of B. Every pair of rows then costs one pass over
        // all of M's stored elements.
        double* s = static_cast<double*>(smat_alloc(m->pool, n * 8, kPoolOrdinary));
        double* t = static_cast<double*>(smat_alloc(m->pool, n * 8, kPoolOrdinary));
        auto expand = [&](int32_t row, double* v) {
            // The work rows are reused, so values left by the previous row must be wiped first.
            std::memset(v, 0, static_cast<size_t>(n) * sizeof(double));
            smat_get_row(b, row, v, 0);
        };
        for (int32_t i = 0; i < rows; ++i) {
            expand(i, s);
            for (int32_t j = i; j < rows; ++j) {
                // On the diagonal both factors are row i, so s serves twice and t is left alone.
                const double* tj = s;
                if (j != i) {
                    expand(j, t);
                    tj = t;
                }
                double sum = 0.0;
                for (int64_t k = 0; k < n; ++k) {
                    for (int32_t p = m->row_start[k]; p < m->row_start[k + 1]; ++p) {
                        int32_t col = m->col_index[p];
                        double v = m->entry_value[p];
                        sum += s[k] * v * tj[col];
                        if (col != k) sum += tj[k] * v * s[col];
                    }
                }
                if (tol < std::fabs(sum)) out.add(i, j, sum);
            }
        }
        smat_release(m->pool, t);
        smat_release(m->pool, s);
    } else if (b->type == kSmatDiagonal && compressed(m)) {
        const double* d = b->values;
        for (int64_t k = 0; k < n; ++k) {
            for (int32_t p = m->row_start[k]; p < m->row_start[k + 1]; ++p) {
                int32_t col = m->col_index[p];
                // Scaling by a diagonal B keeps M's pattern, so each stored element maps to one
                // element of C and needs no mirrored term. With d = (2, 3) and M(0, 1) = 4, C(0,
                // 1) gets 24.
                double h = d[k] * d[col] * m->entry_value[p];
                if (tol < std::fabs(h)) out.add(static_cast<int32_t>(k), col, h);
            }
        }
    } else if (b->type == kSmatGeneral && b->kind == kSmatTreeRows && packed(m)) {
        // q holds row i of B times M, formed once per i; each j then needs only a sparse dot
        // product with row j. By symmetry, columns of M can stand in for its rows.
        double* q = static_cast<double*>(smat_alloc(b->pool, n * 8, kPoolOrdinary));
        for (int32_t i = 0; i < rows; ++i) {
            // A row of B without a tree is zero and contributes nothing, so it is skipped here and
            // again for j.
            if (b->row_trees[i] == nullptr) continue;
            std::memset(q, 0, static_cast<size_t>(n) * sizeof(double));
            for (AvlNode* node = avl_first(b->row_trees[i]); node != nullptr; node = avl_next(node)) {
                int32_t col = as_entry(node)->column;
                double v = as_entry(node)->value;
                for (int64_t r = 0; r < n; ++r) q[r] += v * packed_element(m, r, col);
            }
            for (int32_t j = i; j < rows; ++j) {
                if (b->row_trees[j] == nullptr) continue;
                double sum = 0.0;
                for (AvlNode* node = avl_first(b->row_trees[j]); node != nullptr; node = avl_next(node))
                    sum += as_entry(node)->value * q[as_entry(node)->column];
                out.add(i, j, sum);
            }
        }
        smat_release(b->pool, q);
    } else {
        return kSmatUnsupported;
    }
    // A refused insertion is reported before assembly, so C is then left unassembled.
    if (out.status != kSmatOk) return out.status;
    if (!accumulate) return smat_assemble(c, missing());
    return kSmatOk;
}

// Multiplies the block of A given by inclusive row and column ranges by count vectors. Vector k
// occupies x from k * m and y from k * n, both counted from the block's first column and row, not
// from the matrix's. Results are added to y, which is cleared first unless accumulate is set.
int32_t smat_range_product(const SMatrix* a, const double* x, double* y, int32_t row_first, int32_t row_last,
                           int32_t col_first, int32_t col_last, int32_t count, int32_t accumulate) {
    if (a->entry_count <= 0) return kSmatOk;
    if (a->type == kSmatEmpty) return kSmatNoType;
    if (a->state < 1) return kSmatNotAssembled;
    // y is cleared and updated while x is still being read, so the two must not be the same array.
    if (x == y) return kSmatOutOfRange;
    if (row_first < 0 || row_last >= a->rows || row_first > row_last || col_first < 0 || col_last >= a->columns ||
        col_first > col_last)
        return kSmatOutOfRange;
    const int64_t n = int64_t{row_last} - row_first + 1;
    const int64_t m = int64_t{col_last} - col_first + 1;
    if (!accumulate && count > 0) std::memset(y, 0, static_cast<size_t>(n * count) * sizeof(double));
    const bool whole = n == a->rows && m == a->columns;
    if (a->type == kSmatGeneral) {
        for (int64_t k = 0; k < count; ++k) {
            const double* xk = x + k * m;
            double* yk = y + k * n;
            for (int64_t t = 0; t < n; ++t) {
                int64_t r = row_first + t;
                double sum = 0.0;
                if (a->kind == kSmatTreeRows) {
                    for (AvlNode* node = avl_first(a->row_trees[r]); node != nullptr; node = avl_next(node)) {
                        int32_t c = as_entry(node)->column;
                        if (c < col_first) continue;
                        // The tree is walked in ascending column order, so the first column past
                        // the range ends the row.
                        if (c > col_last) break;
                        sum += as_entry(node)->value * xk[c - col_first];
                    }
                    yk[t] += sum;
                } else if (a->kind == kSmatByRows) {
                    const double* row = a->values + r * a->columns + col_first;
                    for (int64_t s = 0; s < m; ++s) sum += row[s] * xk[s];
                    yk[t] += sum;
                }
            }
            if (a->kind == kSmatByColumns) {
                // Column storage is walked a column at a time, adding multiples of contiguous runs
                // to y instead of forming one sum per row.
                for (int64_t s = 0; s < m; ++s) {
                    const double* column = a->values + (col_first + s) * a->rows + row_first;
                    for (int64_t t = 0; t < n; ++t) yk[t] += xk[s] * column[t];
                }
            }
        }
        return kSmatOk;
    }
    if (a->type == kSmatDiagonal) {
        for (int64_t k = 0; k < count; ++k)
            for (int64_t t = 0; t < n; ++t) {
                int64_t r = row_first + t;
                // A row contributes only if its diagonal position lies in the column range. For
                // rows 2..4 and columns 3..5, row 2 adds nothing and row 3 adds values[3] * x[0]
                // to y[1].
                if (r >= col_first && r <= col_last) y[k * n + t] += a->values[r] * x[k * m + (r - col_first)];
            }
        return kSmatOk;
    }
    if (a->type != kSmatSymmetric) return kSmatUnsupported;
    if (a->kind == kSmatByColumns && !whole) return kSmatUnsupported;
    // A partial block looks elements up by row and column number, which needs the numbering and
    // row order of state 1. The whole product just walks the stored elements.
    if (a->kind == kSmatTreeRows && !whole && a->state != 1) return kSmatRenumbered;
    for (int64_t k = 0; k < count; ++k) {
        const double* xk = x + k * m;
        double* yk = y + k * n;
        // With the full range both offsets are zero, so matrix indices address x and y directly
        // and each stored off-diagonal element updates two results in one pass.
        if (whole) {
            if (a->kind == kSmatTreeRows) {
                for (int64_t r = 0; r < n; ++r)
                    for (int32_t p = a->row_start[r]; p < a->row_start[r + 1]; ++p) {
                        int32_t c = a->col_index[p];
                        double v = a->entry_value[p];
                        yk[r] += v * xk[c];
                        if (c != r) yk[c] += v * xk[r];
                    }
            } else {
                for (int64_t r = 0; r < n; ++r) {
                    yk[r] += packed_element(a, r, r) * xk[r];
                    for (int64_t c = r + 1; c < n; ++c) {
                        double v = packed_element(a, r, c);
                        yk[r] += v * xk[c];
                        yk[c] += v * xk[r];
                    }
                }
            }
            continue;
        }
        // A block read from the full symmetric matrix: (r, c) with c < r is the
        // stored (c, r).
        for (int64_t t = 0; t < n; ++t) {
            int64_t r = row_first + t;
            double sum = 0.0;
            for (int64_t s = 0; s < m; ++s) {
                int64_t c = col_first + s;
                double v;
                if (a->kind == kSmatTreeRows) {
                    int64_t lo = std::min(r, c);
                    int64_t hi = std::max(r, c);
                    if (lo == hi) {
                        // The diagonal is read as the row's first entry without a look at its
                        // column, so this relies on assembled rows starting with it. An empty row
                        // reads as zero.
                        v = a->row_start[lo] < a->row_start[lo + 1] ? a->entry_value[a->row_start[lo]] : 0.0;
                    } else {
                        const double* e = compressed_find(a, static_cast<int32_t>(lo), static_cast<int32_t>(hi));
                        // An element that is not stored counts as zero.
                        v = e != nullptr ? *e : 0.0;
                    }
                } else {
                    v = packed_element(a, r, c);
                }
                sum += v * xk[s];
            }
            yk[t] += sum;
        }
    }
    return kSmatOk;
}

// Adds a * B to C, both symmetric with row trees; C must still be open. A zero factor returns
// before any check of the two matrices.
int32_t smat_add_scaled(SMatrix* c, SMatrix* b, double a) {
    if (a == 0.0) return kSmatOk;
    if (c->type != kSmatSymmetric || b->type != kSmatSymmetric) return kSmatTypeMismatch;
    if (c->state > 0) return kSmatNotOpen;
    if (c->rows != b->rows) return kSmatDimensions;
    if (c->kind != kSmatTreeRows || b->kind != kSmatTreeRows) return kSmatKindUnsupported;
    int32_t result = kSmatOk;
    // B is read through its compressed rows, so an open B is assembled here and stays assembled
    // for the caller.
    if (b->state <= 0) result = smat_assemble(b, missing());
    Adder out{c};
    for (int32_t i = 0; i < b->rows; ++i) {
        for (int32_t p = b->row_start[i]; p < b->row_start[i + 1]; ++p) {
            double v = a == 1.0 ? b->entry_value[p] : b->entry_value[p] * a;
            out.add(i, b->col_index[p], v);
        }
    }
    // A status from assembling B takes precedence over one from the insertions.
    return result != kSmatOk ? result : out.status;
}

// Adds a * x * x' to the upper triangle of C. Entry i of x belongs to row positions[i], or to row
// i when positions is null. It stops at the first refused insertion, and the elements added before
// that stay in C.
int32_t smat_add_outer(SMatrix* c, const double* x, const int32_t* positions, int32_t n, double a) {
    if (c->entry_count <= 0) return kSmatOk;
    if (n > c->rows) return kSmatOutOfRange;
    if (c->type != kSmatSymmetric) return kSmatUnsupported;
    if (c->kind == kSmatTreeRows && c->state != 0) return kSmatNotOpen;
    if (positions != nullptr) {
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = j; i < n; ++i) {
                double v = a == 1.0 ? x[i] * x[j] : (x[i] * x[j]) * a;
                int32_t pi = positions[i];
                int32_t pj = positions[j];
                // Positions need not ascend: with (5, 2) the cross term goes to (2, 5). They must
                // be distinct, because each cross term is added only once.
                int32_t s = smat_set_element(c, std::min(pi, pj), std::max(pi, pj), v, 1);
                if (s != kSmatOk) return s;
            }
        return kSmatOk;
    }
    for (int32_t i = 0; i < n; ++i) {
        // Zeros in x are skipped so that they insert no elements into C. The branch with positions
        // hands every pair on, zero products included.
        if (x[i] == 0.0) continue;
        for (int32_t j = i; j < n; ++j) {
            if (x[j] == 0.0) continue;
            double v = a == 1.0 ? x[j] * x[i] : (x[j] * x[i]) * a;
            int32_t s = smat_set_element(c, i, j, v, 1);
            if (s != kSmatOk) return s;
        }
    }
    return kSmatOk;
}

}  // namespace ovr::peltrax
