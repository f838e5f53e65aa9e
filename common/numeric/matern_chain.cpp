/*
 * Turns partial derivatives in smoothness and scaled distance into those in smoothness and range,
 * by differentiating the scaled distance in closed form and applying the chain rule.
 */
#include "common/numeric/matern_chain.h"

#include <algorithm>
#include <cmath>

namespace ovr::numeric {

double matern_scaled_distance(double d, double a, double nu, double min_x) {
    return std::max(min_x, 2.0 * d * std::sqrt(nu) / a);
}

void matern_range_chain(double d, double a, double nu, std::int32_t order, const MaternPartials& m,
                        MaternRangePartials* out) {
    *out = MaternRangePartials{};
    out->value = m.value;
    if (order < 1) return;
    const double r = d / a;
    const double sn = std::sqrt(nu);
    // xa and xn are the derivatives of x = 2 r sqrt(nu) in a and nu: d = 3, a = 6, nu = 4 gives x
    // = 2, xa = -1/3 and xn = 0.25.
    const double xa = -2.0 * r * sn / a;
    const double xn = r / sn;
    out->d_nu = m.d_nu + m.d_x * xn;
    out->d_a = m.d_x * xa;
    if (order < 2) return;
    const double xaa = 4.0 * r * sn / (a * a);
    const double xan = -r / (a * sn);
    const double xnn = -0.5 * r / (nu * sn);
    out->d_a_a = m.d_x_x * xa * xa + m.d_x * xaa;
    out->d_a_nu = (m.d_nu_x + m.d_x_x * xn) * xa + m.d_x * xan;
    out->d_nu_nu = (2.0 * m.d_nu_x + m.d_x_x * xn) * xn + m.d_x * xnn + m.d_nu_nu;
}

}  // namespace ovr::numeric
