// The standard normal distribution and the error-function kernel behind it.
#pragma once

namespace ovr::numeric {

// Values of normal_quantile at p = 0 and p = 1, and its failure value (the
// extreme-tail iteration did not converge). Arguments outside [0, 1] or NaN give
// the ordinary missing value.
inline constexpr double kNormalQuantileAtZero = -37.64030867301702;
inline constexpr double kNormalQuantileAtOne = 7.941345326170997;
inline constexpr double kNormalQuantileFailed = -37.51776241585513;

double normal_cdf(double x);
double normal_quantile(double p);
// ln Φ(x), ln(1 - Φ(x)), ln φ(x); 0, or 1 when the Mills ratio fails (only the log
// density stored).
int normal_log_tails(double x, double* log_lower, double* log_upper, double* log_density);
// (1 - Φ(x)) / φ(x) into *out; 0, or 1 when the continued fraction did not converge.
int mills_ratio(double x, double* out);

double error_function(double x);
double complementary_error_function(double x);

}  // namespace ovr::numeric
