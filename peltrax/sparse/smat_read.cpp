// Reading a matrix: single elements, whole arrays in three layouts, copies,
// conversions between types and kinds, rows and diagonals.
#include <algorithm>
#include <cstring>

#include "common/host/abi/service_stubs.h"
#include "peltrax/sparse/smat_internal.h"

namespace ovr::peltrax {

using namespace smat_detail;

// Turns the storage forms of a matrix (row trees, compressed upper triangle, dense by rows or by
// columns, packed triangle, bare diagonal) into plain values, arrays or a second matrix. The
// readers test the entry count first, then the type and the state, so a matrix without entries
// yields zero or kSmatOk before anything else is looked at, and the array readers then leave the
// caller's buffer untouched. Compressed symmetric rows are read on the assumption that the
// diagonal is the first entry of its row. Copying goes through smat_copy, which hands tree rows to
// copy_tree_rows and the compressed and factored form to copy_compressed, where pointers into the
// work area are rebuilt rather than copied.
double smat_get_element(const SMatrix* m, int32_t row, int32_t column) {
    if (m->entry_count < 1) return 0.0;
    if (m->type == kSmatEmpty || m->state < 1) return missing();
    if (row < 0 || row >= m->rows || column < 0 || column >= m->columns) return missing();
    if (m->type == kSmatGeneral) {
        if (m->kind == kSmatTreeRows) {
            // The column is the key of a row tree, and a column without a node is a zero of the
            // matrix, not an error.
            AvlNode* node = avl_find_int(m->row_trees[row], &column, kSmatKeyOffset);
            return node != nullptr ? as_entry(node)->value : 0.0;
        }
        // The product is taken in 64 bits because row times columns can exceed an int32_t. In a 2
        // by 3 matrix, element (0, 1) lies at 0 * 3 + 1 = 1 by rows, but at 0 + 1 * 2 = 2 by
        // columns.
        if (m->kind == kSmatByRows) return m->values[int64_t{row} * m->columns + column];
        if (m->kind == kSmatByColumns) return m->values[row + int64_t{column} * m->rows];
        return missing();
    }
    if (m->type == kSmatSymmetric) {
        if (m->kind == kSmatTreeRows) {
            // In state 1 the stored triangle can be asked for, so only positions below the
            // diagonal are refused. From state 2 on just the diagonal is answered; smat_permute,
            // which runs in state 2, may move an entry to the row of its other index, and a search
            // by (row, column) would then miss it.
            if (m->state == 1 ? row > column : row != column) return missing();
            int32_t k = m->row_start[row];
            if (k == m->row_start[row + 1]) return 0.0;
            if (row == column) return m->entry_value[k];
            const double* v = compressed_find(m, row, column);
            return v != nullptr ? *v : 0.0;
        }
        // The dense forms keep one triangle, so a position below the diagonal is read at its
        // mirror image: (2, 1) becomes (1, 2).
        if (row > column) std::swap(row, column);
        if (m->kind == kSmatByRows) return m->values[upper_by_rows(row, column, m->rows)];
        if (m->kind == kSmatByColumns) return m->values[upper_by_columns(row, column)];
        return 0.0;
    }
    if (m->type == kSmatDiagonal) return m->values[row];
    return missing();
}

// Writes the matrix into out, which the caller must size for the layout: rows * columns doubles
// for kSmatFull, dense_count for the packed layouts. The target is cleared first because the tree
// and diagonal branches write just the elements they have. General and diagonal matrices accept
// kSmatFull alone, and that test comes after the clearing, so out is already zeroed when
// kSmatUnsupported is returned.
int32_t smat_to_array(const SMatrix* m, double* out, int32_t layout) {
    if (m->entry_count <= 0) return kSmatOk;
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state < 1) return kSmatNotAssembled;
    int64_t rows = m->rows;
    int64_t cols = m->columns;
    int64_t n = rows;
    int64_t cleared = layout == kSmatFull ? rows * cols : static_cast<int64_t>(m->dense_count);
    std::memset(out, 0, static_cast<size_t>(cleared) * sizeof(double));
    if (m->type == kSmatGeneral) {
        if (layout != kSmatFull) return kSmatUnsupported;
        if (m->kind == kSmatTreeRows) {
            for (int64_t i = 0; i < rows; ++i) {
                for (AvlNode* node = avl_first(m->row_trees[i]); node != nullptr; node = avl_next(node)) {
                    out[i * cols + as_entry(node)->column] = as_entry(node)->value;
                }
            }
        } else if (m->kind == kSmatByRows) {
            // The full layout runs by rows, the same order as this kind, so one block copy is
            // enough. The by-columns branch has to transpose: with 2 rows and 3 columns, element
            // (0, 1) moves from values[2] to out[1].
            std::memcpy(out, m->values, static_cast<size_t>(rows * cols) * sizeof(double));
        } else {
            for (int64_t j = 0; j < cols; ++j)
                for (int64_t i = 0; i < rows; ++i) out[i * cols + j] = m->values[i + j * rows];
        }
        return kSmatOk;
    }
    if (m->type == kSmatDiagonal) {
        if (layout != kSmatFull) return kSmatUnsupported;
        // A step of n + 1 walks down the diagonal of a full array: for n = 3 the cells are 0, 4
        // and 8.
        for (int64_t i = 0; i < n; ++i) out[i * (n + 1)] = m->values[i];
        return kSmatOk;
    }
    if (m->type != kSmatSymmetric) return kSmatUnsupported;
    if (layout != kSmatUpperByRows && layout != kSmatUpperByColumns && layout != kSmatFull) return kSmatOk;
    // Places one stored element in the requested layout. In the full layout an off-diagonal
    // element goes to both mirror positions: with n = 3, (0, 2) fills cells 2 and 6. The packed
    // layouts have one cell for the pair, and the swap is needed because a renumbered matrix can
    // hold an entry whose column is smaller than its row.
    auto put = [&](int64_t i, int64_t j, double v) {
        if (layout == kSmatFull) {
            out[i * n + j] = v;
            if (i != j) out[j * n + i] = v;
            return;
        }
        if (i > j) std::swap(i, j);
        out[layout == kSmatUpperByRows ? upper_by_rows(i, j, n) : upper_by_columns(i, j)] = v;
    };
    if (m->kind == kSmatTreeRows) {
        for (int64_t i = 0; i < n; ++i)
            for (int32_t p = m->row_start[i]; p < m->row_start[i + 1]; ++p) put(i, m->col_index[p], m->entry_value[p]);
        return kSmatOk;
    }
    int64_t count = static_cast<int64_t>(m->dense_count);
    // Source and target agree on the order of the triangle, so the cells match one to one. Any
    // other pairing goes through the element loop below, which visits the upper triangle once and
    // lets put mirror or reorder it.
    if ((m->kind == kSmatByRows && layout == kSmatUpperByRows) ||
        (m->kind == kSmatByColumns && layout == kSmatUpperByColumns)) {
        std::memcpy(out, m->values, static_cast<size_t>(count) * sizeof(double));
        return kSmatOk;
    }
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i <= j; ++i) put(i, j, packed_element(m, i, j));
    return kSmatOk;
}

namespace {

// Copies the nodes of the source's row trees into the target's. The target always keeps one unused
// node ready in spare_node: it is filled, linked into the tree, and replaced at once, since from
// then on it belongs to the tree and must not be written again as a spare. The entry count is not
// touched here; smat_copy sets it.
void copy_tree_rows(SMatrix* source, SMatrix* target) {
    for (int32_t i = 0; i < source->rows; ++i) {
        for (AvlNode* node = avl_first(source->row_trees[i]); node != nullptr; node = avl_next(node)) {
            TreeEntryNode* spare = target->spare_node;
            spare->column = as_entry(node)->column;
            spare->value = as_entry(node)->value;
            avl_insert_int(&target->row_trees[i], &spare->avl, kSmatKeyOffset);
            // Rounds the block's used bytes up to a multiple of 8 after one more node. With 40
            // bytes used and a node size of 40 this gives 87 / 8 * 8 = 80. If the result passes
            // block_bytes, a fresh block supplies the next spare from its start and next_node
            // points just behind it.
            int64_t u = (target->block_used + target->node_size + 7) / 8 * 8;
            if (u <= target->block_bytes) {
                target->spare_node = reinterpret_cast<TreeEntryNode*>(target->next_node);
                target->block_used = u;
                target->next_node += target->node_size;
            } else {
                char* block = static_cast<char*>(smat_alloc(target->pool, target->block_bytes, kPoolOrdinary));
                target->spare_node = reinterpret_cast<TreeEntryNode*>(block);
                target->next_node = block + kSmatNodeSize;
                target->block_used = kSmatNodeSize;
            }
        }
    }
}

template <typename T>
T* duplicate(HostPool* pool, const T* from, int64_t count) {
    if (from == nullptr) return nullptr;
    T* to = static_cast<T*>(smat_alloc(pool, count * static_cast<int64_t>(sizeof(T)), kPoolOrdinary));
    if (count > 0) std::memcpy(to, from, static_cast<size_t>(count) * sizeof(T));
    return to;
}

void copy_compressed(const SMatrix* s, SMatrix* t) {
    int64_t n = s->rows;
    HostPool* p = t->pool;
    t->work_capacity = s->work_capacity;
    t->ints_per_cell = s->ints_per_cell;
    t->row_start = duplicate(p, s->row_start, n + 1);
    t->col_index = duplicate(p, s->col_index, s->entry_count);
    t->entry_value = duplicate(p, s->entry_value, s->entry_count);
    t->order = duplicate(p, s->order, n);
    t->inverse_order = duplicate(p, s->inverse_order, n);
    // The work area is measured in 8-byte cells, hence the int64_t view. It holds integers and
    // doubles side by side, and a bytewise copy preserves both.
    t->work = duplicate(p, static_cast<const int64_t*>(s->work), s->work_capacity);
    if (s->work != nullptr && s->subscript_start != nullptr) {
        // The source's pointers lead into its own work area, so they are recomputed against the
        // copy with the layout that smat_symbolic sets up. For n = 4 the column starts lie at
        // integer 0, the factor starts at 4 and the subscripts at 3 * 4 + 1 = 13. A change to that
        // layout must be made in both places.
        int32_t* base = static_cast<int32_t*>(t->work);
        t->subscript_start = base;
        t->factor_start = base + n;
        t->subscripts = base + 3 * n + 1;
        if (s->factor_values != nullptr) {
            double* cells = static_cast<double*>(t->work);
            // The doubles begin in the first cell after the stored subscripts. With n = 4, two
            // integers per cell and a last column start of 5, the base is (5 + 12 + 1 + 2) / 2 =
            // 10: solve_work takes cells 10 to 13, pivot_inverse 14 to 17, and factor_values
            // starts at 18.
            int64_t g = numeric_base_cell(s);
            t->solve_work = cells + g;
            t->pivot_inverse = cells + g + n;
            t->factor_values = cells + g + 2 * n;
        }
    }
    t->log_det = s->log_det;
    t->nonsingular_count = s->nonsingular_count;
    t->definite = s->definite;
    t->state = s->state;
}

}  // namespace

// Copies source into target, which must already have the same type and kind. With values_only set,
// the factorisation is left behind and a compressed symmetric source is entered element by
// element; otherwise factored data and state come along. The target is resized before the types
// are compared, and an empty source returns kSmatOk before that comparison. A matrix copied onto
// itself needs no work, except that the element-by-element form is refused.
int32_t smat_copy(SMatrix* source, SMatrix* target, int32_t values_only) {
    if (source->type == kSmatEmpty) return kSmatNoType;
    if (source->state == 0) return kSmatNotAssembled;
    if (source == target) {
        return (values_only && source->type == kSmatSymmetric && source->kind == kSmatTreeRows) ? kSmatTypeMismatch
                                                                                                : kSmatOk;
    }
    smat_set_size(target, source->rows, source->columns);
    if (source->entry_count <= 0) return kSmatOk;
    if (source->type != target->type || source->kind != target->kind) return kSmatTypeMismatch;
    if (source->rows == 0) return kSmatOk;
    if (source->kind == kSmatTreeRows && source->type == kSmatGeneral) {
        target->entry_count = source->entry_count;
        copy_tree_rows(source, target);
    } else if (source->kind == kSmatTreeRows) {
        if (values_only) {
            // Entered as (min, max): a renumbered source holds entries below its diagonal.
            for (int32_t i = 0; i < source->rows; ++i) {
                for (int32_t p = source->row_start[i]; p < source->row_start[i + 1]; ++p) {
                    int32_t c = source->col_index[p];
                    // The first element that cannot be entered ends the copy with its status, and
                    // the elements entered before it stay in the target.
                    int32_t status = smat_set_element(target, std::min(i, c), std::max(i, c), source->entry_value[p], 0);
                    if (status != kSmatOk) return status;
                }
            }
        } else {
            // The open target's trees go; the compressed and factored form is copied.
            if (target->build_pool != nullptr) hostPoolDestroy(target->build_pool);
            // These fields are cleared together with the pool so that nothing later follows a
            // pointer into the released trees. The state that matches the compressed form arrives
            // with copy_compressed.
            target->build_pool = nullptr;
            target->build_trees = nullptr;
            target->spare_node = nullptr;
            target->next_node = nullptr;
            target->entry_count = source->entry_count;
            copy_compressed(source, target);
        }
    } else {
        int64_t count = static_cast<int64_t>(source->dense_count);
        if (count > 0) std::memcpy(target->values, source->values, static_cast<size_t>(count) * sizeof(double));
        // The factor, its determinant data and the state travel together. Without a factor_copy in
        // the source the target's state is left alone, so it does not claim a factorisation that
        // was not copied.
        if (!values_only && source->factor_copy != nullptr) {
            target->factor_copy = duplicate(target->pool, source->factor_copy, count);
            target->log_det = source->log_det;
            target->nonsingular_count = source->nonsingular_count;
            target->definite = source->definite;
            target->state = source->state;
        }
    }
    return kSmatOk;
}

// Expands one row into dst, which needs room for the matrix's column count, and writes zeros where
// nothing is stored. A matrix without entries returns kSmatOk with dst unchanged, so a caller that
// relies on zeros must clear the buffer itself, as smat_trace_inv_product does.
int32_t smat_get_row(const SMatrix* m, int32_t row, double* dst, int32_t start) {
    if (m->entry_count <= 0) return kSmatOk;
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state <= 0) return kSmatNotAssembled;
    if (row < 0 || row >= m->rows) return kSmatBadPosition;
    int64_t cols = m->columns;
    bool sym_trees = m->type == kSmatSymmetric && m->kind == kSmatTreeRows;
    // After renumbering, a row's entries may sit under their other index, and the search below
    // would miss them. The caller gets a cleared row and a status of its own instead of a partial
    // row.
    if (sym_trees && m->state >= 3) {
        std::memset(dst, 0, static_cast<size_t>(cols) * sizeof(double));
        return kSmatRenumbered;
    }
    bool known = m->type == kSmatDiagonal || m->type == kSmatSymmetric ||
                 (m->type == kSmatGeneral &&
                  (m->kind == kSmatTreeRows || m->kind == kSmatByColumns || m->kind == kSmatByRows));
    if (!known) return kSmatUnsupported;
    std::memset(dst, 0, static_cast<size_t>(cols) * sizeof(double));
    if (start < 0) start = 0;
    int64_t n = m->rows;
    if (m->type == kSmatGeneral) {
        if (m->kind == kSmatTreeRows) {
            for (AvlNode* node = avl_first(m->row_trees[row]); node != nullptr; node = avl_next(node)) {
                if (as_entry(node)->column >= start) dst[as_entry(node)->column] = as_entry(node)->value;
            }
        } else if (m->kind == kSmatByColumns) {
            for (int64_t j = start; j < cols; ++j) dst[j] = m->values[row + j * m->rows];
        } else {
            for (int64_t j = start; j < cols; ++j) dst[j] = m->values[row * cols + j];
        }
        return kSmatOk;
    }
    if (m->type == kSmatDiagonal) {
        dst[row] = m->values[row];
        return kSmatOk;
    }
    if (sym_trees) {
        // The part left of the diagonal is stored in the earlier rows, as their entries in column
        // row. A row with one entry or none has nothing beyond its diagonal, and one whose last
        // column is smaller cannot contain the column, so both are skipped. The binary search
        // needs ascending columns: among 0, 2, 5, 7 it finds 5 by probing index 1 and then index
        // 2.
        for (int32_t i = start; i < row; ++i) {
            int32_t lo = m->row_start[i];
            int32_t count = m->row_start[i + 1] - lo;
            if (count <= 1 || m->col_index[lo + count - 1] < row) continue;
            int32_t a = 0;
            int32_t b = count - 1;
            while (a <= b) {
                int32_t mid = (a + b) / 2;
                int32_t c = m->col_index[lo + mid];
                if (c == row) {
                    dst[i] = m->entry_value[lo + mid];
                    break;
                }
                if (c > row)
                    b = mid - 1;
                else
                    a = mid + 1;
            }
        }
        for (int32_t p = m->row_start[row]; p < m->row_start[row + 1]; ++p) dst[m->col_index[p]] = m->entry_value[p];
        return kSmatOk;
    }
    if (m->kind == kSmatByColumns) {
        // By columns, the elements above and on the diagonal are contiguous: row 2 starts at 2 * 3
        // / 2 = 3 and takes cells 3, 4 and 5. The elements to the right lie one in each later
        // column and are addressed singly. By rows it is the other way round.
        int64_t base = int64_t{row} * (row + 1) / 2;
        for (int64_t i = start; i <= row; ++i) dst[i] = m->values[base + i];
        for (int64_t i = row + 1; i < n; ++i) dst[i] = m->values[upper_by_columns(row, i)];
    } else {
        for (int64_t i = start; i < row; ++i) dst[i] = m->values[upper_by_rows(i, row, n)];
        int64_t base = upper_by_rows(row, row, n);
        for (int64_t i = row; i < n; ++i) dst[i] = m->values[base + (i - row)];
    }
    return kSmatOk;
}

// Copies the diagonal elements first to last, both included, to the front of dst: 2 to 4 fill
// dst[0] to dst[2]. The limit is the shorter side, so a rectangular matrix works too.
int32_t smat_get_diagonal(const SMatrix* m, double* dst, int32_t first, int32_t last) {
    if (m->entry_count <= 0) return kSmatOk;
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state <= 0) return kSmatNotAssembled;
    int32_t limit = std::min(m->rows, m->columns);
    if (first < 0 || first >= limit || last < 0 || last >= limit || last < first) return kSmatBadPosition;
    std::memset(dst, 0, static_cast<size_t>(last - first + 1) * sizeof(double));
    if (m->type != kSmatGeneral && m->type != kSmatSymmetric && m->type != kSmatDiagonal) return kSmatUnsupported;
    for (int32_t r = first; r <= last; ++r) {
        double v = 0.0;
        if (m->type == kSmatGeneral) {
            if (m->kind == kSmatTreeRows) {
                AvlNode* node = avl_find_int(m->row_trees[r], &r, kSmatKeyOffset);
                if (node != nullptr) v = as_entry(node)->value;
            } else if (m->kind == kSmatByColumns) {
                v = m->values[r + int64_t{r} * m->rows];
            } else if (m->kind == kSmatByRows) {
                v = m->values[int64_t{r} * m->columns + r];
            }
        } else if (m->type == kSmatSymmetric) {
            if (m->kind == kSmatTreeRows) {
                // The first entry of a compressed row is its diagonal. This also holds after
                // renumbering, because smat_permute puts the diagonal entry at the start of its
                // row.
                if (m->row_start[r] < m->row_start[r + 1]) v = m->entry_value[m->row_start[r]];
            } else {
                v = packed_element(m, r, r);
            }
        } else {
            v = m->values[r];
        }
        dst[r - first] = v;
    }
    return kSmatOk;
}

}  // namespace ovr::peltrax
