// The variance terms of one observation for the OUTPUT statistics: the
// residual variance of the pseudo-response and of the response, and the
// variance of the linear predictor with the random effects z'Gz.
#pragma once

#include <cstdint>

#include "peltrax/covariance/cov_records.h"

namespace ovr::peltrax {

struct ObsVarianceRecord {
    double pseudo_residual;       // out
    double linear_total;          // out
    double response_total;        // out: the ordinary missing value unless the link is the identity
    double response_residual;     // out
    const int32_t* group_level;   // per record: the observation's GROUP= level
    const int32_t* effect_level;  // per record: the level of its repeated effect
    int32_t dist;                 // the observation's distribution code
    int32_t coord_row;
    double pseudo_scale;          // s = sqrt(V) / |dmu/deta|, or missing
    double variance_value;        // V, or missing
    const double* const* z_rows;  // per G block: the observation's row of Z
};

// A missing value: every exponent bit set.
bool is_missing(double x);

void obs_variance_terms(PelCovContext* ctx, ObsVarianceRecord* obs);

}  // namespace ovr::peltrax
