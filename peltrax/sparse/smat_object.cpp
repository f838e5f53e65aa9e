// Matrix objects: settings, creation, sizing and release, element entry and the
// assembly of a symmetric tree-row matrix into compressed rows.
#include <cmath>
#include <cstring>

#include "common/host/abi/host_status.h"
#include "common/host/abi/service_stubs.h"
#include "common/host/float_utils.h"
#include "common/host/host_context.h"
#include "common/host/host_pool.h"
#include "peltrax/sparse/smat_internal.h"

namespace ovr::peltrax {
namespace smat_detail {

// Carries a matrix from creation through sizing and element entry to compressed rows, and supplies
// the pool helpers the library shares. Dense layouts write elements straight into a packed array
// and are ready at state 1 once sized. A symmetric tree-row matrix collects entries in one tree
// per row, held in a separate build pool at state 0, until smat_assemble copies them into arrays
// in the main pool and destroys the build pool. A general tree-row matrix keeps its trees in the
// main pool. Calls go in the order create, set size, set elements, assemble, and sizing again
// starts the entry over.
void* smat_alloc(HostPool* pool, int64_t bytes, uint32_t flags) {
    // A request for nothing still asks for 8 bytes, so an empty array gets a block of its own.
    if (bytes <= 0) bytes = 8;
    void* block = pool != nullptr ? pool_allocate(pool, bytes, flags) : nullptr;
    // A null pool is treated like a refused request. Callers such as tree_insert use the block
    // without testing it, so this must not become a plain null return.
    if (block == nullptr) hostExitStep(kStepNoMemory, 0);
    return block;
}

// Ignores null, which lets the release routines below pass arrays that were never allocated.
void smat_release(HostPool* pool, void* block) {
    if (pool != nullptr && block != nullptr) pool_release(pool, block);
}

HostPool* smat_new_pool(uint32_t flags) {
    HostPool* pool = nullptr;
    if (hostPoolNew(&pool, 0, kPoolBlockGranule, flags, current_task_handle()) != 0) return nullptr;
    return pool;
}

double missing() { return missing_value(); }

// Binary search, which needs the columns of the row in ascending order, as the tree walk in
// smat_assemble leaves them.
const double* compressed_find(const SMatrix* m, int32_t row, int32_t c) {
    int32_t lo = m->row_start[row];
    // Both bounds are inclusive: starts 4 and 7 give positions 4 to 6. An empty row has hi < lo,
    // and that test must come first or the column of another row would be read.
    int32_t hi = m->row_start[row + 1] - 1;
    if (hi < lo || c < m->col_index[lo] || c > m->col_index[hi]) return nullptr;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int32_t v = m->col_index[mid];
        if (v == c) return &m->entry_value[mid];
        if (v < c)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

}  // namespace smat_detail

using namespace smat_detail;

namespace {

bool is_tree_rows(const SMatrix* m) { return m->kind == kSmatTreeRows; }

void clear_results(SMatrix* m) {
    m->log_det = missing();
    m->nonsingular_count = 0;
    // -1 means not yet judged; the factorisation sets 1 or 0.
    m->definite = -1;
}

// Sets up the node supply for n rows in the pool; 105 when a block of 20 nodes
// per row cannot be counted.
int32_t start_node_blocks(SMatrix* m, HostPool* pool, int32_t n) {
    // Multiplied in 64 bits so that the limit can be tested; with 20 nodes per row the largest
    // accepted n is 107374182.
    int64_t per_block = static_cast<int64_t>(kSmatNodesPerRow) * n;
    if (per_block > kIntMax) return kSmatTooMany;
    m->nodes_per_block = static_cast<int32_t>(per_block);
    m->block_bytes = per_block * kSmatNodeSize;
    m->spare_node = nullptr;
    m->next_node = nullptr;
    m->block_used = 0;
    if (per_block == 0) return kSmatOk;
    char* block = static_cast<char*>(smat_alloc(pool, m->block_bytes, kPoolOrdinary));
    // The first node of the block becomes the spare at once, so next_node is the second and
    // block_used already counts one node.
    m->spare_node = reinterpret_cast<TreeEntryNode*>(block);
    m->next_node = block + kSmatNodeSize;
    m->block_used = kSmatNodeSize;
    return kSmatOk;
}

// A tree-row matrix whose sizing failed holds nothing until it is sized again.
int32_t unusable(SMatrix* m, int32_t status) {
    // With zero rows smat_set_element returns before it touches a tree, so the missing trees and
    // nodes are never reached.
    m->rows = 0;
    m->columns = 0;
    m->dense_count = 0;
    m->entry_count = 0;
    return status;
}

// The factor and the inverse both derive from the values, so they are dropped together and the
// flag is cleared with them.
void release_dense_side(SMatrix* m) {
    smat_release(m->pool, m->factor_copy);
    m->factor_copy = nullptr;
    smat_release(m->pool, m->dense_inverse);
    m->dense_inverse = nullptr;
    m->inverse_formed = 0;
}

// Step common to every dense layout: same dimensions zero the array in place.
// An array of more than 2147483647 doubles cannot be counted (105).
int32_t size_dense(SMatrix* m, int32_t rows, int32_t columns) {
    int64_t count = static_cast<int64_t>(m->dense_count);
    if (count > kIntMax) {
        // The matrix keeps its dimensions and its array.
        double r = m->rows;
        // The caller has already stored the refused count, so it is worked out again from the old
        // dimensions. A symmetric order of 65535 needs 2147450880 doubles and is accepted, while
        // 65536 needs 2147516416 and ends here.
        m->dense_count = m->type == kSmatGeneral ? r * m->columns : m->type == kSmatSymmetric ? r * (r + 1) / 2 : r;
        return kSmatTooMany;
    }
    // The existing block is kept, whoever owns it, so pointers to it stay valid when the size does
    // not change.
    if (rows == m->rows && columns == m->columns && m->values != nullptr) {
        std::memset(m->values, 0, static_cast<size_t>(count) * sizeof(double));
        return kSmatOk;
    }
    m->rows = rows;
    m->columns = columns;
    m->entry_count = static_cast<int32_t>(count);
    // An array the matrix does not own is replaced but not released. The new one belongs to the
    // matrix.
    if (m->owns_values) smat_release(m->pool, m->values);
    m->values = count > 0 ? static_cast<double*>(smat_alloc(m->pool, count * 8, kPoolZeroed)) : nullptr;
    m->owns_values = 1;
    return kSmatOk;
}

void release_compressed(SMatrix* m) {
    HostPool* p = m->pool;
    smat_release(p, m->row_start);
    smat_release(p, m->col_index);
    smat_release(p, m->entry_value);
    smat_release(p, m->order);
    smat_release(p, m->inverse_order);
    smat_release(p, m->work);
    m->row_start = nullptr;
    m->col_index = nullptr;
    m->entry_value = nullptr;
    m->order = nullptr;
    m->inverse_order = nullptr;
    m->work = nullptr;
    m->work_capacity = 0;
    m->subscript_start = m->factor_start = m->subscripts = nullptr;
    // numeric_phase points these into the work block, so they are cleared and not released on
    // their own.
    m->solve_work = m->pivot_inverse = m->factor_values = nullptr;
}

// Inserts (column, value) into a row tree. New nodes come from the spare; the
// count is tested before the spare is linked, so a refused insertion changes nothing.
int32_t tree_insert(SMatrix* m, HostPool* node_pool, AvlNode** root, int32_t column, double value, int32_t add) {
    // With the count at its limit only an existing element may change. The lookup is separate
    // because an insertion would link a new node.
    if (m->entry_count >= kIntMax) {
        AvlNode* found = avl_find_int(*root, &column, kSmatKeyOffset);
        if (found == nullptr) return kSmatTooMany;
        TreeEntryNode* e = as_entry(found);
        e->value = add ? e->value + value : value;
        return kSmatOk;
    }
    TreeEntryNode* spare = m->spare_node;
    // The spare is filled before the search because the tree takes its key from the node. If the
    // column exists, the insertion returns the older node and the spare stays free for the next
    // call.
    spare->column = column;
    spare->value = value;
    AvlNode* got = avl_insert_int(root, &spare->avl, kSmatKeyOffset);
    if (got != &spare->avl) {
        TreeEntryNode* e = as_entry(got);
        e->value = add ? e->value + value : value;
        return kSmatOk;
    }
    m->entry_count += 1;
    // block_used includes the node just linked, so u is where the next spare would end, rounded up
    // to 8 bytes: 80 used and a node of 40 give 120. If that passes the end of the block, a new
    // block is taken now, so a spare is ready for the next call.
    int64_t u = (m->block_used + m->node_size + 7) / 8 * 8;
    if (u <= m->block_bytes) {
        m->spare_node = reinterpret_cast<TreeEntryNode*>(m->next_node);
        m->block_used = u;
        m->next_node += m->node_size;
    } else {
        char* block = static_cast<char*>(smat_alloc(node_pool, m->block_bytes, kPoolOrdinary));
        m->spare_node = reinterpret_cast<TreeEntryNode*>(block);
        m->next_node = block + kSmatNodeSize;
        m->block_used = kSmatNodeSize;
    }
    return kSmatOk;
}

}  // namespace

// The factorisations and the diagonal solve read pivot_tolerance; smat_assemble falls back on
// drop_tolerance when it is given a negative value.
int32_t smat_settings_init(SMatrixSettings* settings, void* owner_data) {
    settings->owner_data = owner_data;
    settings->screen_tolerance = kSmatDefaultTolerance;
    settings->spare_tolerance = kSmatDefaultTolerance;
    settings->pivot_tolerance = kSmatDefaultTolerance;
    settings->drop_tolerance = kSmatDropTolerance;
    return kSmatOk;
}

// The matrix is first made empty and gets its type and kind last, so a refused combination leaves
// an object that other calls answer with kSmatNoType. The pool already exists by then and is
// destroyed by smat_free.
int32_t smat_create(SMatrixSettings* settings, SMatrix* m, int32_t type, int32_t kind) {
    m->settings = settings;
    m->definite = -1;
    m->type = kSmatEmpty;
    m->kind = kSmatKindNone;
    m->state = 0;
    m->log_det = missing();
    m->nonsingular_count = 0;
    m->rows = m->columns = m->entry_count = 0;
    m->dense_count = 0;
    m->factor_copy = nullptr;
    m->build_pool = nullptr;
    m->pool = smat_new_pool(kPoolNewOrdinary);
    if (m->pool == nullptr) return kSmatNoPool;
    m->node_size = kSmatNodeSize;
    bool known = type == kSmatGeneral || type == kSmatSymmetric || type == kSmatDiagonal;
    if (!known) return kSmatUnsupported;
    bool dense = kind == kSmatByColumns || kind == kSmatByRows;
    // Trees are refused for the diagonal type, which has one element per row.
    if (!(dense || (kind == kSmatTreeRows && type != kSmatDiagonal))) return kSmatKindNotAllowed;
    if (kind == kSmatTreeRows && type == kSmatGeneral) {
        m->row_trees = nullptr;
    } else if (kind == kSmatTreeRows) {
        m->row_start = nullptr;
        m->col_index = nullptr;
        m->entry_value = nullptr;
        m->order = m->inverse_order = nullptr;
        m->work = nullptr;
        m->subscript_start = m->factor_start = m->subscripts = nullptr;
        m->solve_work = m->pivot_inverse = m->factor_values = nullptr;
        m->work_capacity = 0;
        m->ints_per_cell = 2;
        m->build_trees = nullptr;
    } else {
        m->values = nullptr;
        m->owns_values = 0;
        m->dense_inverse = nullptr;
        m->inverse_formed = 0;
    }
    m->type = static_cast<int16_t>(type);
    m->kind = static_cast<int16_t>(kind);
    return kSmatOk;
}

int32_t smat_set_size(SMatrix* m, int32_t rows, int32_t columns) {
    if (m->type == kSmatEmpty) return kSmatNoType;
    // Both dimensions must be zero or both positive.
    if (rows < 0 || columns < 0 || (rows == 0 && columns > 0) || (rows > 0 && columns == 0)) return kSmatBadSize;
    clear_results(m);
    if (m->type == kSmatGeneral) {
        m->state = 1;
        // Kept as a double because the product can exceed an int32_t: 50000 by 50000 is
        // 2500000000. size_dense applies the limit.
        m->dense_count = static_cast<double>(rows) * columns;
        if (is_tree_rows(m)) {
            // The nodes and the row array live in the pool, so destroying it removes the old trees
            // without walking them.
            if (m->pool != nullptr) hostPoolDestroy(m->pool);
            m->row_trees = nullptr;
            m->pool = smat_new_pool(kPoolNewOrdinary);
            if (m->pool == nullptr) return unusable(m, kSmatNoPool);
            m->entry_count = 0;
            m->rows = rows;
            m->columns = columns;
            int32_t status = start_node_blocks(m, m->pool, rows);
            if (status != kSmatOk) return unusable(m, status);
            if (rows > 0) {
                m->row_trees = static_cast<AvlNode**>(smat_alloc(m->pool, int64_t{rows} * 8, kPoolZeroed));
            }
            return kSmatOk;
        }
        return size_dense(m, rows, columns);
    }
    if (m->type == kSmatSymmetric) {
        if (rows != columns) return kSmatNotSquare;
        int32_t n = rows;
        m->dense_count = static_cast<double>(n) * (static_cast<double>(n) + 1) / 2;
        if (is_tree_rows(m)) {
            if (m->build_pool != nullptr) hostPoolDestroy(m->build_pool);
            m->build_pool = nullptr;
            m->build_trees = nullptr;
            // State 0 opens the matrix for entry again. The old compressed arrays and any factor
            // in the work block go now, while the main pool itself is kept.
            m->state = 0;
            release_compressed(m);
            m->rows = m->columns = n;
            m->entry_count = 0;
            if (n > 0) {
                m->build_pool = smat_new_pool(kPoolNewPlain);
                if (m->build_pool == nullptr) return unusable(m, kSmatNoPool);
                int32_t status = start_node_blocks(m, m->build_pool, n);
                if (status != kSmatOk) return unusable(m, status);
                m->build_trees = static_cast<AvlNode**>(smat_alloc(m->build_pool, int64_t{n} * 8, kPoolZeroed));
                // Each row starts with an explicit zero on its diagonal. Entries are confined to
                // the upper triangle, so the diagonal is the first of its row, and entry_count
                // starts at n.
                for (int32_t i = 0; i < n; ++i) smat_set_element(m, i, i, 0.0, 0);
            }
            return kSmatOk;
        }
        m->state = 1;
        int32_t status = size_dense(m, rows, columns);
        // Done even when the dimensions are unchanged, since the values were zeroed and a factor
        // of the old ones no longer applies.
        release_dense_side(m);
        return status;
    }
    if (m->type == kSmatDiagonal) {
        m->state = 1;
        if (rows != columns) return kSmatNotSquare;
        m->dense_count = rows;
        // The status needs no test: the count equals rows, an int32_t, and cannot pass the limit.
        size_dense(m, rows, columns);
        m->entry_count = m->rows;
        release_dense_side(m);
        return kSmatOk;
    }
    m->state = 1;
    return kSmatUnsupported;
}

// Destroying the pools frees the arrays in one step. The null pool left behind makes a second call
// return at once, and the empty type makes later sizing fail with kSmatNoType.
int32_t smat_free(SMatrix* m) {
    if (m == nullptr || m->pool == nullptr) return kSmatOk;
    hostPoolDestroy(m->pool);
    if (m->build_pool != nullptr) hostPoolDestroy(m->build_pool);
    m->build_pool = nullptr;
    m->pool = nullptr;
    m->nodes_per_block = 0;
    m->block_bytes = 0;
    m->block_used = 0;
    m->rows = m->columns = m->entry_count = 0;
    m->dense_count = 0;
    m->type = kSmatEmpty;
    m->kind = kSmatKindNone;
    // Every array went with the pool.
    m->values = nullptr;
    m->factor_copy = nullptr;
    m->col_index = nullptr;
    m->order = m->inverse_order = nullptr;
    m->entry_value = nullptr;
    m->work = nullptr;
    m->subscript_start = m->factor_start = m->subscripts = nullptr;
    m->solve_work = m->pivot_inverse = m->factor_values = nullptr;
    m->build_trees = nullptr;
    m->dense_inverse = nullptr;
    m->inverse_formed = 0;
    m->spare_node = nullptr;
    m->next_node = nullptr;
    return kSmatOk;
}

int32_t smat_set_element(SMatrix* m, int32_t row, int32_t column, double value, int32_t add) {
    // A matrix without rows accepts any position and stores nothing; this comes before the type
    // and range tests.
    if (m->rows < 1) return kSmatOk;
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (row < 0 || row >= m->rows || column < 0 || column >= m->columns) return kSmatOutOfRange;
    // Stays -1 for the tree kinds, which store the value themselves; the packed kinds set it and
    // share the store below.
    int64_t pos = -1;
    int32_t status = kSmatOk;
    if (m->type == kSmatGeneral) {
        if (m->kind == kSmatTreeRows) {
            status = tree_insert(m, m->pool, &m->row_trees[row], column, value, add);
        } else if (m->kind == kSmatByRows) {
            // In a 3 by 4 matrix element (2, 1) is at 2 * 4 + 1 = 9 by rows and at 2 + 1 * 3 = 5
            // by columns.
            pos = int64_t{row} * m->columns + column;
        } else if (m->kind == kSmatByColumns) {
            pos = row + int64_t{column} * m->rows;
        } else {
            return kSmatUnsupported;
        }
    } else if (m->type == kSmatSymmetric) {
        // Only the upper triangle is accepted; the caller swaps the indices, and an element given
        // in both orders is not merged here.
        if (row > column) return kSmatBadPosition;
        if (m->kind == kSmatTreeRows) {
            // After assembly the build trees are gone, so entry is refused until the matrix is
            // sized again.
            if (m->state != 0) return kSmatNotOpen;
            status = tree_insert(m, m->build_pool, &m->build_trees[row], column, value, add);
        } else if (m->kind == kSmatByRows) {
            // For order 4 element (1, 3) is at 1 * 8 / 2 + 2 = 6 by rows and at 3 * 4 / 2 + 1 = 7
            // by columns.
            pos = upper_by_rows(row, column, m->rows);
        } else {
            pos = upper_by_columns(row, column);
        }
    } else if (m->type == kSmatDiagonal) {
        if (row != column) return kSmatOutOfRange;
        pos = row;
    } else {
        return kSmatUnsupported;
    }
    if (status != kSmatOk) return status;
    if (pos >= 0) {
        m->values[pos] = add ? m->values[pos] + value : value;
        // A factor of the old values is stale: the matrix is assembled again.
        if (m->state > 1) m->state = 1;
        m->inverse_formed = 0;
    }
    m->log_det = missing();
    m->nonsingular_count = 0;
    return kSmatOk;
}

// Copies the row trees into compressed arrays and closes the matrix for entry. A matrix already at
// state 1 or more is left as it is, so a second call does nothing.
int32_t smat_assemble(SMatrix* m, double tolerance) {
    if (m->entry_count <= 0) {
        m->state = 1;
        return kSmatOk;
    }
    if (m->type == kSmatEmpty) return kSmatNoType;
    if (m->state >= 1) return kSmatOk;
    // A missing or infinite tolerance keeps all entries, a negative one selects the tolerance of
    // the settings, and zero drops just the exact zeros.
    bool drop = !not_finite(tolerance);
    if (drop && tolerance < 0) tolerance = m->settings->drop_tolerance;
    int32_t n = m->rows;
    if (drop) {
        for (int32_t i = 0; i < n; ++i) {
            AvlNode* node = avl_first(m->build_trees[i]);
            while (node != nullptr) {
                // Fetched before the current node may be deleted from the tree.
                AvlNode* following = avl_next(node);
                TreeEntryNode* e = as_entry(node);
                // A NaN value fails this comparison and is kept, so the factorisation can still
                // meet it.
                if (tolerance >= std::fabs(e->value)) {
                    if (e->column == i) {
                        // The diagonal is zeroed but kept, because numeric_phase reads the first
                        // entry of a row as its diagonal.
                        e->value = 0.0;
                    } else {
                        int32_t key = e->column;
                        avl_delete_int(&m->build_trees[i], &key, kSmatKeyOffset);
                        m->entry_count -= 1;
                    }
                }
                node = following;
            }
        }
    }
    // Taken after the dropping, so the arrays are sized for the entries that remain.
    int64_t count = m->entry_count;
    m->row_start = static_cast<int32_t*>(smat_alloc(m->pool, (int64_t{n} + 1) * 4, kPoolZeroed));
    m->col_index = static_cast<int32_t*>(smat_alloc(m->pool, count * 4, kPoolOrdinary));
    m->entry_value = static_cast<double*>(smat_alloc(m->pool, count * 8, kPoolOrdinary));
    int64_t p = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t in_row = 0;
        for (AvlNode* node = avl_first(m->build_trees[i]); node != nullptr; node = avl_next(node)) {
            TreeEntryNode* e = as_entry(node);
            m->col_index[p] = e->column;
            m->entry_value[p] = e->value;
            ++p;
            ++in_row;
        }
        // Row lengths are stored one place ahead and summed afterwards: lengths 3, 2, 1 become
        // starts 0, 3, 5, 6, the last being the total.
        m->row_start[i + 1] = in_row;
    }
    for (int32_t i = 1; i <= n; ++i) m->row_start[i] += m->row_start[i - 1];
    // The trees must be copied before this. The spare and next_node pointed into the build pool,
    // so they are cleared with it.
    hostPoolDestroy(m->build_pool);
    m->build_pool = nullptr;
    m->build_trees = nullptr;
    m->spare_node = nullptr;
    m->next_node = nullptr;
    m->state = 1;
    return kSmatOk;
}

}  // namespace ovr::peltrax
