// Helpers shared by the files of the matrix library.
#pragma once

#include <cstdint>
#include <cstring>

#include "peltrax/sparse/smat.h"

namespace ovr::peltrax::smat_detail {

inline constexpr int32_t kIntMax = 2147483647;

// A block from the pool; a pool that cannot serve it ends the step with 1016.
void* smat_alloc(HostPool* pool, int64_t bytes, uint32_t flags);
void smat_release(HostPool* pool, void* block);
// A new matrix pool under the current procedure record; null when the host refuses.
HostPool* smat_new_pool(uint32_t flags);

double missing();
// True for a value whose exponent bits are all set: a missing value, NaN or infinity.
inline bool not_finite(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL;
}

inline TreeEntryNode* as_entry(AvlNode* node) { return reinterpret_cast<TreeEntryNode*>(node); }

// Position of (i, j), i <= j, in the upper triangle by rows of order n.
inline int64_t upper_by_rows(int64_t i, int64_t j, int64_t n) { return i * (2 * n - i + 1) / 2 + (j - i); }
// Position of (i, j), i <= j, in the upper triangle by columns.
inline int64_t upper_by_columns(int64_t i, int64_t j) { return j * (j + 1) / 2 + i; }

// The double at the packed position of the symmetric element (r, c) in kind 22 or 23.
inline double packed_element(const SMatrix* m, int64_t r, int64_t c) {
    if (r > c) {
        int64_t t = r;
        r = c;
        c = t;
    }
    return m->kind == kSmatByRows ? m->values[upper_by_rows(r, c, m->rows)] : m->values[upper_by_columns(r, c)];
}

// Compressed row of a symmetric tree-row matrix: the entry of column c, or null.
const double* compressed_find(const SMatrix* m, int32_t row, int32_t c);

// The first int32 of the numeric arrays past the symbolic phase's integers, in cells.
int64_t numeric_base_cell(const SMatrix* m);

}  // namespace ovr::peltrax::smat_detail
