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

// Correlations are searched within +-kProfileCorrelationEdge; parameters of
// TOEP with a leading variance, and the second parameter of ARMAH, within
// +-kProfileWideEdge.
inline constexpr double kProfileCorrelationEdge = 0.9999989463287873;
inline constexpr double kProfileWideEdge = 1.3407807929942596e154;

// One block of a covariance structure whose parameters' search bounds are
// narrowed to their natural range while a limit is searched.
struct ProfileNarrowing {
    int32_t type = 0;               // structure type code
    int32_t order = 0;              // the structure's order (its count of variances)
    int32_t sub_type = 0;           // SP: the spatial kind
    bool leading_variance = false;  // the structure carries its variance ahead
    bool r_side = false;
    double cs_floor = 0;            // CS on the R side: the covariance's floor -a/m
};

// Narrows the bounds of the `count` parameters of one block (lower[k],
// upper[k], k from 0) by its type; a bound only ever tightens. For each
// parameter narrowed, narrowed[k] is set when `narrowed` is not null.
void profile_narrow_bounds(const ProfileNarrowing& n, int32_t count, double* lower, double* upper,
                           uint8_t* narrowed = nullptr);

}  // namespace ovr::peltrax
