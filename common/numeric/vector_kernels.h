// Vector kernels and dot products over doubles in caller-owned memory.
//
// Packed symmetric storage: element (i, j), j <= i, at i(i+1)/2 + j. Row k
// read as a full symmetric row is the contiguous run (k,0)..(k,k) followed by
// the column run (k+1,k), (k+2,k), ..., whose indices grow by k+1, k+2, ....
//
// Every kernel returns at once (0 for a value kernel) when its count is below
// 1; none allocates, reports or fails.
#pragma once

#include <cstdint>
#include <cstring>

namespace ovr::numeric {

// Bit of the processor-capability word that selects the wide (four-lane)
// variants of the dot kernels.
inline constexpr std::uint32_t kCpuWideVectorBit = 0x20;

// The module-wide processor-capability word (0 until the host binding sets it).
std::uint32_t cpu_capability_word();
void set_cpu_capability_word(std::uint32_t word);

// True when the top 16 bits of the double are all ones: the form of every
// missing value the host produces.
inline bool is_missing_bits(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits >> 48) == 0xFFFFu;
}

double dot_product(const double* x, const double* y, std::int64_t n);
// Same sum with four lane-wise partial sums (may differ in the last bits).
double dot_product_wide(const double* x, const double* y, std::int64_t n);
double dot_product_strided(const double* x, std::int64_t stride, const double* y, std::uint64_t n);
double dot_product_two_strides(const double* x, const double* y, int n, int incx, int incy);
double dot_product_common_stride(const double* x, const double* y, int n, int inc);

// Sum over j < n of A(k,j)·x[j], row_start pointing at (k,0) of packed A.
double dot_packed_row(const double* row_start, std::int64_t k, const double* x, std::int64_t n);
// The same walk choosing the two- or four-lane contiguous part explicitly.
double dot_packed_row_lanes(const double* row_start, std::int64_t k, const double* x,
                            std::int64_t n, bool wide);
double dot_packed_row_strided(const double* row_start, std::int64_t k, const double* x,
                              std::int64_t stride, std::uint32_t n);
// Element (i,j) of A·B: rowI at (i,0) of packed A, rowJ at (j,0) of packed B.
double packed_rows_dot(const double* row_i, int i, const double* row_j, int j, int n);
// Sum over m = j .. n-1 of L(m,j)·x[m], diag pointing at (j,j) of packed L.
double lower_column_dot(const double* diag, int j, const double* x, int n);

double scaled_norm(int n, int stride, const double* x);
double max_abs_strided(const double* x, int stride, int n);
void scale_vector(double* dst, const double* src, int n, double a);
double vector_sum(const double* x, int n);
void vector_add_scalar(double* dst, const double* src, int n, double a);
void plane_rotation(double* x, int incx, double* y, int incy, int n, double c, double s);
// Adds a·x·x' to the lower triangle of packed A; 0 (A untouched) when a or an
// x_i is missing or a is 0, else 1 (also when n < 1).
int packed_rank1_update_guarded(const double* x, int n, double a, double* A);

// e^x - 1, accurate near 0.
double expm1_accurate(double x);

}  // namespace ovr::numeric
