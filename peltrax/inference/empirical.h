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
    std::vector<double> meat;       // packed p x p (complete after empirical_flush)
    std::vector<double> score, sx;  // p each
    double count = 0;               // observations added
    // Scores not yet in the meat: added by blocks through one rank-k update.
    std::vector<double> block, dense;
    int32_t filled = 0;
};

// Rows of scores gathered before they are added to the meat.
inline constexpr int32_t kEmpiricalBlockRows = 256;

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

// Adds the gathered scores to the meat (the finish does it too).
void empirical_flush(EmpiricalMeat* e);

// Finishes kinds 0 to 4 into `result` (packed p x p): the kind-1 factor with
// `units` (observations or subjects) against `parameters`, then Sigma M Sigma.
// Kind 5 is the caller's (the corrected form needs the fit).
void empirical_finish(EmpiricalMeat* e, double units, double parameters, double* result);

}  // namespace ovr::peltrax

namespace ovr::peltrax {

// One subject of the empirical covariance by subjects: n rows of the design
// X (n x p, by rows), the covariance V of its observations and its
// residual r - X b (n values), with the model-based Sigma (packed p x p).
struct SubjectScoreInput {
    int32_t kind = 0;
    int32_t n = 0, p = 0;
    const double* x = nullptr;      // n x p
    const double* v = nullptr;      // packed n x n
    const double* resid = nullptr;  // n
    const double* sigma = nullptr;  // packed p x p
    double tolerance = 1e-12;
    double kind4_bound = kEmpiricalKind4BoundDefault;
};

// Results of subject_score.
inline constexpr int32_t kSubjectScoreOk = 0;
inline constexpr int32_t kSubjectScoreFailed = 30;  // V not positive definite, or no SVD

// The subject's score g (p values): X' V^-1 r for kinds 0, 1 and 5;
// X' V^-1 A^-1/2 r with A = I - V^-1 X Sigma X' (kind 2, through its SVD,
// singular values not above the tolerance left out); X' (V - X Sigma X')^-1 r
// (kind 3); the kind-4 components scaled by sqrt(1/(1 - min(b, K_kk))),
// K = X' V^-1 X Sigma.
int32_t subject_score(const SubjectScoreInput& in, double* g);

}  // namespace ovr::peltrax
