// Log-gamma and its relatives: Stirling remainder, log-beta, digamma, trigamma.
#pragma once

namespace ovr::numeric {

// Sentinels of the family (ordinary doubles that callers test for).
inline constexpr double kLogGammaInvalid = -99.0;
inline constexpr double kLogBetaInvalid = 99.0;
inline constexpr double kTrigammaPole = -1e35;

// ln Γ(x); kLogGammaInvalid for x <= 2.225073858507202e-308 (zero, negative, denormal).
double log_gamma(double x);
// ln Γ(x) - ((x - 0.5) ln x - x + ln √(2π)) by six terms of the Stirling series (x >= 10).
double stirling_correction(double x);
// ln B(a, b); kLogBetaInvalid when a <= 0 or b <= 0.
double log_beta(double a, double b);
// ψ(x) into *out; returns 0, or 1 at a pole with the ordinary missing value in *out.
int digamma(double x, double* out);
// ψ'(x); *pole is 0, or 1 at a pole (result kTrigammaPole).
double trigamma(double x, int* pole);
// ln Γ_p(a), the log multivariate gamma; 0, or 1 with the ordinary missing value when
// p <= 0, a - (p - 1)/2 <= 0 or a log-gamma term is invalid.
int log_multivariate_gamma(double a, int p, double* out);
// ψ(a) - ψ(b); 0, or 1 with 0 in *out when either argument is a pole.
int digamma_difference(double a, double b, double* out);

}  // namespace ovr::numeric
