// LU decomposition with partial pivoting and a decimal determinant.
#pragma once

#include <cstdint>

namespace ovr::numeric {

// Determinant as mantissa·10^exponent, 1 <= |mantissa| < 10 unless 0.
struct DecimalDeterminant {
    double mantissa;
    double exponent;
};

// Returned when the determinant of a matrix without singular pivots is NaN
// or infinite; the record is then (0, 0).
inline constexpr int kLuDeterminantNotFinite = -1;

// Factors the n x n matrix A (by rows, leading dimension lda) in place:
// multipliers stored negated below the diagonal, U on and above it;
// pivots[i] is the row chosen for column i. Returns the number of pivots of
// magnitude at or below the tolerance (the record is then (0, 0)), or
// kLuDeterminantNotFinite. det may be null.
int lu_decompose(int n, int lda, double tolerance, DecimalDeterminant* det, double* A,
                 std::int32_t* pivots);

}  // namespace ovr::numeric
