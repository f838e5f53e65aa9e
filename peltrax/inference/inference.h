// What the estimation control calls once the parameters of a fit are final:
// the final solution with the covariance of the estimates, and the post-fit
// statistics (information, rank, residual degrees of freedom).
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

struct PelFitContext;
struct PelFitSummary;

// The covariance of the estimates at the final parameters: the optimiser's
// inverse Hessian over the fixed effects (times the Pearson scale factor when
// one is in force), replaced by the empirical covariance when EMPIRICAL is in
// force (the fit context's empirical_covariance holds the kind plus one).
// 0, or 1 when the optimiser's Hessian request fails.
int32_t final_solution(PelFitContext* ctx);

// The empirical covariance by subjects after a pseudo-likelihood fit, from
// the subjects of the final linear mixed model, into fixed_covariance (over
// the non-singular fixed-effects columns, on the data's scale). 0 when
// formed; kPlEmpiricalNotFormed with one subject or no fixed effects,
// kPlEmpiricalLoadFailed when a subject cannot be loaded, kPlEmpiricalFailed
// when a V, a decomposition or the MBN correction fails.
int32_t pl_empirical_covariance(PelFitContext* ctx);
inline constexpr int32_t kPlEmpiricalNotFormed = 1;
inline constexpr int32_t kPlEmpiricalLoadFailed = 2;
inline constexpr int32_t kPlEmpiricalFailed = 30;

// Under EMPIRICAL, when the sandwich is not formed: message 839/875 and the
// fit's covariance stays model-based (and is labelled so).
void empirical_not_formed(PelFitContext* ctx);

// The empirical covariance of all parameters after a LAPLACE or QUAD fit,
// from the subjects' gradients of their log marginal likelihoods: A B A
// with A the model-based covariance in fixed_covariance and B the sum of
// the gradients' outer products; DF scales it by d/(d - 1) for d subjects,
// MBN takes the engine's small-sample corrected form (the plain sandwich
// with 839/752 when that fails). It replaces fixed_covariance; when it
// cannot be formed (one subject, no gradient of a subject, a failed
// evaluation) 839/875 says so and the model-based covariance stays. 0.
int32_t integral_empirical_covariance(PelFitContext* ctx);

// The sandwich core: the meat (packed n) from the scores of `subjects`
// subjects (n values each; a subject with a score that is not finite adds
// nothing), and `result` = model x meat x model. `work` holds n x n values;
// `used` the subjects that added.
void integral_sandwich(const double* model, const double* scores, int32_t subjects, int32_t n,
                       double* meat, double* result, double* work, int32_t* used);

// The information matrix of the fixed effects, its rank and the residual
// degrees of freedom N - rank. 0, or 1 when an observation cannot be loaded.
int32_t post_fit_statistics(PelFitContext* ctx);

// The asymptotic covariance of the covariance parameters of a
// pseudo-likelihood fit into covparm_asy_cov: twice the inverse Hessian of
// the final linear mixed model's -2 log L, moved to (theta, phi) when the
// scale is profiled. The fit's solutions and criterion are left as they
// were. 0; a missing value in the Hessian ends the step.
int32_t pl_covparm_covariance(PelFitContext* ctx);

// The COVTEST statements of the group after a pseudo-likelihood fit: the
// table Covtests with one row per test; the fit is left as it was. 0.
int32_t covtest_statements(PelFitContext* ctx);

// What the COVTEST statements ask of the CovParms table: WALD the Wald Z
// tests, CL with TYPE=WALD (or no type) or ALPHA= alone the Wald limits, at
// the level ALPHA= gives.
struct CovtestWaldRequests {
    bool z = false;
    bool cl = false;
    double alpha = 0.05;
};
CovtestWaldRequests covtest_wald_requests(const PelFitContext* ctx);
// The same requests put into a fit's summary, whatever the method.
void covtest_summary_requests(const PelFitContext* ctx, PelFitSummary* s);

// What COVTEST CL(TYPE=PLR | ELR) asks of the CovParms table: likelihood-
// ratio limits, profile or estimated, of one side (-1 lower, 1 upper) or
// both (0), at the level 1 - alpha.
struct CovparmLrRequest {
    bool wanted = false;
    bool profile = false;
    bool both_types = false;    // both types asked for: the step stops
    bool alpha_outside = false;  // ALPHA= not in (0, 1): 0.05 with a note
    int32_t sides = 0;
    double alpha = 0.05;
    double tolerance = 1.110223024625157e-12;
};
CovparmLrRequest covtest_lr_requests(const PelFitContext* ctx);

// Per covariance parameter (in the fit's order) the likelihood-ratio limits
// and the p-values of the chi-square test at them; missing where a side is
// not asked for or its search fails, "._" for the profiled scale under a
// profile. The fit is left as it was. 0, or 39 (no limits: the quantile or
// the objective at the estimates cannot be formed, the method has no such
// limits, or both types were asked for: 839/864 and status 3000).
struct CovparmLrLimits {
    std::vector<double> lower, lower_p, upper, upper_p;
};
int32_t covparm_profile_bounds(PelFitContext* ctx, CovparmLrRequest rq, CovparmLrLimits* out);

// Messages of catalogue 839.
inline constexpr int32_t kMsgEmpiricalDropped = 875;         // the empirical covariance could not be formed
inline constexpr int32_t kMsgCovParmHessianMissing = 448;    // the Hessian holds a missing value
inline constexpr int32_t kMsgScaleVarianceNotPositive = 538;  // the scale's asymptotic variance
inline constexpr int32_t kMsgCovParmCovarianceFailed = 1930;  // the Hessian pass failed
inline constexpr int32_t kMsgEmpiricalPlainSandwich = 752;    // the corrected sandwich failed

}  // namespace ovr::peltrax
