// Conversion of a matrix into another of any type and storage kind.
#include <algorithm>

#include "peltrax/sparse/smat_internal.h"

namespace ovr::peltrax {

using namespace smat_detail;

namespace {

// Writes into the target, the symmetric element always at (min, max); the
// first refused element's status is kept.
struct Writer {
    SMatrix* target;
    int32_t add;
    int32_t status = kSmatOk;
    void put(int32_t i, int32_t j, double v) {
        if (target->type == kSmatSymmetric && i > j) std::swap(i, j);
        int32_t s = smat_set_element(target, i, j, v, add);
        // Later elements are still written after a refusal, so a failed conversion can leave the
        // target partly filled.
        if (s != kSmatOk && status == kSmatOk) status = s;
    }
};

}  // namespace

// The target's type and kind must be set beforehand, as they select the route; its size is set
// here. A nonzero keep_open leaves a symmetric tree-row target unassembled, but only when the
// source is general or dense symmetric.
int32_t smat_convert(SMatrix* source, SMatrix* target, int32_t keep_open) {
    // Tested before type and state, so a source without entries gives a 0 by 0 target even if it
    // was never assembled.
    if (source->entry_count <= 0) return smat_set_size(target, 0, 0);
    if (source->type == kSmatEmpty) return kSmatNoType;
    if (source->state == 0) return kSmatNotAssembled;
    // General tree rows are refused because the loops below read values, which shares its storage
    // with row_trees.
    bool source_ok = source->type == kSmatSymmetric || source->type == kSmatDiagonal ||
                     (source->type == kSmatGeneral && source->kind != kSmatTreeRows);
    if (!source_ok) return kSmatUnsupported;
    // Must precede the sizing below, which would otherwise act on the matrix being read.
    if (source == target) return kSmatTypeMismatch;
    int16_t tt = target->type;
    if (tt != kSmatGeneral && tt != kSmatSymmetric && tt != kSmatDiagonal) return kSmatUnsupported;
    if (source->type == kSmatSymmetric && source->kind == kSmatTreeRows && tt == kSmatSymmetric &&
        target->kind == kSmatTreeRows) {
        return smat_copy(source, target, 1);
    }
    int32_t rows = source->rows;
    int32_t cols = source->columns;
    // A symmetric or diagonal target takes the leading square block: a 3 by 5 source gives 3 by 3.
    int32_t m = std::min(rows, cols);
    int32_t status = tt == kSmatGeneral ? smat_set_size(target, rows, cols) : smat_set_size(target, m, m);
    if (status != kSmatOk) return status;
    Writer w{target, source->type == kSmatDiagonal ? 1 : 0};
    bool assemble = false;
    if (source->type == kSmatGeneral) {
        // The 64-bit parameters keep the products from overflowing 32 bits. In a 3 by 5 source,
        // element (2, 1) is at 2*5+1 = 11 by rows and 2+1*3 = 5 by columns.
        auto at = [&](int64_t i, int64_t j) {
            return source->kind == kSmatByRows ? source->values[i * cols + j] : source->values[i + j * rows];
        };
        if (tt == kSmatGeneral) {
            for (int32_t i = 0; i < rows; ++i)
                for (int32_t j = 0; j < cols; ++j) w.put(i, j, at(i, j));
        } else if (tt == kSmatSymmetric) {
            // Only the upper triangle is read; differing values below the diagonal are ignored.
            for (int32_t i = 0; i < m; ++i)
                for (int32_t j = i; j < m; ++j) w.put(i, j, at(i, j));
            assemble = !keep_open;
        } else {
            for (int32_t i = 0; i < m; ++i) w.put(i, i, at(i, i));
        }
    } else if (source->type == kSmatSymmetric && source->kind == kSmatTreeRows) {
        for (int32_t i = 0; i < rows; ++i) {
            int32_t first = source->row_start[i];
            int32_t end = source->row_start[i + 1];
            if (tt == kSmatDiagonal) {
                // Relies on the diagonal being the first entry of its row; an empty row writes
                // nothing.
                if (first < end) w.put(i, i, source->entry_value[first]);
                continue;
            }
            for (int32_t p = first; p < end; ++p) {
                int32_t c = source->col_index[p];
                double v = source->entry_value[p];
                w.put(i, c, v);
                // One triangle is stored, so each off-diagonal entry is mirrored; the test keeps
                // the diagonal from being written twice.
                if (tt == kSmatGeneral && c != i) w.put(c, i, v);
            }
        }
    } else if (source->type == kSmatSymmetric) {
        for (int32_t i = 0; i < rows; ++i) {
            if (tt == kSmatDiagonal) {
                w.put(i, i, packed_element(source, i, i));
                continue;
            }
            for (int32_t j = i; j < rows; ++j) {
                double v = packed_element(source, i, j);
                w.put(i, j, v);
                if (tt == kSmatGeneral && j != i) w.put(j, i, v);
            }
        }
        assemble = tt == kSmatSymmetric && !keep_open;
    } else {
        for (int32_t i = 0; i < rows; ++i) w.put(i, i, source->values[i]);
        // Unlike the dense sources, this ignores keep_open.
        assemble = tt == kSmatSymmetric;
    }
    if (w.status != kSmatOk) return w.status;
    if (assemble && target->kind == kSmatTreeRows) return smat_assemble(target, missing());
    return kSmatOk;
}

}  // namespace ovr::peltrax
