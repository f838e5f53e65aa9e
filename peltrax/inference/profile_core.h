// One side of a likelihood-ratio confidence limit of a covariance parameter:
// the first trial from the estimate and its asymptotic variance, and the
// level search for the point where the objective has risen by the
// chi-square quantile.
#pragma once

#include <cstdint>

namespace ovr::peltrax {

// The objective (-2 log L) at x with the parameter held there; status 0 when
// the value is usable.
using ProfileObjective = void (*)(double x, double* objective, int32_t* status, void* data);

struct ProfileSide {
    int32_t side = 1;                // 1 upper, -1 lower
    double estimate = 0;             // h
    double lower = 0, upper = 0;     // search bounds (may be infinite)
    double variance = 0;             // asymptotic variance of the estimate
    double tolerance = 1e-12;        // singularity tolerance
    double tau = 1e-8;               // distance to a bound that counts as on it
    double objective = 0;            // f at the estimate
    double quantile = 3.841458820694124;  // chi-square quantile of the level, 1 df
    bool no_bound = false;           // NOBOUND: search unbounded
    bool skip_ends = false;          // do not evaluate the interval's ends first
    ProfileObjective callback = nullptr;
    void* data = nullptr;
};

// The first trial value of a side, inside the bracket.
double profile_first_trial(const ProfileSide& s);

struct ProfileLimit {
    int32_t status = 0;  // 0, or 39 when the side fails
    double limit = 0;
    double p_value = 0;  // P(chi2_1 > rise of the objective at the limit)
    int32_t evaluations = 0;
};

ProfileLimit profile_side_limit(const ProfileSide& s);

}  // namespace ovr::peltrax
