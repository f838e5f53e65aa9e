// The signed power of a correlation parameter that the serial and spatial
// covariance structures raise to a lag or a distance, and its first and
// second derivatives in the parameter. Shared by both procedures.
//
// S(rho, t) = |rho|^t, taken as exp(t ln|rho|), times cos(pi t) when rho < 0
// (so a whole t gives the sign (-1)^t); 0 when |rho| <= tol. The caller passes
// log_abs = ln|rho|, computed once per element when |rho| > tol. The
// derivatives follow the same rule: S' = t S(rho, t - 1), S'' = t (t - 1)
// S(rho, t - 2). None of the three has a shortcut for small whole t: callers
// that want exact values at t = 1 or 2 apply them themselves.
#pragma once

#include <cmath>

#include "common/numeric/exp_pow.h"

namespace ovr::numeric {

// ln|rho| when |rho| > tol, else 0 (every power is then 0 anyway).
inline double signed_power_log(double rho, double tol) {
    return std::fabs(rho) > tol ? std::log(std::fabs(rho)) : 0.0;
}

inline double signed_power_term(double rho, double log_abs, double t, double tol) {
    if (!(std::fabs(rho) > tol)) return 0.0;
    double v = safe_exp(t * log_abs);
    if (rho < 0.0 && v != 0.0) v *= std::cos(M_PI * t);
    return v;
}

inline double signed_power(double rho, double log_abs, double t, double tol) {
    return signed_power_term(rho, log_abs, t, tol);
}

inline double signed_power_d1(double rho, double log_abs, double t, double tol) {
    if (!(std::fabs(rho) > tol)) return 0.0;
    return t * signed_power_term(rho, log_abs, t - 1.0, tol);
}

inline double signed_power_d2(double rho, double log_abs, double t, double tol) {
    if (!(std::fabs(rho) > tol)) return 0.0;
    return t * (t - 1.0) * signed_power_term(rho, log_abs, t - 2.0, tol);
}

}  // namespace ovr::numeric
