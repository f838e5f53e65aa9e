// ARMA(1,1): gamma rho^(d-1) off the diagonal, scaled by the variance when
// the structure has one.
#include <cmath>
#include <cstdlib>

#include "peltrax/covariance/cov_call.h"

namespace ovr::peltrax::cov_detail {
namespace {

int32_t lag(const ElemCall& e) { return std::abs(e.i - e.j); }

// The correlation (unit variance) and its derivatives in (rho, gamma),
// parameters 0 and 1 counted after the variance.
double corr(const ElemCall& e, int32_t order, int32_t m, int32_t m2) {
    const int32_t d = lag(e);
    const double rho = e.rho;
    const double gamma = e.th[e.G + 1];
    if (order == 0) {
        if (d == 0) return 1.0;
        return d == 1 ? gamma : gamma * S(e, d - 1);
    }
    if (d == 0) return 0.0;
    if (order == 1) {
        if (d == 1) return m == 1 ? 1.0 : 0.0;
        if (d == 2) return m == 0 ? gamma : (m == 1 ? rho : 0.0);
        if (m == 0) return gamma * S1(e, d - 1);
        return m == 1 ? S(e, d - 1) : 0.0;
    }
    if (m == 0 && m2 == 0) return d >= 3 ? gamma * S2(e, d - 1) : 0.0;
    if (m == 0 && m2 == 1) {
        if (d == 2) return 1.0;
        return d >= 3 ? S1(e, d - 1) : 0.0;
    }
    return 0.0;
}

}  // namespace

double arma_value(const ElemCall& e) {
    // At lag 0 the element is the variance itself (the correlation is 1).
    return corr(e, 0, 0, 0) * (e.G ? e.th[0] : 1.0);
}

double arma_d1(const ElemCall& e, int32_t k) {
    if (e.G && k == 0) return corr(e, 0, 0, 0);
    return corr(e, 1, k - e.G, 0) * (e.G ? e.th[0] : 1.0);
}

double arma_d2(const ElemCall& e, int32_t k, int32_t l) {
    if (e.G && k == 0) return l == 0 ? 0.0 : corr(e, 1, l - e.G, 0);
    return corr(e, 2, k - e.G, l - e.G) * (e.G ? e.th[0] : 1.0);
}

}  // namespace ovr::peltrax::cov_detail
