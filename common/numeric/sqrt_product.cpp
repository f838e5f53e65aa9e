/*
 * Differentiates sqrt(AB) in closed form, with the index k, or the pair k and l, picking the
 * formula. No state is kept between calls.
 */
#include "common/numeric/sqrt_product.h"

#include <algorithm>
#include <cmath>

namespace ovr::numeric {
namespace {

// A NaN theta passes through, since std::max keeps its first argument when the comparison is
// false.
double floored(const double* theta, std::int32_t i, double floor) {
    return std::max(std::fabs(theta[i]), floor);
}

}  // namespace

double sqrt_product_partial_alt(const double* theta, std::int32_t i, std::int32_t j, double floor,
                                std::int32_t k) {
    if (k != i && k != j) return 0.0;
    const double a = floored(theta, i, floor);
    const double b = floored(theta, j, floor);
    return k == i ? 0.5 * std::sqrt(b / a) : 0.5 * std::sqrt(a / b);
}

double sqrt_product_partial(const double* theta, std::int32_t i, std::int32_t j, double floor,
                            std::int32_t k) {
    if (k != i && k != j) return 0.0;
    const double a = floored(theta, i, floor);
    const double b = floored(theta, j, floor);
    // Magnitudes 4 and 9 give 0.5 sqrt(9/4) = 0.75 for k = i.
    const double ratio = k == i ? b / a : a / b;
    return 0.5 * std::sqrt(std::fabs(ratio));
}

double sqrt_product_second_partial(const double* theta, std::int32_t i, std::int32_t j,
                                   double floor, std::int32_t k, std::int32_t l) {
    const double a = floored(theta, i, floor);
    const double b = floored(theta, j, floor);
    if (k == l) {
        if (k == i) return -0.25 * std::sqrt(b / (a * a * a));
        if (k == j) return -0.25 * std::sqrt(a / (b * b * b));
        return 0.0;
    }
    // The mixed derivative takes k and l in either order; magnitudes 4 and 9 give 0.25 / 6.
    if ((k == i && l == j) || (k == j && l == i)) return 0.25 / std::sqrt(a * b);
    return 0.0;
}

}  // namespace ovr::numeric
