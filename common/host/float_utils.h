// Floating-point utilities on the bits of IEEE 754 doubles.
#pragma once

#include <cstdint>

// Statuses of power_checked.
inline constexpr int32_t kPowerOk = 0;
inline constexpr int32_t kPowerOverflow = 1;
inline constexpr int32_t kPowerNegativeBase = 2;  // negative x, non-integral y
inline constexpr int32_t kPowerZeroBase = 3;      // zero x, y zero, negative or not a number

// x to the power y with a status; for statuses 1 to 3 the result is the ordinary
// missing value.
double power_checked(double x, double y, int32_t* status);

// x times 2^n, by the exponent field. A zero comes back unchanged; an exponent
// below the range gives a zero and one above it an infinity (raising the overflow
// flag), each with the sign of x. An exponent field of 0 gives the subnormal bit
// pattern without renormalising.
double scale_by_power2(double x, int32_t n);

// The mantissa of x in [0.5, 1) with the sign of x, and e with x = m * 2^e; for a
// zero x, e = 0 and x is returned.
double split_exponent(double x, int32_t* exponent);

// 1 when any of the n doubles is a NaN.
int32_t has_nan(const double* values, int64_t n);
// 1 when any of the n doubles has its top 16 bits all ones (a special missing value).
int32_t has_negative_nan(const double* values, int64_t n);

// The ordinary missing value as a double.
double missing_value();
