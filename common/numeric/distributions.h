// Incomplete gamma and beta functions and the chi-square, t, F and beta
// distributions built on them. Every routine is pure; failures come back as the
// status or the sentinel documented on each routine, and arguments outside the
// domain (NaN included) always take the failure path, never a plausible value.
#pragma once

namespace ovr::numeric {

// Sentinels of f_upper_prob (callers treat a negative result as missing).
inline constexpr double kFProbBadArgument = -1.0;
inline constexpr double kFProbFailed = -2.0;
// Value stored in both tails by a failing incomplete_gamma.
inline constexpr double kIncompleteGammaFailed = -2.0;

// P(shape, x), Q = 1 - P and the gamma density x^(shape-1) e^-x / Γ(shape).
// 0 on success; 1 (lower = upper = -2, density = 0) for shape < 0, x < 0, NaN or
// no convergence.
int incomplete_gamma(double x, double shape, double* lower, double* upper, double* density);
// I_x(a, b) and the beta density. 0 on success; 1 (nothing stored) when a or b
// exceeds 2147483647; -1 (value -1, density 0) for a bad argument or no convergence.
int incomplete_beta(double x, double a, double b, double* value, double* density);

// P(X > x) for a chi-square variable with df (real, not truncated) degrees of
// freedom; the ordinary missing value when the incomplete gamma function fails.
double chisq_upper_prob(double x, double df);
// P(F > f) for F(df1, df2); kFProbBadArgument for f < 0, df1 <= 0, df2 <= 0 or NaN;
// kFProbFailed when the incomplete beta function fails.
double f_upper_prob(double f, double df1, double df2);

// Quantiles: 0 with the quantile in *out; 1 on a bad argument or failure.
int chisq_quantile(double p, double df, double* out);
int t_quantile(double p, double df, double* out);
// On failure of the iteration *out is -1.
int beta_quantile(double p, double a, double b, double* out);

}  // namespace ovr::numeric
