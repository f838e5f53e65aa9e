// Utilities for matrices in ordinary compressed-column form (column starts,
// 0-based row indices, values as separate arrays), distinct from the one-array
// sparse storage of sparse_matrix.h. Library facilities: the procedure itself
// does not call them.
#pragma once

#include <cstdint>

namespace korvel::matrix {

// Output of the extraction routines.
struct KorCscRecord {
    int64_t reserved;  // neither read nor written here
    int32_t count;     // expected entry count (valued extraction), written by the split
    int32_t* starts;
    int32_t* rows;
    double* values;
};

// The allocate and release operations of the library handle's allocator.
struct KorCscAllocator {
    void* object;
    void* (*allocate)(void* object, int64_t bytes, int32_t flags);
    void (*release)(void* object, void* block);
};

// Column k = entries of source column perm[k] with inv[row] >= k (lower) or
// <= k (upper), rows renumbered by inv. 0, or 2 when the number written differs
// from record->count (the record is filled all the same).
int32_t csc_extract_lower_permuted(int32_t n, const int32_t* starts, const int32_t* rows,
                                   const double* values, KorCscRecord* record, const int32_t* perm,
                                   const int32_t* inv);
int32_t csc_extract_upper_permuted(int32_t n, const int32_t* starts, const int32_t* rows,
                                   const double* values, KorCscRecord* record, const int32_t* perm,
                                   const int32_t* inv);
// Pattern only; mode 1 both strict triangles, mode 0 the upper one only.
void csc_split_triangles_permuted(int32_t n, const int32_t* starts, const int32_t* rows,
                                  int32_t mode, KorCscRecord* upper, KorCscRecord* lower,
                                  const int32_t* perm, const int32_t* inv);
// The lower triangle of P A P' from a matrix holding either triangle.
void csc_symmetric_permute(int32_t n, const int32_t* starts, const int32_t* rows,
                           const double* values, const int32_t* inv, int32_t* starts_out,
                           int32_t* rows_out, double* values_out);
// Both triangles in one block from the allocator (values, rows, starts). 0, or
// 1 when the block would exceed 2147483647 bytes or cannot be had.
int32_t csc_expand_symmetric(int32_t n, const int32_t* starts, const int32_t* rows,
                             const double* values, int32_t** starts_out, int32_t** rows_out,
                             double** values_out, int32_t* work, const KorCscAllocator* allocator);
void csc_lower_to_dense(int32_t n, const int32_t* starts, const int32_t* rows, const double* values,
                        double* dense);
void csc_upper_to_packed(int32_t n, const int32_t* starts, const int32_t* rows,
                         const double* values, double* packed);
void csc_split_upper_diagonal(int32_t n, int32_t* starts, int32_t* rows, double* values,
                              double* diagonal);
void csc_sym_matvec_upper(int32_t n, const int32_t* starts, const int32_t* rows,
                          const double* values, const double* diagonal, const double* x, double* y);
double csc_sym_norm1(int32_t n, const int32_t* starts, const int32_t* rows, const double* values);
double csc_backward_error(int32_t n, const int32_t* starts, const int32_t* indices,
                          const double* values, const double* x, int32_t stride, const double* b);
int32_t csc_is_symmetric(int32_t m, int32_t n, const int32_t* starts, const int32_t* rows,
                         const double* values);
void forest_postorder(int32_t root_count, const int32_t* roots, int32_t* first_child,
                      const int32_t* next_sibling, int32_t* postorder, int32_t* stack);

}  // namespace korvel::matrix
