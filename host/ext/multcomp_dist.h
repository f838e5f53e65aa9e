// Distributions of multiple comparisons: the studentized range, the studentized
// maximum modulus, the product-correlation (Dunnett) maximum, and multivariate
// normal and t probabilities by separation of variables over randomised lattice
// rules. A degrees-of-freedom value that is not finite and positive means the
// normal reference (no chi divisor).
#pragma once

#include <cstdint>

namespace host::ext::multcomp {

// True when df means "no chi divisor": NaN, infinite or beyond 1e7.
bool isNormalReference(double df);

// ∫ g(s) f(s) ds over the density of s = χ_df / √df, for g rising from 0 to 1 in
// s (a cumulative probability of some statistic scaled by s). With the normal
// reference this is g(1).
using ScaleFunction = double (*)(double s, const void* data);
double chiMixture(double df, ScaleFunction g, const void* data);

// Studentized range of k means: P(range / s <= q) and its quantile.
double ptukey(double q, int32_t k, double df);
double qtukey(double p, int32_t k, double df);

// Studentized maximum modulus of m independent normals: P(max |Z_i| / s <= c);
// one-sided: P(max Z_i / s <= c). With its quantile.
double psmm(double c, int32_t m, double df, bool twoSided);
double qsmm(double p, int32_t m, double df, bool twoSided);

// Maximum of standard normals with correlation λ_i λ_j (|λ_i| < 1), over s:
// P(max |Z_i| / s <= c) two-sided, P(max Z_i / s <= c) one-sided; with its quantile.
double pproduct(double c, int32_t m, const double* lambda, double df, bool twoSided);
double qproduct(double p, int32_t m, const double* lambda, double df, bool twoSided);

// The one-factor fit of a correlation matrix (n x n, full): λ with λ_i λ_j closest
// to the off-diagonal entries, each |λ_i| kept below 1.
void oneFactorFit(int32_t n, const double* corr, double* lambda);

// P(lower_i <= X_i <= upper_i for all i) for X multivariate t with df degrees of
// freedom (normal when isNormalReference(df)) and correlation corr (n x n, full,
// positive semi-definite; singular allowed). Infinite limits are allowed.
struct MvtResult {
    double value;
    double error;    // three standard errors over the randomisations
    int32_t status;  // 0; 1 accuracy not reached; 2 bad input
};
MvtResult pmvt(int32_t n, const double* corr, const double* lower, const double* upper, double df,
               double abseps, int64_t maxPoints);

// The c with P(max |X_i| <= c) = p (two-sided) or P(max X_i <= c) = p, by root
// finding on pmvt with fixed lattice shifts. NaN when it cannot be found.
double qmvtMax(double p, int32_t n, const double* corr, double df, bool twoSided, double abseps);

// Φ⁻¹(p) for 0 < p < 1: a rational start refined by two Halley steps.
double fastNormalQuantile(double p);

// Student t: upper tail and quantile (normal reference when df is not finite).
double tUpper(double t, double df);
double tQuantile(double p, double df);

}  // namespace host::ext::multcomp
