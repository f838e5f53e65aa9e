// Numerical derivatives of the objective (PNUMDER): central differences of
// the objective for the gradient and of the objective pairs for the Hessian,
// evaluated through kor_objective_at_params at the current parameters.
#include <algorithm>
#include <cmath>

#include "korvel/estimation/kor_fit.h"
#include "korvel/estimation/kor_linear.h"

using kor_linear::pk;

namespace {

double at(KorEstimationState* s, const double* base, int32_t k, int32_t a, double da, int32_t b,
          double db) {
    for (int32_t i = 0; i < k; ++i) s->cov_parms[i] = base[i];
    if (a >= 0) s->cov_parms[a] += da;
    if (b >= 0) s->cov_parms[b] += db;
    return kor_objective_at_params(s);
}

}  // namespace

int32_t kor_numerical_derivatives(KorEstimationState* s, double* gradient, double* hessian) {
    const int32_t k = s->cov_parm_count;
    double* base = s->bounded_work;  // k values of room
    for (int32_t i = 0; i < k; ++i) base[i] = s->cov_parms[i];
    const double f0 = at(s, base, k, -1, 0, -1, 0);
    // Steps scaled to each parameter (cube root of the precision for first
    // differences, fourth root for second).
    auto step = [&](int32_t i, double power) {
        return std::pow(2.220446049250313e-16, power) * std::max(std::fabs(base[i]), 1e-2);
    };
    for (int32_t a = 0; a < k; ++a) {
        const double h = step(a, 1.0 / 3.0);
        gradient[a] = (at(s, base, k, a, h, -1, 0) - at(s, base, k, a, -h, -1, 0)) / (2 * h);
    }
    for (int32_t a = 0; a < k; ++a) {
        const double ha = step(a, 0.25);
        for (int32_t b = 0; b <= a; ++b) {
            const double hb = step(b, 0.25);
            double v;
            if (a == b) {
                v = (at(s, base, k, a, ha, -1, 0) - 2 * f0 + at(s, base, k, a, -ha, -1, 0)) /
                    (ha * ha);
            } else {
                v = (at(s, base, k, a, ha, b, hb) - at(s, base, k, a, ha, b, -hb) -
                     at(s, base, k, a, -ha, b, hb) + at(s, base, k, a, -ha, b, -hb)) /
                    (4 * ha * hb);
            }
            hessian[pk(a, b)] = v;
        }
    }
    at(s, base, k, -1, 0, -1, 0);  // the record back at the parameters
    return std::isfinite(f0) ? 0 : 1;
}
