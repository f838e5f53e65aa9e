// Serial correlations scaled by the structure's variance: AR(1) (rho^lag,
// the power tail of SP(POW) at distance |a - b|) and ARMA(1,1) (gamma at lag
// 1, gamma rho^(lag-1) beyond). Correlation parameters: 0 rho, 1 gamma.
#include <cstdlib>

#include "korvel/covariance/kor_cov_internal.h"

namespace kor_cov_detail {

double serial_corr(const ElemCall& e, std::int32_t order, std::int32_t i, std::int32_t j) {
    const std::int32_t lag = std::abs(e.a - e.b);
    const double rho = e.th[e.v];
    if (lag == 0) return order == 0 ? 1.0 : 0.0;
    if (e.type == kCovAr1) {
        if (order == 0) return rpow(rho, e.L, lag, e.eps);
        if (i != 0) return 0.0;
        return order == 1 ? rpow_d1(rho, e.L, lag, e.eps) : rpow_d2(rho, e.L, lag, e.eps);
    }
    // ARMA(1,1).
    const double gamma = e.th[e.v + 1];
    const double t = lag - 1;
    if (order == 0) return gamma * rpow(rho, e.L, t, e.eps);
    if (order == 1) {
        if (i == 0) return gamma * rpow_d1(rho, e.L, t, e.eps);
        return i == 1 ? rpow(rho, e.L, t, e.eps) : 0.0;
    }
    if (i == 0 && j == 0) return gamma * rpow_d2(rho, e.L, t, e.eps);
    if (i == 1 && j == 0) return rpow_d1(rho, e.L, t, e.eps);
    return 0.0;
}

}  // namespace kor_cov_detail
