/*
 * Evaluates the nonzero B-spline basis at one point by locating the knot interval, clamping x and
 * raising the degree one step at a time. The search only moves *position forward, so a caller can
 * reuse it for ascending x but must reset it before a smaller one.
 */
#include "common/numeric/bspline.h"

#include <algorithm>

namespace ovr::numeric {

std::int32_t bspline_basis(double x, std::int32_t degree, std::int32_t knot_count,
                           std::int32_t* position, const double* knots, double* basis,
                           double* right, double* left) {
    // Keeps p + degree - 1 at most knot_count - 1, the last knot that the recurrence may read.
    const std::int32_t limit = knot_count - std::max<std::int32_t>(degree, 1);
    while (*position < limit && x >= knots[*position]) ++*position;
    const std::int32_t p = *position;
    std::int32_t result = kBsplineInside;
    if (x > knots[p]) {
        result = kBsplineAbove;
        x = knots[p];
    } else if (degree != 0 && x < knots[degree - 1]) {
        result = kBsplineBelow;
        x = knots[degree - 1];
    }
    basis[0] = 1.0;
    for (std::int32_t j = 0; j < degree; ++j) {
        right[j] = knots[p + j] - x;
        left[j] = x - knots[p - 1 - j];
        double saved = 0.0;
        // For degree 1 between knots 0 and 1, x = 0.25 gives right = 0.75 and left = 0.25, so
        // basis becomes {0.75, 0.25}.
        for (std::int32_t r = 0; r <= j; ++r) {
            const double s = right[r] + left[j - r];
            const double term = s != 0.0 ? basis[r] / s : 0.0;
            basis[r] = saved + right[r] * term;
            saved = left[j - r] * term;
        }
        basis[j + 1] = saved;
    }
    return result;
}

}  // namespace ovr::numeric
