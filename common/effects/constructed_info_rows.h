// The row contents of the constructed-effect information tables: the values
// text of a level list, the knot rows, the supporting knots of B-spline
// columns and the columns of truncated power functions. Record-neutral: the
// output requests that carry them are built elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovr::effects {

// Longest values text of a level list.
inline constexpr int32_t kLevelValuesLimit = 253;
// Widest "WD" attribute of a level list.
inline constexpr int32_t kLevelValuesWidthLimit = 50;

// The labels joined by the separator; "..." once the next label would not fit;
// empty when the first label alone is too long.
std::string level_values_text(const std::vector<std::string>& labels, char separator);

// 1 when knot k of K (degree d) is a boundary knot.
int knot_is_boundary(int32_t k, int32_t K, int32_t d);

// One column of a B-spline basis and the knots that support it.
struct BSplineColumnRow {
    int32_t start_knot = 0;
    int32_t end_knot = 0;
    double left = 0;
    double right = 0;
    std::string supporting;  // blank-filled to the width
};

// Width of the supporting-knots text for K knots of degree d.
int32_t supporting_knots_width(int32_t K, int32_t d);

// The rows of one scale: K knots X, degree d, variable minimum lo.
std::vector<BSplineColumnRow> bspline_column_rows(const std::vector<double>& X, int32_t d,
                                                  double lo, int32_t width);

// One column of a truncated power basis: its power and break knot (the
// special missing value ._ for the intercept and power columns).
struct PowerColumnRow {
    int32_t column = 0;
    int32_t power = 0;
    double break_knot = 0;
};

// power_terms: 2 intercept and powers, 1 powers only, 0 neither. Natural
// splines have one power column and columns for the first K - 2 knots only.
std::vector<PowerColumnRow> power_column_rows(const std::vector<double>& knots, int32_t d,
                                              int32_t power_terms, bool natural,
                                              double break_missing);

// Sum and sum of squares of a variable from the moments of its deviations
// from the midpoint c: W the sum of weights, S1 and S2 the deviations' sums.
inline double scaling_sum(double W, double c, double S1) { return W * c + S1; }
inline double scaling_sum_squares(double W, double c, double S1, double S2) {
    return c * (2 * S1 + W * c) + S2;
}

}  // namespace ovr::effects
