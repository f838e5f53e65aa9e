// The empirical ("sandwich") covariance of the fixed effects, built from the
// scores of the observations or of the subjects:
//   kind 0  plain scores, Sigma M Sigma;
//   kind 1  as 0, M scaled by n/(n - k) (n observations or subjects);
//   kind 2  residuals scaled by the inverse square root of 1 - leverage;
//   kind 3  residuals divided by 1 - leverage;
//   kind 4  score components scaled by sqrt(1/(1 - min(b, K_kk)));
//   kind 5  plain scores, the small-sample corrected form of the engine.
// Sigma is the model-based covariance (packed, order p); M the meat.
#pragma once

#include <cstdint>
#include <vector>

namespace ovr::peltrax {

// Largest leverage bound of kind 4, and the bound when none is given.
inline constexpr double kEmpiricalKind4BoundMax = 0.9999999999988898;
inline constexpr double kEmpiricalKind4BoundDefault = 0.75;

// Results of the observation accumulator.
inline constexpr int32_t kEmpiricalOk = 0;
// An observation's leverage reached 1 - tolerance (kinds 2 and 3): the
// sandwich cannot be formed and the model-based covariance stays.
inline constexpr int32_t kEmpiricalLeverageAtOne = 1;

struct EmpiricalMeat {
    int32_t kind = 0;
    int32_t p = 0;
    const double* sigma = nullptr;  // packed p x p
    double tolerance = 1e-12;       // singularity tolerance
    double kind4_bound = kEmpiricalKind4BoundDefault;
    std::vector<double> meat;       // packed p x p
    std::vector<double> score, sx;  // p each
    double count = 0;               // observations added
};

// Prepares the accumulator; `bound` is the kind-4 r (min(r, the largest
// bound) is taken; <= 0 gives the default).
void empirical_begin(EmpiricalMeat* e, int32_t kind, int32_t p, const double* sigma, double tolerance,
                     double bound);

// Adds one observation: design row x (p), weight factor a = w/v (w/(phi v)
// with a scale), d mu / d eta, residual y - mu and frequency f. An
// observation whose factor or score is not finite (v = 0, a missing value)
// adds nothing. Returns kEmpiricalLeverageAtOne when the sandwich must be
// dropped.
int32_t empirical_add_observation(EmpiricalMeat* e, const double* x, double a, double dmu, double resid,
                                  double f);

// Adds one subject's score g (p values), already formed by the caller.
void empirical_add_score(EmpiricalMeat* e, const double* g);

// Finishes kinds 0 to 4 into `result` (packed p x p): the kind-1 factor with
// `units` (observations or subjects) against `parameters`, then Sigma M Sigma.
// Kind 5 is the caller's (the corrected form needs the fit).
void empirical_finish(EmpiricalMeat* e, double units, double parameters, double* result);

}  // namespace ovr::peltrax
