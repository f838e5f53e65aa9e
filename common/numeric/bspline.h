// Nonzero B-spline basis functions of one degree at one point.
#pragma once

#include <cstdint>

namespace ovr::numeric {

inline constexpr std::int32_t kBsplineBelow = -1;
inline constexpr std::int32_t kBsplineInside = 0;
inline constexpr std::int32_t kBsplineAbove = 1;

// Advances *position (callers start it at degree) to the knot interval holding x,
// clamps x into the knot range and writes the degree + 1 nonzero basis values at it
// into basis (they belong to design columns position - degree .. position). right and
// left are work vectors of degree doubles. Returns kBsplineBelow / kBsplineAbove when
// x was clamped, else kBsplineInside. Repeated knots give zero terms, never a division
// by zero.
std::int32_t bspline_basis(double x, std::int32_t degree, std::int32_t knot_count,
                           std::int32_t* position, const double* knots, double* basis,
                           double* right, double* left);

}  // namespace ovr::numeric
