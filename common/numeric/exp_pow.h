// Exponential, power and log(1 + x) with the library's own end-of-range rules.
#pragma once

namespace ovr::numeric {

// Floating-point overflow signal: raises FE_OVERFLOW (traps stay masked, so
// control always comes back to the caller).
void raise_overflow_signal();
// Domain signal (a negative base with a non-integral or huge exponent): FE_INVALID.
void raise_domain_signal();

// Limits of safe_exp: above kSafeExpOverflow the overflow signal is raised and the
// largest double returned; below kExpUnderflowLimit (numeric_status.h) the result is 0;
// below kSafeExpUnityLimit in magnitude the result is exactly 1.
inline constexpr double kSafeExpOverflow = 709.78271289339;
inline constexpr double kSafeExpUnityLimit = 2.710505e-20;

// e^x by Cody and Waite's rational form; never denormal; NaN in gives NaN out.
double safe_exp(double x);
// base^exponent: integer exponents by repeated squaring (IEEE infinity on overflow,
// no signal), zero base to any non-zero power is 0, negative base with a non-integral
// exponent raises the domain signal and gives the largest double; non-integral powers
// that overflow give the ordinary missing value, those below 2^-1075 give 0.
double safe_pow(double base, double exponent);
// ln(1 + x), accurate for small |x|.
double log1p_accurate(double x);

}  // namespace ovr::numeric
