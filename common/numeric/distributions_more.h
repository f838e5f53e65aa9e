// Further distribution routines: inverse Gaussian and normal-interval probabilities,
// normal mixtures, the noncentral chi-square distribution, request-record solvers for
// the gamma, beta and noncentral chi-square distributions, the modified Bessel
// function I_ν and one-dimensional solvers.
#pragma once

#include <cstdint>

namespace ovr::numeric {

// ---------------------------------------------------------------- elementary
// Φ(√(λ/x)(x - 1)) + e^(2λ) Φ(-√(λ/x)(x + 1)): inverse Gaussian, mean 1, shape λ;
// 0 for x <= 0; the ordinary missing value for λ <= 0 or NaN.
double inverse_gaussian_cdf(double x, double lambda);
// P(b < Z < a) for a standard normal Z; d = a - b (a Taylor form when |d| < 1e-4).
double normal_interval_prob(double a, double b, double d);
// ln of the gamma density (scale 1) at x: 0, or 1 when x < 0, shape <= 0 or NaN. At
// x = 0 the value is 0 for shape 1 and the ordinary missing value otherwise.
std::int32_t log_gamma_density(double x, double shape, double* out);

// ---------------------------------------------------------------- Bessel I
inline constexpr std::int32_t kBesselValue = 0;
inline constexpr std::int32_t kBesselLog = 1;
inline constexpr std::int32_t kBesselScaled = 2;  // I_ν(x) e^-x

struct BesselRequest {
    double x;   // >= 0
    double nu;  // >= 0
    std::int32_t mode;
    double result;
};
// 0, or 1 for a bad argument or mode or when the series would need too many terms.
std::int32_t bessel_i(BesselRequest* request);

// ---------------------------------------------------------------- solvers
// Solves T(F(θ)) = T(target) for θ above lower_limit, T by kind: 0 the identity, 1 the
// logarithm, 2 ln(1 - ·) (for targets near 1). The evaluation callback gives F(θ) and,
// when it can, dF/dθ (NaN otherwise); the start callback the first θ.
inline constexpr std::int32_t kSolveDirect = 0;
inline constexpr std::int32_t kSolveLog = 1;
inline constexpr std::int32_t kSolveLogComplement = 2;
inline constexpr double kSolverMinTolerance = 1.053671212772351e-8;

struct DistributionSolver;
using SolverStart = std::int32_t (*)(DistributionSolver* solver, double* theta);
using SolverEvaluate = std::int32_t (*)(DistributionSolver* solver, double theta, double* f,
                                        double* derivative);

struct DistributionSolver {
    std::int32_t kind;
    double target;
    double tolerance;    // relative in θ; raised to kSolverMinTolerance
    double lower_limit;  // θ must stay above it
    SolverStart start;
    SolverEvaluate evaluate;
    void* data;
    double result;
    std::int32_t evaluations;
};
// 0 with result; 1 for a bad kind, a callback failure or no convergence.
std::int32_t distribution_solver(DistributionSolver* solver);

// Zero of a callback in one variable.
inline constexpr std::int32_t kSearchUnbounded = 1;
inline constexpr std::int32_t kSearchLowerBounded = 2;
inline constexpr std::int32_t kSearchBracketed = 3;

using SearchCallback = double (*)(double x, void* data, std::int32_t* status);

struct SearchRecord {
    std::int32_t mode;
    SearchCallback callback;
    void* data;
    double lower, upper;  // lower for modes 2 and 3, upper for mode 3
    double start;
    std::int32_t evaluation_limit;  // set to 10000 by search_1d
    std::int32_t evaluations;
    double result;  // out
    double value;   // out: the callback at result
};
// Brackets a sign change from the start (flag 1 upward, 0 downward) and narrows it by
// bisection; 0 with the result in the record, or 1.
std::int32_t search_1d_bracket(SearchRecord* search, std::int32_t upward);
// 0 with result, or 1 for a bad mode, a callback failure or no sign change found.
std::int32_t search_1d(SearchRecord* search);

// ---------------------------------------------------------------- normal mixture
inline constexpr std::int32_t kMixturePrepared = 1;
inline constexpr std::int32_t kMixtureQuantile = 2;     // mode: quantile of probability
inline constexpr std::int32_t kMixtureLogQuantile = 4;  // mode: quantile of ln probability

struct NormalMixture {
    std::int32_t flags;  // kMixturePrepared once normalised and sorted
    std::int32_t mode;   // kMixtureQuantile, kMixtureLogQuantile, else log probabilities
    std::int32_t count;
    double* weights;  // normalised and sorted with the means on first use
    double* means;
    double* sds;
    double x;                                  // point in, or quantile out
    double probability;                        // p, or ln p
    double log_lower, log_upper, log_density;  // out
    std::int32_t status;                       // out: 0, or 1
};
void normal_mixture(NormalMixture* request);
std::int32_t normal_mixture_quantile(NormalMixture* request);
std::int32_t normal_mixture_log_probs(NormalMixture* request);

// ---------------------------------------------------------------- noncentral chi-square
// Tails P(X <= x), P(X > x): 0; 1 for a bad argument or a failed incomplete gamma; -1
// when the sum did not converge within 999 terms (tails left missing).
std::int32_t noncentral_chisq_cdf(double x, double df, double nc, double* lower, double* upper);

// Flag bits of the noncentral request: the quantities given. With x, df and nc given
// the tails and density are computed; with three given including the probability the
// fourth is solved for.
inline constexpr std::int32_t kGivenX = 1;
inline constexpr std::int32_t kGivenDf = 2;
inline constexpr std::int32_t kGivenNc = 4;
inline constexpr std::int32_t kGivenProbability = 8;

struct NoncentralChisqRequest {
    std::int32_t flags;
    double x, df, nc;
    double probability;                        // lower tail
    double tolerance;                          // at least 8.881784197001256e-16
    double log_lower, log_upper, log_density;  // out
};
std::int32_t noncentral_chisq_solve(NoncentralChisqRequest* request);
std::int32_t noncentral_chisq_series(NoncentralChisqRequest* request);
std::int32_t noncentral_chisq_probs(NoncentralChisqRequest* request);

// ---------------------------------------------------------------- gamma and beta
inline constexpr std::int32_t kWantTails = 1;
inline constexpr std::int32_t kWantDensity = 2;
inline constexpr std::int32_t kWantQuantile = 4;
inline constexpr std::int32_t kWantQuantileOfLog = 8;  // gamma only: probability holds ln p

struct GammaDistRequest {
    std::int32_t flags;
    double x, shape;
    double probability;
    double tolerance;
    double log_lower, log_upper, log_density;  // out
    double quantile;                           // out
};
// 1 for a bad request (flags outside 1..15, both quantile bits, bad arguments, failure).
std::int32_t gamma_dist_solve(GammaDistRequest* request);

struct BetaDistRequest {
    std::int32_t flags;  // kWantTails, kWantDensity, kWantQuantile
    double x, a, b;
    double probability;
    double tolerance;
    double lower, upper, density, quantile;  // out
};
std::int32_t beta_dist_solve(BetaDistRequest* request);

}  // namespace ovr::numeric
