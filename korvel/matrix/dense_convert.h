// In-place conversions between the dense storages of the matrix library and
// small block kernels. Full storage is column-major.
#pragma once

#include <cstdint>

// Full (lower triangle read) to row panels of tile size b, the tiled storage
// of the factorisation; length gets the doubles used. scratch: b n doubles.
void full_to_row_panels(int32_t n, int32_t b, double* a, int32_t* length, double* scratch);
// Row panels back to full: the lower triangle, zeros above the diagonal
// inside the diagonal tiles.
void row_panels_to_full(int32_t n, int32_t b, double* a, double* scratch);
// Full to packed by columns (lower when the flag is nonzero: column j holds
// rows j..n-1; upper: rows 0..j) and back.
void full_to_packed(int32_t n, int32_t lower, double* a);
void packed_to_full(int32_t n, int32_t lower, double* a);
// Full to column tiles: each block column's diagonal tile, then the tiles below.
void full_to_column_tiles(int32_t n, int32_t b, double* a, int32_t* length, double* scratch);
void mirror_upper_to_lower(int32_t n, double* a, int32_t ld);
void mirror_lower_to_upper(int32_t n, double* a, int32_t ld);

void copy_block(int32_t m, int32_t n, const double* src, int32_t src_ld, double* dst, int32_t dst_ld);
void copy_block_transposed(int32_t m, int32_t n, const double* src, int32_t src_ld, double* dst,
                           int32_t dst_ld);
void copy_lower_triangle(int32_t n, const double* src, int32_t src_ld, double* dst, int32_t dst_ld);
void copy_upper_triangle(int32_t n, const double* src, int32_t src_ld, double* dst, int32_t dst_ld);
void set_identity(int32_t n, double* a, int32_t ld);
void zero_block(int32_t m, int32_t n, double* a, int32_t ld);
// b -= a
void subtract_block(int32_t m, int32_t n, const double* a, int32_t a_ld, double* b, int32_t b_ld);
// a(i, j) -= x v_i v_j for i >= j, then v <- x v.
void lower_rank1_update(int32_t n, double x, double* v, double* a, int32_t ld);
