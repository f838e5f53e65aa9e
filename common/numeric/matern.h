// The Matern correlation ρ(d) = 2^(1-ν)/Γ(ν) d^ν K_ν(d) (ρ(0) = 1) and its first and
// second derivatives in ν and d, all from one trapezoidal integration of the integral
// representation ρ(d) = d^(2ν) e^-d / Γ(2ν) ∫₀^∞ e^(-ds) (s(2 + s))^(ν - 1/2) ds.
#pragma once

#include <cstdint>

#include "common/numeric/trapezoid.h"

namespace ovr::numeric {

inline constexpr double kMaternMaxNu = 1e8;
inline constexpr double kMaternMinNu = 1.053671212772351e-8;

struct MaternEval {
    std::int32_t order;  // 0 value; 1 and first derivatives; 2 and second derivatives
    double nu;           // smoothness
    double distance;     // d
    double value;
    double* first;  // -> d_nu after a successful order >= 1, else null
    double d_nu, d_d;
    double* second;  // -> d_nu_nu after a successful order 2, else null
    double d_nu_nu, d_nu_d, d_d_d;
    std::uint8_t requested_only;  // non-zero: integrate only what the order needs
    // Work fields of one evaluation.
    double two_nu, log_prefactor, nu_minus_half, psi_two_nu, trigamma_two_nu;
    double saved_nu, saved_distance, log_d, two_nu_over_d, v, inv_d, u, p, q, r;
    double k_nu, k_d, k_p, k_q, k_r;
    std::int32_t integer_nu;  // out: 1 when ν is a whole number
};

// 0 on success; 1 for a bad order, ν above kMaternMaxNu or below kMaternMinNu, or a
// failure of the first integration pass; the integrator's statuses 2 to 6 and 100000
// otherwise (the value and derivatives then hold the ordinary missing value).
std::int32_t matern_correlation(MaternEval* request);
// The integrand: the value and derivative components at s (run->settings->user_data
// is the MaternEval). Returns 1 without writing when the exponent is out of range.
std::int32_t matern_integrand(void* unused, double s, double* out, TrapezoidRun* run);

}  // namespace ovr::numeric
