// Asymptotic covariance of the covariance parameters after a pseudo-likelihood
// fit: the Hessian over the optimised parameters (from the linear-model
// parts), the bound rows, the expansion over held parameters and the
// inversion; when the scale was profiled out of the optimisation also the
// scale row and the change from the ratio parameters to the natural ones
// (theta, phi).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ovr::peltrax {

struct ThetaHessianInput {
    int32_t q = 0;                    // optimised parameters
    const double* w = nullptr;        // packed q: parts of the Hessian
    const double* v = nullptr;
    const double* y = nullptr;        // restricted term (may be null)
    const double* trace_part = nullptr;  // q: tr(V^-1 dV/dtheta_j)
    const double* resid_part = nullptr;  // q: -e' dV/dtheta_j e
    bool restricted_term = false;     // restricted method with fixed effects
    bool expected_form = false;
    bool expected_minus = false;      // expected form subtracts the restricted term
    double phi = 1;
    double boundary_tolerance = 1e-8;
    double scale_df = 0;              // n - rank(X) (restricted) or n
    // Current values and bounds of the optimised parameters (may be null).
    const double* x = nullptr;
    const double* lower = nullptr;
    const double* upper = nullptr;
    int32_t full_count = 0;           // covariance parameters, scale not counted
    const char* activity = nullptr;   // full_count: '1' optimised; null all
    const int8_t* scale_type = nullptr;  // full_count: 0, 1 (times phi), 2 (times sqrt phi)
    const double* ratio = nullptr;    // full_count: values in ratio form
    // false: the scale is not a parameter (fixed at 1 or held); no scale row,
    // no change of parameters, order full_count.
    bool scale_profiled = true;
    double singular_tolerance = 1e-12;
};

struct ThetaHessianResult {
    // 0; kThetaHessianMissing when the Hessian holds a missing value.
    int32_t status = 0;
    std::vector<double> cov;  // packed, order full_count + 1 (scale last), or full_count
    std::string mask;         // pivot of each parameter: '1' taken, '0' singular
    bool scale_not_positive = false;  // q > 1 and the scale's variance is below tolerance
    double conditioning = 1;
};

inline constexpr int32_t kThetaHessianMissing = 1;

ThetaHessianResult profiled_theta_covariance(const ThetaHessianInput& in);

}  // namespace ovr::peltrax
